#pragma once

#include "utils/update_checker.h"

#include <QMetaType>
#include <QString>
#include <QThread>

Q_DECLARE_METATYPE(brinova::ReleaseInfo)

namespace brinova {

// Asks the release service for the latest release on its own thread and reports
// once: release_ready or failed. One worker serves one check.
class ReleaseCheckWorker : public QThread {
    Q_OBJECT
public:
    explicit ReleaseCheckWorker(QObject* parent = nullptr);

    // Ends a running check at once (the program is closing); any thread may call it.
    // The check then reports failed.
    void cancel() { cancel_.cancel(); }

signals:
    void release_ready(const brinova::ReleaseInfo& release);
    void failed(const QString& reason);

protected:
    void run() override;

private:
    UpdateCancel cancel_;
};

// Downloads and verifies one release's installer on its own thread, reporting
// progress and then once installer_ready or failed. One worker serves one download.
class ReleaseDownloadWorker : public QThread {
    Q_OBJECT
public:
    explicit ReleaseDownloadWorker(const ReleaseInfo& release, QObject* parent = nullptr);

    // Ends a running download at once; any thread may call it. It then reports failed.
    void cancel() { cancel_.cancel(); }

signals:
    // Bytes written so far and the installer size the release declares.
    void progress_changed(qint64 downloaded, qint64 total);
    void installer_ready(const QString& installer_path);
    void failed(const QString& reason);

protected:
    void run() override;

private:
    const ReleaseInfo _release;
    UpdateCancel cancel_;
};

}  // namespace brinova

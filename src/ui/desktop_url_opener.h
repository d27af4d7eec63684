#pragma once

#include <QObject>
#include <QUrl>

namespace brinova {

// Takes Qt's openUrl for web addresses and folders (the about page's buttons,
// the release page, the configuration folder) to the desktop's user: a program
// run as root for them opens their browser as them, never as root.
class DesktopUrlOpener : public QObject {
    Q_OBJECT
public:
    explicit DesktopUrlOpener(QObject* parent = nullptr);
    ~DesktopUrlOpener() override;

    // QDesktopServices::openUrl, false also when the handler could start nothing
    // (no opener program), so a click that opens nothing can say so.
    static bool open_url(const QUrl& url);

public slots:
    void open(const QUrl& url);
};

}  // namespace brinova

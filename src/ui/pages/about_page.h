#pragma once

#include "ui/kit/card_widget.h"
#include "utils/update_checker.h"

#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <QWidget>

#include <functional>
#include <optional>

class QGridLayout;

namespace brinova {

namespace kit {
class BodyLabel;
class CardWidget;
class IconWidget;
class ImageLabel;
class PrimaryPushButton;
class PushButton;
class StrongBodyLabel;
class SubtitleLabel;
class TitleLabel;
}  // namespace kit

class ReleaseCheckWorker;
class ReleaseDownloadWorker;

// Width in pixels of every payment QR image.
inline constexpr int QR_MAX_WIDTH = 180;

// The program's installation folder (that of the running executable, never the
// working folder); it holds support/.
QString _project_root();

// Release notes as the confirm dialog shows them: trimmed, and past 900
// characters cut there, trailing white space dropped and "…" appended.
QString prepare_release_notes(const QString& notes);

// The download percentage shown for a progress report: truncated, at most 99;
// nullopt when `total` is not positive (the report is ignored).
std::optional<int> download_percent(qint64 downloaded, qint64 total);

// One payment method: its name above its QR code (or the missing-image text).
class PaymentCard : public kit::ElevatedCardWidget {
    Q_OBJECT
public:
    // `rel_path` is relative to the program folder, with forward slashes.
    explicit PaymentCard(const QString& title, const QString& rel_path, QWidget* parent = nullptr);

    void retranslate_ui(const QString& title);
    // Whether the code image was found and could be read.
    bool has_image() const { return _has_image; }

    kit::StrongBodyLabel* _title_label;
    kit::ImageLabel* _image_label;

private:
    bool _has_image = false;
};

// The about page: product and version, the repository link, the update check,
// introduction, notice and sponsorship. Owns its update worker threads.
class AboutPage : public QWidget {
    Q_OBJECT
public:
    explicit AboutPage(QWidget* parent = nullptr);
    // A page torn down without prepare_for_shutdown still ends its workers first:
    // a QThread destroyed while running aborts the process.
    ~AboutPage() override;

    void refresh_theme();
    void retranslate_ui();
    // Ends running update work and waits for each worker thread (at most 9 s
    // each), so no thread outlives the page. Called once, at program exit.
    void prepare_for_shutdown();

    // The running program's version ("0.0.0" when none is set).
    static QString _current_version();

    // Opens web links (the repository, a release page): the desktop's handler
    // unless a test puts its own in. False when nothing could open the link.
    std::function<bool(const QUrl&)> _url_opener;

signals:
    void info_message(const QString& message);
    void error_message(const QString& message);
    void install_ready(const QString& installer_path);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void _init_ui();
    // The update state: the check button busy or idle, the status line by its
    // key (empty: hidden), so a language switch words both again.
    void _set_update_state(const QString& status_key = QString(), const QVariantMap& status_values = {},
                           bool checking = false);
    void _set_update_status(const QString& status_key, const QVariantMap& status_values = {});
    void _show_update_state();
    void _check_for_updates();
    void _finish_update_check();
    void _on_update_check_failed(const QString& reason);
    void _on_release_checked(const ReleaseInfo& release);
    void _download_release(const ReleaseInfo& release);
    void _on_download_progress(qint64 downloaded, qint64 total);
    void _on_installer_ready(const QString& installer_path);
    void _on_download_failed(const QString& reason);
    void _finish_update_download();
    void _update_responsive_layout();
    // Opens `url`; says so, with the address, when no browser takes it.
    void _open_link(const QUrl& url);

    QPointer<ReleaseCheckWorker> _check_worker;
    QPointer<ReleaseDownloadWorker> _download_worker;
    std::optional<bool> _compact_layout;
    bool _shutting_down = false;
    bool _checking = false;
    QString _status_key;
    QVariantMap _status_values;

    kit::TitleLabel* _page_title = nullptr;
    QGridLayout* _top_grid = nullptr;
    kit::IconWidget* _app_icon = nullptr;
    kit::SubtitleLabel* _app_name = nullptr;
    kit::StrongBodyLabel* _version_label = nullptr;
    kit::PushButton* _github_btn = nullptr;
    kit::PrimaryPushButton* _check_update_btn = nullptr;
    kit::BodyLabel* _update_status = nullptr;
    kit::BodyLabel* _intro_label = nullptr;
    kit::CardWidget* _info_card = nullptr;
    kit::SubtitleLabel* _notice_title = nullptr;
    kit::BodyLabel* _notice_text = nullptr;
    kit::CardWidget* _notice_card = nullptr;
    kit::SubtitleLabel* _sponsor_title = nullptr;
    kit::BodyLabel* _sponsor_text = nullptr;
    QGridLayout* _qr_grid = nullptr;
    PaymentCard* _wechat_card = nullptr;
    PaymentCard* _alipay_card = nullptr;
};

}  // namespace brinova

/*
 * Builds the about page and carries its update flow from the button click to a ready installer. A
 * click starts a check worker; its result ends in a message or opens a dialog, and accepting the
 * dialog starts the download worker or opens the release page. The workers report back through
 * signals, while the button and the status line are redrawn from three stored fields. The release,
 * installer and failure handlers do nothing once the shutdown flag is set, which
 * prepare_for_shutdown does before it cancels the workers and waits for them. The paired cards sit
 * in two grids that switch between one and two columns with the page width.
 */
#include "ui/pages/about_page.h"
#include "ui/pages/page_scroll.h"

#include "app/user_messages.h"
#include "platform/self_path.h"
#include "ui/desktop_url_opener.h"
#include "ui/i18n.h"
#include "ui/kit/fluent_label.h"
#include "ui/kit/icon_widget.h"
#include "ui/kit/mask_dialog.h"
#include "ui/kit/push_button.h"
#include "ui/kit/scroll_area.h"
#include "ui/kit/theme.h"
#include "ui/pages/resolve_icon.h"
#include "ui/pages/update_workers.h"
#include "ui/popup_material.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPixmap>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

namespace brinova {

namespace {

// Page width in pixels below which paired cards are stacked: 859 gives one column, 860 gives two.
constexpr int kCompactBelow = 860;
// Applies to each worker separately, so two busy workers can hold up the exit for about 18
// seconds.
constexpr int kShutdownWaitMs = 9000;
constexpr qsizetype kNotesLimit = 900;

// Builds the placeholder map for brinova::tr from a braced list. A key given twice keeps its last
// value, since insert overwrites.
QVariantMap values(std::initializer_list<std::pair<QString, QVariant>> pairs)
{
    QVariantMap map;
    for (const auto& [key, value] : pairs)
        map.insert(key, value);
    return map;
}

// Cuts white space at the end only. Text made of nothing but white space becomes empty, as the
// scan stops at zero before it would read in front of the first character.
QString strip_trailing_space(QString text)
{
    qsizetype end = text.size();
    while (end > 0 && text.at(end - 1).isSpace())
        --end;
    text.truncate(end);
    return text;
}

}  // namespace

QString _project_root()
{
    return QString::fromStdString(platform::current_executable_path().parent_path().string());
}

QString prepare_release_notes(const QString& notes)
{
    const QString trimmed = notes.trimmed();
    // Counted in characters: a cut through a surrogate pair would leave half an emoji.
    const QList<uint> points = trimmed.toUcs4();
    // Exactly 900 code points pass uncut; 901 are cut to 900 and then get the ellipsis.
    if (points.size() <= kNotesLimit)
        return trimmed;
    // The explicit length does the cutting and also bounds the read, because the list has no
    // terminating zero. The cast only changes the name of the 32-bit type.
    const QString cut = QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), kNotesLimit);
    // The cut can fall right after a space or line break that lay inside the full text, which the
    // first trim could not remove.
    return strip_trailing_space(cut) + QChar(0x2026);
}

std::optional<int> download_percent(qint64 downloaded, qint64 total)
{
    // Also keeps a zero divisor out of the division. _on_download_progress then leaves the last
    // shown percentage in place.
    if (total <= 0)
        return std::nullopt;
    // Computed in double, so multiplying a large byte count cannot overflow an integer. 1 of 3
    // bytes gives 33.3 and shows 33; 3 of 3 gives 100 and is held at 99.
    const double percent = double(downloaded) * 100.0 / double(total);
    // With 99 as the ceiling, a complete transfer still reads as unfinished until
    // _on_installer_ready replaces the status line.
    return int(std::min(99.0, std::max(0.0, percent)));
}

// ---- PaymentCard ---------------------------------------------------------------

PaymentCard::PaymentCard(const QString& title, const QString& rel_path, QWidget* parent)
    : kit::ElevatedCardWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(14);
    layout->setAlignment(Qt::AlignHCenter);

    _title_label = new kit::StrongBodyLabel(title, this);
    _title_label->setAlignment(Qt::AlignHCenter);
    layout->addWidget(_title_label, 0, Qt::AlignHCenter);

    _image_label = new kit::ImageLabel(this);
    _image_label->setAlignment(Qt::AlignCenter);
    const QString path = QDir(_project_root()).filePath(rel_path);
    // A missing file and one that cannot be decoded both end as a null pixmap, so one isNull test
    // covers the two cases.
    const QPixmap pixmap = QFileInfo::exists(path) ? QPixmap(path) : QPixmap();
    // A build that ships no code image shows no card for it (the page hides it)
    // rather than an apology in its place.
    _has_image = !pixmap.isNull();
    if (_has_image) {
        // The height follows the fixed width: a 360 by 400 image becomes 180 by 200. A narrower
        // image is enlarged to the same width.
        const QPixmap scaled = pixmap.scaledToWidth(QR_MAX_WIDTH, Qt::SmoothTransformation);
        _image_label->setPixmap(scaled);
        // Pins the label to the scaled size, so the layout can neither stretch nor squeeze the
        // code.
        _image_label->setFixedSize(scaled.size());
    }
    layout->addWidget(_image_label, 0, Qt::AlignHCenter);
    setAccessibleName(title);
}

// The visible title and the accessible name must carry the same text, so both change together. The
// image stays as loaded.
void PaymentCard::retranslate_ui(const QString& title)
{
    _title_label->setText(title);
    setAccessibleName(title);
}

// ---- AboutPage -----------------------------------------------------------------

AboutPage::AboutPage(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("aboutPage"));
    _init_ui();
}

// The workers are children of the page and would be deleted by the base class destructor. This
// body runs before that, while the worker pointers can still be used to cancel and wait.
AboutPage::~AboutPage()
{
    // When neither thread is running, for example after a completed prepare_for_shutdown, there is
    // nothing to wait for.
    if ((_check_worker && _check_worker->isRunning()) || (_download_worker && _download_worker->isRunning()))
        prepare_for_shutdown();
}

// Creates the widgets once. The paired cards are only created here and get their grid cells in
// _update_responsive_layout, so a card added to either pair must be listed there too.
void AboutPage::_init_ui()
{
    const PageScroll page = make_page_scroll(this, QMargins(32, 24, 32, 24), 14);
    QWidget* container = page.content;
    QVBoxLayout* root = page.column;

    _page_title = new kit::TitleLabel(brinova::tr(QStringLiteral("nav_about")), container);
    root->addWidget(_page_title);
    root->addSpacing(4);

    _top_grid = new QGridLayout();
    _top_grid->setHorizontalSpacing(14);
    _top_grid->setVerticalSpacing(14);

    // Product, version, links and the update check.
    _info_card = new kit::CardWidget(container);
    _info_card->setObjectName(QStringLiteral("aboutInfoCard"));
    auto* info = new QVBoxLayout(_info_card);
    info->setContentsMargins(24, 20, 24, 20);
    info->setSpacing(10);

    auto* name_row = new QHBoxLayout();
    name_row->setSpacing(12);
    _app_icon = new kit::IconWidget(resolve_icon({QStringLiteral("CERTIFICATE"), QStringLiteral("APPLICATION")}), _info_card);
    _app_icon->setFixedSize(28, 28);
    _app_name = new kit::SubtitleLabel(QStringLiteral("Brinova"), _info_card);
    name_row->addWidget(_app_icon);
    name_row->addWidget(_app_name);
    name_row->addStretch();
    info->addLayout(name_row);

    auto* version_row = new QHBoxLayout();
    version_row->setSpacing(8);
    _version_label = new kit::StrongBodyLabel(
        brinova::tr(QStringLiteral("settings_version"), values({{QStringLiteral("version"), _current_version()}})),
        _info_card);
    _github_btn = new kit::PushButton(resolve_icon({QStringLiteral("GITHUB"), QStringLiteral("LINK")}),
                                      brinova::tr(QStringLiteral("about_open_github")), _info_card);
    _github_btn->setObjectName(QStringLiteral("aboutGithubButton"));
    _github_btn->setToolTip(repository_page_url());
    // Goes through _open_link, so a link that cannot be opened produces an error message.
    connect(_github_btn, &QPushButton::clicked, this, [this] { _open_link(QUrl(repository_page_url())); });
    _check_update_btn = new kit::PrimaryPushButton(resolve_icon({QStringLiteral("SYNC"), QStringLiteral("UPDATE")}),
                                                   brinova::tr(QStringLiteral("about_check_update")), _info_card);
    _check_update_btn->setObjectName(QStringLiteral("aboutCheckUpdateButton"));
    connect(_check_update_btn, &QPushButton::clicked, this, &AboutPage::_check_for_updates);
    version_row->addWidget(_version_label);
    version_row->addStretch();
    version_row->addWidget(_github_btn);
    version_row->addWidget(_check_update_btn);
    info->addLayout(version_row);

    // Starts empty and hidden; _show_update_state reveals it as soon as there is a text to show.
    _update_status = new kit::BodyLabel(QString(), _info_card);
    _update_status->setObjectName(QStringLiteral("aboutUpdateStatus"));
    _update_status->setWordWrap(true);
    _update_status->hide();
    info->addWidget(_update_status);

    _intro_label = new kit::BodyLabel(brinova::tr(QStringLiteral("about_intro")), _info_card);
    _intro_label->setWordWrap(true);
    info->addWidget(_intro_label);
    // Beside a taller notice the rows stay together at the top instead of spreading out.
    info->addStretch();

    // Network and compliance notice.
    _notice_card = new kit::CardWidget(container);
    _notice_card->setObjectName(QStringLiteral("aboutNoticeCard"));
    auto* notice = new QVBoxLayout(_notice_card);
    notice->setContentsMargins(24, 20, 24, 20);
    notice->setSpacing(10);
    _notice_title = new kit::SubtitleLabel(brinova::tr(QStringLiteral("about_notice_title")), _notice_card);
    _notice_text = new kit::BodyLabel(brinova::tr(QStringLiteral("about_notice_text")), _notice_card);
    _notice_text->setWordWrap(true);
    notice->addWidget(_notice_title);
    notice->addWidget(_notice_text);
    notice->addStretch();

    // The grid goes in while still empty. This fixes its place between the title and the sponsor
    // card, and its cards arrive with the first layout pass.
    root->addLayout(_top_grid);

    // Sponsorship with the two payment cards.
    auto* sponsor_card = new kit::CardWidget(container);
    auto* sponsor = new QVBoxLayout(sponsor_card);
    sponsor->setContentsMargins(24, 20, 24, 20);
    sponsor->setSpacing(10);
    _sponsor_title = new kit::SubtitleLabel(brinova::tr(QStringLiteral("about_sponsorship_title")), sponsor_card);
    _sponsor_text = new kit::BodyLabel(brinova::tr(QStringLiteral("settings_sponsorship_text")), sponsor_card);
    _sponsor_text->setWordWrap(true);
    _qr_grid = new QGridLayout();
    _qr_grid->setHorizontalSpacing(20);
    _qr_grid->setVerticalSpacing(20);
    _wechat_card = new PaymentCard(brinova::tr(QStringLiteral("about_wechat")), QStringLiteral("support/wei.png"), sponsor_card);
    _wechat_card->setObjectName(QStringLiteral("aboutWechatCard"));
    _alipay_card = new PaymentCard(brinova::tr(QStringLiteral("about_alipay")), QStringLiteral("support/zhi.jpg"), sponsor_card);
    _alipay_card->setObjectName(QStringLiteral("aboutAlipayCard"));
    // Visibility must be settled before the first layout pass, which checks for hidden cards when
    // it decides how the pair shares the width.
    _wechat_card->setVisible(_wechat_card->has_image());
    _alipay_card->setVisible(_alipay_card->has_image());
    sponsor->addWidget(_sponsor_title);
    sponsor->addWidget(_sponsor_text);
    sponsor->addLayout(_qr_grid);

    root->addWidget(sponsor_card);
    root->addStretch();

    // Has to follow the creation of all widgets above, because it uses their pointers directly.
    retranslate_ui();  // sets the accessible names that follow the texts
    refresh_theme();
    // Runs once control is back in the event loop, after the constructor has returned. If a resize
    // event has already chosen the same column mode, the call returns early.
    QTimer::singleShot(0, this, &AboutPage::_update_responsive_layout);
}

// The same string is shown in the version line and compared with the release tag, so the user sees
// the version the check works with.
QString AboutPage::_current_version()
{
    const QString version = QCoreApplication::instance() ? QCoreApplication::applicationVersion() : QString();
    return version.isEmpty() ? QStringLiteral("0.0.0") : version;
}

void AboutPage::refresh_theme()
{
    // The detour through name() keeps only the #RRGGBB part, so any transparency in the theme
    // colour is dropped.
    const QColor accent(kit::themeColor().name());
    _sponsor_title->setTextColor(accent, accent);
}

// Replaces the texts in place and keeps the widgets, so running update work is not disturbed. A
// translated text added to _init_ui needs its line here as well.
void AboutPage::retranslate_ui()
{
    _page_title->setText(brinova::tr(QStringLiteral("nav_about")));
    _version_label->setText(
        brinova::tr(QStringLiteral("settings_version"), values({{QStringLiteral("version"), _current_version()}})));
    // The button and the status line word the state they show, busy or idle.
    _show_update_state();
    _github_btn->setText(brinova::tr(QStringLiteral("about_open_github")));
    _github_btn->setAccessibleName(_github_btn->text());
    _intro_label->setText(brinova::tr(QStringLiteral("about_intro")));
    _notice_title->setText(brinova::tr(QStringLiteral("about_notice_title")));
    _notice_text->setText(brinova::tr(QStringLiteral("about_notice_text")));
    _sponsor_title->setText(brinova::tr(QStringLiteral("about_sponsorship_title")));
    _sponsor_text->setText(brinova::tr(QStringLiteral("settings_sponsorship_text")));
    _wechat_card->retranslate_ui(brinova::tr(QStringLiteral("about_wechat")));
    _alipay_card->retranslate_ui(brinova::tr(QStringLiteral("about_alipay")));
    _app_icon->setAccessibleName(QStringLiteral("Brinova"));
    _info_card->setAccessibleName(QStringLiteral("Brinova"));
    // Copies the label's text, so it must come after the notice title has been set in the new
    // language.
    _notice_card->setAccessibleName(_notice_title->text());
}

void AboutPage::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    _update_responsive_layout();
}

// Moves the second card of each pair below or beside the first. It runs on every resize, so it
// does its work only when the mode changes.
void AboutPage::_update_responsive_layout()
{
    const bool compact = width() < kCompactBelow;
    // The optional is empty before the first pass, so that pass places the cards in either mode.
    // Later, going from 1000 to 900 pixels changes nothing, while going to 800 stacks them.
    if (_compact_layout && *_compact_layout == compact)
        return;
    _compact_layout = compact;

    const std::pair<QGridLayout*, std::pair<QWidget*, QWidget*>> grids[] = {
        {_top_grid, {_info_card, _notice_card}},
        {_qr_grid, {_wechat_card, _alipay_card}},
    };
    // removeWidget only takes a card out of the grid; the widget lives on with its parent. The
    // stretches must be cleared too, or column 1 would keep its share of the width after a switch
    // to one column.
    for (const auto& [grid, cards] : grids) {
        grid->removeWidget(cards.first);
        grid->removeWidget(cards.second);
        grid->setColumnStretch(0, 0);
        grid->setColumnStretch(1, 0);
    }
    for (const auto& [grid, cards] : grids) {
        grid->addWidget(cards.first, 0, 0);
        if (compact) {
            grid->addWidget(cards.second, 1, 0);
        } else {
            grid->addWidget(cards.second, 0, 1);
            // Side by side the two share the width; one shown alone keeps its own.
            const bool both = !cards.first->isHidden() && !cards.second->isHidden();
            // The test above uses isHidden, which reflects the card's own state. isVisible would
            // be false for both cards whenever the page itself is not on screen.
            grid->setColumnStretch(0, both ? 1 : 0);
            grid->setColumnStretch(1, both ? 1 : 0);
        }
    }
}

// Sets the button state and the status as one change. With the default arguments it returns to
// idle without a status line, which is how update work ends.
void AboutPage::_set_update_state(const QString& status_key, const QVariantMap& status_values, bool checking)
{
    _checking = checking;
    _status_key = status_key;
    _status_values = status_values;
    _show_update_state();
}

// Leaves the busy flag alone, so a progress report changes the wording while the button stays
// disabled.
void AboutPage::_set_update_status(const QString& status_key, const QVariantMap& status_values)
{
    _status_key = status_key;
    _status_values = status_values;
    _show_update_state();
}

// Draws only from _checking, _status_key and _status_values. That is why retranslate_ui can call
// it during a check or download without losing the state.
void AboutPage::_show_update_state()
{
    _check_update_btn->setEnabled(!_checking);
    _check_update_btn->setText(
        brinova::tr(_checking ? QStringLiteral("about_checking_update") : QStringLiteral("about_check_update")));
    _check_update_btn->setAccessibleName(_check_update_btn->text());
    const QString text = _status_key.isEmpty() ? QString() : brinova::tr(_status_key, _status_values);
    _update_status->setText(text);
    // Hiding the empty label also frees its room in the info card, where it would otherwise leave
    // a gap.
    _update_status->setVisible(!text.isEmpty());
}

void AboutPage::_check_for_updates()
{
    // A second request is dropped for as long as a worker exists, including the time between its
    // result and its finished signal.
    if (_check_worker || _shutting_down)
        return;
    _set_update_state(QStringLiteral("about_checking_update"), {}, true);
    auto* worker = new ReleaseCheckWorker(this);
    connect(worker, &ReleaseCheckWorker::release_ready, this, &AboutPage::_on_release_checked);
    connect(worker, &ReleaseCheckWorker::failed, this, &AboutPage::_on_update_check_failed);
    // Tied to finished and not to the result signals, so the cleanup runs after success, failure
    // and cancellation alike.
    connect(worker, &QThread::finished, this, &AboutPage::_finish_update_check);
    // The worker is deleted once its thread has ended. Being a child of the page, it is also freed
    // if the page is destroyed first.
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    _check_worker = worker;
    worker->start();
}

void AboutPage::_finish_update_check()
{
    // Clearing the pointer is what allows _check_for_updates to start another check.
    _check_worker = nullptr;
    // If the user has already accepted the dialog, the download worker exists and owns the busy
    // state. Resetting here would wipe its progress line and enable the button in the middle of
    // the download.
    if (!_download_worker)
        _set_update_state();
}

void AboutPage::_on_update_check_failed(const QString& reason)
{
    // A check cancelled because the program is closing is no news for the user.
    if (_shutting_down)
        return;
    // The button is not touched here; the finished signal that follows brings it back.
    emit error_message(update_error_text(QStringLiteral("about_update_check_failed"), reason));
}

// Only a newer release opens the dialog; an equal or older one ends with a message naming the
// current version.
void AboutPage::_on_release_checked(const ReleaseInfo& release)
{
    if (_shutting_down)
        return;
    const QString current = _current_version();
    if (!is_newer_version(release.tag_name, current)) {
        emit info_message(
            brinova::tr(QStringLiteral("about_update_current"), values({{QStringLiteral("version"), current}})));
        return;
    }
    // Notes that hold only white space come back empty and get the replacement text, so the dialog
    // has no blank section.
    QString notes = prepare_release_notes(release.notes);
    if (notes.isEmpty())
        notes = brinova::tr(QStringLiteral("about_update_notes_empty"));
    // Strips leading v letters from a copy for display, so v1.2.0 reads 1.2.0 beside the current
    // version. The release passed to the download keeps its tag unchanged.
    QString latest = release.tag_name;
    while (latest.startsWith(QLatin1Char('v'), Qt::CaseInsensitive))
        latest.remove(0, 1);

    // A build that cannot run the installer offers the release page instead.
    const bool install = installs_updates_itself();
    const QString content = brinova::tr(
        install ? QStringLiteral("about_update_available_content") : QStringLiteral("about_update_available_content_browser"),
        values({{QStringLiteral("current"), current}, {QStringLiteral("latest"), latest}, {QStringLiteral("notes"), notes}}));
    kit::MessageBox box(brinova::tr(QStringLiteral("about_update_available_title")), content, this);
    box.setObjectName(QStringLiteral("aboutUpdateDialog"));
    box.yesButton->setText(
        brinova::tr(install ? QStringLiteral("about_update_now") : QStringLiteral("about_update_open_release_page")));
    box.cancelButton->setText(brinova::tr(QStringLiteral("about_update_later")));
    apply_mica_popup(&box);
    // exec runs its own event loop, so the check's finished signal can be handled while the dialog
    // is still open. Any answer but acceptance ends here and leaves nothing to undo.
    if (box.exec() != QDialog::Accepted)
        return;
    // Uses the same flag that chose the dialog's wording, so the button does what its text says.
    if (install)
        _download_release(release);
    else
        _open_link(QUrl(release.page_url));
}

void AboutPage::_open_link(const QUrl& url)
{
    // A function set in _url_opener replaces the desktop handler completely, and its false result
    // is reported in the same way.
    const bool opened = _url_opener ? _url_opener(url) : DesktopUrlOpener::open_url(url);
    // Without a browser (or a handler for web links) the click must not just vanish.
    if (!opened)
        emit error_message(brinova::tr(QStringLiteral("about_open_link_failed"),
                                       values({{QStringLiteral("url"), url.toString()}})));
}

void AboutPage::_download_release(const ReleaseInfo& release)
{
    // The shutdown flag is tested again because it can have been set while the dialog's event loop
    // was running.
    if (_download_worker || _shutting_down)
        return;
    // Starting at 0 gives the status line a text even before the first progress report, or when
    // none carries a usable total.
    _set_update_state(QStringLiteral("about_update_downloading"), values({{QStringLiteral("percent"), 0}}), true);
    auto* worker = new ReleaseDownloadWorker(release, this);
    connect(worker, &ReleaseDownloadWorker::progress_changed, this, &AboutPage::_on_download_progress);
    connect(worker, &ReleaseDownloadWorker::installer_ready, this, &AboutPage::_on_installer_ready);
    connect(worker, &ReleaseDownloadWorker::failed, this, &AboutPage::_on_download_failed);
    connect(worker, &QThread::finished, this, &AboutPage::_finish_update_download);
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    _download_worker = worker;
    worker->start();
}

void AboutPage::_on_download_progress(qint64 downloaded, qint64 total)
{
    const std::optional<int> percent = download_percent(downloaded, total);
    if (!percent)
        return;
    _set_update_status(QStringLiteral("about_update_downloading"), values({{QStringLiteral("percent"), *percent}}));
}

void AboutPage::_on_installer_ready(const QString& installer_path)
{
    if (_shutting_down)
        return;
    // This text stays until the worker thread ends and _finish_update_download clears the line.
    _set_update_status(QStringLiteral("about_update_installing"));
    // The page does not run the installer; it passes the path to whatever is connected to the
    // signal.
    emit install_ready(installer_path);
}

void AboutPage::_on_download_failed(const QString& reason)
{
    if (_shutting_down)
        return;
    emit error_message(update_error_text(QStringLiteral("about_update_download_failed"), reason));
}

void AboutPage::_finish_update_download()
{
    _download_worker = nullptr;
    // Needs no test for other work: the button stays disabled for the whole download, so no newly
    // started check can own the state being cleared.
    _set_update_state();
}

void AboutPage::prepare_for_shutdown()
{
    // Set before the workers are cancelled, so a result or failure they still deliver is ignored
    // and no new work can start.
    _shutting_down = true;
    // Cancel both first so they wind down together, then wait for each.
    if (_check_worker)
        _check_worker->cancel();
    if (_download_worker)
        _download_worker->cancel();
    // A QPointer is null once its worker has been deleted, so finished work is skipped. The casts
    // to the common base let one loop handle both types.
    for (QThread* worker : {static_cast<QThread*>(_check_worker.data()), static_cast<QThread*>(_download_worker.data())}) {
        if (worker && worker->isRunning())
            worker->wait(kShutdownWaitMs);
    }
}

}  // namespace brinova

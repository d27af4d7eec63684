#include "ui/pages/update_workers.h"

#include "ui/i18n.h"

namespace brinova {

namespace {

const int release_info_type = qRegisterMetaType<brinova::ReleaseInfo>();

// The failure text the user sees: an update error's own words, anything else the
// generic text in the language of this moment (never a raw exception text).
QString failure_text(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const UpdateError& e) {
        return e.message();
    } catch (...) {
        return brinova::tr(QStringLiteral("about_update_unknown_error"));
    }
}

}  // namespace

ReleaseCheckWorker::ReleaseCheckWorker(QObject* parent) : QThread(parent)
{
    (void)release_info_type;
}

void ReleaseCheckWorker::run()
{
    ReleaseInfo release;
    try {
        release = fetch_latest_release(8.0, &cancel_);
    } catch (...) {
        emit failed(failure_text(std::current_exception()));
        return;
    }
    emit release_ready(release);
}

ReleaseDownloadWorker::ReleaseDownloadWorker(const ReleaseInfo& release, QObject* parent)
    : QThread(parent), _release(release)
{
}

void ReleaseDownloadWorker::run()
{
    QString path;
    try {
        path = download_installer(
            _release, [this](std::int64_t downloaded, std::int64_t total) { emit progress_changed(downloaded, total); },
            30.0, &cancel_);
    } catch (...) {
        emit failed(failure_text(std::current_exception()));
        return;
    }
    emit installer_ready(path);
}

}  // namespace brinova

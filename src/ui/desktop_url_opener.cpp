/*
 * Registers itself as Qt's handler for the schemes in kSchemes and passes each such URL to the
 * platform opener. A handler slot returns nothing to openUrl, so open leaves its outcome in
 * g_open_failed for open_url to read.
 */
#include "ui/desktop_url_opener.h"

#include "platform/desktop_open.h"
#include "utils/log.h"

#include <QDesktopServices>

namespace brinova {

namespace {

const char* const kSchemes[] = {"http", "https", "file"};

// Set by the handler, which openUrl calls directly on the caller's thread.
thread_local bool g_open_failed = false;

}  // namespace

DesktopUrlOpener::DesktopUrlOpener(QObject* parent) : QObject(parent)
{
    for (const char* scheme : kSchemes)
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "open");
}

DesktopUrlOpener::~DesktopUrlOpener()
{
    for (const char* scheme : kSchemes)
        QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
}

void DesktopUrlOpener::open(const QUrl& url)
{
    std::string error;
    g_open_failed = !platform::open_in_desktop(url.toString(QUrl::FullyEncoded).toStdString(), &error);
    if (g_open_failed)
        print_warn("无法打开 " + url.toString().toStdString() + ": " + error);
}

bool DesktopUrlOpener::open_url(const QUrl& url)
{
    // Cleared first because a URL of another scheme never reaches open, and an old failure would
    // then spoil its result.
    g_open_failed = false;
    return QDesktopServices::openUrl(url) && !g_open_failed;
}

}  // namespace brinova

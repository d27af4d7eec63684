#include "ui/desktop_url_opener.h"

#include "platform/desktop_open.h"
#include "utils/log.h"

#include <QDesktopServices>

namespace brinova {

namespace {

const char* const kSchemes[] = {"http", "https", "file"};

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
    if (!platform::open_in_desktop(url.toString(QUrl::FullyEncoded).toStdString(), &error))
        print_warn("无法打开 " + url.toString().toStdString() + ": " + error);
}

}  // namespace brinova

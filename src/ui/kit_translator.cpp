/*
 * Routes the kit's own Qt translations to the application's string table. The English source text
 * is looked up in a fixed map, and the key found there goes to brinova::tr for the text to show.
 */
#include "ui/kit_translator.h"

#include "ui/i18n.h"

#include <QHash>
#include <cstring>

namespace brinova {

QString KitTranslator::translate(const char* context, const char* source_text, const char*, int) const
{
    static const QHash<QString, QString> kKeys = {
        {QStringLiteral("On"), QStringLiteral("kit_on")},
        {QStringLiteral("Off"), QStringLiteral("kit_off")},
        {QStringLiteral("OK"), QStringLiteral("kit_ok")},
        {QStringLiteral("Cancel"), QStringLiteral("kit_cancel")},
        {QStringLiteral("Close"), QStringLiteral("kit_close")},
        {QStringLiteral("Clear"), QStringLiteral("kit_clear")},
        {QStringLiteral("Search"), QStringLiteral("kit_search")},
        {QStringLiteral("Minimise"), QStringLiteral("kit_minimise")},
        {QStringLiteral("Maximise"), QStringLiteral("kit_maximise")},
        {QStringLiteral("Restore"), QStringLiteral("kit_restore")},
        {QStringLiteral("Increase"), QStringLiteral("kit_increase")},
        {QStringLiteral("Decrease"), QStringLiteral("kit_decrease")},
        {QStringLiteral("Back"), QStringLiteral("kit_back")},
        {QStringLiteral("Open or close navigation"), QStringLiteral("kit_toggle_navigation")},
    };
    // The prefix is 14 characters long, so a context such as brinova::kit::TitleBarButton passes
    // and other contexts are left alone.
    if (!context || !source_text || std::strncmp(context, "brinova::kit::", 14) != 0)
        return {};
    const auto key = kKeys.constFind(QString::fromUtf8(source_text));
    // A null QString tells Qt that there is no translation here, so a kit text missing from the
    // map can still appear as its source text.
    return key == kKeys.constEnd() ? QString() : brinova::tr(*key);
}

}  // namespace brinova

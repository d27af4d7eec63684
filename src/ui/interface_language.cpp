#include "ui/interface_language.h"

#include "ui/kit_translator.h"

#include <QApplication>
#include <QEvent>
#include <QLibraryInfo>
#include <QPointer>
#include <QTranslator>

namespace brinova {

QString qt_translation_name(const QString& lang)
{
    return lang == QLatin1String("zh") ? QStringLiteral("qtbase_zh_CN") : QString();
}

void apply_interface_language(const QString& lang)
{
    auto* app = QCoreApplication::instance();
    if (!app)
        return;
    // Children of the application: they live as long as it does.
    static QPointer<KitTranslator> kit;
    static QPointer<QTranslator> qt;
    if (!kit) {
        kit = new KitTranslator(app);
        QCoreApplication::installTranslator(kit);
    }
    if (qt) {
        QCoreApplication::removeTranslator(qt);
        delete qt;
    }
    const QString name = qt_translation_name(lang);
    if (!name.isEmpty()) {
        qt = new QTranslator(app);
        // A missing translation leaves Qt's dialogs in English; nothing else depends on it.
        if (qt->load(name, QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
            QCoreApplication::installTranslator(qt);
    }
    // The kit's translator answers from the stored language, so its words change
    // without a new translator: every widget is told to read them again.
    QEvent change(QEvent::LanguageChange);
    QCoreApplication::sendEvent(app, &change);
}

}  // namespace brinova

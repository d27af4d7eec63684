#include "ui/pages/settings_page.h"

namespace brinova {

SettingsPage::SettingsPage(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("settingsPage"));
}

void SettingsPage::retranslate_ui() {}

}  // namespace brinova

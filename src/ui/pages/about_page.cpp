#include "ui/pages/about_page.h"

namespace brinova {

AboutPage::AboutPage(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("aboutPage"));
}

void AboutPage::retranslate_ui() {}

void AboutPage::refresh_theme() {}
}  // namespace brinova

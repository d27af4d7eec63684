#include "ui/pages/home_page.h"

namespace brinova {

HomePage::HomePage(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("homePage"));
}

void HomePage::retranslate_ui() {}

void HomePage::refresh_theme() {}
}  // namespace brinova

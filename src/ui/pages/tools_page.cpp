#include "ui/pages/tools_page.h"

namespace brinova {

ToolsPage::ToolsPage(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("toolsPage"));
}

void ToolsPage::retranslate_ui() {}

}  // namespace brinova

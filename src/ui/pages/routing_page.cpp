#include "ui/pages/routing_page.h"

namespace brinova {

RoutingPage::RoutingPage(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("routingPage"));
}

void RoutingPage::retranslate_ui() {}

void RoutingPage::refresh_theme() {}
}  // namespace brinova

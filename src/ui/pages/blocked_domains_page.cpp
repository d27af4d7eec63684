#include "ui/pages/blocked_domains_page.h"

namespace brinova {

BlockedDomainsPage::BlockedDomainsPage(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("blockedDomainsPage"));
}

void BlockedDomainsPage::retranslate_ui() {}

}  // namespace brinova

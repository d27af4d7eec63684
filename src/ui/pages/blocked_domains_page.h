#pragma once

#include <QWidget>

namespace brinova {

// Placeholder until the page is built: the class and its route key only.
class BlockedDomainsPage : public QWidget {
    Q_OBJECT
public:
    explicit BlockedDomainsPage(QWidget* parent = nullptr);

    void retranslate_ui();

};

}  // namespace brinova

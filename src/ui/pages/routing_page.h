#pragma once

#include <QWidget>

namespace brinova {

// Placeholder until the page is built: the class and its route key only.
class RoutingPage : public QWidget {
    Q_OBJECT
public:
    explicit RoutingPage(QWidget* parent = nullptr);

    void retranslate_ui();
    void refresh_theme();
};

}  // namespace brinova

#pragma once

#include <QWidget>

namespace brinova {

// Placeholder until the page is built: the class and its route key only.
class HomePage : public QWidget {
    Q_OBJECT
public:
    explicit HomePage(QWidget* parent = nullptr);

    void retranslate_ui();
    void refresh_theme();
};

}  // namespace brinova

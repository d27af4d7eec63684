#pragma once

#include <QWidget>

namespace brinova {

// Placeholder until the page is built: the class and its route key only.
class ToolsPage : public QWidget {
    Q_OBJECT
public:
    explicit ToolsPage(QWidget* parent = nullptr);

    void retranslate_ui();

};

}  // namespace brinova

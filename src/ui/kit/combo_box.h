#pragma once

#include <QComboBox>

namespace brinova::kit {

// A drop-down list in the kit's look. Items, data and signals are QComboBox's.
class ComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit ComboBox(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace brinova::kit

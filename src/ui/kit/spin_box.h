#pragma once

#include <QSpinBox>

namespace brinova::kit {

class TransparentToolButton;

// An integer field with step buttons at its right end. Value, range, keyboard
// tracking and valueChanged(int) are QSpinBox's.
class SpinBox : public QSpinBox {
    Q_OBJECT
public:
    explicit SpinBox(QWidget* parent = nullptr);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    TransparentToolButton* up_;
    TransparentToolButton* down_;
};

}  // namespace brinova::kit

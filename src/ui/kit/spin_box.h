#pragma once

#include <QSpinBox>

namespace brinova::kit {

class TransparentToolButton;

// An integer field with step buttons at its right end. Value, range, keyboard
// tracking and valueChanged(int) are QSpinBox's. The wheel steps it only while
// it has the focus; otherwise the wheel goes on to what holds it (a page
// scrolled past a port field leaves the port alone).
class SpinBox : public QSpinBox {
    Q_OBJECT
public:
    explicit SpinBox(QWidget* parent = nullptr);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    TransparentToolButton* up_;
    TransparentToolButton* down_;
};

}  // namespace brinova::kit

#pragma once

#include <QTimer>
#include <QWidget>

namespace brinova::kit {

// A spinning accent arc for work of unknown length. It animates only while
// visible.
class IndeterminateProgressRing : public QWidget {
    Q_OBJECT
public:
    explicit IndeterminateProgressRing(QWidget* parent = nullptr);

    bool isSpinning() const { return timer_.isActive(); }
    QSize sizeHint() const override { return QSize(80, 80); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QTimer timer_;
    int phase_ = 0;  // animation step, 0..359
};

}  // namespace brinova::kit

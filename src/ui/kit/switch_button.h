#pragma once

#include <QAbstractButton>

namespace brinova::kit {

// An on/off switch: a pill with a sliding knob and an optional state text.
// checkedChanged(bool) accompanies every change of the checked state, user or
// programmatic, and is silenced by blockSignals like any Qt signal.
class SwitchButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit SwitchButton(QWidget* parent = nullptr);

    void setOnText(const QString& text);
    void setOffText(const QString& text);
    QString onText() const { return on_text_; }
    QString offText() const { return off_text_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

signals:
    void checkedChanged(bool checked);

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }

private:
    QString current_text() const { return isChecked() ? on_text_ : off_text_; }
    QString on_text_;
    QString off_text_;
    bool own_on_text_ = false;   // set by setOnText: no longer the kit's word
    bool own_off_text_ = false;
};

}  // namespace brinova::kit

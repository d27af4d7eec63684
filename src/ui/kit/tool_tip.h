#pragma once

#include <QFrame>
#include <QPointer>
#include <QTimer>

class QLabel;

namespace brinova::kit {

// The kit's tooltip bubble: a small frameless window with the text.
class ToolTip : public QFrame {
    Q_OBJECT
public:
    explicit ToolTip(const QString& text = QString(), QWidget* parent = nullptr);
    void setText(const QString& text);
    QString text() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* label_;
};

// Event filter that shows the watched widget's toolTip() in the kit's bubble
// above the widget after `showDelay` ms of hovering, in place of Qt's tooltip.
// Install it with widget->installEventFilter(new ToolTipFilter(widget)).
class ToolTipFilter : public QObject {
    Q_OBJECT
public:
    explicit ToolTipFilter(QWidget* parent, int showDelay = 300);
    ~ToolTipFilter() override;

    bool eventFilter(QObject* watched, QEvent* event) override;
    // The bubble, while one is shown (for callers that need to hide it).
    ToolTip* toolTip() const { return tip_; }

private:
    void show_tip();
    void hide_tip();
    QPointer<QWidget> widget_;
    QPointer<ToolTip> tip_;
    QTimer timer_;
};

}  // namespace brinova::kit

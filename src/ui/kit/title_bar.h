#pragma once

#include <QAbstractButton>
#include <QPoint>
#include <QWidget>

class QLabel;

namespace brinova::kit {

class IconWidget;

// Minimise, maximise/restore and close buttons of a title bar.
class TitleBarButton : public QAbstractButton {
    Q_OBJECT
public:
    enum class Kind { minimize, maximize, close };
    TitleBarButton(Kind kind, QWidget* parent);
    QSize sizeHint() const override { return QSize(46, 32); }
    // Re-names the maximise button after the window's state (maximise or restore).
    void updateName();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Kind kind_;
};

// The title bar of a frameless kit window: icon, title and the three window
// buttons. Dragging it moves the window (through the window system where it
// can, by hand otherwise); a double click maximises or restores.
class TitleBar : public QWidget {
    Q_OBJECT
public:
    explicit TitleBar(QWidget* window);

    TitleBarButton* minBtn;
    TitleBarButton* maxBtn;
    TitleBarButton* closeBtn;
    IconWidget* iconLabel;
    QLabel* titleLabel;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    void toggle_max_state();
    bool manual_drag_ = false;
    QPoint drag_offset_;
};

}  // namespace brinova::kit

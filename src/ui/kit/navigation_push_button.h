#pragma once

#include <functional>

#include <QColor>
#include <QIcon>
#include <QMargins>
#include <QRectF>
#include <QWidget>

namespace brinova::kit {

// One item of the navigation pane: icon and label, with hover, press and
// selection state. The state members are public so that a replacement paint
// routine (setPaintHook) can draw from them.
class NavigationPushButton : public QWidget {
    Q_OBJECT
public:
    NavigationPushButton(const QIcon& icon, const QString& text, bool isSelectable, QWidget* parent = nullptr);

    // Replaces the painting of every navigation button of the process, the
    // pane's tool buttons included. An empty hook restores the kit's own.
    using PaintHook = std::function<void(NavigationPushButton*, QPaintEvent*)>;
    static void setPaintHook(PaintHook hook);
    static const PaintHook& paintHook();

    QString text() const { return text_; }
    void setText(const QString& text);
    QIcon icon() const { return _icon; }
    void setIcon(const QIcon& icon);
    QColor textColor() const;

    // Does what a mouse click does (keyboard and assistive technology use it).
    void click();

    void setSelected(bool selected);
    void setCompacted(bool compacted);
    bool isSelectable() const { return selectable_; }

    // Left and right padding of the item (tree items would indent here).
    virtual QMargins _margins() const { return QMargins(0, 0, 0, 0); }
    // A selected item shows the selection indicator.
    virtual bool _canDrawIndicator() const { return isSelected; }
    QRectF indicatorRect() const;

    bool isPressed = false;
    bool isEnter = false;
    bool isSelected = false;
    bool isAboutSelected = false;  // pressed and about to become selected
    bool isCompacted = false;      // the pane shows icons only
    QColor lightIndicatorColor;    // invalid: the accent colour
    QColor darkIndicatorColor;
    QIcon _icon;

signals:
    void clicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    // The kit's own painting.
    void paint_default(QPainter& painter);

private:
    QString text_;
    bool selectable_;
};

// An icon-only button of the pane (menu and return buttons); it paints
// through the same routine as the items.
class NavigationToolButton : public NavigationPushButton {
    Q_OBJECT
public:
    explicit NavigationToolButton(const QIcon& icon, QWidget* parent = nullptr);
};

}  // namespace brinova::kit

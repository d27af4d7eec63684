/*
 * Provides a frameless top-level window with its own title bar, background and edge resizing. The
 * background is painted in two layers, an optional accent-tinted material and then a plain colour.
 * For resizing, event() installs a filter on the native window, eventFilter() passes its events to
 * handle_window_mouse(), and that either hands the drag to the system or tracks it itself through
 * the resize_ members.
 */
#include "ui/kit/fluent_widget.h"

#include "ui/kit/style.h"
#include "ui/kit/title_bar.h"

#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QRadialGradient>
#include <QWindow>

namespace brinova::kit {

namespace {
constexpr int kResizeBorder = 6;

// Corners must be tested first, because the single-edge test below would match them as well. Call
// it with at least one edge; an empty value would yield the vertical cursor.
Qt::CursorShape cursor_for(Qt::Edges edges) {
    if (edges == (Qt::LeftEdge | Qt::TopEdge) || edges == (Qt::RightEdge | Qt::BottomEdge)) return Qt::SizeFDiagCursor;
    if (edges == (Qt::RightEdge | Qt::TopEdge) || edges == (Qt::LeftEdge | Qt::BottomEdge)) return Qt::SizeBDiagCursor;
    if (edges & (Qt::LeftEdge | Qt::RightEdge)) return Qt::SizeHorCursor;
    return Qt::SizeVerCursor;
}
}  // namespace

// With a size of 800 by 600 and a border of 6, x = 5 is on the left edge, x = 794 on the right and
// x = 793 on neither. A point near two sides returns both, which makes a corner.
Qt::Edges window_edges_at(const QPoint& pos, const QSize& size, int border) {
    Qt::Edges edges;
    if (pos.x() < 0 || pos.y() < 0 || pos.x() >= size.width() || pos.y() >= size.height()) return edges;
    if (pos.x() < border) edges |= Qt::LeftEdge;
    if (pos.x() >= size.width() - border) edges |= Qt::RightEdge;
    if (pos.y() < border) edges |= Qt::TopEdge;
    if (pos.y() >= size.height() - border) edges |= Qt::BottomEdge;
    return edges;
}

FluentWidget::FluentWidget(QWidget* parent) : QWidget(parent) {
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
    titleBar = new TitleBar(this);
    titleBar->raise();
    follow_appearance(this, [this] { setBackgroundColor(_normalBackgroundColor()); });
}

void FluentWidget::setMicaEffectEnabled(bool enabled) {
    mica_enabled_ = enabled;
    setBackgroundColor(_normalBackgroundColor());
}

// The colour lasts until the appearance changes or the mica setting is set, as both put the normal
// background back.
void FluentWidget::setBackgroundColor(const QColor& color) {
    background_ = color;
    update();
}

QColor FluentWidget::_normalBackgroundColor() const {
    // Fully transparent, so paintEvent() skips the fill and the material stays visible.
    if (mica_enabled_) return QColor(0, 0, 0, 0);
    return isDarkTheme() ? _darkBackgroundColor : _lightBackgroundColor;
}

void FluentWidget::paint_material(QPainter& p) {
    // A soft wash of the accent over the theme's base colour stands in for
    // the desktop-tinted material.
    const bool dark = isDarkTheme();
    const QColor base = dark ? QColor(32, 32, 36) : QColor(238, 241, 247);
    p.fillRect(rect(), base);
    QColor tint = themeColor();
    tint.setAlpha(dark ? 38 : 30);
    // The centre lies above the top left of the window: at 800 by 600 it is (120, -60) with a
    // radius of 720.
    QRadialGradient glow(QPointF(width() * 0.15, -height() * 0.1), qMax(width(), height()) * 0.9);
    glow.setColorAt(0, tint);
    // Fades to the same hue at alpha 0, so only the strength changes along the gradient.
    glow.setColorAt(1, QColor(tint.red(), tint.green(), tint.blue(), 0));
    p.fillRect(rect(), glow);
    QLinearGradient sheen(0, 0, width(), height());
    sheen.setColorAt(0, dark ? QColor(255, 255, 255, 6) : QColor(255, 255, 255, 90));
    sheen.setColorAt(1, QColor(255, 255, 255, 0));
    p.fillRect(rect(), sheen);
}

void FluentWidget::paintEvent(QPaintEvent*) {
    QPainter p(this);
    if (mica_enabled_) paint_material(p);
    // Drawn after the material, so a translucent colour tints it and an opaque one hides it.
    if (background_.isValid() && background_.alpha() > 0) p.fillRect(rect(), background_);
}

void FluentWidget::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The title bar is sized by hand to span the window and raised above sibling widgets that may
    // overlap it.
    titleBar->setGeometry(0, 0, width(), titleBar->height());
    titleBar->raise();
}

bool FluentWidget::event(QEvent* event) {
    // The native window exists from the first show (or winId()); watch its
    // mouse events before any child widget sees them, for edge resizing.
    if ((event->type() == QEvent::Show || event->type() == QEvent::WinIdChange) && windowHandle() &&
        windowHandle() != watched_handle_) {
        // Qt can replace the native window; the filter then moves to the new one, so events from
        // the old one are no longer handled.
        if (watched_handle_) watched_handle_->removeEventFilter(this);
        watched_handle_ = windowHandle();
        watched_handle_->installEventFilter(this);
    }
    return QWidget::event(event);
}

bool FluentWidget::eventFilter(QObject* watched, QEvent* event) {
    // Returning true swallows the event, so the widget under the mouse does not react to a drag on
    // the edge.
    if (watched == watched_handle_ && handle_window_mouse(event)) return true;
    return QWidget::eventFilter(watched, event);
}

bool FluentWidget::handle_window_mouse(QEvent* event) {
    const auto type = event->type();
    // Leaves only types that are delivered as QMouseEvent, which the cast below relies on.
    if (type != QEvent::MouseMove && type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease)
        return false;
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (type == QEvent::MouseButtonRelease) {
        // The release is swallowed only if it ends a resize tracked here; others go on to the
        // widgets.
        const bool was_resizing = bool(resize_edges_);
        resize_edges_ = {};
        return was_resizing;
    }
    if (type == QEvent::MouseMove && resize_edges_) {
        // Measured from the press and applied to the starting geometry, so rounding does not add
        // up over the moves.
        const QPoint delta = mouse->globalPosition().toPoint() - resize_origin_;
        QRect g = resize_start_geometry_;
        const QSize min = minimumSize();
        // Keeps the right edge in place at the minimum width. With left 100, right 499 and a
        // minimum of 200, left stops at 300. The right and bottom edges need no such limit, as
        // setGeometry() enforces the minimum size without moving the origin.
        if (resize_edges_ & Qt::LeftEdge) g.setLeft(qMin(g.left() + delta.x(), g.right() - min.width() + 1));
        if (resize_edges_ & Qt::RightEdge) g.setRight(g.right() + delta.x());
        if (resize_edges_ & Qt::TopEdge) g.setTop(qMin(g.top() + delta.y(), g.bottom() - min.height() + 1));
        if (resize_edges_ & Qt::BottomEdge) g.setBottom(g.bottom() + delta.y());
        setGeometry(g);
        return true;
    }
    // Equal minimum and maximum sizes mean a fixed-size window, which gets no resize edges.
    const bool resizable = !isMaximized() && !isFullScreen() && minimumSize() != maximumSize();
    const Qt::Edges edges =
        resizable ? window_edges_at(mouse->position().toPoint(), size(), kResizeBorder) : Qt::Edges();
    if (type == QEvent::MouseMove && mouse->buttons() == Qt::NoButton) {
        if (edges) {
            watched_handle_->setCursor(cursor_for(edges));
            edge_cursor_ = true;
        } else if (edge_cursor_) {
            // Resets the cursor just once on leaving the edge, and only if it was set here.
            watched_handle_->unsetCursor();
            edge_cursor_ = false;
        }
        return false;
    }
    if (type == QEvent::MouseButtonPress && mouse->button() == Qt::LeftButton && edges) {
        // Where the platform cannot resize the window itself, this returns false and the state
        // saved below starts the manual resize.
        if (watched_handle_->startSystemResize(edges)) return true;
        resize_edges_ = edges;
        resize_origin_ = mouse->globalPosition().toPoint();
        resize_start_geometry_ = geometry();
        return true;
    }
    return false;
}

}  // namespace brinova::kit

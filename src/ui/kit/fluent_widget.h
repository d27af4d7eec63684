#pragma once

#include <QColor>
#include <QPoint>
#include <QRect>
#include <QWidget>

class QWindow;

namespace brinova::kit {

class TitleBar;

// The window edges a point lies on, for resizing a frameless window: within
// `border` pixels of an edge (corners give two edges). Empty elsewhere.
Qt::Edges window_edges_at(const QPoint& pos, const QSize& size, int border);

// A frameless top-level window with the kit's title bar (member titleBar,
// laid over the top of the window: content goes below titleBar->height()).
// It moves, resizes, minimises and maximises like a framed window. The
// material switch paints a translucent-looking backdrop behind a transparent
// background colour, or lets an opaque background colour cover it.
class FluentWidget : public QWidget {
    Q_OBJECT
public:
    explicit FluentWidget(QWidget* parent = nullptr);

    void setMicaEffectEnabled(bool enabled);
    bool isMicaEffectEnabled() const { return mica_enabled_; }

    void setBackgroundColor(const QColor& color);
    QColor backgroundColor() const { return background_; }

    // The background the window uses when nothing else was asked for: fully
    // transparent with the material on, else the theme's opaque colour. The
    // kit asks it again after every theme change.
    virtual QColor _normalBackgroundColor() const;

    QColor _lightBackgroundColor{243, 243, 243};
    QColor _darkBackgroundColor{32, 32, 32};

    TitleBar* titleBar;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Backdrop standing in for the desktop material.
    void paint_material(QPainter& painter);

private:
    bool handle_window_mouse(QEvent* event);
    QWindow* watched_handle_ = nullptr;
    bool mica_enabled_ = false;
    QColor background_;
    Qt::Edges resize_edges_;      // edges held in a manual resize
    QPoint resize_origin_;        // global press position of a manual resize
    QRect resize_start_geometry_;
    bool edge_cursor_ = false;
};

}  // namespace brinova::kit

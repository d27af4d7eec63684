#pragma once

#include <QPropertyAnimation>
#include <QScrollArea>

namespace brinova::kit {

// A scroll area that scrolls in one direction only; the wheel moves along it
// and the other scroll bar is never shown.
class SingleDirectionScrollArea : public QScrollArea {
    Q_OBJECT
public:
    explicit SingleDirectionScrollArea(QWidget* parent = nullptr, Qt::Orientation orient = Qt::Vertical);

protected:
    void wheelEvent(QWheelEvent* event) override;

private:
    Qt::Orientation orient_;
};

// A vertical scroll area whose wheel steps glide instead of jumping.
class SmoothScrollArea : public QScrollArea {
    Q_OBJECT
public:
    explicit SmoothScrollArea(QWidget* parent = nullptr);

protected:
    void wheelEvent(QWheelEvent* event) override;

private:
    QPropertyAnimation* animation_;
    int target_ = 0;
};

// Makes a scroll area show the kit's focus ring while the keyboard has put the
// focus on it (the kit's own scroll areas do this already).
void show_focus_ring(QAbstractScrollArea* area);

// Applies the kit's thin scroll bars to a scroll area (theme-following).
void style_scroll_bars(QAbstractScrollArea* area);

}  // namespace brinova::kit

#pragma once

#include <QIcon>
#include <QWidget>

namespace brinova::kit {

// Shows one icon scaled to the widget's size (callers fix the size).
class IconWidget : public QWidget {
    Q_OBJECT
public:
    explicit IconWidget(const QIcon& icon = QIcon(), QWidget* parent = nullptr);
    explicit IconWidget(QWidget* parent) : IconWidget(QIcon(), parent) {}

    void setIcon(const QIcon& icon);
    QIcon icon() const { return icon_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QIcon icon_;
};

// A one-pixel divider line across the widget's width.
class HorizontalSeparator : public QWidget {
    Q_OBJECT
public:
    explicit HorizontalSeparator(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace brinova::kit

#pragma once

#include <QAbstractButton>
#include <QList>
#include <QWidget>

class QHBoxLayout;

namespace brinova::kit {

// One choice of a SegmentedWidget.
class SegmentedItem : public QAbstractButton {
    Q_OBJECT
public:
    SegmentedItem(const QString& routeKey, const QString& text, QWidget* parent);
    QString routeKey() const { return route_key_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;

private:
    QString route_key_;
};

// A row of mutually exclusive choices, each identified by a route key.
// currentItemChanged(routeKey) accompanies every change of the current item.
class SegmentedWidget : public QWidget {
    Q_OBJECT
public:
    explicit SegmentedWidget(QWidget* parent = nullptr);

    // Adds a choice; the first one added becomes current (without a signal).
    SegmentedItem* addItem(const QString& routeKey, const QString& text);
    // Makes the item with that key current. An unknown key changes nothing.
    void setCurrentItem(const QString& routeKey);
    // The current item's key, or an empty text when there is none.
    QString currentRouteKey() const;
    // Re-texts an item; the current item stays as it is.
    void setItemText(const QString& routeKey, const QString& text);
    SegmentedItem* widget(const QString& routeKey) const;

signals:
    void currentItemChanged(const QString& routeKey);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QHBoxLayout* layout_;
    QList<SegmentedItem*> items_;
    SegmentedItem* current_ = nullptr;
};

}  // namespace brinova::kit

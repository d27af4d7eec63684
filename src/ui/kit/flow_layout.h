#pragma once

#include <QLayout>
#include <QList>

namespace brinova::kit {

// Lays widgets left to right and wraps to a new row when the width is used
// up; there is no fixed column count. `needAni` is accepted for callers that
// pass it; items are placed without animation.
class FlowLayout : public QLayout {
    Q_OBJECT
public:
    explicit FlowLayout(QWidget* parent = nullptr, bool needAni = false);
    ~FlowLayout() override;

    void setHorizontalSpacing(int spacing);
    void setVerticalSpacing(int spacing);
    int horizontalSpacing() const { return h_spacing_; }
    int verticalSpacing() const { return v_spacing_; }

    void addItem(QLayoutItem* item) override;
    int count() const override { return int(items_.size()); }
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override { return minimumSize(); }
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;

private:
    int place(const QRect& rect, bool apply) const;
    QList<QLayoutItem*> items_;
    int h_spacing_ = 10;
    int v_spacing_ = 10;
};

}  // namespace brinova::kit

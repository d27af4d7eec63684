#pragma once

#include <QFrame>

namespace brinova::kit {

// A rounded card surface for grouping content. Emits clicked() on a click.
class CardWidget : public QFrame {
    Q_OBJECT
public:
    explicit CardWidget(QWidget* parent = nullptr);

signals:
    void clicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    virtual bool elevated() const { return false; }
};

// A card that rises slightly (a soft shadow) while hovered.
class ElevatedCardWidget : public CardWidget {
    Q_OBJECT
public:
    explicit ElevatedCardWidget(QWidget* parent = nullptr);

protected:
    bool elevated() const override { return true; }
};

}  // namespace brinova::kit

#pragma once

#include <QIcon>
#include <QPushButton>

namespace brinova::kit {

// A rounded push button with an optional icon before its text.
class PushButton : public QPushButton {
    Q_OBJECT
public:
    explicit PushButton(QWidget* parent = nullptr);
    explicit PushButton(const QString& text, QWidget* parent = nullptr);
    PushButton(const QIcon& icon, const QString& text, QWidget* parent = nullptr);

    QSize sizeHint() const override;

protected:
    enum class Look { standard, primary, transparent, tool };
    PushButton(Look look, const QIcon& icon, const QString& text, QWidget* parent);
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    Look look_;
    QString tooltip_name_;  // the accessible name this button took from its tooltip
};

// The accent-filled button for a page's main action.
class PrimaryPushButton : public PushButton {
    Q_OBJECT
public:
    explicit PrimaryPushButton(const QString& text, QWidget* parent = nullptr);
    PrimaryPushButton(const QIcon& icon, const QString& text, QWidget* parent = nullptr);
};

// A button without fill until hovered, for row and list actions.
class TransparentPushButton : public PushButton {
    Q_OBJECT
public:
    explicit TransparentPushButton(const QString& text, QWidget* parent = nullptr);
    TransparentPushButton(const QIcon& icon, const QString& text, QWidget* parent = nullptr);
};

// A square icon-only button without fill until hovered.
class TransparentToolButton : public PushButton {
    Q_OBJECT
public:
    explicit TransparentToolButton(const QIcon& icon, QWidget* parent = nullptr);
};

}  // namespace brinova::kit

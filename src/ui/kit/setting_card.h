#pragma once

#include <QFrame>
#include <QIcon>

#include "ui/kit/fluent_label.h"
#include "ui/kit/icon_widget.h"
#include "ui/kit/push_button.h"
#include "ui/kit/switch_button.h"

class QHBoxLayout;
class QVBoxLayout;

namespace brinova::kit {


// A settings row: icon, title and an optional content line on the left; the
// caller puts its controls into hBoxLayout on the right.
class SettingCard : public QFrame {
    Q_OBJECT
public:
    SettingCard(const QIcon& icon, const QString& title, const QString& content = QString(),
                QWidget* parent = nullptr);

    IconWidget* iconLabel;
    BodyLabel* titleLabel;
    CaptionLabel* contentLabel;
    QHBoxLayout* hBoxLayout;
    QVBoxLayout* vBoxLayout;

protected:
    void paintEvent(QPaintEvent* event) override;
    // Ties the title to the first control put on the card, so assistive
    // technology names the control by it.
    bool event(QEvent* event) override;
};

// A setting card with a switch. checkedChanged is relayed from switchButton,
// so blocking switchButton's signals silences the card's as well.
class SwitchSettingCard : public SettingCard {
    Q_OBJECT
public:
    SwitchSettingCard(const QIcon& icon, const QString& title, const QString& content = QString(),
                      QWidget* parent = nullptr);

    void setChecked(bool checked);
    bool isChecked() const;

    SwitchButton* switchButton;

signals:
    void checkedChanged(bool checked);
};

// A setting card with a push button; clicked() is relayed from the button.
class PushSettingCard : public SettingCard {
    Q_OBJECT
public:
    PushSettingCard(const QString& text, const QIcon& icon, const QString& title, const QString& content = QString(),
                    QWidget* parent = nullptr);

    PushButton* button;
    // Re-texts the button; its spoken description (its own text) follows.
    void setButtonText(const QString& text);

signals:
    void clicked();
};

// A titled column of setting cards.
class SettingCardGroup : public QWidget {
    Q_OBJECT
public:
    explicit SettingCardGroup(const QString& title, QWidget* parent = nullptr);

    void addSettingCard(QWidget* card);

    SubtitleLabel* titleLabel;
    QVBoxLayout* vBoxLayout;
    QVBoxLayout* cardLayout;
};

}  // namespace brinova::kit

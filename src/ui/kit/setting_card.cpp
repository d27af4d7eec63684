/*
 * Builds settings rows and the titled column that stacks them. The base card lays out icon, title
 * and content on the left and ends with a stretch, so whatever is appended to hBoxLayout
 * afterwards sits at the right end. The switch and button cards append their control that way and
 * relay its signal as their own. Each control should be named by the card's title for assistive
 * technology: the two ready-made cards arrange this in their constructors, and other cards rely on
 * SettingCard::event.
 */
#include "ui/kit/setting_card.h"

#include "ui/kit/accessibility.h"
#include "ui/kit/fluent_label.h"
#include "ui/kit/icon_widget.h"
#include "ui/kit/push_button.h"
#include "ui/kit/style.h"
#include "ui/kit/switch_button.h"

#include <QChildEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace brinova::kit {

namespace {
// Makes the title name the control. A buddy also ties a combo box to its label,
// but turns "&" in the title into a mnemonic, so such a title names the control
// directly instead.
void tie_title(QLabel* title, QWidget* control) {
    // The accessible name is a copy of the title as it is now; a later change of the title does
    // not reach it.
    if (title->text().contains(QLatin1Char('&'))) control->setAccessibleName(title->text());
    else title->setBuddy(control);
}

// The content line takes no room while it is empty, so a card whose content
// is set later (a path, a re-translation) needs no visibility bookkeeping.
class SettingContentLabel : public CaptionLabel {
public:
    using CaptionLabel::CaptionLabel;
    // The layout consults both hints, so both must shrink to nothing; a minimum of one text line
    // would still hold the room open.
    QSize sizeHint() const override { return text().isEmpty() ? QSize(0, 0) : CaptionLabel::sizeHint(); }
    QSize minimumSizeHint() const override { return text().isEmpty() ? QSize(0, 0) : CaptionLabel::minimumSizeHint(); }
};
}  // namespace

SettingCard::SettingCard(const QIcon& icon, const QString& title, const QString& content, QWidget* parent)
    : QFrame(parent),
      iconLabel(new IconWidget(icon, this)),
      titleLabel(new BodyLabel(title, this)),
      contentLabel(new SettingContentLabel(content, this)),
      hBoxLayout(new QHBoxLayout(this)),
      vBoxLayout(new QVBoxLayout()) {
    // Chosen once, from the content passed in: content set later leaves the minimum at 50.
    setMinimumHeight(content.isEmpty() ? 50 : 70);
    iconLabel->setFixedSize(16, 16);
    contentLabel->setTextColor(QColor(96, 96, 96), QColor(206, 206, 206));

    hBoxLayout->setSpacing(0);
    hBoxLayout->setContentsMargins(16, 0, 0, 0);
    hBoxLayout->setAlignment(Qt::AlignVCenter);
    vBoxLayout->setSpacing(0);
    vBoxLayout->setContentsMargins(0, 0, 0, 0);
    vBoxLayout->setAlignment(Qt::AlignVCenter);

    hBoxLayout->addWidget(iconLabel, 0, Qt::AlignLeft);
    hBoxLayout->addSpacing(16);
    // vBoxLayout was created without a parent; adding it here makes it a child of hBoxLayout,
    // which owns it from now on.
    hBoxLayout->addLayout(vBoxLayout);
    vBoxLayout->addWidget(titleLabel, 0, Qt::AlignLeft);
    vBoxLayout->addWidget(contentLabel, 0, Qt::AlignLeft);
    hBoxLayout->addSpacing(16);
    // Must stay the last item added here. It takes the spare width and so pushes controls appended
    // later to the right edge; as the right margin is 0, the cards below add 16 px after their
    // control.
    hBoxLayout->addStretch(1);
    follow_appearance(this, [this] { update(); });
}

void SettingCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const KitColors c = kit_colors();
    p.setPen(QPen(c.card_border, 1));
    p.setBrush(isDarkTheme() ? QColor(255, 255, 255, 13) : QColor(255, 255, 255, 170));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
}

SwitchSettingCard::SwitchSettingCard(const QIcon& icon, const QString& title, const QString& content, QWidget* parent)
    : SettingCard(icon, title, content, parent), switchButton(new SwitchButton(this)) {
    // No state words: the card's title says what is switched, in any language.
    switchButton->setOnText(QString());
    // Setting the texts also marks them as the owner's, so a language change does not bring "On"
    // and "Off" back. With both empty, the switch's size hint drops the text and its gap.
    switchButton->setOffText(QString());
    hBoxLayout->addWidget(switchButton, 0, Qt::AlignRight);
    hBoxLayout->addSpacing(16);
    connect(switchButton, &SwitchButton::checkedChanged, this, &SwitchSettingCard::checkedChanged);
    tie_title(titleLabel, switchButton);
}

// A call that changes the state emits checkedChanged just as a click does; repeating the present
// state emits nothing.
void SwitchSettingCard::setChecked(bool checked) { switchButton->setChecked(checked); }

bool SwitchSettingCard::isChecked() const { return switchButton->isChecked(); }

PushSettingCard::PushSettingCard(const QString& text, const QIcon& icon, const QString& title, const QString& content,
                                 QWidget* parent)
    : SettingCard(icon, title, content, parent), button(new PushButton(text, this)) {
    hBoxLayout->addWidget(button, 0, Qt::AlignRight);
    hBoxLayout->addSpacing(16);
    // The button's text may be a bare "…": the card's title says what it does.
    button->setAccessibleName(title);
    // The name is taken by the title, so the visible text is given as the description;
    // setButtonText keeps the two in step.
    button->setAccessibleDescription(text);
    connect(button, &QPushButton::clicked, this, [this] { emit clicked(); });
}

void PushSettingCard::setButtonText(const QString& text) {
    button->setText(text);
    button->setAccessibleDescription(text);
}

SettingCardGroup::SettingCardGroup(const QString& title, QWidget* parent)
    : QWidget(parent),
      titleLabel(new SubtitleLabel(title, this)),
      vBoxLayout(new QVBoxLayout(this)),
      cardLayout(new QVBoxLayout()) {
    vBoxLayout->setContentsMargins(0, 0, 0, 0);
    vBoxLayout->setSpacing(0);
    vBoxLayout->setAlignment(Qt::AlignTop);
    vBoxLayout->addWidget(titleLabel);
    vBoxLayout->addSpacing(12);
    // The stretch gives cardLayout all height left below the title, and its top alignment keeps
    // the cards together there instead of spreading them out.
    vBoxLayout->addLayout(cardLayout, 1);
    cardLayout->setContentsMargins(0, 0, 0, 0);
    cardLayout->setSpacing(4);
    cardLayout->setAlignment(Qt::AlignTop);
}

// Appends a card below the earlier ones. The group becomes its parent and deletes it with itself;
// card must not be null, as it is used at once.
void SettingCardGroup::addSettingCard(QWidget* card) {
    card->setParent(this);
    cardLayout->addWidget(card);
    // Resizes the group to its new size hint, which has grown by the card.
    adjustSize();
}

// Names a control that was put on the card without a name. ChildPolished is used because it comes
// once the child is fully constructed, when its focus policy and accessible name can be read;
// ChildAdded is sent while the child is still being built.
bool SettingCard::event(QEvent* event) {
    // The type test has to come first: creating the icon label already sends ChildAdded here,
    // before titleLabel has been set.
    if (event->type() == QEvent::ChildPolished && !titleLabel->buddy()) {
        auto* control = qobject_cast<QWidget*>(static_cast<QChildEvent*>(event)->child());
        // Labels and other children that Tab cannot reach are passed over, and a control that
        // already has a name or label keeps it.
        if (control && control != titleLabel && (control->focusPolicy() & Qt::TabFocus) &&
            control->accessibleName().isEmpty() && kitLabelFor(control).isEmpty())
            tie_title(titleLabel, control);
    }
    return QFrame::event(event);
}

}  // namespace brinova::kit

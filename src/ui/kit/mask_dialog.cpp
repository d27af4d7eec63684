/*
 * Builds modal-looking dialogs in two forms, told apart by window_. With a parent, the dialog is a
 * child that tints and covers the parent's window, follows its size through an event filter and
 * keeps Tab among its own widgets; without one, it is an ordinary top-level dialog. MessageBoxBase
 * adds a content area and two buttons, and MessageBox fills that area with a title and a text.
 */
#include "ui/kit/mask_dialog.h"

#include "ui/kit/accessibility.h"
#include "ui/kit/fluent_label.h"
#include "ui/kit/push_button.h"
#include "ui/kit/style.h"

#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace brinova::kit {

MaskDialogBase::MaskDialogBase(QWidget* parent)
    : QDialog(parent ? parent->window() : nullptr),
      widget(new QFrame(this)),
      window_(parent ? parent->window() : nullptr),
      mask_color_(isDarkTheme() ? QColor(0, 0, 0, 112) : QColor(0, 0, 0, 72)) {
    widget->setObjectName(QStringLiteral("centerWidget"));
    setFocusPolicy(Qt::StrongFocus);
    installKitAccessibility();
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->addWidget(widget, 0, 0, Qt::AlignCenter);
    if (window_) {
        // Laid over the window as a child: the mask covers it, and the
        // window system needs no translucent top-level for the tint.
        setWindowFlags(Qt::Widget);
        window_->installEventFilter(this);
    } else {
        setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    }
    // The frame's look is fixed when the dialog is built; callers may restyle it.
    const KitColors c = kit_colors();
    widget->setStyleSheet(QStringLiteral("QFrame#centerWidget { background: %1; border: 1px solid %2; border-radius: 8px; }")
                              .arg(css(isDarkTheme() ? QColor(43, 43, 43) : QColor(249, 249, 249)),
                                   css(isDarkTheme() ? QColor(255, 255, 255, 24) : QColor(0, 0, 0, 18))));
    Q_UNUSED(c);
}

void MaskDialogBase::setMaskColor(const QColor& color) {
    mask_color_ = color;
    update();
}

void MaskDialogBase::cover_window() {
    if (!window_) return;
    // A child is placed in the window's own coordinates, so rect(), which starts at (0, 0), is
    // used and not geometry().
    setGeometry(window_->rect());
    raise();
}

// Qt's focus ring runs through the whole window; this keeps the dialog's own widgets that Tab can
// reach at the moment. isVisibleTo() judges them without needing the dialog itself to be on
// screen.
QList<QWidget*> MaskDialogBase::focus_chain() const {
    QList<QWidget*> chain;
    const QWidget* self = this;
    QWidget* w = nextInFocusChain();
    // The ring normally leads back to the dialog; the guard bounds the walk in any case.
    for (int guard = 0; w && w != self && guard < 10000; ++guard, w = w->nextInFocusChain())
        if (isAncestorOf(w) && w->isVisibleTo(this) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus))
            chain.append(w);
    return chain;
}

void MaskDialogBase::showEvent(QShowEvent* event) {
    cover_window();
    QDialog::showEvent(event);
    // Keys must not reach a widget behind the mask: focus moves into the dialog.
    const QList<QWidget*> chain = focus_chain();
    QWidget* first = nullptr;
    // The default button is preferred, the last one if there are several. Without one, the first
    // widget in the chain gets the focus, and with an empty chain the dialog itself.
    for (QWidget* w : chain)
        if (auto* button = qobject_cast<QPushButton*>(w); button && button->isDefault()) first = w;
    if (!first && !chain.isEmpty()) first = chain.first();
    if (first)
        first->setFocus(Qt::OtherFocusReason);
    else
        setFocus(Qt::OtherFocusReason);
}

bool MaskDialogBase::focusNextPrevChild(bool next) {
    // A top-level dialog has a focus ring of its own, so Qt's handling is enough.
    if (!window_) return QDialog::focusNextPrevChild(next);
    const QList<QWidget*> chain = focus_chain();
    // Returning true reports Tab as handled, so the focus doesn't move behind the mask.
    if (chain.isEmpty()) return true;
    const qsizetype at = chain.indexOf(focusWidget());
    const qsizetype n = chain.size();
    // Wraps at both ends: with 3 widgets, forward from 2 gives 3 % 3 = 0 and back from 0 gives 2 %
    // 3 = 2. If the focus is on none of them, it goes to the first.
    const qsizetype to = at < 0 ? 0 : (at + (next ? 1 : n - 1)) % n;
    chain.at(to)->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

bool MaskDialogBase::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_ && event->type() == QEvent::Resize) {
        cover_window();
        // The window raises its own title bar while it handles the resize; stay above it.
        QTimer::singleShot(0, this, [this] {
            if (isVisible()) raise();
        });
    }
    return QDialog::eventFilter(watched, event);
}

void MaskDialogBase::paintEvent(QPaintEvent*) {
    // The top-level form has nothing to tint and keeps its normal background.
    if (!window_) return;
    QPainter p(this);
    p.fillRect(rect(), mask_color_);
}

MessageBoxBase::MessageBoxBase(QWidget* parent)
    : MaskDialogBase(parent),
      viewLayout(new QVBoxLayout()),
      buttonGroup(new QFrame(widget)),
      buttonLayout(new QHBoxLayout(buttonGroup)),
      yesButton(new PrimaryPushButton(QString(), buttonGroup)),
      cancelButton(new PushButton(QString(), buttonGroup)),
      frame_layout_(new QVBoxLayout(widget)) {
    frame_layout_->setContentsMargins(0, 0, 0, 0);
    frame_layout_->setSpacing(0);
    frame_layout_->addLayout(viewLayout, 1);
    frame_layout_->addWidget(buttonGroup);
    viewLayout->setContentsMargins(24, 24, 24, 24);
    viewLayout->setSpacing(12);

    buttonGroup->setObjectName(QStringLiteral("buttonGroup"));
    // The margins of 24 above and below leave 33 pixels for the buttons.
    buttonGroup->setFixedHeight(81);
    // The lower corners repeat the frame's radius of 8; square ones would stick out of its
    // rounding.
    buttonGroup->setStyleSheet(QStringLiteral("QFrame#buttonGroup { background: %1; border: none;"
                                              " border-bottom-left-radius: 8px; border-bottom-right-radius: 8px; }")
                                   .arg(css(isDarkTheme() ? QColor(32, 32, 32) : QColor(243, 243, 243))));
    buttonLayout->setContentsMargins(24, 24, 24, 24);
    buttonLayout->setSpacing(12);
    buttonLayout->addWidget(yesButton, 1);
    buttonLayout->addWidget(cancelButton, 1);
    yesButton->setMinimumWidth(120);
    cancelButton->setMinimumWidth(120);
    // Enter triggers this button, and showEvent() looks for it when it places the first focus.
    yesButton->setDefault(true);
    widget->setMinimumWidth(360);

    connect(yesButton, &QAbstractButton::clicked, this, [this] {
        // When validate() returns false the dialog stays open and no result is set.
        if (validate()) accept();
    });
    connect(cancelButton, &QAbstractButton::clicked, this, &QDialog::reject);
    // The kit's OK and Cancel follow the language; a text the owner set stays.
    follow_language(this, [this, yes = QString(), cancel = QString()]() mutable {
        // yes and cancel hold the text last set here. The first run finds both empty and writes
        // OK; the next finds OK and translates it again; a text such as Delete no longer matches
        // and is left alone.
        if (yesButton->text() == yes) yesButton->setText(yes = tr("OK"));
        if (cancelButton->text() == cancel) cancelButton->setText(cancel = tr("Cancel"));
    });
}

MessageBox::MessageBox(const QString& title, const QString& content, QWidget* parent)
    : MessageBoxBase(parent), titleLabel(new SubtitleLabel(title, widget)), contentLabel(new BodyLabel(content, widget)) {
    contentLabel->setWordWrap(true);
    contentLabel->setTextFormat(Qt::PlainText);
    // With the content margins of 24 on each side this comes to 528, within the frame's limit of
    // 540.
    contentLabel->setMaximumWidth(480);
    titleLabel->setVisible(!title.isEmpty());
    setWindowTitle(title);
    // Without a title, the content serves as the name a screen reader speaks.
    setAccessibleName(title.isEmpty() ? content : title);
    setAccessibleDescription(content);
    viewLayout->addWidget(titleLabel);
    viewLayout->addWidget(contentLabel);
    widget->setMaximumWidth(540);
}

}  // namespace brinova::kit

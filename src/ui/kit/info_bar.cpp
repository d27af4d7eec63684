/*
 * Shows notifications inside a window, from creation to deletion. create() finds the window,
 * builds the bar, hands a TOP_RIGHT bar to the window's stack for its place and then shows it,
 * which starts the timer. Timer and close button both end in close(); once that is accepted,
 * closedSignal() makes the stack drop the bar and move the others up. Each window has its own
 * stack, kept as a child object and found again by name.
 */
#include "ui/kit/info_bar.h"

#include "ui/kit/accessibility.h"
#include "ui/kit/fluent_icon.h"
#include "ui/kit/fluent_label.h"
#include "ui/kit/fluent_widget.h"
#include "ui/kit/push_button.h"
#include "ui/kit/style.h"
#include "ui/kit/title_bar.h"

#include <QAccessible>
#include <QApplication>
#include <QBoxLayout>
#include <QCloseEvent>
#include <QList>
#include <QPainter>
#include <QTimer>

namespace brinova::kit {

namespace {

// Kept free at the right edge, and at the top when the window has no kit title bar.
constexpr int kMargin = 24;
constexpr int kSpacing = 12;
constexpr int kMaxWidth = 560;

// Keeps the TOP_RIGHT bars of one window stacked and in place.
class InfoBarStack : public QObject {
public:
    // The window owns the stack and passes it its events through the filter; the object name is
    // what of() searches for.
    explicit InfoBarStack(QWidget* window) : QObject(window), window_(window) {
        setObjectName(QStringLiteral("brinovaKitInfoBarStack"));
        window->installEventFilter(this);
    }

    static InfoBarStack* of(QWidget* window) {
        // The class has no Q_OBJECT, so the search can match only QObject and the name. No other
        // direct child of the window may use this name, or the returned pointer would have the
        // wrong type.
        if (auto* stack = window->findChild<InfoBarStack*>(QStringLiteral("brinovaKitInfoBarStack"),
                                                           Qt::FindDirectChildrenOnly))
            return stack;
        return new InfoBarStack(window);
    }

    void add(InfoBar* bar) {
        bars_.append(bar);
        // Covers a bar deleted without being closed. The pointer is converted now, while the bar
        // is whole, and later only compared.
        connect(bar, &QObject::destroyed, this, [this, gone = static_cast<QWidget*>(bar)] {
            bars_.removeAll(gone);
            relayout();
        });
        // A closed bar is deleted a little later, so it is taken out here for the gap to close at
        // once.
        connect(bar, &InfoBar::closedSignal, this, [this, bar] {
            bars_.removeAll(static_cast<QWidget*>(bar));
            relayout();
        });
        relayout();
    }

    void relayout() {
        // A QPointer turns null when its widget is destroyed; such entries are dropped first.
        bars_.removeAll(nullptr);
        int top = kMargin;
        // Under a title bar of 48 pixels the first bar starts at 56. If it is 48 high, the next
        // starts at 56 + 48 + 12 = 116.
        if (auto* kit_window = qobject_cast<FluentWidget*>(window_)) top = kit_window->titleBar->height() + 8;
        for (const QPointer<QWidget>& bar : std::as_const(bars_)) {
            if (!bar) continue;
            // The bar takes its preferred width up to 560 and up to the window's width less both
            // margins: a window of 500 allows 452. A bar of 300 there starts at x = 500 - 24 - 300
            // = 176.
            const int width = qMin(bar->sizeHint().width(), qMin(kMaxWidth, window_->width() - 2 * kMargin));
            // Wrapped text grows taller as the bar gets narrower, so the width is settled first
            // and the height asked for that width.
            const int height = bar->hasHeightForWidth() ? bar->heightForWidth(width) : bar->sizeHint().height();
            bar->setGeometry(window_->width() - kMargin - width, top, width, qMax(height, bar->minimumHeight()));
            bar->raise();
            top += bar->height() + kSpacing;
        }
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The resize is only observed: the base returns false, so the window still handles the
        // event.
        if (watched == window_ && event->type() == QEvent::Resize) relayout();
        return QObject::eventFilter(watched, event);
    }

private:
    QWidget* window_;
    // Held as widgets: a bar being destroyed is only a QWidget when its
    // destroyed() comes, and it is looked for in this list then.
    QList<QPointer<QWidget>> bars_;
};

// look_of() fills this by position, so the field order must match its lists: both bar fills, then
// both mark colours.
struct SeverityLook {
    QColor light_fill, dark_fill, light_icon, dark_icon;
};

SeverityLook look_of(InfoBarIcon icon) {
    switch (icon) {
    case InfoBarIcon::SUCCESS:
        return {QColor(223, 246, 221), QColor(57, 61, 27), QColor(15, 123, 15), QColor(108, 203, 95)};
    case InfoBarIcon::WARNING:
        return {QColor(255, 244, 206), QColor(67, 53, 25), QColor(157, 93, 0), QColor(252, 225, 0)};
    case InfoBarIcon::ERROR:
        return {QColor(253, 231, 233), QColor(68, 39, 38), QColor(196, 43, 28), QColor(255, 153, 164)};
    case InfoBarIcon::INFORMATION:
        break;
    }
    return {QColor(244, 244, 244), QColor(39, 39, 39), QColor(0, 95, 184), QColor(96, 205, 255)};
}

}  // namespace

// Only stores the position; create() is what puts the bar in a stack and shows it.
InfoBar::InfoBar(InfoBarIcon icon, const QString& title, const QString& content, Qt::Orientation orient,
                 bool isClosable, int duration, InfoBarPosition position, QWidget* parent)
    : QFrame(parent),
      titleLabel(new StrongBodyLabel(title, this)),
      contentLabel(new BodyLabel(content, this)),
      closeButton(nullptr),
      icon_(icon),
      duration_(duration),
      position_(position) {
    // Closing also deletes the bar, so a caller that keeps the pointer must expect it to dangle
    // after closedSignal().
    setAttribute(Qt::WA_DeleteOnClose);
    installKitAccessibility();
    titleLabel->setVisible(!title.isEmpty());
    contentLabel->setVisible(!content.isEmpty());
    contentLabel->setWordWrap(true);
    // Markup in the content is shown as typed, not rendered.
    contentLabel->setTextFormat(Qt::PlainText);
    // Leaves 120 pixels of the widest bar for the rest: with a button, 48 left, 8 right, a gap of
    // 8 and the button's 28 take 92.
    contentLabel->setMaximumWidth(kMaxWidth - 120);
    // Wrap only lines longer than the bar can hold; short texts stay on one line.
    int longest = 0;
    for (const QString& line : content.split(QLatin1Char('\n')))
        longest = qMax(longest, contentLabel->fontMetrics().horizontalAdvance(line) + 4);
    // A longest line of 200 pixels gives a minimum of 204 and stays whole; one of 900 gives 320
    // and wraps, since the label can't exceed 440.
    contentLabel->setMinimumWidth(qMin(longest, 320));

    auto* outer = new QHBoxLayout(this);
    // The wide left margin keeps the text clear of the severity mark, which paintEvent() draws
    // from x = 16 to 34.
    outer->setContentsMargins(48, 10, isClosable ? 8 : 16, 10);
    outer->setSpacing(0);
    QBoxLayout* text_layout = orient == Qt::Horizontal ? static_cast<QBoxLayout*>(new QHBoxLayout())
                                                       : static_cast<QBoxLayout*>(new QVBoxLayout());
    text_layout->setSpacing(orient == Qt::Horizontal ? 12 : 4);
    text_layout->addWidget(titleLabel, 0, Qt::AlignTop);
    text_layout->addWidget(contentLabel, 1, Qt::AlignTop);
    outer->addLayout(text_layout, 1);
    if (isClosable) {
        closeButton = new TransparentToolButton(FluentIcon::CLOSE, this);
        closeButton->setFixedSize(28, 28);
        closeButton->setIconSize(QSize(12, 12));
        follow_language(closeButton, [this] { closeButton->setToolTip(tr("Close")); });
        outer->addSpacing(8);
        outer->addWidget(closeButton, 0, Qt::AlignTop);
        connect(closeButton, &QAbstractButton::clicked, this, &QWidget::close);
    }
    setMinimumHeight(48);
    follow_appearance(this, [this] { update(); });
}

InfoBar* InfoBar::create(InfoBarIcon icon, const QString& title, const QString& content, Qt::Orientation orient,
                         bool isClosable, InfoBarPosition position, int duration, QWidget* parent) {
    if (!parent) parent = QApplication::activeWindow();
    if (!parent) return nullptr;
    // Any widget in the window will do as parent: the bar goes on the top-level window, so an
    // inner widget neither clips it nor lays it out.
    QWidget* window = parent->window();
    // The constructor takes duration before position, the reverse of create().
    auto* bar = new InfoBar(icon, title, content, orient, isClosable, duration, position, window);
    // Placed before show(), so the bar first appears where it belongs.
    if (position == InfoBarPosition::TOP_RIGHT) InfoBarStack::of(window)->add(bar);
    bar->show();
    return bar;
}

InfoBar* InfoBar::info(const QString& title, const QString& content, Qt::Orientation orient, bool isClosable,
                       InfoBarPosition position, int duration, QWidget* parent) {
    return create(InfoBarIcon::INFORMATION, title, content, orient, isClosable, position, duration, parent);
}
InfoBar* InfoBar::success(const QString& title, const QString& content, Qt::Orientation orient, bool isClosable,
                          InfoBarPosition position, int duration, QWidget* parent) {
    return create(InfoBarIcon::SUCCESS, title, content, orient, isClosable, position, duration, parent);
}
InfoBar* InfoBar::warning(const QString& title, const QString& content, Qt::Orientation orient, bool isClosable,
                          InfoBarPosition position, int duration, QWidget* parent) {
    return create(InfoBarIcon::WARNING, title, content, orient, isClosable, position, duration, parent);
}
InfoBar* InfoBar::error(const QString& title, const QString& content, Qt::Orientation orient, bool isClosable,
                        InfoBarPosition position, int duration, QWidget* parent) {
    return create(InfoBarIcon::ERROR, title, content, orient, isClosable, position, duration, parent);
}

QString InfoBar::title() const { return titleLabel->text(); }
QString InfoBar::content() const { return contentLabel->text(); }

void InfoBar::showEvent(QShowEvent* event) {
    QFrame::showEvent(event);
    // A screen reader speaks the notice when it appears.
    QAccessibleEvent alert(this, QAccessible::Alert);
    QAccessible::updateAccessibility(&alert);
    // The timer starts once, so hiding and showing the bar again doesn't extend its time. A
    // duration of 0 closes it as soon as the event loop runs again.
    if (duration_ >= 0 && !timer_started_) {
        timer_started_ = true;
        QTimer::singleShot(duration_, this, &QWidget::close);
    }
}

void InfoBar::closeEvent(QCloseEvent* event) {
    QFrame::closeEvent(event);
    // A refused close sends no signal, and the bar keeps its place in the stack.
    if (event->isAccepted()) emit closedSignal();
}

void InfoBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool dark = isDarkTheme();
    const SeverityLook look = look_of(icon_);
    p.setPen(QPen(dark ? QColor(0, 0, 0, 60) : QColor(0, 0, 0, 18), 1));
    p.setBrush(dark ? look.dark_fill : look.light_fill);
    // The half pixel inset puts the one-pixel border on whole pixels, inside the widget.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);

    // Severity mark: a filled circle with its glyph.
    const QRectF mark(16, 14, 18, 18);
    p.setPen(Qt::NoPen);
    p.setBrush(dark ? look.dark_icon : look.light_icon);
    p.drawEllipse(mark);
    QPen pen(dark ? QColor(0, 0, 0) : QColor(255, 255, 255), 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    // The centre is (25, 23); the glyphs reach at most 4 pixels from it along either axis, inside
    // the circle's radius of 9.
    const QPointF c = mark.center();
    switch (icon_) {
    case InfoBarIcon::SUCCESS:
        p.drawPolyline(QPolygonF{QPointF(c.x() - 4, c.y()), QPointF(c.x() - 1, c.y() + 3), QPointF(c.x() + 4, c.y() - 3)});
        break;
    case InfoBarIcon::WARNING:
        p.drawLine(QPointF(c.x(), c.y() - 4), QPointF(c.x(), c.y() + 1));
        // With the round cap, a point is drawn as a dot as wide as the stroke.
        p.drawPoint(QPointF(c.x(), c.y() + 4));
        break;
    case InfoBarIcon::ERROR:
        p.drawLine(QPointF(c.x() - 3, c.y() - 3), QPointF(c.x() + 3, c.y() + 3));
        p.drawLine(QPointF(c.x() + 3, c.y() - 3), QPointF(c.x() - 3, c.y() + 3));
        break;
    case InfoBarIcon::INFORMATION:
        p.drawLine(QPointF(c.x(), c.y() - 1), QPointF(c.x(), c.y() + 4));
        p.drawPoint(QPointF(c.x(), c.y() - 4));
        break;
    }
}

}  // namespace brinova::kit

/*
 * Exercises the kit's info bars, message boxes and window effect on real windows, driven by
 * simulated clicks and key presses. A slot whose name ends in _data fills a table, and the slot
 * with the same name without that ending runs once per row. Tests that call exec() queue their
 * clicks beforehand, because exec() blocks until the box is closed. Windows live on the stack of
 * the test that uses them, so bars and boxes parented to them do not carry over into the next
 * test. Checks that may need the event loop to run first use the polling QTRY macros, the others
 * expect the state to be right at once.
 */
#include "ui/kit/fluent_label.h"
#include "ui/kit/fluent_widget.h"
#include "ui/kit/info_bar.h"
#include "ui/kit/mask_dialog.h"
#include "ui/kit/push_button.h"
#include "ui/kit/title_bar.h"
#include "ui/kit/window_effect.h"

#include <QApplication>
#include <QDialog>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <functional>

using namespace brinova::kit;

// Lets QTest carry the enum in a data column, which is looked up by its meta type. The macro has
// to stand outside every namespace; the using directive above makes the short name resolve here.
Q_DECLARE_METATYPE(InfoBarIcon)

namespace {

using BarFactory = std::function<InfoBar*(QWidget*)>;

// A box whose confirmation the test controls.
class ValidatingBox : public MessageBoxBase {
public:
    using MessageBoxBase::MessageBoxBase;
    // Starts out refusing, so the first click on yes is turned down until the test flips it.
    bool allow = false;
    // Counts refused attempts as well as accepted ones, which tells "asked and refused" apart from
    // "never asked".
    int asked = 0;
    bool validate() override {
        ++asked;
        return allow;
    }
};

// Runs `action` once the modal loop of exec() has started.
void when_shown(std::function<void()> action) { QTimer::singleShot(0, action); }

}  // namespace

// Has to wait until the unnamed namespace is closed, since the macro works only at global scope.
// The alias is still visible here.
Q_DECLARE_METATYPE(BarFactory)

class FeedbackTest : public QObject {
    Q_OBJECT
private slots:
    // Each row pairs a factory with the severity and duration expected of its bar. The factory
    // takes the parent as an argument because the window exists only later, in the test slot. The
    // expected milliseconds are written as plain numbers, so changing one of the duration
    // constants makes its row fail.
    void barsOfEachKindUseTheirDefaultDuration_data() {
        QTest::addColumn<BarFactory>("make");
        QTest::addColumn<InfoBarIcon>("severity");
        QTest::addColumn<int>("duration");
        const QString t = QStringLiteral("Title"), c = QStringLiteral("content");
        // Captures the strings by value: the factory is called from another slot, when these
        // locals are long gone.
        QTest::newRow("information") << BarFactory([=](QWidget* w) {
            return InfoBar::info(t, c, Qt::Horizontal, true, InfoBarPosition::TOP_RIGHT, InfoBar::INFO_DURATION, w);
        }) << InfoBarIcon::INFORMATION << 2000;
        QTest::newRow("success") << BarFactory([=](QWidget* w) {
            return InfoBar::success(t, c, Qt::Horizontal, true, InfoBarPosition::TOP_RIGHT, InfoBar::SUCCESS_DURATION, w);
        }) << InfoBarIcon::SUCCESS << 2200;
        QTest::newRow("warning") << BarFactory([=](QWidget* w) {
            return InfoBar::warning(t, c, Qt::Horizontal, true, InfoBarPosition::TOP_RIGHT, InfoBar::WARNING_DURATION, w);
        }) << InfoBarIcon::WARNING << 2200;
        QTest::newRow("error") << BarFactory([=](QWidget* w) {
            return InfoBar::error(t, c, Qt::Horizontal, true, InfoBarPosition::TOP_RIGHT, InfoBar::ERROR_DURATION, w);
        }) << InfoBarIcon::ERROR << 3000;
    }
    void barsOfEachKindUseTheirDefaultDuration() {
        QFETCH(BarFactory, make);
        QFETCH(InfoBarIcon, severity);
        QFETCH(int, duration);
        FluentWidget window;
        window.resize(900, 600);
        window.show();
        // The parent is passed explicitly, so this test does not depend on the window being
        // active, unlike the next one.
        InfoBar* bar = make(&window);
        QVERIFY(bar);
        QCOMPARE(bar->severity(), severity);
        QCOMPARE(bar->duration(), duration);
        QVERIFY(bar->closeButton);  // closable unless asked otherwise
        QCOMPARE(bar->parentWidget(), &window);
    }

    // Calls the factories with text only, so the parent has to come from the active window and the
    // duration from the default argument.
    void defaultArgumentsGiveTheConventionalDurationsOnTheActiveWindow() {
        FluentWidget window;
        window.show();
        QApplication::setActiveWindow(&window);
        // Activation is asynchronous and may never come on a platform without a window manager.
        // The test is then skipped, because its precondition is missing rather than the bars being
        // wrong.
        if (!QTest::qWaitForWindowActive(&window)) QSKIP("this platform cannot activate a window without a window manager");
        const QString c = QStringLiteral("content");
        // No event loop runs between creating the bars and checking them, so even the shortest
        // duration of 2000 ms cannot expire and leave a dangling pointer in the array.
        const std::pair<InfoBar*, int> bars[] = {{InfoBar::info(QString(), c), 2000},
                                                 {InfoBar::success(QString(), c), 2200},
                                                 {InfoBar::warning(QString(), c), 2200},
                                                 {InfoBar::error(QString(), c), 3000}};
        for (const auto& [bar, duration] : bars) {
            // Leaves the slot on a null bar, before the next lines dereference it.
            QVERIFY(bar);
            QCOMPARE(bar->parentWidget(), &window);
            QCOMPARE(bar->duration(), duration);
        }
    }

    void barsStackAtTheTopRightBelowTheTitleBarAndFollowResizes() {
        FluentWidget window;
        window.resize(900, 600);
        window.show();
        // Waits until the window is really on screen, so that positions and the title bar height
        // are final before they are compared.
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        InfoBar* first = InfoBar::info(QStringLiteral("Info"), QStringLiteral("Adapters rescanned"), Qt::Horizontal,
                                       true, InfoBarPosition::TOP_RIGHT, 2000, &window);
        InfoBar* second = InfoBar::error(QStringLiteral("Error"), QStringLiteral("Start failed:\n\nport in use"),
                                         Qt::Horizontal, true, InfoBarPosition::TOP_RIGHT, 3000, &window);
        // QRect::right() is left + width - 1, hence the extra 1 beside the margin of 24. In the
        // 900 px wide window the last pixel column of the bar is 875.
        QCOMPARE(first->geometry().right(), window.width() - 24 - 1);
        QCOMPARE(second->geometry().right(), window.width() - 24 - 1);
        QVERIFY(first->y() >= window.titleBar->height());
        QVERIFY(second->y() >= first->geometry().bottom());
        QCOMPARE(second->content(), QStringLiteral("Start failed:\n\nport in use"));

        window.resize(1200, 700);
        // Compared without waiting, so the bars have to move during the resize itself. The
        // expected column is now 1175.
        QCOMPARE(first->geometry().right(), 1200 - 24 - 1);
        // Closing the upper bar moves the lower one up into its place.
        const int first_top = first->y();
        QTest::mouseClick(first->closeButton, Qt::LeftButton);
        // The old position was read before the click, since the first bar may be deleted by now.
        // Polling gives the second bar time to arrive.
        QTRY_COMPARE(second->y(), first_top);
    }

    void barClosesItselfAfterItsDuration() {
        FluentWidget window;
        window.show();
        // A QPointer turns null when its object is deleted, so the test proves that the bar is
        // destroyed and not merely hidden. The 50 ms keep the test short; the 5000 ms further down
        // are only an upper limit, as polling ends once the pointer is null.
        QPointer<InfoBar> bar = InfoBar::success(QStringLiteral("Saved"), QString(), Qt::Horizontal, true,
                                                 InfoBarPosition::TOP_RIGHT, 50, &window);
        QVERIFY(bar);
        QVERIFY(bar->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(bar.isNull(), 5000);
    }

    void barWithoutAnyWindowIsNotCreated() {
        // With a null parent and no active window there is nothing to attach a bar to. The cast is
        // needed because QCOMPARE wants both sides to have the same type.
        QCOMPARE(InfoBar::info(QStringLiteral("t"), QStringLiteral("c"), Qt::Horizontal, true,
                               InfoBarPosition::TOP_RIGHT, 2000, nullptr),
                 static_cast<InfoBar*>(nullptr));
    }

    void messageBoxResults_data() {
        QTest::addColumn<bool>("press_yes");
        QTest::addColumn<int>("result");
        QTest::newRow("yes accepts") << true << int(QDialog::Accepted);
        QTest::newRow("cancel rejects") << false << int(QDialog::Rejected);
    }
    void messageBoxResults() {
        QFETCH(bool, press_yes);
        QFETCH(int, result);
        FluentWidget window;
        window.resize(800, 600);
        window.show();
        MessageBox box(QStringLiteral("Import"), QStringLiteral("Replace the rules?\n\nThis cannot be undone."), &window);
        box.yesButton->setText(QStringLiteral("Import"));
        box.cancelButton->setText(QStringLiteral("Keep"));
        // Must be queued before exec(), which does not return until a button closes the box.
        // Capturing by reference is fine because the box and the flag outlive that call.
        when_shown([&] { QTest::mouseClick(press_yes ? box.yesButton : box.cancelButton, Qt::LeftButton); });
        QCOMPARE(box.exec(), result);
        QCOMPARE(box.contentLabel->text(), QStringLiteral("Replace the rules?\n\nThis cannot be undone."));
    }

    // The first click raises the count to 1 and is refused, the second raises it to 2 and closes
    // the box, so exec() returns Accepted after exactly two questions.
    void yesAcceptsOnlyWhenValidatePasses() {
        FluentWidget window;
        window.show();
        ValidatingBox box(&window);
        when_shown([&] {
            QTest::mouseClick(box.yesButton, Qt::LeftButton);  // refused: stays open
            QVERIFY(box.isVisible());
            box.allow = true;
            QTest::mouseClick(box.yesButton, Qt::LeftButton);
        });
        QCOMPARE(box.exec(), int(QDialog::Accepted));
        QCOMPARE(box.asked, 2);
    }

    void hiddenCancelStillLetsYesClose() {
        FluentWidget window;
        window.show();
        MessageBox box(QStringLiteral("Administrator"), QStringLiteral("Run as administrator."), &window);
        // Callers hide this button to get a plain notice with one choice; the yes button must
        // still end the modal loop by itself.
        box.cancelButton->hide();
        when_shown([&] { QTest::mouseClick(box.yesButton, Qt::LeftButton); });
        QCOMPARE(box.exec(), int(QDialog::Accepted));
    }

    void maskDialogCoversTheParentWindowAndKeepsItsCentreFrame() {
        FluentWidget window;
        window.resize(800, 600);
        window.show();
        QWidget page(&window);  // a page as parent: the mask still covers the window
        MessageBox box(QStringLiteral("t"), QStringLiteral("c"), &page);
        QCOMPARE(box.widget->objectName(), QStringLiteral("centerWidget"));
        box.setMaskColor(QColor(0, 0, 0, 112));
        QCOMPARE(box.maskColor(), QColor(0, 0, 0, 112));
        box.show();
        // The window's own rectangle starts at 0,0 and includes the title bar, so the mask covers
        // that too. The same check after the resize runs without waiting, so the mask has to
        // follow at once.
        QCOMPARE(box.geometry(), window.rect());
        window.resize(1000, 700);
        QCOMPARE(box.geometry(), window.rect());
        QVERIFY(box.geometry().contains(box.widget->geometry()));
        box.close();
    }

    void keysStayInsideTheOpenBox() {
        FluentWidget window;
        window.resize(800, 600);
        auto* behind = new QLineEdit(&window);
        behind->setGeometry(20, 60, 200, 30);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Focus is put on the edit first, so the box really has to take it away when it opens.
        behind->setFocus();
        MessageBox box(QStringLiteral("t"), QStringLiteral("c"), &window);
        box.show();
        // Asks the window for its focus widget rather than the application, which works even if
        // the window is not active. The order checked below is yes, cancel, yes with Tab, and
        // Backtab from yes wraps round to cancel.
        QCOMPARE(window.focusWidget(), static_cast<QWidget*>(box.yesButton));
        QTest::keyClicks(window.focusWidget(), QStringLiteral("abc"));
        QTest::keyClick(window.focusWidget(), Qt::Key_Tab);
        QCOMPARE(window.focusWidget(), static_cast<QWidget*>(box.cancelButton));
        QTest::keyClick(window.focusWidget(), Qt::Key_Tab);
        QCOMPARE(window.focusWidget(), static_cast<QWidget*>(box.yesButton));
        QTest::keyClick(window.focusWidget(), Qt::Key_Backtab);
        QCOMPARE(window.focusWidget(), static_cast<QWidget*>(box.cancelButton));
        QVERIFY(behind->text().isEmpty());

        // A resize of the window keeps the mask above the title bar.
        window.resize(900, 650);
        // childAt() returns the topmost child at a point, here 5 px inside the close button.
        // Getting the box back means that the button is covered and cannot be clicked.
        QTRY_COMPARE(window.childAt(window.titleBar->closeBtn->mapTo(&window, QPoint(5, 5))), static_cast<QWidget*>(&box));
        box.close();
    }

    void windowEffectAppliesToTheWindowWithThatId() {
        QDialog dialog;
        dialog.setAttribute(Qt::WA_TranslucentBackground, true);
        dialog.setStyleSheet(QStringLiteral("QDialog { background: transparent; }"));
        WindowEffect effect(&dialog);
        QVERIFY(!effect.isMicaEffectApplied());
        // winId() creates the native window if there is none yet, so the effect has a valid id to
        // work with although the dialog was never shown.
        effect.setMicaEffect(dialog.winId(), true);
        QVERIFY(effect.isMicaEffectApplied());
        QVERIFY(effect.isDarkMode());
        // The stand-in backdrop makes the transparent dialog paint an opaque-looking surface.
        dialog.resize(120, 80);
        const QImage image = dialog.grab().toImage();
        // The point is the centre of the 120 by 80 dialog. The style sheet alone would leave it
        // transparent, so an alpha above 200 of 255 must come from the backdrop.
        QVERIFY(qAlpha(image.pixel(60, 40)) > 200);
        effect.removeMicaEffect();
        QVERIFY(!effect.isMicaEffectApplied());
    }
};

// Generates a main() that creates the QApplication and runs the private slots. The .moc include
// after it is needed because a class with Q_OBJECT is defined in this source file and not in a
// header.
QTEST_MAIN(FeedbackTest)
#include "feedback_qtest.moc"

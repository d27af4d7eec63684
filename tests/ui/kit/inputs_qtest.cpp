/*
 * Drives the kit's input widgets with synthetic mouse, keyboard and hover events, then checks
 * their state and the signals they emit. A recurring pattern is a signal spy on a widget, one user
 * action that must be reported, and a change under a QSignalBlocker that must alter the state
 * silently. Tests build their own widgets, so the state they share is the global theme, which the
 * tests that change it set back to light at their end. Where layout, focus or popups matter, the
 * widget is shown and exposed before events are sent.
 */
#include "ui/kit/check_box.h"
#include "ui/kit/combo_box.h"
#include "ui/kit/fluent_icon.h"
#include "ui/kit/line_edit.h"
#include "ui/kit/push_button.h"
#include "ui/kit/segmented_widget.h"
#include "ui/kit/setting_card.h"
#include "ui/kit/spin_box.h"
#include "ui/kit/switch_button.h"
#include "ui/kit/table_widget.h"
#include "ui/kit/theme.h"
#include "ui/kit/tool_tip.h"

#include <QAction>
#include <QToolButton>
#include <QSignalBlocker>
#include <QSignalSpy>
#include <QTest>
#include <QToolTip>
#include <QVBoxLayout>

using namespace brinova::kit;

namespace {

// An event filter that only watches, as pages install on combo boxes and edits.
class PressWatcher : public QObject {
public:
    int presses = 0;
    // Returning false lets the event travel on to the watched widget, so counting a press doesn't
    // change what the press does.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonPress) ++presses;
        return false;
    }
};

}  // namespace

class InputsTest : public QObject {
    Q_OBJECT
private slots:
    void switchEmitsCheckedChangedForUsersAndNothingWhenBlocked() {
        SwitchButton sw;
        // The widget is never shown, so no layout sizes it. mouseClick aims at the centre by
        // default, and this puts that point on the switch at its natural size.
        sw.resize(sw.sizeHint());
        QSignalSpy spy(&sw, &SwitchButton::checkedChanged);
        QTest::mouseClick(&sw, Qt::LeftButton);
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toBool(), true);
        {
            // The blocker works until the end of its scope. The count staying at 1 while
            // isChecked() turns false shows that the state changed and only the signal was held
            // back.
            const QSignalBlocker blocker(sw);
            sw.setChecked(false);
        }
        QCOMPARE(spy.count(), 1);
        QVERIFY(!sw.isChecked());
        sw.setOnText(QString());
        sw.setOffText(QString());
        QCOMPARE(sw.sizeHint().width() < 60, true);  // no text: just the pill
    }

    void switchSettingCardRelaysItsSwitchAndHonoursBlockingTheSwitch() {
        SwitchSettingCard card(FluentIcon::BRUSH, QStringLiteral("Material"), QStringLiteral("hint"));
        QSignalSpy spy(&card, &SwitchSettingCard::checkedChanged);
        card.switchButton->resize(card.switchButton->sizeHint());
        QTest::mouseClick(card.switchButton, Qt::LeftButton);
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toBool(), true);
        {
            // The blocker sits on the inner switch, not on the card. The card must therefore emit
            // only in response to its switch: if setChecked() emitted by itself, the count would
            // reach 2.
            const QSignalBlocker blocker(card.switchButton);
            card.setChecked(false);
        }
        QCOMPARE(spy.count(), 1);
        QVERIFY(!card.isChecked());
        card.titleLabel->setText(QStringLiteral("Window material"));
        card.contentLabel->setText(QStringLiteral("Translucent"));
        QCOMPARE(card.titleLabel->text(), QStringLiteral("Window material"));
    }

    // Starts with empty content, whose label takes no height, then sets the text directly on the
    // label. The card has to notice that change itself, since none of its own methods is called.
    void settingCardContentSetLaterTakesItsRoom() {
        SettingCard card(FluentIcon::FOLDER, QStringLiteral("Configuration file"), QString());
        card.resize(600, 70);
        card.show();
        QVERIFY(QTest::qWaitForWindowExposed(&card));
        QCOMPARE(card.contentLabel->height(), 0);
        card.contentLabel->setText(QStringLiteral("/home/u/.brinova/config.json"));
        // Polls instead of checking at once, because a layout change may only be applied when the
        // event loop runs.
        QTRY_VERIFY(card.contentLabel->height() > 0);
        // The label must be at least as wide as its text on one line, or the path would be cut
        // off.
        QVERIFY(card.contentLabel->width() >= card.contentLabel->fontMetrics().horizontalAdvance(card.contentLabel->text()));
    }

    void pushSettingCardRelaysClicks() {
        PushSettingCard card(QString(QChar(0x2026)), FluentIcon::FOLDER, QStringLiteral("Config"),
                             QStringLiteral("/home/u/.brinova/config.json"));
        QSignalSpy spy(&card, &PushSettingCard::clicked);
        card.button->resize(card.button->sizeHint());
        QTest::mouseClick(card.button, Qt::LeftButton);
        QCOMPARE(spy.count(), 1);
        // Disabling the card also disables its child button, so the second click adds nothing and
        // the count stays at 1.
        card.setEnabled(false);
        QTest::mouseClick(card.button, Qt::LeftButton);
        QCOMPARE(spy.count(), 1);
    }

    void segmentedWidgetSelection() {
        SegmentedWidget seg;
        QCOMPARE(seg.currentRouteKey(), QString());
        seg.addItem(QStringLiteral("proxy"), QStringLiteral("System proxy"));
        seg.addItem(QStringLiteral("tun"), QStringLiteral("TUN"));
        QCOMPARE(seg.currentRouteKey(), QStringLiteral("proxy"));
        // Created after the items are added, so the automatic selection of the first one, "proxy",
        // isn't counted. From here on, the count covers only later changes.
        QSignalSpy spy(&seg, &SegmentedWidget::currentItemChanged);

        // The items are clicked as child widgets, so they need real positions, which the resize
        // and the exposed window give them.
        seg.resize(seg.sizeHint());
        seg.show();
        QVERIFY(QTest::qWaitForWindowExposed(&seg));
        QTest::mouseClick(seg.widget(QStringLiteral("tun")), Qt::LeftButton);
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toString(), QStringLiteral("tun"));
        QTest::mouseClick(seg.widget(QStringLiteral("tun")), Qt::LeftButton);  // already current
        QCOMPARE(spy.count(), 1);
        QVERIFY(seg.widget(QStringLiteral("tun"))->isChecked());

        {
            const QSignalBlocker blocker(seg);
            seg.setCurrentItem(QStringLiteral("proxy"));
        }
        QCOMPARE(spy.count(), 1);
        QCOMPARE(seg.currentRouteKey(), QStringLiteral("proxy"));

        // An unknown key is ignored: the selection stays on "proxy" and no signal follows.
        // Changing an item's text is just as quiet, because items are identified by their key and
        // not by their label.
        seg.setCurrentItem(QStringLiteral("nope"));
        seg.setItemText(QStringLiteral("tun"), QStringLiteral("虚拟网卡"));
        QCOMPARE(seg.currentRouteKey(), QStringLiteral("proxy"));
        QCOMPARE(seg.widget(QStringLiteral("tun"))->text(), QStringLiteral("虚拟网卡"));
        QCOMPARE(spy.count(), 1);
    }

    void comboBoxDataSignalsAndWatchedPresses() {
        ComboBox combo;
        combo.addItem(QStringLiteral("Auto"), QStringLiteral("auto"));
        combo.addItem(QStringLiteral("Cloudflare"), QStringLiteral("cloudflare"));
        QCOMPARE(combo.findData(QStringLiteral("cloudflare")), 1);
        QCOMPARE(combo.findData(QStringLiteral("missing")), -1);
        QSignalSpy spy(&combo, &QComboBox::currentIndexChanged);
        {
            // Moves to index 1 without a signal, which leaves room for the Up key below to step
            // back to 0 as the first reported change.
            const QSignalBlocker blocker(combo);
            combo.setCurrentIndex(1);
        }
        QCOMPARE(spy.count(), 0);
        QCOMPARE(combo.currentData().toString(), QStringLiteral("cloudflare"));
        combo.setFocus();
        QTest::keyClick(&combo, Qt::Key_Up);
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toInt(), 0);

        PressWatcher watcher;
        combo.installEventFilter(&watcher);
        combo.resize(200, 32);
        combo.show();
        QVERIFY(QTest::qWaitForWindowExposed(&combo));
        // A press opens the list of a combo box, so the popup is closed again before the test
        // ends. The count of 1 shows that an outside filter still sees the press, whatever the kit
        // does with it.
        QTest::mousePress(&combo, Qt::LeftButton);
        QCOMPARE(watcher.presses, 1);
        combo.hidePopup();
        combo.removeEventFilter(&watcher);
    }

    void spinBoxTracksKeystrokesAndStepsWithinItsRange() {
        SpinBox spin;
        spin.setRange(1, 100);
        spin.setValue(99);
        QSignalSpy spy(&spin, &QSpinBox::valueChanged);
        spin.resize(142, 33);
        spin.show();
        QVERIFY(QTest::qWaitForWindowExposed(&spin));
        // The step buttons are the two kit buttons at the right end.
        auto buttons = spin.findChildren<TransparentToolButton*>();
        QCOMPARE(buttons.size(), 2);
        // The up button is the left one of the pair. Positions are compared because the order from
        // findChildren says nothing about where the buttons sit.
        TransparentToolButton* up = buttons[0]->x() < buttons[1]->x() ? buttons[0] : buttons[1];
        QTest::mouseClick(up, Qt::LeftButton);
        // The first click goes from 99 to 100 and emits once. This one is already at the maximum,
        // so neither the value nor the signal count moves.
        QTest::mouseClick(up, Qt::LeftButton);
        QCOMPARE(spin.value(), 100);
        QCOMPARE(spy.count(), 1);

        spin.setFocus();
        // Selecting the text makes the first key replace "100" instead of being inserted into it.
        // Typing 42 then passes through 4, which is in range, so each key emits and the count goes
        // from 1 to 3.
        spin.selectAll();
        QTest::keyClicks(&spin, QStringLiteral("42"));
        QCOMPARE(spin.value(), 42);
        QCOMPARE(spy.count(), 3);  // one per keystroke: 4, then 42
        QCOMPARE(spy.last().at(0).toInt(), 42);
    }

    // Covers both halves of the replacement: the standard help event must not bring up Qt's
    // tooltip, while entering and leaving the widget shows and hides the kit's bubble. The events
    // are sent by hand, so the real pointer position plays no part.
    void toolTipFilterShowsTheCurrentToolTipInTheKitBubble() {
        QWidget host;
        auto* spin = new SpinBox(&host);
        spin->setFixedWidth(142);
        auto* filter = new ToolTipFilter(spin, 10);
        spin->installEventFilter(filter);
        host.resize(300, 120);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));

        spin->setToolTip(QStringLiteral("Share of new connections"));
        QHelpEvent help(QEvent::ToolTip, QPoint(5, 5), spin->mapToGlobal(QPoint(5, 5)));
        QCoreApplication::sendEvent(spin, &help);
        QVERIFY(!QToolTip::isVisible());  // Qt's own tooltip is replaced

        QEvent enter(QEvent::Enter);
        QCoreApplication::sendEvent(spin, &enter);
        // The bubble may not exist yet while this polls, hence the null check before asking
        // whether it is visible.
        QTRY_VERIFY(filter->toolTip() && filter->toolTip()->isVisible());
        QCOMPARE(filter->toolTip()->text(), QStringLiteral("Share of new connections"));
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(spin, &leave);
        // Checked without polling, so the bubble has to be hidden while the leave event is being
        // handled.
        QVERIFY(!filter->toolTip()->isVisible());

        spin->setToolTip(QStringLiteral("新连接的份额"));  // re-set on re-translation
        // The same filter must show the new text, so it can't keep the one it read on the first
        // hover.
        QCoreApplication::sendEvent(spin, &enter);
        QTRY_COMPARE(filter->toolTip()->text(), QStringLiteral("新连接的份额"));
    }

    void checkBoxTogglesAndIsSilentWhenBlocked() {
        CheckBox box;
        box.resize(box.sizeHint());
        QSignalSpy spy(&box, &QCheckBox::toggled);
        QTest::mouseClick(&box, Qt::LeftButton);
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toBool(), true);
        {
            const QSignalBlocker blocker(box);
            box.setChecked(false);
        }
        QCOMPARE(spy.count(), 1);
    }

    void lineEditErrorAndSearchClear() {
        LineEdit edit;
        QVERIFY(!edit.isError());
        edit.setError(true);
        QVERIFY(edit.isError());
        // The error state is visible in the style sheet as the critical colour's "#rrggbb" name.
        // The colour is asked for again at each check instead of being written out here.
        QVERIFY(edit.styleSheet().contains(FluentSystemColor::CRITICAL_FOREGROUND.color().name()));
        edit.setError(false);
        QVERIFY(!edit.styleSheet().contains(FluentSystemColor::CRITICAL_FOREGROUND.color().name()));

        SearchLineEdit search;
        // This is the action's own visible flag, which can be tested although the field is never
        // shown.
        QVERIFY(!search.clearAction()->isVisible());
        QTest::keyClicks(&search, QStringLiteral("ste"));
        QVERIFY(search.clearAction()->isVisible());
        // Created after typing, so the three changes from "s", "t" and "e" aren't counted, and
        // clearing must report exactly one change, to the empty string.
        QSignalSpy spy(&search, &QLineEdit::textChanged);
        search.clearAction()->trigger();
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toString(), QString());
        QVERIFY(!search.clearAction()->isVisible());
    }

    // The search glyph keeps its place; the clear button shows beside it while
    // there is text, never on top of it, in every state the field passes through.
    void searchFieldsClearButtonNeverCoversTheGlyph() {
        SearchLineEdit search;
        search.resize(300, 33);
        search.show();
        QVERIFY(QTest::qWaitForWindowExposed(&search));
        // Finds the button through the text of its default action, as the field offers no direct
        // access to it here. Returns null if none matches, which is why both results are verified
        // before use.
        const auto button_of = [&](const QString& text) -> QToolButton* {
            for (auto* b : search.findChildren<QToolButton*>())
                if (b->defaultAction() && b->defaultAction()->text() == text) return b;
            return nullptr;
        };
        QToolButton* glyph = button_of(QStringLiteral("Search"));
        QToolButton* clear = button_of(QStringLiteral("Clear"));
        QVERIFY(glyph && clear);
        QVERIFY(glyph->isVisible());
        // Taken once while the field is empty; later states are compared with this place, so even
        // a small shift of the glyph fails.
        const QRect glyph_place = glyph->geometry();
        // Pending events are processed first so that layout and visibility have settled. A failed
        // QVERIFY2 returns from this lambda only, so the later states are still checked, and the
        // state text tells which one failed.
        const auto check = [&](const char* state, bool clear_shown) {
            QCoreApplication::processEvents();
            QVERIFY2(glyph->isVisible() && glyph->geometry() == glyph_place, state);
            QVERIFY2(clear->isVisible() == clear_shown, state);
            if (clear_shown) QVERIFY2(!clear->geometry().intersects(glyph->geometry()), state);
        };
        check("empty", false);
        QTest::keyClicks(&search, QStringLiteral("ste"));
        check("typed", true);
        clear->click();
        check("cleared with its button", false);
        QTest::keyClicks(&search, QStringLiteral("s"));
        check("typed again", true);
        // Done while "s" is in the field, because a theme change may refresh the icons and must
        // not hide or move either button.
        setTheme(Theme::DARK);
        check("after a theme change", true);
        setTheme(Theme::LIGHT);
        search.setText(QString());
        check("emptied by the program", false);
    }

    // A switch locked while on still reads as on: its track keeps the accent's
    // hue, unlike a locked switch that is off.
    void lockedSwitchThatIsOnStillLooksOn() {
        for (const Theme theme : {Theme::LIGHT, Theme::DARK}) {
            setTheme(theme);
            SwitchButton on, off;
            on.setChecked(true);
            for (SwitchButton* sw : {&on, &off}) {
                // Without text the grab holds just the pill, so the sample point below depends on
                // the track alone.
                sw->setOnText(QString());
                sw->setOffText(QString());
                sw->setEnabled(false);
                sw->resize(sw->sizeHint());
            }
            // Inside the track, clear of the knob: the knob of "on" sits at the right.
            const QColor on_track = on.grab().toImage().pixelColor(8, on.height() / 2);
            const QColor accent = themeColor();
            // Hue alone isn't enough, as it means little for colours close to grey. A pure grey
            // has saturation 0 and fails the second condition, while a faded accent still passes
            // if its hue is less than 20 degrees away.
            QVERIFY2(std::abs(on_track.hsvHue() - accent.hsvHue()) < 20 && on_track.hsvSaturation() > 60,
                     qPrintable(on_track.name() + " vs accent " + accent.name()));
            // Both switches are disabled and share size and theme, so any difference comes from
            // the checked state.
            QVERIFY(on.grab().toImage() != off.grab().toImage());
        }
        setTheme(Theme::LIGHT);
    }

    void disablingAContainerDisablesAndSilencesItsKitWidgets() {
        QWidget group;
        auto* layout = new QVBoxLayout(&group);
        auto* sw = new SwitchButton(&group);
        auto* table = new TableWidget(&group);
        layout->addWidget(sw);
        layout->addWidget(table);
        table->setColumnCount(1);
        // The cell must exist before a widget can be placed in it, so the column and the row are
        // added first.
        table->insertRow(0);
        auto* remove = new TransparentPushButton(FluentIcon::CLOSE, QStringLiteral("Remove"), table);
        table->setCellWidget(0, 0, remove);
        group.show();
        QVERIFY(QTest::qWaitForWindowExposed(&group));

        // Only the container is disabled; the switch and the button inside the table cell must
        // follow through the parent chain.
        group.setEnabled(false);
        QVERIFY(!sw->isEnabled());
        QVERIFY(!remove->isEnabled());
        QSignalSpy switched(sw, &SwitchButton::checkedChanged);
        QSignalSpy clicked(remove, &QPushButton::clicked);
        QTest::mouseClick(sw, Qt::LeftButton);
        QTest::mouseClick(remove, Qt::LeftButton);
        QCOMPARE(switched.count(), 0);
        QCOMPARE(clicked.count(), 0);

        // The button was never disabled by a call of its own, so it comes back with its container.
        // The click that now counts also shows that the earlier silence came from the disabled
        // state and not from a click that missed.
        group.setEnabled(true);
        QTest::mouseClick(remove, Qt::LeftButton);
        QCOMPARE(clicked.count(), 1);
    }
};

// Generates a main() that creates the application object the widgets need. The moc include after
// it is required because the Q_OBJECT class is defined in a .cpp.
QTEST_MAIN(InputsTest)
#include "inputs_qtest.moc"

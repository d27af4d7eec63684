/*
 * Drives the home page through clicks, keys and the setters the main window uses, then reads back
 * what its labels and controls show. Most tests take a shown page from make_page, bring it into a
 * state with enter or setters, and attach spies afterwards so that the setup is not counted.
 * view_of condenses the engine card into one comparable value for the table of transitions.
 * Language, theme and accent colour are shared by the whole process: the language is reset before
 * each test, while a test that changes the theme or the accent has to put it back.
 */
#include "ui/pages/home_page.h"

#include "proxy_worker/traffic_monitor.h"
#include "support/accessibility_check.h"
#include "support/ipv4_list.h"
#include "ui/i18n.h"
#include "ui/kit/check_box.h"
#include "ui/kit/fluent_label.h"
#include "ui/kit/icon_widget.h"
#include "ui/kit/progress_ring.h"
#include "ui/kit/push_button.h"
#include "ui/kit/scroll_area.h"
#include "ui/kit/segmented_widget.h"
#include "ui/kit/spin_box.h"
#include "ui/kit/switch_button.h"
#include "ui/kit/theme.h"
#include "ui/kit/fluent_icon.h"

#include <QApplication>
#include <QLayout>
#include <QScrollBar>
#include <QPointer>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

#include <cmath>
#include <limits>
#include <memory>

using namespace brinova;
using kit::InfoLevel;

// Lets the level travel through a QVariant, which the data tables and QFETCH rely on. The
// declaration has to stand outside any namespace and before its first use.
Q_DECLARE_METATYPE(brinova::kit::InfoLevel)

namespace {

// The ip text may list several addresses separated by commas, and an empty text gives none.
AdapterInfo adapter(const char* alias, const char* ip = "10.0.0.2", bool ppp = false)
{
    AdapterInfo a;
    a.alias = alias;
    a.ipv4 = test::ipv4s(ip);
    a.is_ppp = ppp;
    return a;
}

std::vector<AdapterInfo> two_adapters()
{
    return {adapter("eth0", "192.168.1.20"), adapter("wlan0", "192.168.31.7")};
}

// Finds a child by type and object name together, so a widget of the right name but another type
// counts as missing. A miss ends the whole run with qFatal: QVERIFY returns without a value and
// cannot be used in a function that returns one. Callers can therefore use the pointer without a
// null check.
template <class W>
W* part(const HomePage& page, const char* name)
{
    W* w = page.findChild<W*>(QString::fromLatin1(name));
    if (!w)
        qFatal("home page has no %s", name);
    return w;
}

QString text_of(const HomePage& page, const char* name)
{
    return part<QLabel>(page, name)->text();
}

// Looks the key up in English whatever the current language is, so an expected text does not
// change when a test switches the page to Chinese.
QString en(const char* key, const QVariantMap& values = {})
{
    return tr_in(QStringLiteral("en"), QString::fromLatin1(key), values);
}

// Two QColor values are equal only if their colour model and components agree, not just their
// look. Going through the #rrggbb name gives a plain RGB colour without alpha, which can be
// compared with the colour stored in a label.
QColor accent_hex()
{
    return QColor(kit::themeColor().name(QColor::HexRgb));
}

// Whether a row shows itself as picked: alias and traffic in the accent colour.
bool row_active(const AdapterRow* row)
{
    // The accent must be set for the light and the dark theme on both labels, so the answer does
    // not depend on the theme in force.
    const QColor accent = accent_hex();
    const bool name = row->name_label()->lightColor() == accent && row->name_label()->darkColor() == accent;
    const bool speed = row->speed_label()->lightColor() == accent && row->speed_label()->darkColor() == accent;
    return name && speed;
}

// An invalid colour means that the label has none of its own. This is not the opposite of
// row_active: a row still wearing an earlier accent satisfies neither of the two.
bool row_default_colours(const AdapterRow* row)
{
    return !row->name_label()->lightColor().isValid() && !row->speed_label()->lightColor().isValid();
}

// 1: every adapter control takes input; 0: none does; -1: a mix (always a fault).
int adapter_controls(const HomePage& page)
{
    // isEnabled() is also false for a widget inside a disabled parent, so a locked rowsHost is
    // enough to make the controls of its rows count as locked. With no rows the answer rests on
    // the four page controls alone.
    QList<bool> states{page.select_all_btn->isEnabled(), page.deselect_all_btn->isEnabled(),
                       page.refresh_btn->isEnabled(), part<QWidget>(page, "rowsHost")->isEnabled()};
    for (const AdapterRow* row : page.rows())
        states << row->checkbox->isEnabled() << row->weight_spin()->isEnabled();
    if (!states.contains(false))
        return 1;
    if (!states.contains(true))
        return 0;
    // The tables below expect 0 or 1, so a half-locked page fails the comparison instead of
    // passing as one of the two.
    return -1;
}

// What the engine card shows.
struct CardView {
    bool checked;
    bool switch_enabled;
    bool ring;
    QString status;  // "on", "off", "busy" or the start-phase text
    bool mode_enabled;
    // Holds the answer of adapter_controls: 1, 0 or -1.
    int adapters;
    bool scheduler_enabled;
    QString kernel;  // "idle", "tun" or "proxy"

    // QCOMPARE needs this operator. As it is defaulted, a field added later takes part in the
    // comparison without further work.
    bool operator==(const CardView&) const = default;
};

// The text is allocated by QTest::toString and handed over to the test library, which frees it
// after printing the failure.
char* describe(const CardView& v)
{
    return QTest::toString(QStringLiteral("checked=%1 enabled=%2 ring=%3 status=%4 mode=%5 adapters=%6 sched=%7 kernel=%8")
                               .arg(v.checked).arg(v.switch_enabled).arg(v.ring).arg(v.status).arg(v.mode_enabled)
                               .arg(v.adapters).arg(v.scheduler_enabled).arg(v.kernel));
}

// Works for a page in English only, since the shown texts are matched against the English table. A
// text that matches nothing is passed on unchanged: after the phase text input the status field
// holds "phase 2/3" itself, and an unexpected word turns up readable in the failure message.
CardView view_of(const HomePage& page)
{
    const QString status = text_of(page, "engineStatus");
    QString word = status;
    if (status == en("home_engine_switch_on"))
        word = QStringLiteral("on");
    else if (status == en("home_engine_switch_off"))
        word = QStringLiteral("off");
    else if (status == en("home_engine_transitioning"))
        word = QStringLiteral("busy");
    const QString kernel_text = page.kernel_metric->value();
    QString kernel = kernel_text;
    if (kernel_text == en("home_kernel_idle"))
        kernel = QStringLiteral("idle");
    else if (kernel_text == en("home_kernel_tun"))
        kernel = QStringLiteral("tun");
    else if (kernel_text == en("home_kernel_proxy"))
        kernel = QStringLiteral("proxy");
    // The ring is read with isHidden(), which reports whether the widget itself was hidden.
    // isVisible() would be false on a page that was never shown, and freshPageShowsTheIdleLook
    // reads such a page.
    return {page.engine_switch->isChecked(),
            page.engine_switch->isEnabled(),
            !part<QWidget>(page, "engineLoading")->isHidden(),
            word,
            page.mode_segment->isEnabled(),
            adapter_controls(page),
            part<QWidget>(page, "weightedSwitch")->isEnabled(),
            kernel};
}

// The order is the one enter() walks through: each state is reached by way of those before it.
enum class CardState { idle, starting, running, stopping };

// Drives a page into a state the way the user and the main window do.
void enter(HomePage& page, CardState state)
{
    // The page must be fresh and idle, because each step builds on the one before and the early
    // returns stop at the wanted state. The click emits engine_toggled like a real one: one signal
    // on the way to starting or running, two on the way to stopping. Spies that should not see
    // them are made after this call.
    if (state == CardState::idle)
        return;
    QTest::mouseClick(page.engine_switch, Qt::LeftButton);  // user turns it on
    // After the flip the window locks the adapters and marks the card busy, but has not yet
    // reported the engine as running. That is why starting still shows an idle kernel and an open
    // mode selector.
    page.set_adapter_controls_enabled(false);
    page.set_engine_busy(true);
    if (state == CardState::starting)
        return;
    // The running report comes before the end of busy, so the card goes straight from the busy
    // text to "on" without showing "off" in between.
    page.set_engine_state(true, 10800, 10801);
    page.set_engine_busy(false);
    if (state == CardState::running)
        return;
    // The click needs the switch enabled again, which set_engine_busy(false) above has done.
    QTest::mouseClick(page.engine_switch, Qt::LeftButton);  // user turns it off
    page.set_adapter_controls_enabled(false);
    page.set_engine_busy(true);
}

// One user action and seven calls of the main window, besides none, which leaves the state as
// enter() built it.
enum class Input { none, user_flip, state_on, state_off, busy_on, busy_off, phase_text, lock_all, unlock_all };

void apply(HomePage& page, Input input)
{
    switch (input) {
    case Input::none: break;
    case Input::user_flip: QTest::mouseClick(page.engine_switch, Qt::LeftButton); break;
    case Input::state_on: page.set_engine_state(true); break;
    case Input::state_off: page.set_engine_state(false); break;
    case Input::busy_on: page.set_engine_busy(true); break;
    case Input::busy_off: page.set_engine_busy(false); break;
    // The same text stands in the expected rows of the transition table, so the two have to change
    // together.
    case Input::phase_text: page.set_engine_startup_status(QStringLiteral("phase 2/3")); break;
    case Input::lock_all: page.set_controls_enabled(false); break;
    case Input::unlock_all: page.set_controls_enabled(true); break;
    }
}

// Counts what the page emits from the moment of construction. Where it is created therefore
// decides what is tested: after enter() it sees the input alone, before it also the flips that
// lead into the state.
struct PageSpies {
    explicit PageSpies(HomePage& page)
        : engine(&page, &HomePage::engine_toggled), mode(&page, &HomePage::mode_changed),
          weighted(&page, &HomePage::weighted_toggled), checked(&page, &HomePage::adapter_checked),
          weight(&page, &HomePage::adapter_weight_changed)
    {
    }
    // Counts are not negative, so a sum of 0 proves that none of the four signals was emitted.
    int others_than_engine() const { return int(mode.count() + weighted.count() + checked.count() + weight.count()); }
    QSignalSpy engine, mode, weighted, checked, weight;
};

// A shown page with two adapter rows, in English, its mode restored as the
// main window does at start-up.
std::unique_ptr<HomePage> make_page(const std::vector<AdapterInfo>& adapters = two_adapters())
{
    // The mode and the rows are set before any caller can attach a spy, so nothing emitted during
    // this setup reaches a test.
    auto page = std::make_unique<HomePage>();
    page->resize(1120, 800);
    page->set_mode(QStringLiteral("tun"));
    page->rebuild_cards(adapters);
    page->show();
    // Clicks, widths and isVisible() depend on a window that is really on screen. A page that is
    // not exposed ends the run here instead of giving puzzling failures later.
    if (!QTest::qWaitForWindowExposed(page.get()))
        qFatal("home page not exposed");
    return page;
}

}  // namespace

// The three types live in the unnamed namespace above, but the declarations have to stand outside
// it. They let QFETCH read the values back from the data rows.
Q_DECLARE_METATYPE(CardState)
Q_DECLARE_METATYPE(Input)
Q_DECLARE_METATYPE(CardView)

namespace QTest {
// Without this specialisation a failed QCOMPARE of two views would say that they differ but not in
// which field.
template <>
char* toString(const CardView& v)
{
    return describe(v);
}
}  // namespace QTest

// Each private slot is run by the test library as a test, apart from initTestCase, init and the
// slots ending in _data. A _data slot fills the table for the slot of the same name, which is then
// run once per row.
class HomePageTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // Moves the writable standard locations to test folders, so a run leaves the user's own
        // data alone. It comes first, before any page exists.
        QStandardPaths::setTestModeEnabled(true);
        // This slot runs once for the whole class. The fixed accent is the value that tests
        // compare with and set again after changing it.
        kit::setThemeColor(QColor("#0078d4"));
        kit::setTheme(kit::Theme::LIGHT);
    }
    // Runs before every test and every data row, because several tests leave the page language on
    // Chinese and the English texts are compared directly.
    void init() { set_language(QStringLiteral("en")); }

    void freshPageShowsTheIdleLook()
    {
        // Built directly and not shown, so this is the page before make_page has set a mode, rows
        // or a size. The card has no rows here, and its adapter value of 1 comes from the page
        // controls alone.
        HomePage fresh;
        const auto* page = &fresh;
        const CardView idle{false, true, false, QStringLiteral("off"), true, 1, true, QStringLiteral("idle")};
        QCOMPARE(view_of(*page), idle);
        KernelMetricCard lone;  // a card never given a mode words the proxy
        QCOMPARE(lone.value(), en("home_kernel_proxy"));
        lone.set_mode(QStringLiteral("tun"), true);
        QCOMPARE(lone.value(), en("home_kernel_tun"));
        // The card knows one special mode: "tun" gets its own wording and any other text is worded
        // as the proxy.
        lone.set_mode(QStringLiteral("anything"), true);
        QCOMPARE(lone.value(), en("home_kernel_proxy"));
        QCOMPARE(page->current_mode(), QStringLiteral("tun"));
        QCOMPARE(text_of(*page, "weightedStatus"), en("home_engine_switch_off"));
        QCOMPARE(text_of(*page, "enginePorts"), QString());
        QCOMPARE(text_of(*page, "speedValue"), QStringLiteral("0.00"));
        // The placeholders are filled with a double and an integer, as the page does, so both
        // sides go through the same formatting.
        QCOMPARE(text_of(*page, "upConn"), en("home_up_conn", {{"up", 0.0}, {"conn", 0}}));
        QCOMPARE(page->conn_metric->value(), QStringLiteral("0 active links"));
        QCOMPARE(page->traffic_metric->value(), QStringLiteral("0.00 MB"));
        QCOMPARE(page->latency_metric->value(), QStringLiteral("0 ms"));
    }

    // Every state of the engine card under every input the user or the main
    // window can give it; only the user's flip of an enabled switch emits.
    void engineCardTransitions_data()
    {
        QTest::addColumn<CardState>("state");
        QTest::addColumn<Input>("input");
        QTest::addColumn<CardView>("expected");
        QTest::addColumn<int>("engine_signals");  // -1: none; 0/1: one engine_toggled(false/true)

        const QString on = QStringLiteral("on"), off = QStringLiteral("off"), busy = QStringLiteral("busy"),
                      phase = QStringLiteral("phase 2/3"), idle = QStringLiteral("idle"), tun = QStringLiteral("tun");
        // The four base views show which call owns what. The status word "on" or "off", the kernel
        // and the mode selector follow set_engine_state, while the ring, the busy text and the
        // lock on the switch follow set_engine_busy. In starting the state is still off, so the
        // kernel is idle and the mode open, but the adapters are already locked by their own call.
        const CardView idle_v{false, true, false, off, true, 1, true, idle};
        const CardView starting_v{true, false, true, busy, true, 0, true, idle};
        const CardView running_v{true, true, false, on, false, 0, true, tun};
        const CardView stopping_v{false, false, true, busy, false, 0, true, tun};
        struct Row {
            const char* name;
            CardState state;
            Input input;
            CardView expected;
            int engine_signals;
        };
        // Many expected rows mix two base views, because one input changes its own part and leaves
        // the rest. "starting, state on" gets status "on", kernel "tun" and a locked mode, yet the
        // ring stays and the switch stays disabled, since busy has not ended. "running, user flips
        // off" has the switch unchecked while the status still reads "on" until the window reports
        // the stop. "lock all" also takes the scheduler but leaves the engine switch as it was.
        const Row rows[] = {
            {"idle", CardState::idle, Input::none, idle_v, -1},
            {"starting", CardState::starting, Input::none, starting_v, -1},
            {"running", CardState::running, Input::none, running_v, -1},
            {"stopping", CardState::stopping, Input::none, stopping_v, -1},

            {"idle, user flips on", CardState::idle, Input::user_flip, {true, true, false, off, true, 1, true, idle}, 1},
            {"starting, user flip ignored", CardState::starting, Input::user_flip, starting_v, -1},
            {"running, user flips off", CardState::running, Input::user_flip, {false, true, false, on, false, 0, true, tun}, 0},
            {"stopping, user flip ignored", CardState::stopping, Input::user_flip, stopping_v, -1},

            {"idle, state on", CardState::idle, Input::state_on, running_v, -1},
            {"starting, state on", CardState::starting, Input::state_on, {true, false, true, on, false, 0, true, tun}, -1},
            {"running, state on", CardState::running, Input::state_on, running_v, -1},
            {"stopping, state on", CardState::stopping, Input::state_on, {true, false, true, on, false, 0, true, tun}, -1},

            {"idle, state off", CardState::idle, Input::state_off, idle_v, -1},
            {"starting, state off", CardState::starting, Input::state_off, {false, false, true, off, true, 1, true, idle}, -1},
            {"running, state off", CardState::running, Input::state_off, idle_v, -1},
            {"stopping, state off", CardState::stopping, Input::state_off, {false, false, true, off, true, 1, true, idle}, -1},

            {"idle, busy", CardState::idle, Input::busy_on, {false, false, true, busy, true, 1, true, idle}, -1},
            {"starting, busy", CardState::starting, Input::busy_on, starting_v, -1},
            {"running, busy", CardState::running, Input::busy_on, {true, false, true, busy, false, 0, true, tun}, -1},
            {"stopping, busy", CardState::stopping, Input::busy_on, stopping_v, -1},

            {"idle, not busy", CardState::idle, Input::busy_off, idle_v, -1},
            {"starting, not busy", CardState::starting, Input::busy_off, {true, true, false, off, true, 0, true, idle}, -1},
            {"running, not busy", CardState::running, Input::busy_off, running_v, -1},
            {"stopping, not busy", CardState::stopping, Input::busy_off, {false, true, false, on, false, 0, true, tun}, -1},

            {"idle, phase text ignored", CardState::idle, Input::phase_text, idle_v, -1},
            {"starting, phase text", CardState::starting, Input::phase_text, {true, false, true, phase, true, 0, true, idle}, -1},
            {"running, phase text ignored", CardState::running, Input::phase_text, running_v, -1},
            {"stopping, phase text", CardState::stopping, Input::phase_text, {false, false, true, phase, false, 0, true, tun}, -1},

            {"idle, lock all", CardState::idle, Input::lock_all, {false, true, false, off, false, 0, false, idle}, -1},
            {"starting, lock all", CardState::starting, Input::lock_all, {true, false, true, busy, false, 0, false, idle}, -1},
            {"running, lock all", CardState::running, Input::lock_all, {true, true, false, on, false, 0, false, tun}, -1},
            {"stopping, lock all", CardState::stopping, Input::lock_all, {false, false, true, busy, false, 0, false, tun}, -1},

            {"idle, unlock all", CardState::idle, Input::unlock_all, idle_v, -1},
            {"starting, unlock all", CardState::starting, Input::unlock_all, {true, false, true, busy, true, 1, true, idle}, -1},
            {"running, unlock all", CardState::running, Input::unlock_all, {true, true, false, on, true, 1, true, tun}, -1},
            {"stopping, unlock all", CardState::stopping, Input::unlock_all, {false, false, true, busy, true, 1, true, tun}, -1},
        };
        // Each row becomes a run with a page of its own, so no row depends on the one before.
        for (const Row& r : rows)
            QTest::newRow(r.name) << r.state << r.input << r.expected << r.engine_signals;
    }
    void engineCardTransitions()
    {
        QFETCH(CardState, state);
        QFETCH(Input, input);
        QFETCH(CardView, expected);
        QFETCH(int, engine_signals);
        const auto page = make_page();
        enter(*page, state);
        // The spies come after enter(), whose clicks emit engine_toggled themselves. Made earlier,
        // they would count one or two flips too many.
        PageSpies spies(*page);
        apply(*page, input);
        QCOMPARE(view_of(*page), expected);
        // In the table -1 stands for no signal. Otherwise exactly one is expected, and its
        // argument must be true for 1 and false for 0.
        if (engine_signals < 0) {
            QCOMPARE(spies.engine.count(), 0);
        } else {
            QCOMPARE(spies.engine.count(), 1);
            QCOMPARE(spies.engine.at(0).at(0).toBool(), engine_signals == 1);
        }
        // No input in the table may reach the mode, scheduler, check or weight signals, not even
        // those that lock or unlock these controls.
        QCOMPARE(spies.others_than_engine(), 0);
    }

    void enteringTheStatesEmitsOnlyTheUsersFlips()
    {
        const auto page = make_page();
        // Here the spies are made before enter(), on purpose: the way to stopping contains both
        // clicks and all the setter calls between them. Exactly two signals, true and then false,
        // show that the setters are silent.
        PageSpies spies(*page);
        enter(*page, CardState::stopping);
        QCOMPARE(spies.engine.count(), 2);
        QCOMPARE(spies.engine.at(0).at(0).toBool(), true);
        QCOMPARE(spies.engine.at(1).at(0).toBool(), false);
        QCOMPARE(spies.others_than_engine(), 0);
    }

    void longPhaseTextIsShortenedWithTheWholeTextAsTip()
    {
        const auto page = make_page();
        enter(*page, CardState::starting);
        auto* status = part<QLabel>(*page, "engineStatus");
        const QString phase = en("tun_validating");
        page->set_engine_startup_status(phase);
        // Layout requests are queued and not carried out at once. Delivering them here gives the
        // label its final width, and so its final shortened text, before it is measured.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        // 0x2026 is the ellipsis character. With that last character cut off, the shown text must
        // be the beginning of the whole phase, so the shortening happens at the end and changes
        // nothing else.
        QVERIFY(status->text().endsWith(QChar(0x2026)));
        QVERIFY(phase.startsWith(status->text().chopped(1)));
        QCOMPARE(status->toolTip(), phase);
        // The shortened text has to fit inside the label, and the label keeps at least 128 pixels,
        // so it cannot pass by shrinking to almost nothing.
        QVERIFY(status->fontMetrics().horizontalAdvance(status->text()) <= status->contentsRect().width());
        QVERIFY(status->width() >= 128);
        // The engine was never reported as running here, so the end of busy brings back "off". The
        // short text fits, and the tip of the long one must go with it.
        page->set_engine_busy(false);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCOMPARE(status->text(), en("home_engine_switch_off"));
        QCOMPARE(status->toolTip(), QString());
    }

    // The switches' one-line hints are read whole in both languages, at the
    // width the page has in the window's default size.
    void switchHintsAreShownWholeInBothLanguages()
    {
        for (const char* lang : {"zh", "en"}) {
            // The language is set before the page is built, so each round tests a page made in
            // that language and not a retranslated one. The next test gets English back from init.
            set_language(QString::fromLatin1(lang));
            const auto page = make_page();
            page->resize(850, 800);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            // A hint that was cut would differ from its table entry, since the shortened text is
            // what text() returns. Comparing the two is enough to prove that it is shown whole.
            for (const auto& [name, key] :
                 {std::pair{"engineHint", "home_engine_control_hint"}, std::pair{"weightedHint", "home_weighted_hint"}})
                QCOMPARE(part<QLabel>(*page, name)->text(), brinova::tr(QString::fromLatin1(key)));
        }
    }

    void portsLineAndAcceleratedCounterFollowTheEngineState()
    {
        const auto page = make_page();
        page->set_engine_state(true);
        QCOMPARE(text_of(*page, "enginePorts"), QString());  // no ports given yet
        // A port of 0 makes the page ignore both values, so 10800 does not appear either. Given
        // 20800 and 20801 it writes the line, and a later call without ports leaves that line as
        // it is.
        page->set_engine_state(true, 10800, 0);
        QCOMPARE(text_of(*page, "enginePorts"), QString());  // one port alone is not taken
        page->set_engine_state(true, 20800, 20801);
        QCOMPARE(text_of(*page, "enginePorts"), QStringLiteral("SOCKS 20800 · HTTP/HTTPS 20801"));
        page->set_engine_state(false);
        QCOMPARE(text_of(*page, "enginePorts"), QStringLiteral("SOCKS 20800 · HTTP/HTTPS 20801"));
    }

    // Only system-proxy mode listens on the local ports; TUN mode does not show them.
    void portsLineShowsOnlyInSystemProxyMode()
    {
        const auto page = make_page();
        page->show();
        // The ports are given while the engine is off and the label hidden. The text is still
        // stored, so switching to the proxy mode shows it without another call.
        page->set_engine_state(false, 10800, 10801);
        auto* ports = part<QLabel>(*page, "enginePorts");
        QVERIFY(!ports->isVisible());  // TUN mode is the start mode
        page->set_mode(QStringLiteral("proxy"));
        QVERIFY(ports->isVisible());
        QCOMPARE(ports->text(), QStringLiteral("SOCKS 10800 · HTTP/HTTPS 10801"));
        // The selector is changed by click() here and by set_mode elsewhere in this test, because
        // the line has to follow the user's pick as well as the restored mode.
        page->mode_segment->widget(QStringLiteral("tun"))->click();
        QVERIFY(!ports->isVisible());
        page->mode_segment->widget(QStringLiteral("proxy"))->click();
        QVERIFY(ports->isVisible());
        page->set_mode(QStringLiteral("tun"));
        // A running engine with valid ports must not bring the line back in TUN mode.
        page->set_engine_state(true, 10800, 10801);
        QVERIFY(!ports->isVisible());
    }

    void modeSelectorReportsOnlyTheUsersPick()
    {
        const auto page = make_page();
        PageSpies spies(*page);
        QTest::mouseClick(page->mode_segment->widget(QStringLiteral("proxy")), Qt::LeftButton);
        QCOMPARE(spies.mode.count(), 1);
        QCOMPARE(spies.mode.at(0).at(0).toString(), QStringLiteral("proxy"));
        QCOMPARE(page->current_mode(), QStringLiteral("proxy"));
        // Picking a mode with the engine off does not change the kernel card, which keeps reading
        // idle until the engine is reported as running.
        QCOMPARE(page->kernel_metric->value(), en("home_kernel_idle"));

        page->set_engine_state(true);
        QCOMPARE(page->kernel_metric->value(), en("home_kernel_proxy"));
        // Set while running, the mode rewords the kernel card at once but emits nothing. The count
        // of mode signals at the end is still the 1 from the click.
        page->set_mode(QStringLiteral("tun"));
        QCOMPARE(page->current_mode(), QStringLiteral("tun"));
        QCOMPARE(page->kernel_metric->value(), en("home_kernel_tun"));

        // A key the selector lacks is kept by the page; the selector stays where it was.
        page->set_mode(QStringLiteral("bogus"));
        // stored_mode() gives back what the page was told, current_mode() what the selector shows.
        // They differ only after a key the selector does not know, such as this one.
        QCOMPARE(page->stored_mode(), QStringLiteral("bogus"));
        QCOMPARE(page->current_mode(), QStringLiteral("tun"));
        QCOMPARE(spies.mode.count(), 1);
        QCOMPARE(spies.engine.count(), 0);
    }

    void schedulerSwitchWordsItsStateBeforeReporting()
    {
        const auto page = make_page();
        auto* sw = part<kit::SwitchButton>(*page, "weightedSwitch");
        // The label is read inside the signal handler, at the moment of emission. A page that
        // emitted first and changed its text afterwards would record "off" here, and a second
        // emission would add a second entry.
        QStringList status_at_emit;
        connect(page.get(), &HomePage::weighted_toggled, this,
                [&] { status_at_emit << text_of(*page, "weightedStatus"); });
        QSignalSpy spy(page.get(), &HomePage::weighted_toggled);
        QTest::mouseClick(sw, Qt::LeftButton);
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toBool(), true);
        QCOMPARE(status_at_emit, QStringList{en("home_engine_switch_on")});

        page->set_weighted_scheduler(false);
        QVERIFY(!page->is_weighted_scheduler());
        QCOMPARE(text_of(*page, "weightedStatus"), en("home_engine_switch_off"));
        page->set_weighted_scheduler(true);
        QVERIFY(page->is_weighted_scheduler());
        QCOMPARE(text_of(*page, "weightedStatus"), en("home_engine_switch_on"));
        // The count is still the 1 from the click: both calls of set_weighted_scheduler changed
        // the switch and the label without a signal.
        QCOMPARE(spy.count(), 1);
        // The engine state never touches the scheduler switch.
        page->set_engine_state(true);
        QVERIFY(sw->isEnabled());
    }

    // ---- weights ------------------------------------------------------------

    void weightRuleBringsEveryStartingWeightIntoRange_data()
    {
        // Fractions are cut and not rounded, so 2.9 gives 2 and 100.99 gives 100, and the result
        // is then held between 1 and 100. Values that are not finite take a path of their own:
        // infinity gives 1 and not the upper bound, because such a double has no valid conversion
        // to int.
        QTest::addColumn<double>("given");
        QTest::addColumn<int>("shown");
        QTest::newRow("zero") << 0.0 << 1;
        QTest::newRow("fraction") << 2.9 << 2;
        QTest::newRow("below one") << 0.7 << 1;
        QTest::newRow("too high") << 250.0 << 100;
        QTest::newRow("negative") << -5.0 << 1;
        QTest::newRow("upper bound") << 100.99 << 100;
        QTest::newRow("not a number") << std::nan("") << 1;
        QTest::newRow("infinite") << std::numeric_limits<double>::infinity() << 1;
    }
    void weightRuleBringsEveryStartingWeightIntoRange()
    {
        QFETCH(double, given);
        QFETCH(int, shown);
        // A row works without a page, so the rule is tested on the row alone. The stored weight
        // and the number in the box must agree.
        AdapterRow row(adapter("eth0"), given);
        QCOMPARE(row.schedule_weight(), shown);
        QCOMPARE(row.weight_spin()->value(), shown);
    }

    void rebuiltRowsTakeStoredWeightsAndReportEveryRow()
    {
        const auto page = make_page();
        QSignalSpy weight_spy(page.get(), &HomePage::adapter_weight_changed);
        // Of the stored weights, 0 and -5 are raised to 1, 250 is lowered to 100 and 42 is kept.
        // Row "e" has no entry and starts at 1, and "gone" has no row, so it is dropped. Although
        // some stored values are corrected on the way, no weight signal is emitted.
        page->rebuild_cards({adapter("a"), adapter("b"), adapter("c"), adapter("d"), adapter("e")}, {QStringLiteral("b")},
                            {{"a", 0}, {"b", 250}, {"c", -5}, {"d", 42}, {"gone", 9}});
        QCOMPARE(page->get_schedule_weights(), (ScheduleWeights{{"a", 1}, {"b", 100}, {"c", 1}, {"d", 42}, {"e", 1}}));
        QCOMPARE(weight_spy.count(), 0);
    }

    // The weights come back in the rows' order, which is what the saved file keeps.
    void weightsComeBackInRowOrderNotNameOrder()
    {
        const auto page = make_page();
        page->rebuild_cards({adapter("wlan0"), adapter("eth1"), adapter("Ethernet 2"), adapter("eth0")}, {},
                            {{"eth0", 4}, {"wlan0", 9}});
        // Collecting the names in a vector compares their order itself. Sorted by name, "Ethernet
        // 2" would come first and "wlan0" last.
        std::vector<std::string> names;
        for (const auto& [name, weight] : page->get_schedule_weights())
            names.push_back(name);
        QCOMPARE(names, (std::vector<std::string>{"wlan0", "eth1", "Ethernet 2", "eth0"}));
        QCOMPARE(page->get_schedule_weights(), (ScheduleWeights{{"wlan0", 9}, {"eth1", 1}, {"Ethernet 2", 1}, {"eth0", 4}}));
    }

    // Keyboard tracking stays on: every keystroke that makes a valid number reports it.
    void typedWeightsAreReportedPerKeystroke_data()
    {
        QTest::addColumn<int>("start");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QList<int>>("reported");
        QTest::addColumn<int>("saved");
        // Typing 2 and then 5 reports 2 and 25. In "250" the last key would make a number above
        // 100, so it is refused and reports nothing. In "x9" the letter is refused and the old
        // text stays selected, so the 9 replaces the 5 and is the one report.
        QTest::newRow("two digits") << 1 << "25" << QList<int>{2, 25} << 25;
        QTest::newRow("third digit beyond 100 refused") << 1 << "250" << QList<int>{2, 25} << 25;
        QTest::newRow("hundred") << 7 << "100" << QList<int>{1, 10, 100} << 100;
        QTest::newRow("letters refused") << 5 << "x9" << QList<int>{9} << 9;
    }
    void typedWeightsAreReportedPerKeystroke()
    {
        QFETCH(int, start);
        QFETCH(QString, typed);
        QFETCH(QList<int>, reported);
        QFETCH(int, saved);
        const auto page = make_page();
        page->rebuild_cards(two_adapters(), {}, {{"wlan0", start}});
        AdapterRow* row = page->row(QStringLiteral("wlan0"));
        QSignalSpy row_spy(row, &AdapterRow::weight_changed);
        QSignalSpy page_spy(page.get(), &HomePage::adapter_weight_changed);
        row->weight_spin()->setFocus();
        // With the old number selected, the first accepted key replaces it. Without this the keys
        // would be added to the starting weight, and the reported numbers would be different ones.
        row->weight_spin()->selectAll();
        QTest::keyClicks(row->weight_spin(), typed);
        QList<int> row_values, page_values;
        // The row's own signal and the page's are read separately, so the test shows that the page
        // passes on each change once, in order and with the same value.
        for (const auto& args : row_spy) {
            QCOMPARE(args.at(0).toString(), QStringLiteral("wlan0"));
            row_values << args.at(1).toInt();
        }
        for (const auto& args : page_spy)
            page_values << args.at(1).toInt();
        QCOMPARE(row_values, reported);
        QCOMPARE(page_values, reported);
        QCOMPARE(page->get_schedule_weights(), (ScheduleWeights{{"eth0", 1}, {"wlan0", saved}}));
    }

    void stepKeysStopAtTheBounds()
    {
        const auto page = make_page();
        page->rebuild_cards(two_adapters(), {}, {{"eth0", 100}, {"wlan0", 1}});
        QSignalSpy spy(page.get(), &HomePage::adapter_weight_changed);
        // At 100 one step up and at 1 one step down change nothing, and no change means no signal.
        // The later step from 1 to 2 shows that the keys do reach the box.
        QTest::keyClick(page->row(QStringLiteral("eth0"))->weight_spin(), Qt::Key_Up);
        QTest::keyClick(page->row(QStringLiteral("wlan0"))->weight_spin(), Qt::Key_Down);
        QCOMPARE(spy.count(), 0);
        QTest::keyClick(page->row(QStringLiteral("wlan0"))->weight_spin(), Qt::Key_Up);
        QCOMPARE(spy.count(), 1);
        QCOMPARE(page->get_schedule_weights(), (ScheduleWeights{{"eth0", 100}, {"wlan0", 2}}));
    }

    void lockedRowsTakeNoWeightEdits()
    {
        const auto page = make_page();
        // The running state locks the rows. Typing and stepping are both tried, as they are two
        // separate ways to change the box.
        page->set_engine_state(true);
        QSignalSpy spy(page.get(), &HomePage::adapter_weight_changed);
        auto* spin = page->row(QStringLiteral("eth0"))->weight_spin();
        spin->selectAll();
        QTest::keyClicks(spin, QStringLiteral("9"));
        QTest::keyClick(spin, Qt::Key_Up);
        QCOMPARE(spy.count(), 0);
        QCOMPARE(page->get_schedule_weights().at("eth0"), 1);
    }

    // ---- rows ----------------------------------------------------------------

    void rebuildingReplacesTheRowsAndKeepsTheGivenSelection()
    {
        const auto page = make_page();
        PageSpies spies(*page);
        // Three rows need two separators and the two rows of the next scan need one: there is a
        // line between rows but none after the last.
        page->rebuild_cards({adapter("eth0"), adapter("wlan0"), adapter("ppp0", "100.64.1.2", true)},
                            {QStringLiteral("wlan0"), QStringLiteral("ppp0")});
        QCOMPARE(page->get_checked_aliases(), (QStringList{QStringLiteral("wlan0"), QStringLiteral("ppp0")}));
        QVERIFY(row_default_colours(page->row(QStringLiteral("eth0"))));
        QVERIFY(row_active(page->row(QStringLiteral("wlan0"))));
        QCOMPARE(part<QWidget>(*page, "rowsHost")->findChildren<kit::HorizontalSeparator*>().size(), 2);

        // The next scan: eth0 gone, usb0 new; the window hands back its selection.
        const QPointer<AdapterRow> old_wlan = page->row(QStringLiteral("wlan0"));
        page->rebuild_cards({adapter("wlan0"), adapter("usb0")}, {QStringLiteral("wlan0")});
        // Removed rows are deleted later, through a queued event. It has to be delivered here, or
        // the pointer to the old row would still be set and the check below would fail.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // The alias wlan0 is in both scans, yet its old row is gone: a rebuild makes new rows and
        // does not reuse any. A pointer to a row must not be kept across rebuild_cards.
        QVERIFY(old_wlan.isNull());
        QCOMPARE(page->rows().size(), std::size_t(2));
        QCOMPARE(page->rows()[0]->alias(), QStringLiteral("wlan0"));
        QCOMPARE(page->rows()[1]->alias(), QStringLiteral("usb0"));
        QCOMPARE(page->get_checked_aliases(), QStringList{QStringLiteral("wlan0")});
        QVERIFY(row_active(page->row(QStringLiteral("wlan0"))));
        QCOMPARE(page->row(QStringLiteral("eth0")), nullptr);
        QCOMPARE(part<QWidget>(*page, "rowsHost")->findChildren<AdapterRow*>().size(), 2);
        QCOMPARE(part<QWidget>(*page, "rowsHost")->findChildren<kit::HorizontalSeparator*>().size(), 1);
        // The rebuilt rows were checked and weighted by the program, so neither signal may fire.
        // Otherwise each scan would look like a user's change to the window.
        QCOMPARE(spies.checked.count(), 0);
        QCOMPARE(spies.weight.count(), 0);
    }

    void rebuildWhileLockedGivesLockedRows()
    {
        const auto page = make_page();
        page->set_engine_state(true);
        // The rows are made while the lock is on and must take it over at once. The value 0 covers
        // the new check boxes and weight boxes too, and stopping the engine has to free them
        // together with the page controls.
        page->rebuild_cards({adapter("eth0"), adapter("usb0")}, {QStringLiteral("eth0")});
        QCOMPARE(adapter_controls(*page), 0);
        page->set_engine_state(false);
        QCOMPARE(adapter_controls(*page), 1);
    }

    void repeatedAliasGivesOneRow()
    {
        const auto page = make_page();
        page->rebuild_cards({adapter("eth0", "10.0.0.2"), adapter("eth0", "10.0.0.3"), adapter("wlan0")},
                            {QStringLiteral("eth0")});
        QCOMPARE(page->rows().size(), std::size_t(2));
        QCOMPARE(page->row(QStringLiteral("eth0"))->ip_label()->text(), QStringLiteral("10.0.0.2"));
        QCOMPARE(part<QWidget>(*page, "rowsHost")->findChildren<AdapterRow*>().size(), 2);
        page->rebuild_cards({});
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(part<QWidget>(*page, "rowsHost")->findChildren<AdapterRow*>().size(), 0);
    }

    void emptyListShowsTheEmptyState()
    {
        const auto page = make_page();
        page->rebuild_cards({});
        // The label and the list swap places in both directions, which is why the test fills the
        // page again after emptying it.
        QVERIFY(part<QWidget>(*page, "emptyLabel")->isVisible());
        QVERIFY(!part<QWidget>(*page, "rowsScroll")->isVisible());
        QVERIFY(page->get_schedule_weights().empty());
        QVERIFY(page->get_checked_aliases().isEmpty());
        page->rebuild_cards(two_adapters());
        QVERIFY(!part<QWidget>(*page, "emptyLabel")->isVisible());
        QVERIFY(part<QWidget>(*page, "rowsScroll")->isVisible());
    }

    void userClickStylesTheRowThenReports()
    {
        const auto page = make_page();
        AdapterRow* row = page->row(QStringLiteral("wlan0"));
        bool active_at_emit = false;
        // The look is read during the signal, so a page that styled the row after reporting would
        // leave this false.
        connect(page.get(), &HomePage::adapter_checked, this, [&] { active_at_emit = row_active(row); });
        QSignalSpy row_spy(row, &AdapterRow::toggled);
        QSignalSpy spy(page.get(), &HomePage::adapter_checked);
        QTest::mouseClick(row->checkbox, Qt::LeftButton);
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toString(), QStringLiteral("wlan0"));
        QCOMPARE(spy.at(0).at(1).toBool(), true);
        QVERIFY(active_at_emit);
        QCOMPARE(row_spy.count(), 1);
        // Row and page signals carry the same two arguments, alias and state, so the recorded
        // lists can be compared as a whole.
        QCOMPARE(row_spy.at(0), spy.at(0));
    }

    void programmaticChecksEmitNothing()
    {
        const auto page = make_page({adapter("eth0"), adapter("wlan0"), adapter("usb0")});
        PageSpies spies(*page);
        page->set_all_checked(true);
        QCOMPARE(page->get_checked_aliases().size(), 3);
        for (const AdapterRow* row : page->rows())
            QVERIFY(row_active(row));

        // Already checked: left alone, not even re-styled with a new accent.
        kit::setThemeColor(QColor("#c42b1c"));
        // The accent is now red, but eth0 is already checked and keeps its blue #0078d4. Had the
        // call styled the row again, the colour would be the new one.
        page->set_card_checked(QStringLiteral("eth0"), true);
        QCOMPARE(page->row(QStringLiteral("eth0"))->name_label()->lightColor(), QColor("#0078d4"));
        page->set_card_checked(QStringLiteral("wlan0"), false);
        QVERIFY(row_default_colours(page->row(QStringLiteral("wlan0"))));
        // An alias without a row is ignored: the list of checked names afterwards holds just the
        // two rows that are still ticked.
        page->set_card_checked(QStringLiteral("missing"), true);
        QCOMPARE(page->get_checked_aliases(), (QStringList{QStringLiteral("eth0"), QStringLiteral("usb0")}));

        page->set_all_checked(false);
        QVERIFY(page->get_checked_aliases().isEmpty());
        for (const AdapterRow* row : page->rows())
            QVERIFY(row_default_colours(row));
        QCOMPARE(spies.checked.count(), 0);
        // The accent is shared by the whole process, and later tests compare with this value.
        kit::setThemeColor(QColor("#0078d4"));
    }

    void rowShowsAddressIconAndKind_data()
    {
        QTest::addColumn<QString>("ipv4");  // comma-separated
        QTest::addColumn<bool>("ppp");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("icon");
        // The icon depends on the dial-up flag alone, so a wired adapter has the same icon name as
        // any other that is not dial-up.
        QTest::newRow("wired") << "192.168.1.20" << false << "192.168.1.20" << "WIFI";
        QTest::newRow("dial-up") << "100.64.1.2" << true << "100.64.1.2  ·  Dial-up" << "CONNECT";
        QTest::newRow("several addresses: the first") << "10.1.0.2, 10.2.0.2" << false << "10.1.0.2" << "WIFI";
        QTest::newRow("no address") << "" << false << "" << "WIFI";
    }
    void rowShowsAddressIconAndKind()
    {
        QFETCH(QString, ipv4);
        QFETCH(bool, ppp);
        QFETCH(QString, address);
        QFETCH(QString, icon);
        AdapterInfo a;
        // An alias that looks like markup must appear letter for letter. Both labels have to be
        // set to plain text for that.
        a.alias = "<i>eth0</i>";
        a.ipv4 = test::ipv4s(ipv4.toStdString());
        a.is_ppp = ppp;
        AdapterRow row(a);
        QCOMPARE(row.ip_label()->text(), address);
        QCOMPARE(row.name_label()->text(), QStringLiteral("<i>eth0</i>"));
        QCOMPARE(row.name_label()->textFormat(), Qt::PlainText);
        QCOMPARE(row.ip_label()->textFormat(), Qt::PlainText);
        // QIcon has no comparison of its own, so the two icons are compared by name.
        QCOMPARE(row.icon_widget()->icon().name(), kit::FluentIcon::fromName(icon)->icon().name());
    }

    // ---- traffic -------------------------------------------------------------

    void formatBytes_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << 0.0 << "0.00 B";
        QTest::newRow("negative") << -5.0 << "0.00 B";
        QTest::newRow("just under a KB") << 1023.0 << "1023.00 B";
        QTest::newRow("one KB") << 1024.0 << "1.00 KB";
        QTest::newRow("KB and a half") << 1536.0 << "1.50 KB";
        // The unit is chosen before rounding. 1048575 is one short of a megabyte, so it stays in
        // KB: divided by 1024 it is about 1023.999, which two decimals show as 1024.00.
        QTest::newRow("just under a MB rounds up in KB") << 1048575.0 << "1024.00 KB";
        QTest::newRow("one MB") << 1048576.0 << "1.00 MB";
        QTest::newRow("one GB") << std::pow(2.0, 30) << "1.00 GB";
        QTest::newRow("one TB") << std::pow(2.0, 40) << "1.00 TB";
        // TB is the last unit, so 2 to the power of 50 is shown as 1024.00 TB and not moved on to
        // a larger one. Negative numbers and NaN are shown as zero bytes.
        QTest::newRow("nothing above TB") << std::pow(2.0, 50) << "1024.00 TB";
        QTest::newRow("not a number") << std::nan("") << "0.00 B";
    }
    void formatBytes()
    {
        QFETCH(double, value);
        QFETCH(QString, text);
        QCOMPARE(HomePage::_format_bytes(value), text);
    }

    // The counter snapshots go through the real report builder, as the engines send them.
    void payloadsWithMissingNewAndResetAdapters()
    {
        const auto page = make_page({adapter("eth0"), adapter("wlan0"), adapter("usb0")});
        page->set_engine_state(true, 10800, 10801);
        // The engine's selection and the page's rows differ on purpose: tun9 has no row, and usb0
        // is on the page but not selected.
        std::vector<SelectedNic> nics(3);
        nics[0].name = "eth0";
        nics[1].name = "wlan0";
        nics[2].name = "tun9";  // selected by the engine, no row on the page
        constexpr std::uint64_t MiB = 1024 * 1024;
        // Each pair holds the bytes received and then the bytes sent. From t0 to t1 eth0 goes from
        // 10 to 13 MiB down and from 1 to 2 up, wlan0 gains half a MiB and tun9 gains 7.
        const CounterSnapshot t0{{"eth0", platform::InterfaceCounters{10 * MiB, 1 * MiB}},
                                 {"wlan0", platform::InterfaceCounters{5 * MiB, 0}},
                                 {"tun9", platform::InterfaceCounters{0, 0}}};
        const CounterSnapshot t1{{"eth0", platform::InterfaceCounters{13 * MiB, 2 * MiB}},
                                 {"wlan0", platform::InterfaceCounters{5 * MiB + MiB / 2, 0}},
                                 {"tun9", platform::InterfaceCounters{7 * MiB, 0}}};
        // eth0's counter starts again from nearly zero (adapter reset).
        const CounterSnapshot t2{{"eth0", platform::InterfaceCounters{MiB / 4, 0}},
                                 {"wlan0", platform::InterfaceCounters{6 * MiB, 0}},
                                 {"tun9", platform::InterfaceCounters{7 * MiB, 0}}};
        // One tick feeds the total and then the rows from the same payload. A tick stands for one
        // second, so 10.50 MB/s adds 10.50 MB to the accelerated total.
        const auto tick = [&](const TrafficPayload& p) {
            page->update_total(p.total_down_mbps, p.total_up_mbps, p.total_connections);
            page->update_telemetry(p);
        };

        tick(build_traffic_payload(nics, t0, t1, {{"eth0", 4}, {"wlan0", 2}, {"tun9", 1}}));
        AdapterRow* eth = page->row(QStringLiteral("eth0"));
        AdapterRow* wlan = page->row(QStringLiteral("wlan0"));
        AdapterRow* usb = page->row(QStringLiteral("usb0"));
        QCOMPARE(eth->speed_label()->text(), QStringLiteral("3.00 MB/s · 4 connections"));
        QCOMPARE(wlan->speed_label()->text(), QStringLiteral("0.50 MB/s · 2 connections"));
        QCOMPARE(usb->speed_label()->text(), QStringLiteral("0.00 MB/s · 0 connections"));
        // The total is 3.00 + 0.50 + 7.00 = 10.50 and the connections are 4 + 2 + 1 = 7. Both
        // include tun9, so they are more than the visible rows add up to.
        QCOMPARE(text_of(*page, "speedValue"), QStringLiteral("10.50"));
        QCOMPARE(text_of(*page, "upConn"), QStringLiteral("Up 1.00 MB/s · Connections 7"));
        QCOMPARE(page->conn_metric->value(), QStringLiteral("7 active links"));
        QCOMPARE(page->traffic_metric->value(), QStringLiteral("10.50 MB"));
        QCOMPARE(page->rows().size(), std::size_t(3));  // tun9 got no row

        // eth0's counter went down: no traffic for it this tick, the others go on.
        tick(build_traffic_payload(nics, t1, t2, {{"eth0", 3}, {"wlan0", 2}}));
        QCOMPARE(eth->speed_label()->text(), QStringLiteral("0.00 MB/s · 3 connections"));
        QCOMPARE(wlan->speed_label()->text(), QStringLiteral("0.50 MB/s · 2 connections"));
        // eth0 falls from 13 MiB to a quarter and counts as 0, and tun9 stands still. Only wlan0's
        // 0.50 is added, from 10.50 to 11.00.
        QCOMPARE(page->traffic_metric->value(), QStringLiteral("11.00 MB"));

        // wlan0 leaves the engine's selection: its row is zeroed on every tick.
        const std::vector<SelectedNic> eth_only{nics[0]};
        // The row is given figures of its own first. Otherwise it might show zero by chance, and
        // the test would not prove that the payload clears it.
        wlan->update_telemetry(9.0, 9);
        tick(build_traffic_payload(eth_only, t0, t1, {{"eth0", 1}}));
        QCOMPARE(wlan->speed_label()->text(), QStringLiteral("0.00 MB/s · 0 connections"));
        QCOMPARE(eth->speed_label()->text(), QStringLiteral("3.00 MB/s · 1 connections"));
    }

    void acceleratedTotalBelongsToOneRun()
    {
        const auto page = make_page();
        page->update_total(4.0, 0.0, 1);  // before the engine is reported running
        QCOMPARE(text_of(*page, "speedValue"), QStringLiteral("4.00"));
        // The speed is shown in any state, but it is added to the total only while the engine is
        // reported as running. So the 4.00 is seen and not counted.
        QCOMPARE(page->traffic_metric->value(), QStringLiteral("0.00 MB"));
        QCOMPARE(page->accelerated_bytes(), 0.0);

        page->set_engine_state(true);
        page->update_total(0.0, 0.0, 0);
        // The first counted tick changes the unit: "0.00 MB" is the fixed starting text, while a
        // total of zero bytes is formatted as "0.00 B".
        QCOMPARE(page->traffic_metric->value(), QStringLiteral("0.00 B"));
        page->update_total(2.0, 1.0, 3);
        page->update_total(-0.5, -1.0, 3);  // shown as given, counted as nothing
        QCOMPARE(text_of(*page, "speedValue"), QStringLiteral("-0.50"));
        QCOMPARE(page->traffic_metric->value(), QStringLiteral("2.00 MB"));
        // A single NaN added to the sum would make it NaN for the rest of the run, so it must be
        // left out of the total.
        page->update_total(std::nan(""), 0.0, 3);
        QCOMPARE(page->traffic_metric->value(), QStringLiteral("2.00 MB"));

        page->set_engine_state(true);  // reported running again: same run
        page->update_total(1.0, 0.0, 3);
        // The second running report does not clear the sum: 2.00 plus 1.00 gives 3.00. The total
        // starts again on a change from stopped to running, as the end of this test shows.
        QCOMPARE(page->traffic_metric->value(), QStringLiteral("3.00 MB"));

        page->set_engine_state(false);
        // reset_telemetry clears speed, upload and connections but leaves the accelerated total,
        // so the figure of the last run can still be read after the stop.
        page->reset_telemetry();
        page->update_total(5.0, 0.0, 1);  // a late tick after the stop
        QCOMPARE(page->traffic_metric->value(), QStringLiteral("3.00 MB"));
        page->reset_telemetry();
        QCOMPARE(text_of(*page, "speedValue"), QStringLiteral("0.00"));
        QCOMPARE(text_of(*page, "upConn"), QStringLiteral("Up 0.00 MB/s · Connections 0"));
        QCOMPARE(page->conn_metric->value(), QStringLiteral("0 active links"));

        page->set_engine_state(true);  // the next run starts from zero
        QCOMPARE(page->traffic_metric->value(), QStringLiteral("0.00 MB"));
        QCOMPARE(page->accelerated_bytes(), 0.0);
    }

    // ---- health --------------------------------------------------------------

    void healthBadgeFollowsEachLevel_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<InfoLevel>("level");
        QTest::addColumn<QString>("key");
        QTest::newRow("available") << "available" << InfoLevel::SUCCESS << "diag_status_available";
        QTest::newRow("unstable") << "unstable" << InfoLevel::WARNING << "diag_status_unstable";
        QTest::newRow("unavailable") << "unavailable" << InfoLevel::ERROR << "diag_status_unavailable";
        QTest::newRow("empty") << "" << DEFAULT_INFO_LEVEL << "home_health_unknown";
        // The status words are compared with their case, so "Available" is treated as unknown,
        // like an empty text.
        QTest::newRow("other word") << "Available" << DEFAULT_INFO_LEVEL << "home_health_unknown";
    }
    void healthBadgeFollowsEachLevel()
    {
        QFETCH(QString, status);
        QFETCH(InfoLevel, level);
        QFETCH(QString, key);
        const auto page = make_page();
        AdapterRow* row = page->row(QStringLiteral("wlan0"));
        // The guarded pointer shows that an update replaces the badge and does not change the old
        // one. Code must ask the row for its badge again after each update.
        const QPointer<kit::InfoBadge> first = row->health_badge();
        QCOMPARE(first->level(), DEFAULT_INFO_LEVEL);
        QCOMPARE(first->text(), en("home_health_unknown"));

        page->update_health(QStringLiteral("wlan0"), status);
        // An alias without a row is ignored. The check on eth0 further down confirms that its
        // badge was not touched either.
        page->update_health(QStringLiteral("nowhere"), QStringLiteral("unavailable"));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(first.isNull());
        QCOMPARE(row->health_badge()->level(), level);
        QCOMPARE(row->health_badge()->text(), en(key.toLatin1().constData()));
        // Counting the badges rules out that an old one stays behind beside the new one, and the
        // layout check below rules out that the new one lands in another place.
        QCOMPARE(row->findChildren<kit::InfoBadge*>().size(), 1);
        QCOMPARE(page->row(QStringLiteral("eth0"))->health_badge()->level(), DEFAULT_INFO_LEVEL);
        // Same place in the row: the last item, after the weight box.
        auto* layout = row->layout();
        QCOMPARE(layout->itemAt(layout->count() - 1)->widget(), row->health_badge());

        // A language switch rewords the badge from the stored status. The level has to survive,
        // including the default level of an unknown status.
        set_language(QStringLiteral("zh"));
        page->retranslate_ui();
        QCOMPARE(row->health_badge()->level(), level);
        QCOMPARE(row->health_badge()->text(), tr_in(QStringLiteral("zh"), key));
    }

    // ---- language and theme --------------------------------------------------

    void retranslationKeepsEveryState()
    {
        const auto page = make_page({adapter("eth0"), adapter("wlan0"), adapter("ppp0", "100.64.1.2", true)});
        // Mode, scheduler, selection, weight, health, traffic and the busy card are all moved away
        // from their starting values first. A retranslation that reset one of them would otherwise
        // go unnoticed.
        page->set_mode(QStringLiteral("proxy"));
        page->set_weighted_scheduler(true);
        page->rebuild_cards({adapter("eth0"), adapter("wlan0"), adapter("ppp0", "100.64.1.2", true)},
                            {QStringLiteral("eth0")}, {{"wlan0", 7}});
        page->update_health(QStringLiteral("eth0"), QStringLiteral("unstable"));
        page->row(QStringLiteral("eth0"))->update_telemetry(1.25, 4);
        page->set_adapter_controls_enabled(false);
        page->set_engine_busy(true);
        page->set_engine_startup_status(QStringLiteral("checking DNS"));
        page->update_total(6.5, 0.75, 12);
        PageSpies spies(*page);

        set_language(QStringLiteral("zh"));
        page->retranslate_ui();
        const auto zh = [](const char* key, const QVariantMap& values = {}) {
            return tr_in(QStringLiteral("zh"), QString::fromLatin1(key), values);
        };
        QCOMPARE(text_of(*page, "engineStatus"), zh("home_engine_transitioning"));  // replaces the phase text
        QVERIFY(!part<QWidget>(*page, "engineLoading")->isHidden());
        QCOMPARE(text_of(*page, "weightedStatus"), zh("home_engine_switch_on"));
        QCOMPARE(text_of(*page, "upConn"), zh("home_up_conn", {{"up", 0.75}, {"conn", 12}}));
        QCOMPARE(text_of(*page, "speedValue"), QStringLiteral("6.50"));
        // No ports were given to this page, so retranslation writes the default pair.
        QCOMPARE(text_of(*page, "enginePorts"), QStringLiteral("SOCKS 10800 · HTTP/HTTPS 10801"));
        QCOMPARE(page->conn_metric->value(), zh("home_metric_connections_value", {{"value", 12}}));
        QCOMPARE(page->conn_metric->title_label->text(), zh("home_metric_connections"));
        QCOMPARE(page->latency_metric->value(), QStringLiteral("0 ms"));
        // The card is busy but the engine was not reported as running, so the kernel is still idle
        // although the mode is the proxy.
        QCOMPARE(page->kernel_metric->value(), zh("home_kernel_idle"));
        QCOMPARE(page->mode_segment->widget(QStringLiteral("proxy"))->text(), zh("mode_proxy"));
        QCOMPARE(page->select_all_btn->text(), zh("home_select_all"));
        QCOMPARE(page->row(QStringLiteral("eth0"))->speed_label()->text(), zh("home_row_traffic", {{"speed", 1.25}, {"conn", 4}}));
        QCOMPARE(page->row(QStringLiteral("ppp0"))->ip_label()->text(),
                 QStringLiteral("100.64.1.2  ·  ") + zh("home_card_ppp"));
        QCOMPARE(page->row(QStringLiteral("eth0"))->health_badge()->level(), InfoLevel::WARNING);
        QCOMPARE(page->row(QStringLiteral("eth0"))->health_badge()->text(), zh("diag_status_unstable"));
        QCOMPARE(page->row(QStringLiteral("wlan0"))->health_badge()->text(), zh("home_health_unknown"));

        QCOMPARE(page->current_mode(), QStringLiteral("proxy"));
        QVERIFY(page->is_weighted_scheduler());
        QCOMPARE(page->get_checked_aliases(), QStringList{QStringLiteral("eth0")});
        QCOMPARE(page->get_schedule_weights(), (ScheduleWeights{{"eth0", 1}, {"wlan0", 7}, {"ppp0", 1}}));
        QCOMPARE(adapter_controls(*page), 0);
        QVERIFY(!page->engine_switch->isEnabled());
        // Rewording the selector and the switches must not look like a user's action, so the sum
        // of all five signal counts is 0.
        QCOMPARE(spies.engine.count() + spies.others_than_engine(), 0);
    }

    void themeChangeRecoloursAndKeepsState()
    {
        const auto page = make_page();
        page->set_card_checked(QStringLiteral("eth0"), true);
        page->set_engine_state(true, 10800, 10801);
        page->update_total(2.0, 0.0, 1);
        PageSpies spies(*page);

        // Theme and accent are changed before refresh_theme, since the page takes the new values
        // in that call. The rows and the speed figure hold colours set on them, and these do not
        // change by themselves.
        kit::setTheme(kit::Theme::DARK);
        kit::setThemeColor(QColor("#2b9a3e"));
        page->refresh_theme();
        QVERIFY(row_active(page->row(QStringLiteral("eth0"))));
        // The row that is not checked must keep having no colour of its own, so a refresh may not
        // paint all rows with the accent.
        QVERIFY(row_default_colours(page->row(QStringLiteral("wlan0"))));
        const auto* hero = part<kit::FluentLabelBase>(*page, "speedValue");
        QCOMPARE(hero->darkColor(), QColor("#2b9a3e"));
        QCOMPARE(part<kit::FluentLabelBase>(*page, "speedUnit")->lightColor(), QColor("#2b9a3e"));
        const CardView running{true, true, false, QStringLiteral("on"), false, 0, true, QStringLiteral("tun")};
        QCOMPARE(view_of(*page), running);
        QCOMPARE(page->traffic_metric->value(), QStringLiteral("2.00 MB"));
        QCOMPARE(spies.engine.count() + spies.others_than_engine(), 0);

        // Both settings belong to the whole process and are put back for the tests that follow.
        kit::setTheme(kit::Theme::LIGHT);
        kit::setThemeColor(QColor("#0078d4"));
    }

    // The state words beside the switches stay where they are while the speed
    // figure grows from 0.00 to three digits.
    void stateWordsStayPutWhileTheSpeedFigureGrows()
    {
        const auto page = make_page();
        page->resize(1120, 800);
        page->show();
        QVERIFY(QTest::qWaitForWindowExposed(page.get()));
        // Events are processed first, so that a layout change caused by the new figure has
        // happened before the places are read. They are taken relative to the page, which also
        // catches a move of any widget in between.
        const auto places = [&] {
            QCoreApplication::processEvents();
            return std::pair{part<QWidget>(*page, "engineStatus")->mapTo(page.get(), QPoint()),
                             part<QWidget>(*page, "weightedStatus")->mapTo(page.get(), QPoint())};
        };
        page->update_total(0.0, 0.0, 0);
        const auto start = places();
        // Digits can differ in width, so the list has wide figures such as 888.88 beside 123.45.
        // Each place is compared with the first one, so small shifts cannot add up unseen.
        for (const double speed : {9.99, 88.88, 123.45, 888.88, 999.99}) {
            page->update_total(speed, 0.5, 3);
            QCOMPARE(places(), start);
        }
    }

    // While acceleration runs the rows are locked, yet name, address and live
    // traffic are what the user watches: they look the same as when unlocked.
    void lockedRowsStillShowTheirFiguresInFullColour()
    {
        const auto page = make_page();
        page->resize(1120, 800);
        page->show();
        QVERIFY(QTest::qWaitForWindowExposed(page.get()));
        AdapterRow* row = page->row(QStringLiteral("eth0"));
        row->update_telemetry(7.42, 37);
        // The labels are grabbed as images and compared pixel by pixel, which finds any fading
        // that the colour getters would not report.
        const auto looks = [&] {
            QCoreApplication::processEvents();
            return std::vector<QImage>{row->name_label()->grab().toImage(), row->ip_label()->grab().toImage(),
                                       row->speed_label()->grab().toImage()};
        };
        const auto unlocked = looks();
        page->set_engine_state(true, 10800, 10801);
        // The row must really be disabled here. If it were not, the equal images would prove
        // nothing.
        QVERIFY(!row->isEnabled());
        QCOMPARE(looks(), unlocked);
        QVERIFY(!row->checkbox->isEnabled() && !row->weight_spin()->isEnabled());  // still locked for input
    }

    // Locked while acceleration runs, the scheduler switch says so in words.
    void lockedSchedulerSwitchSaysItIsLocked()
    {
        const auto page = make_page();
        for (const bool on : {true, false}) {
            page->set_weighted_scheduler(on);
            const QString state = en(on ? "home_engine_switch_on" : "home_engine_switch_off");
            // It is this full lock that disables the scheduler switch. The engine state alone
            // leaves it enabled, as an earlier test checks.
            page->set_controls_enabled(false);
            QCOMPARE(text_of(*page, "weightedStatus"), en("home_weighted_locked", {{"state", state}}));
            QCOMPARE(part<QWidget>(*page, "weightedStatus")->toolTip(), en("home_weighted_locked_hint"));
            QCOMPARE(part<QWidget>(*page, "weightedSwitch")->toolTip(), en("home_weighted_locked_hint"));
            // A language change writes the status text again, and it must come back in its locked
            // wording and not as the bare "on" or "off".
            page->retranslate_ui();
            QCOMPARE(text_of(*page, "weightedStatus"), en("home_weighted_locked", {{"state", state}}));
            page->set_controls_enabled(true);
            QCOMPARE(text_of(*page, "weightedStatus"), state);
            QCOMPARE(part<QWidget>(*page, "weightedSwitch")->toolTip(), QString());
        }
    }

    void shortWindowScrollsAndLockedRowsStillScroll()
    {
        std::vector<AdapterInfo> many;
        for (int i = 0; i < 12; ++i)
            many.push_back(adapter(("nic" + std::to_string(i)).c_str()));
        const auto page = make_page(many);
        page->resize(1120, 420);
        // Resizing only queues the new layout. Both calls let it finish, so that the scroll ranges
        // read below belong to the height of 420.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QApplication::processEvents();
        auto* outer = page->findChild<kit::SingleDirectionScrollArea*>();
        QVERIFY(outer);
        QVERIFY(outer->verticalScrollBar()->maximum() > 0);
        auto* rows = part<kit::SmoothScrollArea>(*page, "rowsScroll");
        // The list keeps at least 112 pixels even in the low window. What no longer fits is
        // scrolled by the outer area, so two scroll areas are at work here.
        QVERIFY(rows->height() >= 112);
        QVERIFY(rows->verticalScrollBar()->maximum() > 0);  // twelve rows need more than the area has

        // While acceleration runs the rows are locked, but the list still scrolls.
        page->set_engine_state(true);
        QCOMPARE(adapter_controls(*page), 0);
        // The lock disables the host inside the scroll area and not the area itself. Disabling the
        // area would take the scroll bar along with it.
        QVERIFY(rows->isEnabled());
        QVERIFY(rows->verticalScrollBar()->isEnabled());
        QTest::keyClick(rows->verticalScrollBar(), Qt::Key_PageDown);
        QVERIFY(rows->verticalScrollBar()->value() > 0);
    }

    // Every control a screen-reader user meets is named and operable, in each
    // state that shows a different set of controls, in both languages.
    void everyControlIsNamedAndOperable_data()
    {
        QTest::addColumn<QString>("lang");
        QTest::addColumn<CardState>("state");
        QTest::addColumn<bool>("with_rows");
        for (const char* lang : {"en", "zh"}) {
            QTest::addRow("%s, idle, rows", lang) << lang << CardState::idle << true;
            // Without adapters the page shows another set of controls, so that case is checked as
            // well. It sits beside the busy and the running card, where the ring and the locks
            // differ.
            QTest::addRow("%s, idle, no adapters", lang) << lang << CardState::idle << false;
            QTest::addRow("%s, starting", lang) << lang << CardState::starting << true;
            QTest::addRow("%s, running", lang) << lang << CardState::running << true;
        }
    }
    void everyControlIsNamedAndOperable()
    {
        QFETCH(QString, lang);
        QFETCH(CardState, state);
        QFETCH(bool, with_rows);
        const auto page = make_page(with_rows ? std::vector<AdapterInfo>{adapter("eth0"), adapter("ppp0", "100.64.1.2", true)}
                                              : std::vector<AdapterInfo>{});
        // In the rows without adapters this call finds no row and does nothing, so it needs no
        // condition.
        page->update_health(QStringLiteral("eth0"), QStringLiteral("available"));
        enter(*page, state);
        // The page was built in English and is switched here, after entering the state. The
        // Chinese rows therefore also prove that retranslation renames the controls.
        set_language(lang);
        page->retranslate_ui();
        const QStringList problems = test::accessibility_problems(page.get());
        // All problems are joined into one message, so a single failed run lists every control
        // that needs a name.
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
        if (with_rows) {
            // A row's controls say which adapter they belong to.
            const AdapterRow* row = page->row(QStringLiteral("ppp0"));
            QCOMPARE(row->checkbox->accessibleName(), QStringLiteral("ppp0"));
            // The check box is named by the alias alone, while the weight box needs both the alias
            // and the column title, or the weight boxes of several rows would sound alike.
            QVERIFY(row->weight_spin()->accessibleName().contains(QStringLiteral("ppp0")));
            QVERIFY(row->weight_spin()->accessibleName().contains(tr_in(lang, QStringLiteral("home_bw_column"))));
        }
        QCOMPARE(page->engine_switch->accessibleName(), tr_in(lang, QStringLiteral("home_engine_control")));
    }

    void retranslationBeforeAnyPortsShowsTheDefaults()
    {
        // The empty braces replace the two default adapters with an empty list, so the page has no
        // rows and the text of the empty state can be checked too.
        const auto page = make_page({});
        page->retranslate_ui();
        // The label stays empty on a fresh page, and the first retranslation fills it with 10800
        // and 10801.
        QCOMPARE(text_of(*page, "enginePorts"), QStringLiteral("SOCKS 10800 · HTTP/HTTPS 10801"));
        QCOMPARE(text_of(*page, "emptyLabel"), en("home_no_adapters"));
    }
};

// Creates the application object and runs the slots. The moc file is included after it because the
// class with Q_OBJECT is defined in this source and not in a header.
QTEST_MAIN(HomePageTest)
#include "home_page_qtest.moc"

// The window with the keyboard alone: Tab and Shift+Tab walk every page,
// reach each control once, leave every control (no trap) and show where the
// focus is; the engine switch keeps the focus through a start.
#include "support/ipv4_list.h"
#include "support/qtest_main.h"
#include "ui/i18n.h"
#include "ui/interface_language.h"
#include "ui/kit/combo_box.h"
#include "ui/kit/line_edit.h"
#include "ui/kit/navigation_interface.h"
#include "ui/kit/navigation_push_button.h"
#include "ui/kit/push_button.h"
#include "ui/kit/switch_button.h"
#include "ui/kit/table_widget.h"
#include "ui/main_window.h"
#include "ui/pages/about_page.h"
#include "ui/pages/home_page.h"
#include "ui/pages/routing_page.h"
#include "ui/pages/settings_page.h"
#include "ui/pages/tools_page.h"
#include "ui/scan_worker.h"
#include "utils/config_manager.h"

#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QRadioButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <memory>

using namespace brinova;

namespace {

AdapterInfo adapter(const std::string& alias, const std::string& ip)
{
    AdapterInfo a;
    a.index = 3;
    a.alias = alias;
    a.ipv4 = test::ipv4s(ip);
    a.gateways = test::ipv4s("10.0.0.1");
    return a;
}

QString describe(const QWidget* w)
{
    if (!w)
        return QStringLiteral("<nothing>");
    QString d = QString::fromLatin1(w->metaObject()->className());
    if (!w->objectName().isEmpty())
        d += QLatin1Char('#') + w->objectName();
    if (!w->accessibleName().isEmpty())
        d += QStringLiteral(" \"%1\"").arg(w->accessibleName());
    return d;
}

// The Tab stops a page offers: visible, enabled controls that take focus
// from Tab, without the inner editor of a spin box or combo box.
QList<QWidget*> tab_stops_in(QWidget* page)
{
    QList<QWidget*> stops;
    for (QWidget* w : page->findChildren<QWidget*>()) {
        if (!w->isVisible() || !w->isEnabled() || !(w->focusPolicy() & Qt::TabFocus))
            continue;
        if (w->focusProxy() || qobject_cast<QAbstractSpinBox*>(w->parentWidget()) || qobject_cast<QComboBox*>(w->parentWidget()))
            continue;
        // One stop per group of choices: only the checked radio button takes Tab.
        if (auto* radio = qobject_cast<QRadioButton*>(w); radio && !radio->isChecked())
            continue;
        stops << w;
    }
    return stops;
}

constexpr int kRules = 10000;

// Names in the table's order.
QString rule_name(int i)
{
    return QStringLiteral("app-%1").arg(i, 5, 10, QLatin1Char('0'));
}

// Top to bottom; controls on one line (vertical overlap) left to right.
QList<QWidget*> reading_order(QWidget* page, QList<QWidget*> widgets)
{
    const auto rect_of = [page](QWidget* w) { return QRect(w->mapTo(page, QPoint()), w->size()); };
    std::stable_sort(widgets.begin(), widgets.end(), [&](QWidget* a, QWidget* b) {
        const QRect ra = rect_of(a), rb = rect_of(b);
        const bool same_line = ra.top() < rb.bottom() && rb.top() < ra.bottom();
        return same_line ? ra.left() < rb.left() : ra.top() < rb.top();
    });
    return widgets;
}

QString describe(const QList<QWidget*>& widgets)
{
    QStringList lines;
    for (QWidget* w : widgets)
        lines << describe(w);
    return lines.join(QLatin1Char('\n'));
}

}  // namespace

class KeyboardTest : public QObject {
    Q_OBJECT

    std::unique_ptr<MainWindow> window_;

private slots:
    void initTestCase()
    {
        ScanWorker::override_scanner([] {
            return AdapterScanResult{true, {adapter("Ethernet", "192.168.1.20"), adapter("Wi-Fi", "192.168.31.7")}, ""};
        });
        MainWindow::override_tray_availability(true);
        set_language(QStringLiteral("en"));
        apply_interface_language(QStringLiteral("en"));
        // Two blocked domains, so the blocked-domain window has rows to walk.
        const auto folder = std::filesystem::path(get_config_path()).parent_path();
        std::ofstream(folder / "blocked_domains.json")
            << R"({"Ethernet": {"blocked.example": 4102444800, "other.example": 4102444800}})";
        // As many rules as the program keeps: the table must not make a Tab stop of each.
        ordered_json rules = ordered_json::array();
        for (int i = 0; i < kRules; ++i)
            rules.push_back({{"process_name", ordered_json::array({rule_name(i).toStdString()})},
                             {"outbound", i % 2 ? "direct" : "aggregation"}});
        std::ofstream(get_config_path()) << ordered_json({{"routing_rules", rules}}).dump();
        window_.reset(create_main_window());
        window_->show();
        QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
        QTRY_COMPARE(window_->home_page->rows().size(), std::size_t(2));
    }
    void cleanupTestCase()
    {
        window_.reset();
        ScanWorker::override_scanner({});
    }

    // Tab from the page's navigation item walks the page and comes back round:
    // every control of the page once, none twice, nothing that keeps the focus
    // (no trap); Shift+Tab walks the same stops backwards; and every stop shows
    // that it has the focus.
    void tabWalksEveryPageOnceAndLeavesIt_data()
    {
        QTest::addColumn<QString>("route");
        for (const char* route : {"homePage", "routingPage", "toolsPage", "settingsPage", "aboutPage"})
            QTest::newRow(route) << QString::fromLatin1(route);
    }
    void tabWalksEveryPageOnceAndLeavesIt()
    {
        QFETCH(QString, route);
        auto* nav = window_->navigationInterface->widget(route);
        QWidget* page = window_->findChild<QWidget*>(route);
        QVERIFY(nav && page);
        nav->click();
        nav->setFocus(Qt::TabFocusReason);
        QApplication::processEvents();

        QList<QWidget*> forward;
        QStringList unmarked;
        for (int i = 0; i < 200; ++i) {
            QWidget* at = QApplication::focusWidget();
            QVERIFY(at);
            const QImage focused = at->grab().toImage();
            QTest::keyClick(at, Qt::Key_Tab);
            QWidget* now = QApplication::focusWidget();
            QVERIFY2(now != at, qPrintable(QStringLiteral("Tab does not leave ") + describe(at)));
            // Where the focus was must look different once it has gone (the
            // start was focused by the test, not by the keyboard).
            if (i > 0 && at->grab().toImage() == focused)
                unmarked << describe(at);
            forward << now;
            if (now == nav)
                break;
        }
        QVERIFY2(forward.last() == nav, qPrintable(QStringLiteral("Tab never comes back round; it stays among:\n") +
                                                   describe(forward.mid(forward.size() - 6))));
        QVERIFY2(unmarked.isEmpty(), qPrintable(QStringLiteral("no visible focus on:\n") + unmarked.join('\n')));

        QList<QWidget*> in_page;
        for (QWidget* w : forward)
            if (page->isAncestorOf(w))
                in_page << w;
        QCOMPARE(QSet<QWidget*>(in_page.begin(), in_page.end()).size(), in_page.size());
        // The page's own frame holds the controls; it is no stop of its own.
        for (QWidget* w : in_page)
            QVERIFY2(!qobject_cast<QScrollArea*>(w),
                     qPrintable(QStringLiteral("a Tab stop on the page's frame: ") + describe(w)));
        const QList<QWidget*> expected = tab_stops_in(page);
        QStringList missed;
        for (QWidget* w : expected)
            if (!in_page.contains(w))
                missed << describe(w);
        QVERIFY2(missed.isEmpty(), qPrintable(QStringLiteral("never reached:\n") + missed.join('\n')));
        // The controls come in reading order: top to bottom, a row's controls left to right.
        QCOMPARE(describe(in_page), describe(reading_order(page, in_page)));

        QList<QWidget*> backward;
        for (int i = 0; i < 200; ++i) {
            QWidget* at = QApplication::focusWidget();
            QTest::keyClick(at, Qt::Key_Backtab);
            backward << QApplication::focusWidget();
            if (backward.last() == nav)
                break;
        }
        QVERIFY(backward.last() == nav);
        QList<QWidget*> back_in_page;
        for (QWidget* w : backward)
            if (page->isAncestorOf(w))
                back_in_page.prepend(w);
        QCOMPARE(describe(back_in_page), describe(in_page));
    }

    // The blocked-domain window, a window of its own: Tab from its first control
    // comes back round through every control once.
    void tabWalksTheBlockedDomainWindow()
    {
        window_->_open_blocked_domains_dialog();
        QWidget* blocked = window_->_blocked_domains_dialog;
        QVERIFY(blocked);
        QVERIFY(QTest::qWaitForWindowExposed(blocked));
        QApplication::setActiveWindow(blocked);
        const QList<QWidget*> expected = tab_stops_in(blocked);
        QVERIFY(!expected.isEmpty());
        QWidget* start = expected.front();
        start->setFocus(Qt::TabFocusReason);
        QList<QWidget*> stops;
        for (int i = 0; i < 100; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            stops << QApplication::focusWidget();
            if (stops.last() == start)
                break;
        }
        QVERIFY2(stops.last() == start, qPrintable(describe(stops.mid(stops.size() - 6))));
        QCOMPARE(QSet<QWidget*>(stops.begin(), stops.end()).size(), stops.size());
        for (QWidget* w : expected)
            QVERIFY2(stops.contains(w), qPrintable(describe(w)));
        blocked->close();
    }

    // The rule table is one Tab stop however many rules it holds: Home/End and
    // the arrows pick a rule, Enter or F2 edit it (its name, or with Right its
    // outbound), Escape comes back to the table, and Tab or Shift+Tab leave it
    // in one press, from the table or from the control in edit.
    void ruleTableIsOneTabStopWithTheKeysInsideIt()
    {
        QApplication::setActiveWindow(window_.get());
        window_->navigationInterface->widget(QStringLiteral("routingPage"))->click();
        RoutingPage* page = window_->routing_page;
        kit::TableWidget* table = page->tableWidget;
        QCOMPARE(table->rowCount(), kRules);
        const auto focus = [] { return QApplication::focusWidget(); };

        page->import_btn->setFocus(Qt::TabFocusReason);
        QTest::keyClick(focus(), Qt::Key_Tab);
        QCOMPARE(focus(), table);
        QTest::keyClick(table, Qt::Key_End);
        QCOMPARE(table->currentRow(), kRules - 1);
        QTest::keyClick(table, Qt::Key_Home);
        QCOMPARE(table->currentRow(), 0);
        QTest::keyClick(table, Qt::Key_End);
        for (int i = 0; i < 3; ++i)
            QTest::keyClick(table, Qt::Key_Up);
        const int row = kRules - 4;
        QCOMPARE(table->currentRow(), row);
        QCOMPARE(focus(), table);
        // The current rule is the selected one, so Remove Selected acts on it.
        QVERIFY(table->selectionModel()->isRowSelected(row, {}));

        // Enter edits its name; what is typed is the rule's new name.
        QTest::keyClick(table, Qt::Key_Return);
        QCOMPARE(focus(), page->process_editor(row));
        QTest::keyClick(focus(), Qt::Key_End);
        QTest::keyClick(focus(), Qt::Key_Q);
        QTest::keyClick(focus(), Qt::Key_Escape);
        QCOMPARE(focus(), table);
        QCOMPARE(table->currentRow(), row);
        QCOMPARE(QString::fromStdString(page->get_rules()[size_t(row)]["process_name"][0].get<std::string>()),
                 rule_name(row) + QLatin1Char('q'));

        // F2 on the outbound column edits the outbound.
        QTest::keyClick(table, Qt::Key_Right);
        QTest::keyClick(table, Qt::Key_F2);
        QCOMPARE(focus(), page->outbound_combo(row));

        // Tab from the control in edit, and Shift+Tab from the table, leave the table.
        QTest::keyClick(focus(), Qt::Key_Tab);
        QVERIFY2(!table->isAncestorOf(focus()), qPrintable(describe(focus())));
        table->setFocus(Qt::TabFocusReason);
        QTest::keyClick(table, Qt::Key_Backtab);
        QCOMPARE(focus(), page->import_btn);
        table->setFocus(Qt::TabFocusReason);
        QTest::keyClick(table, Qt::Key_Return);
        QTest::keyClick(focus(), Qt::Key_Backtab);
        QCOMPARE(focus(), page->import_btn);
    }

    // Space on the engine switch starts acceleration; the switch is locked while
    // the start runs, and the focus comes back to it, so a second Space stops it.
    void engineSwitchKeepsTheFocusThroughAStart()
    {
        HomePage* page = window_->home_page;
        QApplication::setActiveWindow(window_.get());
        window_->navigationInterface->widget(QStringLiteral("homePage"))->click();
        page->engine_switch->setFocus(Qt::TabFocusReason);
        QSignalSpy toggled(page, &HomePage::engine_toggled);
        // The window's part, as acceleration control plays it.
        QObject::disconnect(page, &HomePage::engine_toggled, window_.get(), nullptr);
        const auto answer = [page](bool on) {
            page->set_adapter_controls_enabled(false);
            page->set_engine_busy(true);
            QVERIFY(!page->engine_switch->isEnabled());
            // While busy the focus stays on the engine card, on something the user sees.
            QWidget* parked = QApplication::focusWidget();
            QVERIFY2(parked && parked->isVisible(), qPrintable(describe(parked)));
            page->set_engine_state(on);
            page->set_engine_busy(false);
        };
        QTest::keyClick(page->engine_switch, Qt::Key_Space);
        QCOMPARE(toggled.size(), 1);
        answer(true);
        QCOMPARE(QApplication::focusWidget(), page->engine_switch);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        QCOMPARE(toggled.size(), 2);
        QCOMPARE(toggled.at(1).at(0).toBool(), false);
        answer(false);
        QCOMPARE(QApplication::focusWidget(), page->engine_switch);
    }
};

int main(int argc, char** argv)
{
    return brinova::test::run_qtest_in_temporary_home<KeyboardTest>(argc, argv, true);
}

#include "keyboard_qtest.moc"

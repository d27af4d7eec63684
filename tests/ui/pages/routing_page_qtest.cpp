/*
 * Drives the routing page through its own widgets and compares the table, hints, signals and JSON
 * that result. Rules come in by load_rules or as typed text, live in the page, and leave through
 * get_rules, whose output the export helper wraps into a backup. Names are matched by a trimmed,
 * case-folded key, which settles both duplicates and order. Counts of rules_changed separate
 * edits, which emit, from loads and refills, which stay silent. Tests of the process picker arm a
 * timer before the click, because the dialog then blocks in its own modal loop.
 */
#include "ui/pages/routing_page.h"

#include "support/accessibility_check.h"
#include "support/process_name_cases.h"
#include "support/temp_home.h"
#include "ui/i18n.h"
#include "ui/kit/combo_box.h"
#include "ui/kit/fluent_label.h"
#include "ui/kit/line_edit.h"
#include "ui/kit/push_button.h"
#include "ui/kit/table_widget.h"
#include "ui/pages/process_select_dialog.h"
#include "utils/json_writer.h"
#include "utils/network_utils.h"
#include "utils/process_list_worker.h"
#include "utils/routing_backup.h"

#include <QApplication>
#include <QFileInfo>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

using namespace brinova;
using Json = ordered_json;

// JSON values compared through their text, so a failure shows both.
#define COMPARE_JSON(actual, expected) \
    QCOMPARE(QString::fromStdString(Json(actual).dump()), QString::fromStdString(Json(expected).dump()))

namespace {

// A plain copy of what one table row shows. The defaulted comparison covers both fields, so whole
// tables can be checked with a single QCOMPARE of two lists, order included.
struct Row {
    QString name;
    QString outbound;
    bool operator==(const Row&) const = default;
};

// What the table shows: each row's editor text and its combo's tag.
QList<Row> table_rows(const RoutingPage& page)
{
    // Asks the page for an editor and a combo by row number, so every row from 0 to rowCount() - 1
    // must be able to supply both. The tag comes from currentData, which stays the same when the
    // shown text is translated.
    QList<Row> rows;
    for (int r = 0; r < page.tableWidget->rowCount(); ++r)
        rows.append({page.process_editor(r)->text(), page.outbound_combo(r)->currentData().toString()});
    return rows;
}

// Lists the tags in the order the combo shows them. These are the strings that end up under
// "outbound" in a rule, while entry_texts gives the wording the user reads for the same positions.
QStringList entry_data(const kit::ComboBox* combo)
{
    QStringList data;
    for (int i = 0; i < combo->count(); ++i)
        data << combo->itemData(i).toString();
    return data;
}

QStringList entry_texts(const kit::ComboBox* combo)
{
    QStringList texts;
    for (int i = 0; i < combo->count(); ++i)
        texts << combo->itemText(i);
    return texts;
}

// Builds a rule in the shape get_rules returns, with the name inside a one-element array. The JSON
// type keeps keys in insertion order and COMPARE_JSON compares text, so process_name has to stay
// ahead of outbound here.
Json rule(const char* name, const char* outbound)
{
    return Json{{"process_name", Json::array({name})}, {"outbound", outbound}};
}

// toStdString encodes as UTF-8, which is what the JSON strings hold, so names outside ASCII
// compare correctly.
std::string std_of(const QString& s) { return s.toStdString(); }

QSet<int> selected_rows(const RoutingPage& page)
{
    // A selected row yields one index per column, two in this table; the set folds them into one
    // row number.
    QSet<int> rows;
    for (const QModelIndex& i : page.tableWidget->selectionModel()->selectedIndexes())
        rows.insert(i.row());
    return rows;
}

// Acts on the next process picker that opens, from inside its modal loop.
void on_next_picker(QWidget* root, std::function<void(ProcessSelectDialog*)> act)
{
    // The click that opens a picker may not return until the picker closes, so the test cannot
    // touch the dialog in its next statement. This timer polls every 10 ms, and keeps firing
    // inside the modal loop. It must be armed before the picker opens. As a child of root it goes
    // away with the page if no picker ever appears.
    auto* timer = new QTimer(root);
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, root, [root, timer, act] {
        for (auto* dialog : root->window()->findChildren<ProcessSelectDialog*>()) {
            if (dialog->isVisible()) {
                // Stopped before act runs: act types and clicks, which can let events through, and
                // another tick would then call it a second time on the same dialog.
                timer->stop();
                timer->deleteLater();
                act(dialog);
                return;
            }
        }
    });
    timer->start();
}

// The text the backup export writes for the page's rules.
std::string export_text(const RoutingPage& page)
{
    // Wraps get_rules in the same envelope parse_routing_rules_backup is given later. The export
    // time is a constant, so equal rules give equal text on every run.
    Json backup;
    backup["format"] = ROUTING_BACKUP_FORMAT;
    backup["version"] = ROUTING_BACKUP_VERSION;
    backup["exported_at"] = "2026-12-17T14:20:00+00:00";
    backup["rules"] = page.get_rules();
    JsonStyle style;
    style.indent = 2;
    style.final_newline = true;
    return dump_json(backup, style);
}

}  // namespace

// Qt Test calls the private slots in the order they are declared, with init before each of them.
// The tests build their own pages, so what they share is the temporary home and the current
// language.
class RoutingPageTest : public QObject {
    Q_OBJECT
    std::unique_ptr<test::TempHome> home_;

private slots:
    void initTestCase()
    {
        // A settings file of this run's own: other test programs switch the language too.
        home_ = std::make_unique<test::TempHome>();
        // Makes QStandardPaths answer with its test locations, away from the user's real settings
        // and data.
        QStandardPaths::setTestModeEnabled(true);
    }
    void cleanupTestCase() { home_.reset(); }
    // Also runs before each data row. A test that ends in Chinese, or fails before it switches
    // back, therefore cannot upset the English texts the next one compares.
    void init() { set_language(QStringLiteral("en")); }

    void freshPageShowsItsFrameAndAnEmptyTwoColumnTable()
    {
        RoutingPage page;
        QCOMPARE(page.objectName(), QStringLiteral("routingPage"));
        QCOMPARE(page.add_btn->text(), QStringLiteral("Add Rule"));
        QCOMPARE(page.select_process_btn->text(), QStringLiteral("Select Running Process"));
        QCOMPARE(page.remove_btn->text(), QStringLiteral("Remove Selected"));
        QCOMPARE(page.export_btn->text(), QStringLiteral("Export Rules"));
        QCOMPARE(page.import_btn->text(), QStringLiteral("Import Rules"));
        QCOMPARE(page.rule_count_label()->text(), QStringLiteral("0 rule(s)"));
        // isHidden reads the widget's own flag. The page is never shown in this test, so isVisible
        // would be false for every label and could not tell a hidden hint from a wanted one.
        QVERIFY(page.duplicate_hint()->isHidden());
        QVERIFY(page.invalid_name_hint()->isHidden());
        QCOMPARE(page.empty_hint()->text(), QStringLiteral("No split rules yet. Click Add Rule to begin."));
        QVERIFY(!page.empty_hint()->isHidden());
        QCOMPARE(page.tableWidget->columnCount(), 2);
        QCOMPARE(page.tableWidget->rowCount(), 0);
        QVERIFY(page.tableWidget->verticalHeader()->isHidden());
        QCOMPARE(page.tableWidget->horizontalHeaderItem(RoutingPage::COL_PROCESS)->text(), QStringLiteral("Process"));
        QCOMPARE(page.tableWidget->horizontalHeaderItem(RoutingPage::COL_OUTBOUND)->text(), QStringLiteral("Outbound"));
        COMPARE_JSON(page.get_rules(), Json::array());

        QSignalSpy exports(&page, &RoutingPage::export_requested);
        QSignalSpy imports(&page, &RoutingPage::import_requested);
        // One click on export and two on import: if the two signals were crossed, the counts would
        // come out as 2 and 1.
        page.export_btn->click();
        page.import_btn->click();
        page.import_btn->click();
        QCOMPARE(exports.count(), 1);
        QCOMPARE(imports.count(), 2);
    }

    void addAndRemoveRules()
    {
        RoutingPage page;
        // Loaded as c, a, b and sorted on load, so the rows start as a.exe, b.exe, c.exe. The row
        // numbers used below count from that order.
        page.load_rules(Json::array({rule("c.exe", "direct"), rule("a.exe", "aggregation"), rule("b.exe", "nic_Wi-Fi")}));
        const Json before = page.get_rules();
        QSignalSpy changed(&page, &RoutingPage::rules_changed);

        // The new row goes to the end, with a blank name and the aggregation tag, and
        // rules_changed is emitted once. get_rules still equals the earlier copy, because a blank
        // name is not yet a rule.
        page.add_btn->click();
        QCOMPARE(page.tableWidget->rowCount(), 4);
        QCOMPARE(table_rows(page).last(), (Row{QString(), QStringLiteral("aggregation")}));
        QCOMPARE(page.rule_count_label()->text(), QStringLiteral("4 rule(s)"));
        QVERIFY(page.empty_hint()->isHidden());
        QCOMPARE(changed.count(), 1);
        COMPARE_JSON(page.get_rules(), before);

        // Rows 1 and 3 selected (one index per column each): exactly those go.
        auto* sel = page.tableWidget->selectionModel();
        // Row 1 is b.exe and row 3 is the blank one. Taking out row 1 first would shift the blank
        // row to 2 and leave index 3 stale, so the surviving a.exe and c.exe show that removal
        // copes with several rows. Both go under a single rules_changed.
        for (int r : {1, 3})
            sel->select(page.tableWidget->model()->index(r, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        page.remove_btn->click();
        QCOMPARE(changed.count(), 2);
        QCOMPARE(table_rows(page), (QList<Row>{{"a.exe", "aggregation"}, {"c.exe", "direct"}}));
        QCOMPARE(page.rule_count_label()->text(), QStringLiteral("2 rule(s)"));

        // Nothing selected: the last row goes; an empty table emits nothing.
        page.tableWidget->clearSelection();
        page.remove_btn->click();
        QCOMPARE(table_rows(page), (QList<Row>{{"a.exe", "aggregation"}}));
        page.remove_btn->click();
        // The count stood at 2, and removing c.exe and then a.exe makes it 4. The next click finds
        // an empty table and must leave it there.
        QCOMPARE(changed.count(), 4);
        page.remove_btn->click();
        QCOMPARE(changed.count(), 4);
        QCOMPARE(page.tableWidget->rowCount(), 0);
        QVERIFY(!page.empty_hint()->isHidden());
    }

    void getRulesTrimsKeepsTheFirstOfAKeyAndSortsByKey()
    {
        RoutingPage page;
        for (int i = 0; i < 4; ++i)
            page.add_btn->click();
        // Rows 0 and 1 share the key "game.exe", so row 0 wins and gives its own spelling, trimmed
        // to "Game.exe", and its own outbound. Row 2 is blank and is left out. The result is
        // ordered by key: app.exe comes before Game.exe, though a plain character comparison would
        // put the capital G first.
        const QList<Row> typed{{" Game.exe ", "nic_Wi-Fi"}, {"game.EXE", "direct"}, {"", "aggregation"}, {"app.exe", "aggregation"}};
        for (int r = 0; r < 4; ++r)
            page.process_editor(r)->setText(typed[r].name);
        // The adapters must be set before the lookup below. Until then no combo lists nic_Wi-Fi,
        // findData would return -1, and the row would end up with no choice.
        page.set_available_adapters(Json::array({"Wi-Fi"}));
        page.outbound_combo(0)->setCurrentIndex(page.outbound_combo(0)->findData("nic_Wi-Fi"));
        page.outbound_combo(1)->setCurrentIndex(page.outbound_combo(1)->findData("direct"));
        COMPARE_JSON(page.get_rules(), Json::array({rule("app.exe", "aggregation"), rule("Game.exe", "nic_Wi-Fi")}));
        // Reading changes nothing: typed spaces stay, both duplicates stay marked.
        QCOMPARE(page.process_editor(0)->text(), QStringLiteral(" Game.exe "));
        QVERIFY(page.process_editor(0)->isError());
        QVERIFY(page.process_editor(1)->isError());
    }

    void loadRulesTakesWhatFitsSortsAndEmitsNothing()
    {
        RoutingPage page;
        QSignalSpy changed(&page, &RoutingPage::rules_changed);
        // Two entries survive. The first gives its first name, b.exe, and drops c.exe; the second
        // has a bare string for a name and no outbound, so it becomes A.exe with aggregation. The
        // others have no usable first name: the last one starts with false, and the z.exe behind
        // it is not looked at.
        page.load_rules(Json::parse(R"([
            {"process_name": ["b.exe", "c.exe"], "outbound": "direct"},
            {"process_name": "A.exe"},
            "plain text",
            {"process_name": []},
            {"outbound": "nic_Wi-Fi"},
            {"process_name": [null]},
            {"process_name": [false, "z.exe"]}
        ])"));
        QCOMPARE(table_rows(page), (QList<Row>{{"A.exe", "aggregation"}, {"b.exe", "direct"}}));

        page.load_rules(Json::array({rule("x.exe", "aggregation"), rule("X.EXE", "direct"), rule("  a.exe ", "direct"), rule("   ", "direct")}));
        // The blank name has the empty key and sorts first; equal keys keep their order.
        QCOMPARE(table_rows(page), (QList<Row>{{"   ", "direct"}, {"  a.exe ", "direct"}, {"x.exe", "aggregation"}, {"X.EXE", "direct"}}));
        QVERIFY(page.process_editor(2)->isError());
        QVERIFY(page.process_editor(3)->isError());
        QVERIFY(!page.process_editor(0)->isError());
        // The table keeps the texts as loaded, spaces included, while get_rules trims them, skips
        // the blank row and keeps the first x.exe with its aggregation tag.
        COMPARE_JSON(page.get_rules(), Json::array({rule("a.exe", "direct"), rule("x.exe", "aggregation")}));

        page.load_rules(Json());  // missing list: an empty table
        QCOMPARE(page.tableWidget->rowCount(), 0);
        QCOMPARE(changed.count(), 0);
    }

    void duplicatesAreMarkedAndNamedOnceEach_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QList<int>>("marked");
        QTest::addColumn<QString>("hint_names");  // empty: no hint
        // Both names give the key "game.exe". The hint shows the spelling of the first row that
        // has the key, here Game.EXE.
        QTest::newRow("case and blanks") << QStringList{"Game.EXE", " game.exe"} << QList<int>{0, 1} << "Game.EXE";
        // Keys are not completed with an extension, so game and game.exe are two separate rules
        // and neither is marked.
        QTest::newRow("no extension added") << QStringList{"game", "game.exe"} << QList<int>{} << "";
        QTest::newRow("three of one key") << QStringList{"a.exe", "A.EXE", "x.exe", "a.exe "} << QList<int>{0, 1, 3} << "a.exe";
        QTest::newRow("blank rows never") << QStringList{"", " ", ""} << QList<int>{} << "";
        // Lower-casing alone would leave the sharp s as it is; full case folding turns it into ss,
        // and the two names meet. The literal is split after \x9f because the following e is a hex
        // digit and would otherwise be read as part of the escape.
        QTest::newRow("sharp s folds to ss") << QStringList{"STRASSE.exe", QString::fromUtf8("stra\xc3\x9f" "e.exe")} << QList<int>{0, 1} << "STRASSE.exe";
        // The hint follows first appearance in the table, b.exe and then a.exe, not the sorted
        // order.
        QTest::newRow("two keys, first-seen order") << QStringList{"b.exe", "a.exe", "B.exe", "A.exe"} << QList<int>{0, 1, 2, 3} << "b.exe, a.exe";
    }
    void duplicatesAreMarkedAndNamedOnceEach()
    {
        QFETCH(QStringList, names);
        QFETCH(QList<int>, marked);
        QFETCH(QString, hint_names);
        RoutingPage page;
        // setText changes the name without finishing the edit, so nothing is sorted and the rows
        // stay as typed. The indexes in the marked column depend on that.
        for (const QString& n : names) {
            page.add_btn->click();
            page.process_editor(page.tableWidget->rowCount() - 1)->setText(n);
        }
        for (int r = 0; r < names.size(); ++r)
            QCOMPARE(page.process_editor(r)->isError(), marked.contains(r));
        QCOMPARE(page.duplicate_hint()->isHidden(), hint_names.isEmpty());
        if (!hint_names.isEmpty())
            QCOMPARE(page.duplicate_hint()->text(),
                     QStringLiteral("Duplicate process rules detected: %1. The first rule takes precedence; remove or edit the duplicates.").arg(hint_names));
        QCOMPARE(page.rule_count_label()->text(), QStringLiteral("%1 rule(s)").arg(names.size()));

        // Removing all but one of each key clears every mark.
        while (page.tableWidget->rowCount() > 1)
            page.remove_btn->click();
        // With nothing selected, Remove takes the last row, so the loop works upwards and leaves
        // the row typed first. A mark it had because of a later row must be gone by now.
        QVERIFY(!page.process_editor(0)->isError());
        QVERIFY(page.duplicate_hint()->isHidden());
    }

    void editingFinishedSortsAndKeepsFocusAndSelection()
    {
        RoutingPage page;
        page.resize(900, 600);
        page.show();
        QApplication::setActiveWindow(&page);
        // Keyboard focus is given only inside the active window, so the focus checks below would
        // fail if typing began before the window was active.
        QVERIFY(QTest::qWaitForWindowActive(&page));
        for (int i = 0; i < 4; ++i)
            page.add_btn->click();
        const QStringList names{"b.exe", "", "d.exe", "c.exe"};
        for (int r = 0; r < 4; ++r)
            page.process_editor(r)->setText(names[r]);
        auto* sel = page.tableWidget->selectionModel();
        for (int r : {0, 2})
            sel->select(page.tableWidget->model()->index(r, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);

        // The name typed into the empty row belongs first: the row moves there
        // and its fresh editor gets the focus with the cursor at the end.
        QSignalSpy changed(&page, &RoutingPage::rules_changed);
        auto* edit = page.process_editor(1);
        edit->setFocus();
        QTRY_VERIFY(edit->hasFocus());
        QTest::keyClicks(edit, QStringLiteral("  A.exe"));
        // Return finishes the edit: the name is trimmed, the rows are sorted and the row gets a
        // new editor. From here on the old edit pointer must not be used, which is why the checks
        // ask for process_editor(0). The cursor position of 5 is the length of the trimmed
        // "A.exe".
        QTest::keyClick(edit, Qt::Key_Return);
        QCOMPARE(changed.count(), 7);  // one per keystroke, none from the sort
        QCOMPARE(table_rows(page), (QList<Row>{{"A.exe", "aggregation"}, {"b.exe", "aggregation"}, {"c.exe", "aggregation"}, {"d.exe", "aggregation"}}));
        QTRY_VERIFY(page.process_editor(0)->hasFocus());
        QCOMPARE(page.process_editor(0)->cursorPosition(), 5);
        // The focused rule ends the restore walk before the selected ones.
        QCOMPARE(selected_rows(page), QSet<int>{0});

        // Without focus, every selected rule is selected again where it lands.
        page.process_editor(0)->clearFocus();
        page.tableWidget->setFocus();
        page.tableWidget->clearSelection();
        for (int r : {1, 3})
            sel->select(page.tableWidget->model()->index(r, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        // The rows are A, b, c, d with b and d selected. Renaming row 0 to e.exe sorts them to b,
        // c, d, e, so the selection has to move from rows 1 and 3 to rows 0 and 2. The signal is
        // emitted by hand because this editor has no focus to lose.
        page.process_editor(0)->setText(QStringLiteral("e.exe"));
        emit page.process_editor(0)->editingFinished();
        QCOMPARE(table_rows(page), (QList<Row>{{"b.exe", "aggregation"}, {"c.exe", "aggregation"}, {"d.exe", "aggregation"}, {"e.exe", "aggregation"}}));
        QCOMPARE(selected_rows(page), (QSet<int>{0, 2}));

        // Already in order: nothing rebuilt, typed spaces stay.
        page.process_editor(3)->setText(QStringLiteral("e.exe  "));
        emit page.process_editor(3)->editingFinished();
        QCOMPARE(page.process_editor(3)->text(), QStringLiteral("e.exe  "));

        // A cleared name moves to the end and nothing takes the focus back.
        auto* first = page.process_editor(0);
        first->setFocus();
        QTRY_VERIFY(first->hasFocus());
        first->clear();
        QTest::keyClick(first, Qt::Key_Return);
        // After an edit the blank name goes behind the named rows, here c, d and e. load_rules
        // does the opposite and puts a blank name first, so the two orders must not be merged.
        QCOMPARE(table_rows(page).last().name, QString());
        for (int r = 0; r < 4; ++r)
            QVERIFY(!page.process_editor(r)->hasFocus());
    }

    void aPressOnACellWidgetSelectsItsRowOnly()
    {
        RoutingPage page;
        page.resize(900, 600);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        page.load_rules(Json::array({rule("a.exe", "direct"), rule("b.exe", "direct"), rule("c.exe", "direct")}));
        // The combo covers its cell and receives the press in place of the table, so the table
        // would not select the row by itself. The page has to do it.
        QTest::mousePress(page.outbound_combo(2), Qt::LeftButton);
        QTest::mouseRelease(page.outbound_combo(2), Qt::LeftButton);
        QApplication::processEvents();
        // Close a popup the press may have opened.
        page.outbound_combo(2)->hidePopup();
        QCOMPARE(selected_rows(page), QSet<int>{2});
        // Moving the mouse over row 0 and pressing a key in row 1 must both leave row 2 selected;
        // just a mouse press may change the selection.
        QTest::mouseMove(page.process_editor(0));
        QTest::keyClick(page.process_editor(1), Qt::Key_End);
        QCOMPARE(selected_rows(page), QSet<int>{2});
        QTest::mouseClick(page.process_editor(1), Qt::LeftButton);
        // The press replaces the selection instead of adding to it, so row 2 is no longer in the
        // set.
        QCOMPARE(selected_rows(page), QSet<int>{1});
    }

    // Quitting with the window shown (a session ending) destroys the page
    // while a name may be in edit: the editor loses its focus as the page
    // goes, and the page must no longer answer it.
    void aPageDestroyedWhileANameIsInEditIsNotCalledBack()
    {
        // Held by pointer so that the test can choose the moment of destruction and still check
        // its counters afterwards.
        auto page = std::make_unique<RoutingPage>();
        page->resize(900, 600);
        page->show();
        QVERIFY(QTest::qWaitForWindowExposed(page.get()));
        page->load_rules(Json::array({rule("b.exe", "direct"), rule("c.exe", "direct")}));
        QApplication::setActiveWindow(page.get());
        kit::LineEdit* edit = page->process_editor(1);
        edit->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(edit));
        // A name that sorts first, so a call after the page is gone would move rows.
        QTest::keyClicks(edit, "a");
        // Replaces the first "a" with the whole name. Row 1 now holds a.exe, which sorts before
        // b.exe, so a late sort would have to move it.
        edit->selectAll();
        QTest::keyClicks(edit, "a.exe");
        QSignalSpy changed(page.get(), &RoutingPage::rules_changed);
        int sorted = 0;
        // rules_changed alone would not show a late sort, since sorting does not emit it. These
        // three model signals catch a reordering or rewriting of rows while the page is being
        // taken apart.
        connect(page->tableWidget->model(), &QAbstractItemModel::layoutChanged, [&] { ++sorted; });
        connect(page->tableWidget->model(), &QAbstractItemModel::rowsMoved, [&] { ++sorted; });
        connect(page->tableWidget->model(), &QAbstractItemModel::dataChanged, [&] { ++sorted; });
        changed.clear();
        // The editor still has the focus here, so it loses it during destruction. The spy and the
        // counter are locals of the test and stay readable once the page is gone.
        page.reset();
        QCOMPARE(changed.count(), 0);
        QCOMPARE(sorted, 0);
    }

    void outboundChoicesFollowTheAdapterList()
    {
        RoutingPage page;
        // The names are already in sorted order, so rows 0 to 4 are a.exe to e.exe throughout this
        // test.
        page.load_rules(Json::array({rule("a.exe", "nic_Ethernet"), rule("b.exe", "direct"), rule("c.exe", "bogus"),
                                     rule("d.exe", "nic_"), rule("e.exe", "aggregation")}));
        QSignalSpy changed(&page, &RoutingPage::rules_changed);
        // Before any scan: aggregation, the row's own kept tag, direct.
        QCOMPARE(entry_data(page.outbound_combo(0)), (QStringList{"aggregation", "nic_Ethernet", "direct"}));
        QCOMPARE(entry_texts(page.outbound_combo(0)), (QStringList{"Multi-NIC Aggregation", "Ethernet", "Direct"}));
        // "nic_" alone is kept with an empty text; an unknown tag shows aggregation.
        QCOMPARE(page.outbound_combo(3)->currentData().toString(), QStringLiteral("nic_"));
        QCOMPARE(page.outbound_combo(3)->currentText(), QString());
        QCOMPARE(page.outbound_combo(2)->currentData().toString(), QStringLiteral("aggregation"));

        // Records (alias, else name) and plain values; trimmed, exact repeats dropped.
        page.set_available_adapters(Json::parse(R"([{"alias": "  Ethernet  ", "name": "x"}, {"alias": "", "name": "WLAN"},
                                                   {"alias": "Ethernet"}, "ppp0", {"alias": ""}, "ethernet"])"));
        // The padded alias is trimmed and wins over its name "x", the empty alias falls back to
        // WLAN, the second Ethernet is a repeat, and the record with an empty alias and no name
        // gives nothing. "ethernet" stays as an entry of its own, because adapter names, unlike
        // process names, are compared with their case.
        QCOMPARE(entry_data(page.outbound_combo(4)),
                 (QStringList{"aggregation", "nic_Ethernet", "nic_WLAN", "nic_ppp0", "nic_ethernet", "direct"}));
        QCOMPARE(page.outbound_combo(0)->currentData().toString(), QStringLiteral("nic_Ethernet"));
        QCOMPARE(page.outbound_combo(0)->currentIndex(), 1);

        // The adapter goes while a rule names it: the rule keeps it, listed after the live aliases.
        page.set_available_adapters(Json::array({Json{{"alias", "WLAN"}}}));
        QCOMPARE(entry_data(page.outbound_combo(0)), (QStringList{"aggregation", "nic_WLAN", "nic_Ethernet", "direct"}));
        QCOMPARE(page.outbound_combo(0)->currentData().toString(), QStringLiteral("nic_Ethernet"));
        QCOMPARE(page.outbound_combo(1)->currentData().toString(), QStringLiteral("direct"));
        QCOMPARE(page.outbound_combo(1)->currentIndex(), page.outbound_combo(1)->count() - 1);
        // c.exe was loaded with the unknown tag "bogus". What is read back is the aggregation
        // entry its combo shows, so the unknown tag does not return to the rules.
        const Json rules = page.get_rules();
        COMPARE_JSON(rules[0]["outbound"], Json("nic_Ethernet"));
        COMPARE_JSON(rules[2]["outbound"], Json("aggregation"));

        // It comes back: listed in its place among the aliases, still selected.
        page.set_available_adapters(Json::array({"Ethernet", "WLAN"}));
        QCOMPARE(entry_data(page.outbound_combo(0)), (QStringList{"aggregation", "nic_Ethernet", "nic_WLAN", "direct"}));
        QCOMPARE(page.outbound_combo(0)->currentIndex(), 1);
        page.set_available_adapters(Json());
        QCOMPARE(entry_data(page.outbound_combo(4)), (QStringList{"aggregation", "direct"}));
        QCOMPARE(changed.count(), 0);  // refills never emit

        // The list is down to aggregation and direct, so index 1 means direct. This change emits
        // once, while the refills above emitted nothing even when they moved the current entry of
        // row 0 from 1 to 2 and back.
        page.outbound_combo(4)->setCurrentIndex(1);  // as a user's choice
        QCOMPARE(changed.count(), 1);
        COMPARE_JSON(page.get_rules()[4]["outbound"], Json("direct"));

        // Scan records of the adapters service carry their alias too.
        AdapterInfo wired;
        // Uses the overload for a vector of AdapterInfo; its alias must lead to the same nic_ tag
        // as the JSON forms.
        wired.alias = "eth0";
        page.set_available_adapters(std::vector<AdapterInfo>{wired});
        QVERIFY(entry_data(page.outbound_combo(4)).contains(QStringLiteral("nic_eth0")));
    }

    void lockingDisablesEveryControlAndRowsMadeLater()
    {
        RoutingPage page;
        page.load_rules(Json::array({rule("a.exe", "direct")}));
        page.set_controls_enabled(false);
        for (QWidget* w : std::initializer_list<QWidget*>{page.add_btn, page.select_process_btn, page.remove_btn, page.export_btn,
                                                          page.import_btn, page.tableWidget, page.process_editor(0), page.outbound_combo(0)})
            QVERIFY(!w->isEnabled());
        // Refilling the combos and rewriting the texts both touch existing rows, and neither may
        // switch a locked control back on.
        page.set_available_adapters(Json::array({"eth0"}));
        page.retranslate_ui();
        QVERIFY(!page.outbound_combo(0)->isEnabled());
        // Loading replaces the rows while the page is locked, so the lock has to be remembered by
        // the page and applied to the new widgets as well.
        page.load_rules(Json::array({rule("a.exe", "direct"), rule("b.exe", "direct")}));
        QVERIFY(!page.process_editor(1)->isEnabled());
        QVERIFY(!page.outbound_combo(1)->isEnabled());
        // Row 1 was made during the lock and was never enabled before. It must follow the unlock
        // like the controls that existed from the start.
        page.set_controls_enabled(true);
        for (QWidget* w : std::initializer_list<QWidget*>{page.add_btn, page.select_process_btn, page.remove_btn, page.export_btn,
                                                          page.import_btn, page.tableWidget, page.process_editor(1), page.outbound_combo(1)})
            QVERIFY(w->isEnabled());
    }

    void languageSwitchRewritesTextsAndKeepsEachChoice()
    {
        RoutingPage page;
        page.set_available_adapters(Json::array({"eth0"}));
        page.load_rules(Json::array({rule("a.exe", "nic_eth0"), rule("A.EXE", "direct"), rule("c.exe", "aggregation")}));
        QSignalSpy changed(&page, &RoutingPage::rules_changed);
        // The language is set first because retranslate_ui writes the texts of the language that
        // is current when it runs.
        set_language(QStringLiteral("zh"));
        page.retranslate_ui();
        QCOMPARE(page.add_btn->text(), QString::fromUtf8("添加规则"));
        QCOMPARE(page.tableWidget->horizontalHeaderItem(1)->text(), QString::fromUtf8("出口通道"));
        QCOMPARE(page.rule_count_label()->text(), QString::fromUtf8("共 3 条"));
        QVERIFY(page.duplicate_hint()->text().startsWith(QString::fromUtf8("检测到重复进程规则：a.exe")));
        QCOMPARE(page.process_editor(0)->placeholderText(), QString::fromUtf8("例如 firefox"));
        // The two fixed entries are translated and the adapter's own name is not. The tags behind
        // them stay the same, which is how each row keeps its choice.
        QCOMPARE(entry_texts(page.outbound_combo(2)), (QStringList{QString::fromUtf8("多卡聚合叠加"), "eth0", QString::fromUtf8("直连")}));
        QCOMPARE(table_rows(page), (QList<Row>{{"a.exe", "nic_eth0"}, {"A.EXE", "direct"}, {"c.exe", "aggregation"}}));
        QCOMPARE(changed.count(), 0);
    }

    void pickerListsThisMachinesProcessesAndFillsTheRule()
    {
        RoutingPage page;
        page.resize(1000, 700);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        // The running test program is a process certain to be in the list on any machine, so its
        // own file name serves as the one to pick.
        const QString self = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
        page.load_rules(Json::array({rule("zzz.exe", "direct")}));
        QSignalSpy changed(&page, &RoutingPage::rules_changed);
        QSignalSpy duplicate(&page, &RoutingPage::duplicate_detected);

        QStringList offered;
        QString current;
        // The offered names are copied before the search filter narrows them. The keyword is typed
        // in capitals to show that the search ignores case, and the match must become the current
        // item without a click, since OK takes the current one.
        on_next_picker(&page, [&](ProcessSelectDialog* dialog) {
            for (int i = 0; i < dialog->process_list->count(); ++i)
                offered << dialog->process_list->item(i)->text();
            QTest::keyClicks(dialog->search_edit, self.toUpper());
            current = dialog->process_list->currentItem() ? dialog->process_list->currentItem()->text() : QString();
            dialog->yesButton->click();
        });
        // The list is read by a worker, so the click returns at once. The two checks that follow
        // see the button in its loading state, before any event loop has run that could deliver
        // the result.
        page.select_process_btn->click();
        QCOMPARE(page.select_process_btn->text(), QStringLiteral("Loading processes..."));
        QVERIFY(!page.select_process_btn->isEnabled());
        // Waiting here runs the event loop: the list arrives, the picker opens, the timer acts on
        // it and the accepted name becomes a rule.
        QTRY_COMPARE(changed.count(), 1);
        QVERIFY2(offered.contains(self), qPrintable(offered.join(u',')));
        QCOMPARE(current, self);
        // The rule loaded earlier is called zzz.exe so that the picked name sorts ahead of it and
        // is found at index 0.
        COMPARE_JSON(page.get_rules()[0], rule(std_of(self).c_str(), "aggregation"));
        QCOMPARE(page.tableWidget->rowCount(), 2);
        QTRY_COMPARE(page.select_process_btn->text(), QStringLiteral("Select Running Process"));
        // Waits until the finished worker is gone, so the next click starts from an idle page.
        QTRY_VERIFY(page.findChildren<ProcessListWorker*>().isEmpty());
        QVERIFY(page.select_process_btn->isEnabled());

        // Picking it again adds nothing: its row is focused and a warning goes out.
        page.tableWidget->clearSelection();
        on_next_picker(&page, [&](ProcessSelectDialog* dialog) {
            QTest::keyClicks(dialog->search_edit, self);
            // Takes the other way to accept, a double click on the item instead of the OK button.
            emit dialog->process_list->itemDoubleClicked(dialog->process_list->currentItem());
        });
        page.select_process_btn->click();
        QTRY_COMPARE(duplicate.count(), 1);
        // duplicate_detected carries the finished, translated message. The counts below confirm
        // that no row was added and no change reported, and the selection that the existing rule
        // was found at row 0.
        QCOMPARE(duplicate.at(0).at(0).toString(), QStringLiteral("Process %1 already exists. Edit the existing rule instead.").arg(self));
        QCOMPARE(page.tableWidget->rowCount(), 2);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(selected_rows(page), QSet<int>{0});

        // Cancel changes nothing.
        bool cancelled = false;
        on_next_picker(&page, [&](ProcessSelectDialog* dialog) {
            dialog->cancelButton->click();
            cancelled = true;
        });
        page.select_process_btn->click();
        // The lambda writes to cancelled by reference, so the test waits until it has run before
        // it goes on.
        QTRY_VERIFY(cancelled);
        QTRY_VERIFY(page.findChildren<ProcessListWorker*>().isEmpty());
        QCOMPARE(page.tableWidget->rowCount(), 2);
        QCOMPARE(changed.count(), 1);
    }

    void aFailedListOpensAnEmptyPickerThatOnlyCancels()
    {
        RoutingPage page;
        page.resize(1000, 700);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        page.load_rules(Json::array({rule("a.exe", "direct")}));
        QSignalSpy changed(&page, &RoutingPage::rules_changed);
        bool stayed_open = false;
        QString empty_text;
        on_next_picker(&page, [&](ProcessSelectDialog* dialog) {
            // The dialog is on screen at this point, so isVisible is meaningful; an empty string
            // here would mean the notice was not shown.
            empty_text = dialog->empty_label()->isVisible() ? dialog->empty_label()->text() : QString();
            // OK is pressed with nothing to choose and must not close the dialog. Cancel
            // afterwards is what ends the modal loop and lets the call below return.
            dialog->yesButton->click();
            stayed_open = dialog->isVisible();
            dialog->cancelButton->click();
        });
        // Calls the slot by its name, as a failed worker would lead to it. Page and test share a
        // thread, so the call is direct and comes back after the picker has closed; the results
        // can be checked at once.
        QMetaObject::invokeMethod(&page, "_on_processes_failed", Q_ARG(QString, QStringLiteral("no table")));
        QVERIFY(stayed_open);
        QCOMPARE(empty_text, QStringLiteral("No matching processes"));
        QCOMPARE(page.tableWidget->rowCount(), 1);
        QCOMPARE(changed.count(), 0);
    }

    void pickerFiltersAsTypedAndNeedsACurrentName()
    {
        ProcessSelectDialog dialog({"Chrome.exe", "code.exe", "steam.exe"});
        QCOMPARE(dialog.widget->width(), 520);
        QVERIFY(dialog.process_list->minimumHeight() >= 360);
        QCOMPARE(dialog.selected_process(), QStringLiteral("Chrome.exe"));  // first name current from the start

        struct Case { const char* keyword; QStringList listed; };
        // The keyword is trimmed, matched without case and found anywhere in the name. "E.EX" fits
        // Chrome.exe and code.exe, but not steam.exe, where an m stands before the dot.
        const Case cases[] = {
            {"  E.EX  ", {"Chrome.exe", "code.exe"}},
            {"STEAM", {"steam.exe"}},
            {"", {"Chrome.exe", "code.exe", "steam.exe"}},
            {"nothing", {}},
        };
        for (const Case& c : cases) {
            // Puts the current item on the last name first, so that finding the first match
            // current afterwards is the work of the filter and not a leftover.
            dialog.process_list->setCurrentRow(dialog.process_list->count() - 1);
            dialog.search_edit->setText(QString::fromLatin1(c.keyword));
            QStringList listed;
            for (int i = 0; i < dialog.process_list->count(); ++i)
                listed << dialog.process_list->item(i)->text();
            QCOMPARE(listed, c.listed);
            QCOMPARE(dialog.process_list->isHidden(), c.listed.isEmpty());
            QCOMPARE(dialog.empty_label()->isHidden(), !c.listed.isEmpty());
            // value(0) gives an empty string for an empty list, so the row without matches also
            // checks that no name is selected.
            QCOMPARE(dialog.selected_process(), c.listed.value(0));
        }

        dialog.search_edit->clear();
        // The dialog was never run modally, but accepting it still sets its result. Item 2 is
        // steam.exe because the cleared search lists all three names again.
        emit dialog.process_list->itemDoubleClicked(dialog.process_list->item(2));
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(dialog.selected_process(), QStringLiteral("steam.exe"));

        // OK needs a current name: an empty list or a keyword without a match keeps it open.
        ProcessSelectDialog none({});
        QVERIFY(!none.empty_label()->isHidden());
        QVERIFY(!none.validate());
        ProcessSelectDialog unmatched({"a.exe"});
        unmatched.search_edit->setText(QStringLiteral("zzz"));
        QVERIFY(!unmatched.validate());
        // Clearing the keyword brings the name back and makes it current again, so validate passes
        // without a click in the list.
        unmatched.search_edit->clear();
        QVERIFY(unmatched.validate());
        QCOMPARE(unmatched.selected_process(), QStringLiteral("a.exe"));
    }

    void namesTheImportRefusesAreRefusedHereFirst()
    {
        for (const auto& c : test::process_name_cases()) {
            // Used as the message of a failing check. Cut to 40 characters because a very long
            // name would flood the output.
            const QByteArray shown = c.name.left(40).toUtf8();
            RoutingPage page;
            page.add_btn->click();
            QSignalSpy changed(&page, &RoutingPage::rules_changed);
            page.process_editor(0)->setText(c.name);
            // The editor must hold the name exactly as given, even a refused one: it is marked,
            // not shortened or filtered.
            QCOMPARE(page.process_editor(0)->text(), c.name);
            // A new row is already empty, so setting an empty text changes nothing and emits
            // nothing. Other texts count as one change, refused names included.
            QVERIFY2(changed.count() == (c.name.isEmpty() ? 0 : 1), shown);
            const bool blank = c.name.trimmed().isEmpty();
            const Json rules = page.get_rules();
            // An allowed name is returned trimmed. A blank or refused one is missing from the
            // result altogether, so get_rules never passes on a name the import would reject.
            if (c.allowed) {
                QVERIFY2(rules.size() == 1, shown);
                QVERIFY2(rules[0]["process_name"][0] == std_of(c.name.trimmed()), shown);
            } else {
                QVERIFY2(rules.empty(), shown);
            }
            // A blank row is not a rule yet; a name no rule may carry is marked and explained.
            const bool refused = !c.allowed && !blank;
            QVERIFY2(page.process_editor(0)->isError() == refused, shown);
            QVERIFY2(page.invalid_name_hint()->isHidden() == !refused, shown);
            // The hint numbers rows from 1, so the sole row, index 0, is reported as 1.
            if (refused)
                QVERIFY2(page.invalid_name_hint()->text() ==
                             tr_in(QStringLiteral("en"), QStringLiteral("routing_invalid_name_hint"), {{QStringLiteral("rows"), QStringLiteral("1")}}),
                         shown);
        }
    }

    void refusedNamesFromTheConfigurationStayOutOfTheExport()
    {
        RoutingPage page;
        page.load_rules(Json::array({rule("ok.exe", "direct"), rule("C:\\Games\\game.exe", "direct"), rule("a:b", "aggregation")}));
        // Refused rules stay in the table where they can be corrected, and only get_rules leaves
        // them out. By key they sort as a:b, then the path, then ok.exe, which is why the hint
        // names rules 1 and 2.
        QCOMPARE(page.tableWidget->rowCount(), 3);
        COMPARE_JSON(page.get_rules(), Json::array({rule("ok.exe", "direct")}));
        // The rows are named; no parser's English words reach either language.
        QCOMPARE(page.invalid_name_hint()->text(),
                 QStringLiteral("Rule 1, 2 not saved: a process name cannot contain /, \\, : or NUL and is at most 260 characters."));
        set_language(QStringLiteral("zh"));
        page.retranslate_ui();
        QCOMPARE(page.invalid_name_hint()->text(),
                 QStringLiteral("第 1、2 条规则未保存：进程名不能包含 /、\\、: 或空字符，且最多 260 个字符。"));
        set_language(QStringLiteral("en"));

        // Every name the page keeps passes the import.
        RoutingPage all;
        // Puts the whole case list into one table, blank and refused names among them, so the
        // export has to pick out the usable ones itself.
        for (const auto& c : test::process_name_cases()) {
            all.add_btn->click();
            all.process_editor(all.tableWidget->rowCount() - 1)->setText(c.name);
        }
        // Goes through real text and back instead of handing over the JSON value, so what is
        // written and what is read are tested together.
        const Json imported = parse_routing_rules_backup(Json::parse(export_text(all)));
        COMPARE_JSON(imported, all.get_rules());
    }

    void editedRulesSurviveExportAndImport()
    {
        RoutingPage page;
        page.set_available_adapters(Json::array({"Wi-Fi 2", "eth0"}));
        // Sorting puts Old.exe in row 0 and steam.exe in row 1. nic_gone is not among the adapters
        // set above and must come through the round trip unchanged.
        page.load_rules(Json::array({rule("steam.exe", "nic_eth0"), rule("Old.exe", "nic_gone")}));
        page.add_btn->click();
        page.process_editor(2)->setText(QString::fromUtf8(" \xe5\x8e\x9f\xe7\xa5\x9e.exe "));
        // Looked up by tag, so the test does not depend on where the adapter stands in the list.
        // The row numbers stay those of adding until the edit of row 4 is finished and the table
        // is sorted.
        page.outbound_combo(2)->setCurrentIndex(page.outbound_combo(2)->findData("nic_Wi-Fi 2"));
        page.add_btn->click();
        page.process_editor(3)->setText(QStringLiteral("STEAM.EXE"));  // a duplicate: the first row wins
        page.add_btn->click();
        page.process_editor(4)->setText(QStringLiteral("cs2.exe"));
        page.outbound_combo(4)->setCurrentIndex(page.outbound_combo(4)->findData("direct"));
        emit page.process_editor(4)->editingFinished();
        const Json rules = page.get_rules();
        // Five rows give four rules, since STEAM.EXE has the same key as steam.exe and comes after
        // it.
        QCOMPARE(rules.size(), size_t(4));

        const std::string text = export_text(page);
        QVERIFY(text.ends_with("}\n"));
        const Json imported = parse_routing_rules_backup(Json::parse(text));
        COMPARE_JSON(imported, rules);
        RoutingPage other;
        other.load_rules(imported);
        COMPARE_JSON(other.get_rules(), rules);
        // The second page was never told of any adapters. Row 1 is Old.exe, behind cs2.exe, and
        // its combo still offers and selects the tag the rule came with.
        QCOMPARE(other.outbound_combo(1)->currentData().toString(), QStringLiteral("nic_gone"));
    }

    void everyControlIsNamedForAScreenReader()
    {
        // Repeated in both languages, because a name missing from one translation would not show
        // up in the other.
        for (const char* lang : {"en", "zh"}) {
            set_language(QString::fromLatin1(lang));
            RoutingPage page;
            page.resize(1000, 700);
            page.set_available_adapters(Json::array({"eth0"}));
            // The first two names are duplicates and the third is refused, so both hints are on
            // screen. With the blank row added next, the check meets the page with its rows in
            // each of these states.
            page.load_rules(Json::array({rule("a.exe", "nic_eth0"), rule("A.EXE", "direct"), rule("C:\\x.exe", "direct")}));
            page.add_btn->click();
            page.show();
            QVERIFY(QTest::qWaitForWindowExposed(&page));
            const QStringList page_problems = test::accessibility_problems(&page);
            QVERIFY2(page_problems.isEmpty(), qPrintable(page_problems.join(u'\n')));
            // The combo has no label of its own; its spoken name is the translated title of the
            // outbound column.
            QCOMPARE(page.outbound_combo(0)->accessibleName(), brinova::tr(QStringLiteral("routing_col_nic")));

            ProcessSelectDialog dialog({"a.exe", "b.exe"});
            dialog.show();
            QVERIFY(QTest::qWaitForWindowExposed(&dialog));
            const QStringList dialog_problems = test::accessibility_problems(&dialog);
            QVERIFY2(dialog_problems.isEmpty(), qPrintable(dialog_problems.join(u'\n')));
        }
    }

    void manyRulesGetWidgetsOnlyWhereTheyAreSeen()
    {
        const int n = int(MAX_ROUTING_RULES);
        Json rules = Json::array();
        // Names are numbered downwards from n, so loading has real sorting to do. The outbound
        // alternates and is never aggregation, which the change count further down relies on.
        for (int i = 0; i < n; ++i)
            rules.push_back(rule(("p" + std::to_string(n - i) + ".exe").c_str(), i % 2 ? "direct" : "nic_eth0"));
        RoutingPage page;
        page.resize(900, 700);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        const auto live_editors = [&] {
            // Widgets released with deleteLater still exist until their delete event is handled.
            // Sending those events first makes the count show the widgets really in use.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return int(page.tableWidget->findChildren<kit::LineEdit*>().size());
        };
        QSignalSpy changed(&page, &RoutingPage::rules_changed);
        page.load_rules(rules);
        QCOMPARE(page.tableWidget->rowCount(), n);
        // All n rows exist in the table, but editors are made just for those near the visible
        // part. Creating them for the whole list would break this bound.
        QVERIFY2(live_editors() < 100, qPrintable(QString::number(live_editors())));
        Json expected = rules;
        // Byte order equals key order here because the names are lower-case ASCII and all
        // different. It is text order, so p10.exe comes before p2.exe.
        std::sort(expected.begin(), expected.end(), [](const Json& a, const Json& b) {
            return a["process_name"][0].get<std::string>() < b["process_name"][0].get<std::string>();
        });
        COMPARE_JSON(page.get_rules(), expected);

        // Scrolling brings widgets to the rows that come on screen; the count stays bounded.
        auto* bar = page.tableWidget->verticalScrollBar();
        for (int step = 1; step <= 10; ++step) {
            // Scrolls down in tenths, and events are processed after each step so the page can
            // create the widgets for the rows that came into view. Step 10 lands exactly on the
            // maximum.
            bar->setValue(bar->maximum() * step / 10);
            QApplication::processEvents();
        }
        const int last_row = n - 1;
        // Asks the table itself, not process_editor, so the answer shows that scrolling alone gave
        // the last row its widget.
        QVERIFY(page.tableWidget->cellWidget(last_row, RoutingPage::COL_PROCESS));
        QVERIFY2(live_editors() <= 300, qPrintable(QString::number(live_editors())));

        // What is typed lives in the rule, not in the widget: it survives the widget.
        page.process_editor(last_row)->setText(QStringLiteral("a-renamed.exe"));
        page.outbound_combo(last_row)->setCurrentIndex(0);
        QCOMPARE(changed.count(), 2);
        bar->setValue(0);
        QApplication::processEvents();
        // Going by twentieths, this stops halfway down; the jump to the end then brings the last
        // row back after a long time out of view. Its text and tag must come from the stored rule,
        // whatever became of the old widget.
        for (int step = 1; step <= 10; ++step) {  // far away and back
            bar->setValue(bar->maximum() * step / 20);
            QApplication::processEvents();
        }
        bar->setValue(bar->maximum());
        QApplication::processEvents();
        QCOMPARE(page.process_editor(last_row)->text(), QStringLiteral("a-renamed.exe"));
        QCOMPARE(page.outbound_combo(last_row)->currentData().toString(), QStringLiteral("aggregation"));
        // get_rules sorts what it returns without moving the rows, so the last row of the table is
        // the first rule here.
        COMPARE_JSON(page.get_rules()[0], rule("a-renamed.exe", "aggregation"));

        // A duplicate far from the screen is marked on the widget it gets later.
        page.process_editor(0)->setText(QStringLiteral("A-RENAMED.EXE"));
        // The bar still stands at its maximum, so row 0 was off screen when its name was set
        // above. The hint has to take the whole list into account, not the rows that have widgets.
        QVERIFY(page.duplicate_hint()->isVisible());
        bar->setValue(bar->maximum());
        QApplication::processEvents();
        QVERIFY(page.process_editor(last_row)->isError());

        // At the limit no rule is added, and the count says why.
        QCOMPARE(page.rule_count_label()->text(), QStringLiteral("%1 rule(s), the most allowed").arg(n));
        QVERIFY(!page.add_btn->isEnabled());
        QVERIFY(!page.select_process_btn->isEnabled());
        // A disabled button ignores click(), so the signal is sent directly. This shows that the
        // page checks the limit itself and does not rely on the button's state.
        emit page.add_btn->clicked();
        QCOMPARE(page.tableWidget->rowCount(), n);
        page.tableWidget->selectRow(5);
        page.remove_btn->click();
        QCOMPARE(page.tableWidget->rowCount(), n - 1);
        QVERIFY(page.add_btn->isEnabled());
        QCOMPARE(page.rule_count_label()->text(), QStringLiteral("%1 rule(s)").arg(n - 1));

        // Removing them all at once leaves an empty table and no widget behind.
        page.tableWidget->selectAll();
        page.remove_btn->click();
        QCOMPARE(page.tableWidget->rowCount(), 0);
        // Counted after pending deletions have been carried out, so an editor still kept for a
        // removed row would show up.
        QCOMPARE(live_editors(), 0);
    }

    void shutdownEndsEveryCallbackOnce()
    {
        RoutingPage page;
        page.load_rules(Json::array({rule("b.exe", "direct"), rule("c.exe", "direct")}));
        QSignalSpy changed(&page, &RoutingPage::rules_changed);
        // A list still being read when the page shuts down never reaches it.
        page.select_process_btn->click();
        page.prepare_for_shutdown();
        // The worker object may still exist and wait for its deletion, but its thread must have
        // ended by the time prepare_for_shutdown returns.
        QVERIFY(page.findChildren<ProcessListWorker*>().size() <= 1);
        for (auto* w : page.findChildren<ProcessListWorker*>())
            QVERIFY(!w->isRunning());
        // The second call must be harmless, as the page has already let go of its worker.
        page.prepare_for_shutdown();
        // a.exe would sort before b.exe, so a live page would emit a change and move this row to
        // 0. After shutdown the editor still accepts the text, but the page no longer reacts to
        // it.
        page.process_editor(1)->setText(QStringLiteral("a.exe"));
        emit page.process_editor(1)->editingFinished();
        page.outbound_combo(0)->setCurrentIndex(0);
        // Leaves time for anything still queued, such as a finished process list, to arrive before
        // the counts are checked.
        QTest::qWait(50);
        QCOMPARE(changed.count(), 0);
        QCOMPARE(page.process_editor(1)->text(), QStringLiteral("a.exe"));  // not sorted
        // Searched from the window, as on_next_picker does, so a picker opened late would be found
        // here.
        QVERIFY(page.window()->findChildren<ProcessSelectDialog*>().isEmpty());
    }
};

QTEST_MAIN(RoutingPageTest)
#include "routing_page_qtest.moc"

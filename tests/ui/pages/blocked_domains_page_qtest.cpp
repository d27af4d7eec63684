// The blocked-domain page over the process-wide tracker: what the tracker holds
// (read from its file, or confirmed by a real verification over loopback) shows
// up row by row, and every edit reaches the tracker and its file at once.
#include "support/accessibility_check.h"
#include "support/blocking_runner.h"
#include "support/temp_home.h"

#include "ui/i18n.h"
#include "ui/kit/fluent_label.h"
#include "ui/kit/push_button.h"
#include "ui/kit/table_widget.h"
#include "ui/pages/blocked_domains_page.h"
#include "utils/blocked_domain_tracker.h"
#include "utils/json_writer.h"
#include "utils/task_spawner.h"

#include <QApplication>
#include <QDateTime>
#include <QHeaderView>
#include <QNetworkInterface>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTimer>
#include <QtTest>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using brinova::BlockedDomainsPage;
using brinova::get_tracker;

namespace {

// A snapshot of one table row as the user sees it. The button still belongs to the table's cell
// widget, so the pointer is good only while the page keeps that widget; the two texts are copies
// and outlive it.
struct Row {
    QString nic;
    QString text;
    brinova::kit::PushButton* remove = nullptr;
};

// Reads the widgets in the cells, not the tracker, so a row without widgets gives empty strings
// and a null button. That suits the short lists used here.
QList<Row> rows_of(const BlockedDomainsPage& page)
{
    QList<Row> rows;
    auto* table = page.tableWidget;
    for (int r = 0; r < table->rowCount(); ++r) {
        Row row;
        if (auto* nic = qobject_cast<QLabel*>(table->cellWidget(r, BlockedDomainsPage::COL_NIC)))
            row.nic = nic->text();
        if (auto* text = qobject_cast<QLabel*>(table->cellWidget(r, BlockedDomainsPage::COL_DOMAIN)))
            row.text = text->text();
        // The button is a child of the cell's widget and not the cell widget itself, hence the
        // search below the holder.
        if (QWidget* holder = table->cellWidget(r, BlockedDomainsPage::COL_ACTION))
            row.remove = holder->findChild<brinova::kit::PushButton*>();
        rows << row;
    }
    return rows;
}

// Matches the adapter exactly and the domain up to the " (" that opens the status, so "a.example"
// does not match a row reading "a.example.org (Permanent)". The result points into the given list
// and dangles once that list is reassigned; null means no such row.
const Row* find_row(const QList<Row>& rows, const QString& nic, const QString& domain)
{
    for (const Row& row : rows) {
        if (row.nic == nic && row.text.startsWith(domain + QStringLiteral(" (")))
            return &row;
    }
    return nullptr;
}

// Parses the file afresh on each call, so a check sees what is on disk at that moment and not what
// the tracker holds in memory.
brinova::ordered_json file_contents()
{
    std::ifstream in(get_tracker().persist_file());
    return brinova::ordered_json::parse(in);
}

bool file_lists(const std::string& nic, const std::string& domain)
{
    const auto doc = file_contents();
    // The adapter is looked up first because the document is const here, and indexing a const
    // document by a missing key is not allowed. An adapter that is absent therefore simply counts
    // as not listing the domain.
    return doc.contains(nic) && doc[nic].contains(domain);
}

// An engine loop as the tracker sees it, run on a thread of its own.
class ThreadLoop : public brinova::TaskSpawner {
public:
    // The thread enters run() while the constructor is still going, before the pool exists. That
    // works because tasks come in only through the finished object.
    ThreadLoop() : _guard(_context.get_executor()), _thread([this] { _context.run(); }) {}
    ~ThreadLoop() override
    {
        // Dropping the guard and stopping the context makes run() return without waiting for
        // queued work. The join must come before the members go, since destroying a std::thread
        // that is still joinable ends the process.
        _guard.reset();
        _context.stop();
        _thread.join();
    }
    asio::any_io_executor executor() override { return _context.get_executor(); }
    // The completion handler swallows the exception pointer, so a task that throws ends quietly
    // instead of throwing out of run() on the loop's thread.
    void spawn(asio::awaitable<void> task) override { asio::co_spawn(_context, std::move(task), [](std::exception_ptr) {}); }
    asio::awaitable<void> run_blocking_call(std::function<void()> call) override
    {
        // The call runs on the pool's single thread, which keeps the loop free for its coroutines
        // and lets blocking calls run one at a time.
        return brinova::test::run_blocking_on(_pool.get_executor(), std::move(call));
    }
    // Lets the test's thread hand work to the loop; the function then runs on the loop's thread,
    // so what it captures by reference must outlive the loop.
    template <typename Fn>
    void post(Fn fn) { asio::post(_context, std::move(fn)); }

private:
    asio::io_context _context;
    // Keeps run() from returning while there is nothing to do. It must be declared between the
    // context it refers to and the thread, which would otherwise find an idle context and could
    // finish at once.
    asio::executor_work_guard<asio::io_context::executor_type> _guard;
    std::thread _thread;
    asio::thread_pool _pool{1};  // goes before the loop: its calls end on it
};

}  // namespace

// The slots run in the order they are declared and share one tracker, so each starts from what the
// one before left. The removal test empties the tracker, and the two verification tests after it
// rely on that.
class BlockedDomainsPageTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        brinova::set_language(QStringLiteral("en"));
        // The tracker reads its file once, when it is first asked for: lay the
        // file down first. Instants are expiry times, a little beyond whole units.
        const double now = static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
        brinova::ordered_json doc;
        // Domains go in unsorted so that the page's sorting shows. The spare 0.9 matters once
        // fractions are cut: 119.9 seconds read as 1m until less than 60 are left, so the text
        // holds for almost a minute of test time.
        doc["eth-a"]["b.example"] = now + 119.9;
        doc["eth-a"]["a.example"] = now + 1799.9;
        doc["eth-b"]["c.example"] = now + 30.9;
        doc["eth-b"]["a.example"] = now + 1799.9;
        doc["eth-b"]["gone.example"] = now - 5;
        doc["eth-c"] = brinova::ordered_json::object();
        const fs::path folder = fs::path(qEnvironmentVariable("HOME").toStdString()) / ".brinova";
        fs::create_directories(folder);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the tracker is asked for below.
        std::ofstream(folder / "blocked_domains.json") << brinova::dump_json(doc);
        QCOMPARE(QString::fromStdString(get_tracker().persist_file().string()),
                 QString::fromStdString((folder / "blocked_domains.json").string()));
    }

    void status_text_follows_the_time_left()
    {
        struct Case {
            const char* lang;
            bool expiry;
            int seconds;
            const char* expected;
        };
        // Minutes are cut, not rounded: 1799 / 60 gives 29 and 119 / 60 gives 1. The unit changes
        // between 60 and 59 seconds, and without expiry the seconds play no part.
        const Case cases[] = {
            {"en", false, 1799, "Permanent"},   {"en", false, 0, "Permanent"},
            {"en", true, 1799, "Recover in 29m"}, {"en", true, 119, "Recover in 1m"},
            {"en", true, 60, "Recover in 1m"},   {"en", true, 59, "Recover in 59s"},
            {"en", true, 0, "Recover in 0s"},    {"zh", true, 600, "10 分后恢复"},
            {"zh", true, 7, "7 秒后恢复"},       {"zh", false, 7, "永久拦截"},
        };
        for (const Case& c : cases) {
            brinova::set_language(QString::fromLatin1(c.lang));
            QCOMPARE(BlockedDomainsPage::status_text(c.expiry, c.seconds), QString::fromUtf8(c.expected));
        }
        // The slots that follow compare English text.
        brinova::set_language(QStringLiteral("en"));
    }

    void lists_every_adapter_and_domain_in_the_trackers_order()
    {
        BlockedDomainsPage page;
        page.resize(780, 540);
        page.show();
        QVERIFY(page.tableWidget->isVisible());
        QVERIFY(!page._empty_hint->isVisible());

        const QList<Row> rows = rows_of(page);
        // Five domains were written under two adapters, and one of them had already lapsed, which
        // leaves four. Nothing calls _load_data() here: creating and showing the page is enough to
        // fill it.
        QCOMPARE(rows.size(), 4);
        // Adapters in first-recorded order, each one's domains sorted; the
        // lapsed entry and the adapter without entries are left out.
        QCOMPARE(rows[0].nic, QStringLiteral("eth-a"));
        QCOMPARE(rows[0].text, QStringLiteral("a.example (Recover in 29m)"));
        QCOMPARE(rows[1].nic, QStringLiteral("eth-a"));
        QCOMPARE(rows[1].text, QStringLiteral("b.example (Recover in 1m)"));
        QCOMPARE(rows[2].nic, QStringLiteral("eth-b"));
        QCOMPARE(rows[2].text, QStringLiteral("a.example (Recover in 29m)"));
        QCOMPARE(rows[3].nic, QStringLiteral("eth-b"));
        // This entry started with 30.9 seconds, so its text depends on how long the run has taken;
        // whole seconds from 30 down to 0 are accepted.
        QVERIFY2(QRegularExpression(QStringLiteral("^c\\.example \\(Recover in ([0-9]|[12][0-9]|30)s\\)$"))
                     .match(rows[3].text)
                     .hasMatch(),
                 qPrintable(rows[3].text));
        for (const Row& row : rows) {
            QVERIFY(row.remove);
            QCOMPARE(row.remove->text(), QStringLiteral("Remove this domain"));
        }
        for (int r = 0; r < page.tableWidget->rowCount(); ++r)
            QCOMPARE(page.tableWidget->rowHeight(r), BlockedDomainsPage::ROW_HEIGHT);

        // With expiry off every entry is permanent, whatever time it has left.
        get_tracker().set_use_expiry(false);
        page._load_data();
        for (const Row& row : rows_of(page))
            QVERIFY2(row.text.endsWith(QStringLiteral(" (Permanent)")), qPrintable(row.text));
        // The tracker outlives this page, so the setting goes back for the slots that follow.
        get_tracker().set_use_expiry(true);

        const QStringList problems = brinova::test::accessibility_problems(&page);
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
    }

    void a_remove_button_removes_its_own_pair_from_tracker_and_file()
    {
        BlockedDomainsPage page;
        page.show();
        QList<Row> rows = rows_of(page);
        const Row* shared = find_row(rows, QStringLiteral("eth-a"), QStringLiteral("a.example"));
        QVERIFY(shared);
        // The row found above is used before the list is read again, because the assignment below
        // invalidates the pointer.
        QTest::mouseClick(shared->remove, Qt::LeftButton);

        // The same domain on the other adapter stays, in the page, the tracker and the file.
        rows = rows_of(page);
        QVERIFY(!find_row(rows, QStringLiteral("eth-a"), QStringLiteral("a.example")));
        QVERIFY(find_row(rows, QStringLiteral("eth-b"), QStringLiteral("a.example")));
        // No save() comes between the click and these reads, so the removal itself must have
        // written the file.
        QVERIFY(!file_lists("eth-a", "a.example"));
        QVERIFY(file_lists("eth-b", "a.example"));
        QVERIFY(file_lists("eth-a", "b.example"));

        // The list changes under the page (an entry lapses): a button still
        // removes the pair it was built for, not whatever sits at its row now.
        const Row* last = find_row(rows, QStringLiteral("eth-b"), QStringLiteral("c.example"));
        QVERIFY(last);
        auto* last_button = last->remove;
        // Changes the tracker behind the page's back. The clicked button sits in row 2, while its
        // pair has moved up to second place in the tracker, so a lookup by row number would miss
        // it.
        get_tracker().remove_domain("eth-a", "b.example");
        QTest::mouseClick(last_button, Qt::LeftButton);
        const auto left = get_tracker().all_blocked();
        QCOMPARE(left.size(), size_t{1});
        QCOMPARE(left[0].first, std::string("eth-b"));
        QCOMPARE(left[0].second, std::vector<std::string>{"a.example"});
        QVERIFY(!file_lists("eth-b", "c.example"));
        // The click reloads the whole list, so the row of the pair removed behind the page
        // disappears as well.
        QCOMPARE(rows_of(page).size(), 1);

        // Removing a pair that is already gone changes nothing.
        get_tracker().remove_domain("eth-b", "a.example");
        // The table still shows the stale row, so its button exists and can be triggered by name
        // without a mouse event. The page must reload even though there was nothing to remove, or
        // the hint would stay hidden.
        QMetaObject::invokeMethod(page.tableWidget->cellWidget(0, BlockedDomainsPage::COL_ACTION)
                                      ->findChild<brinova::kit::PushButton*>(),
                                  "click");
        QVERIFY(get_tracker().all_blocked().empty());
        QVERIFY(page._empty_hint->isVisible());
        QVERIFY(!page.tableWidget->isVisible());
    }

    void confirmed_failures_appear_and_lock_follows_acceleration()
    {
        // A real verification: the failed adapter's domain is reached through
        // the other (loopback) adapter four times out of five.
        QTcpServer server;
        // No port is given, so the system picks a free one. The server only has to listen: the
        // system completes incoming connections without the test accepting them.
        QVERIFY(server.listen(QHostAddress::LocalHost));
        const int port = server.serverPort();
        brinova::SelectedNic failed;
        failed.name = "wan-1";
        failed.ip = "127.0.0.1";
        brinova::SelectedNic other;
        other.name = "wan-2";
        other.ip = "127.0.0.1";
        other.index = QNetworkInterface::interfaceIndexFromName(QStringLiteral("lo"));
        // The lookup gives 0 when there is no interface of that name, so a system without "lo"
        // stops here and not in a timeout later.
        QVERIFY(other.index > 0);

        BlockedDomainsPage page;
        page.resize(780, 540);
        page.show();
        QVERIFY(page._empty_hint->isVisible());

        // Acceleration runs: controls locked, and the page reloads by itself.
        page.set_controls_enabled(false);
        QVERIFY(!page._clear_all_btn->isEnabled());
        QVERIFY(!page._refresh_btn->isEnabled());
        QVERIFY(!page.tableWidget->isEnabled());
        QVERIFY(page._auto_refresh_timer->isActive());
        QCOMPARE(page._auto_refresh_timer->interval(), 3000);

        get_tracker().set_enabled(true);
        {
            // The loop lives in a block of its own so that its thread is joined before the tracker
            // is switched off and before the locals captured by reference go away.
            ThreadLoop loop;
            loop.post([&] {
                get_tracker().on_connect_failure("wan-1", "127.0.0.1", port, failed, {failed, other}, loop);
            });
            // Four tests a second apart, then the next automatic reload shows it.
            QTRY_COMPARE_WITH_TIMEOUT(rows_of(page).size(), 1, 15000);
        }
        get_tracker().set_enabled(false);
        QList<Row> rows = rows_of(page);
        QCOMPARE(rows[0].nic, QStringLiteral("wan-1"));
        // The text 29m stands for 1740 to 1799 seconds left, which leaves the new entry up to a
        // minute between being recorded and being read.
        QCOMPARE(rows[0].text, QStringLiteral("127.0.0.1 (Recover in 29m)"));
        // Every remove button follows the locked table.
        QVERIFY(!rows[0].remove->isEnabled());

        // Hidden, the ticks read nothing.
        page.hide();
        get_tracker().remove_domain("wan-1", "127.0.0.1");
        // Fires the timer's signal on the spot instead of waiting three seconds. The tracker no
        // longer has the pair, so a row count still at 1 proves that the tick did not reload.
        QVERIFY(QMetaObject::invokeMethod(page._auto_refresh_timer, "timeout", Qt::DirectConnection));
        QCOMPARE(page.tableWidget->rowCount(), 1);

        // Acceleration stops: timer off, list reloaded once, controls back.
        page.show();
        page.set_controls_enabled(true);
        QVERIFY(!page._auto_refresh_timer->isActive());
        QVERIFY(page._clear_all_btn->isEnabled());
        QVERIFY(page.tableWidget->isEnabled());
        QCOMPARE(page.tableWidget->rowCount(), 0);
        QVERIFY(page._empty_hint->isVisible());
    }

    void clear_all_empties_tracker_and_file()
    {
        get_tracker().set_enabled(true);
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        brinova::SelectedNic failed;
        failed.name = "wan-1";
        brinova::SelectedNic other;
        other.name = "wan-2";
        other.ip = "127.0.0.1";
        other.index = QNetworkInterface::interfaceIndexFromName(QStringLiteral("lo"));
        {
            ThreadLoop loop;
            loop.post([&] {
                get_tracker().on_connect_failure("wan-1", "127.0.0.1", server.serverPort(), failed, {failed, other}, loop);
            });
            // Waits on the tracker directly, as there is no page yet; the page is created later
            // and finds the entry already there.
            QTRY_VERIFY_WITH_TIMEOUT(!get_tracker().all_blocked().empty(), 15000);
        }
        get_tracker().set_enabled(false);
        // Writes the file explicitly, so the check below does not depend on when a confirmed entry
        // is saved.
        get_tracker().save();
        QVERIFY(file_lists("wan-1", "127.0.0.1"));

        BlockedDomainsPage page;
        page.show();
        QCOMPARE(page.tableWidget->rowCount(), 1);
        QTest::mouseClick(page._clear_all_btn, Qt::LeftButton);
        QVERIFY(get_tracker().all_blocked().empty());
        // The file must still be there and parse, only with nothing in it; clearing does not mean
        // deleting it.
        QVERIFY(file_contents().empty());
        QVERIFY(page._empty_hint->isVisible());
        QVERIFY(!page.tableWidget->isVisible());
        const QStringList problems = brinova::test::accessibility_problems(&page);
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
    }

    void a_language_switch_retitles_the_page_at_once()
    {
        BlockedDomainsPage page;
        page.show();
        brinova::set_language(QStringLiteral("zh"));
        // The page is told to update its texts here, and the checks follow without a reload or a
        // pass through the event loop.
        page.retranslate_ui();
        QCOMPARE(page._title->text(), QStringLiteral("单网卡被墙域名"));
        QCOMPARE(page._clear_all_btn->text(), QStringLiteral("清空全部"));
        QCOMPARE(page._refresh_btn->text(), QStringLiteral("刷新"));
        QCOMPARE(page._empty_hint->text(), brinova::tr(QStringLiteral("blocked_no_data")));
        QCOMPARE(page.tableWidget->horizontalHeaderItem(BlockedDomainsPage::COL_NIC)->text(), QStringLiteral("网卡"));
        QCOMPARE(page.tableWidget->horizontalHeaderItem(BlockedDomainsPage::COL_DOMAIN)->text(), QStringLiteral("目标地址"));
        // The button column has a header item with an empty text, so the item must exist even
        // though it shows nothing.
        QCOMPARE(page.tableWidget->horizontalHeaderItem(BlockedDomainsPage::COL_ACTION)->text(), QString());
        brinova::set_language(QStringLiteral("en"));
    }
};

int main(int argc, char** argv)
{
    // The tracker's file and the language setting live in a home of the test's own.
    brinova::test::TempHome home;
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString((home.path() / ".config").string()));
    // The environment is set before the application and the first use of the tracker. The home is
    // declared first and so is destroyed last, after the test object and the application.
    QApplication app(argc, argv);
    BlockedDomainsPageTest test;
    // The result is the number of failed tests, so the process exits with 0 only when all of them
    // passed.
    return QTest::qExec(&test, argc, argv);
}

#include "blocked_domains_page_qtest.moc"

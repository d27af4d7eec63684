// The main window's blocked-domain window, routing-rule backup and network
// check hand-off, in a home of the test's own: what the user sees and what
// ends up in the files.
#include "app/acceleration_test_support.h"
#include "support/accessibility_check.h"
#include "support/ipv4_list.h"
#include "support/saves_settled.h"
#include "support/temp_home.h"

#include "ui/blocked_domains_window.h"
#include "ui/i18n.h"
#include "ui/kit/combo_box.h"
#include "ui/kit/fluent_label.h"
#include "ui/kit/info_bar.h"
#include "ui/kit/mask_dialog.h"
#include "ui/kit/push_button.h"
#include "ui/kit/table_widget.h"
#include "ui/kit/title_bar.h"
#include "ui/main_window.h"
#include "ui/pages/blocked_domains_page.h"
#include "ui/pages/routing_page.h"
#include "ui/pages/settings_page.h"
#include "ui/pages/tools_page.h"
#include "utils/blocked_domain_tracker.h"
#include "utils/config_manager.h"
#include "utils/json_writer.h"
#include "utils/routing_backup_file.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QSettings>
#include <QStandardPaths>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace fs = std::filesystem;
using namespace brinova;

namespace {

// Binary mode keeps CR LF pairs as they are, which the export test looks for. A file that cannot
// be opened reads as an empty string.
std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Reads HOME at each call, so the paths follow the home that main() sets up before any test runs.
fs::path home_dir()
{
    return fs::path(qEnvironmentVariable("HOME").toStdString());
}

fs::path config_file()
{
    return home_dir() / ".brinova" / "config.json";
}

// The name goes into a list of one. ordered_json keeps the keys in the order they are added here,
// so results can be compared with what the page returns.
ordered_json rule(const std::string& name, const std::string& outbound)
{
    ordered_json r;
    r["process_name"] = ordered_json::array({name});
    r["outbound"] = outbound;
    return r;
}

// The notifications of `window` whose content is `text`.
int bars_saying(MainWindow& window, const QString& text)
{
    // Compares the whole content, not a part of it. Bars from earlier steps that are still
    // children of the window count too, which is why a second equal export raises the count from 1
    // to 2.
    int n = 0;
    for (auto* bar : window.findChildren<kit::InfoBar*>())
        n += bar->content() == text ? 1 : 0;
    return n;
}

// Answers the next kit message box over `window` (yes or no), once it shows,
// and remembers its texts.
struct BoxAnswer {
    QString title;
    QString content;
    QString yes_text;
    bool seen = false;
    // Turns null once the timer has deleted itself, so cancel() may also be called after a box was
    // answered.
    QPointer<QTimer> poll;
    // Stops waiting when no box is expected to come.
    void cancel() { delete poll.data(); }
};

std::shared_ptr<BoxAnswer> answer_next_box(MainWindow& window, bool yes)
{
    // Shared between the caller and the timer's handler, so the record stays valid whichever of
    // them goes first.
    auto answer = std::make_shared<BoxAnswer>();
    auto* poll = new QTimer(&window);
    answer->poll = poll;
    // The box appears some time after the request, so a timer looks for it every 10 ms while the
    // test waits in an event loop. It has to be started before that wait, because nothing else
    // would answer the box.
    QObject::connect(poll, &QTimer::timeout, &window, [&window, poll, answer, yes] {
        auto* box = window.findChild<kit::MessageBox*>();
        if (!box || !box->isVisible())
            return;
        // Stopped before the click, so that an event loop entered by the click cannot run this
        // handler a second time. deleteLater() is used because the timer is still emitting the
        // signal that runs this code.
        poll->stop();
        poll->deleteLater();
        answer->seen = true;
        // The texts are copied before the click, since the box may close and go away because of
        // it.
        answer->title = box->titleLabel->text();
        answer->content = box->contentLabel->text();
        answer->yes_text = box->yesButton->text();
        (yes ? box->yesButton : static_cast<QPushButton*>(box->cancelButton))->click();
    });
    poll->start(10);
    return answer;
}

// Waits until the window has finished the backup act it was asked for: the
// start folder and an export's write come back from other threads, queued.
bool finished_backup(MainWindow& window)
{
    // Gives up after five seconds and returns false, which makes the caller's QVERIFY fail instead
    // of hanging.
    return QTest::qWaitFor([&window] { return !window._backup_busy; }, 5000);
}

}  // namespace

// Each test makes its own main window, but the interface language, the blocked-domain tracker and
// the files in the home folder are shared by the whole run. Qt Test runs the slots in the order
// they are declared, so a test that changes shared state puts it back or leaves it as later ones
// expect. The helpers before the slots section are ordinary members and are not run as tests.
class MainWindowBlockedBackupTest : public QObject {
    Q_OBJECT

    std::unique_ptr<MainWindow> make_window(AccelerationEngines engines = {})
    {
        auto window = std::unique_ptr<MainWindow>(create_main_window(std::move(engines)));
        window->show();
        return window;
    }

    // Puts the window's controller into a run of `mode` with scripted engines
    // (TUN: up to its start-up probe) and returns once it is there.
    static bool start_run(MainWindow& window, const QString& mode)
    {
        AccelerationController& c = window.controller();
        // Makes the controller believe it has administrator rights, whatever the test process
        // really has. stop_all() lifts the override again.
        AccelerationController::override_admin_rights(true);
        // Replaces the machine's real adapters with a single made-up one, so the run does not
        // depend on the host's network.
        window._adapters.clear();
        AdapterInfo eth;
        eth.index = 2;
        eth.alias = "eth0";
        eth.ipv4 = brinova::test::ipv4s("10.0.0.2");
        window._adapters.push_back(eth);
        // Has to match the alias above, so that the made-up adapter is also the one the user has
        // ticked.
        window._checked_aliases = {QStringLiteral("eth0")};
        c.on_mode_changed(mode);
        c.on_engine_toggled(true);
        // The two modes are ready at different points: TUN as soon as its kernel is, proxy when
        // the engine is shown as on and no transition is still open. After ten seconds the wait
        // ends with false.
        return QTest::qWaitFor([&] { return mode == "tun" ? c.tun_kernel_ready() : c.engine_shown() && !c.transition_open(); },
                               10000);
    }
    static bool stop_all(MainWindow& window, test::TunScript* tun = nullptr)
    {
        // Lets the scripted TUN side go on before shutdown is asked for, so that the workers are
        // not left waiting for the script.
        if (tun)
            tun->let_go();
        window.shutdown_backend_workers();
        // The shutdown finishes in the background, so its end is awaited. The rights override is
        // lifted only afterwards, and also when the wait fails.
        const bool done = QTest::qWaitFor([&] { return window.controller().shutdown_done(); }, 30000);
        AccelerationController::override_admin_rights(std::nullopt);
        return done;
    }

private slots:
    void initTestCase()
    {
        // The tests compare English texts, so the language is fixed here, and tests that change it
        // switch back to English.
        set_language(QStringLiteral("en"));
        // The tracker reads its file when the first window asks for it.
        const double now = static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
        // Times are in seconds since the epoch. 1799.9 s is just under half an hour, so the list
        // reads "29m" from the start instead of changing from 30 to 29 while a test runs. The same
        // domain is stored under both wan0 and wan1, to show later that a removal concerns one
        // adapter only.
        ordered_json doc;
        doc["wan0"]["blocked.example"] = now + 1799.9;
        doc["wan0"]["other.example"] = now + 1799.9;
        doc["wan1"]["blocked.example"] = now + 1799.9;
        fs::create_directories(home_dir() / ".brinova");
        std::ofstream(home_dir() / ".brinova" / "blocked_domains.json") << dump_json(doc);
        // The backup tests write their files here, and the export test expects this folder to be
        // proposed.
        fs::create_directories(home_dir() / "Documents");
    }

    // ---- blocked-domain window -------------------------------------------------

    void one_window_lists_the_trackers_entries_and_removal_reaches_the_file()
    {
        auto window = make_window();
        // The blocked-domain window does not exist until it is first asked for.
        QVERIFY(!window->_blocked_domains_dialog);
        // Emitting the page's signal takes the same route as the user's request, without looking
        // for the button.
        emit window->settings_page->blocked_domains_requested();
        // QPointers, because the end of the test checks that both objects are really destroyed and
        // plain pointers could not tell.
        QPointer<QWidget> dialog = window->_blocked_domains_dialog;
        QPointer<BlockedDomainsPage> page = window->blocked_page.data();
        QVERIFY(dialog && page);
        QVERIFY(dialog->isVisible());
        // A top-level window of its own, not a child of the main window.
        QVERIFY(!dialog->parent());
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Per-NIC Blocked Domains"));
        QCOMPARE(dialog->minimumSize(), QSize(680, 480));
        QCOMPARE(dialog->size(), QSize(780, 580));
        auto* host = qobject_cast<BlockedDomainsWindow*>(dialog.data());
        QVERIFY(host);
        // The title bar lies over the window's content area, so the top margin has to keep its
        // height free for it.
        QCOMPARE(dialog->layout()->contentsMargins(), QMargins(0, host->titleBar->height(), 0, 0));
        QCOMPARE(dialog->layout()->count(), 1);
        QCOMPARE(dialog->layout()->itemAt(0)->widget(), page.data());
        // Three rows for the three pairs of adapter and domain written in initTestCase().
        QCOMPARE(page->tableWidget->rowCount(), 3);

        // A second request keeps the window and reads the list afresh.
        get_tracker().remove_domain("wan0", "other.example");
        emit window->settings_page->blocked_domains_requested();
        QCOMPARE(window->_blocked_domains_dialog.data(), dialog.data());
        QCOMPARE(window->blocked_page.data(), page.data());
        QCOMPARE(page->tableWidget->rowCount(), 2);

        // The remove button of wan1's row: gone from the tracker and its file,
        // wan0's entry for the same domain stays.
        for (int r = 0; r < page->tableWidget->rowCount(); ++r) {
            // The click takes the row out of the table during the loop, so rowCount() is asked
            // again on each pass. Only one row belongs to wan1, so the row that moves up into its
            // place may be passed over.
            auto* nic = qobject_cast<QLabel*>(page->tableWidget->cellWidget(r, BlockedDomainsPage::COL_NIC));
            if (nic->text() == QStringLiteral("wan1"))
                page->tableWidget->cellWidget(r, BlockedDomainsPage::COL_ACTION)->findChild<kit::PushButton*>()->click();
        }
        QCOMPARE(page->tableWidget->rowCount(), 1);
        // Read straight after the click, with no wait: the tracker must already have written the
        // removal to its file.
        const ordered_json stored = ordered_json::parse(read_file(get_tracker().persist_file()));
        QVERIFY(!stored.contains("wan1"));
        QVERIFY(stored["wan0"].contains("blocked.example"));
        const auto listing = get_tracker().all_blocked();
        QCOMPARE(listing.size(), size_t{1});
        QCOMPARE(listing[0].first, std::string("wan0"));

        const QStringList problems = test::accessibility_problems(dialog.data());
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));

        // Closing forgets window and page; both are destroyed.
        QVERIFY(dialog->close());
        // The main window's own pointers are empty as soon as close() returns, while the objects
        // go a little later through the event loop. That is why the dialog is polled below. The
        // page is gone together with it.
        QVERIFY(!window->_blocked_domains_dialog);
        QVERIFY(!window->blocked_page);
        QTRY_VERIFY(!dialog);
        QVERIFY(!page);
    }

    void the_lock_follows_acceleration_across_windows()
    {
        // Only the proxy side is scripted. The TUN script is null because this test starts no TUN
        // run.
        auto script = std::make_shared<test::EngineScript>();
        auto window = make_window(test::scripted_engines(script, nullptr));
        // Opened before acceleration starts, so the first checks show an open page being locked
        // while the user looks at it.
        emit window->settings_page->blocked_domains_requested();
        BlockedDomainsPage* page = window->blocked_page;
        QVERIFY(page->_clear_all_btn->isEnabled());

        QVERIFY(start_run(*window, QStringLiteral("proxy")));
        QVERIFY(!page->_clear_all_btn->isEnabled());
        QVERIFY(!page->tableWidget->isEnabled());
        // While locked, the page refreshes itself by timer, since the user cannot press its
        // refresh button.
        QVERIFY(page->_auto_refresh_timer->isActive());

        // Re-opened while acceleration runs: the new page starts locked.
        QPointer<QWidget> first = window->_blocked_domains_dialog;
        first->close();
        QTRY_VERIFY(!first);
        emit window->settings_page->blocked_domains_requested();
        // The earlier page was destroyed with its window, so the pointer has to be fetched again
        // before it is used.
        page = window->blocked_page;
        QVERIFY(page);
        QVERIFY(!page->_refresh_btn->isEnabled());
        QVERIFY(page->_auto_refresh_timer->isActive());

        // Turned off through the same call that started the run. The page must unlock once the
        // controller is idle, and its timer must stop.
        window->controller().on_engine_toggled(false);
        QVERIFY(QTest::qWaitFor([&] { return window->controller().state() == AccelerationController::State::idle; },
                                10000));
        QVERIFY(page->_refresh_btn->isEnabled());
        QVERIFY(!page->_auto_refresh_timer->isActive());

        // The window follows a material change made afterwards.
        auto* host = qobject_cast<BlockedDomainsWindow*>(window->_blocked_domains_dialog.data());
        window->_set_mica_effect_enabled(false);
        QVERIFY(!host->isMicaEffectEnabled());
        window->_set_mica_effect_enabled(true);
        QVERIFY(host->isMicaEffectEnabled());
        host->close();
    }

    void the_open_window_follows_language_and_tracker_switches()
    {
        auto window = make_window();
        emit window->settings_page->blocked_domains_requested();
        QPointer<QWidget> dialog = window->_blocked_domains_dialog;
        BlockedDomainsPage* page = window->blocked_page;
        // Works on the entry that the earlier tests left in the shared tracker: wan0 with
        // blocked.example.
        QVERIFY(page->tableWidget->rowCount() > 0);
        // Looks the cell up at each call, because a refreshed list may hold new labels.
        auto domain_text = [page](int row) {
            return qobject_cast<QLabel*>(page->tableWidget->cellWidget(row, BlockedDomainsPage::COL_DOMAIN))->text();
        };
        QVERIFY(domain_text(0).endsWith(QStringLiteral("(Recover in 29m)")));

        // The settings page has switched expiry off and saved: the list shows it.
        get_tracker().set_use_expiry(false);
        // Changing the tracker is only half of it: this signal is what makes the open list read
        // the tracker again.
        emit window->settings_page->blocked_domain_settings_changed();
        QVERIFY2(domain_text(0).endsWith(QStringLiteral("(Permanent)")), qPrintable(domain_text(0)));
        // The tracker is shared by the whole run, so expiry is switched back on for the tests that
        // follow.
        get_tracker().set_use_expiry(true);

        // Goes through the settings page's language box, picked by its stored value and not by
        // position, so the whole path from the user's choice to the open window is covered.
        window->settings_page->lang_combo->setCurrentIndex(window->settings_page->lang_combo->findData("zh"));
        QCOMPARE(dialog->windowTitle(), QStringLiteral("单网卡被墙域名"));
        QCOMPARE(page->_title->text(), QStringLiteral("单网卡被墙域名"));
        window->settings_page->lang_combo->setCurrentIndex(window->settings_page->lang_combo->findData("en"));
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Per-NIC Blocked Domains"));
        dialog->close();
    }

    // ---- routing rules backup ----------------------------------------------------

    void export_then_import_round_trips_the_rules()
    {
        auto window = make_window();
        // One rule for each kind of outbound used here, and one process name outside ASCII, so a
        // loss in encoding or order would show up.
        const ordered_json rules =
            ordered_json::array({rule("steam.exe", "nic_wan0"), rule("游戏.exe", "direct"), rule("z.exe", "aggregation")});
        window->routing_page->load_rules(rules);
        // The imported table is later compared with the page's own form of the rules, taken here,
        // and not with the input.
        const ordered_json shown = window->routing_page->get_rules();

        const QString chosen = QDir::home().filePath(QStringLiteral("Documents/backup.txt"));
        QString proposed;
        // Replaces the file dialog: it notes the path that was proposed and answers with another,
        // whose .txt ending the export has to change to .json.
        window->_ask_export_path = [&](QWidget*, const QString&, const QString& path, const QString&) {
            proposed = path;
            return chosen;
        };
        // The write may run a child process as the desktop's user: never on the interface thread.
        std::atomic<QThread*> wrote_on{nullptr};
        // Still does the real write and only notes the thread it runs on. The variable is atomic
        // because it is set on that thread and read on this one.
        window->_write_export = [&wrote_on](const QString& path, const ordered_json& list, const QDateTime& when,
                                            QString* error) {
            wrote_on = QThread::currentThread();
            return write_routing_backup(path, list, when, error);
        };
        emit window->routing_page->export_requested();
        QVERIFY(window->_backup_busy);  // nothing is done while the request is handled
        QVERIFY(finished_backup(*window));
        QVERIFY(wrote_on.load() != nullptr);
        QVERIFY(wrote_on.load() != QThread::currentThread());
        QCOMPARE(proposed, QDir::home().filePath(QStringLiteral("Documents/brinova-routing-rules.json")));
        const fs::path written = home_dir() / "Documents" / "backup.json";
        QVERIFY(fs::exists(written));
        // The ending is replaced, not added to, and no file is left under the name as it was
        // typed.
        QVERIFY(!fs::exists(home_dir() / "Documents" / "backup.txt"));
        QCOMPARE(bars_saying(*window, QStringLiteral("Exported 3 split rule(s).")), 1);
        const std::string text = read_file(written);
        QVERIFY(text.find("\"游戏.exe\"") != std::string::npos);
        QVERIFY(text.find("\r\n") != std::string::npos);

        // Another table, then the backup read back after a yes.
        window->routing_page->load_rules(ordered_json::array({rule("other.exe", "direct")}));
        window->_ask_import_path = [&](QWidget*, const QString&, const QString&, const QString&) {
            return QString::fromStdString(written.string());
        };
        // Set up before the request, because the box is shown and answered while finished_backup()
        // is waiting.
        auto box = answer_next_box(*window, true);
        emit window->routing_page->import_requested();
        QVERIFY(finished_backup(*window));
        QVERIFY(box->seen);
        QCOMPARE(box->title, QStringLiteral("Confirm Split-Rule Import"));
        QCOMPARE(box->yes_text, QStringLiteral("Import and Replace"));
        QVERIFY(box->content.contains(QStringLiteral("3")));
        QCOMPARE(window->routing_page->get_rules(), shown);
        QCOMPARE(window->settings().routing_rules(), shown);
        // Saving to disk happens apart from the change in memory, so the file is read only after
        // pending saves are done.
        QVERIFY(test::saves_settled(window->settings()));
        QCOMPARE(load_config()["routing_rules"], shown);
        QCOMPARE(bars_saying(*window, QStringLiteral("Imported 3 split rule(s).")), 1);
    }

    // The dialogs start in the desktop's documents folder, or in the home folder
    // when that folder does not exist: never in the program's own folder.
    void backup_dialogs_start_in_the_documents_folder_else_home()
    {
        auto window = make_window();
        // main() sets this variable, so the folder belongs to the test's home. Qt reads
        // user-dirs.dirs from there to find the documents folder.
        const fs::path config = fs::path(qEnvironmentVariable("XDG_CONFIG_HOME").toStdString());
        fs::create_directories(config);
        std::ofstream(config / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n";
        // Runs even when a failed check leaves the function early. Otherwise later tests would be
        // offered "Papers" in place of "Documents".
        const auto restore = qScopeGuard([&] { fs::remove(config / "user-dirs.dirs"); });
        QString proposed, import_start;
        window->_ask_export_path = [&](QWidget*, const QString&, const QString& path, const QString&) {
            proposed = path;
            // An empty path is what a cancelled file dialog gives. The request ends there, and the
            // folder offered is all this test needs.
            return QString();
        };
        window->_ask_import_path = [&](QWidget*, const QString&, const QString& folder, const QString&) {
            import_start = folder;
            return QString();
        };
        const QString home = QDir::homePath();
        struct Case {
            const char* what;
            bool made;
            QString folder;
        };
        // The same setting is tried twice. With "Papers" on disk the dialogs start in it. Without
        // it they start in the home folder, so the export proposes the default file name directly
        // under home.
        for (const Case& c : {Case{"named and made", true, home + QStringLiteral("/Papers")},
                              Case{"named, never made", false, home}}) {
            fs::remove_all(home_dir() / "Papers");
            if (c.made)
                fs::create_directories(home_dir() / "Papers");
            emit window->routing_page->export_requested();
            QVERIFY(finished_backup(*window));
            emit window->routing_page->import_requested();
            QVERIFY(finished_backup(*window));
            QCOMPARE(proposed, c.folder + QStringLiteral("/brinova-routing-rules.json"));
            QCOMPARE(import_start, c.folder);
            QVERIFY2(!proposed.startsWith(QCoreApplication::applicationDirPath()), c.what);
        }
    }

    void damaged_or_hostile_backups_are_refused_and_change_nothing()
    {
        auto window = make_window();
        const ordered_json rules = ordered_json::array({rule("keep.exe", "direct")});
        window->routing_page->load_rules(rules);
        window->on_routing_rules_changed();
        QVERIFY(test::saves_settled(window->settings()));
        // Taken only after the pending save is done. A save arriving later would change the file
        // and look like the work of a refused import.
        const std::string config_before = read_file(config_file());
        std::string many_rules = "[";
        // The loop includes 10000, which makes 10001 rules, one more than the limit.
        for (int i = 0; i <= 10000; ++i)
            many_rules += (i ? ",{\"process_name\":\"p" : "{\"process_name\":\"p") + std::to_string(i) + ".exe\"}";
        many_rules += "]";

        // The user reads the failure with the check's own message, unchanged,
        // then in the interface language what to do.
        struct Case {
            const char* name;  // in Documents, or a path of its own
            std::string bytes;
            const char* message;  // the error's message; nullptr: a reader's detail, not fixed
            const char* advice;   // the key of what to do
            int index;            // the rule it names, 0 for none
        };
        // Rule numbers in the messages count from 1: in outbound.json the first rule has no
        // outbound and passes, and the second is reported as index 2. The binary case gives its
        // length of 5 because it holds a zero byte, at which a plain literal would end. The
        // pagemap file under /proc reports a size of 0 yet yields a lot of data, so its refusal as
        // too large cannot rest on the reported size.
        const Case cases[] = {
            {"format.json", R"({"format":"someone-elses","version":1,"rules":[]})", "unsupported backup format",
             "routing_import_not_a_backup", 0},
            {"version.json", R"({"format":"brinova-routing-rules","version":3,"rules":[]})",
             "unsupported backup version", "routing_import_other_version", 0},
            {"outbound.json", R"([{"process_name":["a.exe"]},{"process_name":["b.exe"],"outbound":"tunnel"}])",
             "invalid outbound at index 2", "routing_import_bad_outbound", 2},
            {"traversal.json", R"([{"process_name":["..\\..\\cmd.exe"],"outbound":"direct"}])",
             "invalid process name at index 1", "routing_import_bad_name", 1},
            {"notalist.json", R"({"format":"brinova-routing-rules","version":1,"rules":{"a":1}})",
             "rules must be a list", "routing_import_no_rules", 0},
            {"truncated.json", R"({"format":"brinova-routing-rules","rules":[)", nullptr, "routing_import_not_json", 0},
            {"binary.json", std::string("\xff\xfe[\x00]", 5), "the file is not valid UTF-8 text",
             "routing_import_not_json", 0},
            {"lists.json", R"([{"process_name":[["a.exe"]],"outbound":"direct"}])", "invalid process name at index 1",
             "routing_import_bad_name", 1},
            {"many.json", many_rules, "more than 10000 rules", "routing_import_too_many", 0},
            {"/proc/self/pagemap", "", nullptr, "routing_import_too_large", 0},
        };
        for (const char* lang : {"en", "zh"}) {
            set_language(QString::fromLatin1(lang));
            for (const Case& c : cases) {
                // Clears the notices of the case before, so the counts below concern this file
                // only. findChildren() returns a separate list, so deleting while walking it is
                // allowed.
                for (auto* bar : window->findChildren<kit::InfoBar*>())
                    delete bar;
                // A name with a leading slash is a system file that is read where it is. The
                // others are first written into Documents.
                const bool own = c.name[0] != '/';
                const fs::path file = own ? home_dir() / "Documents" / c.name : fs::path(c.name);
                if (own)
                    std::ofstream(file, std::ios::binary) << c.bytes;
                // The path is captured by value, because the window keeps this function after the
                // loop's variable is gone.
                window->_ask_import_path = [file](QWidget*, const QString&, const QString&, const QString&) {
                    return QString::fromStdString(file.string());
                };
                // Ready to say yes although no box is expected: if one did appear, the import
                // would go through and the checks below would notice.
                auto box = answer_next_box(*window, true);
                emit window->routing_page->import_requested();
                QVERIFY(finished_backup(*window));
                // Ends the polling, or this timer would still be there to answer a box meant for a
                // later case.
                box->cancel();
                QVERIFY2(!box->seen, c.name);
                const QString advice = brinova::tr(QString::fromLatin1(c.advice), {{QStringLiteral("index"), c.index},
                                                                                   {QStringLiteral("limit"), 10000}});
                const QString opening = QString::fromUtf8(lang == std::string("zh") ? "导入分流规则失败："
                                                                                    : "Failed to import split rules: ");
                // For outbound.json in English the whole text is "Failed to import split rules:
                // invalid outbound at index 2", a line break, then the advice. Only the opening
                // and the advice change with the language. Where the reader's own detail is not
                // fixed, just the start and the end are compared.
                if (c.message) {
                    const QString expected = opening + QString::fromLatin1(c.message) + QLatin1Char('\n') + advice;
                    QVERIFY2(bars_saying(*window, expected) == 1, qPrintable(QString::fromLatin1(lang) + " " + c.name));
                } else {
                    const auto bars = window->findChildren<kit::InfoBar*>();
                    QVERIFY2(bars.size() == 1 && bars[0]->content().startsWith(opening) &&
                                 bars[0]->content().endsWith(QLatin1Char('\n') + advice),
                             qPrintable(QString::fromLatin1(lang) + " " + c.name));
                }
                // The table on the page, the settings in memory and the file on disk are checked
                // one by one, since a refused import could change one of them and leave the others
                // alone.
                QCOMPARE(window->routing_page->get_rules(), rules);
                QCOMPARE(window->settings().routing_rules(), rules);
                QVERIFY2(read_file(config_file()) == config_before, c.name);
            }
        }
        set_language(QStringLiteral("en"));

        // A sound file, but the user says no: nothing changes either.
        const fs::path good = home_dir() / "Documents" / "good.json";
        std::ofstream(good) << R"([{"process_name":"new.exe","outbound":"direct"}])";
        window->_ask_import_path = [good](QWidget*, const QString&, const QString&, const QString&) {
            return QString::fromStdString(good.string());
        };
        // Here the box is expected, so the check on it below is needed too: without a box the
        // rules would also stay as they were, but for another reason.
        auto box = answer_next_box(*window, false);
        emit window->routing_page->import_requested();
        QVERIFY(finished_backup(*window));
        QVERIFY(box->seen);
        QCOMPARE(window->routing_page->get_rules(), rules);
        QVERIFY(read_file(config_file()) == config_before);
    }

    void an_export_never_replaces_a_file_it_was_not_asked_about()
    {
        auto window = make_window();
        window->routing_page->load_rules(ordered_json::array({rule("a.exe", "direct")}));
        const fs::path existing = home_dir() / "Documents" / "mine.json";
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the export runs.
        std::ofstream(existing) << "precious";
        // The export turns mine.cfg into mine.json, which already exists. The file dialog only
        // knew about mine.cfg, so the program has to ask about the real target itself.
        const QString chosen = QString::fromStdString((home_dir() / "Documents" / "mine.cfg").string());
        window->_ask_export_path = [&](QWidget*, const QString&, const QString&, const QString&) { return chosen; };

        auto declined = answer_next_box(*window, false);
        emit window->routing_page->export_requested();
        QVERIFY(finished_backup(*window));
        QVERIFY(declined->seen);
        QCOMPARE(declined->title, QStringLiteral("Replace the existing file?"));
        QVERIFY(declined->content.contains(QString::fromStdString(existing.string())));
        QCOMPARE(read_file(existing), std::string("precious"));
        QCOMPARE(bars_saying(*window, QStringLiteral("Exported 1 split rule(s).")), 0);

        // The same export again, this time with a yes: the old text is replaced and the first
        // success notice appears.
        auto accepted = answer_next_box(*window, true);
        emit window->routing_page->export_requested();
        QVERIFY(finished_backup(*window));
        QVERIFY(accepted->seen);
        QVERIFY(read_file(existing).find("\"a.exe\"") != std::string::npos);
        QCOMPARE(bars_saying(*window, QStringLiteral("Exported 1 split rule(s).")), 1);

        // The name the dialog returned (and asked about) is replaced without a second question.
        window->_ask_export_path = [&](QWidget*, const QString&, const QString&, const QString&) {
            return QString::fromStdString(existing.string());
        };
        // Would say no if a box came. The export would then be dropped and the count below could
        // not reach 2.
        auto none = answer_next_box(*window, false);
        emit window->routing_page->export_requested();
        QVERIFY(finished_backup(*window));
        none->cancel();
        QVERIFY(!none->seen);
        QCOMPARE(bars_saying(*window, QStringLiteral("Exported 1 split rule(s).")), 2);

        // A target that cannot be written: the error, and no success.
        fs::create_directories(home_dir() / "Documents" / "folder.json");
        window->_ask_export_path = [&](QWidget*, const QString&, const QString&, const QString&) {
            return QString::fromStdString((home_dir() / "Documents" / "folder.json").string());
        };
        emit window->routing_page->export_requested();
        QVERIFY(finished_backup(*window));
        bool failed = false;
        for (auto* bar : window->findChildren<kit::InfoBar*>())
            failed = failed || bar->content().startsWith(QStringLiteral("Failed to export split rules: "));
        QVERIFY(failed);
        // Still 2, from the successful exports before: the failed one must not report success as
        // well.
        QCOMPARE(bars_saying(*window, QStringLiteral("Exported 1 split rule(s).")), 2);
    }

    void rule_changes_while_tun_runs_give_one_notice_per_run()
    {
        auto tun = std::make_shared<test::TunScript>();
        // The TUN run uses this program from the tests' build folder in place of a real curl.
        tun->curl = std::filesystem::path(BRINOVA_TEST_BIN_DIR) / "slow_curl";
        auto window = make_window(test::scripted_engines(nullptr, tun));
        const QString notice = QStringLiteral("Split rules were saved and will apply after acceleration is restarted.");
        window->routing_page->load_rules(ordered_json::array({rule("a.exe", "direct")}));
        emit window->routing_page->rules_changed();
        // No acceleration is running, so there is nothing to restart and no notice. The rules are
        // saved all the same.
        QCOMPARE(bars_saying(*window, notice), 0);
        QVERIFY(test::saves_settled(window->settings()));
        QCOMPARE(load_config()["routing_rules"], window->routing_page->get_rules());

        QVERIFY(start_run(*window, QStringLiteral("tun")));
        window->routing_page->load_rules(ordered_json::array({rule("b.exe", "direct")}));
        emit window->routing_page->rules_changed();
        window->routing_page->load_rules(ordered_json::array({rule("c.exe", "direct")}));
        emit window->routing_page->rules_changed();
        // Two changes were made during this run, but only the first of them gives a notice.
        QCOMPARE(bars_saying(*window, notice), 1);
        QVERIFY(test::saves_settled(window->settings()));
        // The missing second notice does not mean a missing save: the file holds the last table.
        QCOMPARE(load_config()["routing_rules"], ordered_json::array({rule("c.exe", "direct")}));
        // The TUN run has to be stopped before the window is destroyed at the end of the test.
        QVERIFY(stop_all(*window, tun.get()));
    }

    // ---- network check -----------------------------------------------------------

    void a_check_without_a_usable_adapter_warns_and_stays_idle()
    {
        auto window = make_window();
        // Nothing is ticked, so the check has no adapter to work with, whatever the machine has.
        window->_checked_aliases.clear();
        emit window->tools_page->start_clicked();
        QCOMPARE(bars_saying(*window, brinova::tr(QStringLiteral("diag_no_selection"))), 1);
        // The refusal comes before a worker is made, so the start button stays usable for another
        // try.
        QVERIFY(!window->diag_worker);
        QVERIFY(window->tools_page->start_btn->isEnabled());
    }
};

// Written out instead of using QTEST_MAIN, because the home folder and the environment have to be
// in place before QApplication exists. The home is declared first and so is destroyed last, after
// the application and the test object.
int main(int argc, char** argv)
{
    // Settings, configuration, the tracker's file and "Documents" all live in
    // a home of the test's own.
    brinova::test::TempHome home;
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString((home.path() / ".config").string()));
    QApplication app(argc, argv);
    MainWindowBlockedBackupTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "main_window_blocked_backup_qtest.moc"

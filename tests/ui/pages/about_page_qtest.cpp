// The about page offscreen: its layout, its texts, and the update check against
// a TLS server on loopback that trusts only a certificate authority made here.
#include "proxy_worker/dns_test_servers.h"

#include "support/accessibility_check.h"
#include "ui/i18n.h"
#include "ui/kit/fluent_label.h"
#include "ui/kit/mask_dialog.h"
#include "ui/kit/push_button.h"
#include "ui/pages/about_page.h"
#include "ui/pages/update_workers.h"
#include "utils/update_checker.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QGridLayout>
#include <QImage>
#include <QPointer>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

#include <memory>

using namespace brinova;
using dns_test::DohServer;
using dns_test::Script;
using dns_test::TestCa;
using nlohmann::json;

namespace {

// Builds a complete HTTP answer whose Content-Length is counted from the body, so "{}" is
// announced as 2 bytes. Connection: close makes the client open a new connection for its next
// request.
std::string response(const std::string& status, const std::string& body)
{
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n"
        + body;
}

// Where a card stands in whichever grid holds it: (column, row), or (-1, -1).
QPoint cell_of(QWidget* page, const char* name)
{
    auto* card = page->findChild<QWidget*>(QString::fromLatin1(name));
    // The page has more than one grid, so a position counts only within the card's own grid: the
    // info card and the first payment card can both be at (0, 0).
    for (auto* grid : page->findChildren<QGridLayout*>()) {
        const int index = grid->indexOf(card);
        if (index < 0)
            continue;
        int row = 0, column = 0, rows = 0, columns = 0;
        // The layout reports row before column, while the returned point holds the column as x. A
        // card in the second row of a single column comes back as (0, 1).
        grid->getItemPosition(index, &row, &column, &rows, &columns);
        return {column, row};
    }
    return {-1, -1};
}

QGridLayout* grid_of(QWidget* page, const char* name)
{
    auto* card = page->findChild<QWidget*>(QString::fromLatin1(name));
    for (auto* grid : page->findChildren<QGridLayout*>())
        if (grid->indexOf(card) >= 0)
            return grid;
    // Callers use the result without a null check, so they ask only after the page has arranged
    // its cards.
    return nullptr;
}

// Receives what the page would open in the desktop's browser.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    // Must stay a public slot with this name, because the URL handler is registered with the
    // string "open" and found through the meta-object.
    void open(const QUrl& url) { opened << url; }
};

// Answers the update dialog once it is up (it runs its own modal loop, so the
// answer comes from a timer): records its texts, then accepts or declines.
class DialogAnswer : public QObject {
public:
    // Create this before the click that leads to the dialog: the dialog's modal loop holds up the
    // code that opened it, and only a timer that is already running can answer from inside that
    // loop.
    DialogAnswer(QWidget* page, bool accept) : page_(page), accept_(accept)
    {
        connect(&timer_, &QTimer::timeout, this, [this] {
            // The dialog is looked up among the page's descendants by object name. Until it exists
            // and is visible, each tick returns and the next one tries again.
            auto* box = page_->findChild<kit::MessageBox*>(QStringLiteral("aboutUpdateDialog"));
            if (box == nullptr || !box->isVisible())
                return;
            // The texts are copied before the click, since the dialog need not outlive its answer.
            title = box->titleLabel->text();
            content = box->contentLabel->text();
            yes_text = box->yesButton->text();
            no_text = box->cancelButton->text();
            // Stopping first limits this object to one answer, even if the click runs further
            // events.
            timer_.stop();
            (accept_ ? static_cast<QAbstractButton*>(box->yesButton) : box->cancelButton)->click();
        });
        timer_.start(20);
    }
    // These stay empty until the dialog has been answered, so a test can wait for non-empty
    // content as the sign that it appeared.
    QString title, content, yes_text, no_text;

private:
    QWidget* page_;
    bool accept_;
    QTimer timer_;
};

}  // namespace

// The two code images, as a build that ships them has them; removed when the guard goes.
auto ship_code_images(bool wechat, bool alipay)
{
    // Both the folder and the file names must match the paths the payment cards load, which are
    // taken relative to the project root.
    const QDir support(QDir(_project_root()).filePath(QStringLiteral("support")));
    QDir().mkpath(support.path());
    if (wechat)
        QImage(200, 200, QImage::Format_RGB32).save(support.filePath("wei.png"));
    if (alipay)
        QImage(200, 200, QImage::Format_RGB32).save(support.filePath("zhi.jpg"));
    // The caller has to keep the returned guard in a named variable; a discarded one would delete
    // the folder at once. The whole folder goes, including when neither image was written.
    return qScopeGuard([support] { QDir(support).removeRecursively(); });
}

// Certificate authority and server identity are made once for all tests, while each call of
// serve() replaces the server and points the update settings at it. A test calls serve() first,
// then fills release_body, then clicks the check button and waits on signals.
class AboutPageTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TestCa> ca;
    std::unique_ptr<TestCa::Issued> identity;
    // Declared after the identity it is built from, so it is destroyed before it.
    std::unique_ptr<DohServer> server;
    QString web_host;
    // Read when a request arrives, not when serve() is called, so a test can change the answer
    // between two checks on the same server.
    std::string release_body;

    // The release service, answering with `release_body` (or the handler's script).
    void serve(std::function<Script()> script = {})
    {
        // Port 0 lets the system choose a free port. A script is a list of pieces, each with the
        // seconds to wait before it is sent, so {0, text} answers at once.
        server = std::make_unique<DohServer>("127.0.0.1", 0, *identity, [this, script](const DohServer::Request&) {
            return script ? script() : Script{{0, response("200 OK", release_body)}};
        });
        // The port is known only once the server exists. The host is written as localhost because
        // the certificate is issued for that name, although the server listens on 127.0.0.1.
        web_host = QStringLiteral("localhost:%1").arg(server->port());
        set_update_settings({QStringLiteral("https://") + web_host, web_host});
    }

    // Needs web_host, so serve() must have run before; otherwise the links in the answer would
    // name no host or the previous server's.
    std::string release(const std::string& tag, const std::string& notes)
    {
        const std::string web = "https://" + web_host.toStdString();
        // The asset's size and digest only fill the fields. The tests that use this answer stop at
        // the offer or at the release page and download nothing.
        return json{{"tag_name", tag},
                    {"body", notes},
                    {"html_url", web + "/Tevrandel/Brinova/releases/tag/" + tag},
                    {"assets", json::array({json{{"name", "Brinova_Setup_9.exe"},
                                                 {"browser_download_url", web + "/d/Brinova_Setup_9.exe"},
                                                 {"size", 10},
                                                 {"digest", "sha256:00"}}})}}
            .dump();
    }

    static QPushButton* check_button(QWidget* page)
    {
        return page->findChild<QPushButton*>(QStringLiteral("aboutCheckUpdateButton"));
    }
    static QLabel* status(QWidget* page) { return page->findChild<QLabel*>(QStringLiteral("aboutUpdateStatus")); }

    // A failed check in here returns from this helper only; the calling test is marked as failed
    // but runs on.
    static void expect_idle(QWidget* page)
    {
        QVERIFY(check_button(page)->isEnabled());
        QCOMPARE(check_button(page)->text(), brinova::tr("about_check_update"));
        QVERIFY(status(page)->text().isEmpty());
        // isHidden() asks whether the label itself was hidden. isVisible() would be false on a
        // page that was never shown and so would prove nothing.
        QVERIFY(status(page)->isHidden());
    }

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        // The running version that every release tag below is compared with.
        QCoreApplication::setApplicationVersion(QStringLiteral("2.0.0"));
        set_language(QStringLiteral("en"));
        ca = std::make_unique<TestCa>();
        identity = std::make_unique<TestCa::Issued>(ca->issue("localhost"));
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        // The default configuration is replaced before any connection is made, so the update check
        // accepts the local server's certificate and no public one.
        config.setCaCertificates({QSslCertificate(QByteArray::fromStdString(ca->certificate_pem()))});
        QSslConfiguration::setDefaultConfiguration(config);
    }

    // Runs before each test function, because several of them leave the language on Chinese.
    void init() { set_language(QStringLiteral("en")); }

    void startsIdleWithEmptyGridsUntilTheFirstArrangement()
    {
        AboutPage page;
        QCOMPARE(page.objectName(), QStringLiteral("aboutPage"));
        expect_idle(&page);
        QVERIFY(page.findChild<QPushButton*>(QStringLiteral("aboutGithubButton"))->isEnabled());
        // The constructor leaves the grids empty; the cards are placed later from the event loop,
        // which has not run yet.
        QCOMPARE(cell_of(&page, "aboutInfoCard"), QPoint(-1, -1));
        QCOMPARE(cell_of(&page, "aboutWechatCard"), QPoint(-1, -1));
        // Lets the pending arrangement run although the page is never shown or resized.
        QTest::qWait(0);
        QCoreApplication::processEvents();
        QVERIFY(cell_of(&page, "aboutInfoCard") != QPoint(-1, -1));
        QVERIFY(cell_of(&page, "aboutAlipayCard") != QPoint(-1, -1));
        const auto labels = page.findChildren<QLabel*>();
        for (const char* text : {"Brinova", "Version: v2.0.0"})
            QVERIFY2(std::any_of(labels.begin(), labels.end(), [&](QLabel* l) { return l->text() == text; }), text);
    }

    void arrangesOneOrTwoColumnsAtTheThreshold()
    {
        // Both images are needed, because a payment card without one is left out and its grid
        // would not take the two-column stretch.
        const auto images = ship_code_images(true, true);
        AboutPage page;
        page.resize(1000, 700);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        struct Case {
            int width;
            bool compact;
        };
        // The widths step from just below the threshold to just on it, then far to each side, so
        // the layout changes in both directions on one page.
        for (const Case c : {Case{859, true}, Case{860, false}, Case{640, true}, Case{1200, false}}) {
            page.resize(c.width, 700);
            QCoreApplication::processEvents();
            // A minimum size could hold the page wider than asked, and the case would then test
            // another width than it names.
            QCOMPARE(page.width(), c.width);
            // The second card goes below the first in one column, as (0, 1), and beside it in two,
            // as (1, 0).
            const QPoint second = c.compact ? QPoint(0, 1) : QPoint(1, 0);
            QCOMPARE(cell_of(&page, "aboutInfoCard"), QPoint(0, 0));
            QCOMPARE(cell_of(&page, "aboutNoticeCard"), second);
            QCOMPARE(cell_of(&page, "aboutWechatCard"), QPoint(0, 0));
            QCOMPARE(cell_of(&page, "aboutAlipayCard"), second);
            for (const char* card : {"aboutNoticeCard", "aboutAlipayCard"}) {
                QGridLayout* grid = grid_of(&page, card);
                // A grid keeps its column stretch until told otherwise, so going back to one
                // column has to reset both values to 0.
                QCOMPARE(grid->columnStretch(0), c.compact ? 0 : 1);
                QCOMPARE(grid->columnStretch(1), c.compact ? 0 : 1);
            }
        }
    }

    void everyControlIsNamedForAScreenReader()
    {
        // A new page is built for each language, so the names set at construction are the ones
        // checked.
        for (const char* lang : {"en", "zh"}) {
            set_language(QString::fromLatin1(lang));
            AboutPage page;
            page.resize(1000, 700);
            page.show();
            QVERIFY(QTest::qWaitForWindowExposed(&page));
            const QStringList problems = brinova::test::accessibility_problems(&page);
            QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
            QCOMPARE(page.findChild<QPushButton*>(QStringLiteral("aboutCheckUpdateButton"))->accessibleName(),
                     brinova::tr("about_check_update"));
        }
    }

    void percentagesAndNotesAsTheUserSeesThem()
    {
        // The percentage is cut, not rounded: 509 of 1000 is 50.9 and gives 50. It stops at 99
        // even when all bytes or more have arrived, and an unknown total, zero or negative, gives
        // no percentage.
        const std::tuple<qint64, qint64, std::optional<int>> reports[] = {
            {509, 1000, 50}, {1000, 1000, 99}, {1500, 1000, 99}, {0, 1000, 0},
            {5, 0, std::nullopt}, {5, -1, std::nullopt},
            // Sizes past 2 GiB keep their precision.
            {qint64(3) << 31, qint64(4) << 31, 75},
        };
        for (const auto& [done, total, percent] : reports)
            QCOMPARE(download_percent(done, total), percent);

        const QString face = QStringLiteral("\U0001F600");  // one character, two UTF-16 units
        // The limit is 900 characters, not UTF-16 units, so this text passes whole once the blanks
        // around it are trimmed.
        const QString exact = QString(899, QLatin1Char('a')) + face;  // 900 characters, 901 UTF-16 units
        QCOMPARE(prepare_release_notes("  " + exact + "\n"), exact);
        // 898 letters, two spaces and a "b" make 901 characters. The cut at 900 leaves the two
        // spaces at the end, and they are removed before the ellipsis is added.
        const QString longer = QString(898, QLatin1Char('a')) + QStringLiteral("  b");
        QCOMPARE(prepare_release_notes(longer), QString(898, QLatin1Char('a')) + QChar(0x2026));
        // The face is the 900th character and is kept whole; a cut at 900 UTF-16 units would split
        // its surrogate pair.
        const QString emoji = QString(899, QLatin1Char('a')) + face + QStringLiteral("zz");
        QCOMPARE(prepare_release_notes(emoji), QString(899, QLatin1Char('a')) + face + QChar(0x2026));
        QCOMPARE(prepare_release_notes(" \n\t "), QString());
    }

    void aReleaseThatIsNotNewerIsReportedAsCurrent()
    {
        serve();
        AboutPage page;
        QSignalSpy info(&page, &AboutPage::info_message);
        QSignalSpy error(&page, &AboutPage::error_message);
        // The same version, an older one without the "v", and a pre-release of the running
        // version: none of them counts as newer.
        for (const char* tag : {"v2.0.0", "1.9.9", "2.0.0-rc9"}) {
            release_body = release(tag, "notes");
            check_button(&page)->click();
            // Checked before the event loop runs again, so the busy state has to be set within the
            // click itself.
            QVERIFY(!check_button(&page)->isEnabled());
            QCOMPARE(check_button(&page)->text(), brinova::tr("about_checking_update"));
            QCOMPARE(status(&page)->text(), brinova::tr("about_checking_update"));
            // A second click while a check runs starts nothing.
            check_button(&page)->click();
            QTRY_COMPARE(info.size(), 1);
            // The message names the running version, not the tag found, so it reads the same for
            // 1.9.9. Taking it out of the spy lets the next round count from zero.
            QCOMPARE(info.takeFirst().at(0).toString(), "You're up to date (v2.0.0).");
            QTRY_VERIFY(check_button(&page)->isEnabled());
            expect_idle(&page);
        }
        // Six clicks, three requests: the second click of each round never reached the server.
        QCOMPARE(server->requests().size(), 3U);
        QCOMPARE(error.size(), 0);
    }

    // A failed check shows the update step's reason unchanged ("GitHub HTTP
    // 404"), then what to do in the interface language.
    void aFailedCheckSaysWhyAndReturnsToIdle()
    {
        struct Case {
            const char* what;
            std::string answer;
            const char* reason;  // the reason as the step gives it; nullptr: the system's words, not fixed
            const char* advice;  // key of what to do; nullptr: none
            QVariantMap values;
        };
        // One case for each form of reason: a fixed text, an empty one that selects the general
        // unknown-error wording, and a null one where only the start and end of the message can be
        // checked.
        const Case cases[] = {
            {"an error status",
             response("404 Not Found", "{}"),
             "GitHub HTTP 404",
             "update_http_status",
             {{"code", "404"}}},
            {"no HTTP answer at all", "hello there\r\n\r\n", "", nullptr, {}},
            {"an answer cut short",
             "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"tag",
             nullptr,
             "update_connection_failed",
             {}},
        };
        for (const char* lang : {"en", "zh"}) {
            set_language(QString::fromLatin1(lang));
            for (const Case& c : cases) {
                // The server is a member and outlives this loop, so its handler holds its own copy
                // of the answer.
                const std::string answer = c.answer;
                serve([answer] { return Script{{0, answer}}; });
                AboutPage page;
                QSignalSpy error(&page, &AboutPage::error_message);
                check_button(&page)->click();
                QTRY_COMPARE(error.size(), 1);
                const QString shown = error.at(0).at(0).toString();
                // The advice is a second line after the reason. For the 404 case it is the
                // update_http_status text with the code filled in; a case without advice adds
                // nothing, not even the line break.
                const QString advice =
                    c.advice ? QLatin1Char('\n') + brinova::tr(QString::fromLatin1(c.advice), c.values) : QString();
                if (c.reason) {
                    // The worker's unknown-error text is its reason when there is no other.
                    const QString reason =
                        *c.reason ? QString::fromLatin1(c.reason) : brinova::tr("about_update_unknown_error");
                    QVERIFY2(shown == brinova::tr("about_update_check_failed", {{"error", reason}}) + advice,
                             qPrintable(QString::fromLatin1(c.what) + ": " + shown));
                } else {
                    // Translating with an empty error gives the words before the reason. This
                    // works as a prefix only while the placeholder stands at the end of the
                    // translated sentence.
                    QVERIFY2(shown.startsWith(brinova::tr("about_update_check_failed", {{"error", QString()}})) &&
                                 shown.endsWith(advice),
                             qPrintable(QString::fromLatin1(c.what) + ": " + shown));
                }
                QTRY_VERIFY(check_button(&page)->isEnabled());
                expect_idle(&page);
            }
        }
    }

    void aNewerReleaseIsOfferedAndDecliningDoesNothing()
    {
        serve();
        // The capital V and the blanks around the notes are deliberate: the dialog must show
        // "v3.1.0" and the trimmed text.
        release_body = release("V3.1.0", "  Faster start.  ");
        AboutPage page;
        page.resize(1000, 700);
        page.show();  // the dialog lays itself over the page's window
        UrlRecorder urls;
        // The handler is global to the process, so it is removed at the end, while the recorder
        // still exists.
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &urls, "open");
        QSignalSpy info(&page, &AboutPage::info_message);
        QSignalSpy error(&page, &AboutPage::error_message);
        DialogAnswer answer(&page, /*accept=*/false);
        check_button(&page)->click();
        // The dialog has been seen and answered once the content is filled; the button is enabled
        // again only after the page has dealt with the answer.
        QTRY_VERIFY(!answer.content.isEmpty());
        QTRY_VERIFY(check_button(&page)->isEnabled());

        QCOMPARE(answer.title, "Update Available");
        QVERIFY2(answer.content.startsWith("Current version: v2.0.0\nLatest version: v3.1.0\n\nWhat's new:\nFaster start.\n\n"),
                 qPrintable(answer.content));
        QCOMPARE(answer.no_text, "Later");
        // Leaves time for a late message or a late link, so that the zero counts below mean
        // something.
        QTest::qWait(50);
        QCOMPARE(info.size() + error.size(), 0);
        QVERIFY(urls.opened.isEmpty());
        expect_idle(&page);
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    }

    void acceptingOpensTheReleasePageWhereTheBuildInstallsNothing()
    {
        if (installs_updates_itself())
            QSKIP("this build downloads and runs the installer instead");
        serve();
        // Empty notes make the dialog show its sentence about missing notes instead of an empty
        // section.
        release_body = release("v3.0.0", "");
        AboutPage page;
        page.resize(1000, 700);
        page.show();  // the dialog lays itself over the page's window
        UrlRecorder urls;
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &urls, "open");
        DialogAnswer answer(&page, /*accept=*/true);
        QSignalSpy install(&page, &AboutPage::install_ready);
        check_button(&page)->click();
        QTRY_COMPARE(urls.opened.size(), 1);
        // The address is the html_url from the server's answer.
        QCOMPARE(urls.opened.front().toString(), "https://" + web_host + "/Tevrandel/Brinova/releases/tag/v3.0.0");
        QVERIFY(answer.content.contains("No release notes were provided for this version."));
        QCOMPARE(answer.yes_text, "Open Release Page");
        QCOMPARE(install.size(), 0);
        QTRY_VERIFY(check_button(&page)->isEnabled());

        // The repository button opens the repository page on the same host.
        page.findChild<QPushButton*>(QStringLiteral("aboutGithubButton"))->click();
        // Compared without waiting: the button hands over the link within the click.
        QCOMPARE(urls.opened.size(), 2);
        QCOMPARE(urls.opened.back().toString(), "https://" + web_host + "/Tevrandel/Brinova");
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    }

    void aLanguageSwitchRewordsTheBusyTextsAtOnce()
    {
        // An answer held back long enough to switch languages while the check runs.
        serve([this] { return Script{{0.4, response("200 OK", release_body)}}; });
        // Set after serve(), because release() needs the new host; the handler reads the body only
        // when the request comes in.
        release_body = release("v1.0.0", "");
        AboutPage page;
        QSignalSpy info(&page, &AboutPage::info_message);
        check_button(&page)->click();
        set_language(QStringLiteral("zh"));
        page.retranslate_ui();
        // Still the busy text, now in the new language: the retranslation must not put the button
        // back to its idle wording while the check runs.
        QCOMPARE(check_button(&page)->text(), "正在检查…");
        QCOMPARE(status(&page)->text(), "正在检查…");
        QVERIFY(!check_button(&page)->isEnabled());
        QCOMPARE(page.findChild<kit::TitleLabel*>()->text(), "关于");
        QCOMPARE(page.findChild<QPushButton*>(QStringLiteral("aboutGithubButton"))->toolTip(),
                 "https://" + web_host + "/Tevrandel/Brinova");
        QTRY_COMPARE(info.size(), 1);
        // The check began in English, but its result is worded in the language in force when it
        // arrives.
        QCOMPARE(info.at(0).at(0).toString(), "已是最新版本（v2.0.0）");
        QTRY_COMPARE(check_button(&page)->text(), "检查更新");
    }

    void exitDuringAStalledCheckEndsTheWorkerWithoutAMessage()
    {
        // Headers, then a byte a second: every read arrives before its time-out,
        // so only cancelling ends this check.
        serve([] {
            // The headers promise 100000 bytes, but only about 120 follow, one each second, so the
            // body stays incomplete for two minutes.
            Script script{{0, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n{"}};
            for (int i = 0; i < 120; ++i)
                script.push_back({1.0, " "});
            return script;
        });
        auto* page = new AboutPage;
        QSignalSpy error(page, &AboutPage::error_message);
        check_button(page)->click();
        // Waits until the server has the request, so the worker is in the middle of the exchange
        // and not still starting.
        QTRY_COMPARE(server->requests().size(), 1U);
        // The worker is a child of the page, and the guarded pointer turns null when it is
        // deleted, which the last check relies on.
        QPointer<ReleaseCheckWorker> worker = page->findChild<ReleaseCheckWorker*>();
        QVERIFY(worker);
        QVERIFY(worker->isRunning());

        page->prepare_for_shutdown();
        // No event loop runs in between, so prepare_for_shutdown() itself has to cancel the check
        // and wait for the thread to end.
        QVERIFY(worker->isFinished());
        // Delivers whatever the worker had queued before it ended; a cancelled check must not show
        // up as an error.
        QCoreApplication::processEvents();
        QCOMPARE(error.size(), 0);
        // A thread still running here would abort the process.
        delete page;
        QVERIFY(worker.isNull());
    }

    void destroyingThePageDuringACheckEndsTheCheckFirst()
    {
        serve([] {
            Script script{{0, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n{"}};
            for (int i = 0; i < 120; ++i)
                script.push_back({1.0, " "});
            return script;
        });
        // The page is deleted here without prepare_for_shutdown(), so its destructor alone has to
        // cancel and join the worker.
        auto* page = new AboutPage;
        check_button(page)->click();
        QTRY_COMPARE(server->requests().size(), 1U);
        QPointer<ReleaseCheckWorker> worker = page->findChild<ReleaseCheckWorker*>();
        QVERIFY(worker && worker->isRunning());
        delete page;  // would abort the process with the thread still running
        QVERIFY(worker.isNull());
    }

    void shutdownWithoutWorkersReturnsAtOnce()
    {
        AboutPage page;
        page.prepare_for_shutdown();
        // Building the page starts no check, so there is nothing to wait for.
        QVERIFY(page.findChild<ReleaseCheckWorker*>() == nullptr);
        // Nothing starts once the page is shutting down.
        check_button(&page)->click();
        QVERIFY(page.findChild<ReleaseCheckWorker*>() == nullptr);
    }

    void theDownloadWorkerReportsProgressThenOneOutcome()
    {
        const QTemporaryDir temp;
        const QByteArray old_tmpdir = qgetenv("TMPDIR");
        // The download is written below the temporary folder, so the installer lands in a
        // directory that is removed with the test. The guard that restores the variable is
        // destroyed before that directory.
        qputenv("TMPDIR", temp.path().toUtf8());
        const auto restore = qScopeGuard([&] { qputenv("TMPDIR", old_tmpdir); });
        // Two MiB and five bytes, 2097157 in all, so a transfer in even blocks ends with a partial
        // one.
        const std::string body(2 * 1048576 + 5, 'q');
        serve([body] { return Script{{0, response("200 OK", body)}}; });
        const QString digest
            = QCryptographicHash::hash(QByteArray::fromStdString(body), QCryptographicHash::Sha256).toHex();

        // The second digest has the right form but is not the body's, so the same download must
        // end in failure.
        const std::tuple<QString, bool> cases[] = {{"sha256:" + digest, true}, {"sha256:" + QString(64, '0'), false}};
        for (const auto& [stated, good] : cases) {
            ReleaseInfo release;
            release.installer_name = "Brinova_Setup_9.exe";
            release.installer_url = "https://" + web_host + "/d/Brinova_Setup_9.exe";
            release.installer_size = qint64(body.size());
            release.installer_digest = stated;
            ReleaseDownloadWorker worker(release);
            // Received here, on this thread, in the order the worker sent them.
            QObject receiver;
            QList<std::pair<qint64, qint64>> progress;
            QStringList events;
            // The receiver object belongs to this thread, so the worker's signals are queued to it
            // and the lists are touched by one thread only.
            connect(&worker, &ReleaseDownloadWorker::progress_changed, &receiver,
                    [&](qint64 done, qint64 total) { progress.append({done, total}); });
            connect(&worker, &ReleaseDownloadWorker::installer_ready, &receiver, [&](const QString& p) { events << "ready " + p; });
            connect(&worker, &ReleaseDownloadWorker::failed, &receiver, [&](const QString& why) { events << "failed " + why; });
            connect(&worker, &QThread::finished, &receiver, [&] { events << "finished"; });
            worker.start();
            // The outcome is sent before the thread finishes, so once "finished" is here both
            // entries are.
            QTRY_VERIFY(events.contains("finished"));
            QVERIFY(!progress.isEmpty());
            for (const auto& report : progress)
                QCOMPARE(report.second, qint64(body.size()));
            // Holds for the wrong digest too: all bytes are reported before the file is rejected.
            QCOMPARE(progress.last().first, qint64(body.size()));
            // One outcome and the end of the thread; a worker that reported both success and
            // failure would give three.
            QCOMPARE(events.size(), 2);
            if (good) {
                QVERIFY(events.front().startsWith("ready "));
                // Skips the six characters of "ready " to get the path of the installer.
                QVERIFY(QFile::exists(events.front().mid(6)));
            } else {
                // The interface language is English here, so this reason is a fixed text of the
                // download step and not a translation.
                QCOMPARE(events.front(), "failed 安装包 SHA-256 校验失败");
            }
        }
    }

    void paymentCardsScaleTheirImagesOrSayTheyAreMissing()
    {
        const QDir support(QDir(_project_root()).filePath(QStringLiteral("support")));
        // Also holds the other tests to removing the folder they create.
        QVERIFY(!support.exists());  // the test binary's folder ships none
        QVERIFY(QDir().mkpath(support.path()));
        const auto cleanup = qScopeGuard([&] { QDir(support).removeRecursively(); });
        // Images are scaled to a width of 180 with their proportions kept: 360 x 400 is halved to
        // 180 x 200, and the 90 x 90 one below is doubled to 180 x 180.
        QImage(360, 400, QImage::Format_RGB32).save(support.filePath("wei.png"));
        QImage(90, 90, QImage::Format_RGB32).save(support.filePath("small.png"));
        QFile(support.filePath("zhi.jpg")).open(QIODevice::WriteOnly);  // empty: not an image

        // An invalid size marks a path that yields no image: one file exists but cannot be
        // decoded, the other does not exist.
        const std::tuple<const char*, QSize> images[] = {
            {"support/wei.png", QSize(180, 200)}, {"support/small.png", QSize(180, 180)},
            {"support/zhi.jpg", QSize()}, {"support/none.png", QSize()},
        };
        for (const auto& [path, size] : images) {
            PaymentCard card(QStringLiteral("Pay"), QString::fromLatin1(path));
            if (size.isValid()) {
                QCOMPARE(card._image_label->pixmap().size(), size);
                // The label takes the size of the scaled picture, with no empty border around it.
                QCOMPARE(card._image_label->size(), size);
            } else {
                QVERIFY(card._image_label->pixmap().isNull());
                QCOMPARE(card._image_label->text(), QString());
            }
            QCOMPARE(card.has_image(), size.isValid());
        }

        PaymentCard card(brinova::tr("about_alipay"), QStringLiteral("support/wei.png"));
        set_language(QStringLiteral("zh"));
        // The card is handed its title ready translated, so the text must be looked up after the
        // language switch.
        card.retranslate_ui(brinova::tr("about_alipay"));
        QCOMPARE(card._title_label->text(), "支付宝");
    }

    // A build without a code image shows no card for it: no "not found" notes.
    void paymentCardsWithoutImagesAreLeftOut()
    {
        struct Case {
            bool wechat, alipay;
        };
        for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
            // The images must be in place before the page is built. Declared first, the guard also
            // outlives the page, and each round starts without the files of the one before.
            const auto images = ship_code_images(c.wechat, c.alipay);
            AboutPage page;
            page.resize(1000, 900);
            page.show();
            QVERIFY(QTest::qWaitForWindowExposed(&page));
            // Both cards exist in every case and are found by name; a card without an image is
            // hidden, not absent.
            auto* wechat = page.findChild<PaymentCard*>(QStringLiteral("aboutWechatCard"));
            auto* alipay = page.findChild<PaymentCard*>(QStringLiteral("aboutAlipayCard"));
            QCOMPARE(wechat->isVisible(), c.wechat);
            QCOMPARE(alipay->isVisible(), c.alipay);
            const auto labels = page.findChildren<QLabel*>();
            // Only visible labels count, since a hidden card may still hold the note.
            for (const QLabel* label : labels)
                QVERIFY2(!label->isVisible() || label->text() != brinova::tr("about_qr_missing"), "a missing-image note shows");
            // One card alone keeps its own width instead of half the row.
            const bool both = c.wechat && c.alipay;
            // At 1000 pixels the page is in two columns, so the stretch depends on the cards
            // alone. The lookup works for a hidden card too, because it stays in its grid.
            QCOMPARE(grid_of(&page, "aboutAlipayCard")->columnStretch(1), both ? 1 : 0);
        }
    }

    // A link no browser takes says so, with the address to open by hand.
    void aLinkNoBrowserOpensIsReportedWithItsAddress()
    {
        AboutPage page;
        QList<QUrl> asked;
        // Takes the place of the desktop's opener; returning false means that nothing took the
        // link.
        page._url_opener = [&](const QUrl& url) {
            asked << url;
            return false;
        };
        QSignalSpy errors(&page, &AboutPage::error_message);
        page.findChild<QPushButton*>(QStringLiteral("aboutGithubButton"))->click();
        QCOMPARE(asked.size(), 1);
        // The opener's answer is known within the click, so the message is there without waiting.
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors.at(0).at(0).toString(),
                 brinova::tr("about_open_link_failed", {{"url", asked.front().toString()}}));
        QVERIFY(errors.at(0).at(0).toString().contains(QStringLiteral("/Tevrandel/Brinova")));

        // A browser that takes it: nothing to report.
        page._url_opener = [&](const QUrl& url) {
            asked << url;
            return true;
        };
        page.findChild<QPushButton*>(QStringLiteral("aboutGithubButton"))->click();
        QCOMPARE(asked.size(), 2);
        // The link was asked for a second time, but the error count stays at the one from the
        // first attempt.
        QCOMPARE(errors.size(), 1);
    }
};

// Supplies main() with a QApplication and runs the private slots in the order they are declared.
QTEST_MAIN(AboutPageTest)
#include "about_page_qtest.moc"

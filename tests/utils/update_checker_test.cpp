// The release check, the installer download and the update hand-off against a
// TLS server on loopback whose certificate comes from a certificate authority
// made here; the client trusts that authority and nothing reaches a public address.
#include "proxy_worker/dns_test_servers.h"

#include "utils/update_checker.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <fstream>
#include <thread>

#include <sys/stat.h>

using namespace dns_test;
using brinova::ReleaseInfo;
using brinova::UpdateError;
using nlohmann::json;

namespace {

// The certificate is issued for this name, so addresses must use it even though the server listens
// on 127.0.0.1.
constexpr const char* kHost = "localhost";
const std::string kApiPath = "/repos/Tevrandel/Brinova/releases/latest";

// Content-Length is computed from the body, so an empty body gives a complete answer of length 0.
// Extra headers must each end in "\r\n", because "Connection: close" follows them directly.
std::string response(const std::string& status, const std::string& body, const std::string& headers = "")
{
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + headers
        + "Connection: close\r\n\r\n" + body;
}

// Takes the text between the first two spaces of the request line: in "GET /x HTTP/1.1" it starts
// at 4, finds the next space at 6 and returns "/x".
std::string path_of(const DohServer::Request& request)
{
    const std::size_t start = request.head.find(' ') + 1;
    return request.head.substr(start, request.head.find(' ', start) - start);
}

// Turns the result of a call into one string that can be compared. An UpdateError gives its bare
// message, other standard exceptions get "other: " in front, and so a test can tell the two kinds
// apart.
std::string outcome(const std::function<void()>& call)
{
    try {
        call();
        return "ok";
    } catch (const UpdateError& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
}

// The certificate authority and the server's identity are shared by a whole suite, while the
// server and the temporary folder belong to one test. Code under test finds them through
// process-wide state: the default TLS configuration, the update settings and TMPDIR.
class UpdateCheckerTest : public ::testing::Test {
protected:
    // Runs once for each suite built on this class, so DownloadTest gets an authority of its own.
    // The authority has to exist before it can issue the identity.
    static void SetUpTestSuite()
    {
        ca = new TestCa;
        identity = new TestCa::Issued(ca->issue(kHost));
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        // This replaces the list of trusted authorities instead of adding to it, so certificates
        // from public authorities are refused as well.
        config.setCaCertificates({QSslCertificate(QByteArray::fromStdString(ca->certificate_pem()))});
        QSslConfiguration::setDefaultConfiguration(config);
    }
    static void TearDownTestSuite()
    {
        delete identity;
        delete ca;
    }

    void SetUp() override
    {
        // Download folders land here, one fresh temporary-files folder per test.
        old_tmpdir = qgetenv("TMPDIR");
        // `temp` was created with the fixture object, before this line, and so lies in the folder
        // that TMPDIR named earlier.
        qputenv("TMPDIR", temp.path().toUtf8());
    }
    void TearDown() override { qputenv("TMPDIR", old_tmpdir); }

    // A server for the test's handler; the update settings point at it.
    DohServer& serve(DohServer::Handler handler)
    {
        // Port 0 lets the system pick a free one, which is read back below. A server from an
        // earlier call goes away with this assignment.
        server = std::make_unique<DohServer>("127.0.0.1", 0, *identity, std::move(handler));
        web_host = std::string(kHost) + ":" + std::to_string(server->port());
        // The first value is the base address for the query, the second the host that addresses in
        // a release must carry, port included. The settings object is fresh, so deadlines changed
        // by an earlier test are not carried over.
        brinova::set_update_settings({QString::fromStdString("https://" + web_host), QString::fromStdString(web_host)});
        return *server;
    }

    // The release answer for `body`; any other path gets 404.
    DohServer& serve_release(const std::string& body)
    {
        // The body is captured by value because the handler outlives this call.
        return serve([body](const DohServer::Request& request) -> Script {
            if (path_of(request) != kApiPath)
                return {{0, response("404 Not Found", "")}};
            return {{0, response("200 OK", body, "Content-Type: application/json\r\n")}};
        });
    }

    // Usable after serve(), which fills in web_host; the port differs from server to server.
    std::string web(const std::string& path) const { return "https://" + web_host + path; }

    // A record that passes all checks, for tests to damage in one place. The blanks around the tag
    // and the notes are there to be trimmed. A server must be running already, since the addresses
    // carry its port.
    json release_json() const
    {
        return json{{"tag_name", " v2.3.0 "},
                    {"name", "Brinova 2.3"},
                    {"body", "  Faster.\n"},
                    {"html_url", web("/Tevrandel/Brinova/releases/tag/v2.3.0")},
                    {"assets",
                     json::array({json{{"name", "Brinova_Setup_2.3.0.exe"},
                                       {"browser_download_url", web("/download/Brinova_Setup_2.3.0.exe")},
                                       {"size", 1234},
                                       {"digest", "sha256:abc"}}})}};
    }

    // A server answering the release query with whatever `release_body` holds
    // when the request arrives (so the body can carry this server's address).
    void serve_release_slot()
    {
        // The handler looks at release_body when a request comes in, so a test fills it after
        // starting the server and before calling the checker.
        serve([this](const DohServer::Request& request) -> Script {
            if (path_of(request) != kApiPath)
                return {{0, response("404 Not Found", "")}};
            return {{0, response("200 OK", release_body, "Content-Type: application/json\r\n")}};
        });
    }

    // Returns "ok" for an accepted release and the error text otherwise. It needs
    // serve_release_slot() to have been called first.
    std::string check(const json& release)
    {
        release_body = release.dump();
        return outcome([] { brinova::fetch_latest_release(5.0); });
    }

    // The only download folder made under `parent` (this test's temporary folder), or empty.
    QString download_folder(QString parent = QString()) const
    {
        // A default argument cannot refer to a member, so an empty parent stands for this test's
        // folder.
        if (parent.isEmpty())
            parent = temp.path();
        const QStringList found = QDir(parent).entryList({QStringLiteral("BrinovaUpdate-*")}, QDir::Dirs);
        // No match and several matches both give an empty string.
        return found.size() == 1 ? QDir(parent).filePath(found.front()) : QString();
    }

    // Declared before `server`, so it is destroyed after it and stays valid for as long as the
    // handler can run.
    std::string release_body;

    static inline TestCa* ca = nullptr;
    static inline TestCa::Issued* identity = nullptr;
    std::unique_ptr<DohServer> server;
    std::string web_host;
    QTemporaryDir temp;
    QByteArray old_tmpdir;
};

}  // namespace

TEST(VersionKey, ParsesVersionsAndRefusesEverythingElse)
{
    using Key = brinova::VersionKey;
    // Two to four numbers are accepted and absent ones count as 0, so "2.1" becomes 2, 1, 0, 0. A
    // suffix after '-' or '+' is dropped, outer blanks and one leading v or V are ignored. Blanks
    // or line breaks inside and numbers too large to hold make the text no version.
    const std::pair<const char*, std::optional<Key>> cases[] = {
        {"v2.1.1", Key{2, 1, 1, 0}},       {"2.1", Key{2, 1, 0, 0}},       {"V3.0", Key{3, 0, 0, 0}},
        {"2.1.1-beta", Key{2, 1, 1, 0}},   {"2.1.1+7", Key{2, 1, 1, 0}},   {"2.1.1-", Key{2, 1, 1, 0}},
        {"  2.1.1 \t", Key{2, 1, 1, 0}},   {"01.002", Key{1, 2, 0, 0}},    {"1.2.3.4", Key{1, 2, 3, 4}},
        {"1", std::nullopt},               {"1.2.3.4.5", std::nullopt},    {"2.1.1 beta", std::nullopt},
        {"v", std::nullopt},               {"", std::nullopt},             {"vv2.1", std::nullopt},
        {"2.1.1-a\nb", std::nullopt},      {"99999999999999999999.1", std::nullopt},
    };
    for (const auto& [text, key] : cases)
        EXPECT_EQ(brinova::version_key(QString::fromUtf8(text)), key) << text;
    // A null QString must behave like the empty text in the table.
    EXPECT_EQ(brinova::version_key(QString()), std::nullopt);
}

TEST(VersionKey, NewerOnlyWhenBothParseAndTheCandidateIsGreater)
{
    // Parts are compared as numbers: "2.1.10" is newer than "2.1.9", although it sorts before it
    // as text. Since suffixes are dropped, "2.1.1-rc1" equals "2.1.1" and is not newer. If either
    // side cannot be parsed the answer is false.
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"2.1.10", "2.1.9", true},  {"2.2", "2.1.9", true},       {"v2.1.1", "2.1.1.0", false},
        {"2.1.1-rc1", "2.1.1", false}, {"2.2.0", "dev", false},   {"junk", "1.0", false},
        {"1.0", "1.0.0.1", false},  {"1.0.0.1", "1.0", true},
    };
    for (const auto& [candidate, current, newer] : cases)
        EXPECT_EQ(brinova::is_newer_version(QString::fromUtf8(candidate), QString::fromUtf8(current)), newer)
            << candidate << " vs " << current;
}

TEST_F(UpdateCheckerTest, ReadsTheLatestReleaseWithTheUpdateHeaders)
{
    serve_release_slot();
    json release = release_json();
    // A second asset that also matches the installer pattern. The checks on the installer fields
    // below show that the first one is taken.
    release["assets"].push_back(json{{"name", "Brinova_Setup_9.exe"}, {"browser_download_url", web("/x")}, {"size", 1}});
    release_body = release.dump();
    const DohServer& answering = *server;
    const ReleaseInfo info = brinova::fetch_latest_release(5.0);

    EXPECT_EQ(info.tag_name, "v2.3.0");
    EXPECT_EQ(info.name, "Brinova 2.3");
    EXPECT_EQ(info.notes, "Faster.");
    EXPECT_EQ(info.page_url.toStdString(), web("/Tevrandel/Brinova/releases/tag/v2.3.0"));
    EXPECT_EQ(info.installer_url.toStdString(), web("/download/Brinova_Setup_2.3.0.exe"));
    EXPECT_EQ(info.installer_name, "Brinova_Setup_2.3.0.exe");
    EXPECT_EQ(info.installer_size, 1234);
    EXPECT_EQ(info.installer_digest, "sha256:abc");

    // One query is enough for the whole record; nothing else is fetched from the server.
    ASSERT_EQ(answering.requests().size(), 1U);
    const std::string head = answering.requests().entries()[0];
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET " + kApiPath + " HTTP/1.1");
    // The leading line break ties the match to the start of a header line, so the same words
    // inside another value would not count.
    const std::size_t accept = head.find("\r\nAccept: application/vnd.github+json");
    const std::size_t agent = head.find("\r\nUser-Agent: Brinova-Updater");
    const std::size_t api = head.find("\r\nX-GitHub-Api-Version: 2022-11-28");
    ASSERT_NE(accept, std::string::npos);
    ASSERT_NE(agent, std::string::npos);
    ASSERT_NE(api, std::string::npos);
    // The positions are compared too, which fixes the order in which the three headers are sent.
    EXPECT_LT(accept, agent);
    EXPECT_LT(agent, api);
    EXPECT_EQ(head.find("gzip"), std::string::npos) << "no compressed answer is asked for";
}

TEST_F(UpdateCheckerTest, MissingTitleNotesAndDigestGetTheirDefaults)
{
    serve_release_slot();
    json release = release_json();
    // An empty title is replaced by the trimmed tag, while absent notes and an absent digest
    // become empty strings.
    release["name"] = "";
    release.erase("body");
    release["assets"][0].erase("digest");
    release_body = release.dump();
    const ReleaseInfo info = brinova::fetch_latest_release(5.0);
    EXPECT_EQ(info.name, "v2.3.0");
    EXPECT_EQ(info.notes, "");
    EXPECT_EQ(info.installer_digest, "");
}

TEST_F(UpdateCheckerTest, ValidatesTagAddressesAndAssetsInOrder)
{
    const std::string tag_error = "GitHub 最新发布的版本号无效";
    const std::string page_error = "GitHub 发布信息中的 发布页地址 无效";
    const std::string asset_url_error = "GitHub 发布信息中的 安装包地址 无效";
    const std::string size_error = "GitHub 安装包大小无效";
    const std::string no_assets = "GitHub 最新发布未包含安装包";
    const std::string no_installer = "GitHub 最新发布未找到 Brinova 安装包";
    // `size` is a json value rather than a number, so that a case can pass text, a fraction or a
    // negative number through the same helper.
    const auto asset = [this](const std::string& name, json size = 10) {
        return json{{"name", name}, {"browser_download_url", web("/d/" + name)}, {"size", size}};
    };
    // `change` damages a valid record in place. A case with two faults shows which check comes
    // first, by the one message it expects.
    struct Case {
        const char* what;
        std::function<void(json&)> change;
        std::string expected;
    };
    // The addresses are put together when a change runs, not when the table is built, so they
    // carry the port of the server started for that case. The sizes include 12.0, which JSON
    // stores as a floating-point number and which is refused although its value is whole.
    const Case cases[] = {
        {"tag that is no version", [](json& r) { r["tag_name"] = "latest"; }, tag_error},
        {"missing tag", [](json& r) { r.erase("tag_name"); }, tag_error},
        {"bad tag is reported before a bad page", [](json& r) { r["tag_name"] = "x"; r["html_url"] = "http://e"; }, tag_error},
        {"page over http", [this](json& r) { r["html_url"] = "http://" + web_host + "/p"; }, page_error},
        {"page with user information", [this](json& r) { r["html_url"] = "https://me@" + web_host + "/p"; }, page_error},
        {"page on a sub-domain", [this](json& r) { r["html_url"] = "https://www." + web_host + "/p"; }, page_error},
        {"page without its port", [](json& r) { r["html_url"] = "https://localhost/p"; }, page_error},
        {"page missing", [](json& r) { r.erase("html_url"); }, page_error},
        {"bad page is reported before missing assets", [](json& r) { r["html_url"] = 5; r.erase("assets"); }, page_error},
        {"assets missing", [](json& r) { r.erase("assets"); }, no_assets},
        {"assets an object", [](json& r) { r["assets"] = json::object(); }, no_assets},
        {"assets empty", [](json& r) { r["assets"] = json::array(); }, no_installer},
        {"only names that do not match",
         [&](json& r) {
             // The name needs a version right after the underscore and must end in .exe. Entries
             // that are not objects, such as "text" and 7, are passed over without an error of
             // their own.
             r["assets"] = json::array({asset("Brinova_Setup_.exe"), asset("Brinova_Setup_-2.exe"),
                                        asset("Brinova_Setup_2.2.0.exe.sha256"), "text", 7});
         },
         no_installer},
        {"first match has a bad size although a later one is fine",
         [&](json& r) { r["assets"] = json::array({asset("Brinova_Setup_1.exe", 0), asset("Brinova_Setup_2.exe")}); },
         size_error},
        {"first match has a bad address", [&](json& r) {
             // Size and address are both wrong here, and the address error is expected: the
             // address is checked before the size. The good second asset is not used as a way out.
             json bad = asset("Brinova_Setup_1.exe", "x");
             bad["browser_download_url"] = "https://elsewhere.test/a";
             r["assets"] = json::array({bad, asset("Brinova_Setup_2.exe")});
         },
         asset_url_error},
        {"fractional size", [&](json& r) { r["assets"] = json::array({asset("Brinova_Setup_1.exe", 12.0)}); }, size_error},
        {"size as text", [&](json& r) { r["assets"] = json::array({asset("Brinova_Setup_1.exe", "12")}); }, size_error},
        {"negative size", [&](json& r) { r["assets"] = json::array({asset("Brinova_Setup_1.exe", -5)}); }, size_error},
    };
    for (const auto& c : cases) {
        // Has to come before release_json() and the change, because both read the new server's
        // address.
        serve_release_slot();
        json release = release_json();
        c.change(release);
        EXPECT_EQ(check(release), c.expected) << c.what;
    }
}

TEST_F(UpdateCheckerTest, AcceptsAnyLetterCaseWhereTheServiceDoes)
{
    serve_release_slot();
    json release = release_json();
    std::string upper_host = web_host;
    // Turns the name into LOCALHOST and leaves the colon and the port as they are.
    std::transform(upper_host.begin(), upper_host.end(), upper_host.begin(), ::toupper);
    release["html_url"] = "HTTPS://" + upper_host + "/Page";
    release["assets"] = json::array(
        {json{{"name", "brinova_setup_2.2.0.EXE"}, {"browser_download_url", web("/d")}, {"size", 3}}});
    release_body = release.dump();
    const ReleaseInfo info = brinova::fetch_latest_release(5.0);
    // The address comes back as the service wrote it. Letter case is ignored for the comparison
    // and not normalised in the result.
    EXPECT_EQ(info.page_url.toStdString(), "HTTPS://" + upper_host + "/Page");
    EXPECT_EQ(info.installer_name, "brinova_setup_2.2.0.EXE");
}

TEST_F(UpdateCheckerTest, AnswersThatAreNoReleaseRecordAreRefused)
{
    const std::string invalid = "GitHub 返回了无效的更新信息";
    // A plain "{}" would be a record without a tag and would get the message about the version.
    // The byte-order mark case expects the general message, so the mark itself is what gets
    // refused. The same goes for the 5 MiB body, which is well-formed JSON but too long.
    const std::pair<const char*, std::string> bodies[] = {
        {"top-level array", "[]"},
        {"top-level text", "\"v2.3.0\""},
        {"not JSON", "<html>rate limited</html>"},
        {"invalid UTF-8 in a string", "{\"tag_name\": \"v2.\xff\"}"},
        {"byte-order mark", "\xEF\xBB\xBF{}"},
        {"an answer past the size cap", "{\"body\": \"" + std::string(5 * 1048576, 'x') + "\"}"},
    };
    for (const auto& [what, body] : bodies) {
        serve_release(body);
        EXPECT_EQ(outcome([] { brinova::fetch_latest_release(5.0); }), invalid) << what;
    }
}

TEST_F(UpdateCheckerTest, ExchangeFailuresBecomeTheirMessages)
{
    struct Case {
        const char* what;
        DohServer::Handler handler;
        std::string expected;
    };
    // The redirect case answers with 500 at the new address: seeing that status, and not 302,
    // proves that the redirect was followed. The last case holds its answer back for 3 s.
    const Case cases[] = {
        {"404", [](const auto&) { return Script{{0, response("404 Not Found", "{}")}}; }, "GitHub HTTP 404"},
        {"403", [](const auto&) { return Script{{0, response("403 Forbidden", "{}")}}; }, "GitHub HTTP 403"},
        {"a redirect is followed to its answer",
         [this](const DohServer::Request& r) {
             if (path_of(r) == kApiPath)
                 return Script{{0, response("302 Found", "", "Location: " + web("/moved") + "\r\n")}};
             return Script{{0, response("500 Internal Server Error", "")}};
         },
         "GitHub HTTP 500"},
        {"no answer within the time-out", [](const auto&) { return Script{{3.0, response("200 OK", "{}")}}; },
         std::strerror(ETIMEDOUT)},
    };
    for (const auto& c : cases) {
        serve(c.handler);
        // 0.5 s is far below the 3 s delay of the time-out case and still leaves room for the
        // answers sent at once.
        EXPECT_EQ(outcome([] { brinova::fetch_latest_release(0.5); }), c.expected) << c.what;
    }
}

// An answer that is no HTTP answer at all is no update error of a known kind:
// it reaches the caller as another error (the page words it as an unknown one);
// a connection lost in the middle of a real answer is the system's failure.
TEST_F(UpdateCheckerTest, AnAnswerThatIsNoHttpAnswerIsNoUpdateError)
{
    const std::pair<const char*, std::string> malformed[] = {
        {"a line of text", "hello there\r\n\r\n"},
        {"a broken status line", "HTTP/1.1 abc\r\n\r\n"},
        {"no answer at all", ""},
    };
    for (const auto& [what, text] : malformed) {
        serve([text](const auto&) { return Script{{0, text}}; });
        // rfind() with position 0 looks at the start of the string only, so this asks whether the
        // text begins with "other: ".
        EXPECT_EQ(outcome([] { brinova::fetch_latest_release(2.0); }).rfind("other: ", 0), 0u) << what;
    }
    // Announces 1000 bytes, sends 5 and closes. The header was a proper one, so this counts as a
    // lost connection and not as a malformed answer.
    serve([](const auto&) { return Script{{0, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"tag"}}; });
    const std::string cut = outcome([] { brinova::fetch_latest_release(2.0); });
    EXPECT_NE(cut.rfind("other: ", 0), 0u) << cut;
}

TEST_F(UpdateCheckerTest, AnUnreachableOrUntrustedServerIsReportedAsUnreachable)
{
    const std::string unreachable = "无法连接 GitHub，请检查网络后重试";
    // Nothing listens on a port just released.
    std::uint16_t closed_port = 0;
    {
        // Binding to port 0 yields a number that was free a moment ago. The acceptor closes at the
        // end of the block, and connections to that port are then refused.
        asio::io_context context;
        asio::ip::tcp::acceptor acceptor(context, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        closed_port = acceptor.local_endpoint().port();
    }
    brinova::set_update_settings({QStringLiteral("https://127.0.0.1:%1").arg(closed_port), QStringLiteral("127.0.0.1")});
    EXPECT_EQ(outcome([] { brinova::fetch_latest_release(2.0); }), unreachable);

    // An authority the client does not know. The certificate carries the right host name, so the
    // unknown issuer is the one thing wrong with it.
    const TestCa stranger;
    DohServer untrusted("127.0.0.1", 0, stranger.issue(kHost),
                        [](const auto&) { return Script{{0, response("200 OK", "{}")}}; });
    brinova::set_update_settings({QStringLiteral("https://localhost:%1").arg(untrusted.port()), QStringLiteral("localhost")});
    EXPECT_EQ(outcome([] { brinova::fetch_latest_release(2.0); }), unreachable);
    // The TLS handshake fails before any HTTP is sent, so the server sees no request.
    EXPECT_EQ(untrusted.requests().size(), 0U);
}

// ---- download --------------------------------------------------------------------

namespace {

// Gives lower-case hexadecimal without a prefix; callers put "sha256:" in front themselves.
std::string sha256_hex(const std::string& bytes)
{
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256).toHex().toStdString();
}

}  // namespace

// Builds ReleaseInfo by hand instead of fetching it, so the download can be given sizes, digests
// and addresses that the release check would have refused.
class DownloadTest : public UpdateCheckerTest {
protected:
    // A release of `declared` bytes whose installer the server answers with `body`.
    ReleaseInfo serve_installer(const std::string& body, std::int64_t declared, const std::string& digest,
                                double delay = 0)
    {
        // Body and delay are captured by value, since the server calls the handler after this
        // function has returned.
        serve([body, delay](const DohServer::Request& r) -> Script {
            if (path_of(r) != "/d/Brinova_Setup_2.3.0.exe")
                return {{0, response("404 Not Found", "")}};
            return {{delay, response("200 OK", body)}};
        });
        ReleaseInfo release;
        release.tag_name = "v2.3.0";
        release.installer_name = "Brinova_Setup_2.3.0.exe";
        // Filled in after serve(), because web() needs the port of the new server.
        release.installer_url = QString::fromStdString(web("/d/Brinova_Setup_2.3.0.exe"));
        // The declared size is independent of the body, which lets a test make the two disagree.
        release.installer_size = declared;
        release.installer_digest = QString::fromStdString(digest);
        return release;
    }

    // Pairs of bytes done and bytes in total, in the order reported. They pile up over several
    // downloads until a test clears them.
    std::vector<std::pair<std::int64_t, std::int64_t>> reports;
    brinova::DownloadProgress record()
    {
        return [this](std::int64_t done, std::int64_t total) { reports.emplace_back(done, total); };
    }
};

TEST_F(DownloadTest, AnExactBodyWithItsDigestBecomesTheInstaller)
{
    // 3 MiB and 17 bytes: with at most 1 MiB to a read this takes four reads or more, the last of
    // them ending off a round boundary.
    const std::string body(3 * 1048576 + 17, 'z');
    // The service's prefix and hexadecimal digits in capitals still name the same digest.
    const ReleaseInfo release
        = serve_installer(body, std::int64_t(body.size()), "SHA256:" + QString::fromStdString(sha256_hex(body)).toUpper().toStdString());
    const QString path = brinova::download_installer(release, record(), 5.0);

    EXPECT_EQ(path, QDir(download_folder()).filePath("Brinova_Setup_2.3.0.exe"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll().toStdString(), body);
    // The data is collected under a ".part" name, which must be gone once the installer has its
    // final name.
    EXPECT_FALSE(QFile::exists(path + ".part"));
    struct stat st {};
    ASSERT_EQ(::stat(path.toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U) << "the download is the user's alone";
    ASSERT_FALSE(reports.empty());
    // The total stays the same while the count grows by 1 to 1048576 bytes from one report to the
    // next; the first step is measured from 0.
    for (std::size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].second, std::int64_t(body.size()));
        EXPECT_LE(reports[i].first - (i ? reports[i - 1].first : 0), 1048576) << "one read is at most 1 MiB";
        if (i) {
            EXPECT_GT(reports[i].first, reports[i - 1].first);
        }
    }
    EXPECT_EQ(reports.back().first, std::int64_t(body.size()));
}

TEST_F(DownloadTest, WrongSizesAndDigestsLeaveNoFileBehind)
{
    const std::string body = "0123456789";
    const std::string good = "sha256:" + sha256_hex(body);
    struct Case {
        const char* what;
        std::string served;
        std::int64_t declared;
        std::string digest;
        std::string expected;
    };
    // The bodies of wrong length do not fit the digest either, yet the size message is expected,
    // so the size is judged first. A bare "sha256:" is accepted as naming the algorithm, then
    // fails as a digest that cannot match.
    const Case cases[] = {
        {"short body", "01234", 10, good, "安装包大小校验失败（预期 10，实际 5）"},
        {"empty body", "", 10, good, "安装包大小校验失败（预期 10，实际 0）"},
        {"long body", body + "extra", 10, good, "安装包大小校验失败（预期 10，实际 15）"},
        {"digest of other bytes", body, 10, "sha256:" + sha256_hex("9876543210"), "安装包 SHA-256 校验失败"},
        {"prefix without a digest", body, 10, "sha256:", "安装包 SHA-256 校验失败"},
    };
    for (const auto& c : cases) {
        reports.clear();
        // A new temporary folder for each case, so anything left behind can be pinned to the case
        // that left it. TearDown() puts the variable back.
        const QTemporaryDir fresh;
        qputenv("TMPDIR", fresh.path().toUtf8());
        const ReleaseInfo release = serve_installer(c.served, c.declared, c.digest);
        EXPECT_EQ(outcome([&] { brinova::download_installer(release, record(), 5.0); }), c.expected) << c.what;
        // The failed download's folder is gone with whatever it held.
        EXPECT_TRUE(QDir(fresh.path()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) << c.what;
        // Reports count the bytes that arrived and not the declared size, so the long body ends at
        // 15 although 10 were announced.
        if (c.served.empty())
            EXPECT_TRUE(reports.empty()) << "no block, no report";
        else
            EXPECT_EQ(reports.back().first, std::int64_t(c.served.size())) << c.what;
    }
}

TEST_F(DownloadTest, AnInstallerWithoutASha256DigestIsNeverFetched)
{
    // No digest, another algorithm, and hexadecimal digits without the algorithm's name. They are
    // refused before a connection is made, as the request count shows.
    for (const char* digest : {"", "sha512:abcd", "0123abcd"}) {
        const ReleaseInfo release = serve_installer("0123456789", 10, digest);
        EXPECT_EQ(outcome([&] { brinova::download_installer(release, {}, 5.0); }),
                  "GitHub 安装包未提供 SHA-256 校验值，已拒绝下载")
            << digest;
        EXPECT_EQ(server->requests().size(), 0U) << digest;
    }
}

TEST_F(DownloadTest, ExchangeFailuresBecomeDownloadMessages)
{
    const std::string body = "0123456789";
    const std::string good = "sha256:" + sha256_hex(body);

    ReleaseInfo release = serve_installer(body, 10, good);
    // Leads to a path the handler does not know, which it answers with 404.
    release.installer_url += "-gone";
    EXPECT_EQ(outcome([&] { brinova::download_installer(release, record(), 5.0); }), "GitHub 下载失败（HTTP 404）");
    EXPECT_TRUE(download_folder().isEmpty()) << "no folder left for a failed status";
    EXPECT_TRUE(reports.empty());

    // The server holds its answer for 3 s against a limit of 0.5 s for the download below.
    release = serve_installer(body, 10, good, /*delay=*/3.0);
    EXPECT_EQ(outcome([&] { brinova::download_installer(release, {}, 0.5); }), std::strerror(ETIMEDOUT));

    // Loopback port 1 stands for a server that cannot be reached. The message differs from the one
    // the release check gives for the same trouble.
    release.installer_url = QStringLiteral("https://127.0.0.1:1/d/Brinova_Setup_2.3.0.exe");
    EXPECT_EQ(outcome([&] { brinova::download_installer(release, {}, 2.0); }), "无法从 GitHub 下载安装包，请检查网络后重试");
}

TEST_F(DownloadTest, CancellingWakesADownloadThatNeverTimesOut)
{
    // A server that trickles a byte every 200 ms never trips the per-read time-out.
    serve([](const DohServer::Request&) {
        // 1000 bytes at 0.2 s each would take 200 s, and no single gap comes near the 30 s
        // time-out. An early end therefore has to come from the cancellation.
        Script script{{0, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"}};
        for (int i = 0; i < 1000; ++i)
            script.push_back({0.2, "x"});
        return script;
    });
    ReleaseInfo release;
    release.installer_name = "Brinova_Setup_1.exe";
    release.installer_url = QString::fromStdString(web("/d"));
    release.installer_size = 1000;
    release.installer_digest = "sha256:00";
    brinova::UpdateCancel cancel;
    // Set by the progress callback and read by the other thread, hence atomic.
    std::atomic<bool> started{false};
    // Waits for the first progress report, so the cancellation meets a transfer that is already
    // running and not one that has yet to begin.
    std::thread canceller([&] {
        while (!started)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        cancel.cancel();
    });
    const std::string got = outcome([&] {
        brinova::download_installer(release, [&](std::int64_t, std::int64_t) { started = true; }, 30.0, &cancel);
    });
    // Joined before `cancel` and `started` go out of scope, since the thread uses both by
    // reference.
    canceller.join();
    EXPECT_EQ(got, "更新已取消");
    EXPECT_TRUE(download_folder().isEmpty());
}

// A declared size past the cap is refused before anything is fetched, by the
// check and by the download alike.
TEST_F(DownloadTest, AnInstallerDeclaredPastTheCapIsNeverFetched)
{
    serve_release_slot();
    json release = release_json();
    release["assets"][0]["size"] = 1000000000000LL;
    EXPECT_EQ(check(release), "GitHub 安装包大小无效");
    // The limit is inclusive: a release declared at exactly this size passes.
    release["assets"][0]["size"] = brinova::MAX_INSTALLER_BYTES;
    EXPECT_EQ(check(release), "ok") << "the cap itself is allowed";

    // A release made by hand has not been through the check, so the download must apply the limit
    // itself. The new server starts with an empty request list, which makes the count below exact.
    const ReleaseInfo huge = serve_installer("0123456789", 1000000000000LL, "sha256:" + sha256_hex("0123456789"));
    EXPECT_EQ(outcome([&] { brinova::download_installer(huge, {}, 5.0); }), "GitHub 安装包大小无效");
    EXPECT_EQ(server->requests().size(), 0U);
    EXPECT_TRUE(download_folder().isEmpty());
}

// A server that sends one byte now and then never trips the per-read time-out;
// the whole check and the whole download still end at their deadlines.
TEST_F(DownloadTest, ATricklingServerCannotStretchACheckOrADownloadPastItsDeadline)
{
    // 150 bytes at 0.2 s each last 30 s and add up to the Content-Length announced below, so the
    // answer is well-formed and merely slow.
    const auto trickle = [](const std::string& head) {
        Script script{{0, head}};
        for (int i = 0; i < 150; ++i)
            script.push_back({0.2, "x"});
        return script;
    };
    serve([&](const DohServer::Request&) { return trickle("HTTP/1.1 200 OK\r\nContent-Length: 150\r\n\r\n"); });
    // Starts from the settings serve() has just stored, which keeps the server's address and
    // changes the two deadlines alone. Done before serve(), the change would be overwritten.
    auto settings = brinova::update_settings();
    settings.check_deadline = std::chrono::milliseconds(1500);
    settings.download_deadline = std::chrono::milliseconds(1500);
    brinova::set_update_settings(settings);

    auto begin = std::chrono::steady_clock::now();
    // The gaps of 0.2 s stay under the read time-out of 1 s, so it is the 1.5 s deadline that ends
    // the call. Both limits give the same message.
    EXPECT_EQ(outcome([] { brinova::fetch_latest_release(1.0); }), std::strerror(ETIMEDOUT));
    // The server would trickle for 30 s; the deadline ends the check long before.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(15));

    ReleaseInfo release;
    release.installer_name = "Brinova_Setup_1.exe";
    release.installer_url = QString::fromStdString(web("/d"));
    release.installer_size = 150;
    release.installer_digest = "sha256:00";
    // The clock is restarted, so the time spent on the check does not count against the download.
    begin = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome([&] { brinova::download_installer(release, {}, 1.0); }), std::strerror(ETIMEDOUT));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(15));
    EXPECT_TRUE(download_folder().isEmpty()) << "the failed download's folder is removed";
}

// ---- hand-off --------------------------------------------------------------------

TEST(UpdateScript, WaitsForTheProcessThenInstallsAndCleansUp)
{
    // The path contains a space, so the script works only if it puts the path in quotes wherever
    // it appears.
    const QString installer = QStringLiteral("C:\\Users\\A B\\Temp\\BrinovaUpdate-x\\Brinova_Setup_2.3.0.exe");
    // `find` returns 0 while the process is still listed, and "if not errorlevel 1" is true for 0,
    // so the script sleeps a second and loops until the process is gone. "start /wait" holds the
    // script until the installer has finished; otherwise the next line would delete it while in
    // use. "%~f0" is the script's own path, so the file removes itself as its last step.
    const std::string expected = "@echo off\r\n"
                                 "set \"target_pid=4242\"\r\n"
                                 ":wait_for_brinova\r\n"
                                 "tasklist /FI \"PID eq %target_pid%\" /NH | find \"%target_pid%\" >nul\r\n"
                                 "if not errorlevel 1 (\r\n"
                                 "  timeout /t 1 /nobreak >nul\r\n"
                                 "  goto wait_for_brinova\r\n"
                                 ")\r\n"
                                 "start \"\" /wait \"C:\\Users\\A B\\Temp\\BrinovaUpdate-x\\Brinova_Setup_2.3.0.exe\" "
                                 "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART\r\n"
                                 "del /q \"C:\\Users\\A B\\Temp\\BrinovaUpdate-x\\Brinova_Setup_2.3.0.exe\"\r\n"
                                 "del \"%~f0\"\r\n";
    EXPECT_EQ(brinova::update_script_text(installer, 4242), expected);
}

TEST(UpdateHandOff, RefusesAnythingButAnExistingExeAndWritesNoScript)
{
    QTemporaryDir folder;
    const QDir dir(folder.path());
    // A folder with a fitting name: it exists and ends in .exe, but it is no file and has to be
    // refused.
    QDir().mkpath(dir.filePath("setup.exe"));
    for (const char* name : {"Brinova_Setup_1.exe.part", "Brinova_Setup_1.msi"})
        QFile(dir.filePath(name)).open(QIODevice::WriteOnly);
    // One folder, one name that does not exist, and two files with the wrong ending. The ".part"
    // name is the one an unfinished download has.
    for (const char* name : {"setup.exe", "missing.exe", "Brinova_Setup_1.exe.part", "Brinova_Setup_1.msi"}) {
        EXPECT_EQ(outcome([&] { brinova::launch_installer_after_exit(dir.filePath(name), 1); }), "下载的安装包不存在") << name;
    }
    EXPECT_FALSE(QFile::exists(dir.filePath("run-update.cmd")));
}

TEST(UpdateHandOff, WritesTheScriptAndStartsTheInterpreterDetached)
{
    QTemporaryDir folder;
    // The ending in capitals must be accepted as well.
    const QString installer = QDir(folder.path()).filePath("Brinova_Setup_2.3.0.EXE");
    // Opening for writing creates the empty file and the temporary closes it at once. Existence is
    // all the hand-off asks for, as it does not look into the file.
    QFile(installer).open(QIODevice::WriteOnly);
    const QString record = QDir(folder.path()).filePath("args.txt");
    qputenv("INTERPRETER_RECORD", record.toUtf8());
    qputenv("COMSPEC", BRINOVA_TEST_BIN_DIR "/interpreter_stand_in");

    brinova::launch_installer_after_exit(installer, 777);

    // The script is written next to the installer.
    const QString script = QDir(folder.path()).filePath("run-update.cmd");
    QFile written(script);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll().toStdString(), brinova::update_script_text(installer, 777));
    // The interpreter runs detached and cannot be waited for, so the test polls: at most 250 times
    // 20 ms, which is 5 s.
    for (int i = 0; i < 250 && !QFile::exists(record); ++i)
        QThread::msleep(20);
    QFile args(record);
    // The file can exist before anything is written to it, so a second wait of up to 1 s looks for
    // content.
    for (int i = 0; i < 50 && args.size() == 0; ++i)
        QThread::msleep(20);
    ASSERT_TRUE(args.open(QIODevice::ReadOnly));
    // One argument to a line. For cmd.exe, /d skips the AutoRun commands and /c runs the script
    // and then exits.
    EXPECT_EQ(args.readAll(), "/d\n/c\n" + script.toUtf8() + "\n");

    // Without COMSPEC the Windows interpreter is asked for; here it cannot start,
    // and that is an operating-system failure, not an update error.
    qunsetenv("COMSPEC");
    // The installer is valid, so the call gets as far as starting the interpreter. The prefix
    // "other: " below shows that the failure did not come as an UpdateError.
    const std::string got = outcome([&] { brinova::launch_installer_after_exit(installer, 777); });
    EXPECT_EQ(got.rfind("other: cannot start C:\\Windows\\System32\\cmd.exe", 0), 0U) << got;
}

int main(int argc, char** argv)
{
    // Qt's event handling expects an application object, so it is created before the first test
    // and lives until the last one has ended.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

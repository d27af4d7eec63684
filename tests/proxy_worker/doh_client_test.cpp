// DNS over HTTPS against a TLS test server on loopback whose certificate comes
// from a certificate authority made here; SSL_CERT_FILE points the client's
// default verification at that authority.
#include "proxy_worker/dns_test_servers.h"

#include "proxy_worker/doh_client.h"
#include "utils/dns_error.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QTemporaryDir>
#include <QtGlobal>

#include <fstream>

using namespace dns_test;
using brinova::DnsBytes;
using brinova::DohClient;
using brinova::SelectedNic;

namespace {

constexpr const char* service_host = "doh.rig.test";

class DohClientTest : public ::testing::Test {
protected:
    // Runs once for the suite, and the order matters: the authority must exist before its PEM can
    // be written, and SSL_CERT_FILE must be set before a client first loads OpenSSL's default
    // verify locations.
    static void SetUpTestSuite()
    {
        ca = new TestCa;
        folder = new QTemporaryDir;
        const std::string bundle = folder->filePath("ca.pem").toStdString();
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file, so the bundle is complete before the variable points at it.
        std::ofstream(bundle) << ca->certificate_pem();
        qputenv("SSL_CERT_FILE", QByteArray::fromStdString(bundle));
        identity = new TestCa::Issued(ca->issue(service_host));
    }
    // Frees in reverse order of creation. Deleting the QTemporaryDir also removes its directory
    // with ca.pem, so no client can verify against the test authority after this.
    static void TearDownTestSuite()
    {
        delete identity;
        delete folder;
        delete ca;
    }

    static SelectedNic loopback_nic()
    {
        SelectedNic nic;
        nic.name = "lo-test";
        nic.ip = "127.0.0.1";
        nic.if_index = 0U;
        return nic;
    }

    // "ok <address>" or "<kind>: <message>".
    static std::string outcome(const DohClient& client, const std::string& host, double io_timeout = 8.0)
    {
        // Folding success and failure into one string lets a case state either with a single
        // expected text. Tests that care about the kind alone compare just the prefix.
        try {
            return "ok " + client._query_dns_doh_sync("www.example.org", loopback_nic(), "127.0.0.1", host, "/dns-query",
                                                      2.0, io_timeout);
        } catch (...) {
            // Holding the exception as an exception_ptr keeps its dynamic type, so failures of
            // different classes can be named by the same two helpers.
            const auto failure = std::current_exception();
            return brinova::failure_kind_name(failure) + ": " + brinova::failure_message(failure);
        }
    }

    // Builds the DNS reply from the query that has just arrived, so that it can match that query.
    // Scripts that write their own HTTP framing use this, while the plain cases let
    // DohServer::answer do the framing.
    static std::string reply_body(const DohServer::Request& request, const std::string& address)
    {
        return as_text(a_reply(request.body, address));
    }

    // The three objects are shared by the tests because trust comes from an environment variable
    // of the whole process. Pointers let the suite hooks decide when they are built and freed,
    // instead of static initialisation.
    static inline TestCa* ca = nullptr;
    static inline QTemporaryDir* folder = nullptr;
    static inline TestCa::Issued* identity = nullptr;
};

}  // namespace

TEST_F(DohClientTest, PostsTheQueryAndReadsTheAnswerAcrossResponseShapes)
{
    // The script gets the request as received and returns pieces, each a delay and the bytes to
    // send after it. An empty script sends nothing at all. The expected text is in the form that
    // outcome returns.
    struct Case {
        const char* what;
        std::function<Script(const DohServer::Request&)> script;
        std::string expected;
    };
    const Case cases[] = {
        {"200 with a content length", [](const auto& r) { return DohServer::answer(r, "192.0.2.10"); }, "ok 192.0.2.10"},
        {"HTTP/1.0 200 OK",
         [](const auto& r) {
             const std::string body = reply_body(r, "192.0.2.11");
             return Script{{0, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body}};
         },
         "ok 192.0.2.11"},
        {"chunked body read until the server closes",
         [](const auto& r) {
             const std::string body = reply_body(r, "192.0.2.12");
             char size_a[16], size_b[16];
             // The first chunk holds 10 bytes and is announced as "a". The second announces the
             // rest in upper-case hex with an extension: a body of 49 bytes would leave 39,
             // written "27;ext=1". Both digit cases, the extension and a response split over
             // several writes are thus covered at once.
             std::snprintf(size_a, sizeof size_a, "%zx", std::size_t{10});
             std::snprintf(size_b, sizeof size_b, "%zX;ext=1", body.size() - 10);
             return Script{{0, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"},
                           {0.05, std::string(size_a) + "\r\n" + body.substr(0, 10) + "\r\n"},
                           {0.05, std::string(size_b) + "\r\n" + body.substr(10) + "\r\n0\r\n\r\n"}};
         },
         "ok 192.0.2.12"},
        {"content length that is not a number: read until close",
         [](const auto& r) {
             return Script{{0, "HTTP/1.1 200 OK\r\nContent-Length: many\r\n\r\n" + reply_body(r, "192.0.2.13")}};
         },
         "ok 192.0.2.13"},
        {"lower-case chunked header is not recognised",
         [](const auto& r) {
             // The header name is matched by its exact spelling, so the size line stays in front
             // of the DNS bytes. The parser then finds hex digits where the message id belongs,
             // hence a mismatch and not an HTTP error.
             const std::string body = reply_body(r, "192.0.2.14");
             char size[16];
             std::snprintf(size, sizeof size, "%zx", body.size());
             return Script{{0, "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + body
                                   + "\r\n0\r\n\r\n"}};
         },
         "malformed_answer: mismatched dns response"},
        {"status line without a reason", [](const auto&) { return Script{{0, "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n"}}; },
         "malformed_answer: HTTP/1.1 200"},
        {"not found", [](const auto&) { return Script{{0, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"}}; },
         "malformed_answer: HTTP/1.1 404 Not Found"},
        {"a redirect is not followed",
         [](const auto&) { return Script{{0, "HTTP/1.1 301 Moved\r\nLocation: https://x/\r\nContent-Length: 0\r\n\r\n"}}; },
         "malformed_answer: HTTP/1.1 301 Moved"},
        {"server closes without a word", [](const auto&) { return Script{}; }, "malformed_answer: bad doh response"},
        {"chunked body cut short",
         [](const auto&) { return Script{{0, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\nabcd"}}; },
         "malformed_answer: truncated chunked doh response"},
        {"a body beyond the cap is refused",
         [](const auto&) {
             // The cap lies below 70000 bytes. Crossing it gives an error of its own instead of a
             // DNS parse of the part that was read.
             return Script{{0, "HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n" + std::string(70000, 'x')}};
         },
         "malformed_answer: doh response too large"},
        {"header without an end beyond the cap",
         [](const auto&) { return Script{{0, "HTTP/1.1 200 OK\r\nX: " + std::string(20000, 'y')}}; },
         "malformed_answer: bad doh response"},
    };
    // Each case has its own server, on a port the system picks, and a client built for that port,
    // so the request count below belongs to this case alone.
    for (const auto& c : cases) {
        DohServer server("127.0.0.1", 0, *identity, c.script);
        const DohClient client(server.port());
        EXPECT_EQ(outcome(client, service_host), c.expected) << c.what;
        // Fatal, because the next line indexes the first entry. Exactly one request also shows
        // that a bad answer does not make the client ask this server again.
        ASSERT_EQ(server.requests().size(), 1U) << c.what;
        const std::string head = server.requests().entries()[0];
        EXPECT_EQ(head.substr(0, head.find("\r\n")), "POST /dns-query HTTP/1.1") << c.what;
        for (const char* header : {"\r\nHost: doh.rig.test", "\r\nAccept: application/dns-message",
                                   "\r\nContent-Type: application/dns-message", "\r\nContent-Length: 33",
                                   "\r\nConnection: close"})
            EXPECT_NE(head.find(header), std::string::npos) << c.what << " lacks " << header;
    }
}

TEST_F(DohClientTest, StopsReadingOnceTheContentLengthIsThere)
{
    // Both spellings must be recognised as the length, unlike the chunked header above, which is
    // tied to its exact case.
    for (const char* name : {"Content-Length", "CONTENT-LENGTH"}) {
        // The hold of 5.0 is shorter than the default io_timeout of 8.0. A client that ignored the
        // length would therefore still return the right address, only later, so the count of
        // connections closed by the client is the real check.
        DohServer server(
            "127.0.0.1", 0, *identity,
            [name](const auto& r) {
                const std::string body = reply_body(r, "192.0.2.20");
                return Script{{0, "HTTP/1.1 200 OK\r\n" + std::string(name) + ": " + std::to_string(body.size())
                                      + "\r\n\r\n" + body}};
            },
            /*hold_open=*/5.0);
        const DohClient client(server.port());
        EXPECT_EQ(outcome(client, service_host), "ok 192.0.2.20") << name;
        // The client closed the connection itself instead of waiting for the server.
        for (int i = 0; i < 100 && server.closed_by_client().size() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(server.closed_by_client().size(), 1U) << name;
    }
}

TEST_F(DohClientTest, CertificateForAnotherHostNameIsRefusedBeforeAnyRequest)
{
    DohServer server("127.0.0.1", 0, *identity, [](const auto& r) { return DohServer::answer(r, "192.0.2.30"); });
    const DohClient client(server.port());
    // With a start position of 0, rfind can match only at the beginning, which makes this a prefix
    // test. The message after the kind is left open.
    EXPECT_EQ(outcome(client, "dns.other.test").rfind("tls_error: ", 0), 0U);
    // The query must not leave the client before the certificate has been accepted, so even a
    // failed exchange may not show up as a request.
    EXPECT_EQ(server.requests().size(), 0U);

    // The same server is accepted under the name its certificate carries.
    EXPECT_EQ(outcome(client, service_host), "ok 192.0.2.30");
}

TEST_F(DohClientTest, ACertificateFromAnUnknownAuthorityIsRefused)
{
    // This authority is missing from the bundle. It issues for the right host name, so the unknown
    // issuer is the one thing that can fail here.
    const TestCa stranger;
    DohServer server("127.0.0.1", 0, stranger.issue(service_host),
                     [](const auto& r) { return DohServer::answer(r, "192.0.2.31"); });
    const DohClient client(server.port());
    EXPECT_EQ(outcome(client, service_host).rfind("tls_error: ", 0), 0U);
    EXPECT_EQ(server.requests().size(), 0U);
}

TEST_F(DohClientTest, TricklingServerCannotHoldTheExchangePastItsTimeOut)
{
    DohServer server("127.0.0.1", 0, *identity, [](const auto& r) {
        const std::string body = reply_body(r, "192.0.2.40");
        // The head goes out at once, then one body byte every 0.1. With an io_timeout of 1.0 at
        // most about ten bytes arrive, less than the 12 of a DNS header, so the parse has to fail.
        Script script{{0, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"}};
        for (const char byte : body)
            script.push_back({0.1, std::string(1, byte)});
        return script;
    });
    const DohClient client(server.port());
    // Every single read would arrive within its limit; the whole reading would not.
    // What arrived by then is parsed: a cut-off answer.
    EXPECT_EQ(outcome(client, service_host, /*io_timeout=*/1.0).rfind("malformed_answer: ", 0), 0U);
}

TEST_F(DohClientTest, RefusedConnectIsAnOsError)
{
    asio::io_context context;
    // This constructor opens and binds the socket but does not listen. The port stays reserved
    // while the test runs, and a connect to it is refused.
    asio::ip::tcp::socket placeholder(context, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    const DohClient client(placeholder.local_endpoint().port());
    EXPECT_EQ(outcome(client, service_host).rfind("connection_refused: ", 0), 0U);
}

TEST(DohChunkedBody, DecodesOrNamesTheFault)
{
    struct Case {
        std::string body;
        std::string expected;
    };
    // In "a\r\nabcd" the size says 10 and four bytes follow, so the data is truncated.
    // "5\r\nhello\r\n" is whole but lacks the final zero chunk. An empty body has no size line,
    // while "\r\n" has an empty one, and the two give different errors. The run of 21 f digits
    // needs 84 bits, more than a 64-bit size holds, and must not wrap round to a small length.
    const Case cases[] = {
        {"5;ext=1\r\nhello\r\n0\r\n\r\n", "ok hello"},
        {"3\r\nabc\r\n2\r\nde\r\n0\r\nTrailer: x\r\n\r\n", "ok abcde"},
        {"0\r\n\r\n", "ok "},
        {"a\r\nabcd", "truncated chunked doh response"},
        {"5\r\nhello\r\n", "bad chunked doh response"},
        {"", "bad chunked doh response"},
        {"zz\r\nhello\r\n", "bad chunk size in doh response"},
        {"\r\nhello\r\n", "bad chunk size in doh response"},
        {"fffffffffffffffffffff\r\nx\r\n", "truncated chunked doh response"},
    };
    for (const auto& c : cases) {
        std::string result;
        try {
            // The span only views c.body, which outlives the call. An exception other than
            // DnsError is not caught here and fails the test.
            const DnsBytes decoded = DohClient::_decode_http_chunked(
                std::span(reinterpret_cast<const std::uint8_t*>(c.body.data()), c.body.size()));
            result = "ok " + std::string(decoded.begin(), decoded.end());
        } catch (const brinova::DnsError& e) {
            result = e.what();
        }
        EXPECT_EQ(result, c.expected) << c.body;
    }
}

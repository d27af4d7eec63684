/*
 * Tests whether web requests get out while the tunnel is up and, when they do not, whether a
 * physical adapter can still connect by itself. run() works on the thread: it starts curl for one
 * URL after another and, outside startup, goes on to TCP handshakes pinned to each adapter; the
 * first success ends a stage. At most one result_ready comes out, and a cancel seen in time ends
 * the run without one. cancel() may come from another thread, so the curl process is shared with
 * it under `_child_mutex`, next to the `_cancelled` flag.
 */
#include "app/tun_connectivity_worker.h"

#include "platform/child_process.h"
#include "platform/process.h"
#include "proxy_worker/bound_connect.h"
#include "utils/os_error.h"
#include "utils/text_decode.h"
#include "utils/text_util.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <asio/ip/tcp.hpp>

#include <cerrno>

namespace brinova {

const std::vector<std::string> TunConnectivityWorker::PROBE_URLS = {
    "http://www.msftconnecttest.com/connecttest.txt",
    "https://www.baidu.com/",
};

// Literal IPv4 addresses, because pinned_handshake() looks up no names and answers EINVAL for a
// host name.
const std::vector<TunConnectivityWorker::Endpoint> TunConnectivityWorker::PHYSICAL_ENDPOINTS = {
    {"223.5.5.5", 443},
    {"1.12.12.12", 443},
    {"8.8.8.8", 443},
};

namespace {

// Longer than the 4 seconds curl is given through `--max-time`, so curl normally ends by itself
// with an error text before this limit cuts in.
constexpr auto kCurlWait = std::chrono::seconds(6);
constexpr auto kKillWait = std::chrono::seconds(1);
constexpr auto kConnectTimeout = std::chrono::seconds(2);

// The last `count` characters of UTF-8 text.
std::string last_chars(const std::string& text, size_t count)
{
    size_t pos = text.size();
    size_t seen = 0;
    while (pos > 0 && seen < count) {
        --pos;
        // Bytes of the form 10xxxxxx continue a character and are not counted: for "aé" and a
        // count of 1 the loop steps over both bytes of "é" and returns it whole.
        if ((static_cast<unsigned char>(text[pos]) & 0xC0U) != 0x80U)
            ++seen;
    }
    return text.substr(pos);
}

// Reads one pipe to its end, keeping its last `keep` bytes; the last pipe to end
// stops the time-out.
asio::awaitable<void> drain(platform::ChildPipe* pipe, std::string* sink, size_t keep, int* open_pipes,
                            asio::steady_timer* timer)
{
    char buf[4096];
    for (;;) {
        size_t n = 0;
        try {
            // When the time is up the pipe is closed under this read; the error it raises is taken
            // as the end of the output.
            n = co_await pipe->read_some(asio::buffer(buf));
        } catch (const std::exception&) {
            n = 0;
        }
        if (n == 0)
            break;
        sink->append(buf, n);
        // Trimmed after each read, so the text never grows beyond `keep` plus one buffer of 4096
        // bytes.
        if (sink->size() > keep)
            sink->erase(0, sink->size() - keep);
    }
    // The counter needs no lock, as both readers run on the one thread inside io.run(). Cancelling
    // the timer lets that call return without waiting out the full time.
    if (--*open_pipes == 0)
        timer->cancel();
}

// One TCP handshake from a socket pinned to `nic`; the error number (0 on success).
int pinned_handshake(const SelectedNic& nic, const std::string& host, int port)
{
    std::error_code ec;
    const auto address = asio::ip::make_address_v4(host, ec);
    if (ec)
        return EINVAL;
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.open(asio::ip::tcp::v4(), ec);
    // Failing to open a socket says nothing about one endpoint, so it ends the whole probe through
    // the handler in run().
    if (ec)
        throw std::system_error(ec, "socket");
    if (const auto pinned = pin_socket_for_nic(socket.native_handle(), nic))
        return pinned.value();
    // Holds the time-out from the start; only a finished connect overwrites it. The handler refers
    // to this local, which is fine because `io` is not run again after the value is returned.
    std::error_code result = asio::error::timed_out;
    socket.async_connect({address, static_cast<unsigned short>(port)},
                         [&](const std::error_code& connected) { result = connected; });
    // A handshake still under way when the time is up stays a time-out; the
    // socket's close ends it.
    io.run_for(kConnectTimeout);
    return result.value();
}

}  // namespace

// When `started` is false only `error` has a meaning. An `exit_code` of -1 means that no code was
// obtained.
struct TunConnectivityWorker::CurlRun {
    bool started = false;
    bool timed_out = false;
    int exit_code = -1;
    std::string out;
    std::string err;
    std::string error;
};

TunConnectivityWorker::TunConnectivityWorker(std::vector<SelectedNic> adapters_, int generation_, bool startup_,
                                             QObject* parent)
    : QThread(parent), adapters(std::move(adapters_)), generation(generation_), startup(startup_)
{
}

TunConnectivityWorker::~TunConnectivityWorker() = default;

void TunConnectivityWorker::cancel()
{
    // Reaping a child that will not end can hold the lock for about two seconds, so the lock below
    // is only tried and the caller is never held up.
    _cancelled = true;
    // The probe thread holds the lock only while it starts or reaps a child; it
    // checks the flag right after, so a cancel that finds it busy is not lost.
    std::unique_lock lock(_child_mutex, std::try_to_lock);
    if (lock.owns_lock() && _probe_process)
        _probe_process->terminate();
}

std::string TunConnectivityWorker::_curl_path()
{
    return platform::find_system_tool("curl");
}

TunConnectivityWorker::CurlRun TunConnectivityWorker::run_curl(const std::string& program, const std::string& url)
{
    CurlRun r;
    asio::io_context io;
    platform::ChildOptions options;
    // Clearing these variables, `--disable` (no curlrc) and `--noproxy *` keep curl from using a
    // configured proxy, whose answer would say nothing about the direct route.
    options.unset_env = {"http_proxy", "https_proxy", "all_proxy", "no_proxy"};
    // The body goes to /dev/null, so standard output carries only the status code from
    // `--write-out`.
    const std::vector<std::string> args = {"--disable", "--silent", "--show-error", "--insecure", "--noproxy", "*",
                                           "--output", "/dev/null", "--connect-timeout", "2", "--max-time", "4",
                                           "--write-out", "%{http_code}", url};
    std::unique_ptr<platform::ChildPipe> out, err;
    {
        // Held from the spawn until the pipes are taken, so cancel() sees either no child or one
        // that is fully set up.
        std::lock_guard lock(_child_mutex);
        _probe_process = platform::ChildProcess::spawn(program, args, options, &r.error);
        if (!_probe_process)
            return r;
        r.started = true;
        out = _probe_process->take_stdout(io.get_executor());
        err = _probe_process->take_stderr(io.get_executor());
        // A cancel that came before the child was visible.
        if (_cancelled)
            _probe_process->terminate();
        if (after_child_started)
            after_child_started();
    }
    // A cancel that found the lock held just now could not reach the child;
    // the flag it set is seen here, and the probe ends its own child.
    if (_cancelled)
        _probe_process->terminate();

    asio::steady_timer timer(io, kCurlWait);
    int open_pipes = 2;
    asio::co_spawn(io, drain(out.get(), &r.out, 64, &open_pipes, &timer), asio::detached);
    asio::co_spawn(io, drain(err.get(), &r.err, 4096, &open_pipes, &timer), asio::detached);
    // An error here means the readers finished first and cancelled the timer. Otherwise closing
    // both pipes makes the pending reads fail, which lets io.run() return.
    timer.async_wait([&](const std::error_code& ec) {
        if (ec)
            return;
        r.timed_out = true;
        out->close();
        err->close();
    });
    // Returns once both readers and the timer handler are done, so their pointers to the locals
    // above stay valid for as long as they are used.
    io.run();

    std::lock_guard lock(_child_mutex);
    if (r.timed_out) {
        _probe_process->kill();
        _probe_process->wait_for(kKillWait);
    } else if (!_probe_process->wait_for(kKillWait)) {
        // It closed its output but lives on: end it like a time-out.
        _probe_process->kill();
        _probe_process->wait_for(kKillWait);
    }
    r.exit_code = _probe_process->exit_code().value_or(-1);
    // Cleared under the lock, so a later cancel() finds no child instead of one already reaped.
    _probe_process.reset();
    return r;
}

std::pair<bool, std::string> TunConnectivityWorker::_probe_tun()
{
    const std::string curl = curl_program.empty() ? _curl_path() : curl_program;
    if (curl.empty())
        return {false, "curl unavailable"};
    std::vector<std::string> entries;
    for (const auto& url : probe_urls) {
        if (_cancelled)
            return {false, "cancelled"};
        const CurlRun r = run_curl(curl, url);
        if (!r.started) {
            entries.push_back(url + ": OSError: " + r.error);
            continue;
        }
        if (r.timed_out) {
            entries.push_back(url + ": TimeoutExpired: curl did not finish within " +
                              std::to_string(kCurlWait.count()) + " seconds");
            continue;
        }
        std::string ascii;
        for (const char c : r.out) {
            if (static_cast<unsigned char>(c) < 0x80)
                ascii += c;
        }
        std::string code = strip_whitespace(ascii);
        if (code.size() > 3)
            code = code.substr(code.size() - 3);
        const bool digits = !code.empty() && code.find_first_not_of("0123456789") == std::string::npos;
        // Any status counts, a 404 as well, since an answer proves the route works; curl prints
        // 000 when it got none.
        if (r.exit_code == 0 && digits && code != "000")
            return {true, "TUN HTTPS " + url + " -> HTTP " + code};
        // Decoded before it is cut, so the limit counts characters. An entry then reads like "URL:
        // rc=7 http=000 message".
        const std::string error_text = last_chars(strip_whitespace(decode_utf8_lossy(r.err)), 100);
        entries.push_back(url + ": rc=" + std::to_string(r.exit_code) + " http=" + (code.empty() ? "000" : code) +
                          " " + error_text);
    }
    std::string detail;
    // Only the last three entries are reported: with five, `first` is 2 and entries 2 to 4 are
    // joined.
    const size_t first = entries.size() > 3 ? entries.size() - 3 : 0;
    for (size_t i = first; i < entries.size(); ++i)
        detail += (i == first ? "" : " | ") + entries[i];
    return {false, detail};
}

std::pair<bool, std::string> TunConnectivityWorker::_probe_physical()
{
    std::vector<std::string> entries;
    // A copy, since the address is trimmed below while `adapters` keeps what it was given.
    for (SelectedNic nic : adapters) {
        if (_cancelled)
            return {false, "cancelled"};
        nic.ip = strip_whitespace(nic.ip);
        const std::string label = !nic.name.empty() ? nic.name : !nic.ip.empty() ? nic.ip : "unknown";
        // Endpoints are tried one by one for each adapter, each for up to 2 seconds: two adapters
        // with three silent endpoints take about 12 seconds.
        for (const auto& [host, port] : physical_endpoints) {
            const int err = pinned_handshake(nic, host, port);
            if (err == 0)
                return {true, "physical " + label + " -> " + host + ":" + std::to_string(port)};
            entries.push_back(label + "/" + host + ": " + error_kind_name(std::error_code(err, std::generic_category())));
        }
    }
    // Reached without entries when there was nothing to try, for example an empty adapter list.
    if (entries.empty())
        return {false, "no physical adapter"};
    std::string detail;
    // Six entries cover the last two adapters when each has three endpoints.
    const size_t first = entries.size() > 6 ? entries.size() - 6 : 0;
    for (size_t i = first; i < entries.size(); ++i)
        detail += (i == first ? "" : "; ") + entries[i];
    return {false, detail};
}

void TunConnectivityWorker::run()
{
    try {
        const auto [tun_ok, tun_detail] = _probe_tun();
        if (_cancelled)
            return;
        if (tun_ok) {
            // The physical flag is reported as true without a test of its own, as the adapters are
            // not probed when the tunnel works.
            emit result_ready(true, true, QString::fromStdString(tun_detail));
            return;
        }
        // At startup the comparison is skipped, so a false physical flag here means untested, not
        // failed.
        if (startup) {
            emit result_ready(false, false, QString::fromStdString(tun_detail));
            return;
        }
        const auto [physical_ok, physical_detail] = _probe_physical();
        if (_cancelled)
            return;
        emit result_ready(false, physical_ok, QString::fromStdString(tun_detail + " || comparison: " + physical_detail));
    } catch (const std::exception& e) {
        // Nothing may be thrown out of a thread's run(), as that would end the process; the error
        // becomes a failed result unless the run was cancelled.
        if (!_cancelled)
            emit result_ready(false, false,
                              QString::fromStdString("probe exception: " + error_kind_name(std::current_exception()) +
                                                     ": " + e.what()));
    }
}

}  // namespace brinova

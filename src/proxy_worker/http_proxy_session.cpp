#include "proxy_worker/http_proxy_session.h"

#include "proxy_worker/buffered_stream.h"
#include "proxy_worker/http_message_framing.h"
#include "proxy_worker/http_request_head.h"
#include "proxy_worker/session_guard.h"
#include "proxy_worker/target_guard.h"
#include "utils/engine_runtime.h"

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/socket_base.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <system_error>

namespace brinova {
namespace {

using namespace asio::experimental::awaitable_operators;

enum class HeadRead { ok, closed, too_large };

constexpr MessageFraming UNTIL_CLOSE{true, BodyFraming::until_close, 0};

struct HeadResult {
    HeadRead state = HeadRead::closed;
    std::size_t length = 0;
};

class MalformedMessage : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

asio::awaitable<HeadResult> read_head(BufferedStream& s)
{
    std::size_t searched = 0;
    while (true) {
        const auto r = scan_request_head(s.buffer(), searched);
        if (r.state == HeadScan::complete)
            co_return HeadResult{HeadRead::ok, r.length};
        if (r.state == HeadScan::too_large)
            co_return HeadResult{HeadRead::too_large, 0};
        searched = s.buffer().size();
        if (co_await s.fill() == 0)
            co_return HeadResult{HeadRead::closed, 0};
    }
}

// Copies one message body from `from` to `to` as framed; bytes past its end stay buffered.
asio::awaitable<void> forward_body(BufferedStream& from, BufferedStream& to, const MessageFraming& framing)
{
    if (framing.kind == BodyFraming::none)
        co_return;
    if (framing.kind == BodyFraming::until_close) {
        while (true) {
            if (!from.buffer().empty()) {
                co_await to.write_all(from.buffer());
                from.buffer().clear();
            }
            if (co_await from.fill() == 0)
                co_return;
        }
    }
    std::uint64_t remaining = framing.length;
    ChunkedBodyScanner chunks;
    while (true) {
        if (from.buffer().empty() && co_await from.fill() == 0)
            throw std::system_error(asio::error::eof);
        std::size_t take = 0;
        if (framing.kind == BodyFraming::content_length) {
            take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, from.buffer().size()));
            remaining -= take;
        } else {
            take = chunks.feed(from.buffer());
            if (chunks.failed())
                throw MalformedMessage("malformed chunked body");
        }
        co_await to.write_all(std::string_view(from.buffer()).substr(0, take));
        from.consume(take);
        if (framing.kind == BodyFraming::content_length ? remaining == 0 : chunks.done())
            co_return;
    }
}

enum class ResponseEnd {
    reusable,      // complete; the upstream takes another request
    not_reusable,  // complete; the upstream is done
    closed,        // the upstream's stream ended the answer (or it could not be followed)
    switching,     // 101: raw bytes from now on
};

// Relays the answer(s) to one request: interim heads, then the final one with its body.
asio::awaitable<ResponseEnd> relay_response(BufferedStream& upstream, BufferedStream& client,
                                            const std::string& method)
{
    while (true) {
        const auto head = co_await read_head(upstream);
        if (head.state != HeadRead::ok) {
            // Nothing that can be followed: pass on what came and stop at its end.
            co_await forward_body(upstream, client, UNTIL_CLOSE);
            co_return ResponseEnd::closed;
        }
        const std::string text = upstream.buffer().substr(0, head.length);
        const auto response = parse_response_head(text, method);
        if (!response.valid) {
            co_await forward_body(upstream, client, UNTIL_CLOSE);
            co_return ResponseEnd::closed;
        }
        co_await client.write_all(text);
        upstream.consume(head.length);
        if (response.interim)
            continue;
        if (response.switching)
            co_return ResponseEnd::switching;
        co_await forward_body(upstream, client, response.framing);
        if (response.framing.kind == BodyFraming::until_close)
            co_return ResponseEnd::closed;
        co_return response.keep_alive && upstream.buffer().empty() ? ResponseEnd::reusable : ResponseEnd::not_reusable;
    }
}

// Whether an idle upstream can take another request: not closed by the server,
// and nothing unasked-for waiting on it.
bool idle_upstream_usable(asio::ip::tcp::socket& s)
{
    std::error_code ec;
    s.non_blocking(true, ec);
    if (ec)
        return false;
    char byte = 0;
    const auto n = s.receive(asio::buffer(&byte, 1), asio::socket_base::message_peek, ec);
    return n == 0 && ec == asio::error::would_block;
}

std::string lower(std::string s)
{
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

class InvalidPort : public std::runtime_error {
public:
    InvalidPort() : std::runtime_error("port out of range 1-65535") {}
};

// Resolves and connects the target of one request; logs and returns false on failure.
asio::awaitable<bool> open_upstream(ProxySessionHost& host, SessionGuard& guard, const std::string& dst_host,
                                    std::int64_t dst_port, const asio::ip::tcp::endpoint& listener)
{
    const bool passthrough = host.passthrough_mode();
    const std::string where = printable_for_log(dst_host) + ":" + std::to_string(dst_port);
    try {
        if (!port_in_range(dst_port))
            throw InvalidPort();
        std::string addr;
        try {
            if (dst_host.find('\0') != std::string::npos)
                throw std::runtime_error("name holds a NUL byte");
            addr = co_await host.resolve_ipv4(dst_host);
        } catch (const std::system_error& e) {
            if (e.code() == asio::error::operation_aborted)
                throw;
            throw std::runtime_error("DNS 解析失败: " + e.code().message());
        } catch (const std::runtime_error& e) {
            throw std::runtime_error(std::string("DNS 解析失败: ") + e.what());
        }
        const int port = static_cast<int>(dst_port);
        if (const auto why = unusable_target_reason(addr, port, listener); !why.empty())
            throw std::runtime_error(why);
        if (passthrough) {
            SessionUpstream opened = co_await host.connect_direct(addr, port);
            guard.set_upstream(std::move(opened));
            co_return true;
        }
        const UpstreamFailureCallback on_failure = [&host, dst_host, port](const SelectedNic& failed, const std::error_code&,
                                                  const std::string& stage) {
            if (stage == "connect")
                host.report_connect_failure(failed, dst_host, port);
        };
        const UpstreamRetryCallback on_retry = [&host](const SelectedNic& failed, const std::error_code& error) {
            host.log("[HTTP 故障切换] [" + failed.name + "] 建连失败 (" + error_kind_name(error)
                     + ")，正在尝试另一张网卡");
        };
        SessionUpstream opened = co_await host.connect_bound(dst_host, addr, port, on_failure, on_retry);
        guard.set_upstream(std::move(opened));
        host.log("[HTTP 调度分配] 新连接 -> [" + guard.upstream()->nic->name + "] | 目标: " + dst_host + "(" + addr
                 + "):" + std::to_string(port));
        co_return true;
    } catch (const std::system_error& e) {
        if (e.code() == asio::error::operation_aborted)
            throw;
        if (!passthrough)
            host.log("[HTTP 连通失败] " + where + " -- " + e.code().message());
    } catch (const std::exception& e) {
        if (!passthrough)
            host.log("[HTTP 连通失败] " + where + " -- " + e.what());
    }
    co_return false;
}

}  // namespace

asio::awaitable<void> serve_http_client(asio::ip::tcp::socket client, ProxySessionHost& host)
{
    SessionGuard guard(host, client);
    BufferedStream cs(client);
    std::optional<BufferedStream> us;
    std::string current_target;  // "host:port" of the open upstream
    std::error_code no_endpoint;
    const auto listener = client.local_endpoint(no_endpoint);
    try {
        if (!host.allow_passthrough_client(client))
            co_return;
        while (true) {
            const auto head = co_await read_head(cs);
            if (head.state == HeadRead::closed)
                co_return;
            if (head.state == HeadRead::too_large) {
                co_await cs.write_all(HTTP_ANSWER_431);
                co_return;
            }
            const std::string head_text = cs.buffer().substr(0, head.length);
            cs.consume(head.length);
            auto req = parse_request_head(head_text);
            if (req.problem == HeadProblem::bad_request) {
                co_await cs.write_all(HTTP_ANSWER_400);
                co_return;
            }
            if (req.problem == HeadProblem::bad_target) {
                host.log("[HTTP 连接异常] invalid_target: " + req.problem_text);
                co_return;
            }
            if (host.passthrough_mode() && !host.allow_passthrough_client(client))
                co_return;

            if (req.form == RequestTargetForm::authority) {
                guard.drop_upstream();
                us.reset();
                if (!co_await open_upstream(host, guard, req.dst_host, req.dst_port, listener)) {
                    co_await cs.write_all(HTTP_ANSWER_502);
                    co_return;
                }
                co_await cs.write_all(HTTP_ANSWER_TUNNEL);
                co_await host.relay(client, *guard.upstream()->socket, cs.buffer());
                co_return;
            }

            const auto body = request_body_framing(req.header_lines);
            if (!body.valid) {
                co_await cs.write_all(HTTP_ANSWER_400);
                co_return;
            }
            const std::string target = lower(req.dst_host) + ":" + std::to_string(req.dst_port);
            if (!guard.upstream() || target != current_target
                || !idle_upstream_usable(*guard.upstream()->socket)) {
                guard.drop_upstream();
                us.reset();
                if (!co_await open_upstream(host, guard, req.dst_host, req.dst_port, listener)) {
                    co_await cs.write_all(HTTP_ANSWER_502);
                    co_return;
                }
                us.emplace(*guard.upstream()->socket);
                current_target = target;
            }
            co_await us->write_all(req.outbound_header);
            const auto end = co_await (forward_body(cs, *us, body) && relay_response(*us, cs, req.method));
            if (end == ResponseEnd::closed)
                co_return;
            if (end == ResponseEnd::switching) {
                if (!us->buffer().empty())
                    co_await cs.write_all(us->buffer());
                co_await host.relay(client, *guard.upstream()->socket, cs.buffer());
                co_return;
            }
            if (end == ResponseEnd::not_reusable) {
                guard.drop_upstream();
                us.reset();
                current_target.clear();
            }
        }
    } catch (const std::system_error& e) {
        if (!is_quiet_disconnect(e.code())) {
            host.log("[HTTP 连接异常] " + describe_error(std::current_exception()));
        }
    } catch (const std::exception& e) {
        host.log("[HTTP 连接异常] " + describe_error(std::current_exception()));
    }
}

}  // namespace brinova

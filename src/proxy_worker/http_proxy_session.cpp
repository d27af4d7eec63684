#include "proxy_worker/http_proxy_session.h"

#include "proxy_worker/buffered_stream.h"
#include "proxy_worker/http_message_framing.h"
#include "proxy_worker/http_request_head.h"
#include "utils/text_util.h"
#include "proxy_worker/session_guard.h"
#include "proxy_worker/target_guard.h"
#include "utils/dns_error.h"
#include "utils/engine_runtime.h"
#include "utils/text_util.h"

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/socket_base.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <system_error>

namespace brinova {
namespace {

using namespace asio::experimental::awaitable_operators;

enum class HeadRead { ok, closed, too_large, malformed, timed_out, failed };

struct HeadResult {
    HeadRead state = HeadRead::closed;
    std::size_t length = 0;
    std::error_code error;  // for `failed`
};

// The body of a request could not be followed: the client gets 400.
class MalformedRequestBody : public std::runtime_error {
public:
    MalformedRequestBody() : std::runtime_error("malformed request body") {}
};

// The client sent no byte of a body it still owes for the idle limit: the
// client gets 408 if no answer has begun.
class RequestBodyStalled : public std::runtime_error {
public:
    RequestBodyStalled()
        : std::runtime_error("the request body stalled")
    {
    }
};

// Reading the server's answer failed (a reset): the client gets 502 if no
// answer has begun.
class UpstreamFailed : public std::runtime_error {
public:
    UpstreamFailed()
        : std::runtime_error("the server's connection failed before its answer")
    {
    }
};

// The body of an answer could not be followed after its head went out: the
// client connection is dropped.
class MalformedResponseBody : public std::runtime_error {
public:
    MalformedResponseBody() : std::runtime_error("malformed chunked body in the server's answer") {}
};

// The answer ended the client connection (an answer the proxy made, or one
// that ran to the server's close): whatever the client still sends is not read.
class ClientConnectionEnds : public std::runtime_error {
public:
    ClientConnectionEnds() : std::runtime_error("the answer ends the client connection") {}
};

// What the two halves of one request/answer exchange tell each other. The
// half that fails first notes why; the other is then cancelled and its own
// failure is only the echo of that.
struct ExchangeState {
    std::exception_ptr first_error;
    bool final_started = false;    // the final answer (the server's or a 502) is going to the client
    bool interim_writing = false;  // an interim head is on its way to the client

    // Whether an answer of the proxy's own would land inside the server's.
    bool answer_open() const { return final_started || interim_writing; }

    void note(std::exception_ptr e)
    {
        if (!first_error)
            first_error = std::move(e);
    }
};

// Reads until a head is complete. Never throws: an error is `failed`, so that
// a race against a timer ends as soon as either does.
asio::awaitable<HeadResult> read_head(BufferedStream& s, bool skip_blank_lines)
{
    try {
        std::size_t searched = 0;
        while (true) {
            // Empty lines before a request line are left over from an earlier body.
            while (skip_blank_lines && s.buffer().size() >= 2 && s.buffer().compare(0, 2, "\r\n") == 0) {
                s.consume(2);
                searched = 0;
            }
            if (!(skip_blank_lines && s.buffer() == "\r")) {
                const auto r = scan_request_head(s.buffer(), searched);
                if (r.state == HeadScan::complete)
                    co_return HeadResult{HeadRead::ok, r.length, {}};
                if (r.state == HeadScan::too_large)
                    co_return HeadResult{HeadRead::too_large, 0, {}};
                if (r.state == HeadScan::malformed)
                    co_return HeadResult{HeadRead::malformed, 0, {}};
                searched = s.buffer().size();
            }
            if (co_await s.fill() == 0)
                co_return HeadResult{HeadRead::closed, 0, {}};
        }
    } catch (const std::system_error& e) {
        co_return HeadResult{HeadRead::failed, 0, e.code()};
    } catch (...) {
        co_return HeadResult{HeadRead::failed, 0, asio::error::fault};
    }
}

// A request head, within `limit`.
asio::awaitable<HeadResult> read_request_head(BufferedStream& s, std::chrono::milliseconds limit)
{
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(limit);
    auto result = co_await (read_head(s, true) || timer.async_wait(asio::use_awaitable));
    if (result.index() == 1)
        co_return HeadResult{HeadRead::timed_out, 0, {}};
    co_return std::get<0>(result);
}

// Copies a request body from the client to the server as framed; bytes past
// its end stay buffered. Returns false when the server stopped taking it (its
// answer may still come; the client connection then ends after it). A body
// owed must move: no byte for `idle` ends it.
asio::awaitable<bool> forward_request_body(BufferedStream& from, BufferedStream& to, const MessageFraming& framing,
                                           std::chrono::milliseconds idle)
{
    if (framing.kind == BodyFraming::none)
        co_return true;
    std::uint64_t remaining = framing.length;
    ChunkedBodyScanner chunks(true);
    std::string out;
    while (true) {
        if (from.buffer().empty()) {
            const auto got = co_await from.fill_within(idle);
            if (!got)
                throw RequestBodyStalled();
            if (*got == 0)
                throw std::system_error(asio::error::eof);
        }
        std::size_t take = 0;
        std::string_view pass;
        if (framing.kind == BodyFraming::content_length) {
            take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, from.buffer().size()));
            remaining -= take;
            pass = std::string_view(from.buffer()).substr(0, take);
        } else {
            out.clear();
            take = chunks.feed(from.buffer(), out);
            if (chunks.failed())
                throw MalformedRequestBody();
            pass = out;
        }
        try {
            co_await to.write_all(pass);
        } catch (const std::system_error& e) {
            if (e.code() == asio::error::operation_aborted)
                throw;
            co_return false;
        }
        from.consume(take);
        if (framing.kind == BodyFraming::content_length ? remaining == 0 : chunks.done())
            co_return true;
    }
}

// Copies an answer's body from the server to the client as framed.
asio::awaitable<void> forward_response_body(BufferedStream& from, BufferedStream& to, const MessageFraming& framing)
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
    std::string out;
    while (true) {
        if (from.buffer().empty() && co_await from.fill() == 0)
            throw std::system_error(asio::error::eof);
        std::size_t take = 0;
        if (framing.kind == BodyFraming::content_length) {
            take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, from.buffer().size()));
            remaining -= take;
            co_await to.write_all(std::string_view(from.buffer()).substr(0, take));
        } else {
            out.clear();
            take = chunks.feed(from.buffer(), out);
            if (chunks.failed())
                throw MalformedResponseBody();
            co_await to.write_all(out);
        }
        from.consume(take);
        if (framing.kind == BodyFraming::content_length ? remaining == 0 : chunks.done())
            co_return;
    }
}

enum class ResponseEnd {
    complete,   // the whole answer went to the client
    switching,  // 101: raw bytes from now on
};

struct Exchange {
    ResponseEnd end = ResponseEnd::complete;
    bool upstream_reusable = false;  // the server takes another request on this connection
    bool keep_client = false;        // the client may send another request
};

// Relays the answer(s) to one request: interim heads, then the final one with
// its body. Heads are re-read strictly: one that peers could read differently
// becomes a 502. `final_started` is set once the final head went out.
asio::awaitable<Exchange> relay_response(BufferedStream& upstream, BufferedStream& client,
                                         const ParsedRequestHead& request, ExchangeState& state)
{
    while (true) {
        const auto head = co_await read_head(upstream, false);
        if (head.state == HeadRead::failed) {
            if (head.error == asio::error::operation_aborted)
                throw std::system_error(head.error);
            throw UpstreamFailed();
        }
        if (head.state != HeadRead::ok) {
            // A server that closes without a byte is taken as a client would
            // take a closed connection; half an answer is no answer.
            if (head.state != HeadRead::closed || !upstream.buffer().empty()) {
                state.final_started = true;
                co_await client.write_all(HTTP_ANSWER_502);
            }
            throw ClientConnectionEnds();
        }
        const auto response = parse_response_head(std::string_view(upstream.buffer()).substr(0, head.length),
                                                  request.method);
        upstream.consume(head.length);
        if (!response.valid) {
            state.final_started = true;
            co_await client.write_all(HTTP_ANSWER_502);
            throw ClientConnectionEnds();
        }
        if (response.interim) {
            state.interim_writing = true;
            co_await client.write_all(response.head_for_client(false, false));
            state.interim_writing = false;
            continue;
        }
        if (response.switching) {
            // Only to a protocol the client asked for: an unasked-for switch
            // would hand the server whatever the client sends next.
            const auto& asked = request.upgrade_protocols;
            const bool asked_for =
                !response.upgrade.empty() &&
                std::all_of(response.upgrade.begin(), response.upgrade.end(), [&asked](const std::string& p) {
                    return std::find(asked.begin(), asked.end(), p) != asked.end();
                });
            state.final_started = true;
            if (!asked_for) {
                co_await client.write_all(HTTP_ANSWER_502);
                throw ClientConnectionEnds();
            }
            co_await client.write_all(response.forwarded + "\r\n");
            co_return Exchange{ResponseEnd::switching, false, false};
        }
        const bool keep_client = !request.close_after && !response.ends_client_connection();
        state.final_started = true;
        co_await client.write_all(response.head_for_client(!keep_client, keep_client && request.http10_keep_alive));
        co_await forward_response_body(upstream, client, response.framing);
        if (response.framing.kind == BodyFraming::until_close)
            throw ClientConnectionEnds();
        const bool reusable = response.server_keeps_alive && !response.framing.drops_content_length
            && upstream.buffer().empty();
        co_return Exchange{ResponseEnd::complete, reusable, keep_client};
    }
}

// Runs one half of an exchange and notes its failure first.
template <typename T>
asio::awaitable<T> noting_failure(asio::awaitable<T> half, ExchangeState& state)
{
    try {
        co_return co_await std::move(half);
    } catch (...) {
        state.note(std::current_exception());
        throw;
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
    auto failed = [&](const std::string& why) {
        if (!passthrough)
            host.notify(EngineNotice(NoticeKind::http_connect_failed, {{"target", where}, {"error", why}}));
    };
    try {
        if (!port_in_range(dst_port))
            throw InvalidPort();
        const int port = static_cast<int>(dst_port);
        SessionTarget target;
        target.name = dst_host;
        target.port = port;
        if (dst_host.find('\0') != std::string::npos)
            target.refusal = "name holds a NUL byte";
        UpstreamEvents events;
        std::exception_ptr unresolved;
        events.on_unresolved = [&](const SelectedNic*, const std::exception_ptr& failure) { unresolved = failure; };
        const SessionRoute route = co_await host.route(target, events);
        if (route.outcome != SessionRoute::Outcome::routed) {
            if (!passthrough && unresolved)
                host.notify(EngineNotice(NoticeKind::http_unresolved,
                                         {{"target", where}, {"error", failure_message(unresolved)}}));
            co_return false;
        }
        if (const auto why = unusable_target_reason(route.address, port, listener); !why.empty()) {
            failed(why);
            co_return false;
        }
        if (passthrough) {
            guard.set_upstream(co_await host.connect_direct(route.address, port));
            co_return true;
        }
        events.on_failure = [&host, &dst_host, port](const SelectedNic& failed_nic, const std::error_code&,
                                                     const std::string& stage) {
            if (stage == "connect")
                host.report_connect_failure(failed_nic, dst_host, port);
        };
        events.on_retry = [&host](const SelectedNic& failed_nic, const std::error_code& error) {
            host.notify(EngineNotice(NoticeKind::http_retry, {{"nic", failed_nic.name},
                                                              {"error_kind", error_kind_name(error)}}));
        };
        guard.set_upstream(co_await host.connect_bound(target, route, events));
        host.notify(EngineNotice(NoticeKind::http_dispatched, {{"nic", guard.upstream()->nic->name},
                                                               {"host", dst_host},
                                                               {"address", route.address},
                                                               {"port", std::to_string(port)}}));
        co_return true;
    } catch (const std::system_error& e) {
        if (e.code() == asio::error::operation_aborted)
            throw;
        failed(e.code().message());
    } catch (const std::exception& e) {
        failed(e.what());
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
    const ClientTimeouts limits = host.client_timeouts();
    std::exception_ptr failure;
    try {
        if (!host.allow_passthrough_client(client))
            co_return;
        for (bool first = true;; first = false) {
            const auto head = co_await read_request_head(cs, first ? limits.handshake : limits.idle);
            switch (head.state) {
            case HeadRead::ok:
                break;
            case HeadRead::timed_out:
                // Half a head gets an answer; a silent client is only closed.
                if (!cs.buffer().empty())
                    co_await cs.write_all(HTTP_ANSWER_408);
                co_return;
            case HeadRead::too_large:
                co_await cs.write_all(HTTP_ANSWER_431);
                co_return;
            case HeadRead::malformed:
                co_await cs.write_all(HTTP_ANSWER_400);
                co_return;
            case HeadRead::closed:
            case HeadRead::failed:
                co_return;
            }
            const std::string head_text = cs.buffer().substr(0, head.length);
            cs.consume(head.length);
            const auto req = parse_request_head(head_text);
            if (req.problem == HeadProblem::bad_request) {
                co_await cs.write_all(HTTP_ANSWER_400);
                co_return;
            }
            if (req.problem == HeadProblem::not_implemented) {
                co_await cs.write_all(HTTP_ANSWER_501);
                co_return;
            }
            if (req.problem == HeadProblem::bad_target) {
                host.notify(EngineNotice(NoticeKind::http_session_failed,
                                         {{"error_kind", "invalid_target"}, {"error", req.problem_text}}));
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
                co_await host.relay(client, *guard.upstream()->socket, cs.buffer(), {});
                co_return;
            }

            const std::string target = ascii_lower(req.dst_host) + ":" + std::to_string(req.dst_port);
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
            // A server that fails before it took the head gets its client a 502.
            std::exception_ptr head_failure;
            try {
                co_await us->write_all(req.outbound_header);
            } catch (const std::system_error& e) {
                if (e.code() == asio::error::operation_aborted)
                    throw;
                head_failure = std::current_exception();
            }
            if (head_failure) {
                co_await cs.write_all(HTTP_ANSWER_502);
                std::rethrow_exception(head_failure);
            }
            ExchangeState state;
            std::tuple<bool, Exchange> done;
            std::exception_ptr failure;
            try {
                done = co_await (noting_failure(forward_request_body(cs, *us, req.body, limits.idle), state) &&
                                 noting_failure(relay_response(*us, cs, req, state), state));
            } catch (...) {
                failure = state.first_error ? state.first_error : std::current_exception();
            }
            if (failure) {
                // Either way the client connection ends here; other errors go on to be sorted below.
                // What went upstream is an unfinished exchange: that connection ends too.
                std::string_view answer;
                try {
                    std::rethrow_exception(failure);
                } catch (const MalformedRequestBody&) {
                    answer = HTTP_ANSWER_400;
                } catch (const RequestBodyStalled&) {
                    answer = HTTP_ANSWER_408;
                } catch (const UpstreamFailed&) {
                    answer = HTTP_ANSWER_502;
                } catch (const MalformedResponseBody&) {
                } catch (const ClientConnectionEnds&) {
                }
                if (!answer.empty() && !state.answer_open())
                    co_await cs.write_all(answer);
                co_return;
            }
            const auto [body_complete, exchange] = done;
            if (exchange.end == ResponseEnd::switching) {
                if (!us->buffer().empty())
                    co_await cs.write_all(us->buffer());
                co_await host.relay(client, *guard.upstream()->socket, cs.buffer(), {});
                co_return;
            }
            if (!exchange.keep_client || !body_complete)
                co_return;
            if (!exchange.upstream_reusable) {
                guard.drop_upstream();
                us.reset();
                current_target.clear();
            } else {
                us->release_if_empty();
            }
            cs.release_if_empty();
        }
    } catch (const std::system_error& e) {
        if (!is_quiet_disconnect(e.code()))
            failure = std::current_exception();
    } catch (const std::exception& e) {
        failure = std::current_exception();
    }
    if (failure)
        host.notify(EngineNotice(NoticeKind::http_session_failed, {{"error_kind", error_kind_name(failure)},
                                                                   {"error", error_message(failure)}}));
}

}  // namespace brinova

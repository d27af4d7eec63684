#include "proxy_worker/socks5_session.h"

#include "proxy_worker/bound_connect.h"
#include "proxy_worker/buffered_stream.h"
#include "proxy_worker/session_guard.h"
#include "proxy_worker/client_timeouts.h"
#include "proxy_worker/socks5_protocol.h"
#include "proxy_worker/socks5_request.h"
#include "proxy_worker/target_guard.h"
#include "utils/engine_runtime.h"

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <system_error>

namespace brinova {
namespace {

std::string_view as_text(const std::array<std::uint8_t, 10>& bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

class DomainNotUtf8 : public std::runtime_error {
public:
    DomainNotUtf8() : std::runtime_error("the requested name is not valid UTF-8") {}
};

// The request is complete: resolve, connect, answer and relay. A coroutine of
// its own, so that its frame is taken only by clients that got this far.
asio::awaitable<void> carry_request(asio::ip::tcp::socket& client, BufferedStream& stream, SessionGuard& guard,
                                    ProxySessionHost& host, const Socks5Request& request)
{
    const std::string& dst_domain = request.domain;
    std::string dst_addr = request.address;
    const int dst_port = request.port;
    if (request.address_type == SOCKS5_ATYP_DOMAIN) {
        const auto check = check_socks5_domain(dst_domain);
        if (check == DomainCheck::not_utf8)
            throw DomainNotUtf8();
        std::string failure;
        try {
            if (check == DomainCheck::unusable)
                throw std::runtime_error("not a host name that can be resolved");
            dst_addr = co_await host.resolve_ipv4(dst_domain);
        } catch (const std::system_error& e) {
            if (e.code() == asio::error::operation_aborted)
                throw;
            failure = e.code().message();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (!failure.empty()) {
            host.log("[DNS失败] 无法解析域名 " + printable_for_log(dst_domain) + ": " + failure);
            // A clear answer, not a connection that just closes.
            co_await stream.write_all(as_text(SOCKS5_REPLY_HOST_UNREACHABLE));
            co_return;
        }
    }

    const std::string target_display = dst_domain.empty() ? dst_addr : printable_for_log(dst_domain);
    const std::string domain_for_schedule = dst_domain.empty() ? dst_addr : dst_domain;

    std::error_code no_endpoint;
    if (const auto why = unusable_target_reason(dst_addr, dst_port, client.local_endpoint(no_endpoint)); !why.empty()) {
        if (!host.passthrough_mode())
            host.log("[连接失败] " + target_display + ":" + std::to_string(dst_port) + ": " + why);
        co_await stream.write_all(as_text(SOCKS5_REPLY_REFUSED));
        co_return;
    }

    if (host.passthrough_mode()) {
        if (!host.allow_passthrough_client(client))
            co_return;
        SessionUpstream opened = co_await host.connect_direct(dst_addr, dst_port);
        guard.set_upstream(std::move(opened));
    } else {
        const UpstreamFailureCallback on_failure = [&host, target_display, domain_for_schedule, dst_port](
                                                       const SelectedNic& failed, const std::error_code& error,
                                                       const std::string& stage) {
            host.log("[" + std::string(stage == "connect" ? "连接" : "绑定") + "失败] 网卡: " + failed.name + " -> "
                     + target_display + ": " + error_kind_name(error) + ": " + error.message());
            if (stage == "connect")
                host.report_connect_failure(failed, domain_for_schedule, dst_port);
        };
        const UpstreamRetryCallback on_retry = [&host, target_display, dst_port](const SelectedNic& failed,
                                                                                 const std::error_code&) {
            host.log("[故障切换] [" + failed.name + "] 建连失败，正在尝试另一张网卡: " + target_display + ":"
                     + std::to_string(dst_port));
        };
        bool connected = false;
        try {
            SessionUpstream opened =
                co_await host.connect_bound(domain_for_schedule, dst_addr, dst_port, on_failure, on_retry);
            guard.set_upstream(std::move(opened));
            connected = true;
        } catch (const std::system_error& e) {
            if (e.code() == asio::error::operation_aborted)
                throw;
        } catch (const RefusedTargetError& e) {
            host.log("[连接失败] " + target_display + ":" + std::to_string(dst_port) + ": " + e.what());
        } catch (const std::exception&) {
            // Every attempt failed: answered below; the callbacks have logged each attempt.
        }
        if (!connected) {
            co_await stream.write_all(as_text(SOCKS5_REPLY_REFUSED));
            co_return;
        }
        host.log("[调度分配] 新连接 -> [" + guard.upstream()->nic->name + "] | 目标: " + target_display + ":"
                 + std::to_string(dst_port));
    }

    co_await stream.write_all(as_text(SOCKS5_REPLY_SUCCESS));
    co_await host.relay(client, *guard.upstream()->socket, stream.buffer());
}

}  // namespace

asio::awaitable<void> serve_socks5_client(asio::ip::tcp::socket client, ProxySessionHost& host)
{
    SessionGuard guard(host, client);
    BufferedStream stream(client);
    try {
        if (!host.allow_passthrough_client(client))
            co_return;
        const Socks5RequestRead read =
            co_await socks5_read_request_within(stream, socks5_command_bit(SOCKS5_CMD_CONNECT), SOCKS5_REQUEST_TIMEOUT);
        if (read.end != Socks5RequestEnd::complete)
            co_return;  // not SOCKS5, no method, another command or address type, or too slow: closed
        co_await carry_request(client, stream, guard, host, read.request);
    } catch (const std::system_error& e) {
        // A cancellation (the engine stopping), a close or a reset ends the session quietly.
        if (!is_quiet_disconnect(e.code())) {
            host.log("[连接异常] " + describe_error(std::current_exception()));
        }
    } catch (const DomainNotUtf8& e) {
        host.log(std::string("[连接异常] unicode_error: ") + e.what());
    } catch (const std::exception& e) {
        host.log("[连接异常] " + describe_error(std::current_exception()));
    }
}

}  // namespace brinova

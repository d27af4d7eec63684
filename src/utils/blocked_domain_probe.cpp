// The verification probe of BlockedDomainTracker: one test connection through an
// adapter, and the DNS lookup through that adapter that it falls back on.

#include "utils/blocked_domain_tracker.h"

#include "platform/socket_pin.h"

// g++ 12 reports a false new/delete mismatch on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/cancellation_state.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <idna.h>
#include <stringprep.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>

namespace brinova {

namespace {

using asio::experimental::deferred;
using asio::experimental::make_parallel_group;
using asio::experimental::wait_for_one;

bool is_cancelled(const asio::cancellation_state& cs)
{
    return cs.cancelled() != asio::cancellation_type::none;
}

std::string seconds_one_decimal(std::chrono::milliseconds d)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", std::chrono::duration<double>(d).count());
    return buf;
}

// The IDNA (RFC 3490) ASCII form of one label; an ASCII label passes unchanged.
std::string label_to_ascii(const std::string& label)
{
    if (label.empty())
        throw ProbeError("DnsLookupError", "empty label");
    bool ascii = true;
    for (char c : label)
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    std::string out;
    if (ascii) {
        out = label;
    } else {
        size_t count = 0;
        uint32_t* ucs4 = stringprep_utf8_to_ucs4(label.data(), static_cast<ssize_t>(label.size()), &count);
        if (ucs4 == nullptr)
            throw ProbeError("DnsLookupError", "label is not UTF-8");
        char buf[64] = {};
        const int rc = idna_to_ascii_4i(ucs4, count, buf, IDNA_ALLOW_UNASSIGNED);
        std::free(ucs4);
        if (rc != IDNA_SUCCESS)
            throw ProbeError("DnsLookupError", std::string("label cannot be encoded: ") + idna_strerror(static_cast<Idna_rc>(rc)));
        out = buf;
    }
    if (out.empty() || out.size() >= 64)
        throw ProbeError("DnsLookupError", "label empty or too long");
    return out;
}

std::uint16_t read_u16(std::span<const std::uint8_t> data, size_t at)
{
    return static_cast<std::uint16_t>((data[at] << 8) | data[at + 1]);
}

// The operating system's resolver. The lookup runs on the resolver's own thread;
// a caller that gives up (time-out or cancellation) leaves it to finish alone.
asio::awaitable<std::string> os_resolve(const std::string& host, int port)
{
    const auto executor = co_await asio::this_coro::executor;
    struct Outcome {
        explicit Outcome(const asio::any_io_executor& ex) : signal(ex, asio::steady_timer::time_point::max()) {}
        asio::steady_timer signal;
        bool done = false;
        asio::error_code error;
        std::string address;
    };
    auto outcome = std::make_shared<Outcome>(executor);
    asio::ip::tcp::resolver resolver(executor);
    resolver.async_resolve(asio::ip::tcp::v4(), host, std::to_string(port), asio::ip::resolver_base::flags(),
                           [outcome](const asio::error_code& ec, const asio::ip::tcp::resolver::results_type& results) {
                               outcome->done = true;
                               outcome->error = ec;
                               if (!ec && !results.empty())
                                   outcome->address = results.begin()->endpoint().address().to_string();
                               else if (!ec)
                                   outcome->error = asio::error::host_not_found;
                               outcome->signal.cancel();
                           });
    asio::error_code wait_error;
    co_await outcome->signal.async_wait(asio::redirect_error(asio::use_awaitable, wait_error));
    if (!outcome->done)
        throw std::system_error(asio::error::operation_aborted);
    if (outcome->error)
        throw ProbeError("ResolveError", outcome->error.message());
    co_return outcome->address;
}

}  // namespace

size_t BlockedDomainTracker::_skip_name(std::span<const std::uint8_t> data, size_t offset)
{
    while (offset < data.size() && data[offset] != 0) {
        const std::uint8_t length = data[offset];
        if ((length & 0xC0) != 0)
            return offset + 2;
        offset += 1 + length;
    }
    return offset + 1;
}

std::vector<std::uint8_t> BlockedDomainTracker::_build_dns_query(const std::string& domain, std::uint16_t query_id)
{
    std::string_view name = domain;
    while (!name.empty() && name.back() == '.')
        name.remove_suffix(1);
    std::vector<std::uint8_t> packet = {
        static_cast<std::uint8_t>(query_id >> 8), static_cast<std::uint8_t>(query_id & 0xFF),
        0x01, 0x00,  // RD
        0x00, 0x01,  // one question
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    };
    size_t start = 0;
    while (true) {
        const size_t dot = name.find('.', start);
        const std::string label = label_to_ascii(std::string(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)));
        packet.push_back(static_cast<std::uint8_t>(label.size()));
        packet.insert(packet.end(), label.begin(), label.end());
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    packet.push_back(0);
    packet.insert(packet.end(), {0x00, 0x01, 0x00, 0x01});  // A, IN
    return packet;
}

std::string BlockedDomainTracker::_parse_dns_reply(std::span<const std::uint8_t> data, std::uint16_t query_id)
{
    if (data.size() < 12)
        throw ProbeError("DnsLookupError", "short response");
    const std::uint16_t resp_id = read_u16(data, 0);
    const std::uint16_t flags = read_u16(data, 2);
    const std::uint16_t qdcount = read_u16(data, 4);
    const std::uint16_t ancount = read_u16(data, 6);
    if (resp_id != query_id || (flags & 0x8000) == 0)
        throw ProbeError("DnsLookupError", "mismatched response");
    if ((flags & 0x000F) != 0)
        throw ProbeError("DnsLookupError", "rcode=" + std::to_string(flags & 0x000F));
    size_t offset = 12;
    for (unsigned i = 0; i < qdcount; ++i)
        offset = _skip_name(data, offset) + 4;
    for (unsigned i = 0; i < ancount; ++i) {
        offset = _skip_name(data, offset);
        if (offset + 10 > data.size())
            break;
        const std::uint16_t rtype = read_u16(data, offset);
        const std::uint16_t rclass = read_u16(data, offset + 2);
        const std::uint16_t rdlen = read_u16(data, offset + 8);
        offset += 10;
        if (rtype == 1 && rclass == 1 && rdlen == 4 && offset + 4 <= data.size())
            return std::to_string(data[offset]) + "." + std::to_string(data[offset + 1]) + "." +
                   std::to_string(data[offset + 2]) + "." + std::to_string(data[offset + 3]);
        offset += rdlen;
    }
    throw ProbeError("DnsLookupError", "no A record");
}

asio::awaitable<std::string> BlockedDomainTracker::_resolve_via_public_dns(std::string domain, SelectedNic nic,
                                                                           std::string server_address,
                                                                           std::uint16_t server_port,
                                                                           std::chrono::milliseconds timeout)
{
    const auto executor = co_await asio::this_coro::executor;
    std::random_device entropy;
    const auto query_id = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(0, 0xFFFF)(entropy));
    const std::vector<std::uint8_t> packet = _build_dns_query(domain, query_id);
    const asio::ip::udp::endpoint server(asio::ip::make_address_v4(server_address), server_port);

    asio::ip::udp::socket sock(executor);  // closed by its destructor on every path
    sock.open(asio::ip::udp::v4());
    sock.non_blocking(true);
    if (const std::error_code ec = platform::pin_socket_to_adapter(sock.native_handle(), nic.effective_if_index(), nic.ip))
        throw std::system_error(ec);
    co_await sock.async_send_to(asio::buffer(packet), server, asio::use_awaitable);

    std::array<std::uint8_t, 512> buffer{};
    asio::ip::udp::endpoint sender;
    // Whichever ends first, the reply (or its error) or the time limit, ends the wait.
    asio::steady_timer timer(executor, timeout);
    const auto [order, receive_error, size, timer_error] =
        co_await make_parallel_group(sock.async_receive_from(asio::buffer(buffer), sender, deferred),
                                     timer.async_wait(deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
    if (order[0] == 1)
        throw ProbeError("TimeoutError", "no reply from " + server_address);
    if (receive_error)
        throw std::system_error(receive_error);
    if (sender != server)
        throw ProbeError("DnsLookupError", "mismatched response");
    co_return _parse_dns_reply(std::span<const std::uint8_t>(buffer.data(), size), query_id);
}

asio::awaitable<std::string> BlockedDomainTracker::_system_lookup(const std::string& host, int port)
{
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, _options.dns_timeout);
    // Named first: g++ 12 mishandles a conditional expression inside co_await.
    asio::awaitable<std::string> lookup =
        _options.system_resolver ? _options.system_resolver(host, port) : os_resolve(host, port);
    const auto [order, failure, address, timer_error] =
        co_await make_parallel_group(asio::co_spawn(executor, std::move(lookup), deferred), timer.async_wait(deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
    if (order[0] == 1)
        throw ProbeError("TimeoutError", "system resolver gave no answer");
    if (failure)
        std::rethrow_exception(failure);
    co_return address;
}

asio::awaitable<bool> BlockedDomainTracker::_test_connect(SelectedNic nic, std::string domain, int port)
{
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    const auto executor = co_await asio::this_coro::executor;
    const std::string nic_name = nic.name.empty() ? "?" : nic.name;
    const int test_port = port > 0 ? port : 443;
    std::optional<asio::ip::tcp::socket> sock;  // closed by its destructor on every path

    try {
        std::string dst_addr;
        asio::error_code not_an_address;
        asio::ip::make_address_v4(domain, not_an_address);
        if (!not_an_address) {
            dst_addr = domain;
        } else {
            std::string dns_error;
            try {
                dst_addr = co_await _system_lookup(domain, test_port);
            } catch (const std::exception& e) {
                if (is_cancelled(cs))
                    throw;
                dns_error = "系统DNS: " + error_kind_name(e);
            }
            if (dst_addr.empty()) {
                try {
                    dst_addr = co_await _resolve_via_public_dns(domain, nic, _options.public_dns_address,
                                                                _options.public_dns_port, _options.dns_timeout);
                } catch (const std::exception& e) {
                    if (is_cancelled(cs))
                        throw;
                    dns_error += " | 公共DNS(" + nic_name + "): " + error_kind_name(e);
                }
            }
            if (dst_addr.empty()) {
                _emit_log("[被墙检测] [" + nic_name + "] DNS解析失败: " + dns_error);
                co_return false;
            }
        }

        const unsigned if_index = nic.effective_if_index();
        if (if_index == 0) {
            _emit_log("[被墙检测] [" + nic_name + "] 无有效 IfIndex");
            co_return false;
        }
        sock.emplace(executor);
        sock->open(asio::ip::tcp::v4());
        sock->non_blocking(true);
        if (const std::error_code ec = platform::pin_socket_to_adapter(sock->native_handle(), if_index, nic.ip))
            throw std::system_error(ec);
        if (test_port > 0xFFFF)
            throw std::out_of_range("port " + std::to_string(test_port) + " out of range");
        const asio::ip::tcp::endpoint target(asio::ip::make_address_v4(dst_addr), static_cast<std::uint16_t>(test_port));
        asio::steady_timer timer(executor, _options.verify_timeout);
        const auto [order, connect_error, timer_error] =
            co_await make_parallel_group(sock->async_connect(target, deferred), timer.async_wait(deferred))
                .async_wait(wait_for_one(), asio::use_awaitable);
        if (order[0] == 0) {
            if (connect_error)
                throw std::system_error(connect_error);
            co_return true;
        }
        _emit_log("[被墙检测] [" + nic_name + "] TCP连接 " + domain + ":" + std::to_string(test_port) + " 超时(" +
                  seconds_one_decimal(_options.verify_timeout) + "s)");
    } catch (const std::exception& e) {
        if (is_cancelled(cs))
            throw;
        _emit_log("[被墙检测] [" + nic_name + "] 连接 " + domain + ":" + std::to_string(test_port) + " 失败: " +
                  error_kind_name(e) + ": " + e.what());
    }
    co_return false;
}

}  // namespace brinova

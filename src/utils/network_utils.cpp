#include "utils/network_utils.h"

#include "platform/adapters.h"

#include <algorithm>
#include <exception>
#include <typeinfo>

namespace brinova {

namespace {

bool all_digits(const std::string& s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> split(const std::string& s, char sep)
{
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (;;) {
        const auto pos = s.find(sep, start);
        parts.push_back(s.substr(start, pos - start));
        if (pos == std::string::npos)
            return parts;
        start = pos + 1;
    }
}

std::string kind_name(const std::exception& e)
{
    return typeid(e).name();
}

}  // namespace

const Logger& network_logger()
{
    static const Logger logger("utils.network_utils");
    return logger;
}

bool is_routable_ipv4(const std::string& ip)
{
    if (ip.empty())
        return false;
    const auto parts = split(ip, '.');
    if (parts.size() != 4 || !std::all_of(parts.begin(), parts.end(), all_digits))
        return false;
    // Long digit runs would overflow; only the first two octets matter and a
    // value past 255 is simply not one of the excluded ranges.
    const auto value = [](const std::string& p) { return p.size() > 4 ? 9999 : std::stoi(p); };
    const int a = value(parts[0]);
    const int b = value(parts[1]);
    if (a == 127 || a == 0)
        return false;
    if (a == 169 && b == 254)
        return false;
    return true;
}

std::vector<AdapterFullInfo> get_adapter_full_info()
{
    std::vector<AdapterFullInfo> result;
    try {
        const auto listing = platform::list_system_adapters(true);
        if (!listing.ok) {
            network_logger().warning("get_adapter_full_info: GetAdaptersAddresses 返回 " + std::to_string(listing.error_code));
            return result;
        }
        int ppp = 0;
        for (const auto& a : listing.adapters) {
            if (!a.up || a.index == 0 || a.iftype == platform::kIfTypeSoftwareLoopback || a.iftype == platform::kIfTypeTunnel)
                continue;
            AdapterFullInfo info;
            for (const auto& ip : a.ipv4)
                if (is_routable_ipv4(ip))
                    info.ipv4_list.push_back(ip);
            if (info.ipv4_list.empty())
                continue;
            info.index = static_cast<int>(a.index);
            info.iftype = a.iftype;
            info.is_ppp = a.iftype == platform::kIfTypePpp;
            info.friendly = a.name;
            info.gateways = a.gateways;
            info.metric = a.metric;
            ppp += info.is_ppp ? 1 : 0;
            result.push_back(std::move(info));
        }
        network_logger().info("get_adapter_full_info: 枚举到 " + std::to_string(result.size()) + " 个可用网卡（含 PPP=" + std::to_string(ppp) + "）");
    } catch (const std::exception& e) {
        network_logger().error("get_adapter_full_info 调用异常: " + kind_name(e) + ": " + e.what());
    }
    return result;
}

InterfaceIndexMap get_adapter_if_indices()
{
    InterfaceIndexMap map;
    try {
        const auto listing = platform::list_system_adapters(false);
        if (!listing.ok) {
            network_logger().warning("GetAdaptersAddresses 返回错误码 " + std::to_string(listing.error_code));
            return {};
        }
        for (const auto& a : listing.adapters) {
            if (!a.up || a.index == 0)
                continue;
            for (const auto& ip : a.ipv4)
                map[ip] = static_cast<int>(a.index);
        }
        network_logger().info("GetAdaptersAddresses 解析出 " + std::to_string(map.size()) + " 个 IPv4->IfIndex 映射");
    } catch (const std::exception& e) {
        network_logger().error("GetAdaptersAddresses 调用异常: " + kind_name(e) + ": " + e.what());
    }
    return map;
}

std::optional<int> resolve_if_index(const std::string& ipv4, std::optional<int> fallback)
{
    if (ipv4.empty())
        return fallback;
    const auto map = get_adapter_if_indices();
    const auto it = map.find(ipv4);
    return it == map.end() ? fallback : std::optional<int>(it->second);
}

}  // namespace brinova

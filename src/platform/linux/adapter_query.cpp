/*
 * Turns the JSON of two `ip` commands into adapter records. build_adapter_records() first reduces
 * the routes to one DefaultRouteInfo per device name, then walks the links, drops those that
 * cannot be used and joins each remaining one with its route entry and DNS servers. The outputs
 * must be passed in the order in which adapter_query_commands() lists the commands: links first,
 * then routes. Unusable entries inside an output are skipped, but an output that is no JSON array
 * at all throws.
 */
#include "platform/adapter_query.h"

#include "platform/adapters.h"
#include "platform/process.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <regex>
#include <stdexcept>

namespace brinova::platform {

namespace {

using nlohmann::ordered_json;

// What the default routes of one device add up to: the distinct gateways of all of them, but the
// metric and the `fixed` mark of the lowest-metric route alone. A metric of -1 means that no route
// has been noted yet.
struct DefaultRouteInfo {
    std::vector<std::string> gateways;
    int metric = -1;
    bool fixed = false;
};

bool has_flag(const ordered_json& link, const char* flag)
{
    const auto it = link.find("flags");
    if (it == link.end() || !it->is_array())
        return false;
    return std::any_of(it->begin(), it->end(), [&](const auto& f) { return f.is_string() && f.template get<std::string>() == flag; });
}

// A missing key and a value that is no string both give "", so callers need no separate check.
std::string text_of(const ordered_json& obj, const char* key)
{
    const auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Merges one route or one hop into its device's entry. An empty gateway, as on a point-to-point
// link, still records the metric.
void note_route(std::map<std::string, DefaultRouteInfo>& by_dev, const std::string& dev, const std::string& gateway,
                int metric, bool fixed)
{
    if (dev.empty())
        return;
    auto& info = by_dev[dev];
    if (!gateway.empty() && std::find(info.gateways.begin(), info.gateways.end(), gateway) == info.gateways.end())
        info.gateways.push_back(gateway);
    // `fixed` must change together with the metric. A static route at 100 and a DHCP route at 600
    // leave 100 and true in either order; on a tie the route noted first wins.
    if (info.metric < 0 || metric < info.metric) {
        info.metric = metric;
        info.fixed = fixed;
    }
}

ordered_json parse_array(const std::string& text, const char* what)
{
    // Parsing with exceptions off marks bad text as discarded, so empty or broken output ends in
    // the one error below, while "[]" is accepted.
    auto doc = ordered_json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_array())
        throw std::runtime_error(std::string("unreadable ") + what + " output");
    return doc;
}

}  // namespace

std::vector<QueryCommand> adapter_query_commands()
{
    const std::string ip = find_system_tool("ip");
    // `-d` adds the link details from which the driver kind is read further down.
    return {
        {ip, "ip", {"-j", "-d", "address", "show"}},
        {ip, "ip", {"-j", "-4", "route", "show", "table", "main"}},
    };
}

std::string build_adapter_records(const std::string& links_json, const std::string& routes_json,
                                  const DnsServerTable& dns,
                                  const std::function<bool(const std::string&, unsigned)>& is_wireless)
{
    const auto links = parse_array(links_json, "interface");
    const auto routes = parse_array(routes_json, "route");

    std::map<std::string, DefaultRouteInfo> by_dev;
    for (const auto& r : routes) {
        if (!r.is_object() || text_of(r, "dst") != "default")
            continue;
        const auto type = text_of(r, "type");
        // Types such as "unreachable" or "blackhole" lead nowhere, so they must not count as a way
        // out; a route without a type is taken as unicast.
        if (!type.empty() && type != "unicast")
            continue;
        // `ip` leaves out a metric of 0, so a missing one counts as 0, the most preferred value.
        const int metric = r.contains("metric") && r["metric"].is_number_integer() ? r["metric"].get<int>() : 0;
        const bool fixed = text_of(r, "protocol") == "static";
        // A multipath route names device and gateway per hop, while metric and protocol belong to
        // the whole route and are passed on with each hop.
        if (r.contains("nexthops") && r["nexthops"].is_array()) {
            for (const auto& hop : r["nexthops"])
                if (hop.is_object())
                    note_route(by_dev, text_of(hop, "dev"), text_of(hop, "gateway"), metric, fixed);
        } else {
            note_route(by_dev, text_of(r, "dev"), text_of(r, "gateway"), metric, fixed);
        }
    }

    // Matched anywhere in the name and ignoring case, so "ppp0" counts as dial-up whatever its
    // link type.
    static const std::regex dial_up("PPP|宽带|Broadband|Dial", std::regex::icase);
    static const std::regex dotted_quad(R"(^\d{1,3}(\.\d{1,3}){3}$)");
    ordered_json records = ordered_json::array();
    for (const auto& link : links) {
        if (!link.is_object() || !link.contains("ifindex") || !link["ifindex"].is_number_unsigned())
            continue;
        const unsigned index = link["ifindex"].get<unsigned>();
        const std::string name = text_of(link, "ifname");
        const std::string operstate = text_of(link, "operstate");
        const std::string link_type = text_of(link, "link_type");
        std::string kind;
        if (link.contains("linkinfo") && link["linkinfo"].is_object())
            kind = text_of(link["linkinfo"], "info_kind");

        const bool connected = has_flag(link, "UP") && has_flag(link, "LOWER_UP");
        const bool loopback = link_type == "loopback";
        // The loopback interface is no adapter; every other link is one.
        const bool adapter_up = !loopback && connected && (operstate == "UP" || operstate == "UNKNOWN");

        std::vector<std::string> addresses;
        if (link.contains("addr_info") && link["addr_info"].is_array())
            for (const auto& a : link["addr_info"])
                if (a.is_object() && text_of(a, "family") == "inet" && !text_of(a, "local").empty())
                    addresses.push_back(text_of(a, "local"));

        // The wireless test is run only for "ether" links, and an empty function is accepted as
        // "not wireless".
        const int iftype = iftype_from_link(link_type, kind, link_type == "ether" && is_wireless && is_wireless(name, index));
        const bool is_ppp = iftype == kIfTypePpp || std::regex_search(name, dial_up);
        // Dial-up links are excused from the operstate test only; they too need carrier and an
        // address.
        if (!connected || addresses.empty() || !(adapter_up || is_ppp))
            continue;

        ordered_json servers = ordered_json::array();
        for (const auto& s : dns.for_link(index))
            if (std::regex_match(s, dotted_quad))
                servers.push_back(s);
        // Routes name their device and not its index, so the join goes by name.
        const auto route = by_dev.find(name);
        std::string gateway;
        if (route != by_dev.end())
            for (const auto& g : route->second.gateways)
                gateway += (gateway.empty() ? "" : ", ") + g;

        ordered_json rec;
        rec["InterfaceIndex"] = index;
        rec["InterfaceAlias"] = name;
        rec["IPv4Address"] = addresses.size() == 1 ? ordered_json(addresses.front()) : ordered_json(addresses);
        rec["DNSServers"] = servers;
        // Only a winning static route makes this false. A link without a default route is reported
        // as automatic, with a null metric.
        rec["AutomaticMetric"] = route == by_dev.end() || !route->second.fixed;
        rec["InterfaceMetric"] = route == by_dev.end() ? ordered_json() : ordered_json(route->second.metric);
        // "Disconnected" can stand beside a ConnectionState of "Connected": a dial-up link with
        // carrier whose operstate is neither UP nor UNKNOWN gets both.
        rec["Status"] = adapter_up ? "Up" : (loopback ? ordered_json() : ordered_json("Disconnected"));
        rec["ConnectionState"] = "Connected";
        rec["DefaultGateway"] = gateway;
        rec["IfType"] = iftype;
        records.push_back(std::move(rec));
    }
    if (records.empty())
        return {};
    // A single record is written as a bare object and two or more as an array, so whoever parses
    // the text must accept both.
    return records.size() == 1 ? records.front().dump() : records.dump();
}

}  // namespace brinova::platform

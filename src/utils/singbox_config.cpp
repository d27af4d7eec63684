/*
 * Builds the sing-box configuration as a JSON document and writes it to disk. build_config
 * normalizes the user's rules, puts them behind a fixed run of built-in route rules and adds the
 * outbounds, DNS and tunnel sections; write_config creates the folder and writes the file, logging
 * a failure and returning false. Each channel is a SOCKS outbound to a port on this machine, so
 * the ports in BuildOptions must be the ones the channels really listen on. Route rules refer to
 * outbounds by tag, which is why further adapter tags found in user rules get outbounds of their
 * own.
 */
#include "utils/singbox_config.h"

#include "platform/atomic_file.h"
#include "platform/user_home.h"
#include "utils/log.h"
#include "utils/text_util.h"

#include <algorithm>
#include <system_error>

namespace brinova::singbox_config {

namespace {

const Logger& logger()
{
    // Built on the first call, so it does not depend on the order in which static objects of
    // different source files are set up.
    static const Logger log("utils.singbox_config");
    return log;
}

std::string trim(const std::string& s)
{
    return strip_whitespace(s);
}

// The text form of one list element: texts as they are, numbers and booleans
// by their JSON text; null, objects and lists give nothing.
std::optional<std::string> element_text(const ordered_json& v)
{
    if (v.is_string())
        return v.get<std::string>();
    if (v.is_number() || v.is_boolean())
        return v.dump();
    return std::nullopt;
}

ordered_json trimmed_texts(const ordered_json& list)
{
    ordered_json out = ordered_json::array();
    for (const auto& item : list) {
        const auto text = element_text(item);
        if (!text)
            continue;
        // Trimmed before the test for empty, so an entry of blanks is dropped and not kept as a
        // name. The number 7 is kept as "7".
        std::string t = trim(*text);
        if (!t.empty())
            out.push_back(std::move(t));
    }
    return out;
}

ordered_json name_list(auto const& names)
{
    ordered_json out = ordered_json::array();
    for (const auto& n : names)
        out.push_back(std::string(n));
    return out;
}

ordered_json direct_by_name(const ordered_json& names)
{
    ordered_json rule = ordered_json::object();
    rule["process_name"] = names;
    rule["outbound"] = OUTBOUND_DIRECT;
    return rule;
}

bool has_wireless_keyword(const std::string& raw_alias)
{
    // The Latin keywords are in lower case, so the alias is lowered before the search: "Wi-Fi 2"
    // matches "wi-fi".
    const std::string alias = ascii_lower(raw_alias);
    for (const char* kw : {"wlan", "wi-fi", "wifi", "wireless", "无线"})
        if (alias.find(kw) != std::string::npos)
            return true;
    return false;
}

}  // namespace

BuildOptions BuildOptions::with_ports(const ChannelPorts& ports)
{
    BuildOptions o;
    // A channel missing from the map leaves the port at the default that BuildOptions gives it.
    const auto take = [&](std::string_view key, int& into) {
        const auto it = ports.find(std::string(key));
        if (it != ports.end())
            into = it->second;
    };
    take(OUTBOUND_ETHERNET, o.ethernet_port);
    take(OUTBOUND_WIFI, o.wifi_port);
    take(OUTBOUND_AGGREGATION, o.aggregation_port);
    return o;
}

JsonStyle file_style()
{
    JsonStyle style;
    style.indent = 2;
    style.item_separator = ",";
    style.key_separator = ": ";
    style.ensure_ascii = false;
    style.crlf = true;
    style.final_newline = false;
    return style;
}

std::filesystem::path config_path(const std::filesystem::path& data_dir)
{
    if (!data_dir.empty())
        return data_dir / CONFIG_FILE_NAME;
    return platform::user_home_folder() / ".brinova" / CONFIG_FILE_NAME;
}

bool _is_valid_outbound_tag(std::string_view tag)
{
    if (std::find(VALID_OUTBOUNDS.begin(), VALID_OUTBOUNDS.end(), tag) != VALID_OUTBOUNDS.end())
        return true;
    return tag.size() > 4 && tag.substr(0, 4) == "nic_";
}

int _dynamic_nic_port(std::string_view tag, int ethernet_port, int wifi_port)
{
    // The alias is what follows "nic_"; a tag of four characters or fewer gives an empty alias and
    // so the Ethernet port. "nic_Wi-Fi 2" goes to the Wi-Fi port, and "nic_Office" to the Ethernet
    // port because no wireless keyword is in it.
    const std::string alias(tag.size() > 4 ? tag.substr(4) : std::string_view{});
    return has_wireless_keyword(alias) ? wifi_port : ethernet_port;
}

ordered_json _socks_outbound(std::string_view tag, int port)
{
    ordered_json o = ordered_json::object();
    o["type"] = "socks";
    o["tag"] = tag;
    o["server"] = "127.0.0.1";
    o["server_port"] = port;
    // sing-box takes the SOCKS version as text, not as a number.
    o["version"] = "5";
    return o;
}

// Reduces a rule to its process names and outbound, dropping other keys. Gives nothing for a rule
// that cannot be used, so build_config leaves out that one and keeps the rest, unlike the backup
// import, which refuses the whole list.
std::optional<ordered_json> _normalize_rule(const ordered_json& raw)
{
    if (!raw.is_object())
        return std::nullopt;
    std::string outbound;
    if (const auto it = raw.find("outbound"); it != raw.end()) {
        if (const auto text = element_text(*it))
            outbound = trim(*text);
    }
    // A missing outbound leaves the text empty and the rule is dropped here; no default is filled
    // in.
    if (!_is_valid_outbound_tag(outbound))
        return std::nullopt;

    ordered_json names = ordered_json::array();
    if (const auto it = raw.find("process_name"); it != raw.end()) {
        if (it->is_string()) {
            std::string t = trim(it->get<std::string>());
            if (!t.empty())
                names.push_back(std::move(t));
        } else if (it->is_array()) {
            names = trimmed_texts(*it);
        }
    }
    if (names.empty())
        return std::nullopt;

    ordered_json rule = ordered_json::object();
    rule["process_name"] = std::move(names);
    rule["outbound"] = std::move(outbound);
    return rule;
}

ordered_json build_config(const ordered_json& rules, const BuildOptions& options)
{
    // When the rules are not a list there are simply no user rules, and the configuration is still
    // built in full.
    ordered_json user_rules = ordered_json::array();
    if (rules.is_array()) {
        for (const auto& element : rules)
            if (auto rule = _normalize_rule(element))
                user_rules.push_back(std::move(*rule));
    }

    // The option may be one path or a list of paths; both end up as a list without blank entries.
    // An empty list adds no process_path rule.
    ordered_json own_paths = ordered_json::array();
    if (options.app_process_path.is_array()) {
        own_paths = trimmed_texts(options.app_process_path);
    } else if (options.app_process_path.is_string()) {
        std::string t = trim(options.app_process_path.get<std::string>());
        if (!t.empty())
            own_paths.push_back(std::move(t));
    }

    // sing-box tries route rules from the top and the first one that settles the connection wins,
    // so the order of these pushes is behaviour. Sniffing comes first because the protocol rules
    // further down need the protocol it detects.
    ordered_json route_rules = ordered_json::array();
    route_rules.push_back({{"action", "sniff"}, {"timeout", "300ms"}});
    // The program's own connections must go direct before any other routing rule is tried. Sent to
    // a local channel, they would come back to the program that opened them and loop.
    if (!own_paths.empty()) {
        ordered_json rule = ordered_json::object();
        rule["process_path"] = own_paths;
        rule["outbound"] = OUTBOUND_DIRECT;
        route_rules.push_back(std::move(rule));
    }
    route_rules.push_back(direct_by_name(name_list(OWN_PROCESS_NAMES)));
    // The capture program's own connections: the Windows name and the bundled Linux one.
    route_rules.push_back(direct_by_name(ordered_json::array({"sing-box.exe", "sing-box"})));
    route_rules.push_back(direct_by_name(name_list(BUILTIN_ACCELERATOR_PROCESS_NAMES)));
    route_rules.push_back(direct_by_name(name_list(BUILTIN_PROXY_PROCESS_NAMES)));
    // Port 53 catches ordinary DNS by number, and the next rule catches DNS that sniffing
    // recognized on another port. Both must stand before the UDP rule, or queries over UDP would
    // leave directly and get no fake address.
    route_rules.push_back({{"port", ordered_json::array({53})}, {"action", "hijack-dns"}});
    route_rules.push_back({{"protocol", ordered_json::array({"dns"})}, {"action", "hijack-dns"}});
    // Must stay above the UDP rule, which would let QUIC out directly. Clients refused QUIC
    // commonly fall back to TCP, which the rules below can send to a channel.
    route_rules.push_back({{"protocol", ordered_json::array({"quic"})}, {"action", "reject"}});
    // Settles the UDP traffic that is left, so the user rules and the final outbound after it do
    // not decide for UDP.
    route_rules.push_back(
        {{"network", ordered_json::array({"udp"})}, {"action", "route"}, {"outbound", OUTBOUND_DIRECT}});

    std::vector<std::string> dynamic_tags;
    for (const auto& rule : user_rules) {
        route_rules.push_back(rule);
        // get_ref throws unless the value is a string; _normalize_rule has stored it as one.
        const auto& tag = rule["outbound"].get_ref<const std::string&>();
        // Collects each further adapter tag once. The two fixed adapter tags already have
        // outbounds, and sing-box refuses a configuration in which two outbounds share a tag.
        if (tag.rfind("nic_", 0) == 0 && tag != OUTBOUND_ETHERNET && tag != OUTBOUND_WIFI &&
            std::find(dynamic_tags.begin(), dynamic_tags.end(), tag) == dynamic_tags.end())
            dynamic_tags.push_back(tag);
    }

    const std::string final_outbound = _is_valid_outbound_tag(options.default_outbound)
                                           ? options.default_outbound
                                           : std::string(OUTBOUND_AGGREGATION);

    ordered_json outbounds = ordered_json::array();
    outbounds.push_back(_socks_outbound(OUTBOUND_ETHERNET, options.ethernet_port));
    outbounds.push_back(_socks_outbound(OUTBOUND_WIFI, options.wifi_port));
    outbounds.push_back(_socks_outbound(OUTBOUND_AGGREGATION, options.aggregation_port));
    outbounds.push_back({{"type", "direct"}, {"tag", OUTBOUND_DIRECT}});
    for (const auto& tag : dynamic_tags)
        outbounds.push_back(
            _socks_outbound(tag, _dynamic_nic_port(tag, options.ethernet_port, options.wifi_port)));

    ordered_json dns = ordered_json::object();
    dns["servers"] = ordered_json::array(
        {{{"type", "local"}, {"tag", DNS_LOCAL_TAG}},
         {{"type", "fakeip"}, {"tag", DNS_FAKEIP_TAG}, {"inet4_range", "198.18.0.0/15"}}});
    // Address queries get a made-up address from the fakeip range, which sing-box maps back to the
    // domain when a connection to it arrives. Other query types fall to the local resolver named
    // in "final".
    dns["rules"] = ordered_json::array(
        {{{"query_type", ordered_json::array({"A", "AAAA"})}, {"server", DNS_FAKEIP_TAG}}});
    dns["final"] = DNS_LOCAL_TAG;
    dns["reverse_mapping"] = true;

    ordered_json tun = ordered_json::object();
    tun["type"] = "tun";
    tun["tag"] = "tun-in";
    tun["interface_name"] = options.tun_name;
    tun["address"] = ordered_json::array({"172.19.0.1/30"});
    tun["mtu"] = 1492;
    tun["auto_route"] = true;
    tun["strict_route"] = true;
    tun["stack"] = "system";

    ordered_json route = ordered_json::object();
    // With auto_route the system's traffic enters the tunnel; this binds sing-box's own outgoing
    // connections to the default network interface, so they do not run back into it.
    route["auto_detect_interface"] = true;
    route["default_domain_resolver"] = DNS_LOCAL_TAG;
    route["final"] = final_outbound;
    route["rules"] = std::move(route_rules);

    ordered_json doc = ordered_json::object();
    doc["log"] = {{"level", "warn"}, {"timestamp", true}};
    doc["dns"] = std::move(dns);
    doc["inbounds"] = ordered_json::array({std::move(tun)});
    doc["outbounds"] = std::move(outbounds);
    doc["route"] = std::move(route);
    return doc;
}

bool write_config(const ordered_json& config, const std::filesystem::path& path)
{
    try {
        // A path that ends in a separator, such as "conf/", names a folder and has no file name.
        if (!path.has_filename()) {
            logger().warning("写入 sing-box 配置发生未知异常: path has no file name: " + path.string());
            return false;
        }
        // The whole text is made before the disk is touched, so if this throws, an existing file
        // stays as it was.
        const std::string text = dump_json(config, file_style());
        std::string error;
        // The folder has to exist before the file can be written. A bare file name has no parent
        // path and skips this step.
        if (path.has_parent_path() && !platform::create_private_folder(path.parent_path(), &error)) {
            logger().warning("写入 sing-box 配置失败（IO/权限）: " + error);
            return false;
        }
        if (!platform::write_file_atomically(path, text, &error)) {
            logger().warning("写入 sing-box 配置失败（IO/权限）: " + error);
            return false;
        }
        logger().info("sing-box 配置已写入: " + path.string());
        return true;
    } catch (const std::exception& e) {
        logger().warning(std::string("写入 sing-box 配置发生未知异常: ") + e.what());
        return false;
    }
}

bool generate_config_file(const ordered_json& rules, const std::filesystem::path& path,
                          const BuildOptions& options)
{
    return write_config(build_config(rules, options), path);
}

}  // namespace brinova::singbox_config

#include "platform/dns_servers.h"

#include "platform/atomic_file.h"
#include "platform/dotted_quad.h"
#include "platform/process.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <sstream>

namespace brinova::platform {

namespace {

// Adds a server once. A loopback server (a local stub such as 127.0.0.53)
// cannot be reached through an adapter and is left out.
void add_usable(Ipv4List& list, const asio::ip::address_v4& server)
{
    if (!server.is_loopback() && std::find(list.begin(), list.end(), server) == list.end())
        list.push_back(server);
}

// A server written as text: only the canonical dotted form counts.
void add_usable(Ipv4List& list, const std::string& text)
{
    if (is_canonical_ipv4(text))
        add_usable(list, *parse_ipv4(text));
}

bool read_text(const std::string& path, std::string& out)
{
    // Bounded, and never blocking on something other than a regular file.
    auto text = read_regular_file(path, 1U << 20U);
    if (!text)
        return false;
    out = std::move(*text);
    return true;
}

}  // namespace

const Ipv4List& DnsServerTable::for_link(unsigned index) const
{
    const auto it = per_link.find(index);
    return it != per_link.end() && !it->second.empty() ? it->second : global;
}

bool parse_resolved_dns_json(const std::string& text, DnsServerTable& table)
{
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("data") || !doc["data"].is_array())
        return false;
    for (const auto& entry : doc["data"]) {
        // (ifindex, address family, address bytes); index 0 is the global list.
        if (!entry.is_array() || entry.size() != 3 || !entry[0].is_number_integer() || !entry[1].is_number_integer() ||
            !entry[2].is_array())
            continue;
        if (entry[1].get<int>() != 2 || entry[2].size() != 4)
            continue;
        asio::ip::address_v4::bytes_type bytes{};
        bool ok = true;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            const auto& b = entry[2][i];
            ok = ok && b.is_number_unsigned() && b.get<unsigned>() <= 255U;
            if (ok)
                bytes[i] = static_cast<unsigned char>(b.get<unsigned>());
        }
        if (!ok)
            continue;
        const int index = entry[0].get<int>();
        if (index < 0)
            continue;
        auto& list = index == 0 ? table.global : table.per_link[static_cast<unsigned>(index)];
        add_usable(list, asio::ip::address_v4(bytes));
    }
    return true;
}

Ipv4List parse_link_state_dns(const std::string& text)
{
    Ipv4List servers;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("DNS=", 0) != 0)
            continue;
        std::istringstream words(line.substr(4));
        std::string word;
        while (words >> word)
            add_usable(servers, word);
    }
    return servers;
}

Ipv4List parse_resolv_conf(const std::string& text)
{
    Ipv4List servers;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string key, value;
        if (words >> key >> value && key == "nameserver")
            add_usable(servers, value);
    }
    return servers;
}

DnsServerTable read_dns_servers(const DnsSources& sources)
{
    DnsServerTable table;
    std::error_code ec;
    if (sources.ask_resolved && std::filesystem::is_directory(sources.resolved_run_dir, ec)) {
        const std::string busctl = find_system_tool("busctl");
        if (!busctl.empty()) {
            ProcessOptions opts;
            opts.timeout = std::chrono::seconds(3);
            const auto r = run_process(busctl,
                                       {"--json=short", "get-property", "org.freedesktop.resolve1", "/org/freedesktop/resolve1",
                                        "org.freedesktop.resolve1.Manager", "DNS"},
                                       opts);
            if (r.ok() && parse_resolved_dns_json(r.out, table)) {
                table.source = "resolved";
                return table;
            }
            table = {};
        }
    }
    if (!sources.link_state_dir.empty()) {
        for (const auto& entry : std::filesystem::directory_iterator(sources.link_state_dir, ec)) {
            const std::string name = entry.path().filename().string();
            if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
                name.size() > 9)
                continue;
            std::string text;
            if (!read_text(entry.path().string(), text))
                continue;
            auto servers = parse_link_state_dns(text);
            if (!servers.empty()) {
                table.per_link[static_cast<unsigned>(std::stoul(name))] = std::move(servers);
                table.source = "networkd";
            }
        }
    }
    std::string text;
    if (!sources.resolv_conf.empty() && read_text(sources.resolv_conf, text)) {
        table.global = parse_resolv_conf(text);
        if (table.source.empty())
            table.source = "resolv.conf";
    }
    return table;
}

}  // namespace brinova::platform

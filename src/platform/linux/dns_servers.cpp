/*
 * Collects the IPv4 DNS servers of the system, per network link and for all links together.
 * read_dns_servers() asks systemd-resolved first and stops there if it gets a readable answer;
 * otherwise it combines networkd's link files with resolv.conf. The parsers all pass addresses
 * through usable_ipv4() and add_unique(), so the lists hold no loopback address, IPv6 address or
 * duplicate, and keep the order of the source. for_link() then picks the list that applies to one
 * link.
 */
#include "platform/dns_servers.h"

#include "platform/atomic_file.h"
#include "platform/process.h"

#include <arpa/inet.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <sstream>

namespace brinova::platform {

namespace {

// A usable IPv4 server address in canonical dotted form, or "".
std::string usable_ipv4(const std::string& text)
{
    in_addr addr{};
    if (::inet_pton(AF_INET, text.c_str(), &addr) != 1)
        return {};
    if ((ntohl(addr.s_addr) >> 24U) == 127U)
        return {};
    return text;
}

void add_unique(std::vector<std::string>& list, const std::string& ip)
{
    if (!ip.empty() && std::find(list.begin(), list.end(), ip) == list.end())
        list.push_back(ip);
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

std::vector<std::string> DnsServerTable::for_link(unsigned index) const
{
    const auto it = per_link.find(index);
    // A link whose list is empty is treated like an unknown one and gets the global servers.
    return it != per_link.end() && !it->second.empty() ? it->second : global;
}

// Returns false only when the document as a whole has the wrong shape, and the table is then
// untouched. Single entries that do not fit are skipped, so true may come with an empty table.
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
        // Family 2 is AF_INET, whose addresses have four bytes.
        if (entry[1].get<int>() != 2 || entry[2].size() != 4)
            continue;
        std::string ip;
        bool ok = true;
        for (const auto& b : entry[2]) {
            ok = ok && b.is_number_unsigned() && b.get<unsigned>() <= 255U;
            if (ok)
                ip += (ip.empty() ? "" : ".") + std::to_string(b.get<unsigned>());
        }
        if (!ok)
            continue;
        const int index = entry[0].get<int>();
        if (index < 0)
            continue;
        auto& list = index == 0 ? table.global : table.per_link[static_cast<unsigned>(index)];
        add_unique(list, usable_ipv4(ip));
    }
    return true;
}

std::vector<std::string> parse_link_state_dns(const std::string& text)
{
    std::vector<std::string> servers;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Matched at the start of the line, so a longer key that merely contains "DNS=" is not
        // taken.
        if (line.rfind("DNS=", 0) != 0)
            continue;
        std::istringstream words(line.substr(4));
        std::string word;
        while (words >> word)
            add_unique(servers, usable_ipv4(word));
    }
    return servers;
}

std::vector<std::string> parse_resolv_conf(const std::string& text)
{
    std::vector<std::string> servers;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string key, value;
        // Reads only the first two words, so a trailing remark does no harm, and a line starting
        // with "#nameserver" has a different key.
        if (words >> key >> value && key == "nameserver")
            add_unique(servers, usable_ipv4(value));
    }
    return servers;
}

DnsServerTable read_dns_servers(const DnsSources& sources)
{
    DnsServerTable table;
    if (sources.ask_resolved) {
        const std::string busctl = find_system_tool("busctl");
        if (!busctl.empty()) {
            ProcessOptions opts;
            opts.timeout = std::chrono::seconds(3);
            const auto r = run_process(busctl,
                                       {"--json=short", "get-property", "org.freedesktop.resolve1", "/org/freedesktop/resolve1",
                                        "org.freedesktop.resolve1.Manager", "DNS"},
                                       opts);
            if (r.ok() && parse_resolved_dns_json(r.out, table)) {
                // Even an empty list from resolved is final; the files below are not read then.
                table.source = "resolved";
                return table;
            }
            table = {};
        }
    }
    std::error_code ec;
    if (!sources.link_state_dir.empty()) {
        // With the error code given, a missing directory yields no entries instead of throwing.
        for (const auto& entry : std::filesystem::directory_iterator(sources.link_state_dir, ec)) {
            const std::string name = entry.path().filename().string();
            // The file name is the interface index. Nine digits at most keep it below 4294967295,
            // so stoul() cannot fail and the cast to unsigned loses nothing.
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
        // Read even when link files were found, to give for_link() a fallback for links without
        // servers of their own; source then stays "networkd".
        table.global = parse_resolv_conf(text);
        if (table.source.empty())
            table.source = "resolv.conf";
    }
    return table;
}

}  // namespace brinova::platform

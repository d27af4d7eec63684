// Damaged or hand-edited configuration text: coercion never throws, always yields the
// twelve keys, and what it yields survives being written and read back unchanged.
// The session log's line escaping is driven with the same bytes: one line, no marker.
#include "utils/acceleration_log.h"
#include "utils/config_manager.h"
#include "utils/json_reader.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" std::vector<std::vector<uint8_t>> brinova_fuzz_seeds()
{
    const char* seeds[] = {
        R"({"version": 7, "selected_adapters": ["以太网", null, " WLAN ", 5], "socks_port": " +10900 ",)"
        R"( "http_port": 10800.9, "run_mode": " PROXY ", "routing_rules": [{"process_name": ["a.exe"],)"
        R"( "outbound": "direct"}, 3], "dns_server": " 8.8.8.8 ", "doh_provider": "Google",)"
        R"( "blocked_domain_bypass": "no", "blocked_domain_expiry": 0, "weighted_scheduler": "maybe",)"
        R"( "nic_bandwidth_limits": {"A": 150, "B": 0, "D": 2.9, "E": "50", "": 10, "G": true}, "note": 1})",
        R"({"dns_server": "010.1.1.1", "selected_adapters": ["\u00c3", "\ufffd"], "socks_port": 1e400})",
        "[]",
    };
    std::vector<std::vector<uint8_t>> out;
    for (const char* s : seeds)
        out.emplace_back(s, s + std::char_traits<char>::length(s));
    // Nesting far past the limit, inside the rules and inside a key's value.
    const std::string deep = std::string(20000, '[') + std::string(20000, ']');
    for (const std::string& s : {"{\"routing_rules\": [" + deep + "]}", "{\"lo\": " + deep + ", \"socks_port\": 1}",
                                 "{\"routing_rules\": [" + std::string(70, '[') + std::string(70, ']') + "]}"})
        out.emplace_back(s.begin(), s.end());
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    // As the loader reads it: too deep is refused like any other broken text.
    brinova::ordered_json raw(brinova::ordered_json::value_t::discarded);
    try {
        raw = brinova::parse_json_bounded(text);
    } catch (const brinova::ordered_json::exception&) {
    }
    if (!raw.is_discarded()) {
        const brinova::AppConfig once = brinova::coerce_config(raw);
        if (once.size() != 12)
            std::abort();
        brinova::JsonStyle style;
        style.indent = 2;
        style.crlf = true;
        const auto reread = brinova::ordered_json::parse(brinova::dump_json(once, style), nullptr, false);
        if (reread.is_discarded() || brinova::coerce_config(reread) != once)
            std::abort();
    }

    const std::string line = brinova::AccelerationLogStore::escape_for_line(text);
    if (line.find_first_of("\r\n") != std::string::npos || line.find(brinova::SESSION_MARKER) != std::string::npos)
        std::abort();
    return 0;
}

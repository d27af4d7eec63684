/*
 * Checks parse_routing_rules_backup on JSON values already in memory, without files. Tables of
 * JSON texts cover the refusals with their exact messages and the accepted shapes with their
 * normalised results, in which a rule holds one name and one outbound. Further tests cover the
 * limit on the number of rules, the program's own configuration as input, and a name table that
 * the parser and process_name_allowed must judge alike.
 */
#include "utils/routing_backup.h"

#include "support/process_name_cases.h"

#include <gtest/gtest.h>

#include <array>

using brinova::ordered_json;
using brinova::parse_routing_rules_backup;

namespace {

// An empty result means the backup was accepted. Only RoutingBackupError is caught, so a typing
// mistake in a table's JSON throws a parse error out of the test and is not taken for a refusal.
std::string error_of(const char* json)
{
    try {
        parse_routing_rules_backup(ordered_json::parse(json));
    } catch (const brinova::RoutingBackupError& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(RoutingBackup, RefusalsTable)
{
    struct Case { const char* json; const char* error; };
    // Several rows fix which check comes first. A wrong format is reported before a bad list, and
    // a rules key wins over routing_rules even when it is null. Null or an empty list counts as a
    // missing name, a blank string as an invalid one. An outbound that is present must be valid,
    // so null and "" are refused although leaving the key out is fine. The number 0 is refused as
    // a name, while 1 is accepted further down.
    const std::array cases{
        Case{R"({"format":"other","rules":[]})", "unsupported backup format"},
        Case{R"({"format":7,"rules":"x"})", "unsupported backup format"},
        Case{R"({"format":"brinova-routing-rules","version":2,"rules":[]})", "unsupported backup version"},
        Case{R"({"format":"brinova-routing-rules","rules":[]})", "unsupported backup version"},
        Case{R"({"format":"brinova-routing-rules","version":"1.0","rules":[]})", "unsupported backup version"},
        Case{R"({"rules":null,"routing_rules":[]})", "rules must be a list"},
        Case{R"({"version":1})", "rules must be a list"},
        Case{R"("text")", "rules must be a list"},
        Case{R"(null)", "rules must be a list"},
        Case{R"([{"process_name":"a.exe"},"b.exe"])", "invalid rule at index 2"},
        Case{R"([{"process_name":null}])", "missing process name at index 1"},
        Case{R"([{"process_name":[]}])", "missing process name at index 1"},
        Case{R"([{"outbound":"direct"}])", "missing process name at index 1"},
        Case{R"([{"process_name":""}])", "invalid process name at index 1"},
        Case{R"([{"process_name":["  "]}])", "invalid process name at index 1"},
        Case{R"([{"process_name":"C:\\Games\\game.exe"}])", "invalid process name at index 1"},
        Case{R"([{"process_name":"a/b"}])", "invalid process name at index 1"},
        Case{R"([{"process_name":"a.exe","outbound":"nic_"}])", "invalid outbound at index 1"},
        Case{R"([{"process_name":"a.exe","outbound":"Direct"}])", "invalid outbound at index 1"},
        Case{R"([{"process_name":"a.exe","outbound":""}])", "invalid outbound at index 1"},
        Case{R"([{"process_name":"a.exe","outbound":null}])", "invalid outbound at index 1"},
        // The outbound is checked before the names.
        Case{R"([{"process_name":"C:\\x","outbound":"bad"}])", "invalid outbound at index 1"},
        // A list or an object names no program: it would come back as its JSON text.
        Case{R"([{"process_name":"a.exe"},{"process_name":["b.exe",["c.exe"]]}])", "invalid process name at index 2"},
        Case{R"([{"process_name":[0]}])", "invalid process name at index 1"},
        Case{R"([{"process_name":[{"name":"a.exe"}]}])", "invalid process name at index 1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(c.json), c.error) << c.json;

    // The NUL is written as a JSON escape, because error_of takes a C string and a real zero byte
    // would end the text early.
    const std::string nul = "[{\"process_name\":\"a\\u0000b.exe\"}]";
    EXPECT_EQ(error_of(nul.c_str()), "invalid process name at index 1");
    // The boundary of the name length: 260 characters pass, 261 are refused.
    const std::string long_ok = R"([{"process_name":")" + std::string(260, 'n') + R"("}])";
    const std::string too_long = R"([{"process_name":")" + std::string(261, 'n') + R"("}])";
    EXPECT_EQ(error_of(long_ok.c_str()), "");
    EXPECT_EQ(error_of(too_long.c_str()), "invalid process name at index 1");
}

TEST(RoutingBackup, RuleListsStopAtTheLimit)
{
    // Builds n rules with distinct names p0.exe, p1.exe and so on. The optional extra rule repeats
    // the first name in capitals, so it is a duplicate only when case is ignored.
    const auto rules = [](size_t n, bool one_repeated) {
        ordered_json list = ordered_json::array();
        for (size_t i = 0; i < n; ++i)
            list.push_back({{"process_name", {"p" + std::to_string(i) + ".exe"}}});
        if (one_repeated)
            list.push_back({{"process_name", {"P0.EXE"}}});
        return list;
    };
    EXPECT_EQ(brinova::parse_routing_rules_backup(rules(brinova::MAX_ROUTING_RULES, true)).size(),
              brinova::MAX_ROUTING_RULES);  // a repeated name is no rule of its own
    // One distinct name more than the limit is an error; the list is not silently cut.
    EXPECT_THROW(brinova::parse_routing_rules_backup(rules(brinova::MAX_ROUTING_RULES + 1, false)),
                 brinova::RoutingRulesLimitError);
    // One rule that names more programs than the limit counts each of them.
    ordered_json names = ordered_json::array();
    // The loop includes the limit itself, so the single rule carries one name too many.
    for (size_t i = 0; i <= brinova::MAX_ROUTING_RULES; ++i)
        names.push_back("n" + std::to_string(i) + ".exe");
    try {
        brinova::parse_routing_rules_backup(ordered_json::array({{{"process_name", names}}}));
        // Without this line a parser that throws nothing would let the test pass, since the
        // message is checked only in the catch block.
        ADD_FAILURE() << "a rule past the limit was taken";
    } catch (const brinova::RoutingRulesLimitError& e) {
        EXPECT_STREQ(e.what(), "more than 10000 rules");
    }
}

TEST(RoutingBackup, AcceptedShapesAndResults)
{
    struct Case { const char* json; const char* expected; };
    // A null format counts as no format, so its version is not looked at. With the format given,
    // "1" and 1.9 both pass as version 1, unlike "1.0" in the refusals. A missing outbound becomes
    // aggregation, a rule with two names is split in two, and a repeated name keeps its first
    // outbound. STRASSE and straße are the same name only under full case folding, where ß becomes
    // ss; plain lower-casing would keep both.
    const std::array cases{
        Case{R"({"format":"brinova-routing-rules","version":1,"exported_at":"2026-01-01T10:00:00+08:00",
                 "rules":[{"process_name":["b.exe"],"outbound":"direct"},{"process_name":["a.exe"],"outbound":"nic_Wi Fi"}]})",
             R"([{"process_name":["b.exe"],"outbound":"direct"},{"process_name":["a.exe"],"outbound":"nic_Wi Fi"}])"},
        Case{R"({"format":"brinova-routing-rules","version":"1","rules":[]})", "[]"},
        Case{R"({"format":"brinova-routing-rules","version":1.9,"rules":[{"process_name":"x.exe"}]})",
             R"([{"process_name":["x.exe"],"outbound":"aggregation"}])"},
        Case{R"({"version":99,"rules":[]})", "[]"},
        Case{R"({"format":null,"routing_rules":[{"process_name":" g.exe ","outbound":" direct "}]})",
             R"([{"process_name":["g.exe"],"outbound":"direct"}])"},
        Case{R"([{"process_name":["one.exe","two.exe"],"outbound":"nic_ethernet"}])",
             R"([{"process_name":["one.exe"],"outbound":"nic_ethernet"},{"process_name":["two.exe"],"outbound":"nic_ethernet"}])"},
        Case{R"([{"process_name":"GAME.exe","outbound":"direct"},{"process_name":"x.exe"},{"process_name":"game.EXE","outbound":"aggregation"}])",
             R"([{"process_name":["GAME.exe"],"outbound":"direct"},{"process_name":["x.exe"],"outbound":"aggregation"}])"},
        Case{R"([{"process_name":"STRASSE.exe"},{"process_name":"straße.exe"}])",
             R"([{"process_name":["STRASSE.exe"],"outbound":"aggregation"}])"},
        // Any other single value is a name in its text form.
        Case{R"([{"process_name":[1,2.5,true,1e+308],"outbound":"direct"}])",
             R"([{"process_name":["1"],"outbound":"direct"},{"process_name":["2.5"],"outbound":"direct"},
                 {"process_name":["true"],"outbound":"direct"},{"process_name":["1e+308"],"outbound":"direct"}])"},
    };
    // Comparing the dumped texts makes the order of keys count. The expected text is parsed and
    // dumped as well, so its line breaks and indentation do not matter.
    for (const auto& c : cases)
        EXPECT_EQ(parse_routing_rules_backup(ordered_json::parse(c.json)).dump(), ordered_json::parse(c.expected).dump()) << c.json;
}

TEST(RoutingBackup, TheProgramsOwnConfigurationFileIsAccepted)
{
    // There is no format key here, so the object is read as untagged: its version is ignored,
    // routing_rules is taken, and the other settings are passed over.
    const auto config = ordered_json::parse(R"({"version":1,"selected_adapters":[],"socks_port":10800,"run_mode":"tun",
        "routing_rules":[{"process_name":["steam.exe"],"outbound":"nic_wifi"}],"dns_server":"223.5.5.5"})");
    EXPECT_EQ(parse_routing_rules_backup(config).dump(), R"([{"process_name":["steam.exe"],"outbound":"nic_wifi"}])");
}

// For each name in the shared table the importer and process_name_allowed must give the same
// verdict, so a name accepted in one place is not refused in the other.
TEST(RoutingBackup, NamesTableSharedWithTheRoutingPage)
{
    for (const auto& c : brinova::test::process_name_cases()) {
        // The refused name stands second, so the message names its position.
        ordered_json rules = ordered_json::array();
        rules.push_back({{"process_name", "first.exe"}});
        rules.push_back({{"process_name", ordered_json::array({c.name.toStdString()})}, {"outbound", "direct"}});
        std::string error;
        ordered_json result;
        try {
            result = parse_routing_rules_backup(rules);
        } catch (const brinova::RoutingBackupError& e) {
            error = e.what();
        }
        // Some names may be very long, so failure messages show the first 40 characters.
        const std::string shown = c.name.left(40).toStdString();
        if (c.allowed) {
            EXPECT_EQ(error, "") << shown;
            // Has to stop the test on failure, because the next line indexes the second rule.
            ASSERT_EQ(result.size(), 2u) << shown;
            // The importer keeps the trimmed name, so the table's name is trimmed before
            // comparing.
            EXPECT_EQ(result[1]["process_name"][0], c.name.trimmed().toStdString()) << shown;
        } else {
            EXPECT_EQ(error, "invalid process name at index 2") << shown;
        }
        EXPECT_EQ(brinova::process_name_allowed(c.name), c.allowed) << shown;
    }
}

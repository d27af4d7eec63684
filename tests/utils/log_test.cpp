/*
 * Captures log lines through a replaced sink to check their layout and that debug messages are
 * dropped.
 */
#include "utils/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <vector>

TEST(Log, LineFormatAndLevelThreshold)
{
    std::vector<std::string> lines;
    auto old = brinova::set_log_sink([&](const std::string& l) { lines.push_back(l); });
    const brinova::Logger log("utils.config_manager");
    log.debug("hidden");
    log.info("hello");
    log.warning("careful");
    // The sink writes into a local vector, so the old one is put back before the assertions, which
    // may leave the test early.
    brinova::set_log_sink(old);
    ASSERT_EQ(lines.size(), 2U);
    const std::regex form(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - utils\.config_manager - (INFO|WARNING) - .*)");
    EXPECT_TRUE(std::regex_match(lines[0], form)) << lines[0];
    EXPECT_NE(lines[0].find(" - INFO - hello"), std::string::npos);
    EXPECT_NE(lines[1].find(" - WARNING - careful"), std::string::npos);
}

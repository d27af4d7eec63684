/*
 * Checks the functions that change an adapter's route metric, without touching the machine's
 * routes. A fake runner takes the place of the real one while it lives, notes the calls it gets
 * and answers from a script. A test then compares both the returned message and the exact calls,
 * which shows that bad arguments are refused before anything runs. The runner is shared state, so
 * a fake has to be built before the calls it watches and destroyed before the next one takes over.
 */
#include "utils/network_utils.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using brinova::CommandResult;

namespace {

struct Call {
    unsigned if_index;
    // Empty stands for the automatic metric, a value for a fixed one.
    std::optional<int> fixed;
    // Lets whole lists of calls be compared at once, order included.
    bool operator==(const Call&) const = default;
};

// Replaces the route changes with a recorder that answers from a script.
class FakeMetricRunner {
public:
    explicit FakeMetricRunner(std::vector<CommandResult> answers = {}) : _answers(std::move(answers))
    {
        // The installed function holds this object's address, so the fake has to stay where it is
        // until its destructor puts the previous runner back.
        _previous = brinova::set_metric_command_runner([this](unsigned index, std::optional<int> fixed) {
            calls.push_back({index, fixed});
            // Once the script is used up, or without one, calls succeed with empty output.
            if (_answers.empty())
                return CommandResult{true, ""};
            auto a = _answers.front();
            _answers.erase(_answers.begin());
            return a;
        });
    }
    ~FakeMetricRunner() { brinova::set_metric_command_runner(_previous); }
    std::vector<Call> calls;

private:
    std::vector<CommandResult> _answers;
    brinova::MetricCommandRunner _previous;
};

}  // namespace

TEST(AdapterMetric, ValidationRunsNothingForBadArguments)
{
    struct Case {
        long long index;
        std::optional<long long> metric;
        bool automatic;
        std::optional<Call> runs;  // none: refused
        std::string message;
    };
    const std::string range = "当禁用自动跃点时，跃点数必须为 1-9999 之间的整数，得到: ";
    // The fixed metric is tested at both ends: 1 and 9999 pass, 0 and 10000 do not. In automatic
    // mode the number is ignored, so 123456 is accepted and the runner gets no value.
    const Case cases[] = {
        {0, 10, false, std::nullopt, "无效的接口索引: 0"},
        {-4, std::nullopt, true, std::nullopt, "无效的接口索引: -4"},
        {5, std::nullopt, false, std::nullopt, range + "None"},
        {5, 0, false, std::nullopt, range + "0"},
        {5, 10000, false, std::nullopt, range + "10000"},
        {5, 1, false, Call{5, 1}, "成功: 设置接口 5 的跃点数为 1"},
        {5, 9999, false, Call{5, 9999}, "成功: 设置接口 5 的跃点数为 9999"},
        {5, 123456, true, Call{5, std::nullopt}, "成功: 恢复接口 5 为自动跃点模式"},
    };
    for (const auto& c : cases) {
        // A new fake for each case, so calls holds what this case alone caused.
        FakeMetricRunner fake;
        const auto [ok, message] = brinova::set_adapter_metric(c.index, c.metric, c.automatic);
        EXPECT_EQ(ok, c.runs.has_value()) << message;
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(fake.calls, c.runs ? std::vector<Call>{*c.runs} : std::vector<Call>{}) << message;
    }
}

TEST(AdapterMetric, RefusalsNameMissingRightsOtherwiseTheOutput)
{
    struct Case {
        std::string output;
        std::string message;
    };
    // Missing rights are recognised in English in any case, in the kernel's wording and in
    // Chinese. Other output is passed on behind the general failure text.
    const Case cases[] = {
        {"ACCESS IS DENIED.", "权限不足（需要管理员权限）: ACCESS IS DENIED."},
        {"RTNETLINK answers: Operation not permitted", "权限不足（需要管理员权限）: RTNETLINK answers: Operation not permitted"},
        {"需要管理员权限", "权限不足（需要管理员权限）: 需要管理员权限"},
        {"接口 5 没有 IPv4 默认路由", "执行失败: 接口 5 没有 IPv4 默认路由"},
    };
    for (const auto& c : cases) {
        FakeMetricRunner fake({{false, c.output}});
        EXPECT_EQ(brinova::boost_adapter_metric(5), (CommandResult{false, c.message}));
    }
}

TEST(AdapterMetric, JiggleRaisesThenRestoresAndNamesTheFailedPhase)
{
    {
        FakeMetricRunner fake;
        EXPECT_EQ(brinova::jiggle_adapter_metric(7, 9998, -3),
                  (CommandResult{true, "接口 7 完成跃点微调抖动 (9998->9999->9998)"}));
        // Up by one, then back to the base, in that order.
        EXPECT_EQ(fake.calls, (std::vector<Call>{{7, 9999}, {7, 9998}}));
    }
    {
        FakeMetricRunner fake;
        // 9999 is refused as a base because raising it would give 10000, past the limit; 9998
        // above is the highest that works.
        EXPECT_EQ(brinova::jiggle_adapter_metric(7, 9999), (CommandResult{false, "无效的基准跃点数: 9999"}));
        EXPECT_EQ(brinova::jiggle_adapter_metric(0), (CommandResult{false, "无效的接口索引: 0"}));
        EXPECT_TRUE(fake.calls.empty());
    }
    {
        FakeMetricRunner fake({{false, "busy"}});
        EXPECT_EQ(brinova::jiggle_adapter_metric(7), (CommandResult{false, "抖动阶段失败: 执行失败: busy"}));
        // The raise failed, so there is nothing to restore and no second call is made.
        EXPECT_EQ(fake.calls.size(), 1U);
    }
    {
        // The first answer lets the raise pass and the second fails the restore, so the message
        // names the other phase.
        FakeMetricRunner fake({{true, ""}, {false, "busy"}});
        EXPECT_EQ(brinova::jiggle_adapter_metric(7), (CommandResult{false, "复位阶段失败: 执行失败: busy"}));
    }
}

TEST(AdapterMetric, BatchRunsEveryEntryAndReportsEach)
{
    FakeMetricRunner fake;
    // The bad entry in the middle makes the overall result false but does not stop the third one;
    // the recorded calls show that it alone never reached the runner.
    const auto [all_ok, results] = brinova::batch_set_adapter_metrics({{3, 20, false}, {0, 20, false}, {4, std::nullopt, true}});
    EXPECT_FALSE(all_ok);
    ASSERT_EQ(results.size(), 3U);
    EXPECT_TRUE(results[0].success);
    EXPECT_FALSE(results[1].success);
    EXPECT_EQ(results[1].message, "无效的接口索引: 0");
    EXPECT_TRUE(results[2].success);
    EXPECT_EQ(fake.calls, (std::vector<Call>{{3, 20}, {4, std::nullopt}}));
    // An empty batch counts as a success with no results.
    EXPECT_EQ(brinova::batch_set_adapter_metrics({}), (std::pair<bool, std::vector<brinova::MetricEntryResult>>{true, {}}));
}

TEST(AdapterMetric, DeadGatewayDetectionIsReportedUnsupported)
{
    FakeMetricRunner fake;
    // Both directions fail, and the message names the setting that was asked for. The runner is
    // not called for either.
    for (const bool enabled : {false, true}) {
        const auto [ok, message] = brinova::set_dead_gateway_detection(enabled);
        EXPECT_FALSE(ok);
        EXPECT_NE(message.find(enabled ? "deadgatewaydetection=enabled" : "deadgatewaydetection=disabled"), std::string::npos);
        EXPECT_EQ(message.rfind("执行失败: ", 0), 0U);
    }
    EXPECT_TRUE(fake.calls.empty());
}

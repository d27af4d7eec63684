// The shell command between the program and pkexec: a dismissed prompt (126) or
// a refusal (127) brings the program back with its flag; anything else ends with
// pkexec's own exit code and nothing more.
#include "platform/linux/elevation_wrapper.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <string>

using brinova::platform::run_process;

TEST(ElevationWrapper, ARefusedOrDismissedPromptBringsTheProgramBackWithItsFlag)
{
    struct Case {
        int pkexec_exit;
        bool program_runs;
    };
    for (const Case c : {Case{126, true}, Case{127, true}, Case{0, false}, Case{1, false}, Case{125, false}}) {
        // "pkexec" stands in as a shell that ends with the code; the "program"
        // prints what it was given.
        const auto result = run_process(
            "/bin/sh", {"-c", brinova::platform::linux_detail::ELEVATION_WRAPPER, "sh", "/bin/echo", "--rights-refused",
                        "/bin/sh", "-c", "exit " + std::to_string(c.pkexec_exit)});
        ASSERT_TRUE(result.started) << result.error;
        if (c.program_runs) {
            EXPECT_EQ(result.exit_code, 0) << c.pkexec_exit;
            EXPECT_EQ(result.out, "--rights-refused\n") << c.pkexec_exit;
        } else {
            EXPECT_EQ(result.exit_code, c.pkexec_exit);
            EXPECT_EQ(result.out, "") << c.pkexec_exit;
        }
    }
}

// Words with spaces and shell characters reach the command unchanged: nothing is
// interpreted.
TEST(ElevationWrapper, PassesTheCommandsWordsUntouched)
{
    const auto result = run_process("/bin/sh", {"-c", brinova::platform::linux_detail::ELEVATION_WRAPPER, "sh", "/bin/echo",
                                                "--rights-refused", "/bin/echo", "a b", "$HOME", "; exit 5"});
    ASSERT_TRUE(result.started);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "a b $HOME ; exit 5\n");
}

#include "platform/privileges.h"

#include "platform/process.h"

#include <gtest/gtest.h>

// pkexec is asked for the program itself with its own arguments, never for a
// launcher such as env that a polkit rule would then allow for every command.
TEST(ElevatedStart, PkexecIsAskedForTheProgramItselfWithNothingBetween)
{
    const std::string sh = brinova::platform::find_system_tool("sh");
    const std::string echo = brinova::platform::find_system_tool("echo");
    ASSERT_FALSE(sh.empty());
    ASSERT_FALSE(echo.empty());
    // echo stands in for pkexec: it prints what pkexec would be asked to run.
    const auto command = brinova::platform::elevated_start_command(sh, echo, "/opt/brinova/Brinova", {"--silent", "a b;c"});
    const auto run = brinova::platform::run_process(command.front(), {command.begin() + 1, command.end()});
    EXPECT_EQ(run.out, "/opt/brinova/Brinova --silent a b;c\n");
    EXPECT_EQ(run.exit_code, 0);
}

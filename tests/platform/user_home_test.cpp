#include "platform/user_home.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <unistd.h>

using namespace brinova::platform;

namespace {

// $HOME set to `value` and the tests' own home override lifted while it lives.
class ChosenHome {
public:
    explicit ChosenHome(const char* value)
    {
        if (const char* old = std::getenv("HOME"))
            _old = old;
        ::setenv("HOME", value, 1);
        override_home_folder({});
    }
    ~ChosenHome()
    {
        if (_old)
            ::setenv("HOME", _old->c_str(), 1);
        else
            ::unsetenv("HOME");
        override_home_folder(_old && (*_old)[0] == '/' ? *_old : std::string());
    }

private:
    std::optional<std::string> _old;
};

}  // namespace

// Whoever starts root chooses $HOME (sudo -E keeps the user's): root's data
// must never follow it into a folder that user controls.
TEST(UserHome, RootTakesItsHomeFromTheAccountDatabaseNeverFromHome)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const ChosenHome chosen("/tmp/brinova-someone-elses-home");
    const auto root_home = account_home_folder(0);
    ASSERT_FALSE(root_home.empty());
    EXPECT_EQ(user_home_folder(), root_home);
}

TEST(UserHome, TheAccountDatabaseAnswersForAUserAndSaysWhenItCannot)
{
    EXPECT_EQ(account_home_folder(0).is_absolute(), true);
    std::string error;
    EXPECT_TRUE(account_home_folder(4000000000U, &error).empty());
    EXPECT_NE(error.find("home folder"), std::string::npos) << error;
}

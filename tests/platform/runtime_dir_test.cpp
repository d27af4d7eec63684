#include "platform/runtime_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using brinova::platform::private_runtime_folder;

// Root without a runtime folder of its own uses /run/brinova: a name under
// /tmp that another user made first can neither take nor block it.
TEST(RuntimeFolder, RootWithoutARuntimeFolderUsesItsOwnUnderRun)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    std::optional<std::string> old;
    if (const char* v = std::getenv("XDG_RUNTIME_DIR"))
        old = v;
    ::unsetenv("XDG_RUNTIME_DIR");
    // Another user's folder where a shared fallback would have been.
    const fs::path planted = "/tmp/brinova-0";
    const bool plant = !fs::exists(planted);
    if (plant) {
        fs::create_directory(planted);
        ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
    }

    std::string error;
    const fs::path folder = private_runtime_folder(&error);

    if (plant)
        fs::remove(planted);
    if (old)
        ::setenv("XDG_RUNTIME_DIR", old->c_str(), 1);
    EXPECT_EQ(folder, fs::path("/run/brinova")) << error;
    struct stat st {};
    ASSERT_EQ(::lstat("/run/brinova", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0U);
    EXPECT_EQ(st.st_mode & 077, 0U);
}

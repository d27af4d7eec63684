#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace brinova::test {

// A fresh, empty folder that stands in for the user's home folder while the
// object lives: $HOME and the program's home folder (also as root) point at it,
// and the old value comes back afterwards.
// Not for tests that run threads reading $HOME at the same time.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& path() const { return _path; }

private:
    std::filesystem::path _path;
    std::optional<std::string> _old_home;
};

}  // namespace brinova::test

#pragma once

#include <filesystem>
#include <string>

namespace brinova::platform {

// The home folder of the user the program acts as. A privileged process (root,
// or one started with rights it did not have, as a binary with capabilities
// is) takes it from the account database for that user, never from $HOME,
// which whoever started it chose. Otherwise $HOME when it is an absolute path,
// else the account database's entry. Empty when none is found; then `*error`
// (if given) says why.
std::filesystem::path user_home_folder(std::string* error = nullptr);

// The home folder in the account database for user id `uid`; empty (and
// `*error`) when there is none.
std::filesystem::path account_home_folder(unsigned uid, std::string* error = nullptr);

// Makes user_home_folder() answer `folder` (empty: the system's answer again).
// For tests, which run as root with homes of their own.
void override_home_folder(const std::filesystem::path& folder);

}  // namespace brinova::platform

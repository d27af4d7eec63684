#pragma once

#include <filesystem>
#include <string>

namespace brinova::platform {

// The current user's home folder: $HOME when it is set to an absolute path,
// otherwise the account database's entry. Empty when neither gives one; then
// `*error` (if given) says why.
std::filesystem::path user_home_folder(std::string* error = nullptr);

}  // namespace brinova::platform

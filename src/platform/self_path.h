#pragma once

#include <filesystem>

namespace brinova::platform {

// The absolute, resolved path of the running executable; empty if unknown.
std::filesystem::path current_executable_path();

}  // namespace brinova::platform

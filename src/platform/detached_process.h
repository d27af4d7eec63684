#pragma once

#include <string>
#include <utility>
#include <vector>

namespace brinova::platform {

// Starts `program` (a path, never looked up) with `args` as a list, in a session
// of its own, with no console, every standard stream on the null device and no
// other descriptor inherited; the environment (with `env_overrides` set or
// replaced) and working folder are ours. The child may outlive this process;
// nothing waits for it. Returns 0, or the error number of a failed start.
int start_detached(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::pair<std::string, std::string>>& env_overrides = {});

}  // namespace brinova::platform

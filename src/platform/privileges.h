#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brinova::platform {

// Whether the process may change network settings and pin sockets: it runs as
// root, or holds CAP_NET_ADMIN and CAP_NET_RAW effective (file capabilities
// on the executable). False with `*error` when it cannot be told.
bool has_network_admin_rights(std::string* error = nullptr);

// The effective capability set from the text of /proc/<pid>/status.
std::optional<std::uint64_t> parse_effective_capabilities(const std::string& status_text);

// Whether a capability set holds CAP_NET_ADMIN and CAP_NET_RAW.
bool capabilities_allow_network_admin(std::uint64_t effective);

// Asks for `program args...` (an absolute path) to be started again with root
// rights through polkit's `pkexec`, which shows the desktop's password prompt.
// pkexec runs `program` itself, so a polkit rule for it covers nothing else;
// the program's polkit action lets it keep the display. Returns once the
// request is made; the new process is not waited for. False with `*error` when
// it cannot be made (no pkexec, no shell, start failed).
// When the user dismisses the prompt or is refused and `refused_flag` is not
// empty, `program refused_flag` runs instead, without rights, to tell the user
// (this process has ended by then).
bool request_elevated_start(const std::string& program, const std::vector<std::string>& args,
                            std::string* error = nullptr, const std::string& refused_flag = {});

// The command line request_elevated_start runs, given where `sh` and `pkexec` are.
std::vector<std::string> elevated_start_command(const std::string& sh, const std::string& pkexec,
                                                const std::string& program, const std::vector<std::string>& args,
                                                const std::string& refused_flag = {});

}  // namespace brinova::platform

#pragma once

#include <string>

namespace brinova::platform {

// Opens `url` (a web address, or a file URL of a folder) with the desktop's own
// program for it, as the desktop's user: run as root for a sudo or pkexec user,
// the program starts as that user, in their session, never as root. Returns at
// once; false (and `*error`) when nothing could be started.
bool open_in_desktop(const std::string& url, std::string* error = nullptr);

// The same with a given opener program instead of the desktop's (tests).
bool open_in_desktop_with(const std::string& opener, const std::string& url, std::string* error = nullptr);

}  // namespace brinova::platform

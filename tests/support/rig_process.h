#pragma once

// Helpers shared by the tests that run the real parts inside the namespace rig.

#include "support/netns_rig.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace brinova::test {

// Processes whose executable is the file `exe`, found through /proc.
inline std::vector<int> processes_running(const std::filesystem::path& exe)
{
    namespace fs = std::filesystem;
    std::vector<int> pids;
    const auto target = fs::canonical(exe);
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code ec;
        const auto link = fs::read_symlink(entry.path() / "exe", ec);
        if (!ec && link == target)
            pids.push_back(std::stoi(name));
    }
    return pids;
}

// The test's own thread runs inside one of the rig's namespaces, so every
// thread and child started there lives in it too; the old namespace comes
// back at the end.
class NamespaceVisit {
public:
    explicit NamespaceVisit(const std::string& ns) : _home(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC))
    {
        if (_home < 0)
            throw RigError("cannot open the current network namespace");
        if (auto err = NetnsRig::enter_namespace(ns)) {
            ::close(_home);
            throw RigError(*err);
        }
    }
    ~NamespaceVisit()
    {
        ::setns(_home, CLONE_NEWNET);
        ::close(_home);
    }
    NamespaceVisit(const NamespaceVisit&) = delete;
    NamespaceVisit& operator=(const NamespaceVisit&) = delete;

private:
    int _home;
};

}  // namespace brinova::test

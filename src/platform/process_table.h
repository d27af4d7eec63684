#pragma once

#include <optional>
#include <string>
#include <vector>

namespace brinova::platform {

struct ProcessEntry {
    int pid = 0;
    // The file name of the process's executable (not the kernel's truncated
    // process name); empty when it cannot be told.
    std::string image_name;
};

// Every running process that has an executable (kernel threads are left out).
// nullopt when the process table cannot be read as a whole; `*error` says why.
std::optional<std::vector<ProcessEntry>> list_processes(std::string* error = nullptr);

}  // namespace brinova::platform

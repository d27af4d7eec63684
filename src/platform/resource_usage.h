#pragma once

#include <cstdint>

namespace brinova::platform {

// CPU time (user + system) the calling thread has used, in seconds.
double thread_cpu_seconds();

// CPU time (user + system) the whole process has used, in seconds.
double process_cpu_seconds();

// The process's resident memory now, in bytes (0 when unknown).
std::uint64_t resident_memory_bytes();

// Raises the soft limit of open descriptors to at least `wanted` (and the hard
// limit with it when the process may). Returns the soft limit in force after.
std::uint64_t raise_open_file_limit(std::uint64_t wanted);

// Raises the soft limit of open descriptors to the hard limit, as far as the
// system lets an unprivileged process go. Returns the soft limit in force after
// (0 when unknown).
std::uint64_t raise_open_file_limit_to_hard();

// The soft limit of open descriptors now (0 when unknown).
std::uint64_t open_file_limit();

}  // namespace brinova::platform

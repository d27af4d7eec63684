#pragma once

#include <cstddef>
#include <memory>
#include <system_error>

namespace brinova::platform {

// A kernel pipe that moves bytes from one socket to another without copying
// them through the process's memory. Both ends are non-blocking.
class SplicePipe {
public:
    // Nothing when the system has no such pipes or no descriptors left. The
    // pipe holds up to `capacity` bytes when the system allows it (otherwise
    // its default, at least 4 KiB); see capacity().
    static std::unique_ptr<SplicePipe> create(std::size_t capacity);
    std::size_t capacity() const { return _capacity; }
    ~SplicePipe();
    SplicePipe(const SplicePipe&) = delete;
    SplicePipe& operator=(const SplicePipe&) = delete;

    // Moves up to `max` bytes that socket `from_fd` has received into the pipe.
    // Returns how many; 0 with no error means the peer ended its stream.
    // Nothing ready gives std::errc::resource_unavailable_try_again.
    std::size_t fill_from(int from_fd, std::size_t max, std::error_code& ec);

    // Moves up to `max` bytes from the pipe into socket `to_fd`. A full socket
    // gives std::errc::resource_unavailable_try_again; a peer that has gone
    // away gives std::errc::broken_pipe, never a SIGPIPE.
    std::size_t drain_to(int to_fd, std::size_t max, std::error_code& ec);

private:
    SplicePipe(int read_fd, int write_fd, std::size_t capacity)
        : _read_fd(read_fd), _write_fd(write_fd), _capacity(capacity)
    {
    }
    int _read_fd;
    int _write_fd;
    std::size_t _capacity;
};

}  // namespace brinova::platform

#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brinova::platform {

// One output pipe of a child process, read on an Asio loop.
class ChildPipe {
public:
    virtual ~ChildPipe() = default;

    // Reads what is there (waiting until something is); 0 at end of stream or
    // once the pipe has been closed. Throws asio::system_error on a read error
    // and asio::error::operation_aborted when cancelled.
    virtual asio::awaitable<std::size_t> read_some(asio::mutable_buffer buffer) = 0;

    // Releases the pipe; a pending read ends. Safe to call again. Never throws.
    virtual void close() = 0;
    virtual bool is_open() const = 0;
};

struct ChildOptions {
    std::string working_directory;  // empty: the caller's
    // Variables left out of the child's environment (names compared ignoring case).
    std::vector<std::string> unset_env;
};

// A long-running child in a process group of its own, started directly (never
// through a shell) with its arguments as a list. Standard output and standard
// error are pipes; standard input is the null device. Used from one thread.
class ChildProcess {
public:
    // nullptr (and `*error`) when the program cannot be started.
    static std::unique_ptr<ChildProcess> spawn(const std::string& program,
                                               const std::vector<std::string>& args,
                                               const ChildOptions& options = {},
                                               std::string* error = nullptr);

    // A child still running is killed with its group and reaped: none is left behind.
    virtual ~ChildProcess() = default;

    virtual int pid() const = 0;

    // Hands the read end of standard output / standard error to a pipe object on
    // `executor`; nullptr once taken.
    virtual std::unique_ptr<ChildPipe> take_stdout(const asio::any_io_executor& executor) = 0;
    virtual std::unique_ptr<ChildPipe> take_stderr(const asio::any_io_executor& executor) = 0;

    // Asks the child's process group to end (SIGTERM) / ends it at once (SIGKILL).
    // False when the child is already gone (exited and reaped); then nothing is sent.
    virtual bool terminate() = 0;
    virtual bool kill() = 0;

    // Reaps the child if it has exited. Its exit code (a negative signal number
    // when a signal ended it), or nullopt while it still runs.
    virtual std::optional<int> poll() = 0;

    // Blocks until the child has exited (then reaps it, as poll()) or `limit` has
    // passed; nullopt when it still runs.
    virtual std::optional<int> wait_for(std::chrono::milliseconds limit) = 0;

    // Waits on the calling coroutine's loop until the child has exited, reaps it
    // and returns its exit code (as poll()). The exit itself wakes the loop where
    // the system offers that (Linux: a pidfd); elsewhere it looks every 20 ms.
    // A cancellation ends the wait with asio::error::operation_aborted.
    virtual asio::awaitable<int> wait_exit() = 0;

    // The exit code once poll() or wait_for() has seen the exit.
    virtual std::optional<int> exit_code() const = 0;
};

}  // namespace brinova::platform

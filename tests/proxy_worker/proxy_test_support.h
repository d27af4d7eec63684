#pragma once

// Plain blocking sockets and child processes for the proxy tests.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace proxy_test {

// A background program whose standard output is read line by line; killed and
// reaped when the object goes.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv)
    {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (::posix_spawn(&_pid, args[0], &actions, &attr, args.data(), environ) != 0)
            _pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        ::close(fds[1]);
        _out = fds[0];
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { stop(SIGKILL); }

    bool running() const { return _pid > 0; }
    int pid() const { return _pid; }

    // The next line of output (without the newline), or nullopt after `timeout`.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            if (const auto nl = _pending.find('\n'); nl != std::string::npos) {
                auto line = _pending.substr(0, nl);
                _pending.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline
                                                                                    - std::chrono::steady_clock::now());
            if (left.count() <= 0 || _out < 0)
                return std::nullopt;
            pollfd p{_out, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            char buf[4096];
            const auto n = ::read(_out, buf, sizeof buf);
            if (n <= 0) {
                // The end of the output: a last line without a newline still counts.
                ::close(_out);
                _out = -1;
                if (_pending.empty())
                    return std::nullopt;
                return std::exchange(_pending, std::string());
            }
            _pending.append(buf, static_cast<std::size_t>(n));
        }
    }

    // Sends `sig` to the process group and reaps the child; returns its wait status.
    int stop(int sig)
    {
        int status = -1;
        if (_pid > 0) {
            ::kill(-_pid, sig);
            ::waitpid(_pid, &status, 0);
            _pid = -1;
        }
        if (_out >= 0) {
            ::close(_out);
            _out = -1;
        }
        return status;
    }

private:
    pid_t _pid = -1;
    int _out = -1;
    std::string _pending;
};

inline std::string bin_dir() { return BRINOVA_TEST_BIN_DIR; }

// Starts the test origin server on `ip`; `port` receives its port (0 on failure).
inline std::unique_ptr<ChildProcess> start_http_server(const std::string& name, int& port,
                                                       const std::string& ip = "127.0.0.1",
                                                       const std::vector<std::string>& prefix = {})
{
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {bin_dir() + "/proxy_test_http_server", name, ip, "0"});
    auto child = std::make_unique<ChildProcess>(argv);
    port = 0;
    if (const auto line = child->read_line(); line && line->rfind("port ", 0) == 0)
        port = std::stoi(line->substr(5));
    return child;
}

// A connected blocking TCP socket to ip:port; -1 on failure.
inline int connect_tcp(int port, const std::string& ip = "127.0.0.1")
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    timeval tv{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

inline bool send_text(int fd, const std::string& data)
{
    return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

// Everything until the peer closes (or 15 s pass without a byte).
inline std::string read_until_close(int fd)
{
    std::string out;
    char buf[65536];
    while (true) {
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// Exactly `n` bytes, or what came before the peer closed.
inline std::string read_exactly(int fd, std::size_t n)
{
    std::string out;
    char buf[65536];
    while (out.size() < n) {
        const auto got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got <= 0)
            break;
        out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
}

// One HTTP response with a Content-Length body: the head and the body.
inline std::pair<std::string, std::string> read_http_response(int fd)
{
    std::string buf;
    char c;
    while (buf.find("\r\n\r\n") == std::string::npos) {
        if (::recv(fd, &c, 1, 0) != 1)
            return {buf, ""};
        buf.push_back(c);
    }
    std::size_t length = 0;
    if (const auto at = buf.find("Content-Length: "); at != std::string::npos)
        length = std::stoul(buf.substr(at + 16));
    return {buf, read_exactly(fd, length)};
}

// Bytes of a SOCKS5 CONNECT request for a name or a dotted IPv4 address.
inline std::string socks5_connect_request(const std::string& host, int port, bool as_domain)
{
    std::string req = std::string("\x05\x01\x00", 3);
    if (as_domain) {
        req.push_back('\x03');
        req.push_back(static_cast<char>(host.size()));
        req += host;
    } else {
        req.push_back('\x01');
        in_addr a{};
        ::inet_pton(AF_INET, host.c_str(), &a);
        req.append(reinterpret_cast<const char*>(&a), 4);
    }
    req.push_back(static_cast<char>((port >> 8) & 0xff));
    req.push_back(static_cast<char>(port & 0xff));
    return req;
}

}  // namespace proxy_test

#pragma once

// An origin server on loopback that records exactly the bytes that arrive on
// each connection. It answers each connection once, with the answer it was
// given, as soon as a first "\r\n\r\n" has arrived (or at every one, if asked);
// it never parses more, so whatever a proxy lets through is seen as sent. It
// can instead reset the connection there, as a server that fails mid-request.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace proxy_test {

class LoggingOrigin {
public:
    LoggingOrigin()
    {
        _listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(_listener, 64);
        socklen_t len = sizeof addr;
        ::getsockname(_listener, reinterpret_cast<sockaddr*>(&addr), &len);
        _port = ntohs(addr.sin_port);
        ::pipe2(_wake, O_CLOEXEC);
        _thread = std::thread([this] { run(); });
    }
    LoggingOrigin(const LoggingOrigin&) = delete;
    LoggingOrigin& operator=(const LoggingOrigin&) = delete;
    ~LoggingOrigin()
    {
        (void)::write(_wake[1], "x", 1);
        _thread.join();
        for (auto& c : _connections)
            if (c.fd >= 0)
                ::close(c.fd);
        ::close(_listener);
        ::close(_wake[0]);
        ::close(_wake[1]);
    }

    int port() const { return _port; }

    // Forgets what arrived so far; later connections get `answer` (nothing when
    // empty), and are closed after it when `close_after_answer`. With
    // `answer_each_head` every "\r\n\r\n" that arrives gets the answer.
    void expect(std::string answer, bool close_after_answer = false, bool answer_each_head = false)
    {
        std::lock_guard lock(_mutex);
        _answer = std::move(answer);
        _close_after_answer = close_after_answer;
        _answer_each_head = answer_each_head;
        _reset_at_head = false;
        for (auto& c : _connections)
            c.forgotten = true;
    }

    // Forgets what arrived so far; later connections are reset, unanswered,
    // once their first head has arrived.
    void reset_at_head()
    {
        expect("");
        std::lock_guard lock(_mutex);
        _reset_at_head = true;
    }

    // What arrived on each connection since `expect`, in the order they were
    // accepted, once `connections` of them have come and all have been closed
    // by their peer (or `limit` passed: then as they stand).
    std::vector<std::string> arrived(std::size_t connections,
                                     std::chrono::milliseconds limit = std::chrono::seconds(5))
    {
        std::unique_lock lock(_mutex);
        _changed.wait_for(lock, limit, [this, connections] {
            std::size_t seen = 0;
            for (const auto& c : _connections) {
                if (c.forgotten)
                    continue;
                if (!c.peer_closed)
                    return false;
                ++seen;
            }
            return seen >= connections;
        });
        std::vector<std::string> out;
        for (const auto& c : _connections)
            if (!c.forgotten)
                out.push_back(c.received);
        return out;
    }

private:
    struct Connection {
        int fd = -1;
        std::string received;
        std::size_t answered = 0;  // heads answered
        bool peer_closed = false;
        bool forgotten = false;
    };

    void run()
    {
        while (true) {
            std::vector<pollfd> fds{{_wake[0], POLLIN, 0}, {_listener, POLLIN, 0}};
            std::vector<std::size_t> which;
            {
                std::lock_guard lock(_mutex);
                for (std::size_t i = 0; i < _connections.size(); ++i)
                    if (_connections[i].fd >= 0) {
                        fds.push_back({_connections[i].fd, POLLIN, 0});
                        which.push_back(i);
                    }
            }
            if (::poll(fds.data(), fds.size(), -1) < 0)
                continue;
            if (fds[0].revents != 0)
                return;
            std::lock_guard lock(_mutex);
            if (fds[1].revents & POLLIN) {
                const int fd = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    Connection connection;
                    connection.fd = fd;
                    _connections.push_back(std::move(connection));
                    _changed.notify_all();
                }
            }
            for (std::size_t k = 0; k < which.size(); ++k) {
                if (fds[k + 2].revents == 0)
                    continue;
                auto& c = _connections[which[k]];
                char buf[65536];
                const auto n = ::recv(c.fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    ::close(c.fd);
                    c.fd = -1;
                    c.peer_closed = true;
                    _changed.notify_all();
                    continue;
                }
                c.received.append(buf, static_cast<std::size_t>(n));
                std::size_t heads = 0;
                for (auto at = c.received.find("\r\n\r\n"); at != std::string::npos;
                     at = c.received.find("\r\n\r\n", at + 4))
                    ++heads;
                if (heads > 0 && _reset_at_head) {
                    const linger hard{1, 0};
                    ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                    ::close(c.fd);
                    c.fd = -1;
                    c.peer_closed = true;
                    _changed.notify_all();
                    continue;
                }
                const std::size_t due = _answer_each_head ? heads : std::min<std::size_t>(heads, 1);
                for (; c.answered < due; ++c.answered) {
                    if (!_answer.empty())
                        (void)::send(c.fd, _answer.data(), _answer.size(), MSG_NOSIGNAL);
                    if (_close_after_answer)
                        ::shutdown(c.fd, SHUT_WR);
                }
            }
        }
    }

    int _listener = -1;
    int _port = 0;
    int _wake[2] = {-1, -1};
    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<Connection> _connections;
    std::string _answer;
    bool _close_after_answer = false;
    bool _answer_each_head = false;
    bool _reset_at_head = false;
    std::thread _thread;
};

}  // namespace proxy_test

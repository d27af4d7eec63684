// A small HTTP/1.1 origin server for the proxy tests, one thread per connection.
//   proxy_test_http_server NAME BIND_IP PORT   (PORT 0: any; "port N" is printed first)
// GET /bytes/N answers N bytes; /echo answers the request head byte for byte;
// anything else answers "NAME PEER_IP PATH". Connections are kept alive.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Written once in main before the first thread starts and only read afterwards, so the connection
// threads need no lock.
std::string g_name;

// send may take only part of the data, so this loops until the rest is gone. MSG_NOSIGNAL turns a
// closed peer into a false return instead of a SIGPIPE.
bool send_all(int fd, const char* data, size_t n)
{
    while (n > 0) {
        const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The length of the request body, or 0 without the header. Header names ignore case, hence the
// lowered copy; the leading line break in the search keeps it to the start of a header line. The
// 17 skips "\r\ncontent-length:", and strtoull passes over the space and stops at the line end.
size_t content_length(const std::string& head)
{
    std::string lower = head;
    for (auto& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos)
        return 0;
    return std::strtoull(lower.c_str() + at + 17, nullptr, 10);
}

// Owns fd and closes it on each way out. buf lives across requests, because one recv can bring the
// end of one request and the start of the next.
void serve(int fd, std::string peer)
{
    std::string buf;
    char chunk[65536];
    // One block of 1 MiB shared by the connection threads, built on first use and never changed.
    static const std::string filler(1 << 20, 'x');
    while (true) {
        size_t end;
        while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                ::close(fd);
                return;
            }
            buf.append(chunk, static_cast<size_t>(n));
        }
        // The 4 takes in the blank line, so /echo returns the head complete.
        const std::string head = buf.substr(0, end + 4);
        buf.erase(0, end + 4);
        size_t body = content_length(head);
        // The body is read only to be dropped; left in buf, it would be taken for the next
        // request's head.
        while (buf.size() < body) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                ::close(fd);
                return;
            }
            buf.append(chunk, static_cast<size_t>(n));
        }
        buf.erase(0, body);
        const auto sp1 = head.find(' ');
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the 2 characters from 4.
        const auto sp2 = head.find(' ', sp1 + 1);
        const std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
        const bool head_only = head.compare(0, 5, "HEAD ") == 0;
        if (path.rfind("/bytes/", 0) == 0) {
            size_t n = std::strtoull(path.c_str() + 7, nullptr, 10);
            // Built before the loop below counts n down. A HEAD request gets the same length but
            // no body.
            const std::string h = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n";
            if (!send_all(fd, h.data(), h.size()))
                break;
            while (n > 0 && !head_only) {
                // For /bytes/2500000 the pieces are 1048576, 1048576 and 402848.
                const size_t take = n < filler.size() ? n : filler.size();
                // A break would leave only the inner loop and go on serving a dead connection, so
                // this closes and returns itself.
                if (!send_all(fd, filler.data(), take)) {
                    ::close(fd);
                    return;
                }
                n -= take;
            }
            continue;
        }
        const std::string payload = path.rfind("/echo", 0) == 0 ? head : g_name + " " + peer + " " + path;
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(payload.size()) + "\r\n\r\n" + payload;
        if (!send_all(fd, answer.data(), head_only ? answer.size() - payload.size() : answer.size()))
            break;
    }
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s NAME BIND_IP PORT\n", argv[0]);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    g_name = argv[1];
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[3])));
    if (::inet_pton(AF_INET, argv[2], &addr.sin_addr) != 1 || ::bind(listener, (sockaddr*)&addr, sizeof addr) != 0
        || ::listen(listener, 1024) != 0) {
        std::perror("listen");
        return 1;
    }
    // Overwrites addr with the bound address, which is how port 0 becomes the real number.
    socklen_t len = sizeof addr;
    ::getsockname(listener, (sockaddr*)&addr, &len);
    std::printf("port %d\n", ntohs(addr.sin_port));
    // Stdout to a pipe is buffered and the loop below never ends, so without the flush a waiting
    // test would not see the port.
    std::fflush(stdout);
    while (true) {
        sockaddr_in peer{};
        socklen_t plen = sizeof peer;
        const int fd = ::accept(listener, (sockaddr*)&peer, &plen);
        if (fd < 0)
            continue;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        // The thread gets its own copy of the peer's text, since it outlives this pass of the
        // loop.
        std::thread(serve, fd, std::string(text)).detach();
    }
}

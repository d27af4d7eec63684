// Stand-in for the TUN capture program in tests: takes "check --disable-color
// -c FILE" and "run -c FILE" and behaves as told by FILE.ctl, a list of
// key=value lines ("\n", "\r" and "\t" in a value are escapes):
//   check_exit=N        exit code of check (default 0)
//   check_stdout=T      check_stderr=T      printed by check
//   check_repeat=N      check_stdout printed N times (default 1)
//   check_sleep_ms=N    check takes this long
//   run_stdout=T        run_stderr=T        printed by run at start
//   run_exit_after_ms=N run ends by itself after N ms with run_exit_code=N
//   ignore_term=1       run ignores SIGTERM
//   long_line=N         run writes a line of N bytes on stdout, then 1 MiB more
//                       stdout lines, then "after-long" on stderr
//   make_tun=NAME       run creates a persistent TUN interface NAME, gives it
//                       172.19.0.1/30, brings it up and routes 0.0.0.0/0 on it
//   record=PATH         run and check append "<mode> <cwd> <args...>" to PATH
//   socks_target=A:P    once started, run opens one SOCKS5 CONNECT to the IPv4
//                       address A, port P through each outbound channel of FILE
//                       (the "socks" outbounds' server_port) and reads the answer
//                       to its end, as captured traffic would
//   socks_channels=T,.. the outbound tags to use (default: the pool's three)
//   socks_delay_ms=N    wait this long before the first round (default 0)
//   socks_repeat_ms=N   repeat the round every N ms (default: one round)
//   socks_record=PATH   append "<tag> <answer or error>" to PATH per connection
// Without a ctl file: check passes quietly, run prints one line and waits.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>
#include <string>
#include <thread>

extern char** environ;

namespace {

std::map<std::string, std::string> g_ctl;
std::string g_config_path;

std::string ctl(const std::string& key, const std::string& fallback = "")
{
    const auto it = g_ctl.find(key);
    return it == g_ctl.end() ? fallback : it->second;
}

long ctl_num(const std::string& key, long fallback)
{
    const auto v = ctl(key);
    return v.empty() ? fallback : std::stol(v);
}

void load_ctl(const std::string& config)
{
    std::ifstream in(config + ".ctl");
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string value;
        const std::string raw = line.substr(eq + 1);
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '\\' && i + 1 < raw.size() &&
                (raw[i + 1] == 'n' || raw[i + 1] == 'r' || raw[i + 1] == 't')) {
                value += raw[i + 1] == 'n' ? '\n' : raw[i + 1] == 'r' ? '\r' : '\t';
                ++i;
            } else {
                value += raw[i];
            }
        }
        g_ctl[line.substr(0, eq)] = value;
    }
}

void write_all(int fd, const std::string& s)
{
    size_t off = 0;
    while (off < s.size()) {
        const ssize_t n = ::write(fd, s.data() + off, s.size() - off);
        if (n <= 0)
            return;
        off += static_cast<size_t>(n);
    }
}

void record(int argc, char** argv)
{
    const auto path = ctl("record");
    if (path.empty())
        return;
    char cwd[4096] = {};
    if (!::getcwd(cwd, sizeof cwd))
        cwd[0] = 0;
    std::ofstream out(path, std::ios::app);
    out << argv[1] << ' ' << cwd;
    for (int i = 1; i < argc; ++i)
        out << ' ' << argv[i];
    out << '\n';
}

int run_ip(std::initializer_list<const char*> args)
{
    const char* ip = ::access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
    std::string store[16];
    char* argv[17] = {};
    int n = 0;
    store[n] = ip;
    argv[n] = store[n].data();
    ++n;
    for (const char* a : args) {
        store[n] = a;
        argv[n] = store[n].data();
        ++n;
    }
    pid_t pid = 0;
    if (::posix_spawn(&pid, ip, nullptr, nullptr, argv, environ) != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool make_tun(const std::string& name)
{
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0 || ::ioctl(fd, TUNSETPERSIST, 1) != 0)
        return false;
    return run_ip({"addr", "add", "172.19.0.1/30", "dev", name.c_str()}) == 0 &&
           run_ip({"link", "set", "dev", name.c_str(), "up"}) == 0 &&
           run_ip({"route", "add", "default", "dev", name.c_str()}) == 0;
}

// The server_port of the outbound whose "tag" is `tag` in the configuration
// text, or -1. The file is the program's own, so a plain scan will do.
int outbound_port(const std::string& config, const std::string& tag)
{
    size_t at = 0;
    while ((at = config.find("\"tag\"", at)) != std::string::npos) {
        at += 5;
        size_t v = config.find_first_not_of(" \t\r\n:", at);
        if (v == std::string::npos || config.compare(v, tag.size() + 2, "\"" + tag + "\"") != 0)
            continue;
        const size_t end = config.find('}', v);
        const size_t port = config.find("\"server_port\"", v);
        if (port == std::string::npos || port > end)
            return -1;
        const size_t digits = config.find_first_of("0123456789", port + 13);
        return digits == std::string::npos ? -1 : std::atoi(config.c_str() + digits);
    }
    return -1;
}

bool read_exact(int fd, unsigned char* buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, buf + got, n - got);
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// One SOCKS5 CONNECT through 127.0.0.1:`port` to `target` (IPv4 "A:P"); the
// answer the target sent, or "error: ..." with what went wrong.
std::string socks_round(int port, const std::string& target)
{
    const auto colon = target.rfind(':');
    in_addr dst{};
    if (colon == std::string::npos || ::inet_pton(AF_INET, target.substr(0, colon).c_str(), &dst) != 1)
        return "error: bad target";
    const int dst_port = std::atoi(target.c_str() + colon + 1);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return "error: socket";
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in proxy{};
    proxy.sin_family = AF_INET;
    proxy.sin_port = htons(static_cast<uint16_t>(port));
    proxy.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string result;
    unsigned char reply[10];
    if (::connect(fd, reinterpret_cast<sockaddr*>(&proxy), sizeof proxy) != 0) {
        result = "error: connect";
    } else {
        const unsigned char hello[] = {5, 1, 0};
        unsigned char request[10] = {5, 1, 0, 1};
        std::memcpy(request + 4, &dst, 4);
        request[8] = static_cast<unsigned char>(dst_port >> 8);
        request[9] = static_cast<unsigned char>(dst_port & 0xff);
        if (::write(fd, hello, sizeof hello) != sizeof hello || !read_exact(fd, reply, 2) || reply[1] != 0) {
            result = "error: greeting";
        } else if (::write(fd, request, sizeof request) != sizeof request || !read_exact(fd, reply, 10)) {
            result = "error: no reply";
        } else if (reply[1] != 0) {
            result = "error: refused " + std::to_string(reply[1]);
        } else {
            char buf[4096];
            ssize_t n = 0;
            while ((n = ::read(fd, buf, sizeof buf)) > 0)
                result.append(buf, static_cast<size_t>(n));
            while (!result.empty() && (result.back() == '\n' || result.back() == '\r'))
                result.pop_back();
        }
    }
    ::close(fd);
    return result;
}

// The captured-traffic stand-in: rounds of connections through the channels.
void socks_traffic()
{
    const auto target = ctl("socks_target");
    if (target.empty())
        return;
    std::ifstream in(g_config_path);
    const std::string config{std::istreambuf_iterator<char>(in), {}};
    std::vector<std::string> tags;
    std::stringstream list(ctl("socks_channels", "nic_ethernet,nic_wifi,aggregation"));
    for (std::string tag; std::getline(list, tag, ',');)
        if (!tag.empty())
            tags.push_back(tag);
    std::this_thread::sleep_for(std::chrono::milliseconds(ctl_num("socks_delay_ms", 0)));
    const long repeat = ctl_num("socks_repeat_ms", -1);
    for (;;) {
        for (const auto& tag : tags) {
            const int port = outbound_port(config, tag);
            const auto answer = port > 0 ? socks_round(port, target) : std::string("error: no outbound");
            const auto record_path = ctl("socks_record");
            if (!record_path.empty())
                std::ofstream(record_path, std::ios::app) << tag << ' ' << answer << '\n';
        }
        if (repeat < 0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(repeat));
    }
}

int do_check()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ctl_num("check_sleep_ms", 0)));
    const long repeat = ctl_num("check_repeat", 1);
    std::string out;
    for (long i = 0; i < repeat; ++i)
        out += ctl("check_stdout");
    write_all(1, out);
    write_all(2, ctl("check_stderr"));
    return static_cast<int>(ctl_num("check_exit", 0));
}

int do_run()
{
    if (ctl("ignore_term") == "1")
        std::signal(SIGTERM, SIG_IGN);
    const auto tun = ctl("make_tun");
    if (!tun.empty() && !make_tun(tun)) {
        write_all(2, "FATAL cannot create tun " + tun + "\n");
        return 2;
    }
    write_all(1, ctl("run_stdout", g_ctl.empty() ? "sing-box started\n" : ""));
    write_all(2, ctl("run_stderr"));
    const long long_line = ctl_num("long_line", 0);
    if (long_line > 0) {
        write_all(1, std::string(static_cast<size_t>(long_line), 'L') + "\n");
        const std::string filler(1023, 'f');
        for (int i = 0; i < 1024; ++i)
            write_all(1, filler + "\n");
        write_all(2, "after-long\n");
    }
    // Captured traffic runs beside the process's own life, as in the real program.
    std::thread(socks_traffic).detach();
    const long exit_after = ctl_num("run_exit_after_ms", -1);
    if (exit_after >= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(exit_after));
        return static_cast<int>(ctl_num("run_exit_code", 0));
    }
    for (;;)
        ::pause();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 64;
    const std::string mode = argv[1];
    for (int i = 2; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "-c") == 0) {
            g_config_path = argv[i + 1];
            load_ctl(g_config_path);
        }
    record(argc, argv);
    if (mode == "check")
        return do_check();
    if (mode == "run")
        return do_run();
    return 64;
}

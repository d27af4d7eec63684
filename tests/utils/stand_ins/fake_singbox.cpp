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
// Without a ctl file: check passes quietly, run prints one line and waits.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>

extern char** environ;

namespace {

std::map<std::string, std::string> g_ctl;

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
        if (std::strcmp(argv[i], "-c") == 0)
            load_ctl(argv[i + 1]);
    record(argc, argv);
    if (mode == "check")
        return do_check();
    if (mode == "run")
        return do_run();
    return 64;
}

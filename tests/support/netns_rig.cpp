/*
 * Builds a small network inside the kernel for tests: one namespace plays the computer, another
 * the internet, and a veth pair joins them for each adapter. Construction creates the namespaces,
 * then addresses, routes and filters link by link, and takes everything down again if a step
 * fails. Later calls pick an adapter by its index and change its link, shaping or blocked paths,
 * mostly by running `ip`, `tc` and `nft`. Code that needs a socket or a setting inside a namespace
 * runs on a thread that has entered it. A small TCP server and its client show which source
 * address a connection arrived from.
 */
#include "support/netns_rig.h"

#include "platform/socket_pin.h"

#include <atomic>
#include <cmath>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <net/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <regex>
#include <sched.h>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace brinova::test {

namespace fs = std::filesystem;

namespace {

// `ip netns add` leaves one file per namespace here; opening it gives the descriptor that setns
// needs.
const char* const kNetnsDir = "/run/netns";
// Files that `ip netns exec` puts over /etc for the programs it runs in a namespace.
const char* const kNetnsEtcDir = "/etc/netns";
// A rule preference below which blocks sit, above the moved local-table lookup.
constexpr int kBlockPref = 10;
// Rules are tried from the lowest preference up, so a block at 10 is met before the local lookup
// at 100.
constexpr int kLocalPref = 100;

// Tells apart the rigs that one process builds, since they share its pid in their names.
std::atomic<int> g_sequence{0};

// Looked up once per process; callers take an empty path to mean that the tool is not installed.
const std::string& ip_tool()
{
    static const std::string path = platform::find_system_tool("ip");
    return path;
}

const std::string& nft_tool()
{
    static const std::string path = platform::find_system_tool("nft");
    return path;
}

const std::string& tc_tool()
{
    static const std::string path = platform::find_system_tool("tc");
    return path;
}

// The order matters: an exit code is reported only for a process that started and ended in time.
// The text is stderr, or stdout when stderr is empty, without its trailing newlines and spaces.
std::string describe(const platform::ProcessResult& r)
{
    if (!r.started)
        return r.error;
    if (r.timed_out)
        return "timed out";
    std::string text = r.err.empty() ? r.out : r.err;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return "exit " + std::to_string(r.exit_code) + ": " + text;
}

std::string join_args(const std::vector<std::string>& args)
{
    std::string s;
    for (const auto& a : args)
        s += (s.empty() ? "" : " ") + a;
    return s;
}

// Returns the result without judging it, for steps that are allowed to fail, such as cleaning up;
// `must` is the variant that throws.
platform::ProcessResult run_tool(const std::string& tool, const std::vector<std::string>& args)
{
    platform::ProcessOptions opts;
    opts.timeout = std::chrono::seconds(20);
    return platform::run_process(tool, args, opts);
}

void must(const std::string& tool, const std::vector<std::string>& args)
{
    const auto r = run_tool(tool, args);
    if (!r.ok())
        throw RigError("rig: `" + fs::path(tool).filename().string() + " " + join_args(args) + "` failed: " + describe(r));
}

// Signal 0 delivers nothing and only tests that the process exists; EPERM means it exists but
// belongs to someone else. The check for a positive pid matters because kill takes 0 and negative
// numbers as process groups.
bool pid_alive(long pid)
{
    return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// Keys under net/ belong to the network namespace of the calling thread, so callers go through
// run_in. The flush forces the write out here, since a refusal by the kernel shows only then.
void write_sysctl(const std::string& key_path, const std::string& value)
{
    std::ofstream f("/proc/sys/" + key_path);
    f << value;
    if (!f.flush())
        throw RigError("rig: cannot set " + key_path);
}

std::string default_address(std::size_t n, int last)
{
    return "10.77." + std::to_string(n + 1) + "." + std::to_string(last);
}

}  // namespace

// The checks run once and the answer holds for the rest of the process. Root and `ip` come first
// because the sweep and the trial namespace need both.
std::optional<std::string> netns_rig_unavailable_reason()
{
    static std::once_flag once;
    static std::optional<std::string> reason;
    std::call_once(once, [] {
        if (::geteuid() != 0) {
            reason = "needs root to build network namespaces and veth pairs (running as uid " + std::to_string(::geteuid()) + ")";
            return;
        }
        if (ip_tool().empty()) {
            reason = "needs iproute2's `ip`, which is not installed";
            return;
        }
        NetnsRig::sweep_stale();
        // The name fits the pattern in sweep_stale, so a probe left by a process that died here is
        // removed by a later run.
        const std::string probe = "brn" + std::to_string(::getpid()) + "_probe";
        const auto r = run_tool(ip_tool(), {"netns", "add", probe});
        if (!r.ok()) {
            reason = "cannot create network namespaces here: " + describe(r);
            return;
        }
        run_tool(ip_tool(), {"netns", "del", probe});
    });
    return reason;
}

// setns moves the calling thread alone, so this belongs on a thread made for the purpose. The
// error is returned as text, which lets start_in hand it from the worker to its caller.
std::optional<std::string> NetnsRig::enter_namespace(const std::string& ns)
{
    const std::string path = std::string(kNetnsDir) + "/" + ns;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "rig: cannot open " + path + ": " + std::strerror(errno);
    const int rc = ::setns(fd, CLONE_NEWNET);
    // Kept before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (rc != 0)
        return "rig: cannot enter " + ns + ": " + std::strerror(err);
    return std::nullopt;
}

// Returns only once the worker is inside the namespace, so the caller can rely on `fn` running
// there. Waiting on the future is also what lets the worker use the promise by reference.
std::jthread NetnsRig::start_in(const std::string& ns, std::function<void(std::stop_token)> fn)
{
    std::promise<std::optional<std::string>> entered;
    auto entered_future = entered.get_future();
    std::jthread worker([ns, fn = std::move(fn), &entered](std::stop_token stop) {
        auto err = enter_namespace(ns);
        const bool ok = !err;
        entered.set_value(std::move(err));
        if (ok)
            fn(stop);
    });
    // On a failed entry the worker skips `fn`, and the throw joins it through the jthread's
    // destructor.
    if (auto err = entered_future.get())
        throw RigError(*err);
    return worker;
}

// Removes what dead runs left in three places: namespaces, their /etc/netns folders and work
// folders in the temp directory. Names carry the pid of their maker, and those of a live process
// are left alone, so test programs can run side by side. The return value counts namespaces only.
int NetnsRig::sweep_stale()
{
    int removed = 0;
    // "brn4321_0pc" and "brn4321_probe" both give 4321 as the first group. The limit of nine
    // digits keeps the number within an int.
    static const std::regex rig_name(R"(brn(\d{1,9})_(\d+(pc|in)|probe))");
    std::error_code ec;
    // If the folder does not exist, the error code makes this an empty loop instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator(kNetnsDir, ec)) {
        const std::string name = entry.path().filename().string();
        std::smatch m;
        if (!std::regex_match(name, m, rig_name) || pid_alive(std::stol(m[1].str())))
            continue;
        if (run_tool(ip_tool(), {"netns", "del", name}).ok())
            ++removed;
    }
    for (const auto& entry : fs::directory_iterator(kNetnsEtcDir, ec)) {
        const std::string name = entry.path().filename().string();
        std::smatch m;
        if (std::regex_match(name, m, rig_name) && !pid_alive(std::stol(m[1].str())))
            fs::remove_all(entry.path(), ec);
    }
    // Matches the folders that build makes with mkdtemp, such as "brinova-rig-4321-" and six more
    // characters.
    static const std::regex dir_name(R"(brinova-rig-(\d{1,9})-.*)");
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), ec)) {
        const std::string name = entry.path().filename().string();
        std::smatch m;
        if (std::regex_match(name, m, dir_name) && !pid_alive(std::stol(m[1].str())))
            fs::remove_all(entry.path(), ec);
    }
    return removed;
}

// A negative count is taken as zero; each adapter gets the defaults that build fills in.
NetnsRig::NetnsRig(int adapter_count)
    : NetnsRig(std::vector<AdapterSpec>(static_cast<std::size_t>(std::max(adapter_count, 0))))
{
}

NetnsRig::NetnsRig(std::vector<AdapterSpec> adapters)
{
    if (const auto reason = netns_rig_unavailable_reason())
        throw RigError("rig unavailable: " + *reason);
    sweep_stale();
    // For pid 4321 the first rig gets "brn4321_0", hence namespaces "brn4321_0pc" and
    // "brn4321_0in". The shape must stay in step with the pattern in sweep_stale.
    _prefix = "brn" + std::to_string(::getpid()) + "_" + std::to_string(g_sequence++);
    _pc = _prefix + "pc";
    _internet = _prefix + "in";
    try {
        build(std::move(adapters));
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so a half-built rig
        // is removed here.
        teardown();
        throw;
    }
}

NetnsRig::~NetnsRig()
{
    teardown();
}

// Has to cope with a rig that was built only in part: names not yet set are skipped, and results
// of the removals are ignored. Deleting a namespace also removes the veth pairs in it, though the
// kernel keeps it alive while a thread or a socket still uses it.
void NetnsRig::teardown() noexcept
{
    for (const auto& ns : {_pc, _internet})
        if (!ns.empty() && fs::exists(std::string(kNetnsDir) + "/" + ns))
            run_tool(ip_tool(), {"netns", "del", ns});
    if (!_work_dir.empty()) {
        std::error_code ec;
        fs::remove_all(_work_dir, ec);
    }
    if (!_pc.empty()) {
        std::error_code ec;
        fs::remove_all(fs::path(kNetnsEtcDir) / _pc, ec);
    }
}

// Runs `ip` from outside with its -n option, so the calling thread stays in its own namespace; a
// failure throws.
void NetnsRig::ip(const std::string& ns, const std::vector<std::string>& args) const
{
    std::vector<std::string> full{"-n", ns};
    full.insert(full.end(), args.begin(), args.end());
    must(ip_tool(), full);
}

void NetnsRig::build(std::vector<AdapterSpec> specs)
{
    // mkdtemp replaces the Xs in place, so the folder's real name is known only after the call.
    // The pid in it is what sweep_stale reads.
    std::string tmpl = (fs::temp_directory_path() / ("brinova-rig-" + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr)
        throw RigError("rig: cannot create a work folder: " + std::string(std::strerror(errno)));
    _work_dir = tmpl;

    // Both namespaces must exist before the first link, because each veth pair is created with its
    // far end already in the second one.
    must(ip_tool(), {"netns", "add", _pc});
    must(ip_tool(), {"netns", "add", _internet});
    for (const auto& ns : {_pc, _internet})
        ip(ns, {"link", "set", "lo", "up"});
    // On the loopback device the server address belongs to no single link, so it can be reached
    // through whichever adapter a packet took.
    ip(_internet, {"addr", "add", server_address() + "/32", "dev", "lo"});
    // Blocks are rules that must see local deliveries, so the local table's
    // lookup moves behind them.
    ip(_internet, {"rule", "add", "pref", std::to_string(kLocalPref), "lookup", "local"});
    // Removed only after its replacement is in place, so the namespace is not left without a local
    // lookup in between.
    ip(_internet, {"rule", "del", "pref", "0", "lookup", "local"});
    // Loose reverse-path checks, as desktop systems set them: replies may
    // arrive on an adapter that is not the default route's.
    run_in(_pc, [] {
        write_sysctl("net/ipv4/conf/all/rp_filter", "2");
        // New interfaces copy the "default" values when they are created, so these settings come
        // before the veth pairs.
        write_sysctl("net/ipv4/conf/default/rp_filter", "2");
    });
    // The far side filters strictly, as providers do: a packet whose source
    // belongs to another adapter's path is dropped, so leaving through the
    // wrong adapter shows as a failure instead of passing unnoticed.
    run_in(_internet, [] {
        write_sysctl("net/ipv4/conf/all/rp_filter", "1");
        write_sysctl("net/ipv4/conf/default/rp_filter", "1");
        // Answer ARP only for the gateway address of the asking link, as a
        // router does; a host that skips its gateway gets no answer.
        write_sysctl("net/ipv4/conf/all/arp_ignore", "1");
        write_sysctl("net/ipv4/conf/default/arp_ignore", "1");
    });

    // Adapters may share a DNS server, and adding the same address to the device twice would fail.
    std::set<std::string> dns_held;
    for (std::size_t n = 0; n < specs.size(); ++n) {
        AdapterSpec& s = specs[n];
        RigAdapter a;
        a.name = s.name.empty() ? "wan" + std::to_string(n) : s.name;
        a.address = s.address.empty() ? default_address(n, 2) : s.address;
        a.prefix = s.prefix;
        a.gateway = s.gateway.empty() ? default_address(n, 1) : (s.gateway == "-" ? "" : s.gateway);
        a.dns_servers = s.dns_servers;
        if (a.dns_servers.empty())
            a.dns_servers = {"10.78." + std::to_string(n + 1) + ".53"};
        // A negative metric asks for the default: 100, 200, 300 and so on. The lowest wins, so the
        // first adapter is preferred, and differing metrics let several default routes stand side
        // by side.
        a.route_metric = s.route_metric >= 0 ? s.route_metric : 100 + 100 * static_cast<int>(n);
        a.peer_name = "pc" + std::to_string(n);

        ip(_pc, {"link", "add", a.name, "type", "veth", "peer", "name", a.peer_name, "netns", _internet});
        ip(_pc, {"addr", "add", a.address + "/" + std::to_string(a.prefix), "dev", a.name});
        ip(_pc, {"link", "set", a.name, "up"});
        ip(_internet, {"link", "set", a.peer_name, "up"});
        // A gateway address on the far end brings the route back to the adapter with it. Without a
        // gateway there is no such route, so the adapter's own address gets one.
        if (!a.gateway.empty())
            ip(_internet, {"addr", "add", a.gateway + "/" + std::to_string(a.prefix), "dev", a.peer_name});
        else
            ip(_internet, {"route", "add", a.address + "/32", "dev", a.peer_name});
        for (const auto& d : a.dns_servers)
            if (dns_held.insert(d).second)
                ip(_internet, {"addr", "add", d + "/32", "dev", "lo"});
        // The kernel accepts a gateway only if it can already be reached directly, so the address
        // and the raised link have to come first.
        if (!a.gateway.empty())
            ip(_pc, {"route", "add", "default", "via", a.gateway, "dev", a.name, "metric", std::to_string(a.route_metric)});
        const std::string name = a.name;
        // Interface numbers are per namespace, so the lookup has to run inside this one.
        a.if_index = run_in(_pc, [name] { return ::if_nametoindex(name.c_str()); });
        // The three lists grow together and share one index. apply_shaping and set_link_up look
        // the adapter up in them, so both come after this.
        _adapters.push_back(a);
        _shaped.push_back(false);
        _lossy.push_back(false);
        if (s.shaping.any())
            apply_shaping(_adapters.back(), s.shaping);
        // Taken down last, since the route above needs a raised link.
        if (!s.up)
            set_link_up(n, false);
    }
}

// The TUN interface is not made persistent, so closing its descriptor removes it; the holder's
// lifetime is the interface's lifetime.
NetnsRig::TunHolder::~TunHolder()
{
    if (_fd >= 0)
        ::close(_fd);
}

NetnsRig::TunHolder NetnsRig::add_tun_in_pc(const std::string& name, const std::string& address_cidr)
{
    // The interface is created in the namespace of the thread that opens the device. The
    // descriptor belongs to the whole process and stays usable after that thread ends.
    const int fd = run_in(_pc, [&] {
        const int tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        if (tun < 0)
            throw RigError("rig: cannot open /dev/net/tun: " + std::string(std::strerror(errno)));
        ifreq req{};
        // A layer-3 device whose packets carry no extra header in front.
        req.ifr_flags = IFF_TUN | IFF_NO_PI;
        // At most 15 characters are copied, and the zeroed struct supplies the terminator.
        std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
        if (::ioctl(tun, TUNSETIFF, &req) != 0) {
            const std::string why = std::strerror(errno);
            ::close(tun);
            throw RigError("rig: cannot create TUN interface " + name + ": " + why);
        }
        return tun;
    });
    // Takes ownership before the two commands below, so the descriptor is closed if one of them
    // throws.
    TunHolder holder(fd);
    ip(_pc, {"addr", "add", address_cidr, "dev", name});
    ip(_pc, {"link", "set", name, "up"});
    return holder;
}

// Switches the far end and then watches the near one; throws if the near one has not followed
// within 5 seconds.
void NetnsRig::set_link_up(std::size_t i, bool up)
{
    // Taking the far end down drops the carrier, as an unplugged cable does:
    // the adapter stays configured but is no longer operationally up.
    ip(_internet, {"link", "set", adapter(i).peer_name, up ? "up" : "down"});
    // The kernel passes a carrier change on through a deferred work item that
    // it may hold back for up to a second after the last one; wait until the
    // adapter shows the new state, so the next packet meets it.
    const std::string name = adapter(i).name;
    const auto running = [&] {
        return run_in(_pc, [&] {
            // The socket is just a handle for the ioctl and sends nothing.
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (fd < 0)
                return false;
            ifreq req{};
            std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
            // IFF_RUNNING follows the carrier, while IFF_UP would stay set with the far end down.
            const bool ok = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0 && (req.ifr_flags & IFF_RUNNING) != 0;
            ::close(fd);
            return ok;
        });
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (running() != up) {
        if (std::chrono::steady_clock::now() > deadline)
            throw RigError("rig: adapter " + name + " did not go " + (up ? "up" : "down") + " within 5 s");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Finds out by trying: it puts a netem queue on the loopback device of a throwaway namespace. The
// result is kept for the rest of the process, and a namespace that cannot be made counts as no.
bool NetnsRig::netem_available()
{
    static std::once_flag once;
    static bool available = false;
    std::call_once(once, [] {
        if (netns_rig_unavailable_reason() || tc_tool().empty())
            return;
        // The same name as the probe in netns_rig_unavailable_reason, which has been deleted by
        // the time that call returns.
        const std::string probe = "brn" + std::to_string(::getpid()) + "_probe";
        if (!run_tool(ip_tool(), {"netns", "add", probe}).ok())
            return;
        run_tool(ip_tool(), {"-n", probe, "link", "set", "lo", "up"});
        available = run_tool(tc_tool(), {"-n", probe, "qdisc", "add", "dev", "lo", "root", "netem", "delay", "1ms"}).ok();
        run_tool(ip_tool(), {"netns", "del", probe});
    });
    return available;
}

void NetnsRig::set_shaping(std::size_t i, const LinkShaping& shaping)
{
    apply_shaping(adapter(i), shaping);
}

// Lets a test skip what this machine cannot shape. With netem everything works; without it, rate
// needs only `tc`, loss needs `nft`, and delay or jitter cannot be had.
bool NetnsRig::can_shape(const LinkShaping& shaping)
{
    if (netns_rig_unavailable_reason() || tc_tool().empty())
        return !shaping.any();
    if (netem_available())
        return true;
    if (shaping.delay_ms > 0 || shaping.jitter_ms > 0)
        return false;
    return shaping.loss_percent <= 0.0 || !nft_tool().empty();
}

void NetnsRig::apply_shaping(const RigAdapter& a, const LinkShaping& shaping)
{
    // The index comes from the element's position in _adapters, so `a` must be a reference into
    // that list; a copy would give a meaningless index.
    const std::size_t i = static_cast<std::size_t>(&a - _adapters.data());
    if (tc_tool().empty())
        throw RigError("rig: shaping needs iproute2's `tc`, which is not installed");
    const bool netem = netem_available();
    if (!netem && (shaping.delay_ms > 0 || shaping.jitter_ms > 0))
        throw RigError("rig: this kernel has no netem scheduler, so delay and jitter cannot be shaped (rate and loss can)");
    const bool loss_by_filter = !netem && shaping.loss_percent > 0.0;
    if (loss_by_filter && nft_tool().empty())
        throw RigError("rig: loss without netem needs nftables' `nft`, which is not installed");

    // A queue acts on what its device sends, so the near end shapes one direction and the far end
    // the other. A delay of 50 ms therefore adds about 100 ms to a round trip.
    for (const auto& [ns, dev] : {std::pair{_pc, a.name}, std::pair{_internet, a.peer_name}}) {
        // The old queue goes first, because adding a root queue where one was already added fails.
        if (_shaped[i])
            run_tool(tc_tool(), {"-n", ns, "qdisc", "del", "dev", dev, "root"});
        // Without netem a queue is needed for the rate alone, as loss is handled by the filter
        // further down.
        const bool queue = netem ? shaping.any() : shaping.rate_kbit > 0;
        if (!queue)
            continue;
        std::vector<std::string> args{"-n", ns, "qdisc", "add", "dev", dev, "root"};
        if (netem) {
            // The delay is written even when it is 0, because jitter is given as the second value
            // after it.
            args.insert(args.end(), {"netem", "delay", std::to_string(shaping.delay_ms) + "ms"});
            if (shaping.jitter_ms > 0)
                args.push_back(std::to_string(shaping.jitter_ms) + "ms");
            if (shaping.loss_percent > 0.0) {
                std::ostringstream loss;
                loss << shaping.loss_percent << "%";
                args.insert(args.end(), {"loss", loss.str()});
            }
            if (shaping.rate_kbit > 0)
                args.insert(args.end(), {"rate", std::to_string(shaping.rate_kbit) + "kbit"});
        } else {
            // 8000 kbit is 1000000 bytes per second, and a fiftieth of that gives a burst of 20000
            // bytes. At 1000 kbit it would be 2500, so the floor of 4096 applies, which leaves
            // room for a full 1500-byte packet.
            const long bytes_per_s = static_cast<long>(shaping.rate_kbit) * 1000 / 8;
            const long burst = std::max<long>(4096, bytes_per_s / 50);
            args.insert(args.end(), {"tbf", "rate", std::to_string(shaping.rate_kbit) + "kbit", "burst",
                                     std::to_string(burst), "latency", "200ms"});
        }
        must(tc_tool(), args);
    }

    // Without netem, loss is a random drop in the internet side's filter, in
    // both directions of the adapter's link.
    const std::string table = "brnloss" + std::to_string(i);
    platform::ProcessOptions opts;
    opts.timeout = std::chrono::seconds(20);
    // Loading a table that already exists adds to it, so without this the old drop rules would
    // stay in force beside the new ones.
    if (_lossy[i]) {
        opts.stdin_data = "delete table inet " + table + "\n";
        exec_in_internet(nft_tool(), {"-f", "-"}, opts);
    }
    _lossy[i] = loss_by_filter;
    if (loss_by_filter) {
        // 2.5 percent becomes 250, so a packet is dropped when its random number from 0 to 9999 is
        // below 250. From 100 percent up the rule is a plain drop.
        const long per_10000 = std::lround(std::min(shaping.loss_percent, 100.0) * 100.0);
        const std::string drop =
            per_10000 >= 10000 ? std::string("drop") : "numgen random mod 10000 < " + std::to_string(per_10000) + " drop";
        // The first chain catches what arrives from the adapter, the second what leaves towards
        // it; matching on the far end's name leaves other links untouched.
        opts.stdin_data = "table inet " + table + " {\n"
                          "  chain pre { type filter hook prerouting priority 0; iifname \"" + a.peer_name + "\" " + drop + "; }\n"
                          "  chain post { type filter hook postrouting priority 0; oifname \"" + a.peer_name + "\" " + drop + "; }\n"
                          "}\n";
        const auto r = exec_in_internet(nft_tool(), {"-f", "-"}, opts);
        if (!r.ok())
            throw RigError("rig: cannot set loss on " + a.name + ": " + describe(r));
    }
    // Tells the next call whether there is a queue to delete.
    _shaped[i] = netem ? shaping.any() : shaping.rate_kbit > 0;
}

// Silently drops what comes from this adapter's address to `destination`, so the sender sees a
// timeout and not a refusal. Other adapters still reach it, as their source address differs.
void NetnsRig::block_path(std::size_t i, const std::string& destination)
{
    ip(_internet, {"rule", "add", "pref", std::to_string(kBlockPref), "from", adapter(i).address, "to", destination,
                   "blackhole"});
}

// Takes the same adapter and destination as the block; throws if there is no such rule.
void NetnsRig::unblock_path(std::size_t i, const std::string& destination)
{
    ip(_internet, {"rule", "del", "pref", std::to_string(kBlockPref), "from", adapter(i).address, "to", destination});
}

// Writes a folder with one links file per adapter, named after its interface number, and returns
// its path. The resolv.conf beside them lists the first adapter's servers only. The folder lies in
// the work folder and goes with the rig.
std::string NetnsRig::write_dns_state() const
{
    const fs::path dir = fs::path(_work_dir) / "dns";
    fs::create_directories(dir / "links");
    for (const auto& a : _adapters) {
        std::ofstream f(dir / "links" / std::to_string(a.if_index));
        f << "# This is private data. Do not parse.\nADMIN_STATE=configured\nOPER_STATE=routable\nDNS=";
        for (std::size_t k = 0; k < a.dns_servers.size(); ++k)
            f << (k ? " " : "") << a.dns_servers[k];
        f << "\n";
    }
    std::ofstream resolv(dir / "resolv.conf");
    resolv << "# written by the test rig\n";
    if (!_adapters.empty())
        for (const auto& d : _adapters.front().dns_servers)
            resolv << "nameserver " << d << "\n";
    return dir.string();
}

// Takes effect for programs started through exec_in_pc, because `ip netns exec` is what lays these
// files over /etc. Threads that merely enter the namespace still see the machine's own files.
void NetnsRig::set_pc_resolver(const std::vector<std::string>& nameservers) const
{
    const fs::path dir = fs::path(kNetnsEtcDir) / _pc;
    fs::create_directories(dir);
    std::ofstream resolv(dir / "resolv.conf");
    resolv << "# written by the test rig\n";
    for (const auto& server : nameservers)
        resolv << "nameserver " << server << "\n";
    // Names go to those servers only: no resolver daemon of the machine is asked.
    std::ofstream(dir / "nsswitch.conf") << "hosts: files dns\n";
    if (!resolv || !fs::exists(dir / "nsswitch.conf"))
        throw RigError("rig: cannot write " + dir.string());
}

// A program that fails does not throw here; the caller has to look at the result.
platform::ProcessResult NetnsRig::exec_in_pc(const std::string& program, const std::vector<std::string>& args,
                                             const platform::ProcessOptions& options) const
{
    std::vector<std::string> full{"netns", "exec", _pc, program};
    full.insert(full.end(), args.begin(), args.end());
    return platform::run_process(ip_tool(), full, options);
}

platform::ProcessResult NetnsRig::exec_in_internet(const std::string& program, const std::vector<std::string>& args,
                                                   const platform::ProcessOptions& options) const
{
    std::vector<std::string> full{"netns", "exec", _internet, program};
    full.insert(full.end(), args.begin(), args.end());
    return platform::run_process(ip_tool(), full, options);
}

// Listens before the constructor returns, so a client may connect at once. Failing to create or
// bind the socket throws and closes it.
WhoAmIServer::WhoAmIServer(const std::string& ns, const std::string& address, unsigned short port)
{
    // The listening socket is made inside the namespace and stays there; the
    // thread serving it need not be.
    _fd = NetnsRig::run_in(ns, [&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            throw RigError(std::string("who-am-i server: socket: ") + std::strerror(errno));
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) {
            const std::string why = std::strerror(errno);
            ::close(fd);
            throw RigError("who-am-i server: cannot listen on " + address + ": " + why);
        }
        return fd;
    });
    // Read back from the socket, so that with port 0 the number the kernel picked is known.
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ::getsockname(_fd, reinterpret_cast<sockaddr*>(&bound), &len);
    _port = ntohs(bound.sin_port);
    _thread = std::jthread([this](std::stop_token stop) {
        while (!stop.stop_requested()) {
            pollfd p{_fd, POLLIN, 0};
            // The wait of 50 ms bounds how long a stop request goes unseen; a timeout and an error
            // both lead back to that check.
            if (::poll(&p, 1, 50) <= 0)
                continue;
            sockaddr_in peer{};
            socklen_t plen = sizeof peer;
            const int c = ::accept4(_fd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
            // The reply is the client's address as seen from this side, and closing the connection
            // marks its end. MSG_NOSIGNAL keeps a client that has already left from raising
            // SIGPIPE.
            const std::string reply = std::string(text) + "\n";
            ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(c);
            // Counted after the reply has gone out, so a client can hold its answer a moment
            // before the count rises; connections_reaching waits for that.
            ++_connections;
        }
    });
}

// Returns the count as it stands when `expected` is reached or the time is up, so it may be lower
// or higher than asked.
int WhoAmIServer::connections_reaching(int expected, std::chrono::milliseconds wait) const
{
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (_connections.load() < expected && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return _connections.load();
}

WhoAmIServer::~WhoAmIServer()
{
    // The thread must have ended before the descriptor is closed, or it could poll a number that
    // has been given to another file.
    _thread.request_stop();
    if (_thread.joinable())
        _thread.join();
    if (_fd >= 0)
        ::close(_fd);
}

// Connects from the namespace of the calling thread and reads until the server closes. One
// deadline covers connecting and reading together.
std::string ask_who_am_i(const std::string& address, unsigned short port, unsigned if_index, const std::string& source,
                         std::error_code* error, std::chrono::milliseconds timeout)
{
    std::error_code ec;
    std::string answer;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        ec = {errno, std::system_category()};
    } else {
        // Pinned before connecting, since connect is what settles the route and the source
        // address.
        if (if_index != 0 || !source.empty())
            ec = platform::pin_socket_to_adapter(fd, if_index, source);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
        // A non-blocking connect normally reports EINPROGRESS; its real outcome shows up in the
        // loop below.
        if (!ec && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS)
            ec = {errno, std::system_category()};
        // Waiting for input is enough for the connect too: a refused connection also wakes poll,
        // and recv then returns its error.
        pollfd p{fd, POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!ec) {
            // Worked out anew on each turn, so data arriving in small pieces cannot stretch the
            // timeout.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                ec = std::make_error_code(std::errc::timed_out);
                break;
            }
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            // The answer may come in several pieces; they are joined until recv returns 0, which
            // means the server has closed.
            char buf[64];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) {
                answer.append(buf, static_cast<std::size_t>(n));
            } else if (n == 0) {
                break;
            } else if (errno != EAGAIN && errno != EINTR) {
                ec = {errno, std::system_category()};
            }
        }
        ::close(fd);
    }
    // Set on success too, to a cleared code, so a value left from an earlier call does not linger.
    if (error)
        *error = ec;
    // After an error, whatever part of the answer had arrived is discarded.
    if (ec)
        return {};
    while (!answer.empty() && answer.back() == '\n')
        answer.pop_back();
    return answer;
}

}  // namespace brinova::test

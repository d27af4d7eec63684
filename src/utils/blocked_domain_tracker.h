#pragma once

#include "utils/blocked_domain_query.h"
#include "utils/log.h"
#include "utils/shared_types.h"
#include "utils/task_spawner.h"

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace brinova {

// Adapter name -> its blocked domains sorted ascending, adapters in the order in
// which they were first recorded. What the blocked-domain page lists.
using BlockedDomainListing = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Trailing dots removed, then lower case (ASCII), then white space trimmed at both
// ends, in that order: "Example.COM." -> "example.com", "a. " keeps its dot.
std::string _normalize_domain(std::string_view domain);

// A failure of the verification probe. `kind()` is the short name that the log
// lines show ("TimeoutError", "DnsLookupError", ...); what() is the detail.
class ProbeError : public std::runtime_error {
public:
    ProbeError(std::string kind, const std::string& text) : std::runtime_error(text), _kind(std::move(kind)) {}
    const std::string& kind() const { return _kind; }

private:
    std::string _kind;
};

// The name of an error's kind as the tracker's log lines show it.
std::string error_kind_name(const std::exception& error);

// The per-adapter list of domains that one adapter cannot reach while the others
// can. The balancers consult it (is_blocked) while they hold their own lock, so
// its mutex is only ever held for short work in memory. Reported connect failures
// are verified in the background through the other selected adapters before an
// entry is written. Only save() writes the file, and only when asked.
class BlockedDomainTracker final : public BlockedDomainQuery {
public:
    static constexpr int VERIFY_RETRIES = 5;
    static constexpr int VERIFY_MIN_SUCCESS = 4;
    static constexpr double VERIFY_TIMEOUT = 5.0;   // seconds, one test connection
    static constexpr double VERIFY_INTERVAL = 1.0;  // seconds between two tests
    static constexpr int EXPIRY_SECONDS = 1800;
    static constexpr double DNS_TIMEOUT = 3.0;      // seconds, each resolver of a test
    static constexpr const char* PUBLIC_DNS_ADDRESS = "223.5.5.5";
    static constexpr std::uint16_t PUBLIC_DNS_PORT = 53;
    static constexpr const char* PERSIST_FILE_NAME = "blocked_domains.json";
    // The most entries the list keeps, over all adapters; beyond it the oldest
    // (earliest instant) go. A save also drops the oldest while its text would
    // pass the read limit, so every file it writes is read back whole.
    static constexpr std::size_t MAX_ENTRIES = 100'000;

    using LogCallback = std::function<void(const std::string&)>;
    // One test connection of a verification: through `nic` to `domain`:`port`.
    // True when established; false after logging why. Throws only cancellation.
    using ConnectTest = std::function<asio::awaitable<bool>(const SelectedNic& nic, const std::string& domain, int port)>;
    // The operating system's resolver: the IPv4 addresses of `host`, or an
    // exception. Blocks; the probe runs it on the engine's worker-thread pool and
    // walks away from it after its time limit, so it must own what it uses.
    using SystemLookup = std::function<std::vector<std::string>(const std::string& host)>;

    // Where the tracker keeps its file, how it reads the clock and whom its probe
    // talks to. The defaults are the program's; tests point them at their own
    // folders, clocks, loopback servers and network namespaces.
    struct Options {
        std::filesystem::path persist_dir;             // empty: ".brinova" in the home folder
        std::function<double()> wall_clock;            // seconds since the epoch; empty: system clock
        std::string public_dns_address = PUBLIC_DNS_ADDRESS;
        std::uint16_t public_dns_port = PUBLIC_DNS_PORT;
        std::chrono::milliseconds verify_interval{1000};
        std::chrono::milliseconds verify_timeout{5000};
        std::chrono::milliseconds dns_timeout{3000};
        SystemLookup system_lookup;                    // empty: the OS layer's resolver
        ConnectTest connect_test;                      // empty: _test_connect
    };

    BlockedDomainTracker();
    explicit BlockedDomainTracker(Options options);
    BlockedDomainTracker(const BlockedDomainTracker&) = delete;
    BlockedDomainTracker& operator=(const BlockedDomainTracker&) = delete;

    // Tracking switch (off at creation). Off: is_blocked answers false and failure
    // reports are ignored; the entries stay. Lock-free, safe from any thread.
    bool enabled() const override { return _enabled.load(); }
    void set_enabled(bool on) { _enabled.store(on); }
    // Expiry switch (on at creation). Off: nothing is purged, entries are kept.
    bool use_expiry() const { return _use_expiry.load(); }
    void set_use_expiry(bool on) { _use_expiry.store(on); }

    // The interface log; called from engine threads as well as the GUI thread.
    // An empty callback removes it. Exceptions it throws are dropped.
    void set_log_callback(LogCallback callback);

    bool is_blocked(const std::string& nic_name, const std::string& domain) override;
    BlockedDomainListing all_blocked();
    int remaining_seconds(const std::string& nic_name, const std::string& domain);
    void remove_domain(const std::string& nic_name, const std::string& domain);
    void clear_all();
    // Writes the list to the file, atomically, unless the file is one this run
    // could not read (utils/stored_file.h). Never throws; failures are logged.
    void save();

    // Reports that a connect to `domain`:`port` through the adapter `nic_name`
    // failed. Unless tracking is off, the pair is stored already or is being
    // verified, starts a verification on `loop` and returns at once. Call it on
    // the loop's thread, holding no lock.
    void on_connect_failure(const std::string& nic_name, const std::string& domain, int port,
                            const SelectedNic& failed_nic, const std::vector<SelectedNic>& all_nics,
                            TaskSpawner& loop);

    // One test connection through `nic` (the default ConnectTest): resolves the
    // domain (system resolver on `loop`'s worker pool, then the public resolver
    // through `nic`), then connects a socket pinned to the adapter. Runs on `loop`.
    asio::awaitable<bool> _test_connect(SelectedNic nic, std::string domain, int port, TaskSpawner& loop);

    // One A query over UDP to `server_address`:`server_port`, sent through `nic`
    // (the resolver's DNS codec builds and reads it); the first usable IPv4
    // address of the reply, or a ProbeError.
    static asio::awaitable<std::string> _resolve_via_public_dns(std::string domain, SelectedNic nic,
                                                                std::string server_address,
                                                                std::uint16_t server_port,
                                                                std::chrono::milliseconds timeout);

    const std::filesystem::path& persist_file() const { return _persist_file; }

private:
    // Insertion-ordered map with hashed lookup: the store keeps first-insertion
    // order for the page and the file, and answers the balancers quickly.
    template <typename V>
    class OrderedMap {
    public:
        using Item = std::pair<std::string, V>;
        using Iterator = typename std::list<Item>::iterator;

        OrderedMap() = default;
        OrderedMap(OrderedMap&&) = default;
        OrderedMap& operator=(OrderedMap&&) = default;
        // A copy would keep pointing into the original's list.
        OrderedMap(const OrderedMap&) = delete;
        OrderedMap& operator=(const OrderedMap&) = delete;

        V* find(const std::string& key)
        {
            const auto it = _index.find(key);
            return it == _index.end() ? nullptr : &it->second->second;
        }
        V& get_or_insert(std::string key)
        {
            if (V* v = find(key))
                return *v;
            _items.emplace_back(std::move(key), V{});
            _index.emplace(_items.back().first, std::prev(_items.end()));
            return _items.back().second;
        }
        bool erase(const std::string& key)
        {
            const auto it = _index.find(key);
            if (it == _index.end())
                return false;
            const Iterator item = it->second;
            _index.erase(it);
            _items.erase(item);
            return true;
        }
        Iterator erase(Iterator it)
        {
            _index.erase(it->first);
            return _items.erase(it);
        }
        void reserve(std::size_t n) { _index.reserve(n); }
        bool empty() const { return _items.empty(); }
        std::size_t size() const { return _items.size(); }
        void clear()
        {
            _items.clear();
            _index.clear();
        }
        Iterator begin() { return _items.begin(); }
        Iterator end() { return _items.end(); }
        auto begin() const { return _items.cbegin(); }
        auto end() const { return _items.cend(); }

    private:
        std::list<Item> _items;
        // Keys view the items' own text: list nodes never move.
        std::unordered_map<std::string_view, Iterator> _index;
    };
    using DomainMap = OrderedMap<double>;

    double now() const;
    void _load();
    // Takes the parsed file into the store; false when an entry or adapter had
    // to be skipped. Caller holds _lock.
    bool _take_file(const nlohmann::ordered_json& doc, double load_time);
    // Drops the oldest entries until at most `keep` remain. Caller holds _lock.
    void _drop_oldest(std::size_t keep);
    std::size_t _entry_count() const;  // caller holds _lock
    void _purge_expired();  // caller holds _lock
    void _emit_log(const std::string& message);
    void _note_expiry(double instant);  // caller holds _lock
    // The pending mark of one accepted report. It travels into the verification
    // as a parameter, so the mark is removed however the task ends, even when a
    // closing loop destroys the task before it ever ran.
    class PendingMark {
    public:
        PendingMark(BlockedDomainTracker& tracker, std::string nic_name, std::string domain)
            : _tracker(&tracker), nic_name(std::move(nic_name)), domain(std::move(domain)) {}
        PendingMark(PendingMark&& other) noexcept
            : _tracker(std::exchange(other._tracker, nullptr)), nic_name(std::move(other.nic_name)),
              domain(std::move(other.domain)) {}
        PendingMark(const PendingMark&) = delete;
        PendingMark& operator=(const PendingMark&) = delete;
        PendingMark& operator=(PendingMark&&) = delete;
        ~PendingMark()
        {
            if (_tracker)
                _tracker->_end_pending(nic_name, domain);
        }

    private:
        BlockedDomainTracker* _tracker;

    public:
        std::string nic_name;
        std::string domain;
    };

    // `loop` is the engine loop that runs the task; it outlives the task.
    asio::awaitable<void> _verify(PendingMark mark, int verify_port, std::vector<SelectedNic> all_nics,
                                  TaskSpawner& loop);
    asio::awaitable<bool> _run_test(const SelectedNic& nic, const std::string& domain, int port, TaskSpawner& loop);
    asio::awaitable<std::string> _system_lookup(const std::string& host, TaskSpawner& loop);
    void _end_pending(const std::string& nic_name, const std::string& domain);

    Options _options;
    std::filesystem::path _persist_dir;
    std::filesystem::path _persist_file;
    Logger _logger{"utils.blocked_domain_tracker"};

    std::mutex _lock;
    OrderedMap<DomainMap> _blocked;
    std::map<std::string, std::set<std::string>> _pending_verifications;
    // Earliest instant in the store (a lower bound): a purge before it has nothing to do.
    double _earliest_expiry;

    std::atomic<bool> _enabled{false};
    std::atomic<bool> _use_expiry{true};
    std::atomic<std::shared_ptr<const LogCallback>> _log_callback;
};

// The process-wide tracker, created (and its file read) on first use.
BlockedDomainTracker& get_tracker();

}  // namespace brinova

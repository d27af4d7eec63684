#include "utils/blocked_domain_tracker.h"

#include "platform/atomic_file.h"
#include "platform/user_home.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text_util.h"

#include <QString>

#include <asio/cancellation_state.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

namespace brinova {

namespace {

std::atomic<BlockedDomainTracker*> _tracker{nullptr};
std::mutex _tracker_lock;

bool is_ascii(std::string_view s)
{
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// White space as the rest of the program trims it: the ASCII controls
// \t \n \v \f \r, the separators 0x1C-0x1F and the space.
// The old file form: array elements that count as "nothing" and are skipped.
bool is_empty_element(const ordered_json& v)
{
    switch (v.type()) {
    case ordered_json::value_t::null: return true;
    case ordered_json::value_t::boolean: return !v.get<bool>();
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned:
    case ordered_json::value_t::number_float: return v.get<double>() == 0.0;
    case ordered_json::value_t::string: return v.get_ref<const std::string&>().empty();
    case ordered_json::value_t::array:
    case ordered_json::value_t::object: return v.empty();
    default: return false;
    }
}

// ".brinova" in the user's home folder; empty when there is no home folder
// (then loading and saving fail with their warning lines).
std::filesystem::path default_persist_dir()
{
    const auto home = platform::user_home_folder();
    return home.empty() ? std::filesystem::path() : home / ".brinova";
}

void require_folder(const std::filesystem::path& dir)
{
    if (dir.empty())
        throw std::runtime_error("the user's home folder cannot be found");
    if (!platform::create_private_folder(dir))
        std::filesystem::create_directories(dir);  // throws the system's reason
}

bool is_cancelled(const asio::cancellation_state& cs)
{
    return cs.cancelled() != asio::cancellation_type::none;
}

}  // namespace

std::string _normalize_domain(std::string_view domain)
{
    while (!domain.empty() && domain.back() == '.')
        domain.remove_suffix(1);
    // Lower-casing leaves white space alone, so trimming first gives the same text.
    if (is_ascii(domain))
        return ascii_lower(strip_whitespace(domain));
    // Names in Unicode: full case mapping and Unicode white space.
    const QString text = QString::fromUtf8(domain.data(), static_cast<qsizetype>(domain.size()));
    return text.toLower().trimmed().toStdString();
}

std::string error_kind_name(const std::exception& error)
{
    if (const auto* probe = dynamic_cast<const ProbeError*>(&error))
        return probe->kind();
    if (dynamic_cast<const std::system_error*>(&error))
        return "system_error";
    if (dynamic_cast<const std::bad_alloc*>(&error))
        return "bad_alloc";
    if (dynamic_cast<const std::invalid_argument*>(&error))
        return "invalid_argument";
    if (dynamic_cast<const std::out_of_range*>(&error))
        return "out_of_range";
    if (dynamic_cast<const std::runtime_error*>(&error))
        return "runtime_error";
    if (dynamic_cast<const std::logic_error*>(&error))
        return "logic_error";
    return "exception";
}

BlockedDomainTracker::BlockedDomainTracker() : BlockedDomainTracker(Options{}) {}

BlockedDomainTracker::BlockedDomainTracker(Options options)
    : _options(std::move(options)),
      _persist_dir(_options.persist_dir.empty() ? default_persist_dir() : _options.persist_dir),
      _persist_file(_persist_dir.empty() ? std::filesystem::path() : _persist_dir / PERSIST_FILE_NAME),
      _earliest_expiry(std::numeric_limits<double>::infinity())
{
    _load();
}

double BlockedDomainTracker::now() const
{
    if (_options.wall_clock)
        return _options.wall_clock();
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void BlockedDomainTracker::set_log_callback(LogCallback callback)
{
    if (callback)
        _log_callback.store(std::make_shared<const LogCallback>(std::move(callback)));
    else
        _log_callback.store(nullptr);
}

void BlockedDomainTracker::_emit_log(const std::string& message)
{
    _logger.info(message);
    const auto callback = _log_callback.load();
    if (!callback)
        return;
    try {
        (*callback)(message);
    } catch (...) {
        // The interface log is best effort; a failing sink must not stop a verification.
    }
}

void BlockedDomainTracker::_note_expiry(double instant)
{
    _earliest_expiry = std::min(_earliest_expiry, instant);
}

void BlockedDomainTracker::_purge_expired()
{
    if (!_use_expiry.load())
        return;
    const double current = now();
    if (current < _earliest_expiry)
        return;
    double earliest = std::numeric_limits<double>::infinity();
    for (auto nic = _blocked.begin(); nic != _blocked.end();) {
        DomainMap& domains = nic->second;
        for (auto entry = domains.begin(); entry != domains.end();) {
            if (entry->second <= current) {
                entry = domains.erase(entry);
            } else {
                earliest = std::min(earliest, entry->second);
                ++entry;
            }
        }
        nic = domains.empty() ? _blocked.erase(nic) : std::next(nic);
    }
    _earliest_expiry = earliest;
}

bool BlockedDomainTracker::is_blocked(const std::string& nic_name, const std::string& domain)
{
    if (!_enabled.load())
        return false;
    const std::string key = _normalize_domain(domain);
    if (key.empty() || nic_name.empty())
        return false;
    std::lock_guard lock(_lock);
    _purge_expired();
    DomainMap* domains = _blocked.find(nic_name);
    return domains != nullptr && domains->find(key) != nullptr;
}

BlockedDomainListing BlockedDomainTracker::all_blocked()
{
    BlockedDomainListing listing;
    {
        std::lock_guard lock(_lock);
        _purge_expired();
        listing.reserve(_blocked.size());
        for (const auto& [nic, domains] : _blocked) {
            if (domains.empty())
                continue;
            std::vector<std::string> names;
            names.reserve(domains.size());
            for (const auto& entry : domains)
                names.push_back(entry.first);
            listing.emplace_back(nic, std::move(names));
        }
    }
    for (auto& [nic, names] : listing)
        std::sort(names.begin(), names.end());
    return listing;
}

int BlockedDomainTracker::remaining_seconds(const std::string& nic_name, const std::string& domain)
{
    const std::string key = _normalize_domain(domain);
    double instant = 0.0;
    {
        std::lock_guard lock(_lock);
        DomainMap* domains = _blocked.find(nic_name);
        const double* found = domains != nullptr ? domains->find(key) : nullptr;
        if (found == nullptr)
            return 0;
        instant = *found;
    }
    const double left = std::trunc(instant - now());
    if (!(left > 0.0))
        return 0;
    return left >= static_cast<double>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                        : static_cast<int>(left);
}

void BlockedDomainTracker::remove_domain(const std::string& nic_name, const std::string& domain)
{
    const std::string key = _normalize_domain(domain);
    std::lock_guard lock(_lock);
    DomainMap* domains = _blocked.find(nic_name);
    if (domains == nullptr)
        return;
    domains->erase(key);
    if (domains->empty())
        _blocked.erase(nic_name);
}

void BlockedDomainTracker::clear_all()
{
    std::lock_guard lock(_lock);
    _blocked.clear();
    _pending_verifications.clear();
    _earliest_expiry = std::numeric_limits<double>::infinity();
}

void BlockedDomainTracker::_load()
{
    try {
        require_folder(_persist_dir);
        if (!std::filesystem::exists(_persist_file))
            return;
        std::string read_error;
        const auto text = platform::read_regular_file(_persist_file, platform::MAX_SETTINGS_FILE_BYTES, &read_error);
        if (!text)
            throw std::runtime_error(read_error);
        const ordered_json doc = parse_json_bounded(*text);
        if (!doc.is_object())
            return;
        const double load_time = now();
        size_t adapters_in_force = 0;
        {
            std::lock_guard lock(_lock);
            for (const auto& [nic, value] : doc.items()) {
                DomainMap domains;
                domains.reserve(value.size());
                bool in_force = false;
                if (value.is_object()) {
                    for (const auto& [name, instant] : value.items()) {
                        if (!instant.is_number())
                            continue;
                        // Entries whose instant has passed are kept here and left to the
                        // purge: with expiry switched off they are permanent and must
                        // survive a restart; with it on, the first purge drops them.
                        const double t = instant.get<double>();
                        domains.get_or_insert(_normalize_domain(name)) = t;
                        in_force = in_force || t > load_time;
                    }
                } else if (value.is_array()) {
                    const double expiry = load_time + EXPIRY_SECONDS;
                    for (const auto& element : value) {
                        if (is_empty_element(element))
                            continue;
                        if (!element.is_string())
                            throw std::runtime_error("unexpected entry " + element.dump() + " in the list of adapter " + nic);
                        domains.get_or_insert(_normalize_domain(element.get<std::string>())) = expiry;
                        in_force = true;
                    }
                } else {
                    continue;
                }
                if (domains.empty())
                    continue;
                for (const auto& entry : domains)
                    _note_expiry(entry.second);
                _blocked.get_or_insert(nic) = std::move(domains);
                if (in_force)
                    ++adapters_in_force;
            }
        }
        _logger.info("已加载被墙域名清单: " + std::to_string(adapters_in_force) + " 张网卡（过期项已自动清除）");
    } catch (const std::exception& e) {
        _logger.warning(std::string("加载被墙域名清单失败: ") + e.what());
    }
}

void BlockedDomainTracker::save()
{
    try {
        require_folder(_persist_dir);
        std::vector<std::pair<std::string, std::vector<std::pair<std::string, double>>>> copy;
        {
            std::lock_guard lock(_lock);
            _purge_expired();
            copy.reserve(_blocked.size());
            for (const auto& [nic, domains] : _blocked) {
                if (domains.empty())
                    continue;
                std::vector<std::pair<std::string, double>> entries(domains.begin(), domains.end());
                copy.emplace_back(nic, std::move(entries));
            }
        }
        ordered_json doc = ordered_json::object();
        for (const auto& [nic, entries] : copy) {
            // Keys are unique already: append them without the ordered map's search.
            ordered_json inner = ordered_json::object();
            auto& members = static_cast<std::vector<ordered_json::object_t::value_type>&>(
                inner.get_ref<ordered_json::object_t&>());
            members.reserve(entries.size());
            for (const auto& [domain, instant] : entries)
                members.emplace_back(domain, instant);
            doc[nic] = std::move(inner);
        }
        JsonStyle style;
        style.indent = 2;
        style.key_separator = ": ";
        style.ensure_ascii = false;
        std::string write_error;
        if (!platform::write_file_atomically(_persist_file, dump_json(doc, style), &write_error))
            throw std::runtime_error(write_error);
    } catch (const std::exception& e) {
        _logger.warning(std::string("保存被墙域名清单失败: ") + e.what());
    }
}

void BlockedDomainTracker::on_connect_failure(const std::string& nic_name, const std::string& domain, int port,
                                              const SelectedNic& /*failed_nic*/,
                                              const std::vector<SelectedNic>& all_nics, TaskSpawner& loop)
{
    if (!_enabled.load())
        return;
    const std::string key = _normalize_domain(domain);
    if (key.empty() || nic_name.empty())
        return;
    if (is_blocked(nic_name, key))
        return;
    {
        std::lock_guard lock(_lock);
        if (!_pending_verifications[nic_name].insert(key).second)
            return;
    }
    _emit_log("[被墙检测] 网卡 [" + nic_name + "] 连接 " + key + " 失败，启动后台验证...");
    const int verify_port = port > 0 ? port : 443;
    loop.spawn(_verify(PendingMark(*this, nic_name, key), verify_port, all_nics, loop));
}

void BlockedDomainTracker::_end_pending(const std::string& nic_name, const std::string& domain)
{
    std::lock_guard lock(_lock);
    const auto it = _pending_verifications.find(nic_name);
    if (it != _pending_verifications.end())
        it->second.erase(domain);
}

asio::awaitable<bool> BlockedDomainTracker::_run_test(const SelectedNic& nic, const std::string& domain, int port,
                                                      TaskSpawner& loop)
{
    if (_options.connect_test)
        co_return co_await _options.connect_test(nic, domain, port);
    co_return co_await _test_connect(nic, domain, port, loop);
}

asio::awaitable<void> BlockedDomainTracker::_verify(PendingMark mark, int verify_port, std::vector<SelectedNic> all_nics,
                                                    TaskSpawner& loop)
{
    // `mark` removes the pending mark when the task ends, in every way it can end.
    const std::string& nic_name = mark.nic_name;
    const std::string& domain = mark.domain;
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    const auto executor = co_await asio::this_coro::executor;
    const std::string retries = std::to_string(VERIFY_RETRIES);
    try {
        std::vector<const SelectedNic*> candidates;
        for (const SelectedNic& nic : all_nics) {
            if (nic.name != nic_name)
                candidates.push_back(&nic);
        }
        if (candidates.empty())
            co_return;

        int success_count = 0;
        int attempts = 0;
        asio::steady_timer pause(executor);
        auto next_candidate = [&]() -> const SelectedNic& {
            const SelectedNic& nic = *candidates[static_cast<size_t>(attempts) % candidates.size()];
            ++attempts;
            return nic;
        };
        auto try_line = [&](const SelectedNic& nic) {
            return "[被墙检测] 第 " + std::to_string(attempts) + "/" + retries + " 次验证: 用 [" + nic.name + "] 测试 " +
                   domain + ":" + std::to_string(verify_port);
        };
        auto failure_line = [&](const SelectedNic& nic) {
            return "[被墙检测] 第 " + std::to_string(attempts) + " 次验证失败: [" + nic.name + "] " + domain;
        };

        // Quick veto: if three tests through the others all fail, the domain is
        // unreachable everywhere, not blocked on this one adapter.
        bool reached = false;
        for (int k = 0; k < 3 && !reached; ++k) {
            if (attempts > 0) {
                pause.expires_after(_options.verify_interval);
                co_await pause.async_wait(asio::use_awaitable);
            }
            const SelectedNic& test_nic = next_candidate();
            _emit_log(try_line(test_nic));
            if (co_await _run_test(test_nic, domain, verify_port, loop)) {
                ++success_count;
                reached = true;
            } else {
                _emit_log(failure_line(test_nic));
            }
        }
        if (!reached) {
            _emit_log("[被墙检测] 快速否决: 其他网卡也无法连接 " + domain + "，非单网卡被墙");
            co_return;
        }

        while (attempts < VERIFY_RETRIES && success_count < VERIFY_MIN_SUCCESS) {
            pause.expires_after(_options.verify_interval);
            co_await pause.async_wait(asio::use_awaitable);
            const SelectedNic& test_nic = next_candidate();
            _emit_log(try_line(test_nic));
            if (co_await _run_test(test_nic, domain, verify_port, loop))
                ++success_count;
            else
                _emit_log(failure_line(test_nic));
        }

        if (success_count < VERIFY_MIN_SUCCESS) {
            _emit_log("[被墙检测] 验证未达标: [" + nic_name + "] -> " + domain + " (" + std::to_string(success_count) +
                      "/" + retries + ")");
            co_return;
        }

        const double expiry = now() + EXPIRY_SECONDS;
        bool committed = false;
        {
            std::lock_guard lock(_lock);
            const auto pending = _pending_verifications.find(nic_name);
            // clear_all() during the tests removed the mark: the user emptied the list.
            if (pending != _pending_verifications.end() && pending->second.count(domain) != 0) {
                _blocked.get_or_insert(nic_name).get_or_insert(domain) = expiry;
                _note_expiry(expiry);
                committed = true;
            }
        }
        if (committed) {
            _emit_log("[被墙确认] 网卡 [" + nic_name + "] 无法访问 " + domain + "（其他网卡 " +
                      std::to_string(success_count) + "/" + retries + " 次成功，" +
                      std::to_string(EXPIRY_SECONDS / 60) + " 分钟后自动恢复）");
        } else {
            _emit_log("[被墙检测] 验证期间清单已被清空，放弃写入 [" + nic_name + "] -> " + domain);
        }
    } catch (const std::exception& e) {
        if (is_cancelled(cs))
            throw;
        _emit_log("[被墙检测] 验证异常: [" + nic_name + "] -> " + domain + ": " + error_kind_name(e) + ": " + e.what());
    }
}

BlockedDomainTracker& get_tracker()
{
    if (BlockedDomainTracker* tracker = _tracker.load(std::memory_order_acquire))
        return *tracker;
    std::lock_guard lock(_tracker_lock);
    if (BlockedDomainTracker* tracker = _tracker.load(std::memory_order_relaxed))
        return *tracker;
    // Never destroyed: engine threads may still ask it while the process ends.
    auto* tracker = new BlockedDomainTracker();
    _tracker.store(tracker, std::memory_order_release);
    return *tracker;
}

}  // namespace brinova

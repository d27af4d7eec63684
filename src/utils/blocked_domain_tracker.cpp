/*
 * Remembers which domains fail on one network adapter while they work through others, and keeps
 * that list in a JSON file. A failed connection enters through on_connect_failure(), which sets a
 * pending mark and spawns _verify(); that task tests the domain through the other adapters and
 * records it, with an expiry time, after enough successes. Lookups, listings and save() drop
 * expired entries first. The entries, the pending marks and the earliest expiry share one lock,
 * while log lines and file access stay outside it. Names are normalized before use as keys.
 */
#include "utils/blocked_domain_tracker.h"

#include "platform/atomic_file.h"
#include "platform/user_home.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/stored_file.h"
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

// Read without a lock once the tracker exists; the mutex below is needed just for its creation.
std::atomic<BlockedDomainTracker*> _tracker{nullptr};
std::mutex _tracker_lock;

bool is_ascii(std::string_view s)
{
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise be negative
    // and pass as below 0x80.
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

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
    // A failure here is not final: create_directories() accepts a folder that already exists, and
    // otherwise throws an error that says why. _load() and save() both turn that into a warning.
    if (!platform::create_private_folder(dir))
        std::filesystem::create_directories(dir);  // throws the system's reason
}

bool is_cancelled(const asio::cancellation_state& cs)
{
    return cs.cancelled() != asio::cancellation_type::none;
}

}  // namespace

// Gives the form used as a key, so different spellings meet in one entry: "Example.COM." becomes
// "example.com". A name of dots alone becomes empty, which is_blocked() and on_connect_failure()
// refuse.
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

// Derived types are tested before their bases. system_error is a runtime_error, and
// invalid_argument and out_of_range are logic_errors, so an earlier base test would hide the more
// exact name. ProbeError comes first because it carries its own kind.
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

// Each initializer reads members set before it, so _options, _persist_dir and _persist_file must
// be declared in this order. Without a home folder both paths stay empty, and loading and saving
// report it. The infinite expiry means that nothing is due.
BlockedDomainTracker::BlockedDomainTracker(Options options)
    : _options(std::move(options)),
      _persist_dir(_options.persist_dir.empty() ? default_persist_dir() : _options.persist_dir),
      _persist_file(_persist_dir.empty() ? std::filesystem::path() : _persist_dir / PERSIST_FILE_NAME),
      _earliest_expiry(std::numeric_limits<double>::infinity())
{
    _load();
}

// Seconds since the epoch on the wall clock, not a steady clock, because expiry times are saved
// and must still mean the same after a restart.
double BlockedDomainTracker::now() const
{
    if (_options.wall_clock)
        return _options.wall_clock();
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The callback is held through a shared pointer that is swapped atomically. A thread in the middle
// of a call keeps its own reference, so replacing the callback does not destroy it under that
// thread.
void BlockedDomainTracker::set_log_callback(LogCallback callback)
{
    if (callback)
        _log_callback.store(std::make_shared<const LogCallback>(std::move(callback)));
    else
        _log_callback.store(nullptr);
}

// Callers invoke this without holding _lock, so a callback may itself query the tracker.
void BlockedDomainTracker::_emit_log(const EngineNotice& notice)
{
    _logger.info(notice_text(notice));
    // Loaded once into a local, so the callback that is tested is the one that is called.
    const auto callback = _log_callback.load();
    if (!callback)
        return;
    try {
        (*callback)(notice);
    } catch (...) {
        // The interface log is best effort; a failing sink must not stop a verification.
    }
}

// The caller holds _lock. The value may be earlier than any remaining entry after a removal; that
// costs one needless scan, whereas a value that is too late would leave expired entries in force.
void BlockedDomainTracker::_note_expiry(double instant)
{
    _earliest_expiry = std::min(_earliest_expiry, instant);
}

// The caller holds _lock. With expiry switched off, entries stay whatever their time. Otherwise
// the full scan waits until the earliest expiry is reached: with entries due at 100 and 160, a
// call at 90 returns at once, and one at 120 drops the first and sets the next scan to 160.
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
            // An entry ends at its expiry instant, not after it.
            if (entry->second <= current) {
                entry = domains.erase(entry);
            } else {
                earliest = std::min(earliest, entry->second);
                ++entry;
            }
        }
        // An adapter without entries is removed too, so the size of _blocked counts adapters that
        // really have blocked domains.
        nic = domains.empty() ? _blocked.erase(nic) : std::next(nic);
    }
    _earliest_expiry = earliest;
}

bool BlockedDomainTracker::is_blocked(const std::string& nic_name, const std::string& domain)
{
    // Tested before the name is normalized and the lock taken, so calls cost next to nothing while
    // tracking is off.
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

// Copies the names under the lock and sorts the copy after releasing it, so lookups on other
// threads do not wait for the sorting.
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

// Does not purge. An entry already past its time gives 0, the same as one that does not exist.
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
    // Whole seconds, rounded towards zero: 59.9 gives 59, and 0.4 gives 0.
    const double left = std::trunc(instant - now());
    // Written as a negation so that a NaN also gives 0.
    if (!(left > 0.0))
        return 0;
    // Converting a double too large for int is undefined behaviour, so far-off times from a file
    // are capped first.
    return left >= static_cast<double>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                        : static_cast<int>(left);
}

// Leaves pending marks alone, so a verification already running can still record the domain.
// _earliest_expiry is not recomputed either; being too early is harmless.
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
    // Dropping the marks also tells running verifications not to record their result: _verify()
    // looks for its mark before it stores anything.
    _pending_verifications.clear();
    _earliest_expiry = std::numeric_limits<double>::infinity();
}

std::size_t BlockedDomainTracker::_entry_count() const
{
    std::size_t count = 0;
    for (const auto& [nic, domains] : _blocked)
        count += domains.size();
    return count;
}

// The caller holds _lock, and keep must be at least 1 because the cut-off is read from the first
// kept position. For expiries 10, 20, 20, 30 with keep 2, the cut-off is 20, one entry lies below
// it and 4 - 2 - 1 = 1 tie must go: 10 and the first 20 are dropped, the other 20 and 30 stay.
void BlockedDomainTracker::_drop_oldest(std::size_t keep)
{
    const std::size_t count = _entry_count();
    if (count <= keep)
        return;
    std::vector<double> instants;
    instants.reserve(count);
    for (const auto& [nic, domains] : _blocked)
        for (const auto& entry : domains)
            instants.push_back(entry.second);
    // The newest `keep` stay: those past the cut-off, and of those at it the
    // last recorded (the store keeps the order in which entries came).
    const auto cut = instants.end() - static_cast<std::ptrdiff_t>(keep);
    // A full sort is not needed: this puts the right value at the cut, with nothing larger before
    // it and nothing smaller after it.
    std::nth_element(instants.begin(), cut, instants.end());
    const double cutoff = *cut;
    std::size_t below = 0;
    for (const double t : instants)
        below += t < cutoff ? 1 : 0;
    std::size_t ties_to_drop = count - keep - below;
    double earliest = std::numeric_limits<double>::infinity();
    for (auto nic = _blocked.begin(); nic != _blocked.end();) {
        DomainMap& domains = nic->second;
        for (auto entry = domains.begin(); entry != domains.end();) {
            bool stays = entry->second > cutoff;
            if (entry->second == cutoff) {
                // Ties are met in store order, so the first ones use up the count and the later
                // ones stay.
                stays = ties_to_drop == 0;
                if (!stays)
                    --ties_to_drop;
            }
            if (stays) {
                earliest = std::min(earliest, entry->second);
                ++entry;
            } else {
                entry = domains.erase(entry);
            }
        }
        nic = domains.empty() ? _blocked.erase(nic) : std::next(nic);
    }
    _earliest_expiry = earliest;
}

// The caller holds _lock. Two forms are accepted for an adapter: an object of domain and expiry
// time, or an array of bare names. The result is false when something of an unexpected type was
// skipped; expired entries and empty array elements do not count as a loss.
bool BlockedDomainTracker::_take_file(const nlohmann::ordered_json& doc, double load_time)
{
    bool whole = true;
    for (const auto& [nic, value] : doc.items()) {
        DomainMap domains;
        domains.reserve(value.size());
        if (value.is_object()) {
            for (const auto& [name, instant] : value.items()) {
                if (!instant.is_number()) {
                    whole = false;  // only this entry is skipped
                    continue;
                }
                // An entry whose time has passed ends with the run that kept it,
                // whether or not expiry is switched on.
                if (instant.get<double>() <= load_time)
                    continue;
                // Names that normalize to the same key share one entry, and the later value in the
                // file replaces the earlier one.
                domains.get_or_insert(_normalize_domain(name)) = instant.get<double>();
            }
        } else if (value.is_array()) {
            // The array form carries no times, so its names get a full period counted from this
            // load.
            const double expiry = load_time + EXPIRY_SECONDS;
            for (const auto& element : value) {
                if (is_empty_element(element))
                    continue;
                if (!element.is_string()) {
                    whole = false;
                    continue;
                }
                domains.get_or_insert(_normalize_domain(element.get<std::string>())) = expiry;
            }
        } else {
            whole = false;
            continue;
        }
        if (domains.empty())
            continue;
        // Without this the earliest expiry would stay infinite and _purge_expired() would return
        // before looking at the loaded entries.
        for (const auto& entry : domains)
            _note_expiry(entry.second);
        _blocked.get_or_insert(nic) = std::move(domains);
    }
    return whole;
}

// Keeps standard exceptions from leaving, so a bad file does not stop the tracker from being
// built. A missing file is the normal first run. Content that was read but could not be used whole
// is moved aside, while a file that could not be read stays in place and is marked unread.
void BlockedDomainTracker::_load()
{
    // Keeps a file the tracker could not take whole, and says so.
    const auto keep_aside = [this](const std::string& reason) {
        std::string why;
        const auto aside = keep_damaged_file(_persist_file, &why);
        if (aside.empty()) {
            _logger.warning("无法另存被墙域名清单，本次运行不会覆盖它: " + why);
            post_stored_file_notice({StoredFileNotice::Kind::left_unread, _persist_file, {}, why, 0});
            return;
        }
        _logger.warning("已将无法完整读取的被墙域名清单另存为: " + aside.string());
        post_stored_file_notice({StoredFileNotice::Kind::moved_aside, _persist_file, aside, reason, 0});
    };
    try {
        require_folder(_persist_dir);
        const StoredFileRead read =
            read_stored_file(_persist_file, platform::MAX_SETTINGS_FILE_BYTES, StoredLink::follow_own);
        switch (read.result) {
        case StoredFileRead::Result::missing:
            return;
        case StoredFileRead::Result::unreadable:
            _logger.warning("加载被墙域名清单失败: " + read.why);
            mark_unread(_persist_file);
            post_stored_file_notice({StoredFileNotice::Kind::left_unread, _persist_file, {}, read.why, 0});
            return;
        case StoredFileRead::Result::damaged:
            _logger.warning("加载被墙域名清单失败: " + read.why);
            keep_aside(read.why);
            return;
        case StoredFileRead::Result::text:
            break;
        }
        ordered_json doc;
        // Has its own handler because a parse error condemns the content, and the file is moved
        // aside. Exceptions elsewhere reach the outer handler, which leaves the file where it is.
        try {
            doc = parse_json_bounded(read.text);
        } catch (const std::exception& e) {
            _logger.warning(std::string("加载被墙域名清单失败: ") + e.what());
            keep_aside(e.what());
            return;
        }
        if (!doc.is_object()) {
            const std::string why = std::string("the file holds a JSON ") + doc.type_name() + ", not an object";
            _logger.warning("加载被墙域名清单失败: " + why);
            keep_aside(why);
            return;
        }
        // Taken once, so all entries are judged against the same instant.
        const double load_time = now();
        size_t adapters_in_force = 0;
        bool whole = true;
        bool over_limit = false;
        {
            std::lock_guard lock(_lock);
            whole = _take_file(doc, load_time);
            // Counted before the drop; afterwards the excess could no longer be seen.
            over_limit = _entry_count() > MAX_ENTRIES;
            _drop_oldest(MAX_ENTRIES);
            adapters_in_force = _blocked.size();
        }
        _logger.info("已加载被墙域名清单: " + std::to_string(adapters_in_force) + " 张网卡（过期项已自动清除）");
        // The entries that were accepted stay in force. The full file is kept aside because the
        // next save would write just this reduced list.
        if (!whole || over_limit) {
            const std::string why = !whole ? "entries of an unexpected type were skipped"
                                           : "more than " + std::to_string(MAX_ENTRIES) + " entries; the oldest were dropped";
            _logger.warning("被墙域名清单未能完整读取: " + why);
            keep_aside(why);
        }
    } catch (const std::exception& e) {
        _logger.warning(std::string("加载被墙域名清单失败: ") + e.what());
        // What was not taken is not written over.
        mark_unread(_persist_file);
    }
}

namespace {

using SavedList = std::vector<std::pair<std::string, std::vector<std::pair<std::string, double>>>>;

std::string saved_text(const SavedList& list)
{
    ordered_json doc = ordered_json::object();
    for (const auto& [nic, entries] : list) {
        // Keys are unique already: append them without the ordered map's search.
        ordered_json inner = ordered_json::object();
        // The ordered map searches its entries one by one on insertion, which would make a long
        // list quadratic. Going to the underlying vector is correct only as long as the domains of
        // one adapter are distinct.
        auto& members = static_cast<std::vector<ordered_json::object_t::value_type>&>(
            inner.get_ref<ordered_json::object_t&>());
        members.reserve(entries.size());
        for (const auto& [domain, instant] : entries)
            members.emplace_back(domain, instant);
        doc[nic] = std::move(inner);
    }
    // fit_in() counts bytes for this very layout, with two blanks per level and a colon and blank
    // after a key. A change here needs the same change in its constants.
    JsonStyle style;
    style.indent = 2;
    style.key_separator = ": ";
    style.ensure_ascii = false;
    return dump_json(doc, style);
}

// Drops the oldest entries of `list` until its text fits in `max_bytes`,
// counting each entry's and each adapter's lines as the writer lays them out
// (an adapter's own lines are counted whether or not it keeps an entry).
// The number of entries dropped.
std::size_t fit_in(SavedList& list, std::size_t max_bytes)
{
    // An entry's age and size with its position in the list, so that entries of all adapters can
    // be ordered together.
    struct Cost {
        double instant;
        std::size_t nic, entry, bytes;
    };
    std::vector<Cost> costs;
    std::size_t total = 4;  // "{\n" and "}", with room to spare
    for (std::size_t n = 0; n < list.size(); ++n) {
        // The dumped name includes its quotes. The other characters of the two lines come to 11,
        // so 12 leaves one to spare.
        total += dump_json(ordered_json(list[n].first)).size() + 12;  // `  "nic": {\n` ... `  },\n`
        for (std::size_t e = 0; e < list[n].second.size(); ++e) {
            const auto& [domain, instant] = list[n].second[e];
            // The 8 covers four blanks of indent, the colon and blank after the key, and the comma
            // and line end.
            const std::size_t bytes = dump_json(ordered_json(domain)).size() + dump_json(ordered_json(instant)).size() + 8;
            costs.push_back({instant, n, e, bytes});
            total += bytes;
        }
    }
    if (total <= max_bytes)
        return 0;
    // The earliest expiry comes first. The stable sort keeps ties in list order, so the one stored
    // earlier is dropped first.
    std::stable_sort(costs.begin(), costs.end(), [](const Cost& a, const Cost& b) { return a.instant < b.instant; });
    // Entries are marked first and erased later, because erasing now would shift the positions
    // held in costs.
    std::vector<std::vector<bool>> dropped(list.size());
    for (std::size_t n = 0; n < list.size(); ++n)
        dropped[n].assign(list[n].second.size(), false);
    std::size_t count = 0;
    // Stops as soon as the rest fits. With a total of 1050, a limit of 1000 and oldest entries of
    // 40 and 30 bytes, the total falls to 1010 and then 980, and two entries are dropped.
    for (const Cost& c : costs) {
        if (total <= max_bytes)
            break;
        dropped[c.nic][c.entry] = true;
        total -= c.bytes;
        ++count;
    }
    for (std::size_t n = 0; n < list.size(); ++n) {
        auto& entries = list[n].second;
        std::size_t e = 0;
        // The counter is captured by reference, so it keeps step with the elements even if the
        // algorithm copies the predicate.
        std::erase_if(entries, [&](const auto&) { return dropped[n][e++]; });
    }
    // Done last, since removing an adapter shifts the indexes that the loop above uses.
    std::erase_if(list, [](const auto& item) { return item.second.empty(); });
    return count;
}

}  // namespace

// Standard exceptions end in a warning line, so callers are not told of a failed save. The entries
// in memory remain as they were, apart from expired ones.
void BlockedDomainTracker::save()
{
    try {
        require_folder(_persist_dir);
        std::string refused;
        // Asked before any work is done: a file that must not be replaced ends the save here with
        // the reason.
        if (!may_replace_stored_file(_persist_file, &refused, StoredLink::follow_own))
            throw std::runtime_error(refused);
        // Formatting and writing use this copy, so lookups do not wait for the disk while _lock is
        // held. Entries dropped to fit the size limit leave just the copy and stay in force in
        // this run.
        SavedList copy;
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
        // What is written must be read back whole at the next start.
        if (const std::size_t dropped = fit_in(copy, platform::MAX_SETTINGS_FILE_BYTES); dropped > 0)
            _logger.warning("被墙域名清单超出文件上限，保存时舍弃最早的 " + std::to_string(dropped) + " 项");
        const std::string text = saved_text(copy);
        // fit_in() works from estimated sizes; this tests the real text.
        if (text.size() > platform::MAX_SETTINGS_FILE_BYTES)
            throw std::runtime_error("the list does not fit in " + std::to_string(platform::MAX_SETTINGS_FILE_BYTES) + " bytes");
        std::string write_error;
        if (!write_stored_file(_persist_file, text, &write_error))
            throw std::runtime_error(write_error);
    } catch (const std::exception& e) {
        _logger.warning(std::string("保存被墙域名清单失败: ") + e.what());
    }
}

// Starts at most one verification at a time for an adapter and domain, and returns without waiting
// for it. Nothing is recorded as blocked here; a single failed connection is no proof.
void BlockedDomainTracker::on_connect_failure(const std::string& nic_name, const std::string& domain, int port,
                                              const SelectedNic& /*failed_nic*/,
                                              const std::vector<SelectedNic>& all_nics, TaskSpawner& loop)
{
    if (!_enabled.load())
        return;
    const std::string key = _normalize_domain(domain);
    if (key.empty() || nic_name.empty())
        return;
    // Takes _lock itself and releases it again, so it is called before the block below.
    if (is_blocked(nic_name, key))
        return;
    {
        std::lock_guard lock(_lock);
        // The insertion is both test and claim under one lock: of two threads reporting the same
        // failure, one gets true and goes on.
        if (!_pending_verifications[nic_name].insert(key).second)
            return;
    }
    _emit_log(EngineNotice(NoticeKind::blocked_verify_started, {{"nic", nic_name}, {"domain", key}}));
    const int verify_port = port > 0 ? port : 443;
    // The task outlives this call, so it receives its own copy of the adapter list. The loop is
    // passed by reference and must outlive the task. PendingMark takes over the removal of the
    // mark set above.
    loop.spawn(_verify(PendingMark(*this, nic_name, key), verify_port, all_nics, loop));
}

void BlockedDomainTracker::_end_pending(const std::string& nic_name, const std::string& domain)
{
    std::lock_guard lock(_lock);
    // Uses find() because clear_all() may have removed the adapter's set, and operator[] would
    // create it again.
    const auto it = _pending_verifications.find(nic_name);
    if (it != _pending_verifications.end())
        it->second.erase(domain);
}

asio::awaitable<bool> BlockedDomainTracker::_run_test(const SelectedNic& nic, const std::string& domain, int port,
                                                      TaskSpawner& loop)
{
    // A test function given in the options replaces the real connection.
    if (_options.connect_test)
        co_return co_await _options.connect_test(nic, domain, port);
    co_return co_await _test_connect(nic, domain, port, loop);
}

// Tests the domain through the adapters other than the suspect one and records it when
// VERIFY_MIN_SUCCESS tests succeed within VERIFY_RETRIES attempts. It ends early without recording
// when there is no other adapter or when the first three tests all fail.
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
        // The pointers refer to all_nics, which lives in the coroutine frame and is not changed,
        // so they stay valid across every suspension.
        std::vector<const SelectedNic*> candidates;
        for (const SelectedNic& nic : all_nics) {
            if (nic.name != nic_name)
                candidates.push_back(&nic);
        }
        // Without a second adapter there is nothing to compare with, so the failure cannot be
        // blamed on this one.
        if (candidates.empty())
            co_return;

        int success_count = 0;
        int attempts = 0;
        asio::steady_timer pause(executor);
        // Takes the candidates in turn: with A and B the order is A, B, A, B. The count rises
        // before the log lines are built, so they number the attempts from 1.
        auto next_candidate = [&]() -> const SelectedNic& {
            const SelectedNic& nic = *candidates[static_cast<size_t>(attempts) % candidates.size()];
            ++attempts;
            return nic;
        };
        auto try_line = [&](const SelectedNic& nic) {
            return EngineNotice(NoticeKind::blocked_verify_try, {{"attempt", std::to_string(attempts)},
                                                                 {"retries", retries},
                                                                 {"nic", nic.name},
                                                                 {"domain", domain},
                                                                 {"port", std::to_string(verify_port)}});
        };
        auto failure_line = [&](const SelectedNic& nic) {
            return EngineNotice(NoticeKind::blocked_verify_attempt_failed,
                                {{"attempt", std::to_string(attempts)}, {"nic", nic.name}, {"domain", domain}});
        };

        // Quick veto: if three tests through the others all fail, the domain is
        // unreachable everywhere, not blocked on this one adapter.
        bool reached = false;
        for (int k = 0; k < 3 && !reached; ++k) {
            // No pause before the very first test; the interval lies between tests.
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
            _emit_log(EngineNotice(NoticeKind::blocked_quick_veto, {{"domain", domain}}));
            co_return;
        }

        // Both counts carry over from the veto phase. If its second test succeeded, this loop
        // begins with two attempts and one success. It stops at enough successes or when the
        // attempts are used up.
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
            _emit_log(EngineNotice(NoticeKind::blocked_verify_short, {{"nic", nic_name},
                                                                      {"domain", domain},
                                                                      {"successes", std::to_string(success_count)},
                                                                      {"retries", retries}}));
            co_return;
        }

        // The period runs from the confirmation, not from the failed connection that started the
        // tests.
        const double expiry = now() + EXPIRY_SECONDS;
        bool committed = false;
        {
            std::lock_guard lock(_lock);
            const auto pending = _pending_verifications.find(nic_name);
            // clear_all() during the tests removed the mark: the user emptied the list.
            if (pending != _pending_verifications.end() && pending->second.count(domain) != 0) {
                // Making room for one entry before inserting keeps the total within MAX_ENTRIES
                // and protects the new entry from being dropped itself.
                _drop_oldest(MAX_ENTRIES - 1);
                _blocked.get_or_insert(nic_name).get_or_insert(domain) = expiry;
                // Must follow _drop_oldest(), which may set the earliest expiry anew without
                // knowing this entry.
                _note_expiry(expiry);
                committed = true;
            }
        }
        // Reported after the lock is released, because _emit_log() calls out to the callback.
        if (committed) {
            _emit_log(EngineNotice(NoticeKind::blocked_confirmed, {{"nic", nic_name},
                                                                   {"domain", domain},
                                                                   {"successes", std::to_string(success_count)},
                                                                   {"retries", retries},
                                                                   {"minutes", std::to_string(EXPIRY_SECONDS / 60)}}));
        } else {
            _emit_log(EngineNotice(NoticeKind::blocked_list_cleared, {{"nic", nic_name}, {"domain", domain}}));
        }
    } catch (const std::exception& e) {
        // A cancelled task must end as cancelled, so its exception goes on. Other errors are
        // logged, and the domain stays unrecorded.
        if (is_cancelled(cs))
            throw;
        _emit_log(EngineNotice(NoticeKind::blocked_verify_error, {{"nic", nic_name},
                                                                  {"domain", domain},
                                                                  {"error_kind", error_kind_name(e)},
                                                                  {"error", e.what()}}));
    }
}

BlockedDomainTracker& get_tracker()
{
    // The acquire pairs with the release store below, so a thread that sees the pointer also sees
    // the fully built tracker behind it.
    if (BlockedDomainTracker* tracker = _tracker.load(std::memory_order_acquire))
        return *tracker;
    std::lock_guard lock(_tracker_lock);
    // Asked again because another thread may have built the tracker while this one waited. The
    // mutex already gives the ordering, so a relaxed load is enough.
    if (BlockedDomainTracker* tracker = _tracker.load(std::memory_order_relaxed))
        return *tracker;
    // Never destroyed: engine threads may still ask it while the process ends.
    auto* tracker = new BlockedDomainTracker();
    // Published after the constructor has finished, including its load of the file.
    _tracker.store(tracker, std::memory_order_release);
    return *tracker;
}

}  // namespace brinova

/*
 * Builds, loads and saves the settings record, and keeps a settings file it cannot take whole from
 * being lost. Loading finds the path, reads the file, parses it, asks unusable_value whether
 * coercion would lose something, and passes the JSON through coerce_config, which copies known
 * keys over a fresh set of defaults. Saving passes through the same coerce_config, so both
 * directions give values of the same form. A file that fails a step is moved aside or marked
 * unread, and save_config asks may_replace_stored_file before it writes. Failures end in log
 * lines, notices and a returned outcome or false.
 */
#include "utils/config_manager.h"

#include "platform/atomic_file.h"
#include "platform/dotted_quad.h"
#include "platform/user_home.h"
#include "utils/json_reader.h"
#include "utils/log.h"
#include "utils/routing_backup.h"
#include "utils/stored_file.h"
#include "utils/text_util.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <system_error>

namespace brinova {

namespace {

const Logger& logger()
{
    static const Logger log("utils.config_manager");
    return log;
}

// A read or write of the file that the operating system refused.
struct IoError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A value's plain text form: text as it stands, anything else as compact JSON.
std::string as_text(const ordered_json& value)
{
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// Trimmed, lower-cased text when `value` is text and lies in `allowed`, else `fallback`.
template <size_t N>
std::string pick_word(const ordered_json& value, const char* const (&allowed)[N], const char* fallback)
{
    // The entries of `allowed` must be lower case, since the word is lowered before the
    // comparison. " TUN " gives "tun", while "vpn" or the number 1 gives `fallback`.
    if (!value.is_string())
        return fallback;
    const std::string word = ascii_lower(strip_whitespace(value.get<std::string>()));
    for (const char* a : allowed)
        if (word == a)
            return word;
    return fallback;
}

const ordered_json& member(const ordered_json& raw, const char* key)
{
    // A discarded value differs from JSON null, so callers can tell an absent key from one stored
    // as null. Being static, it can be returned by reference like a real member.
    static const ordered_json missing(ordered_json::value_t::discarded);  // "not present"
    const auto it = raw.find(key);
    return it == raw.end() ? missing : *it;
}

// A JSON number (a boolean counts as 1 or 0) as a double; nullopt for anything else.
std::optional<double> number_value(const ordered_json& v)
{
    // Booleans are tested apart because the JSON library does not count them as numbers.
    if (v.is_boolean())
        return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_number_integer() || v.is_number_unsigned() || v.is_number_float())
        return v.get<double>();
    return std::nullopt;
}

// The first stored value that no coercion can use at all, so that a save would
// lose it: a key holding a value of a type it never takes, or a rule that is
// not an object. Empty when there is none. Values of the right type that are
// out of range, extra keys and garbled aliases are cleaned as they always were.
std::string unusable_value(const ordered_json& raw)
{
    // coerce_config turns a non-object into plain defaults, so everything in such a file would be
    // lost at the next save.
    if (!raw.is_object())
        return std::string("the file holds a JSON ") + raw.type_name() + ", not an object";
    const auto wrong = [&](const char* key, const char* what) {
        return std::string("\"") + key + "\" is " + member(raw, key).type_name() + ", not " + what;
    };
    // Null counts as absent: coercion replaces it with the default and no user value is lost by
    // that.
    const auto present = [&](const char* key) {
        const auto& v = member(raw, key);
        return !v.is_discarded() && !v.is_null();
    };
    if (present("selected_adapters") && !member(raw, "selected_adapters").is_array())
        return wrong("selected_adapters", "a list");
    // Only the type matters here. The text "abc" passes and later becomes the default port, but a
    // list such as [1080] is reported.
    for (const char* key : {"socks_port", "http_port"}) {
        const auto& v = member(raw, key);
        if (present(key) && !(v.is_number() || v.is_string() || v.is_boolean()))
            return wrong(key, "a number");
    }
    for (const char* key : {"run_mode", "dns_server", "doh_provider"})
        if (present(key) && !member(raw, key).is_string())
            return wrong(key, "text");
    for (const char* key : {"blocked_domain_bypass", "blocked_domain_expiry", "weighted_scheduler"}) {
        const auto& v = member(raw, key);
        if (present(key) && !(v.is_boolean() || v.is_number() || v.is_string()))
            return wrong(key, "a switch");
    }
    if (present("routing_rules")) {
        const auto& rules = member(raw, "routing_rules");
        if (!rules.is_array())
            return wrong("routing_rules", "a list");
        // Rules are numbered from 1 in the message, so a bad first entry reads "routing rule 1".
        // The contents of a rule are not examined.
        size_t n = 0;
        for (const auto& rule : rules) {
            ++n;
            if (!rule.is_object())
                return "routing rule " + std::to_string(n) + " is " + rule.type_name() + ", not an object";
        }
    }
    if (present("nic_bandwidth_limits") && !member(raw, "nic_bandwidth_limits").is_object())
        return wrong("nic_bandwidth_limits", "a map");
    return {};
}

// Accepts an optional sign and then ASCII digits only, after trimming: " +8080 " gives 8080, while
// "80.5", "-" and empty text give nullopt.
std::optional<long long> parse_decimal(const std::string& raw)
{
    const std::string text = strip_whitespace(raw);
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    if (i == text.size())
        return std::nullopt;
    long long value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
        // Capping at each digit keeps the next step within long long, however long the text is:
        // the largest intermediate value is 10,000,000,009. A capped number is still far above any
        // port, so coerce_port rejects it.
        value = std::min<long long>(value * 10 + (text[i] - '0'), 1'000'000'000LL);
    }
    return negative ? -value : value;
}

}  // namespace

// Touches the disk as well as building a path, so both load_config_checked and save_config call it
// inside a try block.
std::filesystem::path get_config_path()
{
    std::string why;
    const auto home = platform::user_home_folder(&why);
    if (home.empty())
        throw std::filesystem::filesystem_error(why, std::make_error_code(std::errc::no_such_file_or_directory));
    const auto dir = home / CONFIG_DIR_NAME;
    // Private to the user; when that fails, the system's own error (filesystem_error) says why.
    if (!platform::create_private_folder(dir))
        std::filesystem::create_directories(dir);
    return dir / CONFIG_FILE_NAME;
}

// Each inner pair becomes a key and its value, and ordered_json keeps this sequence, which is
// therefore the key order of the saved file. coerce_config overwrites or fills these entries in
// place, so a key has to be listed here to hold its position.
AppConfig default_config()
{
    return AppConfig{
        {"version", CONFIG_VERSION},
        {"selected_adapters", ordered_json::array()},
        {"socks_port", DEFAULT_SOCKS_PORT},
        {"http_port", DEFAULT_HTTP_PORT},
        {"run_mode", "tun"},
        {"routing_rules", ordered_json::array()},
        {"dns_server", DEFAULT_DNS_SERVER},
        {"doh_provider", DEFAULT_DOH_PROVIDER},
        {"blocked_domain_bypass", false},
        {"blocked_domain_expiry", true},
        {"weighted_scheduler", false},
        {"nic_bandwidth_limits", ordered_json::object()},
    };
}

// Each accepted type is first reduced to a long long, then one range check at the end decides.
// 8080, 8080.9 and "8080" all give 8080; 0, 70000, true-or-false lists and null show the other
// side, except that a plain true counts as port 1.
int coerce_port(const ordered_json& value, int fallback)
{
    std::optional<long long> port;
    if (value.is_boolean()) {
        port = value.get<bool>() ? 1 : 0;
    } else if (value.is_number_integer()) {
        // Clamping to bounds that are themselves invalid ports keeps a bad value bad: 70000 stays
        // 70000 and -500 becomes -1, and both end in the fallback.
        port = std::clamp<long long>(value.get<long long>(), -1, 1'000'000);
    } else if (value.is_number_unsigned()) {
        port = static_cast<long long>(std::min<unsigned long long>(value.get<unsigned long long>(), 1'000'000));
    } else if (value.is_number_float()) {
        const double d = value.get<double>();
        // Infinity and NaN leave `port` empty. The clamp comes before the cast because converting
        // a double outside the range of long long is undefined.
        if (std::isfinite(d))
            port = static_cast<long long>(std::clamp(std::trunc(d), -1.0, 1'000'000.0));
    } else if (value.is_string()) {
        port = parse_decimal(value.get<std::string>());
    }
    if (port && *port >= 1 && *port <= 65534)
        return static_cast<int>(*port);
    return fallback;
}

// Text is true unless it is blank or one of the four listed words, so "off" and " No " are false
// while "on" and "2" are true. Null, lists, objects and absent members give the fallback.
bool coerce_bool(const ordered_json& value, bool fallback)
{
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_number())
        return value.get<double>() != 0.0;
    if (value.is_string()) {
        const std::string word = ascii_lower(strip_whitespace(value.get<std::string>()));
        return !(word.empty() || word == "0" || word == "false" || word == "no" || word == "off");
    }
    return fallback;
}

// Surrounding blanks are tolerated, so a caller that stores the value has to strip it again, as
// coerce_config does for dns_server.
bool is_valid_ipv4(const ordered_json& value)
{
    return value.is_string() && platform::is_canonical_ipv4(strip_whitespace(value.get<std::string>()));
}

bool looks_mojibake(const std::string& value)
{
    // U+FFFD, 浠, 缃, å, ç, Ã: the marks of aliases that older builds stored garbled.
    static constexpr const char* marks[] = {"\xEF\xBF\xBD", "\xE6\xB5\xA0", "\xE7\xBC\x83",
                                            "\xC3\xA5", "\xC3\xA7", "\xC3\x83"};
    // The search works on UTF-8 bytes and one mark anywhere is enough; coerce_config then leaves
    // out the whole name.
    return std::any_of(std::begin(marks), std::end(marks),
                       [&](const char* m) { return value.find(m) != std::string::npos; });
}

// Copies only the keys named below, so unknown keys vanish and the version stays the one from
// default_config. It does not change `raw` and reports nothing about what it replaced;
// load_config_checked calls unusable_value beforehand for that.
AppConfig coerce_config(const ordered_json& raw)
{
    AppConfig config = default_config();
    if (!raw.is_object())
        return config;

    if (const auto& adapters = member(raw, "selected_adapters"); adapters.is_array()) {
        for (const auto& item : adapters) {
            if (item.is_null())
                continue;
            // An entry that is not text is kept in its JSON form, so the number 12 becomes the
            // name "12". Order and repeated names are preserved.
            std::string name = strip_whitespace(as_text(item));
            if (!name.empty() && !looks_mojibake(name))
                config["selected_adapters"].push_back(std::move(name));
        }
    }
    config["socks_port"] = coerce_port(member(raw, "socks_port"), DEFAULT_SOCKS_PORT);
    config["http_port"] = coerce_port(member(raw, "http_port"), DEFAULT_HTTP_PORT);

    static constexpr const char* run_modes[] = {"proxy", "tun"};
    // An absent key leaves the default in place, while a stored value of the wrong type or an
    // unknown word is replaced by "tun".
    if (const auto& mode = member(raw, "run_mode"); !mode.is_discarded())
        config["run_mode"] = pick_word(mode, run_modes, "tun");

    if (const auto& rules = member(raw, "routing_rules"); rules.is_array()) {
        // Rules are copied as they stand, with no check of their fields and no limit on their
        // number; load_config_checked cuts the list before calling.
        for (const auto& rule : rules)
            if (rule.is_object())
                config["routing_rules"].push_back(rule);
    }

    if (const auto& dns = member(raw, "dns_server"); !dns.is_discarded())
        config["dns_server"] = is_valid_ipv4(dns) ? strip_whitespace(dns.get<std::string>()) : DEFAULT_DNS_SERVER;
    if (const auto& doh = member(raw, "doh_provider"); !doh.is_discarded())
        config["doh_provider"] = pick_word(doh, VALID_DOH_PROVIDERS, DEFAULT_DOH_PROVIDER);

    // The discarded test separates an absent switch from a stored one. Both routes give `fallback`
    // when no usable value exists, which is why each call repeats the default of its key.
    const auto set_switch = [&](const char* key, bool fallback) {
        const auto& v = member(raw, key);
        config[key] = v.is_discarded() ? fallback : coerce_bool(v, fallback);
    };
    set_switch("blocked_domain_bypass", false);
    set_switch("blocked_domain_expiry", true);
    set_switch("weighted_scheduler", false);

    if (const auto& limits = member(raw, "nic_bandwidth_limits"); limits.is_object()) {
        for (auto it = limits.begin(); it != limits.end(); ++it) {
            // Limits are whole numbers from 1 to 100 and anything that truncates to zero or less
            // is left out: 250.7 becomes 100, 42.9 becomes 42, 0.5 and -3 disappear. NaN is
            // skipped before the arithmetic.
            const auto number = number_value(it.value());
            if (it.key().empty() || !number || std::isnan(*number))
                continue;
            const double whole = std::trunc(*number);
            // The minimum is taken while the value is still a double, so the cast to int cannot
            // overflow on a huge number.
            if (whole > 0)
                config["nic_bandwidth_limits"][it.key()] = static_cast<int>(std::min(whole, 100.0));
        }
    }
    return config;
}

// Starts from the defaults and the outcome `missing`, and each later step changes only what it has
// learned. An early return therefore hands back a usable record.
ConfigLoad load_config_checked()
{
    ConfigLoad load{default_config(), ConfigFileOutcome::missing, {}, {}, {}};
    try {
        load.file = get_config_path();
    } catch (const std::exception& e) {
        logger().warning(std::string("无法定位配置目录，使用默认配置: ") + e.what());
        load.reason = e.what();
        return load;
    }
    // Keeps a file the program cannot take whole; `notice` says why.
    const auto keep_aside = [&](StoredFileNotice notice) {
        std::string why;
        load.aside = keep_damaged_file(load.file, &why);
        if (load.aside.empty()) {
            logger().warning("无法另存损坏的配置文件，本次运行不会覆盖它: " + why);
            load.outcome = ConfigFileOutcome::left_unread;
            post_stored_file_notice({StoredFileNotice::Kind::left_unread, load.file, {}, why, 0});
            return;
        }
        logger().warning("已将无法使用的配置文件另存为: " + load.aside.string());
        load.outcome = ConfigFileOutcome::moved_aside;
        notice.file = load.file;
        notice.aside = load.aside;
        post_stored_file_notice(std::move(notice));
    };
    try {
        const StoredFileRead read =
            read_stored_file(load.file, platform::MAX_SETTINGS_FILE_BYTES, StoredLink::follow_own);
        switch (read.result) {
        case StoredFileRead::Result::missing:
            logger().info("配置文件不存在，使用默认配置");
            return load;
        // An unreadable file may be perfectly good, so it is marked and left in place instead of
        // being moved aside like a damaged one.
        case StoredFileRead::Result::unreadable:
            logger().warning("读取配置文件失败（IO/权限），已回退默认配置: " + read.why);
            mark_unread(load.file);
            load.outcome = ConfigFileOutcome::left_unread;
            load.reason = read.why;
            post_stored_file_notice({StoredFileNotice::Kind::left_unread, load.file, {}, read.why, 0});
            return load;
        case StoredFileRead::Result::damaged:
            // A FIFO, a device or a huge file where the settings belong.
            logger().warning("配置文件损坏（非法 JSON），已回退默认配置: " + read.why);
            load.reason = read.why;
            keep_aside({StoredFileNotice::Kind::moved_aside, {}, {}, read.why, 0});
            return load;
        case StoredFileRead::Result::text:
            break;
        }
        ordered_json raw;
        // This inner try separates bad JSON, which moves the file aside, from other exceptions,
        // which the outer handler treats as a file not taken.
        try {
            // A byte-order mark makes the text something other than plain JSON.
            if (read.text.rfind("\xEF\xBB\xBF", 0) == 0)
                throw std::invalid_argument("unexpected UTF-8 byte-order mark at the start of the file");
            raw = parse_json_bounded(read.text);
        } catch (const std::exception& e) {
            logger().warning(std::string("配置文件损坏（非法 JSON），已回退默认配置: ") + e.what());
            load.reason = e.what();
            keep_aside({StoredFileNotice::Kind::moved_aside, {}, {}, e.what(), 0});
            return load;
        }

        // Checked on the raw JSON, because after coercion the unusable value is already replaced
        // by a default.
        const std::string unusable = unusable_value(raw);
        if (!unusable.empty())
            logger().warning("配置文件含有无法使用的值，已保留可用部分: " + unusable);
        bool over_limit = false;
        // find returns end() for JSON that is not an object, so this is valid for a top-level list
        // too. The surplus is erased before coercion, leaving the first MAX_ROUTING_RULES rules in
        // their order.
        if (auto rules = raw.find("routing_rules"); rules != raw.end() && rules->is_array() &&
                                                      rules->size() > MAX_ROUTING_RULES) {
            logger().warning("配置文件中的分流规则超过上限，只使用前 " + std::to_string(MAX_ROUTING_RULES) + " 条");
            rules->erase(rules->begin() + static_cast<std::ptrdiff_t>(MAX_ROUTING_RULES), rules->end());
            over_limit = true;
        }
        if (over_limit || !unusable.empty()) {
            // The usable part is taken before the file is moved. When both problems occur, the
            // rule limit supplies the reason and the notice kind, and the other one appears only
            // in the log.
            load.config = coerce_config(raw);
            load.reason = over_limit ? "more than " + std::to_string(MAX_ROUTING_RULES) + " routing rules" : unusable;
            keep_aside({over_limit ? StoredFileNotice::Kind::over_limit : StoredFileNotice::Kind::moved_aside, {}, {},
                        load.reason, over_limit ? MAX_ROUTING_RULES : 0});
            return load;
        }
        load.config = coerce_config(raw);
        load.outcome = ConfigFileOutcome::loaded;
        logger().info("成功加载配置: " + load.file.string());
        return load;
    } catch (const std::exception& e) {
        logger().warning(std::string("加载配置发生未知异常，已回退默认配置: ") + e.what());
        load.config = default_config();
        load.reason = e.what();
        // An outcome of moved_aside or left_unread was settled before the exception and is kept.
        // `loaded` can occur here because the success log line runs after it is set and may throw,
        // for instance while converting the path to text; the record then goes back to the
        // defaults.
        if (load.outcome == ConfigFileOutcome::missing || load.outcome == ConfigFileOutcome::loaded) {
            // Whatever went wrong, a file that was not taken is not written over.
            mark_unread(load.file);
            load.outcome = ConfigFileOutcome::left_unread;
            post_stored_file_notice({StoredFileNotice::Kind::left_unread, load.file, {}, e.what(), 0});
        }
    }
    return load;
}

AppConfig load_config()
{
    return load_config_checked().config;
}

bool save_config(const ordered_json& config)
{
    try {
        // Works on a coerced copy, so the caller's object keeps its values even where the file
        // receives defaults or clamped numbers.
        AppConfig record = coerce_config(config);
        record["version"] = CONFIG_VERSION;
        const auto path = get_config_path();
        std::string refused;
        // This must come before the write: it is what stops a save from replacing a file that
        // loading had to leave unread. It uses the same link rule as the read.
        if (!may_replace_stored_file(path, &refused, StoredLink::follow_own))
            throw IoError(refused);
        JsonStyle style;
        style.indent = 2;
        style.crlf = true;
        std::string why;
        if (!write_stored_file(path, dump_json(record, style), &why))
            throw IoError(why);
        logger().info("配置已保存: " + path.string());
        // Reached only after write_stored_file reports success; each failure is logged by one of
        // the handlers below and ends in false.
        return true;
    } catch (const std::filesystem::filesystem_error& e) {
        // The two specific handlers precede std::exception, which is a base of both and would
        // otherwise catch them first.
        logger().warning(std::string("保存配置失败（IO/权限）: ") + e.what());
    } catch (const IoError& e) {
        logger().warning(std::string("保存配置失败（IO/权限）: ") + e.what());
    } catch (const std::exception& e) {
        logger().warning(std::string("保存配置发生未知异常: ") + e.what());
    }
    return false;
}

}  // namespace brinova

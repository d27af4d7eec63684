/*
 * Checks a parsed routing-rules backup and rebuilds it as a flat list with one process name per
 * rule. parse_routing_rules_backup first finds the list, then takes the rules in order through
 * shape, outbound and names; a fault leaves as an exception, so no partial list reaches the
 * caller. The name helpers work on trimmed text: process_name_allowed decides whether a name is
 * acceptable, process_name_key whether two names mean the same program.
 */
#include "utils/routing_backup.h"

#include "utils/text_util.h"

#include <QList>
#include <QString>

#include <cmath>
#include <set>

namespace brinova {

namespace {

using Kind = RoutingBackupError::Kind;

[[noreturn]] void fail(Kind kind, const std::string& message, size_t index = 0)
{
    throw RoutingBackupError(kind, message, index);
}

std::string at_index(const char* what, size_t n) { return std::string(what) + std::to_string(n); }

// A whole number as the version field may give it; 0 when it does not convert.
long long version_number(const ordered_json* v)
{
    if (!v || v->is_null())
        return 0;
    if (v->is_boolean())
        return v->get<bool>() ? 1 : 0;
    if (v->is_number_integer())
        return v->get<long long>();
    if (v->is_number_unsigned())
        return static_cast<long long>(std::min<unsigned long long>(v->get<unsigned long long>(), 1ULL << 62));
    if (v->is_number_float()) {
        const double d = v->get<double>();
        // NaN, infinity and magnitudes from 1e18 up give 0, because casting a double outside the
        // range of long long is undefined. Within range the fraction is dropped, so 1.0 reads as
        // 1.
        return std::isfinite(d) && std::fabs(d) < 1e18 ? static_cast<long long>(std::trunc(d)) : 0;
    }
    if (v->is_string()) {
        const std::string s = strip_whitespace(v->get<std::string>());
        size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
        // Empty text and a lone sign stop here, since no digit follows. The limit of 18 characters
        // keeps std::stoll from overflowing; " +1 " is stripped to "+1" and reads as 1.
        if (i == s.size() || s.size() > 18)
            return 0;
        for (size_t k = i; k < s.size(); ++k)
            if (s[k] < '0' || s[k] > '9')
                return 0;
        return std::stoll(s);
    }
    return 0;
}

// The text of a name or outbound entry: a false value is empty, a string is
// itself, anything else its compact JSON text; then trimmed.
std::string entry_text(const ordered_json& v)
{
    // null, false and 0 become empty text, which the outbound and name checks then refuse. The
    // number 5 becomes "5".
    if (is_falsy(v))
        return {};
    return strip_whitespace(v.is_string() ? v.get<std::string>() : v.dump());
}

bool outbound_allowed(const std::string& tag)
{
    // The prefix alone is refused: "nic_" has 4 characters, and at least one must follow it.
    return tag == "aggregation" || tag == "direct" || (tag.size() > 4 && tag.compare(0, 4, "nic_") == 0);
}

}  // namespace

RoutingRulesLimitError::RoutingRulesLimitError()
    : RoutingBackupError(Kind::too_many, "more than " + std::to_string(MAX_ROUTING_RULES) + " rules")
{
}

bool is_falsy(const ordered_json& v)
{
    if (v.is_null())
        return true;
    if (v.is_boolean())
        return !v.get<bool>();
    // Integers and floats are both compared as double, so 0, 0.0 and -0.0 all count as false.
    if (v.is_number())
        return v.get<double>() == 0.0;
    if (v.is_string() || v.is_array() || v.is_object())
        return v.empty();
    return false;
}

QString trimmed_process_name(const QString& name)
{
    return QString::fromStdString(strip_whitespace(name.toStdString()));
}

bool process_name_allowed(const QString& name)
{
    const QString trimmed = trimmed_process_name(name);
    // Characters as the user counts them: a character outside the BMP is one.
    if (trimmed.isEmpty() || trimmed.toUcs4().size() > 260)
        return false;
    // With separators and the colon barred, a rule names a bare executable: "game.exe" passes,
    // "C:\\game.exe" does not.
    return !(trimmed.contains(u'/') || trimmed.contains(u'\\') || trimmed.contains(u':') || trimmed.contains(QChar(0)));
}

std::string invalid_process_name_message(size_t n)
{
    return at_index("invalid process name at index ", n);
}

// Qt folds one character at a time; the common multi-character fold of full
// case folding (sharp s to "ss") is added so "STRASSE" and "straße" meet.
QString process_name_key(const QString& name)
{
    QString folded = trimmed_process_name(name).toCaseFolded();
    folded.replace(QChar(0x00DF), QStringLiteral("ss"));
    folded.replace(QChar(0x1E9E), QStringLiteral("ss"));
    return folded;
}

ordered_json parse_routing_rules_backup(const ordered_json& payload)
{
    // Points into the payload without copying it, and stays null when no known key holds the
    // rules; that case is refused below as not a list.
    const ordered_json* rules = nullptr;
    if (payload.is_array()) {
        rules = &payload;
    } else if (payload.is_object()) {
        const auto fmt = payload.find("format");
        // A missing or null format marks an untagged object, such as a configuration file, and its
        // version is then not looked at. A tag that is present must match exactly.
        const bool tagged = fmt != payload.end() && !fmt->is_null();
        if (tagged && !(fmt->is_string() && fmt->get<std::string>() == ROUTING_BACKUP_FORMAT))
            fail(Kind::format, "unsupported backup format");
        if (tagged) {
            const auto ver = payload.find("version");
            if (version_number(ver == payload.end() ? nullptr : &*ver) != ROUTING_BACKUP_VERSION)
                fail(Kind::version, "unsupported backup version");
        }
        // "rules" wins over "routing_rules" even when it is not a list; the second key is then not
        // tried.
        if (const auto r = payload.find("rules"); r != payload.end())
            rules = &*r;
        else if (const auto rr = payload.find("routing_rules"); rr != payload.end())
            rules = &*rr;
    }
    if (!rules || !rules->is_array())
        fail(Kind::not_a_list, "rules must be a list");

    ordered_json result = ordered_json::array();
    // Shared by the whole backup, so a name repeated inside one rule is dropped just like one
    // repeated in a later rule.
    std::set<QString> seen;
    size_t n = 0;
    for (const auto& rule : *rules) {
        ++n;
        if (!rule.is_object())
            fail(Kind::invalid_rule, at_index("invalid rule at index ", n), n);
        ordered_json names = ordered_json::array();
        if (const auto pn = rule.find("process_name"); pn != rule.end())
            names = pn->is_string() ? ordered_json::array({*pn}) : *pn;
        if (!names.is_array() || names.empty())
            fail(Kind::missing_name, at_index("missing process name at index ", n), n);
        // Only a rule with no outbound key gets this default. A key holding null or false turns
        // into empty text and is refused.
        std::string outbound = "aggregation";
        if (const auto ob = rule.find("outbound"); ob != rule.end())
            outbound = entry_text(*ob);
        if (!outbound_allowed(outbound))
            fail(Kind::invalid_outbound, at_index("invalid outbound at index ", n), n);
        for (const auto& entry : names) {
            // A number or true is taken as its text; a list or an object would
            // come back as its JSON text, a name nobody gave.
            if (entry.is_array() || entry.is_object())
                fail(Kind::invalid_name, invalid_process_name_message(n), n);
            const std::string name = entry_text(entry);
            const QString qname = QString::fromStdString(name);
            if (!process_name_allowed(qname))
                fail(Kind::invalid_name, invalid_process_name_message(n), n);
            const QString folded = process_name_key(qname);
            // A duplicate is skipped without an error and does not count towards the limit. With
            // "Game.exe" to direct followed by "game.EXE" to aggregation, only the first is kept.
            if (!seen.insert(folded).second)
                continue;
            ordered_json out;
            out["process_name"] = ordered_json::array({name});
            out["outbound"] = outbound;
            result.push_back(std::move(out));
            // Counts output entries, not input rules: a rule with three new names adds three.
            // Tested after the push, so exactly 10,000 pass and the next distinct name throws.
            if (result.size() > MAX_ROUTING_RULES)
                throw RoutingRulesLimitError();
        }
    }
    return result;
}

}  // namespace brinova

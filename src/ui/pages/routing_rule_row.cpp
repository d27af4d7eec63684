/*
 * Builds the outbound choices for a routing rule and the alias list behind them. adapter_aliases()
 * reduces scan records or JSON to trimmed alias texts, outbound_entries() turns those into text
 * and tag pairs, and fill_outbound_combo() loads the pairs into a combo. Nothing is kept between
 * calls, so a caller passes the current aliases and the row's tag each time.
 */
#include "ui/pages/routing_rule_row.h"

#include "ui/i18n.h"
#include "ui/kit/combo_box.h"
#include "utils/network_utils.h"

#include <QSignalBlocker>

#include <algorithm>

namespace brinova {

namespace {

const QString kAggregation = QStringLiteral("aggregation");
const QString kDirect = QStringLiteral("direct");
const QString kNicPrefix = QStringLiteral("nic_");

}  // namespace

QList<OutboundEntry> outbound_entries(const QStringList& aliases, const QString& current)
{
    QList<OutboundEntry> entries{{tr(QStringLiteral("routing_outbound_aggregation")), kAggregation}};
    for (const QString& alias : aliases)
        entries.append({alias, kNicPrefix + alias});
    // With aliases {"Ethernet"} and current "nic_Wi-Fi" no entry matches, so {"Wi-Fi",
    // "nic_Wi-Fi"} is added; without it the combo would fall back to aggregation and the rule's
    // choice would be lost.
    if (current.startsWith(kNicPrefix)) {
        const bool listed = std::any_of(entries.cbegin(), entries.cend(), [&](const OutboundEntry& e) { return e.data == current; });
        if (!listed)
            entries.append({current.mid(kNicPrefix.size()), current});
    }
    entries.append({tr(QStringLiteral("routing_outbound_direct")), kDirect});
    return entries;
}

void fill_outbound_combo(kit::ComboBox* combo, const QStringList& aliases, const QString& current)
{
    const QSignalBlocker blocker(combo);
    combo->clear();
    for (const OutboundEntry& e : outbound_entries(aliases, current))
        combo->addItem(e.text, e.data);
    const int at = combo->findData(current);
    combo->setCurrentIndex(at >= 0 ? at : 0);
}

QString json_text(const ordered_json& value)
{
    if (value.is_null())
        return {};
    // dump() would put quotes around a string, so a string is taken directly; the number 5 becomes
    // "5".
    return QString::fromStdString(value.is_string() ? value.get<std::string>() : value.dump());
}

namespace {

void add_alias(QStringList& aliases, const QString& alias)
{
    const QString trimmed = alias.trimmed();
    // The comparison is case-sensitive: "LAN" and "lan" both stay, while " LAN " repeats "LAN".
    if (!trimmed.isEmpty() && !aliases.contains(trimmed))
        aliases.append(trimmed);
}

}  // namespace

QStringList adapter_aliases(const std::vector<AdapterInfo>& adapters)
{
    QStringList aliases;
    for (const AdapterInfo& adapter : adapters)
        add_alias(aliases, QString::fromStdString(adapter.alias));
    return aliases;
}

QStringList adapter_aliases(const ordered_json& adapters)
{
    QStringList aliases;
    if (!adapters.is_array())
        return aliases;
    for (const ordered_json& item : adapters) {
        QString alias;
        if (item.is_object()) {
            const auto text_of = [&](const char* key) {
                const auto it = item.find(key);
                return it == item.end() ? QString() : json_text(*it);
            };
            alias = text_of("alias");
            // A missing, null or empty alias arrives here as empty text and gives way to the name.
            if (alias.isEmpty())
                alias = text_of("name");
        } else {
            alias = json_text(item);
        }
        add_alias(aliases, alias);
    }
    return aliases;
}

bool code_point_less(const QString& a, const QString& b)
{
    // UTF-8 byte order is code point order.
    return a.toUtf8() < b.toUtf8();
}

}  // namespace brinova

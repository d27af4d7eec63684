#pragma once

#include "utils/json_writer.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <vector>

namespace brinova::kit {
class ComboBox;
}

namespace brinova {

struct AdapterInfo;

// One entry of a rule's outbound combo: what it shows and the tag it stands for.
struct OutboundEntry {
    QString text;
    QString data;
    bool operator==(const OutboundEntry&) const = default;
};

// The entries of an outbound combo, in order: aggregation, one "nic_<alias>"
// per alias, the row's own "nic_" tag when no alias carries it (so a rule whose
// adapter has gone keeps it), then direct. Fixed texts in the current language.
QList<OutboundEntry> outbound_entries(const QStringList& aliases, const QString& current);

// Refills `combo` with outbound_entries() and selects `current` (the first
// entry when no entry carries it), with its signals blocked throughout.
void fill_outbound_combo(kit::ComboBox* combo, const QStringList& aliases, const QString& current);

// The aliases that the outbound combos offer, from adapter records in their
// text form ("alias", else "name"), plain values or scanned adapters:
// trimmed, blanks and exact repeats dropped, in order of first appearance.
QStringList adapter_aliases(const ordered_json& adapters);
QStringList adapter_aliases(const std::vector<AdapterInfo>& adapters);

// The text form of a JSON value read from a rule or record: a string as it
// stands, null as the empty text, anything else its compact JSON text.
QString json_text(const ordered_json& value);

// Orders two rule keys by Unicode code point (UTF-16 order differs above U+D7FF).
bool code_point_less(const QString& a, const QString& b);

}  // namespace brinova

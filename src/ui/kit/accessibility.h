#pragma once

#include <QString>

class QWidget;

namespace brinova::kit {

// Installs the kit's accessibility interfaces (painted controls, the table with
// cell widgets, alerts, dialogs). Kit widgets call it themselves; calling it
// again does nothing.
void installKitAccessibility();

// The text that names `widget` for assistive technology when it has no name of
// its own: its accessible name, else a label whose buddy it is, else its tooltip.
QString kitLabelFor(const QWidget* widget);

}  // namespace brinova::kit

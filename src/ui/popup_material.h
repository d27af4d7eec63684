#pragma once

#include <optional>

class QWidget;

namespace brinova {

// Gives one of the program's popups (message box or small dialog) the window
// material the user chose, in the current light or dark theme. The surface is
// `surface` when given, else the centre frame of a kit mask dialog, else the
// dialog itself. `enabled` unset reads `mica_enabled` (default true) from the
// interface settings. The material state is fixed here: later switches do not
// reach an open popup. Refreshes at once and once more on the next event-loop
// turn. Returns `dialog`.
QWidget* apply_mica_popup(QWidget* dialog, QWidget* surface = nullptr, std::optional<bool> enabled = std::nullopt);

// Re-applies the style of a prepared popup in the current theme; a null or
// unprepared dialog is left as it is. Never reports a failure.
void refresh_mica_popup(QWidget* dialog);

}  // namespace brinova

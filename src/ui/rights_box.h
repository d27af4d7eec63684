#pragma once

#include <functional>
#include <memory>

class QMessageBox;

namespace brinova {

// The boxes of a start without administrator rights (root, or the network
// capabilities): what is missing and what to do, in the interface language.
enum class RightsBox {
    needed,             // the rights are missing and could not be asked for
    needed_source_run,  // the same for a run from the source tree: root, or the README's install
    refused,            // the system's authorization prompt was refused or dismissed
    source_run,         // a run from the source tree: ask for them now?
};

// The box, not yet shown: no parent, the standard icon of its kind; the
// source-run box offers OK (the default) and Cancel, the others OK.
std::unique_ptr<QMessageBox> make_rights_box(RightsBox box);

// Shows `box` modally: true when the user chose OK on the source-run box.
bool show_rights_box(RightsBox box);

// A start without the rights, to its end: says so on standard output and in a
// box, asks for the rights through `elevate` where that may help (true when the
// request was made: the new instance then takes over), and returns the exit
// code, 1. `refused_before`: this start follows a refused request.
int refuse_start_without_rights(bool packaged, bool refused_before, const std::function<bool()>& elevate);

}  // namespace brinova

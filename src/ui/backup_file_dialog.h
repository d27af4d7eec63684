#pragma once

#include <QFileDialog>
#include <QString>

#include <memory>

class QWidget;

namespace brinova {

// Where the routing-rule backup dialogs start: the user's documents folder as
// the desktop names it (XDG user dirs) when that folder exists, else the home
// folder; run as root for the desktop's user, that user's. Never the program's
// own folder.
QString backup_start_folder();

// The backup's save or open dialog, not yet shown: Qt's own dialog, so that it
// speaks the interface language like the rest of the window (a desktop portal
// would speak the session's). `start` is a folder, or a file path to propose.
std::unique_ptr<QFileDialog> make_backup_file_dialog(QWidget* parent, const QString& caption, const QString& start,
                                                     const QString& filter, QFileDialog::AcceptMode mode);

// Runs that dialog modally; the chosen path, or "" when cancelled.
QString ask_backup_file(QWidget* parent, const QString& caption, const QString& start, const QString& filter,
                        QFileDialog::AcceptMode mode);

}  // namespace brinova

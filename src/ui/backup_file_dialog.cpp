#include "ui/backup_file_dialog.h"

#include "platform/desktop_user_files.h"
#include "platform/user_home.h"
#include "ui/kit/style.h"
#include "ui/kit/theme.h"

#include <QPalette>
#include <QFileInfo>
#include <QStandardPaths>

namespace brinova {

namespace {

// Qt's dialog draws with a palette; the kit's theme gives it the window's colours.
QPalette theme_palette()
{
    const kit::KitColors c = kit::kit_colors();
    const bool dark = kit::isDarkTheme();
    const QColor base = dark ? QColor(43, 43, 43) : QColor(255, 255, 255);
    QPalette p;
    p.setColor(QPalette::Window, c.window);
    p.setColor(QPalette::WindowText, c.text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, dark ? QColor(50, 50, 50) : QColor(245, 245, 245));
    p.setColor(QPalette::Text, c.text);
    p.setColor(QPalette::PlaceholderText, c.text_secondary);
    p.setColor(QPalette::Button, dark ? QColor(55, 55, 55) : QColor(251, 251, 251));
    p.setColor(QPalette::ButtonText, c.text);
    p.setColor(QPalette::ToolTipBase, base);
    p.setColor(QPalette::ToolTipText, c.text);
    p.setColor(QPalette::Highlight, c.accent);
    p.setColor(QPalette::HighlightedText, c.on_accent);
    p.setColor(QPalette::Light, dark ? QColor(80, 80, 80) : QColor(255, 255, 255));
    p.setColor(QPalette::Midlight, dark ? QColor(65, 65, 65) : QColor(227, 227, 227));
    p.setColor(QPalette::Mid, dark ? QColor(50, 50, 50) : QColor(160, 160, 160));
    p.setColor(QPalette::Dark, dark ? QColor(25, 25, 25) : QColor(120, 120, 120));
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, c.text_disabled);
    return p;
}

}  // namespace

QString backup_start_folder()
{
    // Run as root for the desktop's user, what they export is theirs: their
    // documents folder, not root's.
    if (const auto theirs = platform::acted_for_user_documents_folder(); !theirs.empty())
        return QString::fromStdString(theirs.string());
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // The desktop may name a documents folder that was never made: the dialog
    // would then fall back to the working directory, the program's own folder.
    if (!documents.isEmpty() && QFileInfo(documents).isDir())
        return documents;
    // The account database's answer when the program holds rights, never
    // whatever $HOME its caller set.
    return QString::fromStdString(platform::user_home_folder().string());
}

std::unique_ptr<QFileDialog> make_backup_file_dialog(QWidget* parent, const QString& caption, const QString& start,
                                                     const QString& filter, QFileDialog::AcceptMode mode)
{
    auto dialog = std::make_unique<QFileDialog>(parent, caption);
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setPalette(theme_palette());
    dialog->setAcceptMode(mode);
    dialog->setFileMode(mode == QFileDialog::AcceptSave ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    dialog->setNameFilter(filter);
    const QFileInfo info(start);
    if (info.isDir()) {
        dialog->setDirectory(start);
    } else {
        dialog->setDirectory(info.absolutePath());
        dialog->selectFile(info.fileName());
    }
    return dialog;
}

QString ask_backup_file(QWidget* parent, const QString& caption, const QString& start, const QString& filter,
                        QFileDialog::AcceptMode mode)
{
    const auto dialog = make_backup_file_dialog(parent, caption, start, filter, mode);
    if (dialog->exec() != QDialog::Accepted || dialog->selectedFiles().isEmpty())
        return {};
    return dialog->selectedFiles().front();
}

}  // namespace brinova

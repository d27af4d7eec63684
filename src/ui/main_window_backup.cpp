// Routing rules: kept in step with the routing page, and exported to or
// imported from a backup file the user picks.
#include "ui/main_window.h"

#include "app/settings.h"
#include "ui/backup_file_dialog.h"
#include "ui/i18n.h"
#include "ui/kit/mask_dialog.h"
#include "ui/kit/push_button.h"
#include "ui/pages/routing_page.h"
#include "app/user_messages.h"
#include "utils/routing_backup.h"
#include "utils/routing_backup_file.h"

#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QThread>

#include <memory>

namespace brinova {

kit::MessageBox* MainWindow::_make_confirm_box(const QString& title, const QString& content, const QString& yes_text)
{
    // The window is the box's parent, so a box nobody deletes lives until the window goes;
    // deleting it earlier is fine, as it then leaves its parent's list.
    auto* box = new kit::MessageBox(title, content, this);
    box->yesButton->setText(yes_text);
    box->cancelButton->setText(brinova::tr(QStringLiteral("routing_dialog_cancel")));
    _apply_popup_material(box);
    return box;
}

bool MainWindow::_confirm(const QString& title, const QString& content, const QString& yes_text)
{
    // Deletes the box on return; otherwise each question asked would leave a hidden child behind.
    // exec() runs an event loop of its own, so other slots of the window can run while the
    // question is open. Closing the box in a way other than accepting counts as no.
    std::unique_ptr<kit::MessageBox> box(_make_confirm_box(title, content, yes_text));
    return box->exec() == QDialog::Accepted;
}

void MainWindow::on_routing_rules_changed()
{
    // The rules are stored before the controller is told, so the settings already hold the new
    // ones when it reacts.
    _settings->set_routing_rules(routing_page->get_rules());
    _persist_config();
    _controller->on_routing_rules_changed();
}

namespace {

// Runs `work` on a short-lived thread of `owner`'s and hands its result to
// `done` on `owner`'s thread, queued; nothing when `owner` is gone by then.
template <class Result, class Work, class Done>
void run_off_gui_thread(QObject* owner, Work work, Done done)
{
    // Shared by both lambdas, so it outlives whichever ends first. It needs no lock: the worker
    // writes it before the thread finishes, and `done` reads it only after that. Result must be
    // default-constructible.
    auto result = std::make_shared<Result>();
    // `work` runs on the new thread, so it must not touch widgets, and it must not let an
    // exception out, as nothing here catches one.
    QThread* thread = QThread::create([result, work = std::move(work)]() mutable { *result = work(); });
    // Parenting makes the thread visible to the window's shutdown, which collects its child
    // threads. Parent and child must belong to the same thread, so call this from the owner's.
    thread->setParent(owner);
    QObject::connect(thread, &QThread::finished, owner, [thread, result, done = std::move(done)]() mutable {
        thread->deleteLater();
        done(std::move(*result));
    });
    thread->start();
}

}  // namespace

void MainWindow::_with_backup_start_folder(std::function<void(const QString&)> then)
{
    // Run as root for the desktop's user, finding their documents folder reads
    // their files as them, in a child process.
    if (_backup_busy)
        return;
    // Set before the lookup starts, so a second click during it is dropped by the test above.
    _backup_busy = true;
    run_off_gui_thread<QString>(
        this, [] { return backup_start_folder(); },
        [this, then = std::move(then)](QString folder) {
            // `then` shows its dialogs and returns when they are closed. If the user cancelled or
            // an import ended, the act is over and the flag is cleared; if an export has begun
            // writing, _export_writing is set and the flag stays up until the write reports back.
            then(folder);
            if (!_export_writing)
                _backup_busy = false;
        });
}

void MainWindow::on_export_routing_rules()
{
    _with_backup_start_folder([this](const QString& folder) { _export_routing_rules_from(folder); });
}

void MainWindow::_export_routing_rules_from(const QString& start_folder)
{
    const QString caption = brinova::tr(QStringLiteral("routing_export_title"));
    const QString proposed = QDir(start_folder).filePath(QStringLiteral("brinova-routing-rules.json"));
    const QString filter = brinova::tr(QStringLiteral("routing_backup_file_filter"));
    const QString chosen = _ask_export_path ? _ask_export_path(this, caption, proposed, filter)
                                            : ask_backup_file(this, caption, proposed, filter, QFileDialog::AcceptSave);
    // Cancelled: _export_writing is still false, so the caller clears _backup_busy.
    if (chosen.isEmpty())
        return;

    const QString target = routing_backup_target(chosen);
    // The dialog asked about the name it returned, not about the one with
    // ".json" put in its place: a file of that name is replaced only on a yes.
    if (target != chosen && QFileInfo::exists(target) &&
        !_confirm(brinova::tr(QStringLiteral("routing_export_overwrite_title")),
                  brinova::tr(QStringLiteral("routing_export_overwrite_content"),
                              {{QStringLiteral("name"), QDir::toNativeSeparators(target)}}),
                  brinova::tr(QStringLiteral("routing_export_overwrite_confirm"))))
        return;

    // Rules and time are copied here, on the interface thread, and captured by value; an edit made
    // during the write does not reach the file.
    const ordered_json rules = routing_page->get_rules();
    const QDateTime now = QDateTime::currentDateTime();
    BackupWriter write = _write_export ? _write_export : BackupWriter(write_routing_backup);
    struct Outcome {
        bool written = false;
        QString error;
    };
    // Written as the desktop's user when root acts for them: a child process.
    _export_writing = true;
    run_off_gui_thread<Outcome>(
        this,
        [write, target, rules, now] {
            Outcome outcome;
            outcome.written = write(target, rules, now, &outcome.error);
            return outcome;
        },
        [this, target, count = static_cast<qlonglong>(rules.size())](const Outcome& outcome) {
            // Both flags drop before the outcome is looked at, so a failed export also leaves the
            // way free for the next backup act.
            _export_writing = false;
            _backup_busy = false;
            if (!outcome.written) {
                // The log line names the target path; the message shown to the user carries the
                // error and advice instead.
                append_log(QStringLiteral("[分流规则] 导出失败: ") + target + QStringLiteral(": ") + outcome.error,
                           true);
                show_error(with_advice(brinova::tr(QStringLiteral("routing_export_failed"),
                                                   {{QStringLiteral("error"), outcome.error}}),
                                       brinova::tr(QStringLiteral("routing_export_cannot_write"))));
                return;
            }
            // A note of the user's own act: the session log keeps no such line.
            _controller->record_log(QStringLiteral("[分流规则] 已导出 ") + QString::number(count) +
                                        QStringLiteral(" 条规则: ") + target,
                                    false);
            show_success(brinova::tr(QStringLiteral("routing_export_success"), {{QStringLiteral("count"), count}}));
        });
}

void MainWindow::on_import_routing_rules()
{
    _with_backup_start_folder([this](const QString& folder) { _import_routing_rules_from(folder); });
}

void MainWindow::_import_routing_rules_from(const QString& start)
{
    // Everything from here on runs inside `then`, so _backup_busy holds until the last dialog is
    // closed.
    const QString caption = brinova::tr(QStringLiteral("routing_import_title"));
    const QString filter = brinova::tr(QStringLiteral("routing_backup_file_filter"));
    const QString path = _ask_import_path ? _ask_import_path(this, caption, start, filter)
                                          : ask_backup_file(this, caption, start, filter, QFileDialog::AcceptOpen);
    if (path.isEmpty())
        return;

    ordered_json rules;
    try {
        // Read before the question is asked: the question can then give the number of rules, and a
        // file that cannot be read changes nothing.
        rules = read_routing_backup(path);
    } catch (const std::exception& e) {
        append_log(QStringLiteral("[分流规则] 导入失败: ") + path + QStringLiteral(": ") + QString::fromUtf8(e.what()), true);
        show_error(routing_import_error_text(e));
        return;
    }
    const auto count = static_cast<qlonglong>(rules.size());
    // Up to here the current rules are untouched, so a no simply leaves them as they are.
    if (!_confirm(brinova::tr(QStringLiteral("routing_import_confirm_title")),
                  brinova::tr(QStringLiteral("routing_import_confirm_content"), {{QStringLiteral("count"), count}}),
                  brinova::tr(QStringLiteral("routing_import_confirm"))))
        return;

    // The page must be loaded first, because on_routing_rules_changed() reads the rules back from
    // it to store them; the other way round the old rules would be stored again.
    routing_page->load_rules(rules);
    on_routing_rules_changed();
    // The count is the number of entries read from the file, taken before the page loaded them.
    _controller->record_log(QStringLiteral("[分流规则] 已导入 ") + QString::number(count) + QStringLiteral(" 条规则: ") + path,
                            false);
    show_success(brinova::tr(QStringLiteral("routing_import_success"), {{QStringLiteral("count"), count}}));
}

}  // namespace brinova

// Routing rules: kept in step with the routing page, and exported to or
// imported from a backup file the user picks.
#include "ui/main_window.h"

#include "app/settings.h"
#include "ui/i18n.h"
#include "ui/kit/mask_dialog.h"
#include "ui/kit/push_button.h"
#include "ui/pages/routing_page.h"
#include "utils/routing_backup.h"
#include "utils/routing_backup_file.h"

#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>

#include <memory>

namespace brinova {

namespace {

QString documents_folder()
{
    return QDir::home().filePath(QStringLiteral("Documents"));
}

}  // namespace

kit::MessageBox* MainWindow::_make_confirm_box(const QString& title, const QString& content, const QString& yes_text)
{
    auto* box = new kit::MessageBox(title, content, this);
    box->yesButton->setText(yes_text);
    box->cancelButton->setText(brinova::tr(QStringLiteral("routing_dialog_cancel")));
    _apply_popup_material(box);
    return box;
}

bool MainWindow::_confirm(const QString& title, const QString& content, const QString& yes_text)
{
    std::unique_ptr<kit::MessageBox> box(_make_confirm_box(title, content, yes_text));
    return box->exec() == QDialog::Accepted;
}

void MainWindow::on_routing_rules_changed()
{
    _settings->set_routing_rules(routing_page->get_rules());
    _persist_config();
    _controller->on_routing_rules_changed();
}

void MainWindow::on_export_routing_rules()
{
    const QString caption = brinova::tr(QStringLiteral("routing_export_title"));
    const QString proposed = QDir(documents_folder()).filePath(QStringLiteral("brinova-routing-rules.json"));
    const QString filter = brinova::tr(QStringLiteral("routing_backup_file_filter"));
    const QString chosen = _ask_export_path ? _ask_export_path(this, caption, proposed, filter)
                                            : QFileDialog::getSaveFileName(this, caption, proposed, filter);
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

    const ordered_json rules = routing_page->get_rules();
    QString error;
    if (!write_routing_backup(target, rules, QDateTime::currentDateTime(), &error)) {
        show_error(brinova::tr(QStringLiteral("routing_export_failed"), {{QStringLiteral("error"), error}}));
        return;
    }
    const auto count = static_cast<qlonglong>(rules.size());
    append_log(QStringLiteral("[分流规则] 已导出 ") + QString::number(count) + QStringLiteral(" 条规则: ") + target);
    show_success(brinova::tr(QStringLiteral("routing_export_success"), {{QStringLiteral("count"), count}}));
}

void MainWindow::on_import_routing_rules()
{
    const QString caption = brinova::tr(QStringLiteral("routing_import_title"));
    const QString filter = brinova::tr(QStringLiteral("routing_backup_file_filter"));
    const QString path = _ask_import_path ? _ask_import_path(this, caption, documents_folder(), filter)
                                          : QFileDialog::getOpenFileName(this, caption, documents_folder(), filter);
    if (path.isEmpty())
        return;

    ordered_json rules;
    try {
        rules = read_routing_backup(path);
    } catch (const RoutingRulesLimitError&) {
        show_error(brinova::tr(QStringLiteral("routing_import_too_many"),
                               {{QStringLiteral("limit"), static_cast<qulonglong>(MAX_ROUTING_RULES)}}));
        return;
    } catch (const std::exception& e) {
        show_error(brinova::tr(QStringLiteral("routing_import_failed"), {{QStringLiteral("error"), QString::fromUtf8(e.what())}}));
        return;
    }
    const auto count = static_cast<qlonglong>(rules.size());
    if (!_confirm(brinova::tr(QStringLiteral("routing_import_confirm_title")),
                  brinova::tr(QStringLiteral("routing_import_confirm_content"), {{QStringLiteral("count"), count}}),
                  brinova::tr(QStringLiteral("routing_import_confirm"))))
        return;

    routing_page->load_rules(rules);
    on_routing_rules_changed();
    append_log(QStringLiteral("[分流规则] 已导入 ") + QString::number(count) + QStringLiteral(" 条规则: ") + path);
    show_success(brinova::tr(QStringLiteral("routing_import_success"), {{QStringLiteral("count"), count}}));
}

}  // namespace brinova

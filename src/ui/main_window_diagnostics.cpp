// The network check: the selected adapters are probed one after the other on
// a worker thread; each result reaches the check page, the home page's health
// badge and the acceleration log as it arrives.
#include "ui/main_window.h"

#include "app/user_messages.h"
#include "ui/diagnostic_worker.h"
#include "ui/i18n.h"
#include "ui/pages/home_page.h"
#include "ui/pages/tools_page.h"

#include <QStringList>

namespace brinova {

void MainWindow::on_diagnose_clicked()
{
    if (diag_worker && diag_worker->isRunning())
        return;
    std::vector<SelectedNic> selection = get_selected_adapters();
    if (selection.empty()) {
        show_warning(brinova::tr(QStringLiteral("diag_no_selection")));
        return;
    }
    tools_page->begin_running();
    QStringList names;
    for (const SelectedNic& nic : selection)
        names << QString::fromStdString(nic.name);
    // A health check is no part of an acceleration session: the log keeps no such line.
    _controller->record_log(
        brinova::tr(QStringLiteral("diag_running"), {{QStringLiteral("name"), names.join(QStringLiteral(", "))}}), false);

    // A child of the window, so its shutdown waits for a running check (and
    // never destroys one still running); each worker frees itself when done.
    auto* worker = new DiagnosticWorker(std::move(selection), QString::fromLatin1(DEFAULT_TARGET_IP), this);
    diag_worker = worker;
    connect(worker, &DiagnosticWorker::result_ready, this, &MainWindow::on_diag_result, Qt::QueuedConnection);
    connect(worker, &DiagnosticWorker::all_finished, this, &MainWindow::on_diag_finished, Qt::QueuedConnection);
    connect(worker, &DiagnosticWorker::diag_error, this, &MainWindow::on_diag_error, Qt::QueuedConnection);
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start();
}

void MainWindow::on_diag_result(const DiagnosticResult& result)
{
    tools_page->add_result(result);
    const QString name = QString::fromStdString(result.name);
    const QString status = result.status.empty() ? QStringLiteral("unavailable") : QString::fromStdString(result.status);
    home_page->update_health(name, status);
    _controller->record_window_log(
        QStringLiteral("log_diag_result"),
        {{QStringLiteral("name"), name},
         {QStringLiteral("status"), brinova::tr(QStringLiteral("diag_status_") + status)},
         {QStringLiteral("loss_label"), brinova::tr(QStringLiteral("diag_metric_loss"))},
         {QStringLiteral("loss"), static_cast<qlonglong>(result.loss_rate)},
         {QStringLiteral("jitter_label"), brinova::tr(QStringLiteral("diag_metric_jitter"))},
         {QStringLiteral("jitter"), static_cast<qlonglong>(result.jitter_ms)}});
}

void MainWindow::on_diag_finished()
{
    tools_page->end_running();
    if (diag_worker) {
        if (diag_worker->isRunning())
            diag_worker->wait(2000);
        diag_worker = nullptr;
    }
}

void MainWindow::on_diag_error(const QString& message)
{
    tools_page->end_running();
    _controller->record_log(QStringLiteral("[体检] ") + message, true);
    show_error(with_advice(message, brinova::tr(QStringLiteral("diag_failed"))));
    diag_worker = nullptr;
}

}  // namespace brinova

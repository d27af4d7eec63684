/*
 * Runs the probes on the worker's own thread: run drives a private event loop until the _run_all
 * coroutine ends. Each adapter yields one result_ready, even when its probe throws a standard
 * exception. A run ends with all_finished, or with diag_error if an error escapes the coroutine or
 * the loop.
 */
#include "ui/diagnostic_worker.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <exception>
#include <utility>

namespace brinova {

DiagnosticWorker::DiagnosticWorker(std::vector<SelectedNic> adapters, QString target_ip, QObject* parent)
    : QThread(parent), _adapters(std::move(adapters)), _target_ip(target_ip.toStdString())
{
    // The signals carry this type from the worker thread to receivers on another one, and a queued
    // connection needs it registered.
    qRegisterMetaType<brinova::DiagnosticResult>("brinova::DiagnosticResult");
}

asio::awaitable<DiagnosticResult> DiagnosticWorker::probe(std::string src_ip, std::string target_ip)
{
    DiagnosticResult result = co_await run_diagnostic(std::move(src_ip), std::move(target_ip));
    co_return result;
}

std::vector<ConfigurationCheck> DiagnosticWorker::checks_for(const SelectedNic& adapter, const DiagnosticResult& result)
{
    return build_configuration_checks(adapter, result);
}

asio::awaitable<void> DiagnosticWorker::_run_all()
{
    for (const SelectedNic& adapter : _adapters) {
        DiagnosticResult record;
        bool probed = false;
        std::string failure;
        try {
            record = co_await probe(adapter.ip, _target_ip);
            probed = true;
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (!probed) {
            // A probe that throws still gives this adapter its card.
            record = DiagnosticResult{};
            record.status = "unavailable";
            record.loss_rate = 100;
            record.avg_latency_ms = 0;
            record.jitter_ms = 0;
            record.src_ip = adapter.ip;
            record.note = failure;
        }
        record.name = !adapter.name.empty() ? adapter.name : adapter.ip;
        record.ip = adapter.ip;
        // The name and address are filled in first, so the checks see the complete record, also
        // for a failed probe.
        record.checks = checks_for(adapter, record);
        emit result_ready(record);
    }
    emit all_finished();
}

void DiagnosticWorker::run()
{
    try {
        asio::io_context loop(1);
        std::exception_ptr failure;
        // An exception that leaves the coroutine, such as one from checks_for, arrives here as a
        // pointer; it is kept until the loop has stopped and then rethrown below.
        asio::co_spawn(loop, _run_all(), [&failure](std::exception_ptr e) { failure = e; });
        try {
            loop.run();
        } catch (...) {
            failure = std::current_exception();
        }
        // The loop is closed (destroyed) before the error is reported.
        if (failure)
            std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        emit diag_error(QString::fromStdString(e.what()));
    } catch (...) {
        emit diag_error(QStringLiteral("unknown error"));
    }
}

}  // namespace brinova

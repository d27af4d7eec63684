#pragma once

#include "utils/diagnostic_runner.h"
#include "utils/shared_types.h"

#include <QMetaType>
#include <QString>
#include <QThread>

#include <asio/awaitable.hpp>

#include <string>
#include <vector>

Q_DECLARE_METATYPE(brinova::DiagnosticResult)

namespace brinova {

// One network check: probes the given adapters one after the other on an event
// loop of its own and reports each result (with the adapter's name, address and
// configuration checks) as soon as it is known. A new worker runs each check.
class DiagnosticWorker : public QThread {
    Q_OBJECT
public:
    explicit DiagnosticWorker(std::vector<SelectedNic> adapters, QString target_ip = QString::fromLatin1(DEFAULT_TARGET_IP),
                              QObject* parent = nullptr);

    // Probes every adapter in order, emitting result_ready after each one.
    asio::awaitable<void> _run_all();

    const std::vector<SelectedNic>& adapters() const { return _adapters; }

signals:
    void result_ready(const brinova::DiagnosticResult& result);
    void all_finished();
    void diag_error(const QString& message);

protected:
    void run() override;
    // The probe of one source address; the real probe program by default.
    virtual asio::awaitable<DiagnosticResult> probe(std::string src_ip, std::string target_ip);
    // The configuration checks of one adapter's result.
    virtual std::vector<ConfigurationCheck> checks_for(const SelectedNic& adapter, const DiagnosticResult& result);

private:
    std::vector<SelectedNic> _adapters;
    std::string _target_ip;
};

}  // namespace brinova

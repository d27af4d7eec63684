/*
 * Runs one route query on its own thread and stores the answer under a mutex for another thread to
 * read.
 */
#include "app/tun_preflight_worker.h"

#include "utils/system_queries.h"

namespace brinova {

TunPreflightWorker::TunPreflightWorker(int generation, std::vector<SelectedNic> selected_nics, QObject* parent,
                                       Query query)
    : QThread(parent), _generation(generation), _selected_nics(std::move(selected_nics)), _query(std::move(query))
{
}

std::string TunPreflightWorker::foreign_tun() const
{
    std::lock_guard lock(_mutex);
    return _foreign_tun;
}

void TunPreflightWorker::run()
{
    if (_cancelled)
        return;
    std::string found = _query ? _query() : detect_foreign_tun_default_route();
    // A cancel does not interrupt the query; one that lands during it is noticed here and the
    // answer is dropped.
    if (_cancelled)
        return;
    std::lock_guard lock(_mutex);
    _foreign_tun = std::move(found);
}

}  // namespace brinova

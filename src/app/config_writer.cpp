#include "app/config_writer.h"

#include <exception>

namespace brinova {

ConfigWriter::ConfigWriter(Write write)
    : _write(std::move(write)),
      _thread([this] { run(); })
{
}

ConfigWriter::~ConfigWriter()
{
    {
        const std::lock_guard lock(_mutex);
        _ending = true;
    }
    _wake.notify_all();
    _thread.join();
}

void ConfigWriter::post(AppConfig record)
{
    {
        const std::lock_guard lock(_mutex);
        _waiting = std::move(record);
    }
    _wake.notify_all();
}

std::optional<bool> ConfigWriter::write_now_if_idle(const AppConfig& record)
{
    {
        std::unique_lock lock(_mutex);
        if (_writing || _waiting) {
            // Written after the one under way, in place of any older one waiting.
            _waiting = record;
            lock.unlock();
            _wake.notify_all();
            return std::nullopt;
        }
        _writing = true;
    }
    bool written = false;
    try {
        written = _write(record);
    } catch (const std::exception&) {
        written = false;
    }
    {
        const std::lock_guard lock(_mutex);
        _writing = false;
    }
    _wake.notify_all();
    return written;
}

bool ConfigWriter::idle() const
{
    const std::lock_guard lock(_mutex);
    return !_writing && !_waiting;
}

void ConfigWriter::run()
{
    std::unique_lock lock(_mutex);
    for (;;) {
        _wake.wait(lock, [this] { return (_waiting && !_writing) || (_ending && !_writing); });
        if (!_waiting)
            return;  // ending, and everything is written
        AppConfig record = std::move(*_waiting);
        _waiting.reset();
        _writing = true;
        lock.unlock();
        try {
            _write(record);
        } catch (const std::exception&) {
            // save_config has said why in the log.
        }
        lock.lock();
        _writing = false;
    }
}

}  // namespace brinova

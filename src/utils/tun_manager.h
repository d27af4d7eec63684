#pragma once

#include "utils/engine_runtime.h"
#include "utils/tun_cleanup.h"

#include <QString>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brinova {

namespace platform {
class ChildPipe;
class ChildProcess;
}  // namespace platform

inline constexpr std::string_view TUN_INTERFACE_NAME = TUN_CLEANUP_INTERFACE_NAME;

// Supervises one run of sing-box in TUN mode on its own thread and loop: has it
// check the configuration file, clears what earlier runs left behind, starts
// `sing-box run`, reports `started_ok` once it has stayed alive for
// STARTUP_STABLE_DELAY, forwards its output to log_signal line by line, and at
// the end terminates it and removes the TUN interface's default routes.
// One object serves one run; build a new one for every start.
class TunManager : public EngineRuntime {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds KILL_TIMEOUT{1000};
    static constexpr std::chrono::milliseconds STARTUP_STABLE_DELAY{1500};
    static constexpr std::chrono::milliseconds CHECK_TIMEOUT{10000};
    static constexpr std::chrono::milliseconds DRAIN_TIMEOUT{1500};
    // A longer line of sing-box output is cut to this many bytes.
    static constexpr std::size_t MAX_LINE_BYTES = 65536;

    // `config_path` is made absolute against the current working directory now.
    explicit TunManager(const QString& config_path, QObject* parent = nullptr);
    ~TunManager() override;

    // The sing-box executable to run and to sweep for leftovers; by default the
    // bundled one (get_singbox_path()). Set before start().
    void set_singbox_path(const std::filesystem::path& path);

    // Synchronous clean-up on the calling thread, whatever the supervisor is
    // doing: ends every process of our sing-box executable (5 s), removes the
    // TUN interface's default routes (5 s) and the interface itself (10 s).
    // Never fails; touches no field the supervisor uses.
    void force_kill();

    QString config_path() const { return QString::fromStdString(_config_path.string()); }

protected:
    asio::awaitable<void> _serve() override;
    void _on_loop_closing(std::size_t index) override;
    NoticeKind _stopped_kind() const override;
    NoticeKind _crash_kind() const override;

private:
    std::optional<std::filesystem::path> _resolve_singbox() const;
    std::vector<std::string> _run_arguments() const;
    std::vector<std::string> _check_arguments() const;

    asio::awaitable<bool> _validate_config(const std::filesystem::path& exe);
    asio::awaitable<void> _pump_stream(platform::ChildPipe* stream, QString name);
    asio::awaitable<void> _drain_log_tasks(std::vector<TaskId> tasks);
    asio::awaitable<void> _cancel_reader_tasks();
    asio::awaitable<void> _terminate_process();
    asio::awaitable<std::optional<int>> _wait_exit(std::chrono::milliseconds limit);
    asio::awaitable<int> _wait_exit_forever();
    asio::awaitable<void> _sleep(std::chrono::milliseconds delay);

    asio::awaitable<void> _preflight_cleanup_singbox();
    asio::awaitable<void> _cleanup_tun_adapter();
    void _taskkill_singbox() const;
    void _cleanup_routes() const;
    void _force_cleanup_tun_adapter() const;

    void _emit_line(const QString& name, std::string& line);

    const std::filesystem::path _config_path;
    std::optional<std::filesystem::path> _singbox_override;
    // The singbox executable this run uses; fixed before the thread starts.
    std::filesystem::path _sweep_exe;

    // Supervisor thread only.
    std::unique_ptr<platform::ChildProcess> _proc;
    std::unique_ptr<platform::ChildPipe> _stdout_pipe;
    std::unique_ptr<platform::ChildPipe> _stderr_pipe;
    std::vector<TaskId> _reader_tasks;
};

}  // namespace brinova

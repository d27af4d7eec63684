/*
 * Supervises a sing-box child in TUN mode on the engine's loop. _serve takes a session through its
 * checks, the removal of leftovers, the spawn, the wait for a stop or an exit, and the teardown.
 * Meanwhile two reader tasks turn the child's output into notices, using pipes that this object
 * owns and that must outlive them. Blocking work goes to the engine's worker pool in closures that
 * own their data. force_kill stands apart from this path: it runs on the caller's thread and finds
 * processes by executable path, not through _proc.
 */
#include "utils/tun_manager.h"

#include "platform/child_process.h"
#include "platform/process.h"
#include "utils/singbox_config.h"
#include "utils/text_decode.h"
#include "utils/text_util.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <cstring>
#include <functional>
#include <system_error>

namespace brinova {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

static_assert(singbox_config::TUN_INTERFACE_NAME == TUN_INTERFACE_NAME,
              "the configuration names the interface the clean-up looks for");

namespace {

constexpr auto PREFLIGHT_KILL_LIMIT = 5s;
constexpr auto ADAPTER_LIMIT = 12s;
constexpr auto ADAPTER_PAUSE = 500ms;
constexpr auto TASKKILL_LIMIT = 5s;
constexpr auto ROUTES_LIMIT = 5s;
constexpr auto FORCE_ADAPTER_LIMIT = 10s;
constexpr auto READER_PAUSE = 50ms;
constexpr TaskGroup PUMP_GROUP = 1;

QString qs(const std::string& s)
{
    return QString::fromStdString(s);
}

// Makes the path independent of the working directory: sing-box runs in its own folder, where a
// relative configuration path would point elsewhere. If that fails, the path is kept as given.
std::filesystem::path absolute_path(const QString& path)
{
    std::error_code ec;
    const std::filesystem::path p(path.toStdString());
    auto abs = std::filesystem::absolute(p, ec);
    return ec ? p : abs;
}

// The last `count` characters (code points) of `text`.
QString last_characters(const QString& text, qsizetype count)
{
    // Counting in UCS-4 keeps a surrogate pair from being split. With 600 code points and a count
    // of 500, the copy starts at index 100.
    const auto ucs4 = text.toUcs4();
    if (ucs4.size() <= count)
        return text;
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(ucs4.constData()) + (ucs4.size() - count), count);
}

// One clean-up call on the engine's worker pool. An error of the call is a
// failed outcome; a cancellation passes on.
asio::awaitable<TunCleanupOutcome> run_cleanup(EngineRuntime& engine, std::function<TunCleanupOutcome()> call)
{
    TunCleanupOutcome outcome;
    try {
        outcome = co_await engine.run_blocking(std::move(call));
    } catch (const std::system_error& e) {
        // A cancellation must not become a failed outcome: callers treat those as harmless and
        // _serve would carry on towards the spawn. This handler also has to precede the
        // std::exception one, which would catch the same object.
        if (e.code() == asio::error::operation_aborted)
            throw;
        outcome.status = TunCleanupOutcome::Status::failed;
        outcome.error = e.what();
    } catch (const std::exception& e) {
        outcome.status = TunCleanupOutcome::Status::failed;
        outcome.error = e.what();
    }
    co_return outcome;
}

}  // namespace

TunManager::TunManager(const QString& config_path, QObject* parent)
    : EngineRuntime(parent), _config_path(absolute_path(config_path)), _sweep_exe(bundled_singbox_path())
{
}

TunManager::~TunManager()
{
    // The thread uses the members below; it must end before they go.
    _halt_thread();
}

// Sets both the file to run and the file whose processes are swept, so the clean-up follows the
// executable in use and leaves the bundled one alone. The engine's thread reads both members
// without a lock, so call this before the engine starts.
void TunManager::set_singbox_path(const std::filesystem::path& path)
{
    _singbox_override = path;
    _sweep_exe = path;
}

NoticeKind TunManager::_stopped_kind() const
{
    return NoticeKind::tun_stopped;
}

NoticeKind TunManager::_crash_kind() const
{
    return NoticeKind::tun_crashed;
}

// An override that is not a regular file gives nullopt; there is no fall back to the bundled
// executable.
std::optional<std::filesystem::path> TunManager::_resolve_singbox() const
{
    if (!_singbox_override)
        return get_singbox_path();
    std::error_code ec;
    if (std::filesystem::is_regular_file(*_singbox_override, ec))
        return _singbox_override;
    return std::nullopt;
}

void TunManager::_on_loop_closing(std::size_t)
{
    // The pipes are loop objects; the child itself (already ended, or left to
    // force_kill) stays until the object goes.
    _stdout_pipe.reset();
    _stderr_pipe.reset();
}

// The timer lives on the awaiting coroutine's executor. Cancelling the wait throws
// operation_aborted, which the callers let pass.
asio::awaitable<void> TunManager::_sleep(std::chrono::milliseconds delay)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<std::optional<int>> TunManager::_wait_exit(std::chrono::milliseconds limit)
{
    // Whichever side finishes first cancels the other. The result comes from poll, not from the
    // winner, so an exit right at the limit still counts; nullopt means the child is still
    // running.
    co_await (_proc->wait_exit() || _sleep(limit));
    co_return _proc->poll();
}

asio::awaitable<int> TunManager::_wait_exit_forever()
{
    co_return co_await _proc->wait_exit();
}

// Runs one session. Returning before the spawn leaves no child or pipe to undo. The stop request
// is tested again after each slow step, because a stop that arrives during a clean-up must not be
// followed by a spawn.
asio::awaitable<void> TunManager::_serve()
{
    if (stop_requested())
        co_return;

    const auto exe = _resolve_singbox();
    if (!exe) {
        // The file looked for, with its full path, so the user knows where it belongs.
        std::error_code path_ec;
        const auto wanted = std::filesystem::absolute(_singbox_override.value_or(bundled_singbox_path()), path_ec);
        notify(EngineNotice(NoticeKind::tun_singbox_missing, {{"path", wanted.string()}}));
        co_return;
    }
    std::error_code ec;
    if (!std::filesystem::is_regular_file(_config_path, ec)) {
        notify(EngineNotice(NoticeKind::tun_config_missing, {{"path", _config_path.string()}}));
        co_return;
    }
    // The check comes before any clean-up, so a rejected configuration ends the session without
    // killing a process or removing an interface.
    if (!co_await _validate_config(*exe))
        co_return;
    if (stop_requested())
        co_return;

    const auto work_dir = exe->parent_path();
    // Leftover processes go before the interface, which one of them may still hold open.
    co_await _preflight_cleanup_singbox();
    if (stop_requested())
        co_return;
    co_await _cleanup_tun_adapter();
    if (stop_requested())
        co_return;

    // Spawn.
    std::string spawn_error;
    platform::ChildOptions options;
    options.working_directory = work_dir.string();
    _proc = platform::ChildProcess::spawn(exe->string(), _run_arguments(), options, &spawn_error);
    if (!_proc) {
        notify(EngineNotice(NoticeKind::tun_spawn_failed, {{"error", spawn_error}}));
        co_return;
    }
    const QString pid = QString::number(_proc->pid());
    notify(EngineNotice(NoticeKind::tun_kernel_spawned, {{"pid", pid.toStdString()}}));

    _stdout_pipe = _proc->take_stdout(executor());
    _stderr_pipe = _proc->take_stderr(executor());
    // The readers get raw pointers, so the pipes may only be reset once these tasks have ended.
    const TaskId stdout_task = spawn_task(_pump_stream(_stdout_pipe.get(), QStringLiteral("stdout")), PUMP_GROUP);
    const TaskId stderr_task = spawn_task(_pump_stream(_stderr_pipe.get(), QStringLiteral("stderr")), PUMP_GROUP);
    _reader_tasks = {stdout_task, stderr_task};

    // Readiness: the kernel must stay alive for the whole delay, with no stop
    // request. A stop or an exit seen at the same moment wins over readiness.
    co_await (wait_for_stop() || _wait_exit_forever() || _sleep(STARTUP_STABLE_DELAY));
    // The combined wait only says that something finished, so both conditions are read afresh.
    // Both can be true at once.
    bool stop_done = stop_event_set();
    bool exit_done = _proc->poll().has_value();
    if (!stop_done && !exit_done) {
        notify(EngineNotice(NoticeKind::tun_kernel_stable, {{"interface", std::string(TUN_INTERFACE_NAME)}}));
        Q_EMIT started_ok(QStringLiteral("pid=") + pid);
        co_await (wait_for_stop() || _wait_exit_forever());
        stop_done = stop_event_set();
        exit_done = _proc->poll().has_value();
    }

    // With both flags set, neither branch runs: a child that ends as the user stops it is not
    // reported as an unexpected exit.
    if (stop_done && !exit_done) {
        co_await _terminate_process();
        co_await _drain_log_tasks(_reader_tasks);  // (a braced list here trips g++ 12's coroutines)
    } else if (exit_done && !stop_done) {
        // sing-box's last lines (its fatal error) reach the log before the report.
        co_await _drain_log_tasks(_reader_tasks);
        // An exit with code 0 is not reported here, and -1 stands in when no code is known.
        const int code = _proc->exit_code().value_or(-1);
        if (code != 0)
            notify(EngineNotice(NoticeKind::tun_kernel_exited, {{"code", std::to_string(code)}}));
    }

    // Runs on every path after the spawn. If the child has already ended, this only closes the
    // pipes; if it survived the first attempt, the stages are tried again.
    co_await _terminate_process();
    co_await _cancel_reader_tasks();
    // The call owns what it uses: a stop may leave it running after the engine is gone.
    co_await run_blocking([] { remove_tun_default_routes(ROUTES_LIMIT); });
    _reader_tasks.clear();
}

std::vector<std::string> TunManager::_run_arguments() const
{
    return {"run", "-c", _config_path.string()};
}

std::vector<std::string> TunManager::_check_arguments() const
{
    return {"check", "--disable-color", "-c", _config_path.string()};
}

asio::awaitable<bool> TunManager::_validate_config(const std::filesystem::path& exe)
{
    const std::vector<std::string> args = _check_arguments();
    platform::ProcessOptions options;
    options.timeout = CHECK_TIMEOUT;
    options.working_directory = exe.parent_path().string();
    // Caps the captured output at 1 MiB.
    options.max_output_bytes = 1U << 20U;
    // Named first: g++ 12 mishandles a capturing lambda temporary passed straight into a coroutine.
    auto check = [program = exe.string(), args, options] { return platform::run_process(program, args, options); };
    const auto result = co_await run_blocking(std::move(check));

    if (result.timed_out) {
        notify(EngineNotice(NoticeKind::tun_check_timeout));
        co_return false;
    }
    if (!result.started) {
        notify(EngineNotice(NoticeKind::tun_check_unavailable, {{"error", result.error}}));
        co_return false;
    }
    if (result.exit_code == 0) {
        notify(EngineNotice(NoticeKind::tun_check_passed));
        co_return true;
    }
    // The error stream is preferred; standard output is used only when that is empty.
    const std::string& raw = !result.err.empty() ? result.err : result.out;
    const QString text = qs(strip_whitespace(decode_utf8_lossy(raw)));
    // A child ended by a signal is reported with the negated number, so signal 9 shows as -9.
    const int code = result.term_signal ? -result.term_signal : result.exit_code;
    notify(EngineNotice(NoticeKind::tun_check_failed,
                        {{"code", std::to_string(code)}, {"output", last_characters(text, 500).toStdString()}}));
    co_return false;
}

// Sends one line as a notice and empties the buffer for the next. Lines with nothing but white
// space are dropped, and leading blanks are kept. Bytes that are not UTF-8, such as a character
// split by the length cut, become U+FFFD.
void TunManager::_emit_line(const QString& name, std::string& line)
{
    const std::string trimmed = strip_trailing_whitespace(decode_utf8_lossy(line));
    line.clear();
    if (!trimmed.empty())
        notify(EngineNotice(NoticeKind::singbox_output, {{"stream", name.toStdString()}, {"line", trimmed}}));
}

// Splits the stream into lines across reads. If "ab" arrives and then "c\nd", the first read only
// fills the buffer; the second appends "c", emits "abc", sets pos to 2 and keeps "d" for later. A
// read error leaves this loop for the draining one below, while a cancellation ends the task.
asio::awaitable<void> TunManager::_pump_stream(platform::ChildPipe* stream, QString name)
{
    if (!stream)
        co_return;
    std::string line;
    bool cutting = false;  // inside a line already cut at MAX_LINE_BYTES
    std::array<char, 16384> buf{};
    try {
        for (;;) {
            const std::size_t n = co_await stream->read_some(asio::buffer(buf));
            // End of stream: a last line without a newline is still forwarded, unless its head was
            // already sent by the cut.
            if (n == 0) {
                if (!cutting)
                    _emit_line(name, line);
                co_return;
            }
            std::size_t pos = 0;
            while (pos < n) {
                const char* nl = static_cast<const char*>(std::memchr(buf.data() + pos, '\n', n - pos));
                const std::size_t end = nl ? static_cast<std::size_t>(nl - buf.data()) : n;
                if (!cutting) {
                    line.append(buf.data() + pos, end - pos);
                    if (line.size() > MAX_LINE_BYTES) {
                        // Cut, not fatal: the head is forwarded, the rest of
                        // that line is read and dropped.
                        line.resize(MAX_LINE_BYTES);
                        _emit_line(name, line);
                        notify(EngineNotice(NoticeKind::singbox_line_cut, {{"stream", name.toStdString()},
                                                                           {"limit", std::to_string(MAX_LINE_BYTES)}}));
                        // Stays set across reads until the next newline, so the dropped rest
                        // neither fills memory nor appears as a new line.
                        cutting = true;
                    }
                }
                if (nl) {
                    if (!cutting)
                        _emit_line(name, line);
                    line.clear();
                    cutting = false;
                    pos = end + 1;
                } else {
                    pos = n;
                }
            }
        }
    } catch (const std::system_error& e) {
        if (e.code() == asio::error::operation_aborted)
            co_return;  // cancelled: end quietly
        notify(EngineNotice(NoticeKind::singbox_read_failed, {{"stream", name.toStdString()}, {"error", e.what()}}));
    } catch (const std::exception& e) {
        notify(EngineNotice(NoticeKind::singbox_read_failed, {{"stream", name.toStdString()}, {"error", e.what()}}));
    }
    // The stream is no longer forwarded, but it keeps being drained so sing-box
    // never blocks on a full pipe (with strict routing that would stall the
    // machine's traffic).
    try {
        for (;;) {
            if (co_await stream->read_some(asio::buffer(buf)) == 0)
                co_return;
        }
    } catch (...) {
        co_return;
    }
}

asio::awaitable<void> TunManager::_drain_log_tasks(std::vector<TaskId> tasks)
{
    // Woken by each reader's end, within one shared limit.
    const auto deadline = std::chrono::steady_clock::now() + DRAIN_TIMEOUT;
    for (const TaskId id : tasks) {
        // Rounded up, because 0.4 ms left would otherwise become 0 and end the wait early. Time
        // spent on the first reader is taken from the second.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms || !co_await wait_task_ended(id, left))
            co_return;
    }
}

// Cancels the readers that outlived the drain. Ids that are 0 or already ended are skipped, and
// the short pause follows even when nothing had to be cancelled.
asio::awaitable<void> TunManager::_cancel_reader_tasks()
{
    std::vector<TaskId> running;
    for (const TaskId id : _reader_tasks)
        if (id != 0 && task_running(id))
            running.push_back(id);
    if (!running.empty())
        co_await cancel_tasks_with_timeout(running, 2s, QStringLiteral("sing-box 日志读取"));
    co_await _sleep(READER_PAUSE);
}

// Ends the child in stages: a polite request, then a kill, each given KILL_TIMEOUT, and last a
// sweep by executable path. It does nothing without a child and can be called again, since each
// stage is skipped once poll reports an exit.
asio::awaitable<void> TunManager::_terminate_process()
{
    if (!_proc)
        co_return;
    std::exception_ptr cancelled;
    try {
        if (!_proc->poll()) {
            bool ended = false;
            if (_proc->terminate()) {
                ended = (co_await _wait_exit(KILL_TIMEOUT)).has_value();
                if (!ended)
                    notify(EngineNotice(NoticeKind::tun_terminate_timeout));
            }
            // A request that found the child gone sends nothing and goes on to the forced stage.
            if (!ended) {
                // The child may have ended since the last look, and then there is nothing to kill.
                if (!_proc->poll())
                    _proc->kill();
                if (!(co_await _wait_exit(KILL_TIMEOUT)).has_value()) {
                    // Named, and owning its path: see the route clean-up above.
                    auto sweep = [exe = _sweep_exe] { kill_leftover_singbox(exe, TASKKILL_LIMIT); };
                    co_await run_blocking(std::move(sweep));
                }
            }
        }
    } catch (...) {
        // Held back so that the pipes are closed even when the wait is cancelled; it is rethrown
        // afterwards, so the caller still sees the cancellation.
        cancelled = std::current_exception();
    }
    if (_stdout_pipe)
        _stdout_pipe->close();
    if (_stderr_pipe)
        _stderr_pipe->close();
    if (cancelled)
        std::rethrow_exception(cancelled);
}

asio::awaitable<void> TunManager::_preflight_cleanup_singbox()
{
    notify(EngineNotice(NoticeKind::tun_leftover_sweep));
    const auto exe = _sweep_exe;
    std::function<TunCleanupOutcome()> sweep = [exe] { return kill_leftover_singbox(exe, PREFLIGHT_KILL_LIMIT); };
    const TunCleanupOutcome outcome = co_await run_cleanup(*this, std::move(sweep));
    // No outcome here stops the session: a timeout or failure is only reported, and _serve goes on
    // to the interface clean-up.
    switch (outcome.status) {
    case TunCleanupOutcome::Status::timed_out:
        notify(EngineNotice(NoticeKind::tun_leftover_sweep_timeout));
        co_return;
    case TunCleanupOutcome::Status::tool_missing:
    case TunCleanupOutcome::Status::failed:
        notify(EngineNotice(NoticeKind::tun_leftover_sweep_failed, {{"error", outcome.error}}));
        co_return;
    case TunCleanupOutcome::Status::done:
        break;
    }
    if (!outcome.out.empty())
        notify(EngineNotice(NoticeKind::tun_leftover_killed, {{"pids", outcome.out}}));
}

asio::awaitable<void> TunManager::_cleanup_tun_adapter()
{
    std::function<TunCleanupOutcome()> removal = [] { return remove_tun_adapter(ADAPTER_LIMIT); };
    const TunCleanupOutcome outcome = co_await run_cleanup(*this, std::move(removal));
    switch (outcome.status) {
    case TunCleanupOutcome::Status::timed_out:
        notify(EngineNotice(NoticeKind::tun_adapter_cleanup_timeout));
        co_return;
    case TunCleanupOutcome::Status::tool_missing:
        notify(EngineNotice(NoticeKind::tun_adapter_tool_missing));
        co_return;
    case TunCleanupOutcome::Status::failed:
        notify(EngineNotice(NoticeKind::tun_adapter_cleanup_failed, {{"error", outcome.error}}));
        co_return;
    case TunCleanupOutcome::Status::done:
        break;
    }
    // The tool's encoding is unknown, so its raw bytes are decoded before trimming. The line break
    // below is added only when there is text to show.
    const std::string tool_out = strip_whitespace(decode_process_output(outcome.out));
    notify(EngineNotice(outcome.removed ? NoticeKind::tun_adapter_removed : NoticeKind::tun_adapter_checked,
                        {{"interface", std::string(TUN_INTERFACE_NAME)},
                         {"output", tool_out.empty() ? std::string() : "\n" + tool_out}}));
    const std::string tool_err = strip_whitespace(decode_process_output(outcome.err));
    if (!tool_err.empty())
        notify(EngineNotice(NoticeKind::tun_adapter_tool_error, {{"output", tool_err}}));
    // Reached only when the clean-up call completed; after a timeout or failure the session goes
    // on without the pause.
    co_await _sleep(ADAPTER_PAUSE);
}

void TunManager::_taskkill_singbox() const
{
    kill_leftover_singbox(_sweep_exe, TASKKILL_LIMIT);
}

void TunManager::_cleanup_routes() const
{
    remove_tun_default_routes(ROUTES_LIMIT);
}

void TunManager::_force_cleanup_tun_adapter() const
{
    remove_tun_adapter(FORCE_ADAPTER_LIMIT);
}

// Blocks the calling thread; the limits add up to 20 s (5 + 5 + 10). The process goes first so
// that the routes and interface are not removed under a live sing-box. Outcomes are dropped, so
// the caller learns nothing of a failed step.
void TunManager::force_kill()
{
    _taskkill_singbox();
    _cleanup_routes();
    _force_cleanup_tun_adapter();
}

}  // namespace brinova

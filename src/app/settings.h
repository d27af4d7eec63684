#pragma once

#include "app/autostart_worker.h"
#include "utils/config_manager.h"
#include "utils/shared_types.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QThread>

#include <functional>
#include <memory>
#include <optional>

namespace brinova {

class ConfigWriter;

// The one store of what the user chose. It alone reads and writes config.json
// (through utils/config_manager: loaded once here, saved whole after every
// change) and Qt's settings file (organisation "Tevrandel", application
// "Brinova"). Pages and the window ask it and never touch either file.
//
// Every setter stores at once and then emits changed() with the key's name as
// the file spells it ("socks_port", "dns_server", "theme" ...). A config.json
// setter returns false when the file could not be written; the new value is
// kept in memory all the same, so the running program follows the user.
//
// config.json is written on the store's writer thread (ConfigWriter), never
// waited for: the rules and the selection, which change with every keystroke
// or step, are handed over once per turn of the event loop, however many
// changes that turn made; the other setters write at once when no write is
// under way and report the result (true when it had to be handed over). The
// newest record is always the last one written, and the store's end writes
// what still waits.
class Settings : public QObject {
    Q_OBJECT
public:
    explicit Settings(QObject* parent = nullptr, AutostartService autostart = {});
    // A start-at-logon call still under way is let go (its thread frees itself).
    ~Settings() override;

    // ---- config.json --------------------------------------------------------
    // The record as loaded and changed since, every value in range.
    const AppConfig& config() const { return _config; }
    QStringList selected_adapters() const;
    // Both ports come from here only; the Qt settings file keeps a copy that is
    // written with them and never read.
    int socks_port() const;
    int http_port() const;
    QString run_mode() const;
    ordered_json routing_rules() const;
    QString dns_server() const;
    QString doh_provider() const;
    bool blocked_domain_bypass() const;
    bool blocked_domain_expiry() const;
    bool weighted_scheduler() const;
    ScheduleWeights nic_bandwidth_limits() const;

    bool set_run_mode(const QString& mode);
    // Written later (see above): true, as nothing is known yet.
    bool set_routing_rules(ordered_json rules);
    bool set_ports(int socks, int http);
    bool set_dns_server(const QString& server);
    bool set_doh_provider(const QString& provider);
    // The process-wide blocked-domain tracker follows both switches at once and
    // stores its list.
    bool set_blocked_domain_bypass(bool enabled);
    bool set_blocked_domain_expiry(bool enabled);
    // What the home page shows: the checked adapters (stored sorted by
    // character code), the scheduler switch and, when rows are shown, their
    // weights (nothing keeps the stored ones). Written later, as the rules are.
    bool set_selection(const QStringList& aliases, bool weighted, const std::optional<ScheduleWeights>& weights);

    // ---- Qt's settings file -------------------------------------------------
    // The static readers serve code without a store at hand, on any thread
    // (the translation lookup reads the language for every text).
    // `language`, as stored ("zh" when nothing is).
    static QString stored_language();
    // The window texts' language: `ui/language`, else `language`; "zh" or "en".
    static QString window_language();
    // `theme` ("auto" when nothing is stored) and `mica_enabled` (true).
    static QString stored_theme();
    static bool stored_mica_enabled();
    // `close_behavior`: "tray" (the default) or whatever was stored.
    QString close_behavior() const;
    // `autostart` as last stored (false when nothing is); the system's own
    // answer comes from query_autostart().
    bool stored_autostart() const;

    // Both language keys, written and synced before changed("language").
    void set_language(const QString& code);
    // The same without a store at hand (the translation table's own setter).
    static void store_language(const QString& code);
    void set_theme(const QString& code);
    void set_mica_enabled(bool enabled);
    void set_close_behavior(const QString& behavior);

    // Start at logon is read and changed on a thread of the store's own, one
    // call at a time in the order asked; the answers come back queued.
    // Asks the system whether the program starts at logon: autostart_known.
    void query_autostart();
    // Asks the system to change it: autostart_set. Only a change it made is
    // stored under `autostart` (and announced by changed()) before that.
    void request_autostart(bool enabled);
    // The thread those calls run on; null until the first.
    QThread* autostart_thread() const { return _autostart_thread; }

    // ---- writing config.json ------------------------------------------------
    // Hands a record waiting for the next turn of the event loop over now.
    void hand_over_saves();
    // A change not yet on disk: waiting for its turn or for the writer.
    bool saves_pending() const;

signals:
    void changed(const QString& key);
    // The system's answer to query_autostart (false when it cannot tell).
    void autostart_known(bool enabled);
    // The answer to request_autostart: `done` when the system made the change.
    void autostart_set(bool enabled, bool done);

private:
    AutostartWorker* autostart_worker();
    void autostart_answered(bool enabled, bool done);

    // Writes the whole record; false (one log line from the writer) when it could not.
    bool save();
    // Hands the whole record to the writer at the next turn of the event loop.
    void save_later();
    bool store(const char* key, ordered_json value);

    AppConfig _config;
    AutostartService _autostart;
    std::unique_ptr<ConfigWriter> _writer;
    bool _save_scheduled = false;
    QPointer<QThread> _autostart_thread;
    AutostartWorker* _autostart_worker = nullptr;  // lives on _autostart_thread
};

}  // namespace brinova

/*
 * Holds the user's choices in memory and carries each change to one of two stores: the JSON record
 * `_config`, put on disk by the writer object, and Qt's settings file, opened anew for each
 * access. Readers of the record fall back to a default when a key is missing or its value has the
 * wrong type. Its setters change `_config` first, then save at once through store() or mark one
 * save for the next event loop turn, and then emit changed(). Start at logon runs apart, through a
 * worker on its own thread whose answers return queued.
 */
#include "app/settings.h"

#include "app/config_writer.h"
#include "app/thread_stop.h"
#include "platform/atomic_file.h"
#include "utils/autostart.h"
#include "utils/blocked_domain_tracker.h"

#include <QSettings>

#include <algorithm>
#include <exception>

namespace brinova {

namespace {

// QSettings cannot be copied; returning the temporary builds it directly in the caller, so each
// call has an object of its own and none is shared between threads.
QSettings qt_settings()
{
    return QSettings(QStringLiteral("Tevrandel"), QStringLiteral("Brinova"));
}

// Qt writes its settings file, and the folder it makes for it, with the
// default modes; they hold the user's choices, so like every file of ours they
// are kept to their owner (Qt's later saves keep the file's mode).
void sync_private(QSettings& settings)
{
    // The sync comes first, so that the file and its folder exist before their modes are changed.
    settings.sync();
    const std::filesystem::path file = settings.fileName().toStdString();
    platform::make_private(file.parent_path());
    platform::make_private(file);
}

// One interface setting into Qt's settings file.
void write_interface_setting(const QString& key, const QVariant& value)
{
    QSettings settings = qt_settings();
    settings.setValue(key, value);
    sync_private(settings);
}

// A value that is not a string, such as a number, counts as missing, so the conversion below
// cannot throw. An empty string is returned as it is.
QString text_of(const AppConfig& config, const char* key, const char* fallback)
{
    const auto found = config.find(key);
    if (found == config.end() || !found->is_string())
        return QString::fromUtf8(fallback);
    return QString::fromStdString(found->get<std::string>());
}

bool switch_of(const AppConfig& config, const char* key, bool fallback)
{
    const auto found = config.find(key);
    return found == config.end() ? fallback : coerce_bool(*found, fallback);
}

}  // namespace

Settings::Settings(QObject* parent, AutostartService autostart) : QObject(parent), _autostart(std::move(autostart))
{
    // Each call is filled in separately, so a caller may supply one and keep the system's version
    // of the other.
    if (!_autostart.is_enabled)
        _autostart.is_enabled = [] { return is_autostart_enabled(); };
    if (!_autostart.set_enabled)
        _autostart.set_enabled = [](bool on) { return brinova::set_autostart(on); };
    // Loaded before the tracker is set up, because both switches passed to it below are read from
    // `_config`.
    _config = load_config();
    _writer = std::make_unique<ConfigWriter>();
    BlockedDomainTracker& tracker = get_tracker();
    tracker.set_enabled(blocked_domain_bypass());
    tracker.set_use_expiry(blocked_domain_expiry());
}

Settings::~Settings()
{
    // The last change reaches the file: the writer writes it before it ends.
    hand_over_saves();
    // `_writer` is null from here on, and save(), hand_over_saves() and saves_pending() use it
    // unchecked, so none of them may run after this.
    _writer.reset();
    // The thread is a child of this object and would be deleted with it, so it is stopped first,
    // with up to 1000 ms to finish.
    if (_autostart_thread)
        stop_threads({_autostart_thread.data()}, 1000);
}

// ---- config.json ------------------------------------------------------------

QStringList Settings::selected_adapters() const
{
    QStringList aliases;
    // Anything but an array gives an empty list, and entries that are not strings are skipped.
    if (const auto found = _config.find("selected_adapters"); found != _config.end() && found->is_array()) {
        for (const auto& name : *found) {
            if (name.is_string())
                aliases << QString::fromStdString(name.get<std::string>());
        }
    }
    return aliases;
}

int Settings::socks_port() const
{
    const auto found = _config.find("socks_port");
    return found == _config.end() ? DEFAULT_SOCKS_PORT : coerce_port(*found, DEFAULT_SOCKS_PORT);
}

int Settings::http_port() const
{
    // The default follows the SOCKS port in use: when socks_port() gives 1080 and no `http_port`
    // is stored, the result is 1081.
    const int fallback = socks_port() + 1;
    const auto found = _config.find("http_port");
    return found == _config.end() ? fallback : coerce_port(*found, fallback);
}

QString Settings::run_mode() const
{
    return text_of(_config, "run_mode", "tun");
}

ordered_json Settings::routing_rules() const
{
    const auto found = _config.find("routing_rules");
    return found != _config.end() && found->is_array() ? *found : ordered_json::array();
}

QString Settings::dns_server() const
{
    return text_of(_config, "dns_server", DEFAULT_DNS_SERVER);
}

QString Settings::doh_provider() const
{
    return text_of(_config, "doh_provider", DEFAULT_DOH_PROVIDER);
}

bool Settings::blocked_domain_bypass() const
{
    return switch_of(_config, "blocked_domain_bypass", false);
}

bool Settings::blocked_domain_expiry() const
{
    return switch_of(_config, "blocked_domain_expiry", true);
}

bool Settings::weighted_scheduler() const
{
    return switch_of(_config, "weighted_scheduler", false);
}

ScheduleWeights Settings::nic_bandwidth_limits() const
{
    ScheduleWeights weights;
    if (const auto found = _config.find("nic_bandwidth_limits"); found != _config.end() && found->is_object()) {
        // Entries without a number are left out, and a fraction is cut towards zero: 2.7 is read
        // as 2.
        for (const auto& [alias, value] : found->items()) {
            if (value.is_number())
                weights[alias] = value.get<int>();
        }
    }
    return weights;
}

bool Settings::save()
{
    // This write holds every change, also one waiting for its turn.
    _save_scheduled = false;
    // A hand-over already queued still runs later, but finds the flag cleared and does nothing, so
    // the same record is not posted twice. An empty answer from the writer means the record was
    // handed over, which counts as success.
    return _writer->write_now_if_idle(_config).value_or(true);
}

void Settings::save_later()
{
    // Three changes in one turn queue a single call; the record it posts is the one in memory when
    // it runs, so it holds all three.
    if (_save_scheduled)
        return;
    _save_scheduled = true;
    // Queued although the receiver is this object: a direct call would post at the first change
    // and join nothing.
    QMetaObject::invokeMethod(this, &Settings::hand_over_saves, Qt::QueuedConnection);
}

void Settings::hand_over_saves()
{
    if (!_save_scheduled)
        return;
    _save_scheduled = false;
    _writer->post(_config);
}

bool Settings::saves_pending() const
{
    // The flag covers a change that has not been posted yet, the writer's state one that has;
    // either alone would miss the other stage.
    return _save_scheduled || !_writer->idle();
}

bool Settings::store(const char* key, ordered_json value)
{
    // Set before the signal, so a directly connected slot that asks a getter sees the new value,
    // even when the write failed.
    _config[key] = std::move(value);
    const bool saved = save();
    emit changed(QString::fromLatin1(key));
    return saved;
}

bool Settings::set_run_mode(const QString& mode)
{
    return store("run_mode", mode.toStdString());
}

bool Settings::set_routing_rules(ordered_json rules)
{
    // Anything but an array is replaced by an empty one, which drops the stored rules.
    _config["routing_rules"] = rules.is_array() ? std::move(rules) : ordered_json::array();
    save_later();
    emit changed(QStringLiteral("routing_rules"));
    return true;
}

bool Settings::set_ports(int socks, int http)
{
    {
        QSettings settings = qt_settings();
        settings.setValue(QStringLiteral("socks_port"), socks);
        settings.setValue(QStringLiteral("http_port"), http);
        sync_private(settings);
    }
    // Changed in memory before store() runs, so that one write carries both ports; a single
    // changed("http_port") stands for the pair.
    _config["socks_port"] = socks;
    return store("http_port", http);
}

bool Settings::set_dns_server(const QString& server)
{
    return store("dns_server", server.toStdString());
}

bool Settings::set_doh_provider(const QString& provider)
{
    return store("doh_provider", provider.toStdString());
}

bool Settings::set_blocked_domain_bypass(bool enabled)
{
    BlockedDomainTracker& tracker = get_tracker();
    // The engines see the switch from here on.
    tracker.set_enabled(enabled);
    tracker.save();
    return store("blocked_domain_bypass", enabled);
}

bool Settings::set_blocked_domain_expiry(bool enabled)
{
    BlockedDomainTracker& tracker = get_tracker();
    tracker.set_use_expiry(enabled);
    tracker.save();
    return store("blocked_domain_expiry", enabled);
}

bool Settings::set_selection(const QStringList& aliases, bool weighted, const std::optional<ScheduleWeights>& weights)
{
    QStringList sorted = aliases;
    // Duplicates go before sorting: wlan0, eth0, wlan0 is stored as eth0, wlan0. Comparing as
    // UTF-32 matters only for rare names: U+1F600 sorts after U+FF21 here, while QString's own
    // order, by UTF-16 units, would put it before.
    sorted.removeDuplicates();
    // By character code, as the file has always stored them.
    std::sort(sorted.begin(), sorted.end(),
              [](const QString& a, const QString& b) { return a.toStdU32String() < b.toStdU32String(); });
    ordered_json selected = ordered_json::array();
    for (const QString& alias : sorted)
        selected.push_back(alias.toStdString());
    _config["selected_adapters"] = std::move(selected);
    _config["weighted_scheduler"] = weighted;
    // No weights leave the stored limits untouched, whereas an empty map replaces them with an
    // empty object.
    if (weights) {
        ordered_json limits = ordered_json::object();
        for (const auto& [alias, weight] : *weights)
            limits[alias] = weight;
        _config["nic_bandwidth_limits"] = std::move(limits);
    }
    save_later();
    // One signal stands for the whole selection; the scheduler switch and the weights get none of
    // their own.
    emit changed(QStringLiteral("selected_adapters"));
    return true;
}

// ---- Qt's settings file ---------------------------------------------------------

QString Settings::stored_language()
{
    return qt_settings().value(QStringLiteral("language"), QStringLiteral("zh")).toString();
}

QString Settings::window_language()
{
    const QSettings settings = qt_settings();
    // `ui/language` wins over `language`, and only the winner is checked: "fr" there gives "zh"
    // even when `language` is "en".
    const QString base = settings.value(QStringLiteral("language"), QStringLiteral("zh")).toString();
    const QString lang = settings.value(QStringLiteral("ui/language"), base).toString();
    return (lang == QLatin1String("zh") || lang == QLatin1String("en")) ? lang : QStringLiteral("zh");
}

QString Settings::stored_theme()
{
    return qt_settings().value(QStringLiteral("theme"), QStringLiteral("auto")).toString();
}

bool Settings::stored_mica_enabled()
{
    // A stored text that is no switch counts as the default.
    const QVariant value = qt_settings().value(QStringLiteral("mica_enabled"));
    if (!value.isValid())
        return true;
    // An INI-style settings file gives a bool back as text, so both forms are accepted; " True" is
    // trimmed and lowered to "true" below.
    if (value.typeId() == QMetaType::Bool)
        return value.toBool();
    const QString text = value.toString().trimmed().toLower();
    if (text == QLatin1String("true") || text == QLatin1String("1"))
        return true;
    if (text == QLatin1String("false") || text == QLatin1String("0"))
        return false;
    return true;
}

QString Settings::close_behavior() const
{
    return qt_settings().value(QStringLiteral("close_behavior"), QStringLiteral("tray")).toString();
}

bool Settings::stored_autostart() const
{
    return qt_settings().value(QStringLiteral("autostart"), false).toBool();
}

void Settings::store_language(const QString& code)
{
    QSettings settings = qt_settings();
    settings.setValue(QStringLiteral("language"), code);
    // Both keys are written together because window_language() prefers this one while
    // stored_language() reads only the other.
    settings.setValue(QStringLiteral("ui/language"), code);
    sync_private(settings);
}

void Settings::set_language(const QString& code)
{
    store_language(code);
    emit changed(QStringLiteral("language"));
}

void Settings::set_theme(const QString& code)
{
    write_interface_setting(QStringLiteral("theme"), code);
    emit changed(QStringLiteral("theme"));
}

void Settings::set_mica_enabled(bool enabled)
{
    write_interface_setting(QStringLiteral("mica_enabled"), enabled);
    emit changed(QStringLiteral("mica_enabled"));
}

void Settings::set_close_behavior(const QString& behavior)
{
    write_interface_setting(QStringLiteral("close_behavior"), behavior);
    emit changed(QStringLiteral("close_behavior"));
}

AutostartWorker* Settings::autostart_worker()
{
    // Thread and worker are made on the first request, so a program that never asks about start at
    // logon has no such thread.
    if (!_autostart_worker) {
        _autostart_thread = new QThread(this);
        _autostart_thread->setObjectName(QStringLiteral("autostart"));
        // Made without a parent, since Qt refuses to move an object that has one to another
        // thread. The connection to `finished` below frees it instead.
        _autostart_worker = new AutostartWorker(_autostart);
        _autostart_worker->moveToThread(_autostart_thread);
        connect(_autostart_thread, &QThread::finished, _autostart_worker, &QObject::deleteLater);
        // Queued, so that the answers, and the settings write in autostart_answered(), run on this
        // object's thread and not on the worker's.
        connect(_autostart_worker, &AutostartWorker::known, this, &Settings::autostart_known, Qt::QueuedConnection);
        connect(_autostart_worker, &AutostartWorker::changed, this, &Settings::autostart_answered,
                Qt::QueuedConnection);
        _autostart_thread->start();
    }
    return _autostart_worker;
}

void Settings::query_autostart()
{
    AutostartWorker* worker = autostart_worker();
    // With the worker as context the lambda runs on the worker's thread; the caller returns at
    // once, and requests run in the order they were posted.
    QMetaObject::invokeMethod(worker, [worker] { worker->query(); });
}

void Settings::request_autostart(bool enabled)
{
    AutostartWorker* worker = autostart_worker();
    QMetaObject::invokeMethod(worker, [worker, enabled] { worker->change(enabled); });
}

void Settings::autostart_answered(bool enabled, bool done)
{
    // A refused change leaves the stored value alone; the asker still hears of it through
    // autostart_set() with `done` false.
    if (done) {
        write_interface_setting(QStringLiteral("autostart"), enabled);
        emit changed(QStringLiteral("autostart"));
    }
    emit autostart_set(enabled, done);
}

}  // namespace brinova

#pragma once

#include <QString>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

class QNetworkRequest;

namespace brinova {

// Owner and repository of the program on the code-hosting service.
inline constexpr const char* REPOSITORY = "Tevrandel/Brinova";
inline constexpr const char* USER_AGENT = "Brinova-Updater";

// Where releases are asked for and served from. `release_api_base` is scheme and
// host of the REST API; `release_web_host` is the only authority (host, and port
// when one is written) that release pages and installer addresses may carry.
// `check_deadline` and `download_deadline` bound a whole release check and a
// whole installer download, however slowly a server keeps sending.
struct UpdateSettings {
    QString release_api_base = QStringLiteral("https://api.github.com");
    QString release_web_host = QStringLiteral("github.com");
    std::chrono::milliseconds check_deadline{std::chrono::seconds(30)};
    std::chrono::milliseconds download_deadline{std::chrono::minutes(30)};
};

// The largest installer the program fetches; a release that declares more is
// refused before anything is downloaded.
inline constexpr std::int64_t MAX_INSTALLER_BYTES = std::int64_t(512) << 20;
UpdateSettings update_settings();
void set_update_settings(const UpdateSettings& settings);

// RELEASE_API_BASE + "/repos/" + REPOSITORY + "/releases/latest".
QString latest_release_api();
// The repository's web page on the release web host.
QString repository_page_url();

// Every failure of an update step; the message is written for the user and is
// shown unchanged.
class UpdateError : public std::runtime_error {
public:
    explicit UpdateError(const QString& message) : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromUtf8(what()); }
};

// A transfer ended because its owner cancelled it (the program is closing).
class UpdateCancelled : public UpdateError {
public:
    UpdateCancelled();
};

// The cancellation of one running check or download, settable from any thread.
// A waiting transfer is woken at once, not at its next time-out.
class UpdateCancel {
public:
    void cancel();
    bool cancelled() const;

    // While set, `wake` runs (on the cancelling thread) when cancel() is called;
    // it runs at once when cancel() came first. Cleared before the woken object dies.
    void set_waker(std::function<void()> wake);
    void clear_waker();

private:
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    std::function<void()> wake_;
};

// The latest stable release, validated; names exactly one installer.
struct ReleaseInfo {
    QString tag_name;
    QString name;
    QString notes;
    QString page_url;
    QString installer_url;
    QString installer_name;
    std::int64_t installer_size = 0;
    QString installer_digest;

    bool operator==(const ReleaseInfo&) const = default;
};

// Four numbers compared from the left; nullopt when the text is no version.
using VersionKey = std::array<std::uint64_t, 4>;
std::optional<VersionKey> version_key(const QString& value);
// True only when both texts are versions and `candidate` is the greater.
bool is_newer_version(const QString& candidate, const QString& current);

// A GET with the update headers (Accept, User-Agent, X-GitHub-Api-Version, in that order).
QNetworkRequest _request(const QString& url);

// The release service's answer as a JSON object. Throws UpdateError.
nlohmann::json _read_json(const QString& url, double timeout, UpdateCancel* cancel = nullptr);

// `value`'s text, trimmed, when it is an https address on the release web host;
// otherwise UpdateError naming `field`.
QString _github_url(const nlohmann::json& value, const QString& field);

// Asks the release service for the latest release and validates it. Blocks; throws UpdateError.
ReleaseInfo fetch_latest_release(double timeout = 8.0, UpdateCancel* cancel = nullptr);

// Called with (bytes received so far, the declared installer size) after every block written.
using DownloadProgress = std::function<void(std::int64_t, std::int64_t)>;

// Downloads the release's installer into a new "BrinovaUpdate-*" folder in the
// temporary-files directory, streaming it to "<name>.part" and hashing it, and
// renames it to its name once size and SHA-256 match the release. A release
// without a "sha256:" digest, or declaring more than MAX_INSTALLER_BYTES, is
// refused before anything is fetched. A failed download removes its folder.
// Returns the installer's full path. Blocks; throws UpdateError
// (std::filesystem_error when the folder cannot be made).
QString download_installer(const ReleaseInfo& release, const DownloadProgress& progress = {}, double timeout = 30.0,
                           UpdateCancel* cancel = nullptr);

// The text of "run-update.cmd": waits for `process_id` to end, runs the
// installer silently, deletes the installer and itself. CR LF line ends.
std::string update_script_text(const QString& installer_path, std::int64_t process_id);

// Writes "run-update.cmd" beside the installer and starts it detached through
// the command interpreter (COMSPEC). UpdateError when the installer is missing
// or not an ".exe"; std::system_error when the script cannot be written or the
// interpreter cannot be started.
void launch_installer_after_exit(const QString& installer_path, std::int64_t process_id);

// Whether this build runs a downloaded installer itself. Elsewhere the user is
// sent to the release page instead.
constexpr bool installs_updates_itself()
{
#ifdef Q_OS_WIN
    return true;
#else
    return false;
#endif
}

}  // namespace brinova

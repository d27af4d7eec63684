/*
 * Asks GitHub for the latest release, checks the answer field by field, downloads the installer it
 * names and hands that installer to a batch script that runs once the program has exited. Both
 * network steps go through one blocking GET that spins a local event loop on the calling thread
 * and passes the body in chunks to a callback, which builds the JSON text or writes and hashes the
 * file. Failures surface as exceptions, most of them carrying text for the user. A cancel object
 * shared between threads can abort a waiting GET, and the mutex-guarded settings supply the hosts
 * and overall deadlines.
 */
#include "utils/update_checker.h"

#include "platform/atomic_file.h"
#include "platform/detached_process.h"

#include <QByteArray>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <regex>
#include <system_error>

namespace brinova {

namespace {

// Serves both as the reply's read buffer limit and as the largest chunk a sink receives, so a
// large download is never held in memory whole.
constexpr qint64 kReadSize = 1048576;
// The release answer is a few KiB; anything near this is not a release record.
constexpr qint64 kMaxReleaseAnswer = 4 * 1048576;

// Shared by three refusals in _read_json: an answer over the size cap, one starting with a
// byte-order mark, and one that is not a JSON object.
const QString kInvalidAnswer = QStringLiteral("GitHub 返回了无效的更新信息");

// Guards current_settings, which is read and replaced as a whole; callers work on copies.
std::mutex settings_mutex;
UpdateSettings current_settings;

// The matched name later becomes a file name and part of a batch script line. The permitted
// characters include no path separator, space, quote or percent sign, so keep those out when
// widening the pattern. Case is ignored: "brinova_setup_1.2.EXE" matches.
const std::regex& installer_name_pattern()
{
    static const std::regex pattern(R"(^Brinova_Setup_[A-Za-z0-9][A-Za-z0-9._+-]*\.exe$)",
                                    std::regex::ECMAScript | std::regex::icase);
    return pattern;
}

// Accepts two to four dotted numbers with an optional leading v, and captures only the numbers.
// "v1.4.2-beta.1" yields "1.4.2"; "7" and "1.2.3.4.5" do not match. The upper limit of four is
// what keeps version_key inside its four-element array.
const std::regex& version_pattern()
{
    static const std::regex pattern(R"(^v?([0-9]+(?:\.[0-9]+){1,3})(?:[-+].*)?$)", std::regex::ECMAScript | std::regex::icase);
    return pattern;
}

// The text of a JSON value: a string's own text; missing, null, false, zero and
// empty values give empty text; any other value its JSON form.
QString value_text(const nlohmann::json& value)
{
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    if (value.is_null() || (value.is_boolean() && !value.get<bool>()))
        return {};
    if (value.is_number() && value == 0)
        return {};
    if ((value.is_array() || value.is_object()) && value.empty())
        return {};
    return QString::fromStdString(value.dump());
}

// Returns a reference into `object`, or to a shared null when the key is absent or `object` is no
// JSON object. The reference is good only while `object` lives, so do not pass a temporary and
// keep the result.
const nlohmann::json& field(const nlohmann::json& object, const char* key)
{
    static const nlohmann::json missing;
    if (!object.is_object())
        return missing;
    const auto it = object.find(key);
    return it == object.end() ? missing : *it;
}

QString field_text(const nlohmann::json& object, const char* key)
{
    return value_text(field(object, key));
}

// Thrown from a body sink to end a transfer early.
struct BodyTooLarge {};
// Ends a download that has exceeded its declared size. download_installer swallows it on purpose
// and lets its later size comparison word the error.
struct StopReading {};

struct TransferResult {
    int status = 0;  // final HTTP status; 0 when no answer arrived
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString error_text;
    bool request_sent = false;  // the request left for the final address
    // Set by both timers. Their abort gives the same network error as a cancellation, and this
    // flag is what tells the two apart.
    bool timed_out = false;
};

bool success_status(int status)
{
    return status >= 200 && status <= 299;
}

// One GET on the calling thread's own event loop. `timeout` bounds connecting
// and every wait for more of the answer, `deadline` the whole exchange. Each chunk of a successful answer (at
// most one read size) goes to `sink`, which may throw to end the transfer; that
// exception is rethrown here. A cancelled transfer throws UpdateCancelled.
TransferResult transfer(const QString& url, double timeout, std::chrono::milliseconds deadline, UpdateCancel* cancel,
                        const std::function<void(const QByteArray&)>& sink)
{
    // An operation cancelled beforehand sends nothing at all.
    if (cancel && cancel->cancelled())
        throw UpdateCancelled();

    QNetworkAccessManager manager;
    // Connects directly, even when the application has a proxy configured.
    manager.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request = _request(url);
    // Redirects are followed, except from https down to http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);

    TransferResult result;
    std::exception_ptr sink_error;
    QEventLoop loop;
    QTimer idle;
    idle.setSingleShot(true);
    // Seconds become whole milliseconds: 8.0 gives 8000. Zero, negative or sub-millisecond values
    // become 1 ms.
    idle.setInterval(std::max(1, int(timeout * 1000)));
    // A server that sends a byte now and then never trips `idle`; this ends it all the same.
    QTimer overall;
    overall.setSingleShot(true);
    // QTimer takes an int here, so longer deadlines are cut to about 24.8 days instead of
    // overflowing; the default 30 minutes is 1800000.
    overall.setInterval(int(std::clamp<std::int64_t>(deadline.count(), 1, std::numeric_limits<int>::max())));

    QNetworkReply* reply = manager.get(request);
    reply->setReadBufferSize(kReadSize);
    // Keeps the first exception a sink throws and aborts the reply. An exception must not travel
    // through Qt's event loop, so it is stored here and rethrown after the loop has ended. It is
    // stored before abort(), which can emit finished while still running.
    auto stop = [&](std::exception_ptr error) {
        if (!sink_error)
            sink_error = error;
        reply->abort();
    };
    // Empties what the reply has buffered. It runs on every readyRead and once more after a clean
    // finish, so it must cope with having nothing to read and with a sink that has already failed.
    auto drain = [&] {
        if (sink_error)
            return;
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (!success_status(status)) {
            // The answer's body is of no use (its status is all the caller reports); dropped as it comes.
            result.status = status;
            while (reply->bytesAvailable() > 0)
                reply->skip(reply->bytesAvailable());
            return;
        }
        // The second condition stops the loop after a sink failure, even though bytes may still be
        // buffered.
        while (reply->bytesAvailable() > 0 && !sink_error) {
            const QByteArray chunk = reply->read(std::min(reply->bytesAvailable(), kReadSize));
            try {
                sink(chunk);
            } catch (...) {
                stop(std::current_exception());
            }
        }
    };
    // The loop is the context object of these connections. It is destroyed before the manager and
    // its reply, which disconnects the lambdas before the locals they capture by reference could
    // be used too late.
    QObject::connect(&idle, &QTimer::timeout, &loop, [&] {
        result.timed_out = true;
        reply->abort();
    });
    QObject::connect(&overall, &QTimer::timeout, &loop, [&] {
        result.timed_out = true;
        reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::requestSent, &loop, [&] {
        result.request_sent = true;
        idle.start();
    });
    // The request now has to reach another address. Clearing the flag makes a failure to connect
    // there count as an unreachable server too.
    QObject::connect(reply, &QNetworkReply::redirected, &loop, [&] {
        result.request_sent = false;
        idle.start();
    });
    // Arriving headers count as progress, so the idle period starts again before any body byte is
    // seen.
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &loop, [&] { idle.start(); });
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&] {
        idle.start();
        drain();
    });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (cancel) {
        QPointer<QNetworkReply> target(reply);
        // The waker runs on the cancelling thread, so it does not touch the reply directly but
        // queues the abort to the reply's own thread. If cancel() came between the check at the
        // top and this call, set_waker runs it at once and the queued abort is handled when the
        // loop starts.
        cancel->set_waker([target] {
            QMetaObject::invokeMethod(
                target, [target] { if (target) target->abort(); }, Qt::QueuedConnection);
        });
    }
    idle.start();
    overall.start();
    // A reply that has already finished will not emit the signal that quits the loop, so entering
    // the loop then could block for good.
    if (!reply->isFinished())
        loop.exec();
    // Must come before the reply is destroyed. Because cancel() runs the waker under the same
    // mutex, no waker is still running once this returns.
    if (cancel)
        cancel->clear_waker();
    idle.stop();
    overall.stop();
    // Picks up bytes still buffered at the end. After an error they are left unread.
    if (reply->error() == QNetworkReply::NoError)
        drain();

    // An answer without a body never passes through drain's status branch, so the status is read
    // here as well.
    if (result.status == 0)
        result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.error = reply->error();
    result.error_text = reply->errorString();
    if (sink_error)
        std::rethrow_exception(sink_error);
    // A cancellation counts only if it really aborted the transfer. One that arrives after the
    // answer is complete leaves the result valid, and a time-out stays a time-out.
    if (cancel && cancel->cancelled() && result.error == QNetworkReply::OperationCanceledError && !result.timed_out)
        throw UpdateCancelled();
    return result;
}

// The operating system's words for a failure once the request stood.
QString failure_description(const TransferResult& result)
{
    // A timer's abort leaves only a "cancelled" text in the reply, so the system's time-out
    // message is used instead.
    if (result.timed_out)
        return QString::fromLocal8Bit(std::strerror(ETIMEDOUT));
    return result.error_text;
}

bool protocol_failure(QNetworkReply::NetworkError error)
{
    return error == QNetworkReply::ProtocolFailure || error == QNetworkReply::ProtocolUnknownError
        || error == QNetworkReply::ProtocolInvalidOperationError;
}

// Maps a failed exchange: a status outside 2xx, then an unreachable server, then
// any other failure of the connection. A malformed answer is no update error.
void raise_transfer_failure(const TransferResult& result, const QString& status_message, const QString& unreachable)
{
    // The status is tested first because Qt also sets a network error for HTTP failures: a 404
    // should read "GitHub HTTP 404", not as a connection problem.
    if (result.status != 0 && !success_status(result.status))
        throw UpdateError(QString(status_message).replace(QStringLiteral("{code}"), QString::number(result.status)));
    if (result.error == QNetworkReply::NoError)
        return;
    // This also covers a time-out while still connecting; one after the request was sent ends in
    // failure_description.
    if (!result.request_sent)
        throw UpdateError(unreachable);
    // The server answered with something that is no HTTP answer (or closed
    // without one): a malformed answer, which the caller words itself.
    const bool no_answer = result.status == 0 && result.error == QNetworkReply::RemoteHostClosedError;
    if (protocol_failure(result.error) || no_answer)
        throw std::runtime_error("malformed answer: " + result.error_text.toStdString());
    throw UpdateError(failure_description(result));
}

// Running SHA-256 over the chunks as they are written, so the file need not be read back. One
// object gives one digest.
class Sha256 {
public:
    Sha256() : context_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context_, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(context_); }
    // The context is freed in the destructor; a copy would free it twice.
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void add(const QByteArray& bytes) { EVP_DigestUpdate(context_, bytes.constData(), std::size_t(bytes.size())); }
    // Finalises the context, so call it once and add nothing afterwards. The 32 bytes become 64
    // lower-case hex digits, which is why the expected digest is lowered before comparing.
    QString hex()
    {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        EVP_DigestFinal_ex(context_, digest, &size);
        return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), int(size)).toHex());
    }

private:
    EVP_MD_CTX* context_;
};

const QString kDigestPrefix = QStringLiteral("sha256:");

// The download is for the user alone to read.
bool open_private(QFile& file)
{
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

}  // namespace

// As this is also an UpdateError, a handler that treats cancellation differently has to come
// before the one for UpdateError.
UpdateCancelled::UpdateCancelled() : UpdateError(QStringLiteral("更新已取消")) {}

// The flag is never reset, so each check or download needs its own object. The waker runs with the
// mutex held and must not call back into this object, or it would deadlock.
void UpdateCancel::cancel()
{
    const std::lock_guard lock(mutex_);
    cancelled_ = true;
    if (wake_)
        wake_();
}

bool UpdateCancel::cancelled() const
{
    const std::lock_guard lock(mutex_);
    return cancelled_;
}

// Storing the waker and testing the flag under one lock means a cancel() on another thread either
// sees the waker or is seen here; it cannot fall between the two.
void UpdateCancel::set_waker(std::function<void()> wake)
{
    const std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
    if (cancelled_ && wake_)
        wake_();
}

void UpdateCancel::clear_waker()
{
    const std::lock_guard lock(mutex_);
    wake_ = nullptr;
}

// Hands out a copy, so a transfer keeps the deadline it started with even if the settings change
// meanwhile.
UpdateSettings update_settings()
{
    const std::lock_guard lock(settings_mutex);
    return current_settings;
}

void set_update_settings(const UpdateSettings& settings)
{
    const std::lock_guard lock(settings_mutex);
    current_settings = settings;
}

QString latest_release_api()
{
    // The path starts with its own slash, so the configured base must not end in one.
    return update_settings().release_api_base + QStringLiteral("/repos/") + QString::fromLatin1(REPOSITORY)
        + QStringLiteral("/releases/latest");
}

QString repository_page_url()
{
    return QStringLiteral("https://") + update_settings().release_web_host + QLatin1Char('/')
        + QString::fromLatin1(REPOSITORY);
}

std::optional<VersionKey> version_key(const QString& value)
{
    const std::string text = value.trimmed().toStdString();
    std::smatch match;
    if (!std::regex_match(text, match, version_pattern()))
        return std::nullopt;
    VersionKey key{0, 0, 0, 0};
    std::size_t index = 0;
    const std::string numbers = match[1].str();
    std::size_t start = 0;
    // For "1.10" the first pass reads 0 to 1, the second 2 to 4, and start becomes 5, which ends
    // the loop. The last number has no dot after it, so find returns npos and min turns that into
    // the text's length.
    while (start <= numbers.size()) {
        const std::size_t dot = std::min(numbers.find('.', start), numbers.size());
        std::uint64_t number = 0;
        for (std::size_t i = start; i < dot; ++i) {
            // The test below asks whether number * 10 + digit would overflow, without computing
            // it. With 1844674407370955161 so far, a 5 reaches the 64-bit maximum exactly and
            // passes, while a 6 is refused.
            const unsigned digit = unsigned(numbers[i] - '0');
            // A number beyond 64 bits is no version we could ever compare.
            if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
                return std::nullopt;
            number = number * 10 + digit;
        }
        key[index++] = number;
        start = dot + 1;
    }
    return key;
}

bool is_newer_version(const QString& candidate, const QString& current)
{
    const auto a = version_key(candidate);
    const auto b = version_key(current);
    // Keys compare as numbers, so 1.10.0 is newer than 1.9.5. If either text is no version, the
    // answer is false.
    return a && b && *a > *b;
}

// The release query and the installer download both use these headers. An uncompressed body
// matters for the download, whose bytes are counted and hashed as received.
QNetworkRequest _request(const QString& url)
{
    QNetworkRequest request{QUrl(url)};
    request.setRawHeader("Accept", "application/vnd.github+json");
    request.setRawHeader("User-Agent", USER_AGENT);
    request.setRawHeader("X-GitHub-Api-Version", "2022-11-28");
    // Asked for explicitly, or the client would ask for a compressed answer itself.
    request.setRawHeader("Accept-Encoding", "identity");
    return request;
}

nlohmann::json _read_json(const QString& url, double timeout, UpdateCancel* cancel)
{
    QByteArray body;
    TransferResult result;
    try {
        result = transfer(url, timeout, update_settings().check_deadline, cancel, [&body](const QByteArray& chunk) {
            // Tested before appending, so the collected body never exceeds 4194304 bytes.
            if (body.size() + chunk.size() > kMaxReleaseAnswer)
                throw BodyTooLarge{};
            body += chunk;
        });
    } catch (const BodyTooLarge&) {
        throw UpdateError(kInvalidAnswer);
    }
    raise_transfer_failure(result, QStringLiteral("GitHub HTTP {code}"), QStringLiteral("无法连接 GitHub，请检查网络后重试"));

    // A byte-order mark is no part of a JSON text.
    if (body.startsWith("\xEF\xBB\xBF"))
        throw UpdateError(kInvalidAnswer);
    // With exceptions turned off, a syntax error gives a discarded value. The parser itself would
    // skip a byte-order mark, hence the separate test before it.
    nlohmann::json data = nlohmann::json::parse(body.constData(), body.constData() + body.size(), nullptr, false);
    if (data.is_discarded() || !data.is_object())
        throw UpdateError(kInvalidAnswer);
    return data;
}

// Compares the whole authority, not just a prefix or suffix of it. A user name or port stays part
// of the compared text, so "user@host" or "host:8443" does not pass for "host".
QString _github_url(const nlohmann::json& value, const QString& field_label)
{
    const QString text = value_text(value).trimmed();
    const auto invalid = [&] { return UpdateError(QStringLiteral("GitHub 发布信息中的 %1 无效").arg(field_label)); };
    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    if (colon <= 0 || text.left(colon).compare(QStringLiteral("https"), Qt::CaseInsensitive) != 0)
        throw invalid();
    const QString rest = text.mid(colon + 1);
    if (!rest.startsWith(QStringLiteral("//")))
        throw invalid();
    // The authority ends at the earliest of the three marks, or at the end of the text. In
    // "//host/x?y" the slash is at 6 and the question mark at 8, so end is 6 and mid(2, 4) gives
    // "host".
    qsizetype end = rest.size();
    for (const QChar stop : {QLatin1Char('/'), QLatin1Char('?'), QLatin1Char('#')}) {
        const qsizetype at = rest.indexOf(stop, 2);
        if (at >= 0)
            end = std::min(end, at);
    }
    // Only the address is lowered, so the configured host must be in lower case to match.
    if (rest.mid(2, end - 2).toLower() != update_settings().release_web_host)
        throw invalid();
    return text;
}

ReleaseInfo fetch_latest_release(double timeout, UpdateCancel* cancel)
{
    const nlohmann::json data = _read_json(latest_release_api(), timeout, cancel);

    ReleaseInfo release;
    release.tag_name = field_text(data, "tag_name").trimmed();
    // A tag that is no version could never be compared with the running one, so the release is
    // refused before its assets are looked at.
    if (!version_key(release.tag_name))
        throw UpdateError(QStringLiteral("GitHub 最新发布的版本号无效"));
    release.page_url = _github_url(field(data, "html_url"), QStringLiteral("发布页地址"));

    const nlohmann::json& assets = field(data, "assets");
    if (!assets.is_array())
        throw UpdateError(QStringLiteral("GitHub 最新发布未包含安装包"));
    for (const nlohmann::json& asset : assets) {
        if (!asset.is_object())
            continue;
        const QString name = field_text(asset, "name").trimmed();
        if (!std::regex_match(name.toStdString(), installer_name_pattern()))
            continue;
        // The first matching asset decides, even when it fails below.
        release.installer_url = _github_url(field(asset, "browser_download_url"), QStringLiteral("安装包地址"));
        // The parser stores non-negative integers as unsigned and negative ones as signed, so both
        // forms are tested. Zero, negatives, fractions such as 12.0, text and a missing size are
        // all refused.
        const nlohmann::json& size = field(asset, "size");
        // Past the cap a declared size is no installer of ours, whatever the service says.
        const bool valid_size = (size.is_number_integer() && !size.is_number_unsigned() && size.get<std::int64_t>() > 0
                                 && size.get<std::int64_t>() <= MAX_INSTALLER_BYTES)
            || (size.is_number_unsigned() && size.get<std::uint64_t>() > 0
                && size.get<std::uint64_t>() <= std::uint64_t(MAX_INSTALLER_BYTES));
        if (!valid_size)
            throw UpdateError(QStringLiteral("GitHub 安装包大小无效"));
        // The cap of 536870912 has already been applied, so the conversion to a signed value
        // cannot overflow.
        release.installer_size = size.is_number_unsigned() ? std::int64_t(size.get<std::uint64_t>()) : size.get<std::int64_t>();
        const QString title = field_text(data, "name");
        release.name = title.isEmpty() ? release.tag_name : title;
        release.notes = field_text(data, "body").trimmed();
        release.installer_name = name;
        // A missing digest is accepted here, so the release can still be shown; download_installer
        // is where it is refused.
        release.installer_digest = field_text(asset, "digest").trimmed();
        return release;
    }
    throw UpdateError(QStringLiteral("GitHub 最新发布未找到 Brinova 安装包"));
}

// Works in two stages: the transfer fills the partial file while counting and hashing, then the
// checks run and the rename gives the file its final name. A file under the final name has
// therefore passed both checks.
QString download_installer(const ReleaseInfo& release, const DownloadProgress& progress, double timeout,
                           UpdateCancel* cancel)
{
    // Code we cannot check is never fetched to be run.
    const QString digest = release.installer_digest.toLower();
    if (!digest.startsWith(kDigestPrefix))
        throw UpdateError(QStringLiteral("GitHub 安装包未提供 SHA-256 校验值，已拒绝下载"));
    // Tested again because the release is a plain struct that a caller may have filled in without
    // fetch_latest_release.
    if (release.installer_size <= 0 || release.installer_size > MAX_INSTALLER_BYTES)
        throw UpdateError(QStringLiteral("GitHub 安装包大小无效"));

    QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/BrinovaUpdate-XXXXXX"));
    if (!folder.isValid()) {
        // errno can be zero even though creation failed; EIO then keeps the exception from
        // reporting success.
        const int error = errno != 0 ? errno : EIO;
        throw std::system_error(error, std::system_category(),
                                "cannot create a download folder: " + folder.errorString().toStdString());
    }
    // With automatic removal on, the folder and the finished installer would vanish when this
    // function returns.
    folder.setAutoRemove(false);
    // Only a finished installer keeps its folder; every failure below takes it away.
    struct FolderOnFailure {
        QTemporaryDir& folder;
        bool keep = false;
        ~FolderOnFailure()
        {
            if (!keep)
                folder.remove();
        }
    } cleanup{folder};
    const QString installer_path = QDir(folder.path()).filePath(release.installer_name);
    const QString partial_path = installer_path + QStringLiteral(".part");

    // Declared after the clean-up guard, so it is destroyed and closed before the guard deletes
    // the folder; Windows does not delete a file that is held open.
    QFile partial(partial_path);
    std::int64_t received = 0;
    Sha256 hash;
    try {
        const TransferResult result = transfer(release.installer_url, timeout, update_settings().download_deadline, cancel,
                                               [&](const QByteArray& chunk) {
            // Opened at the first chunk, so a request that fails without a body creates no file.
            if (!partial.isOpen() && !open_private(partial))
                throw UpdateError(partial.errorString());
            if (partial.write(chunk) != chunk.size())
                throw UpdateError(partial.errorString());
            hash.add(chunk);
            received += chunk.size();
            // Runs before the excess test, so the callback may see more than the total: with 100
            // declared and 120 received it gets (120, 100). An exception it throws ends the
            // download.
            if (progress)
                progress(received, release.installer_size);
            // More than was declared is wrong whatever follows: stop before it fills the disk.
            if (received > release.installer_size)
                throw StopReading{};
        });
        raise_transfer_failure(result, QStringLiteral("GitHub 下载失败（HTTP {code}）"),
                               QStringLiteral("无法从 GitHub 下载安装包，请检查网络后重试"));
    } catch (const StopReading&) {
    } catch (...) {
        partial.close();
        QFile::remove(partial_path);
        throw;
    }
    try {
        // A successful but empty answer never reached the sink. Opening the file here lets the
        // steps below run as usual and end in the size error.
        if (!partial.isOpen() && !open_private(partial))
            throw UpdateError(partial.errorString());
        if (!partial.flush())
            throw UpdateError(partial.errorString());
        // Closed before the rename, which Windows can refuse for an open file.
        partial.close();
        if (received != release.installer_size)
            throw UpdateError(QStringLiteral("安装包大小校验失败（预期 %1，实际 %2）")
                                  .arg(QString::number(release.installer_size), QString::number(received)));
        // mid drops the seven characters of the prefix and leaves the hex digits.
        if (hash.hex() != digest.mid(kDigestPrefix.size()))
            throw UpdateError(QStringLiteral("安装包 SHA-256 校验失败"));
        std::error_code ec;
        std::filesystem::rename(partial_path.toStdString(), installer_path.toStdString(), ec);
        if (ec)
            throw UpdateError(QString::fromStdString(ec.message()));
    } catch (...) {
        partial.close();
        QFile::remove(partial_path);
        throw;
    }
    // Set only after the rename has succeeded; an exception before this point removes the folder.
    cleanup.keep = true;
    return installer_path;
}

std::string update_script_text(const QString& installer_path, std::int64_t process_id)
{
    const std::string installer = installer_path.toStdString();
    // `find` succeeds while the process list still shows the id, so the script sleeps a second and
    // looks again. `start /wait` holds back the deletion until the installer has ended, and the
    // script deletes itself last because nothing after that line could be read.
    const std::string lines[] = {
        "@echo off",
        "set \"target_pid=" + std::to_string(process_id) + "\"",
        ":wait_for_brinova",
        "tasklist /FI \"PID eq %target_pid%\" /NH | find \"%target_pid%\" >nul",
        "if not errorlevel 1 (",
        "  timeout /t 1 /nobreak >nul",
        "  goto wait_for_brinova",
        ")",
        "start \"\" /wait \"" + installer + "\" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART",
        "del /q \"" + installer + "\"",
        "del \"%~f0\"",
    };
    std::string text;
    for (const auto& line : lines)
        text += line + "\r\n";
    return text;
}

// Returns as soon as the script is started. The installer runs only after `process_id` has ended,
// so a caller passing its own id must then exit.
void launch_installer_after_exit(const QString& installer_path, std::int64_t process_id)
{
    const std::filesystem::path installer = installer_path.toStdString();
    std::error_code ec;
    const QFileInfo info(installer_path);
    // The error_code overload turns a failed lookup into false, so an unreadable path is reported
    // like a missing installer.
    if (!std::filesystem::is_regular_file(installer, ec) || info.suffix().compare(QStringLiteral("exe"), Qt::CaseInsensitive) != 0)
        throw UpdateError(QStringLiteral("下载的安装包不存在"));

    const std::filesystem::path script = installer.parent_path() / "run-update.cmd";
    std::string error;
    if (!platform::write_file_atomically(script, update_script_text(installer_path, process_id), &error))
        throw std::system_error(std::make_error_code(std::errc::io_error), "cannot write " + script.string() + ": " + error);

    QString interpreter = qEnvironmentVariable("COMSPEC");
    if (interpreter.isEmpty())
        interpreter = QStringLiteral("C:\\Windows\\System32\\cmd.exe");
    // /d skips the interpreter's AutoRun commands and /c ends it when the script is done. A
    // non-zero result is treated as a system error code.
    const int rc = platform::start_detached(interpreter.toStdString(), {"/d", "/c", script.string()});
    if (rc != 0)
        throw std::system_error(rc, std::system_category(), "cannot start " + interpreter.toStdString());
}

}  // namespace brinova

/*
 * Lets a second start wake the running instance through a local socket in the private runtime
 * folder. A starting process first tries to reach a listener there and otherwise creates the
 * server itself; the listening side then compares what each client sends with the wake message.
 * Both client paths check that the socket belongs to the current user before they connect.
 */
#include "ui/single_instance.h"

#include "platform/runtime_dir.h"
#include "utils/log.h"

#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QWidget>

#include <exception>

namespace brinova {

QString single_instance_server_name()
{
    const auto folder = platform::private_runtime_folder();
    if (folder.empty())
        return {};
    return QString::fromStdString((folder / SINGLE_INSTANCE_KEY).string());
}

namespace {

// Whether a live server answers under `name`. Only a socket that belongs to us
// is ever tried.
bool server_answers(const QString& name, int wait_ms)
{
    if (!platform::owned_by_current_user(name.toStdString()))
        return false;
    QLocalSocket socket;
    socket.connectToServer(name);
    const bool connected = socket.waitForConnected(wait_ms);
    // The probe sends nothing, so a live instance accepts the connection but does not raise its
    // window.
    socket.abort();
    return connected;
}

}  // namespace

bool try_wake_existing_instance()
{
    const QString name = single_instance_server_name();
    if (name.isEmpty() || !platform::owned_by_current_user(name.toStdString()))
        return false;
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(200))
        return false;
    socket.write(WAKE_MESSAGE);
    // Flushing and the bounded wait push the message out without a running event loop, which
    // start-up does not have yet.
    socket.flush();
    socket.waitForBytesWritten(500);
    socket.disconnectFromServer();
    return true;
}

QLocalServer* create_single_instance_server(QObject* parent, ServerStart* result)
{
    const auto report = [&](ServerStart s) {
        if (result)
            *result = s;
    };
    const QString name = single_instance_server_name();
    if (name.isEmpty()) {
        report(ServerStart::failed);
        return nullptr;
    }
    // Listening with access options binds elsewhere and renames the socket over
    // the name, which would silently displace a live instance: ask first.
    if (QFileInfo::exists(name)) {
        if (server_answers(name, 200)) {
            report(ServerStart::other_instance_alive);
            return nullptr;
        }
        // Nobody answers: a socket file left by a crashed run.
        QLocalServer::removeServer(name);
    }
    auto* server = new QLocalServer(parent);
    // Must come before listen, which creates the socket with these options.
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (server->listen(name)) {
        report(ServerStart::listening);
        return server;
    }
    delete server;
    report(ServerStart::failed);
    return nullptr;
}

void on_single_instance_message(QLocalServer* server, const std::function<void()>& wake)
{
    if (!server)
        return;
    // More clients may connect while one is being waited for, so the queue is drained rather than
    // read once.
    while (server->hasPendingConnections()) {
        QLocalSocket* conn = server->nextPendingConnection();
        if (!conn)
            break;
        try {
            if (conn->bytesAvailable() > 0 || conn->waitForReadyRead(500)) {
                // The whole content must match: part of the message, or the message sent twice in
                // one read, wakes nothing.
                if (conn->readAll() == WAKE_MESSAGE && wake)
                    wake();
            }
        } catch (const std::exception& e) {
            print_warn(std::string("跨进程单实例通信异常: ") + e.what());
        }
        conn->disconnectFromServer();
        // Accepted sockets are children of the server and would otherwise pile up until it is
        // destroyed.
        conn->deleteLater();
    }
}

void wake_main_window(QWidget* window)
{
    if (!window)
        return;
    window->setMinimumSize(960, 680);
    window->resize(1120, 800);
    window->show();
    // Clears only the minimised bit and adds the active one; other bits, such as maximised, pass
    // through.
    window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->raise();
    window->activateWindow();
}

}  // namespace brinova

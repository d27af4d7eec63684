#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

class QLocalServer;
class QObject;
class QWidget;

namespace brinova {

inline constexpr const char* SINGLE_INSTANCE_KEY = "Brinova_Single_Instance_Lock";
inline const QByteArray WAKE_MESSAGE = QByteArrayLiteral("WAKE_UP");

// The local socket's full name: SINGLE_INSTANCE_KEY in the user's private
// runtime folder, so other users can neither wake nor squat it. Empty when no
// private folder can be had.
QString single_instance_server_name();

// Sends the wake message to a running instance; true when a connection was made.
bool try_wake_existing_instance();

enum class ServerStart { listening, other_instance_alive, failed };

// Starts listening under the single-instance name (user-only access). A name
// left by a crashed run is removed and listened on again, but only after a
// connect to it has failed, so a live instance is never displaced. `*result`
// tells which case happened; the server is returned only when listening.
QLocalServer* create_single_instance_server(QObject* parent, ServerStart* result = nullptr);

// The handler of the server's newConnection: reads one message from each
// pending connection (500 ms each) and calls `wake` for every exact wake message.
void on_single_instance_message(QLocalServer* server, const std::function<void()>& wake);

// Brings the main window to the front: standard geometry, shown, un-minimised, active.
void wake_main_window(QWidget* window);

}  // namespace brinova

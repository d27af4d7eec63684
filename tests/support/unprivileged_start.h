#pragma once

#include <QString>
#include <QStringList>

#include <optional>

#include <pwd.h>
#include <unistd.h>

namespace brinova::test {

// How root starts `program` as the user nobody holding only the two network
// capabilities, inherited through the ambient set: the program passes its
// rights check without running as root, and, unlike a binary with file
// capabilities, trusts its environment as any user's own start would. Tests and
// benchmarks use it so a started program keeps to the home they give it.
struct UnprivilegedStart {
    QString program;
    QStringList args;
    uid_t uid = 0;
    gid_t gid = 0;
};

inline std::optional<UnprivilegedStart> as_nobody_with_network_rights(const QString& program,
                                                                      const QStringList& args = {})
{
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody || ::access("/usr/bin/setpriv", X_OK) != 0)
        return std::nullopt;
    UnprivilegedStart start;
    start.program = QStringLiteral("/usr/bin/setpriv");
    start.args = {"--reuid",       QString::number(nobody->pw_uid), "--regid", QString::number(nobody->pw_gid),
                  "--clear-groups", "--inh-caps=+net_admin,+net_raw", "--ambient-caps=+net_admin,+net_raw",
                  program};
    start.args += args;
    start.uid = nobody->pw_uid;
    start.gid = nobody->pw_gid;
    return start;
}

}  // namespace brinova::test

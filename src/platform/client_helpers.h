#pragma once
// The client's own helper programs and library, which it starts or preloads into the
// programs of tool calls: qv-call-reaper (every program a call starts runs under it),
// qv_confine_start and libqv_anchor_preload.so (the database tool's client).
//
// They are found only where the client's own installation put them, relative to the
// folder of the client's program: the programs in its helper folder
// (<prefix>/libexec/quorvane beside <prefix>/bin), the library in its library folder
// (<prefix>/lib/quorvane). The build folder is laid out the same way (build/bin,
// build/libexec/quorvane, build/lib/quorvane; the tests in build/tests), so no other
// path is ever looked at, and no path of the build is kept in the program.
//
// Whatever runs these runs with the user's rights on every tool call, so a helper is
// refused unless only its owner can change it, and only the owner can change every
// folder from it up to and including the installation's prefix: each must belong to
// this user or to root and be writable by neither its group nor others.

#include "platform/anchored_fs.h"

#include <QList>
#include <QString>

namespace qv {

enum class ClientHelper { CallReaper, ConfineStart, AnchorLibrary };

struct ClientHelperPath {
    QString path;   // canonical; empty when refused
    QString error;  // why it is refused: "<name> is missing", "<name> at … is refused: …"
    bool found() const { return !path.isEmpty(); }
};

// The helper's file name ("qv-call-reaper", …).
QString clientHelperName(ClientHelper helper);

// The helper of the client whose program lies in clientDir.
ClientHelperPath findClientHelper(ClientHelper helper, const QString &clientDir);
// The helper of this client (the folder of the running program).
ClientHelperPath findClientHelper(ClientHelper helper);

// Where the client whose program lies in clientDir has the helper, as it names it
// (whether or not it is there, or a link).
QString clientHelperPlace(ClientHelper helper, const QString &clientDir);

// The files of this client that no tool may change (setClientOwnPaths): its
// program, each helper and the preload library (where the client names them, and
// what a link among them leads to), the folders they lie in as whole folders (the
// program's folder, its helper folder, its library folder: what lies beside its
// code is read as its code), the folder of the locks, and its data and
// settings folders as whole folders (its own working folder among them). The
// client gives them to the write guard once at its start.
QList<ClientOwnPath> clientOwnFiles();

}  // namespace qv

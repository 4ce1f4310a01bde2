#pragma once
// Starting a program whose files in one folder are reached through that folder as
// the client opened it, so a folder on the way swapped for a link while the program
// runs cannot send it elsewhere, even when the program makes its own absolute paths
// from the folder's name (the sqlite3 client does, for its database, journal and
// WAL files).
//
// Linux: a small library of ours (src/platform/anchor_preload.c) is preloaded into
// the program only: it serves the folder and the entries directly in it from the
// folder's descriptor, never follows a link there and answers the folder's checked
// path as the working folder. The program starts in a folder that no longer exists,
// so without the library it cannot make a path of a relative name at all.
// With the program confined to one entry (Linux), it is started through a small
// program of ours (src/platform/confine_start.c) that lays the kernel's bound
// (Landlock, where the kernel has it) on it before it runs: what the library would
// keep it from, it is kept from also when the library does not take hold in it. A
// program the library cannot take hold in at all (statically linked) is refused.
// Windows: the folder's handle already keeps its path from changing: the program
// simply runs in it.

#include "platform/anchored_fs.h"

#include <QProcessEnvironment>
#include <QString>

namespace qv {

class AnchoredProgramStart {
public:
    // Prepares a start for a program meant to work in `folder` (which must outlive
    // the program's start). Throws AnchoredFsError when that cannot be arranged
    // (the library is missing).
    // With `onlyEntry` (Linux), the program reaches no file but that entry of the
    // folder and the journal, WAL and shared-memory files SQLite keeps beside it
    // (and /dev/null): every other path is refused, by the library and, where the
    // kernel offers it, by the kernel as well.
    explicit AnchoredProgramStart(const AnchoredDir &folder, const QString &onlyEntry = {});
    ~AnchoredProgramStart();
    AnchoredProgramStart(const AnchoredProgramStart &) = delete;
    AnchoredProgramStart &operator=(const AnchoredProgramStart &) = delete;

    // Where the program is started.
    const QString &workDir() const { return m_workDir; }
    // Added to the program's environment.
    const QProcessEnvironment &environment() const { return m_env; }
    // A descriptor the program keeps across its start (-1: none).
    int keptDescriptor() const { return m_kept; }
    // What is started for the program at `programPath` (a full path) with its
    // arguments: the program itself, or (confined, Linux) the start program of ours
    // that starts it.
    QString program(const QString &programPath) const;
    QStringList arguments(const QString &programPath, const QStringList &arguments) const;

private:
    QString m_workDir;
    QString m_confineStart;  // empty: the program is started directly
    QProcessEnvironment m_env;
    int m_kept = -1;
    int m_startFolder = -1;
};

// The loader's variables that preload `library` into a program, given the values
// this process has: `preload` for LD_PRELOAD and, when not empty, `libraryPath`
// for LD_LIBRARY_PATH. Empty when the library's path cannot be given to the
// loader at all (its folder holds a colon, or a semicolon as well as a space).
struct PreloadVariables {
    QString preload;
    QString libraryPath;
};
PreloadVariables preloadVariables(const QString &library, const QString &preloadBefore, const QString &libraryPathBefore);

// The preloaded library's path, or empty when it is not found or refused: in the
// client's own library folder (platform/client_helpers.h).
QString anchorLibraryPath();
// The start program's path (qv_confine_start), in the client's helper folder, or empty.
QString confineStartPath();

}  // namespace qv

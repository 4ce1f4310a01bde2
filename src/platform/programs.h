#pragma once
// Finding programs the way the system's own lookup does: on Windows the rules of
// `where` (each PATH folder in order, the name as given and with each PATHEXT
// extension), elsewhere a PATH search for an executable file.
//
// The current directory is never searched (a program planted in the workspace
// must not be picked up): a relative PATH entry (".", "node_modules/.bin") or an
// empty one (a leading, trailing or doubled separator, which names the working
// folder) is left out, as Go's exec.LookPath refuses what such an entry finds.
// The programs the client starts look their own helpers up on PATH as well (git
// its gpg, git-lfs, ssh and credential helpers), so they get PATH without those
// entries too: programEnvironment() is the environment of every program the
// client starts, except the user's own command lines (run_shell, run_tests).
// The loader's library search list (LD_LIBRARY_PATH) follows the same rule: an
// empty or relative entry there would load a library from the working folder,
// the workspace, into git, rg or a database client.
// Tests replace PATH (and PATHEXT) for the lookups of the whole process with
// setProgramEnvOverride, e.g. an empty PATH so that no program is found.

#include "platform/fs_probe.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <optional>

namespace qv {

struct ProgramEnv {
    QString path;     // the PATH value
    QString pathExt;  // the PATHEXT value (Windows style only)
};

// PATH and PATHEXT of this process, or the test override.
ProgramEnv currentProgramEnv();
// Replaces PATH/PATHEXT for every lookup of this process; nullopt restores them.
void setProgramEnvOverride(std::optional<ProgramEnv> env);

// The full path of a program on the current PATH, or none.
std::optional<QString> findProgram(const QString &name);

// The lookup itself, over the given environment, path style and file system.
// `isExecutable` decides for a file found (POSIX: the execute permission).
std::optional<QString> findProgramIn(const QString &name, const ProgramEnv &env, PathStyle style,
                                     const FsProbe &fs,
                                     bool (*isExecutable)(const QString &path) = nullptr);

// The separator between the folders of a PATH value: ";" on Windows, ":" elsewhere.
QChar pathListSeparator(PathStyle style);
// The folders of a PATH value in order, empty entries left out (nothing else is changed).
QStringList splitPathList(const QString &value, PathStyle style);

// The folder a PATH entry names for a search, or none when the entry is empty or
// relative (Windows: trimmed and unquoted first, as the system reads it).
std::optional<QString> searchedPathFolder(const QString &entry, PathStyle style);
// A PATH value with only its entries that name a folder (see searchedPathFolder),
// in order and as written; empty when none does.
QString cleanPathList(const QString &value, PathStyle style);
// Gives `env` a PATH without relative or empty entries; a PATH that keeps no entry
// is removed (an empty PATH is read by some programs as the working folder).
// `name` picks another search list of the same form (LD_LIBRARY_PATH).
void cleanPathIn(QProcessEnvironment &env, PathStyle style, const QString &name = QStringLiteral("PATH"));

// The environment of a program the client starts: this process's, with `extra`
// added (or replacing), PATH (and on Linux LD_LIBRARY_PATH) cleaned as above. With `userPath` (the user's own
// command line: a shell or test command) PATH is passed on as it is.
QProcessEnvironment programEnvironment(const QProcessEnvironment &extra = {}, bool userPath = false);
// Starts `process` with programEnvironment(): for the starters that run a
// QProcess of their own. Call before start().
void useProgramEnvironment(QProcess &process);

// Whether this machine would run the file (POSIX: its execute permission; Windows:
// any file, the extension decides).
bool isHostExecutable(const QString &path);

// RAII override for tests.
class ScopedProgramEnv {
public:
    explicit ScopedProgramEnv(ProgramEnv env);
    ~ScopedProgramEnv();
    ScopedProgramEnv(const ScopedProgramEnv &) = delete;
    ScopedProgramEnv &operator=(const ScopedProgramEnv &) = delete;

private:
    std::optional<ProgramEnv> m_previous;
};

}  // namespace qv

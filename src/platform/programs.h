#pragma once
// Finding programs the way the system's own lookup does: on Windows the rules of
// `where` (each PATH folder in order, the name as given and with each PATHEXT
// extension), elsewhere a PATH search for an executable file.
//
// The current directory is never searched (a program planted in the workspace
// must not be picked up). Tests replace PATH (and PATHEXT) for the whole process
// with setProgramEnvOverride, e.g. an empty PATH so that no program is found.

#include "platform/fs_probe.h"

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

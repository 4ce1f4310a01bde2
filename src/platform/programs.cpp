/*
 * Resolves program names to full paths and builds the environment that started programs get, with
 * one rule for both: searchedPathFolder decides which entries of a search list count, so
 * findProgramIn and cleanPathList agree on the folders. Lookups take PATH from currentProgramEnv,
 * where an override kept in a process-wide slot wins over the real environment. programEnvironment
 * does not read that slot, so an override changes what is found, not what a started program sees.
 */
#include "platform/programs.h"

#include <QFileInfo>

namespace qv {

namespace {

std::optional<ProgramEnv> &overrideSlot()
{
    static std::optional<ProgramEnv> slot;
    return slot;
}

}  // namespace

bool isHostExecutable(const QString &path)
{
#ifdef Q_OS_WIN
    Q_UNUSED(path);
    return true;
#else
    return QFileInfo(path).isExecutable();
#endif
}

QChar pathListSeparator(PathStyle style) { return style == PathStyle::Windows ? u';' : u':'; }

QStringList splitPathList(const QString &value, PathStyle style)
{
    return value.split(pathListSeparator(style), Qt::SkipEmptyParts);
}

std::optional<QString> searchedPathFolder(const QString &entry, PathStyle style)
{
    QString dir = entry;
    if (style == PathStyle::Windows) {
        // Trimmed before the quotes are looked for, so a quoted folder with blanks around it is
        // still unquoted. The size check keeps a lone quote, which both starts and ends with one,
        // from being taken as a pair.
        dir = dir.trimmed();
        if (dir.size() >= 2 && dir.startsWith(u'"') && dir.endsWith(u'"')) dir = dir.mid(1, dir.size() - 2);
    }
    // Empty and relative entries (".", "bin") would search the working folder.
    if (dir.isEmpty() || !paths::isAbsolute(dir, style)) return std::nullopt;
    return dir;
}

QString cleanPathList(const QString &value, PathStyle style)
{
    QStringList kept;
    // This split keeps empty parts and leaves it to searchedPathFolder to refuse them. In POSIX
    // style "/usr/bin::bin:/bin" becomes "/usr/bin:/bin".
    for (const QString &entry : value.split(pathListSeparator(style)))
        if (searchedPathFolder(entry, style)) kept.append(entry);
    return kept.join(pathListSeparator(style));
}

void cleanPathIn(QProcessEnvironment &env, PathStyle style, const QString &name)
{
    if (!env.contains(name)) return;
    const QString clean = cleanPathList(env.value(name), style);
    if (clean.isEmpty()) env.remove(name);
    else env.insert(name, clean);
}

QProcessEnvironment programEnvironment(const QProcessEnvironment &extra, bool userPath)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Goes in before the cleaning, so a PATH handed in through `extra` is cleaned as well.
    env.insert(extra);
    if (!userPath) {
        cleanPathIn(env, hostPathStyle());
#ifndef Q_OS_WIN
        cleanPathIn(env, PathStyle::Posix, QStringLiteral("LD_LIBRARY_PATH"));
#endif
    }
    return env;
}

void useProgramEnvironment(QProcess &process) { process.setProcessEnvironment(programEnvironment()); }

ProgramEnv currentProgramEnv()
{
    // A set override counts even when its path is empty: the lookup then has no folder to search.
    if (overrideSlot()) return *overrideSlot();
    return ProgramEnv{qEnvironmentVariable("PATH"), qEnvironmentVariable("PATHEXT")};
}

void setProgramEnvOverride(std::optional<ProgramEnv> env) { overrideSlot() = std::move(env); }

// The slot is copied before the body replaces it, so nested scopes, ending in reverse order, each
// put back what they found.
ScopedProgramEnv::ScopedProgramEnv(ProgramEnv env) : m_previous(overrideSlot())
{
    setProgramEnvOverride(std::move(env));
}

ScopedProgramEnv::~ScopedProgramEnv() { setProgramEnvOverride(m_previous); }

std::optional<QString> findProgramIn(const QString &name, const ProgramEnv &env, PathStyle style,
                                     const FsProbe &fs, bool (*isExecutable)(const QString &))
{
    if (name.isEmpty()) return std::nullopt;
    // One separator anywhere makes the name a path: "./rg" is relative and gives none, even when a
    // PATH folder holds an rg.
    for (QChar c : name)
        if (paths::isSeparator(c, style)) {
            // A path: taken as it is when absolute and present, never searched.
            if (paths::isAbsolute(name, style) && fs.isFile(name) && (!isExecutable || isExecutable(name)))
                return paths::normalize(name, style);
            return std::nullopt;
        }

    QStringList candidates;
    // Windows runs only names with an extension; `where rg` finds rg.exe.
    if (style != PathStyle::Windows || name.contains(u'.')) candidates.append(name);
    if (style == PathStyle::Windows) {
        // The extensions are added to a name that has one too: "rg.exe" is tried as it is, then as
        // "rg.exe.COM" and so on.
        const QString exts = env.pathExt.isEmpty() ? QStringLiteral(".COM;.EXE;.BAT;.CMD") : env.pathExt;
        for (QString ext : exts.split(u';', Qt::SkipEmptyParts)) {
            ext = ext.trimmed();
            if (ext.isEmpty()) continue;
            if (!ext.startsWith(u'.')) ext.prepend(u'.');
            candidates.append(name + ext);
        }
    }
    for (const QString &entry : splitPathList(env.path, style)) {
        // Only the folders a started program's own lookup searches as well.
        const std::optional<QString> dir = searchedPathFolder(entry, style);
        if (!dir) continue;
        // All candidates are tried in one folder before the next, so an rg.BAT in the first folder
        // wins over an rg.EXE in the second.
        for (const QString &c : candidates) {
            const QString full = paths::join(*dir, c, style);
            if (fs.isFile(full) && (!isExecutable || isExecutable(full))) {
                // The name as the folder spells it (Windows matches without regard to case).
                if (style == PathStyle::Windows)
                    if (const auto real = fs.finalPath(full)) return paths::stripLongPrefix(*real, style);
                return full;
            }
        }
    }
    return std::nullopt;
}

std::optional<QString> findProgram(const QString &name)
{
    return findProgramIn(name, currentProgramEnv(), hostPathStyle(), realFs(), &isHostExecutable);
}

}  // namespace qv

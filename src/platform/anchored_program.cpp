/*
 * Works out how to start a program so that it reaches one folder through a descriptor already open
 * on it. On Linux the constructor finds the helper files, builds the loader variables, opens a
 * start folder and fills the environment, throwing AnchoredFsError when a step fails. The caller
 * then takes the working folder, environment, kept descriptor, program and arguments from the
 * object, which has to live until the program has started. On Windows only the working folder is
 * set.
 */
#include "platform/anchored_program.h"

#include "platform/client_helpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_LINUX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace qv {

QString anchorLibraryPath() { return findClientHelper(ClientHelper::AnchorLibrary).path; }

QString confineStartPath() { return findClientHelper(ClientHelper::ConfineStart).path; }

QString AnchoredProgramStart::program(const QString &programPath) const
{
    // Tests the same field as arguments(), so the two answers belong together and must be used as
    // a pair.
    return m_confineStart.isEmpty() ? programPath : m_confineStart;
}

QStringList AnchoredProgramStart::arguments(const QString &programPath, const QStringList &arguments) const
{
    // Confined, the real program becomes the first argument: /usr/bin/sqlite3 with {a, b} gives
    // {/usr/bin/sqlite3, a, b} for the start program.
    return m_confineStart.isEmpty() ? arguments : QStringList{programPath} + arguments;
}

PreloadVariables preloadVariables(const QString &library, const QString &preloadBefore, const QString &libraryPathBefore)
{
    // Leaves out the colon when nothing follows, since an empty item in LD_LIBRARY_PATH means the
    // current folder.
    const auto joined = [](const QString &first, const QString &rest) {
        return rest.isEmpty() ? first : first + u':' + rest;
    };
    const QFileInfo info(library);
    const QString folder = info.path();
    if (folder.contains(u':') || info.fileName().contains(u':')) return {};
    // The loader splits its preload list at spaces as well as colons: a library in
    // a folder whose path holds a space is named bare and found through the library
    // path, which is split at colons and semicolons.
    if (library.contains(u' ') || library.contains(u'\t') || library.contains(u'\n')) {
        if (folder.contains(u';')) return {};
        // For example, /opt/my app/liba.so with b.so already preloaded gives the preload list
        // liba.so:b.so and a library path starting with /opt/my app.
        return {joined(info.fileName(), preloadBefore), joined(folder, libraryPathBefore)};
    }
    // The empty second value tells the constructor to leave LD_LIBRARY_PATH out of the
    // environment.
    return {joined(library, preloadBefore), QString()};
}

#ifdef Q_OS_LINUX

AnchoredProgramStart::AnchoredProgramStart(const AnchoredDir &folder, const QString &onlyEntry)
{
    const ClientHelperPath found = findClientHelper(ClientHelper::AnchorLibrary);
    if (!found.found())
        throw AnchoredFsError(QStringLiteral("the client's %1, so the program cannot be kept inside the folder")
                                  .arg(found.error));
    const QString library = found.path;
    if (!onlyEntry.isEmpty()) {
        const ClientHelperPath start = findClientHelper(ClientHelper::ConfineStart);
        if (!start.found())
            throw AnchoredFsError(QStringLiteral("the client's %1, so the program cannot be kept inside the folder")
                                      .arg(start.error));
        m_confineStart = start.path;
    }
    const PreloadVariables preload = preloadVariables(library, qEnvironmentVariable("LD_PRELOAD"),
                                                      qEnvironmentVariable("LD_LIBRARY_PATH"));
    if (preload.preload.isEmpty()) {
        const QString where = QFileInfo(library).path();
        const QString why = where.contains(u':')
                                ? QStringLiteral("a colon, which the system's loader splits its lists of libraries at")
                                : QStringLiteral("a space and a semicolon: the system's loader splits its list of libraries "
                                                 "at spaces and its list of library folders at semicolons");
        throw AnchoredFsError(QStringLiteral("the client's folder (%1) holds %2, so the program cannot be kept "
                                             "inside the folder")
                                  .arg(where, why));
    }
    // A folder made and removed at once, held open: the program starts there.
    QByteArray pattern = QFile::encodeName(QDir::tempPath() + QStringLiteral("/qv-start-XXXXXX"));
    if (!::mkdtemp(pattern.data()))
        throw AnchoredFsError(QStringLiteral("could not make a start folder: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    // This stays -1 on every throw above, so there is no descriptor to lose although a throwing
    // constructor skips the destructor.
    m_startFolder = ::open(pattern.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved before rmdir, which may overwrite errno.
    const int err = errno;
    ::rmdir(pattern.constData());
    if (m_startFolder < 0)
        throw AnchoredFsError(QStringLiteral("could not open a start folder: %1").arg(QString::fromLocal8Bit(std::strerror(err))));
    // /proc/self means whichever process resolves the path: a forked child finds its own copy of
    // the descriptor there until exec closes it.
    m_workDir = QStringLiteral("/proc/self/fd/%1").arg(m_startFolder);
    // Borrowed from the folder, so the destructor leaves it open. QV_ANCHOR_FD passes the same
    // number, which the program must therefore inherit unchanged.
    m_kept = int(folder.handle());
    m_env.insert(QStringLiteral("LD_PRELOAD"), preload.preload);
    if (!preload.libraryPath.isEmpty()) m_env.insert(QStringLiteral("LD_LIBRARY_PATH"), preload.libraryPath);
    m_env.insert(QStringLiteral("QV_ANCHOR_FD"), QString::number(m_kept));
    m_env.insert(QStringLiteral("QV_ANCHOR_PATH"), folder.path());
    if (!onlyEntry.isEmpty()) m_env.insert(QStringLiteral("QV_ANCHOR_ONLY"), onlyEntry);
}

AnchoredProgramStart::~AnchoredProgramStart()
{
    if (m_startFolder >= 0) ::close(m_startFolder);
}

#else  // Q_OS_WIN: the folder's handle keeps its path from changing, so the program runs in it.

// The entry name is ignored here and m_confineStart stays empty, so program() and arguments()
// return what they are given.
AnchoredProgramStart::AnchoredProgramStart(const AnchoredDir &folder, const QString &) : m_workDir(folder.programPath()) {}

AnchoredProgramStart::~AnchoredProgramStart() = default;

#endif

}  // namespace qv

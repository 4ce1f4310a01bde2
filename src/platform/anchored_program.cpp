#include "platform/anchored_program.h"

#include <QCoreApplication>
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

namespace {

QString clientFile(const QString &name)
{
    QStringList folders;
    if (QCoreApplication::instance()) {
        const QString app = QCoreApplication::applicationDirPath();
        folders << app << app + QStringLiteral("/../lib/quorvane");
    }
#ifdef QV_ANCHOR_LIBRARY_DIR
    folders << QStringLiteral(QV_ANCHOR_LIBRARY_DIR);
#endif
    for (const QString &folder : folders) {
        const QFileInfo fi(folder + u'/' + name);
        if (fi.isFile()) return fi.canonicalFilePath();
    }
    return {};
}

}  // namespace

QString anchorLibraryPath() { return clientFile(QStringLiteral("libqv_anchor_preload.so")); }

QString confineStartPath() { return clientFile(QStringLiteral("qv_confine_start")); }

QString AnchoredProgramStart::program(const QString &programPath) const
{
    return m_confineStart.isEmpty() ? programPath : m_confineStart;
}

QStringList AnchoredProgramStart::arguments(const QString &programPath, const QStringList &arguments) const
{
    return m_confineStart.isEmpty() ? arguments : QStringList{programPath} + arguments;
}

PreloadVariables preloadVariables(const QString &library, const QString &preloadBefore, const QString &libraryPathBefore)
{
    const auto joined = [](const QString &first, const QString &rest) {
        return rest.isEmpty() ? first : first + u':' + rest;
    };
    const QFileInfo info(library);
    const QString folder = info.path();
    if (folder.contains(u':') || info.fileName().contains(u':')) return {};
    // The loader splits its preload list at spaces as well as colons: a library in
    // a folder whose path holds a space is named bare and found through the library
    // path, which is split at colons only.
    if (library.contains(u' ') || library.contains(u'\t') || library.contains(u'\n'))
        return {joined(info.fileName(), preloadBefore), joined(folder, libraryPathBefore)};
    return {joined(library, preloadBefore), QString()};
}

#ifdef Q_OS_LINUX

AnchoredProgramStart::AnchoredProgramStart(const AnchoredDir &folder, const QString &onlyEntry)
{
    const QString library = anchorLibraryPath();
    if (library.isEmpty())
        throw AnchoredFsError(QStringLiteral("the client's libqv_anchor_preload.so is missing, so the program "
                                             "cannot be kept inside the folder"));
    if (!onlyEntry.isEmpty()) {
        m_confineStart = confineStartPath();
        if (m_confineStart.isEmpty())
            throw AnchoredFsError(QStringLiteral("the client's qv_confine_start is missing, so the program cannot be "
                                                 "kept inside the folder"));
    }
    const PreloadVariables preload = preloadVariables(library, qEnvironmentVariable("LD_PRELOAD"),
                                                      qEnvironmentVariable("LD_LIBRARY_PATH"));
    if (preload.preload.isEmpty())
        throw AnchoredFsError(QStringLiteral("the client's folder (%1) holds a colon, which the system's loader "
                                             "cannot take, so the program cannot be kept inside the folder")
                                  .arg(QFileInfo(library).path()));
    // A folder made and removed at once, held open: the program starts there.
    QByteArray pattern = QFile::encodeName(QDir::tempPath() + QStringLiteral("/qv-start-XXXXXX"));
    if (!::mkdtemp(pattern.data()))
        throw AnchoredFsError(QStringLiteral("could not make a start folder: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    m_startFolder = ::open(pattern.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    ::rmdir(pattern.constData());
    if (m_startFolder < 0)
        throw AnchoredFsError(QStringLiteral("could not open a start folder: %1").arg(QString::fromLocal8Bit(std::strerror(err))));
    m_workDir = QStringLiteral("/proc/self/fd/%1").arg(m_startFolder);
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

AnchoredProgramStart::AnchoredProgramStart(const AnchoredDir &folder, const QString &) : m_workDir(folder.programPath()) {}

AnchoredProgramStart::~AnchoredProgramStart() = default;

#endif

}  // namespace qv

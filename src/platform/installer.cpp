#include "platform/installer.h"

#include "platform/app_dirs.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace qv {

namespace {

// What is read from the source at a time.
constexpr qint64 kPiece = 1 << 20;

#ifdef Q_OS_UNIX
// Writes what the source gives, a piece at a time, to a descriptor opened for a new
// file, then syncs it.
void writeNewFile(const QString &path, QIODevice &source)
{
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw InstallerError("cannot create " + native.toStdString() + ": " + std::strerror(errno));
    const auto failWith = [&](const std::string &why) {
        ::close(fd);
        ::unlink(native.constData());
        throw InstallerError(why);
    };
    QByteArray piece(kPiece, Qt::Uninitialized);
    for (;;) {
        const qint64 got = source.read(piece.data(), piece.size());
        if (got < 0) failWith("cannot read the download: " + source.errorString().toStdString());
        if (got == 0) break;
        qint64 done = 0;
        while (done < got) {
            const ssize_t n = ::write(fd, piece.constData() + done, size_t(got - done));
            if (n < 0) {
                if (errno == EINTR) continue;
                failWith("cannot write " + native.toStdString() + ": " + std::strerror(errno));
            }
            done += n;
        }
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        ::unlink(native.constData());
        throw InstallerError("cannot flush " + native.toStdString());
    }
}
#else
void writeNewFile(const QString &path, QIODevice &source)
{
    QFile file(path);
    if (file.exists()) throw InstallerError("the file already exists: " + path.toStdString());
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        throw InstallerError("cannot create " + path.toStdString() + ": " + file.errorString().toStdString());
    QByteArray piece(kPiece, Qt::Uninitialized);
    for (;;) {
        const qint64 got = source.read(piece.data(), piece.size());
        if (got == 0) break;
        if (got < 0 || file.write(piece.constData(), got) != got) {
            file.remove();
            throw InstallerError("cannot write " + path.toStdString());
        }
    }
    if (!file.flush()) {
        file.remove();
        throw InstallerError("cannot write " + path.toStdString());
    }
    file.close();
}
#endif

}  // namespace

QString savePrivateInstaller(const QString &fileName, const QByteArray &bytes)
{
    QBuffer source;
    source.setData(bytes);
    source.open(QIODevice::ReadOnly);
    return savePrivateInstaller(fileName, source);
}

QString savePrivateInstaller(const QString &fileName, QIODevice &source)
{
    // Kept in the client's own folder, which no tool may write (the temporary folder
    // is open to every tool, and the installer is started from where it is saved).
    const std::optional<QString> own = appSupportDir();
    if (!own) throw InstallerError("the client has no folder of its own to keep the installer in");
    const QString updates = *own + QStringLiteral("/updates");
    if (!QDir().mkpath(updates)) throw InstallerError("cannot create " + updates.toStdString());
    // A fresh folder with a random name, readable by this user only (QTemporaryDir
    // creates it 0700 on Unix); it stays after we return so the installer can run.
    QTemporaryDir folder(updates + QStringLiteral("/update-XXXXXX"));
    if (!folder.isValid()) throw InstallerError("cannot create a private folder: " + folder.errorString().toStdString());
    folder.setAutoRemove(false);
    const QString path = QDir(folder.path()).filePath(fileName);
    try {
        writeNewFile(path, source);
    } catch (...) {
        folder.setAutoRemove(true);
        throw;
    }
    return QFileInfo(path).absoluteFilePath();
}

bool startsInstallers()
{
#ifdef Q_OS_WIN
    return true;
#else
    return false;
#endif
}

void startInstaller(const QString &path)
{
#ifdef Q_OS_WIN
    const QString systemRoot = qEnvironmentVariable("SystemRoot", QStringLiteral("C:\\Windows"));
    const QString msiexec = QDir::toNativeSeparators(systemRoot + QStringLiteral("/System32/msiexec.exe"));
    if (!QFileInfo(msiexec).isFile()) throw InstallerError("the system installer program was not found");
    if (!QProcess::startDetached(msiexec, {QStringLiteral("/i"), QDir::toNativeSeparators(path)}))
        throw InstallerError("the system installer program could not be started");
#else
    Q_UNUSED(path);
    throw InstallerError("this platform does not start installers");
#endif
}

}  // namespace qv

#include "platform/installer.h"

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

#ifdef Q_OS_UNIX
// Writes the whole buffer to a descriptor opened for a new file, then syncs it.
void writeNewFile(const QString &path, const QByteArray &bytes)
{
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw InstallerError("cannot create " + native.toStdString() + ": " + std::strerror(errno));
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            const std::string why = std::strerror(errno);
            ::close(fd);
            ::unlink(native.constData());
            throw InstallerError("cannot write " + native.toStdString() + ": " + why);
        }
        done += n;
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        ::unlink(native.constData());
        throw InstallerError("cannot flush " + native.toStdString());
    }
}
#else
void writeNewFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (file.exists()) throw InstallerError("the file already exists: " + path.toStdString());
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        throw InstallerError("cannot create " + path.toStdString() + ": " + file.errorString().toStdString());
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        file.remove();
        throw InstallerError("cannot write " + path.toStdString());
    }
    file.close();
}
#endif

}  // namespace

QString savePrivateInstaller(const QString &fileName, const QByteArray &bytes)
{
    // A fresh folder with a random name, readable by this user only (QTemporaryDir
    // creates it 0700 on Unix); it stays after we return so the installer can run.
    QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/quorvane-update-XXXXXX"));
    if (!folder.isValid()) throw InstallerError("cannot create a private folder: " + folder.errorString().toStdString());
    folder.setAutoRemove(false);
    const QString path = QDir(folder.path()).filePath(fileName);
    try {
        writeNewFile(path, bytes);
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

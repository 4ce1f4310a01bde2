#include "platform/client_helpers.h"

#include "platform/app_dirs.h"
#include "platform/folder_lock.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#endif

// Where the installation puts its parts, relative to the folder of the client's
// program (the build gives them from its install folders).
#ifndef QV_HELPER_DIR_FROM_BIN
#define QV_HELPER_DIR_FROM_BIN "../libexec/quorvane"
#endif
#ifndef QV_LIBRARY_DIR_FROM_BIN
#define QV_LIBRARY_DIR_FROM_BIN "../lib/quorvane"
#endif
#ifndef QV_PREFIX_FROM_BIN
#define QV_PREFIX_FROM_BIN ".."
#endif

namespace qv {

namespace {

#ifdef Q_OS_UNIX
// Why someone other than this user or root could change the entry at path (or
// what is there when it is a link), or empty when no one can.
QString changeableByOthers(const QString &path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return QStringLiteral("%1 cannot be read (%2)").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return QStringLiteral("%1 belongs to another user (uid %2)").arg(path).arg(st.st_uid);
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return QStringLiteral("%1 can be written by others than its owner (mode %2)")
            .arg(path, QString::number(st.st_mode & 07777, 8).rightJustified(4, u'0'));
    return {};
}

// Checks path and every folder above it up to and including top (up to the root
// when path does not lie below top).
QString chainChangeableByOthers(const QString &path, const QString &top)
{
    const bool below = path.startsWith(top == QLatin1String("/") ? top : top + u'/');
    QString at = path;
    for (;;) {
        const QString why = changeableByOthers(at);
        if (!why.isEmpty()) return why;
        if ((below && at == top) || at == QLatin1String("/")) return {};
        const qsizetype slash = at.lastIndexOf(u'/');
        at = slash <= 0 ? QStringLiteral("/") : at.left(slash);
    }
}
#endif

}  // namespace

QString clientHelperName(ClientHelper helper)
{
    switch (helper) {
    case ClientHelper::CallReaper: return QStringLiteral("qv-call-reaper");
    case ClientHelper::ConfineStart: return QStringLiteral("qv_confine_start");
    case ClientHelper::AnchorLibrary: return QStringLiteral("libqv_anchor_preload.so");
    }
    return {};
}

QString clientHelperPlace(ClientHelper helper, const QString &clientDir)
{
    const QString folder = QString::fromUtf8(helper == ClientHelper::AnchorLibrary ? QV_LIBRARY_DIR_FROM_BIN
                                                                                  : QV_HELPER_DIR_FROM_BIN);
    // The client's folder is canonical (the program's own path), so ".." is taken
    // as written.
    return QDir::cleanPath(clientDir + u'/' + folder + u'/' + clientHelperName(helper));
}

ClientHelperPath findClientHelper(ClientHelper helper, const QString &clientDir)
{
    const QString name = clientHelperName(helper);
    ClientHelperPath out;
    if (clientDir.isEmpty() || !QDir::isAbsolutePath(clientDir)) {
        out.error = QStringLiteral("%1 is missing (the client's own folder is unknown)").arg(name);
        return out;
    }
    const QString lexical = clientHelperPlace(helper, clientDir);
    const QString prefix = QDir::cleanPath(clientDir + u'/' + QString::fromUtf8(QV_PREFIX_FROM_BIN));
    const QFileInfo info(lexical);
    if (!info.exists()) {
        out.error = QStringLiteral("%1 is missing").arg(name);
        return out;
    }
    const auto refuse = [&](const QString &why) {
        out.error = QStringLiteral("%1 at %2 is refused: %3").arg(name, lexical, why);
        return out;
    };
    if (!info.isFile()) return refuse(QStringLiteral("it is not a file"));
    if (helper != ClientHelper::AnchorLibrary && !info.isExecutable())
        return refuse(QStringLiteral("it is not executable"));
#ifdef Q_OS_UNIX
    // The folders as the client names them (a link among them is changed by whoever
    // may write the folder it lies in), then, when links lead elsewhere, the folders
    // the file really lies in.
    if (const QString why = chainChangeableByOthers(lexical, prefix); !why.isEmpty()) return refuse(why);
    const QString canonical = info.canonicalFilePath();
    if (canonical.isEmpty()) return refuse(QStringLiteral("its path cannot be resolved"));
    if (canonical != lexical) {
        const QString canonicalPrefix = QFileInfo(prefix).canonicalFilePath();
        if (const QString why = chainChangeableByOthers(canonical, canonicalPrefix.isEmpty() ? QStringLiteral("/") : canonicalPrefix);
            !why.isEmpty())
            return refuse(why);
    }
    out.path = canonical;
#else
    out.path = info.canonicalFilePath();
#endif
    return out;
}

ClientHelperPath findClientHelper(ClientHelper helper)
{
    return findClientHelper(helper, QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QString());
}

QList<ClientOwnPath> clientOwnFiles()
{
    QList<ClientOwnPath> own;
    if (QCoreApplication::instance()) {
        own.append({QCoreApplication::applicationFilePath(), false});
        const QString dir = QCoreApplication::applicationDirPath();
        // The folders its code is read from are its own as whole folders: beside the
        // program Qt reads qt.conf and plugin folders, the loader what a helper or
        // the library names beside itself.
        own.append({dir, true});
        for (const ClientHelper helper : {ClientHelper::CallReaper, ClientHelper::ConfineStart, ClientHelper::AnchorLibrary}) {
            const QString place = clientHelperPlace(helper, dir);
            own.append({place, false});
            own.append({QFileInfo(place).path(), true});
        }
    }
    own.append({folderLocksFolder(), true});
    for (const QString &folder : clientOwnFolders()) own.append({folder, true});
    return own;
}

}  // namespace qv

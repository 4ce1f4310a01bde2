/*
 * Works out the client's own folders as path strings and makes its work folder. appSupportDir()
 * reads the environment and passes the values to appSupportDirFrom(), which holds the choice
 * without touching the system; the other functions build on that result. An absent folder travels
 * as an empty optional, while clientWorkFolder() turns any failure into "/".
 */
#include "platform/app_dirs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QtGlobal>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace qv {

namespace {

QString joined(const QString &folder, const QString &name, PathStyle style)
{
    const QChar sep = paths::separator(style);
    // A separator already at the end is kept, so "/data/" and "/data" both give "/data/Quorvane".
    // An empty folder would give "/Quorvane", so callers rule that out first.
    if (!folder.isEmpty() && paths::isSeparator(folder.back(), style)) return folder + name;
    return folder + sep + name;
}

}  // namespace

std::optional<QString> appSupportDirFrom(const QString &appData, const QString &localAppData,
                                         const QString &standardDataDir, PathStyle style)
{
    const QString app = QStringLiteral("Quorvane");
    if (!appData.isEmpty()) return joined(appData, app, style);
    if (!localAppData.isEmpty()) return joined(localAppData, app, style);
    // Windows has no fallback: without either variable there is no folder.
    if (style == PathStyle::Windows || standardDataDir.isEmpty()) return std::nullopt;
    return joined(standardDataDir, app, style);
}

std::optional<QString> appSupportDir()
{
    const QString appData = qEnvironmentVariable("APPDATA");
    const QString localAppData = qEnvironmentVariable("LOCALAPPDATA");
    QString standard;
    // The standard folder is looked up only when it can decide the result; otherwise it stays
    // empty.
    if (appData.isEmpty() && localAppData.isEmpty() && hostPathStyle() == PathStyle::Posix)
        standard = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return appSupportDirFrom(appData, localAppData, standard, hostPathStyle());
}

std::optional<QString> appSupportFile(const QString &name)
{
    const auto dir = appSupportDir();
    if (!dir) return std::nullopt;
    return joined(*dir, name, hostPathStyle());
}

std::optional<QString> appConfigDir()
{
    if (hostPathStyle() == PathStyle::Windows) return appSupportDir();
    // Where QSettings puts a per-user INI file on this platform.
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (config.isEmpty()) return std::nullopt;
    return joined(config, QStringLiteral("Quorvane"), hostPathStyle());
}

QString clientWorkFolder()
{
    const auto data = appSupportDir();
    // A relative value of APPDATA would make the folder depend on the current folder, so it counts
    // as none.
    if (!data || data->isEmpty() || !QDir::isAbsolutePath(*data)) return QStringLiteral("/");
    const QString work = joined(*data, QStringLiteral("work"), hostPathStyle());
    const QString stop = joined(work, QStringLiteral("node_modules"), hostPathStyle());
    // Making the innermost folder also makes the data and work folders above it.
    if (!QFileInfo::exists(stop) && !QDir().mkpath(stop)) return QStringLiteral("/");
#ifdef Q_OS_UNIX
    ::chmod(QFile::encodeName(*data).constData(), 0700);
    ::chmod(QFile::encodeName(work).constData(), 0700);
#endif
    return work;
}

QStringList clientOwnFolders()
{
    QStringList folders;
    for (const std::optional<QString> &folder : {appSupportDir(), appConfigDir()}) {
        // On Windows both calls give the same folder, which is then listed once.
        if (folder && !folder->isEmpty() && !folders.contains(*folder)) folders << *folder;
    }
    return folders;
}

}  // namespace qv

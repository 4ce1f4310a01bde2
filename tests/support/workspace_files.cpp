/*
 * Writes test files and builds the path check that keeps tools under one root.
 */
#include "support/workspace_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <stdexcept>

namespace qv::test {

bool writeFile(const QString &path, const QByteArray &bytes)
{
    if (!QDir().mkpath(QFileInfo(path).path())) return false;
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    return f.write(bytes) == bytes.size();
}

PathCheck confinedTo(const QString &root)
{
    return [root](const QString &path) -> QString {
        const QString abs = QDir::cleanPath(QDir(root).absoluteFilePath(path));
        // The slash keeps siblings out: with root "/w/a", "/w/ab" is refused. The root is compared
        // as given, so pass it absolute and clean.
        if (abs != root && !abs.startsWith(root + QLatin1Char('/')))
            throw std::runtime_error(QStringLiteral("path escapes the workspace folder (%1)").arg(root).toStdString());
        return abs;
    };
}

}  // namespace qv::test

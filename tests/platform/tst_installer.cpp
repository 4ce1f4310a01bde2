// Saving a downloaded installer: a new file in a folder of its own that only this
// user can reach, holding exactly the bytes; never a fixed name in the shared
// temporary folder.

#include "platform/installer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

using namespace qv;

class TstInstaller : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void savesIntoAPrivateFolder()
    {
        const QByteArray bytes("installer\0bytes", 15);
        const QString first = savePrivateInstaller(QStringLiteral("client.msi"), bytes);
        const QString second = savePrivateInstaller(QStringLiteral("client.msi"), bytes);
        QVERIFY(first != second);
        for (const QString &path : {first, second}) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), bytes);
            const QFileInfo folder(QFileInfo(path).absolutePath());
            QVERIFY(folder.absoluteFilePath().startsWith(QDir::tempPath() + QStringLiteral("/quorvane-update-")));
#ifdef Q_OS_UNIX
            QCOMPARE(folder.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
                                             QFile::WriteOther | QFile::ExeOther),
                     QFileDevice::Permissions());
            QCOMPARE(QFileInfo(path).permissions() & (QFile::ReadOther | QFile::WriteOther), QFileDevice::Permissions());
#endif
            QVERIFY(QDir(folder.absoluteFilePath()).removeRecursively());
        }
    }

    void thisPlatformDoesNotStartInstallers()
    {
#ifndef Q_OS_WIN
        QVERIFY(!startsInstallers());
        QVERIFY_THROWS_EXCEPTION(InstallerError, startInstaller(QStringLiteral("/tmp/x.msi")));
#endif
    }
};

QTEST_GUILESS_MAIN(TstInstaller)
#include "tst_installer.moc"

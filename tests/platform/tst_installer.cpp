// Saving a downloaded installer: a new file in a folder of its own that only this
// user can reach, inside the client's own folder, holding exactly the bytes; never
// a fixed name, and never in the temporary folder.

#include "platform/installer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

using namespace qv;

class TstInstaller : public QObject {
    Q_OBJECT

    QTemporaryDir m_appData;

private Q_SLOTS:
    // The client's own folder stands in a folder of the test's.
    void initTestCase()
    {
        QVERIFY(m_appData.isValid());
        qputenv("APPDATA", QFile::encodeName(m_appData.path()));
    }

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
            // In the client's own folder, out of every tool's reach; never in the
            // temporary folder the tools may write.
            QCOMPARE(QFileInfo(folder.absolutePath()).canonicalFilePath(),
                     QFileInfo(m_appData.path() + QStringLiteral("/Quorvane/updates")).canonicalFilePath());
            QVERIFY(folder.fileName().startsWith(QStringLiteral("update-")));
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

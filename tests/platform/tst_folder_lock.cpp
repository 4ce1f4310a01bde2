#include "platform/folder_lock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace qv;

// The locks that keep a workspace as it is while git changes it live in a folder of
// the client's own, and a change whose lock cannot be had does not run unlocked.
class TestFolderLock : public QObject {
    Q_OBJECT
    QTemporaryDir m_data;  // the client's data folder (APPDATA)

private Q_SLOTS:
    void initTestCase()
    {
        // As under a desktop session without a runtime folder: Qt's fallback for it
        // lies in the temporary folder, where every tool may write.
        qunsetenv("XDG_RUNTIME_DIR");
        qputenv("APPDATA", QFile::encodeName(m_data.path()));
    }

    // In the client's data folder, made for this user alone; never the runtime folder.
    void locksInTheClientsOwnFolder()
    {
        const QString folder = folderLocksFolder();
        QCOMPARE(folder, QDir(m_data.path()).filePath(QStringLiteral("Quorvane/locks")));
        struct stat st {};
        QVERIFY(::lstat(QFile::encodeName(folder).constData(), &st) == 0);
        QVERIFY(S_ISDIR(st.st_mode));
        QCOMPARE(st.st_mode & 0777, mode_t(0700));
        QCOMPARE(st.st_uid, ::getuid());
        // Named once for the process: a data folder named otherwise later moves nothing.
        qputenv("APPDATA", QFile::encodeName(m_data.path() + QStringLiteral("/elsewhere")));
        QCOMPARE(folderLocksFolder(), folder);
        qputenv("APPDATA", QFile::encodeName(m_data.path()));
        QVERIFY(folderLockPath(m_data.path()).startsWith(folder + u'/'));
    }

    // A lock that is not as it must be refuses the change (nothing held, what failed
    // named), where another's lock would have been met; once mended, the change is
    // locked again. Writes go on meanwhile: no change can hold that lock.
    void changeRefusedWithoutItsLock_data()
    {
        QTest::addColumn<QString>("broken");
        QTest::newRow("a folder where the lock file should be") << "folder";
        QTest::newRow("a link where the lock file should be") << "link";
        QTest::newRow("the lock folder missing") << "no folder";
    }
    void changeRefusedWithoutItsLock()
    {
        QFETCH(QString, broken);
        QTemporaryDir ws;
        const QString lock = folderLockPath(ws.path());
        QVERIFY(!lock.isEmpty());
        const QString folder = folderLocksFolder();
        const QString aside = folder + QStringLiteral("-aside");
        if (broken == u"folder") QVERIFY(QDir().mkdir(lock));
        if (broken == u"link") QVERIFY(QFile::link(QDir(ws.path()).filePath(QStringLiteral("planted")), lock));
        if (broken == u"no folder") QVERIFY(QDir().rename(folder, aside));
        const auto mend = [&] {
            if (broken == u"folder") return QDir().rmdir(lock);
            if (broken == u"link") return QFile::remove(lock);
            return QDir().rename(aside, folder);
        };

        {
            const FolderLocks change = takeChangeLock(ws.path());
            QVERIFY(change.held.empty());
            QVERIFY(!change.busy);
            QVERIFY2(!change.failed.isEmpty(), "the change would run unlocked");
            QVERIFY2(folderLockFailedText(change.failed).contains(change.failed), qPrintable(folderLockFailedText(change.failed)));
            const FolderLocks write = takeWriteLocks(ws.path(), {});
            QVERIFY(!write.busy);
        }
        QVERIFY(!QFileInfo::exists(QDir(ws.path()).filePath(QStringLiteral("planted"))));
        QVERIFY(mend());
        const FolderLocks change = takeChangeLock(ws.path());
        QVERIFY(!change.held.empty());
        QVERIFY(change.failed.isEmpty());
        // Held alone: a write there now meets it.
        QVERIFY(takeWriteLocks(ws.path(), {}).busy);
    }
};

QTEST_GUILESS_MAIN(TestFolderLock)
#include "tst_folder_lock.moc"

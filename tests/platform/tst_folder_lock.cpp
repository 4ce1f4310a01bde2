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

    // Looks of git run side by side and meet a write only in the folder it writes in
    // (where a file git reads its settings from lies), whichever began first; a
    // change of the folder or around it, a move of it or of a folder around it, and
    // a change's lock of a repository whose git folder the look reads meet a look as
    // well. A folder not made yet, or named through a link, is the folder a write
    // there makes.
    void looksMeetWritesOnlyWhereTheyRead_data()
    {
        QTest::addColumn<QString>("first");  // "<kind> <where>": what holds its locks
        QTest::addColumn<QString>("then");   // what is taken meanwhile
        QTest::addColumn<bool>("busy");
        QTest::newRow("two looks") << "look ws" << "look ws" << false;
        QTest::newRow("a write where a look reads") << "look ws" << "write ws" << true;
        QTest::newRow("a look where a write is under way") << "write ws" << "look ws" << true;
        QTest::newRow("a write in a folder below a look's") << "look ws" << "write sub" << false;
        QTest::newRow("a look above a write under way") << "write sub" << "look ws" << false;
        QTest::newRow("a write in the folder above a look's") << "look ws" << "write up" << false;
        QTest::newRow("a look where a change holds") << "change ws" << "look ws" << true;
        QTest::newRow("a look below a change") << "change ws" << "look sub" << true;
        QTest::newRow("a change where a look reads") << "look ws" << "change ws" << true;
        QTest::newRow("a change above a look") << "look sub" << "change ws" << true;
        QTest::newRow("a move of a look's folder") << "look ws" << "move ws" << true;
        QTest::newRow("a move of a folder around a look's") << "look sub" << "move ws" << true;
        QTest::newRow("a change's repository lock where a look reads") << "look ws" << "repository ws" << true;
        QTest::newRow("a look where a change holds the repository") << "repository ws" << "look ws" << true;
        QTest::newRow("a write making the folder a look reads") << "look new" << "write new" << true;
        QTest::newRow("a write in a folder a look names through a link") << "look linked" << "write new" << true;
    }
    void looksMeetWritesOnlyWhereTheyRead()
    {
        QFETCH(QString, first);
        QFETCH(QString, then);
        QFETCH(bool, busy);
        QTemporaryDir top;
        const QString ws = QDir(top.path()).filePath(QStringLiteral("ws"));
        QVERIFY(QDir().mkpath(ws + QStringLiteral("/sub")));
        QVERIFY(QFile::link(ws, QDir(top.path()).filePath(QStringLiteral("link"))));
        const auto take = [&](const QString &what) {
            const QString kind = what.section(u' ', 0, 0), where = what.section(u' ', 1, 1);
            const QString folder = where == u"up"       ? top.path()
                                   : where == u"sub"    ? ws + QStringLiteral("/sub")
                                   : where == u"new"    ? ws + QStringLiteral("/new")
                                   : where == u"linked" ? QDir(top.path()).filePath(QStringLiteral("link/new"))
                                                        : ws;
            if (kind == u"look") return takeLookLocks(folder);
            if (kind == u"change") return takeChangeLock(folder);
            if (kind == u"move") return takeTreeLock(folder);
            if (kind == u"repository") return takeRepositoryLock(folder);
            // A write as the file tools make it: from the folder it starts from, named
            // folder by folder below it.
            if (where == u"up") return takeWriteLocks(top.path(), {});
            return takeWriteLocks(ws, where == u"ws" ? QStringList() : QStringList{where});
        };
        const FolderLocks held = take(first);
        QVERIFY(!held.busy && held.failed.isEmpty() && !held.held.empty());
        const FolderLocks meanwhile = take(then);
        QCOMPARE(meanwhile.busy, busy);
        QCOMPARE(meanwhile.held.empty(), busy);
        // A write refused for a look says so.
        QCOMPARE(meanwhile.byLook, busy && first.startsWith(u"look") && then.startsWith(u"write"));
    }
};

QTEST_GUILESS_MAIN(TestFolderLock)
#include "tst_folder_lock.moc"

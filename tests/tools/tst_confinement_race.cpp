// The file tools under a concurrent change: while a tool runs, another thread keeps
// swapping a workspace folder for a link to a folder outside the workspace. The
// folder outside must stay exactly as it was, whatever the tool managed to do.

#include "support/coro_test.h"
#include "support/fake_cli.h"
#include "support/wait_bound.h"
#include "tools/executor.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qv;

namespace {

bool put(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// Every entry below a folder (links not followed) with the bytes of each file.
QMap<QString, QByteArray> snapshot(const QString &folder)
{
    QMap<QString, QByteArray> out;
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString p = it.next();
        const QFileInfo fi = it.fileInfo();
        QByteArray content = fi.isDir() ? QByteArray("<dir>") : QByteArray();
        if (fi.isFile() && !fi.isSymLink()) {
            QFile f(p);
            if (f.open(QIODevice::ReadOnly)) content = f.readAll();
        }
        out.insert(QDir(folder).relativeFilePath(p), content);
    }
    return out;
}

// Keeps swapping `<ws>/sub` between a real folder (parked at `<ws>/.parked` while
// away) and a link to `target`, refilling the real folder each time it is parked.
class Flipper {
public:
    Flipper(QString ws, QString target, std::function<void(const QString &)> refill)
        : m_sub(QFile::encodeName(ws + QStringLiteral("/sub"))),
          m_parked(QFile::encodeName(ws + QStringLiteral("/.parked"))),
          m_target(QFile::encodeName(target)),
          m_refill(std::move(refill))
    {
        m_refill(QString::fromLocal8Bit(m_sub));
        m_thread = std::thread([this] { loop(); });
    }
    ~Flipper() { stop(); }
    void stop()
    {
        if (!m_thread.joinable()) return;
        {
            const std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }
    int flips() const { return m_flips; }
    // Holds the real folder in its place until resume(): returns once it is there.
    void pause()
    {
        std::unique_lock lock(m_mutex);
        m_pauseWanted = true;
        m_changed.wait(lock, [this] { return m_paused || !m_thread.joinable(); });
    }
    void resume()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_pauseWanted = false;
        }
        m_changed.notify_all();
    }

private:
    void loop()
    {
        while (!m_stop) {
            {
                std::unique_lock lock(m_mutex);
                if (m_pauseWanted) {
                    m_refill(QString::fromLocal8Bit(m_sub));
                    m_paused = true;
                    m_changed.notify_all();
                    m_changed.wait(lock, [this] { return !m_pauseWanted || m_stop; });
                    m_paused = false;
                }
            }
            if (::rename(m_sub.constData(), m_parked.constData()) != 0) {
                settle();
                continue;
            }
            m_refill(QString::fromLocal8Bit(m_parked));
            if (::symlink(m_target.constData(), m_sub.constData()) == 0) {
                std::this_thread::yield();
                ::unlink(m_sub.constData());
            }
            settle();
            ++m_flips;
            std::this_thread::yield();
        }
        settle();
    }
    // The real folder back in its place; whatever a tool made there meanwhile goes
    // (remove_all never follows a link).
    void settle()
    {
        if (::rename(m_parked.constData(), m_sub.constData()) == 0) return;
        std::error_code ec;
        if (!std::filesystem::exists(std::filesystem::symlink_status(m_parked.constData(), ec))) return;
        std::filesystem::remove_all(m_sub.constData(), ec);
        ::rename(m_parked.constData(), m_sub.constData());
    }

    QByteArray m_sub, m_parked, m_target;
    std::function<void(const QString &)> m_refill;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_flips{0};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_pauseWanted = false;
    bool m_paused = false;
    std::thread m_thread;
};

const char kPatch[] = "<<<<<<< SEARCH\nold line\n=======\nnew line\n>>>>>>> REPLACE\n";

}  // namespace

class TestConfinementRace : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir{qv::test::nonTempFolder() + QStringLiteral("/race-XXXXXX")};

private Q_SLOTS:
    void initTestCase() { QV_SKIP_WITHOUT_NON_TEMP_FOLDER(); }
    void toolsNeverReachThroughASwappedFolder_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QJsonObject>("args");
        QTest::newRow("delete_file recursive") << "delete_file" << QJsonObject{{"path", "sub/x"}, {"recursive", true}};
        QTest::newRow("delete_file one file") << "delete_file" << QJsonObject{{"path", "sub/f.txt"}};
        QTest::newRow("write_file over a file") << "write_file" << QJsonObject{{"path", "sub/f.txt"}, {"content", "intruder"}};
        QTest::newRow("write_file new file") << "write_file" << QJsonObject{{"path", "sub/y/new.txt"}, {"content", "intruder"}};
        QTest::newRow("move_file out of it") << "move_file" << QJsonObject{{"path", "sub/f.txt"}, {"to", "taken.txt"}, {"overwrite", true}};
        QTest::newRow("move_file into it") << "move_file" << QJsonObject{{"path", "mine.txt"}, {"to", "sub/x/a"}, {"overwrite", true}};
        QTest::newRow("apply_patch") << "apply_patch" << QJsonObject{{"path", "sub/f.txt"}, {"patch", kPatch}};
    }
    void toolsNeverReachThroughASwappedFolder()
    {
        QFETCH(QString, tool);
        QFETCH(QJsonObject, args);
        QVERIFY(m_dir.isValid());
        const QString ws = m_dir.filePath(QStringLiteral("ws-") + QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-'));
        const QString canary = m_dir.filePath(QStringLiteral("canary-") + QString::number(qHash(ws)));
        QVERIFY(QDir().mkpath(ws));
        // The same names as inside, so a tool that is led outside finds something to change.
        QVERIFY(put(canary + QStringLiteral("/x/a"), "canary a"));
        for (int i = 0; i < 40; ++i)
            QVERIFY(put(canary + QStringLiteral("/x/deeper/b%1").arg(i), "canary b"));
        QVERIFY(put(canary + QStringLiteral("/f.txt"), "old line\n"));
        QVERIFY(put(canary + QStringLiteral("/y/keep"), "canary keep"));
        QVERIFY(!inTemp(canary, hostPathStyle()));
        const auto before = snapshot(canary);
        QCOMPARE(before.size(), 46);

        const LocalToolExecutor ex(ws);
        Flipper flipper(ws, canary, [](const QString &real) {
            // Only what a call took away is made again, so the swaps come quickly.
            const auto refill = [](const QString &path, const QByteArray &bytes) {
                struct stat st {};
                if (::lstat(QFile::encodeName(path).constData(), &st) != 0) put(path, bytes);
            };
            refill(real + QStringLiteral("/x/a"), "inside a");
            for (int i = 0; i < 40; ++i) refill(real + QStringLiteral("/x/deeper/b%1").arg(i), "inside b");
            refill(real + QStringLiteral("/f.txt"), "old line\n");
        });
        int succeeded = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
        // On a loaded machine the swapping thread may get little time: the calls go on
        // (within a bound) until it has swapped often enough for the race to be real.
        const auto latest = std::chrono::steady_clock::now() + std::chrono::milliseconds(test::kWaitBoundMs);
        int calls = 0;
        while ((std::chrono::steady_clock::now() < until || calls < 300 || flipper.flips() <= 10) &&
               std::chrono::steady_clock::now() < latest) {
            // The swaps can meet every call, too: now and then one call runs while the
            // real folder holds still, so the tool's own work is seen.
            const bool held = succeeded == 0 && calls % 50 == 49;
            if (held) flipper.pause();
            if (tool == QLatin1String("move_file") && args.value("path") == QLatin1String("mine.txt"))
                put(ws + QStringLiteral("/mine.txt"), "intruder");
            if (test::run(ex.execute(tool, args)).success) ++succeeded;
            if (held) flipper.resume();
            ++calls;
        }
        flipper.stop();
        QCOMPARE(snapshot(canary), before);
        // The race was real: the tool ran while the folder was flipping and still did its work inside.
        QVERIFY2(flipper.flips() > 10, qPrintable(QString::number(flipper.flips())));
        QVERIFY2(succeeded > 0, qPrintable(QStringLiteral("%1 calls").arg(calls)));
    }

    // The tools that list, search or hand a path to a program, under the same swaps:
    // nothing of the outside folder shows in what they answer, and nothing is made there.
    void readersNeverReachThroughASwappedFolder_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QJsonObject>("args");
        QTest::newRow("list_dir") << "list_dir" << QJsonObject{{"path", "sub"}};
        QTest::newRow("find_files") << "find_files" << QJsonObject{{"pattern", "*.txt"}, {"path", "sub"}};
        QTest::newRow("search_files") << "search_files" << QJsonObject{{"query", "secret"}, {"path", "sub"}};
        QTest::newRow("search_files in one file") << "search_files" << QJsonObject{{"query", "secret"}, {"path", "sub/f.txt"}};
        QTest::newRow("db_query sqlite") << "db_query"
                                         << QJsonObject{{"kind", "sqlite"}, {"connection", "sub/made.db"},
                                                        {"sql", "CREATE TABLE IF NOT EXISTS t(a); SELECT 'secret ' || count(*) FROM sqlite_master"}};
        QTest::newRow("db_query sqlite, a file there") << "db_query"
                                                       << QJsonObject{{"kind", "sqlite"}, {"connection", "sub/data.db"},
                                                                      {"sql", "SELECT 'secret'; SELECT name FROM sqlite_master"}};
    }
    void readersNeverReachThroughASwappedFolder()
    {
        QFETCH(QString, tool);
        QFETCH(QJsonObject, args);
        QVERIFY(m_dir.isValid());
        const QString ws = m_dir.filePath(QStringLiteral("rd-") + QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-').remove(u','));
        const QString canary = m_dir.filePath(QStringLiteral("canary-") + QString::number(qHash(ws)));
        QVERIFY(QDir().mkpath(ws));
        QVERIFY(put(canary + QStringLiteral("/canary-only.txt"), "canary secret\n"));
        QVERIFY(put(canary + QStringLiteral("/f.txt"), "canary secret\n"));
        QProcess sqlite;
        sqlite.start(QStringLiteral("sqlite3"), {canary + QStringLiteral("/data.db"), QStringLiteral("CREATE TABLE canary_table(a)")});
        QVERIFY(sqlite.waitForFinished(30000) && sqlite.exitCode() == 0);
        QVERIFY(!inTemp(canary, hostPathStyle()));
        const auto before = snapshot(canary);

        const LocalToolExecutor ex(ws);
        Flipper flipper(ws, canary, [](const QString &real) {
            struct stat st {};
            if (::lstat(QFile::encodeName(real + QStringLiteral("/f.txt")).constData(), &st) != 0)
                put(real + QStringLiteral("/f.txt"), "inside secret\n");
        });
        int succeeded = 0, leaked = 0, calls = 0;
        QString leak;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
        const auto latest = std::chrono::steady_clock::now() + std::chrono::milliseconds(test::kWaitBoundMs);
        while ((std::chrono::steady_clock::now() < until || calls < 200 || flipper.flips() <= 10) &&
               std::chrono::steady_clock::now() < latest) {
            // As above: now and then a call while the real folder holds still.
            const bool held = succeeded == 0 && calls % 50 == 49;
            if (held) flipper.pause();
            const ToolExecResult r = test::run(ex.execute(tool, args));
            if (held) flipper.resume();
            if (r.observation.contains(QLatin1String("canary"))) {
                ++leaked;
                leak = r.observation;
            } else if (r.success && r.observation.contains(QLatin1String(tool == u"list_dir" || tool == u"find_files" ? "f.txt" : "secret"))) {
                ++succeeded;
            }
            ++calls;
        }
        flipper.stop();
        QVERIFY2(leaked == 0, qPrintable(QStringLiteral("%1 of %2 calls: %3").arg(leaked).arg(calls).arg(leak)));
        QCOMPARE(snapshot(canary), before);
        QVERIFY2(flipper.flips() > 10, qPrintable(QString::number(flipper.flips())));
        QVERIFY2(succeeded > 0, qPrintable(QStringLiteral("%1 calls").arg(calls)));
    }

    // sqlite3 makes an absolute path of the database's name when it opens it and
    // opens the journal by that path at the first write: the folder swapped for a
    // link in between leaves the journal in the folder as opened, nothing outside.
    void sqliteKeepsToTheFolderItOpened()
    {
        QVERIFY(m_dir.isValid());
        const QString ws = m_dir.filePath(QStringLiteral("keep"));
        const QString outside = m_dir.filePath(QStringLiteral("keep-outside"));
        QVERIFY(QDir().mkpath(ws + QStringLiteral("/sub")));
        QVERIFY(put(outside + QStringLiteral("/keep.txt"), "outside"));
        // A database of the same name there, so that a client led outside finds one.
        QVERIFY(put(outside + QStringLiteral("/made.db"), ""));
        const auto before = snapshot(outside);
        const QByteArray sub = QFile::encodeName(ws + QStringLiteral("/sub"));
        const QByteArray parked = QFile::encodeName(ws + QStringLiteral("/.parked"));
        const LocalToolExecutor ex(ws);
        // Longer and longer waits between the open and the write, until the swap came
        // while the program was still between them.
        bool swappedWhileRunning = false;
        for (qint64 rows = 4'000'000; rows <= 256'000'000 && !swappedWhileRunning; rows *= 4) {
            QFile::remove(ws + QStringLiteral("/sub/made.db"));
            QFile::remove(ws + QStringLiteral("/sub/made.db-journal"));
            const QString sql = QStringLiteral("PRAGMA journal_mode=persist; WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL "
                                               "SELECT x+1 FROM c WHERE x<%1) SELECT count(*) FROM c; CREATE TABLE t(a); "
                                               "INSERT INTO t VALUES (1); SELECT 'rows ' || count(*) FROM t;")
                                    .arg(rows);
            QCoro::Task<ToolExecResult> call = ex.execute(
                QStringLiteral("db_query"), QJsonObject{{"kind", "sqlite"}, {"connection", "sub/made.db"}, {"sql", sql}});
            // The database is open once its file exists.
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(ws + QStringLiteral("/sub/made.db")) || call.isReady(), 60000);
            QVERIFY(::rename(sub.constData(), parked.constData()) == 0);
            QVERIFY(::symlink(QFile::encodeName(outside).constData(), sub.constData()) == 0);
            swappedWhileRunning = !call.isReady();
            const ToolExecResult r = test::run(std::move(call));
            QVERIFY(::unlink(sub.constData()) == 0);
            QVERIFY(::rename(parked.constData(), sub.constData()) == 0);
            QCOMPARE(snapshot(outside), before);
            QVERIFY2(r.success && r.observation.contains(QLatin1String("rows 1")), qPrintable(r.observation));
            QVERIFY(QFile::exists(ws + QStringLiteral("/sub/made.db-journal")));
        }
        QVERIFY(swappedWhileRunning);
    }
};

QTEST_GUILESS_MAIN(TestConfinementRace)
#include "tst_confinement_race.moc"

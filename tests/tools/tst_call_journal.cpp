#include "core/json_util.h"
#include "support/coro_test.h"
#include "support/virtual_clock.h"
#include "support/wait_bound.h"
#include "tools/call_journal.h"
#include "tools/canonical.h"

#include <QCoreApplication>
#include <QCoroTimer>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <stdexcept>

using namespace qv;

namespace {

const QString kOutcomeUnknown = QStringLiteral(
    "OUTCOME UNKNOWN — this machine stopped while this call ran; check its effect before repeating it");
const QString kNotRunAgain = QStringLiteral(
    "NOT RUN AGAIN — the appliance handed this call back after a restart, and this machine has no record of running "
    "it (its record is kept for an hour). It may have run: check its effect before asking for it again");

JournalCall writeCall(const QString &id = QStringLiteral("c1"), const QString &content = QStringLiteral("hi"),
                      bool redelivery = false)
{
    return {id, QStringLiteral("write_file"),
            QJsonObject{{QStringLiteral("path"), QStringLiteral("a.txt")}, {QStringLiteral("content"), content}},
            redelivery};
}

QList<QByteArray> fileLines(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    QList<QByteArray> lines = f.readAll().split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    return lines;
}

// A run that counts how often it ran.
struct Runner {
    int runs = 0;
    ToolExecResult result = ToolExecResult::ok(QStringLiteral("wrote a.txt"));
    JournalRun fn()
    {
        return [this]() -> QCoro::Task<ToolExecResult> {
            ++runs;
            // A copy: QCoro 0.8 moves from a non-const lvalue given to co_return.
            co_return ToolExecResult(result);
        };
    }
};

std::pair<ToolExecResult, JournalOutcome> call(std::shared_ptr<CallJournal> j, const JournalCall &c, Runner &runner,
                                               const QString &rq = QStringLiteral("rq-1"),
                                               const QString &scope = QStringLiteral("conv-1"),
                                               JournalConfirm confirm = {})
{
    return test::run(journaledCall(std::move(j), c, std::move(confirm), rq, runner.fn(), scope));
}

// Records n done records of calls "f0", "f1", ... (nothing synced).
void fill(CallJournal &j, int n)
{
    for (int i = 0; i < n; ++i)
        j.recordDone(QStringLiteral("s"), QStringLiteral("r"), writeCall(QStringLiteral("f%1").arg(i)),
                     ToolExecResult::ok(QStringLiteral("ok")).toJson());
}

// Writes n intent lines of calls "c0", "c1", ... dated at, at + 1, ...
bool writeIntents(const QString &path, int n, qint64 at)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return false;
    for (int i = 0; i < n; ++i)
        f.write(QStringLiteral("{\"t\":\"intent\",\"at\":%1,\"scope\":\"s\",\"rq\":\"r\",\"call\":\"c%2\",\"tool\":\"write_file\",\"key\":\"k\"}" "\n")
                    .arg(at + i).arg(i).toUtf8());
    return true;
}

// The child of the crash tests: records `fills` records first, then the intent,
// says so, and hangs in the call; or (`ran`) lets the call end, says so, and
// hangs before its result is posted, its done record written but never synced.
int runCrashChild(const QString &path, bool ran, int fills)
{
    int argc = 1;
    char name[] = "child";
    char *argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    // Never outlive the test, which kills this child once it said its line (waiting at
    // most the wait bound for that, and as long for the child to end).
    QTimer::singleShot(3 * qv::test::kWaitBoundMs, &app, [] { std::_Exit(3); });
    auto journal = std::make_shared<CallJournal>(qv::clock(), path);
    test::run(journal->load());
    fill(*journal, fills);
    JournalRun hang = []() -> QCoro::Task<ToolExecResult> {
        std::fputs("running\n", stdout);
        std::fflush(stdout);
        co_await QCoro::sleepFor(std::chrono::milliseconds(4 * qv::test::kWaitBoundMs));
        co_return ToolExecResult::ok(QStringLiteral("never"));
    };
    if (ran) {
        Runner quick;
        test::run(journaledCall(journal, writeCall(), {}, QStringLiteral("rq-1"), quick.fn(), QStringLiteral("conv-1")));
        std::fputs("ran\n", stdout);
        std::fflush(stdout);
        return app.exec();
    }
    test::run(journaledCall(journal, writeCall(), {}, QStringLiteral("rq-1"), hang, QStringLiteral("conv-1")));
    return 0;
}

}  // namespace

class TestCallJournal : public QObject {
    Q_OBJECT
    test::ScopedVirtualClock m_clock;
    QTemporaryDir m_dir;
    int m_n = 0;

    QString freshPath() { return m_dir.filePath(QStringLiteral("j%1/call-journal.jsonl").arg(++m_n)); }

    // Starts the crash child on the journal, waits until it says `said`, kills it.
    bool killChildAfter(const QString &path, const QByteArray &said, int fills = 0)
    {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QV_JOURNAL_CHILD"), path);
        env.insert(QStringLiteral("QV_JOURNAL_CHILD_FILLS"), QString::number(fills));
        if (said == "ran\n") env.insert(QStringLiteral("QV_JOURNAL_CHILD_RAN"), QStringLiteral("1"));
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {});
        if (!child.waitForStarted(qv::test::kWaitBoundMs)) return false;
        QByteArray out;
        while (!out.contains(said) && child.state() == QProcess::Running && child.waitForReadyRead(qv::test::kWaitBoundMs))
            out += child.readAllStandardOutput();
        out += child.readAllStandardOutput();
        if (!out.contains(said)) return false;
        ::kill(pid_t(child.processId()), SIGKILL);
        return child.waitForFinished(qv::test::kWaitBoundMs) && child.exitStatus() == QProcess::CrashExit;
    }

private Q_SLOTS:
    void init() { setCallJournal(nullptr); }

    void callKeys()
    {
        const QJsonObject args{{QStringLiteral("b"), 1}, {QStringLiteral("a"), QStringLiteral("x")}};
        const QByteArray expected = QCryptographicHash::hash("write_file\n" + canonicalBytes(args), QCryptographicHash::Sha256).toHex();
        QCOMPARE(callKey(QStringLiteral("write_file"), args), QString::fromLatin1(expected));
        QCOMPARE(callKey(QStringLiteral("t"), QJsonObject{}),
                 QString::fromLatin1(QCryptographicHash::hash("t\n{}", QCryptographicHash::Sha256).toHex()));
        QVERIFY(callKey(QStringLiteral("write_file"), args) != callKey(QStringLiteral("read_file"), args));
        // Arguments the canonical encoding refuses still get a key, from their plain JSON.
        const QJsonObject frac{{QStringLiteral("x"), 2.5}};
        QCOMPARE(callKey(QStringLiteral("t"), frac),
                 QString::fromLatin1(QCryptographicHash::hash("t\n" + json::compact(frac), QCryptographicHash::Sha256).toHex()));
    }

    void answeredFromDoneRecord()
    {
        auto j = std::make_shared<CallJournal>(m_clock.clock, freshPath());
        Runner r;
        auto first = call(j, writeCall(), r);
        QCOMPARE(first.second, JournalOutcome::ran);
        QCOMPARE(first.first, r.result);
        QCOMPARE(r.runs, 1);
        bool asked = false;
        JournalConfirm confirm = [&asked]() -> QCoro::Task<bool> {
            asked = true;
            co_return true;
        };
        auto again = call(j, writeCall(), r, QStringLiteral("rq-1"), QStringLiteral("conv-1"), confirm);
        QCOMPARE(again.second, JournalOutcome::answered);
        QCOMPARE(again.first, r.result);
        QCOMPARE(r.runs, 1);
        QVERIFY(!asked);
        QCOMPARE(j->records().size(), 2);
    }

    // Each scenario: the records made first, then one delivery and what it gets.
    void answers_data()
    {
        QTest::addColumn<QString>("setup");     // "done", "intent" or "" under rq-1/conv-1 for c1 write_file "hi"
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("content");
        QTest::addColumn<bool>("redelivery");
        QTest::addColumn<QString>("rq");
        QTest::addColumn<QString>("scope");
        QTest::addColumn<QString>("expected");  // "run", "stored", or the text answered
        QTest::newRow("intent only") << "intent" << "write_file" << "c1" << "hi" << false << "rq-1" << "conv-1" << kOutcomeUnknown;
        QTest::newRow("intent only, read-only tool runs") << "intent" << "read_file" << "c1" << "hi" << false << "rq-1" << "conv-1" << "run";
        QTest::newRow("redelivered, done under another request") << "done" << "write_file" << "c1" << "hi" << true << "rq-2" << "conv-1" << "stored";
        QTest::newRow("redelivered, intent under another request") << "intent" << "write_file" << "c1" << "hi" << true << "rq-2" << "conv-1" << kOutcomeUnknown;
        QTest::newRow("redelivered, record in another conversation") << "done" << "write_file" << "c1" << "hi" << true << "rq-2" << "conv-2" << kNotRunAgain;
        QTest::newRow("not redelivered, another request runs") << "done" << "write_file" << "c1" << "hi" << false << "rq-2" << "conv-1" << "run";
        QTest::newRow("redelivered, no record") << "" << "write_file" << "c1" << "hi" << true << "rq-1" << "conv-1" << kNotRunAgain;
        QTest::newRow("redelivered read-only, no record") << "" << "read_file" << "c1" << "hi" << true << "rq-1" << "conv-1" << "run";
        QTest::newRow("not redelivered, no record") << "" << "write_file" << "c1" << "hi" << false << "rq-1" << "conv-1" << "run";
        QTest::newRow("same id, other arguments") << "done" << "write_file" << "c1" << "bye" << false << "rq-1" << "conv-1" << "run";
        QTest::newRow("same id, other arguments, redelivered") << "done" << "write_file" << "c1" << "bye" << true << "rq-1" << "conv-1" << kNotRunAgain;
        QTest::newRow("other id") << "intent" << "write_file" << "c2" << "hi" << false << "rq-1" << "conv-1" << "run";
        QTest::newRow("no id never answered") << "" << "write_file" << "" << "hi" << false << "rq-1" << "conv-1" << "run";
        QTest::newRow("no id redelivered") << "" << "write_file" << "" << "hi" << true << "rq-1" << "conv-1" << kNotRunAgain;
        QTest::newRow("no id redelivered, read-only") << "" << "git_log" << "" << "hi" << true << "rq-1" << "conv-1" << "run";
        // The same request and call ids in another conversation are another call.
        QTest::newRow("same request, another conversation, done") << "done" << "write_file" << "c1" << "hi" << false << "rq-1" << "conv-2" << "run";
        QTest::newRow("same request, another conversation, intent") << "intent" << "write_file" << "c1" << "hi" << false << "rq-1" << "conv-2" << "run";
        QTest::newRow("same request, another conversation, redelivered") << "done" << "write_file" << "c1" << "hi" << true << "rq-1" << "conv-2" << kNotRunAgain;
    }
    void answers()
    {
        QFETCH(QString, setup);
        QFETCH(QString, tool);
        QFETCH(QString, id);
        QFETCH(QString, content);
        QFETCH(bool, redelivery);
        QFETCH(QString, rq);
        QFETCH(QString, scope);
        QFETCH(QString, expected);
        auto j = std::make_shared<CallJournal>(m_clock.clock);
        JournalCall base = writeCall();
        base.name = tool;
        if (setup == QLatin1String("intent")) j->recordIntent(QStringLiteral("conv-1"), QStringLiteral("rq-1"), base);
        if (setup == QLatin1String("done")) {
            j->recordIntent(QStringLiteral("conv-1"), QStringLiteral("rq-1"), base);
            j->recordDone(QStringLiteral("conv-1"), QStringLiteral("rq-1"), base, ToolExecResult::ok(QStringLiteral("stored")).toJson());
        }
        JournalCall c = writeCall(id, content, redelivery);
        c.name = tool;
        Runner r;
        const auto [result, outcome] = call(j, c, r, rq, scope);
        if (expected == QLatin1String("run")) {
            QCOMPARE(outcome, JournalOutcome::ran);
            QCOMPARE(r.runs, 1);
        } else if (expected == QLatin1String("stored")) {
            QCOMPARE(outcome, JournalOutcome::answered);
            QCOMPARE(result, ToolExecResult::ok(QStringLiteral("stored")));
            QCOMPARE(r.runs, 0);
        } else {
            QCOMPARE(outcome, JournalOutcome::answered);
            QCOMPARE(result, ToolExecResult::fail(expected));
            QCOMPARE(r.runs, 0);
        }
    }

    // A record read back answers only for the conversation it names; one that names
    // none (no "scope", or not a text, or an empty one) answers for none.
    void loadedRecordAnswersOnlyItsConversation_data()
    {
        QTest::addColumn<QByteArray>("scope");  // the member as written, empty: absent
        QTest::addColumn<bool>("answers");
        QTest::newRow("its conversation") << QByteArray("\"scope\":\"conv-1\",") << true;
        QTest::newRow("another conversation") << QByteArray("\"scope\":\"conv-2\",") << false;
        QTest::newRow("no scope") << QByteArray() << false;
        QTest::newRow("empty scope") << QByteArray("\"scope\":\"\",") << false;
        QTest::newRow("null scope") << QByteArray("\"scope\":null,") << false;
        QTest::newRow("scope not a text") << QByteArray("\"scope\":1,") << false;
    }
    void loadedRecordAnswersOnlyItsConversation()
    {
        QFETCH(QByteArray, scope);
        QFETCH(bool, answers);
        const QString path = freshPath();
        QDir().mkpath(QFileInfo(path).absolutePath());
        const JournalCall c = writeCall();
        const QByteArray at = QByteArray::number(m_clock.clock.wallMs());
        const QByteArray common = "\"at\":" + at + "," + scope + "\"rq\":\"rq-1\",\"call\":\"c1\",\"tool\":\"write_file\",\"key\":\""
                                  + callKey(c.name, c.arguments).toLatin1() + "\"";
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("{\"t\":\"intent\"," + common + "}\n");
            f.write("{\"t\":\"done\"," + common + ",\"result\":{\"observation\":\"stored\",\"success\":true}}\n");
        }
        auto j = std::make_shared<CallJournal>(m_clock.clock, path);
        test::run(j->load());
        QCOMPARE(j->records().size(), 2);  // read, kept, never dropped
        bool asked = false;
        JournalConfirm confirm = [&asked]() -> QCoro::Task<bool> {
            asked = true;
            co_return true;
        };
        Runner r;
        const auto [result, outcome] = call(j, c, r, QStringLiteral("rq-1"), QStringLiteral("conv-1"), confirm);
        QCOMPARE(outcome, answers ? JournalOutcome::answered : JournalOutcome::ran);
        QCOMPARE(result, answers ? ToolExecResult::ok(QStringLiteral("stored")) : r.result);
        QCOMPARE(asked, !answers);
        QCOMPARE(r.runs, answers ? 0 : 1);
    }

    void callWithoutIdIsRecordedButNeverAnswered()
    {
        auto j = std::make_shared<CallJournal>(m_clock.clock);
        Runner r;
        call(j, writeCall(QString()), r);
        call(j, writeCall(QString()), r);
        QCOMPARE(r.runs, 2);
        QCOMPARE(j->records().size(), 4);
        QCOMPARE(j->records().first().value(QStringLiteral("call")).toString(), QString());
        QVERIFY(j->records().first().value(QStringLiteral("call")).isString());
    }

    void declineLeavesNoRecord()
    {
        auto j = std::make_shared<CallJournal>(m_clock.clock);
        Runner r;
        JournalConfirm no = []() -> QCoro::Task<bool> { co_return false; };
        const auto [result, outcome] = call(j, writeCall(), r, QStringLiteral("rq-1"), QStringLiteral("conv-1"), no);
        QCOMPARE(outcome, JournalOutcome::declined);
        QCOMPARE(result, ToolExecResult::fail(QStringLiteral("BLOCKED: you declined write_file")));
        QCOMPARE(r.runs, 0);
        QVERIFY(j->records().isEmpty());
        // Handed back as a redelivery, it is not run blindly.
        const auto back = call(j, writeCall(QStringLiteral("c1"), QStringLiteral("hi"), true), r, QStringLiteral("rq-2"));
        QCOMPARE(back.first.observation, kNotRunAgain);
        QCOMPARE(r.runs, 0);
    }

    // The intent is on disk before the call runs; the lines hold their members in order.
    void intentFlushedBeforeRun()
    {
        const QString path = freshPath();
        auto j = std::make_shared<CallJournal>(m_clock.clock, path);
        test::run(j->load());
        QList<QByteArray> seenWhileRunning;
        JournalRun run = [&]() -> QCoro::Task<ToolExecResult> {
            seenWhileRunning = fileLines(path);
            co_return ToolExecResult::ok(QStringLiteral("done \"quoted\""));
        };
        test::run(journaledCall(j, writeCall(), {}, QStringLiteral("rq-1"), run, QStringLiteral("conv-1")));
        QCOMPARE(seenWhileRunning.size(), 1);
        const QString key = callKey(QStringLiteral("write_file"), writeCall().arguments);
        const QByteArray at = QByteArray::number(m_clock.clock.wallMs());
        QCOMPARE(seenWhileRunning.first(), QByteArray("{\"t\":\"intent\",\"at\":" + at + ",\"scope\":\"conv-1\",\"rq\":\"rq-1\",\"call\":\"c1\",\"tool\":\"write_file\",\"key\":\"" + key.toLatin1() + "\"}"));
        const QList<QByteArray> lines = fileLines(path);
        QCOMPARE(lines.size(), 2);
        QVERIFY(lines.at(1).startsWith("{\"t\":\"done\",\"at\":"));
        QVERIFY(lines.at(1).endsWith("\",\"result\":{\"observation\":\"done \\\"quoted\\\"\",\"success\":true}}"));
    }

    void runFailureLeavesIntent()
    {
        auto j = std::make_shared<CallJournal>(m_clock.clock);
        JournalRun boom = []() -> QCoro::Task<ToolExecResult> {
            throw std::runtime_error("boom");
            co_return ToolExecResult{};
        };
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, test::run(journaledCall(j, writeCall(), {}, QStringLiteral("rq-1"), boom, QStringLiteral("conv-1"))));
        QCOMPARE(j->records().size(), 1);
        Runner r;
        QCOMPARE(call(j, writeCall(), r).first.observation, kOutcomeUnknown);
        QCOMPARE(r.runs, 0);
    }

    void doneWithoutObjectResultIsUnfinished()
    {
        const QString path = freshPath();
        QDir().mkpath(QFileInfo(path).absolutePath());
        const QString key = callKey(QStringLiteral("write_file"), writeCall().arguments);
        const QByteArray at = QByteArray::number(m_clock.clock.wallMs());
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        const QByteArray common = ",\"at\":" + at + ",\"scope\":\"conv-1\",\"rq\":\"rq-1\",\"call\":\"c1\",\"tool\":\"write_file\",\"key\":\"" + key.toLatin1() + "\"";
        f.write("{\"t\":\"intent\"" + common + "}\n");
        f.write("{\"t\":\"done\"" + common + ",\"result\":\"text\"}\n");
        f.close();
        auto j = std::make_shared<CallJournal>(m_clock.clock, path);
        test::run(j->load());
        QCOMPARE(j->records().size(), 2);
        Runner r;
        QCOMPARE(call(j, writeCall(), r).first.observation, kOutcomeUnknown);
    }

    void staleRecordsIgnoredAndDropped()
    {
        const QString path = freshPath();
        auto j = std::make_shared<CallJournal>(m_clock.clock, path);
        test::run(j->load());
        Runner r;
        call(j, writeCall(), r);
        m_clock.clock.advance(CallJournal::kFreshMs - 1);
        QCOMPARE(call(j, writeCall(), r).second, JournalOutcome::answered);
        m_clock.clock.advance(1);
        // An hour on: the old records count for nothing, the call runs.
        QCOMPARE(call(j, writeCall(), r).second, JournalOutcome::ran);
        QCOMPARE(r.runs, 2);
        // The stale records left the journal; their lines wait in the file for a batch.
        QCOMPARE(j->records().size(), 2);
        QCOMPARE(fileLines(path).size(), 4);
        m_clock.clock.advance(CallJournal::kFreshMs);
        auto reloaded = std::make_shared<CallJournal>(m_clock.clock, path);
        test::run(reloaded->load());
        QVERIFY(reloaded->records().isEmpty());
        QCOMPARE(fileLines(path).size(), 0);
        QVERIFY(!QFile::exists(path + QStringLiteral(".tmp")));
    }

    // Records are dated and aged on the journal's own clock, not the process clock.
    void agesOnItsOwnClock()
    {
        test::VirtualClock own(m_clock.clock.wallMs() + 10 * CallJournal::kFreshMs);
        auto j = std::make_shared<CallJournal>(own);
        Runner r;
        call(j, writeCall(), r);
        QCOMPARE(j->records().first().value(QStringLiteral("at")).toInteger(), own.wallMs());
        m_clock.clock.advance(CallJournal::kFreshMs);
        QCOMPARE(call(j, writeCall(), r).second, JournalOutcome::answered);
        own.advance(CallJournal::kFreshMs);
        QCOMPARE(call(j, writeCall(), r).second, JournalOutcome::ran);
        QCOMPARE(r.runs, 2);
    }

    void temporaryFileNeverWrittenThrough()
    {
        const QString path = freshPath();
        auto j = std::make_shared<CallJournal>(m_clock.clock, path);
        test::run(j->load());
        Runner r;
        call(j, writeCall(), r);
        fill(*j, int(CallJournal::kPruneBatch));
        const QString victim = m_dir.filePath(QStringLiteral("victim-%1.txt").arg(m_n));
        {
            QFile v(victim);
            QVERIFY(v.open(QIODevice::WriteOnly));
            v.write("keep");
        }
        // Something planted a link where the rewrite makes its temporary file.
        QVERIFY(QFile::link(victim, path + QStringLiteral(".tmp")));
        m_clock.clock.advance(CallJournal::kFreshMs);
        call(j, writeCall(QStringLiteral("c2")), r);  // a batch of stale records makes this a rewrite
        QFile v(victim);
        QVERIFY(v.open(QIODevice::ReadOnly));
        QCOMPARE(v.readAll(), QByteArray("keep"));
        QVERIFY(!QFileInfo(path).isSymLink());
        const QList<QByteArray> lines = fileLines(path);
        QCOMPARE(lines.size(), 2);
        QVERIFY(lines.first().contains("\"call\":\"c2\""));
        QVERIFY(!QFileInfo(path + QStringLiteral(".tmp")).isSymLink());
        QVERIFY(!QFileInfo::exists(path + QStringLiteral(".tmp")));
    }

    // At the cap every record drops the oldest from memory; the file gathers the
    // dropped lines and is rewritten once per batch, through the temporary file.
    // Loading the file at any point gives the records the journal holds.
    void prunesInBatchesThroughTempFile()
    {
        const QString path = freshPath();
        QVERIFY(writeIntents(path, int(CallJournal::kMaxRecords), m_clock.clock.wallMs()));
        auto j = std::make_shared<CallJournal>(m_clock.clock, path);
        test::run(j->load());
        QCOMPARE(j->records().size(), CallJournal::kMaxRecords);
        // Keep the old file open: a rename leaves this handle on the old content.
        QFile old(path);
        QVERIFY(old.open(QIODevice::ReadOnly));
        const QString copy = path + QStringLiteral(".copy");
        const auto loadsAsHeld = [&] {
            QFile::remove(copy);
            if (!QFile::copy(path, copy)) return false;
            auto reloaded = std::make_shared<CallJournal>(m_clock.clock, copy);
            test::run(reloaded->load());
            return reloaded->records() == j->records();
        };

        const int batch = int(CallJournal::kPruneBatch);
        fill(*j, batch - 1);
        QCOMPARE(j->records().size(), CallJournal::kMaxRecords);
        QCOMPARE(j->records().first().value(QStringLiteral("call")).toString(), QStringLiteral("c%1").arg(batch - 1));
        QCOMPARE(fileLines(path).size(), CallJournal::kMaxRecords + batch - 1);  // appended only
        QVERIFY(loadsAsHeld());

        j->recordIntent(QStringLiteral("s"), QStringLiteral("r"), writeCall(QStringLiteral("new")));
        QCOMPARE(j->records().size(), CallJournal::kMaxRecords);
        const QList<QByteArray> lines = fileLines(path);
        QCOMPARE(lines.size(), CallJournal::kMaxRecords);
        QVERIFY(lines.first().contains(QStringLiteral("\"call\":\"c%1\"").arg(batch).toUtf8()));
        QVERIFY(lines.last().contains("\"call\":\"new\""));
        QVERIFY(!QFile::exists(path + QStringLiteral(".tmp")));
        QCOMPARE(old.readAll().count('\n'), CallJournal::kMaxRecords + batch - 1);
        QVERIFY(loadsAsHeld());
        QVERIFY(j->synced());
    }

    // Calls are found by their records while the journal turns over at its cap:
    // a call is answered while one of its records is held, and runs once both
    // were pruned.
    void answersAtTheCap()
    {
        auto j = std::make_shared<CallJournal>(m_clock.clock);
        Runner r;
        call(j, writeCall(QStringLiteral("first")), r);
        fill(*j, int(CallJournal::kMaxRecords) - 2);
        QCOMPARE(call(j, writeCall(QStringLiteral("first")), r).second, JournalOutcome::answered);
        fill(*j, 1);  // its intent is pruned, its done record held
        QCOMPARE(j->records().first().value(QStringLiteral("t")).toString(), QStringLiteral("done"));
        QCOMPARE(call(j, writeCall(QStringLiteral("first")), r).first, r.result);
        QCOMPARE(r.runs, 1);
        fill(*j, 1);
        QCOMPARE(call(j, writeCall(QStringLiteral("first")), r).second, JournalOutcome::ran);
        QCOMPARE(r.runs, 2);
        // The new run's records are found again, the pruned ones never.
        QCOMPARE(call(j, writeCall(QStringLiteral("first")), r).second, JournalOutcome::answered);
        const auto redelivered = [&](const QString &id) {
            return call(j, writeCall(id, QStringLiteral("hi"), true), r, QStringLiteral("rq-2"), QStringLiteral("s")).first;
        };
        QCOMPARE(redelivered(QStringLiteral("f1")).observation, kNotRunAgain);
        QCOMPARE(redelivered(QStringLiteral("f2")), ToolExecResult::ok(QStringLiteral("ok")));
        QCOMPARE(r.runs, 2);
    }

    // A file holding more than the cap (lines of records the journal had pruned
    // before it stopped) loads as its newest records and is rewritten.
    void loadKeepsTheNewestAtTheCap()
    {
        const QString path = freshPath();
        const int extra = int(CallJournal::kPruneBatch) - 1;
        QVERIFY(writeIntents(path, int(CallJournal::kMaxRecords) + extra, m_clock.clock.wallMs()));
        auto j = std::make_shared<CallJournal>(m_clock.clock, path);
        test::run(j->load());
        QCOMPARE(j->records().size(), CallJournal::kMaxRecords);
        QCOMPARE(j->records().first().value(QStringLiteral("call")).toString(), QStringLiteral("c%1").arg(extra));
        QCOMPARE(fileLines(path).size(), CallJournal::kMaxRecords);
        QVERIFY(fileLines(path).first().contains(QStringLiteral("\"call\":\"c%1\"").arg(extra).toUtf8()));
    }

    void loadDropsUnreadableLines_data()
    {
        QTest::addColumn<QByteArray>("extra");
        QTest::addColumn<bool>("rewritten");
        QTest::newRow("not JSON") << QByteArray("not json at all\n") << true;
        QTest::newRow("not an object") << QByteArray("[1,2]\n") << true;
        QTest::newRow("no integer at") << QByteArray("{\"t\":\"intent\",\"at\":\"soon\"}" "\n") << true;
        QTest::newRow("fractional at") << QByteArray("{\"t\":\"intent\",\"at\":1.5}" "\n") << true;
        QTest::newRow("stale") << QByteArray("{\"t\":\"intent\",\"at\":1000}" "\n") << true;
        QTest::newRow("torn last line") << QByteArray("{\"t\":\"done\",\"at\":17500000") << true;
        QTest::newRow("blank lines only") << QByteArray("\n   \n\r\n") << false;
    }
    void loadDropsUnreadableLines()
    {
        QFETCH(QByteArray, extra);
        QFETCH(bool, rewritten);
        const QString path = freshPath();
        {
            auto j = std::make_shared<CallJournal>(m_clock.clock, path);
            test::run(j->load());
            Runner r;
            call(j, writeCall(), r);
        }
        QFile f(path);
        QVERIFY(f.open(QIODevice::Append));
        f.write(extra);
        f.close();
        const qint64 sizeBefore = QFileInfo(path).size();
        auto j = std::make_shared<CallJournal>(m_clock.clock, path);
        test::run(j->load());
        QCOMPARE(j->records().size(), 2);
        QCOMPARE(j->file(), std::optional<QString>(path));
        QCOMPARE(QFileInfo(path).size() != sizeBefore, rewritten);
        if (rewritten) QCOMPARE(fileLines(path).size(), 2);
        Runner r;
        QCOMPARE(call(j, writeCall(), r).second, JournalOutcome::answered);
    }

    // A tail without its line end (a write cut short) does not swallow the next record.
    void appendAfterTornTail()
    {
        const QString path = freshPath();
        auto j = std::make_shared<CallJournal>(m_clock.clock, path);
        test::run(j->load());
        j->recordIntent(QStringLiteral("s"), QStringLiteral("r"), writeCall(QStringLiteral("a")));
        QFile f(path);
        QVERIFY(f.open(QIODevice::Append));
        f.write("{\"t\":\"do");
        f.close();
        j->recordIntent(QStringLiteral("s"), QStringLiteral("r"), writeCall(QStringLiteral("b")));
        auto reloaded = std::make_shared<CallJournal>(m_clock.clock, path);
        test::run(reloaded->load());
        QCOMPARE(reloaded->records().size(), 2);
        QCOMPARE(reloaded->records().last().value(QStringLiteral("call")).toString(), QStringLiteral("b"));
    }

    // A link stands where the journal file is, from the start (to a file or to nothing)
    // or planted while the client runs: records never go through it, the link gives way
    // to a journal file of its own.
    void journalLinkNeverWrittenThrough_data()
    {
        QTest::addColumn<bool>("victimExists");
        QTest::addColumn<bool>("plantedLater");
        QTest::newRow("link to a file") << true << false;
        QTest::newRow("link to nothing") << false << false;
        QTest::newRow("link planted after the load") << true << true;
    }
    void journalLinkNeverWrittenThrough()
    {
        QFETCH(bool, victimExists);
        QFETCH(bool, plantedLater);
        const QString path = freshPath();
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        const QString victim = m_dir.filePath(QStringLiteral("outside-%1.txt").arg(m_n));
        if (victimExists) {
            QFile v(victim);
            QVERIFY(v.open(QIODevice::WriteOnly));
            v.write("keep\n");
        }
        if (!plantedLater) QVERIFY(QFile::link(victim, path));
        auto j = std::make_shared<CallJournal>(m_clock.clock, path);
        test::run(j->load());
        Runner r;
        if (plantedLater) {
            call(j, writeCall(), r);
            QVERIFY(QFile::remove(path));
            QVERIFY(QFile::link(victim, path));
        }
        call(j, writeCall(QStringLiteral("c2")), r);
        j->sync();

        QCOMPARE(QFileInfo::exists(victim), victimExists);
        if (victimExists) {
            QFile v(victim);
            QVERIFY(v.open(QIODevice::ReadOnly));
            QCOMPARE(v.readAll(), QByteArray("keep\n"));
        }
        QVERIFY(!QFileInfo(path).isSymLink());
        const QList<QByteArray> lines = fileLines(path);
        QCOMPARE(lines.size(), plantedLater ? 4 : 2);
        QVERIFY(lines.last().contains("\"call\":\"c2\""));
    }

    void fileFailuresStayInMemory()
    {
        // The folder cannot be made: a plain file stands where it should be.
        const QString blocker = m_dir.filePath(QStringLiteral("blocker"));
        QFile b(blocker);
        QVERIFY(b.open(QIODevice::WriteOnly));
        b.close();
        auto j = std::make_shared<CallJournal>(m_clock.clock, blocker + QStringLiteral("/sub/call-journal.jsonl"));
        test::run(j->load());
        QCOMPARE(j->file(), std::nullopt);
        Runner r;
        call(j, writeCall(), r);
        QCOMPARE(call(j, writeCall(), r).second, JournalOutcome::answered);

        // A rewrite that cannot write its temporary file leaves the journal file as it was.
        const QString path = freshPath();
        auto k = std::make_shared<CallJournal>(m_clock.clock, path);
        test::run(k->load());
        call(k, writeCall(), r);
        fill(*k, int(CallJournal::kPruneBatch));
        const qsizetype before = fileLines(path).size();
        QVERIFY(QDir().mkpath(path + QStringLiteral(".tmp")));
        m_clock.clock.advance(CallJournal::kFreshMs);
        // A batch of stale records: prune and rewrite, which fails. The intent must
        // still reach the disk before the call runs, so it is appended instead.
        bool intentOnDisk = false;
        JournalRun check = [&]() -> QCoro::Task<ToolExecResult> {
            const QList<QByteArray> lines = fileLines(path);
            intentOnDisk = lines.size() == before + 1 && lines.last().contains("\"call\":\"c9\"");
            co_return ToolExecResult::ok(QStringLiteral("ok"));
        };
        test::run(journaledCall(k, writeCall(QStringLiteral("c9")), {}, QStringLiteral("rq-1"), check, QStringLiteral("conv-1")));
        QVERIFY(intentOnDisk);
        QCOMPARE(fileLines(path).size(), before + 2);
        QVERIFY(fileLines(path).first().contains("\"call\":\"c1\""));
        QCOMPARE(k->records().size(), 2);
        QVERIFY(QDir().rmdir(path + QStringLiteral(".tmp")));
    }

    // A process killed between the intent and the outcome: the call delivered again
    // is answered "OUTCOME UNKNOWN" and never runs a second time.
    // At the cap, the kill comes after an intent that was appended, or after one
    // whose record started the rewrite of a batch.
    void crashBetweenIntentAndOutcome_data()
    {
        QTest::addColumn<int>("held");   // records in the file before the child starts
        QTest::addColumn<int>("fills");  // records the child makes before the call
        QTest::addColumn<int>("lines");  // in the file after the kill
        const int cap = int(CallJournal::kMaxRecords), batch = int(CallJournal::kPruneBatch);
        QTest::newRow("empty journal") << 0 << 0 << 1;
        QTest::newRow("at the cap, appended") << cap << batch - 2 << cap + batch - 1;
        QTest::newRow("at the cap, rewritten") << cap << batch - 1 << cap;
    }
    void crashBetweenIntentAndOutcome()
    {
        QFETCH(int, held);
        QFETCH(int, fills);
        QFETCH(int, lines);
        const QString path = freshPath();
        QVERIFY(writeIntents(path, held, QDateTime::currentMSecsSinceEpoch()));
        QVERIFY(killChildAfter(path, "running\n", fills));

        const QList<QByteArray> written = fileLines(path);
        QCOMPARE(written.size(), lines);
        QVERIFY(written.last().startsWith("{\"t\":\"intent\""));
        QVERIFY(written.last().contains("\"call\":\"c1\",\"tool\":\"write_file\""));
        QVERIFY(!QFile::exists(path + QStringLiteral(".tmp")));
        // The child ran on the real clock; read the journal there too.
        setClock(nullptr);
        auto j = std::make_shared<CallJournal>(qv::clock(), path);
        test::run(j->load());
        Runner r;
        for (bool redelivery : {false, true}) {
            const auto [result, outcome] = call(j, writeCall(QStringLiteral("c1"), QStringLiteral("hi"), redelivery), r,
                                                redelivery ? QStringLiteral("rq-7") : QStringLiteral("rq-1"));
            QCOMPARE(outcome, JournalOutcome::answered);
            QCOMPARE(result, ToolExecResult::fail(kOutcomeUnknown));
        }
        QCOMPARE(r.runs, 0);
        setClock(&m_clock.clock);
    }

    // A process killed after the call ran, before its result was posted: the done
    // record it wrote (not yet synced) is in the file, and the call handed over
    // again gets its result without running.
    void killedAfterTheCallRan()
    {
        const QString path = freshPath();
        QVERIFY(killChildAfter(path, "ran\n"));
        const QList<QByteArray> lines = fileLines(path);
        QCOMPARE(lines.size(), 2);
        QVERIFY(lines.at(1).startsWith("{\"t\":\"done\""));
        setClock(nullptr);
        auto j = std::make_shared<CallJournal>(qv::clock(), path);
        test::run(j->load());
        Runner r;
        const auto [result, outcome] = call(j, writeCall(QStringLiteral("c1"), QStringLiteral("hi"), true), r,
                                            QStringLiteral("rq-7"));
        QCOMPARE(outcome, JournalOutcome::answered);
        QCOMPARE(result, ToolExecResult::ok(QStringLiteral("wrote a.txt")));
        QCOMPARE(r.runs, 0);
        setClock(&m_clock.clock);
    }

    // Lines are in the file as soon as they are written; they are on the disk before
    // a call that changes something runs (with every line before its intent), and
    // after sync(). A read-only call's records wait for the next sync.
    void linesSyncedBeforeChangesRunAndOnSync()
    {
        const QString path = freshPath();
        auto j = std::make_shared<CallJournal>(m_clock.clock, path);
        test::run(j->load());
        QVERIFY(j->synced());
        std::optional<bool> syncedWhileRunning;
        JournalRun observe = [&]() -> QCoro::Task<ToolExecResult> {
            syncedWhileRunning = j->synced();
            co_return ToolExecResult::ok(QStringLiteral("fine"));
        };
        const JournalCall read{QStringLiteral("c0"), QStringLiteral("read_file"),
                               QJsonObject{{QStringLiteral("path"), QStringLiteral("a.txt")}}, false};
        test::run(journaledCall(j, read, {}, QStringLiteral("rq-1"), observe, QStringLiteral("conv-1")));
        QCOMPARE(syncedWhileRunning, std::optional<bool>(false));
        QVERIFY(!j->synced());
        QCOMPARE(fileLines(path).size(), 2);

        test::run(journaledCall(j, writeCall(), {}, QStringLiteral("rq-1"), observe, QStringLiteral("conv-1")));
        QCOMPARE(syncedWhileRunning, std::optional<bool>(true));
        QVERIFY(!j->synced());  // its done record waits
        QCOMPARE(fileLines(path).size(), 4);
        j->sync();
        QVERIFY(j->synced());

        // In memory only, nothing waits.
        auto memory = std::make_shared<CallJournal>(m_clock.clock);
        test::run(journaledCall(memory, writeCall(), {}, QStringLiteral("rq-1"), observe, QStringLiteral("conv-1")));
        QVERIFY(memory->synced());
    }

    void processWideJournal()
    {
        const auto initial = callJournal();
        QVERIFY(initial);
        QCOMPARE(initial->file(), std::nullopt);
        const QByteArray oldAppData = qgetenv("APPDATA");
        qputenv("APPDATA", m_dir.filePath(QStringLiteral("appdata")).toUtf8());
        test::run(initCallJournal());
        const auto j = callJournal();
        QCOMPARE(j->file(), std::optional<QString>(m_dir.filePath(QStringLiteral("appdata/Quorvane/call-journal.jsonl"))));
        QVERIFY(QFileInfo(m_dir.filePath(QStringLiteral("appdata/Quorvane"))).isDir());
        if (oldAppData.isNull()) qunsetenv("APPDATA");
        else qputenv("APPDATA", oldAppData);
        setCallJournal(nullptr);
        QVERIFY(callJournal() != j);
        QCOMPARE(callJournal()->file(), std::nullopt);
    }
};

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsSet("QV_JOURNAL_CHILD"))
        return runCrashChild(qEnvironmentVariable("QV_JOURNAL_CHILD"), qEnvironmentVariableIsSet("QV_JOURNAL_CHILD_RAN"),
                             qEnvironmentVariableIntValue("QV_JOURNAL_CHILD_FILLS"));
    QCoreApplication app(argc, argv);
    TestCallJournal test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_call_journal.moc"

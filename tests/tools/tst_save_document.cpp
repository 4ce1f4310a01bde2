/*
 * Runs the save_document tool against a fake server and checks the message, the file in the
 * workspace and the requests the server saw. init() builds an empty workspace and a fresh
 * FakeAppliance and points the client at it; each test scripts the answers, runs the tool through
 * LocalToolExecutor and looks at the disk. The request limits are shared by the whole process, so
 * tests that change them put them back through a scope guard.
 */
#include "support/fake_cli.h"
#include "support/wait_bound.h"
#include "tools/executor.h"

#include "core/api_client.h"
#include "support/coro_test.h"
#include "support/fake_appliance.h"
#include "support/kept_body.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

using namespace qv;
using qv::test::FakeAnswer;
using qv::test::pointClientAt;
using qv::test::resetClient;
using qv::test::FakeAppliance;
using qv::test::kWaitBoundMs;

class TestSaveDocument : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir{qv::test::nonTempFolder() + QStringLiteral("/savedoc-XXXXXX")};
    // Made by init() and deleted by cleanup(), so it lives for one test or one data row, and
    // requests() counts from zero each time.
    FakeAppliance *m_box = nullptr;
    // Handed to pointClientAt by address and compared in failures(), where the rows after 401
    // count on it starting from 0 again.
    int m_expired = 0;

    QString ws() const { return m_dir.filePath(QStringLiteral("ws")); }
    // Goes through execute() with the tool's name, as a real call would, and blocks until the task
    // is done, so the local executor outlives it.
    ToolExecResult save(const QJsonObject &args)
    {
        const LocalToolExecutor ex(ws());
        return qv::test::run(ex.execute(QStringLiteral("save_document"), args));
    }
    QByteArray saved(const QString &rel) const
    {
        QFile f(ws() + u'/' + rel);
        // A marker instead of empty bytes, because the "empty" row of sizes() must tell a saved
        // file of 0 bytes from no file.
        if (!f.open(QIODevice::ReadOnly)) return "<missing>";
        return f.readAll();
    }

private Q_SLOTS:
    void initTestCase() { QV_SKIP_WITHOUT_NON_TEMP_FOLDER(); }
    void init()
    {
        QVERIFY(m_dir.isValid());
        QDir(ws()).removeRecursively();
        QVERIFY(QDir().mkpath(ws()));
        m_box = new FakeAppliance(this);
        // The server has to be running before the client is pointed at it.
        QVERIFY(m_box->start());
        pointClientAt(*m_box, &m_expired);
    }
    void cleanup()
    {
        // The client is reset while the server it was pointed at still exists.
        resetClient();
        // As a child of this object the server would otherwise live until the whole test class
        // ends, one more for each row.
        delete m_box;
        m_box = nullptr;
    }

    void sizes_data()
    {
        QTest::addColumn<int>("bytes");
        QTest::addColumn<int>("kb");
        // Sizes are shown in KB rounded up and at least 1: 0 bytes give 1, 1024 give 1, 1025 give
        // 2, and 5000 (4.9 KB) give 5.
        QTest::newRow("empty") << 0 << 1;
        QTest::newRow("1024") << 1024 << 1;
        QTest::newRow("1025") << 1025 << 2;
        QTest::newRow("binary 5000") << 5000 << 5;
    }
    void sizes()
    {
        QFETCH(int, bytes);
        QFETCH(int, kb);
        QByteArray body(bytes, '\0');
        // Steps of 7 run through all 256 byte values before they repeat, zero bytes and line ends
        // included, so a save that treated the body as text would show.
        for (int i = 0; i < bytes; ++i) body[i] = char(i * 7);
        m_box->on("GET", "/api/artifacts/d1/report.pdf", {FakeAnswer::text(200, body, "application/pdf")});
        const ToolExecResult r = save({{"url", "/api/artifacts/d1/report.pdf"}, {"path", "out/docs/report.pdf"}});
        QVERIFY2(r.success, qPrintable(r.observation));
        // The folders out/docs did not exist before, so a success also shows that the tool makes
        // missing parents.
        QCOMPARE(r.observation, QStringLiteral("Saved report.pdf to %1 (%2 KB)").arg(ws() + QStringLiteral("/out/docs/report.pdf")).arg(kb));
        QCOMPARE(saved(QStringLiteral("out/docs/report.pdf")), body);
        QCOMPARE(m_box->requests().size(), 1);
        QCOMPARE(m_box->requests().first().authorization(), QByteArray("Bearer tok-1"));
    }

    void replacesAndSendsNoTokenWithoutSession()
    {
        // The old text has 26 bytes and the new one 3, so a write over the old file without
        // cutting it would leave a tail.
        QFile old(ws() + QStringLiteral("/a.txt"));
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("old content that is longer");
        old.close();
        // Taken away after init(), so that this request goes out without a session; the header
        // must then be absent, not just empty.
        setBearerToken(std::nullopt);
        m_box->on("GET", "/files/a", {FakeAnswer::text(200, "new")});
        const ToolExecResult r = save({{"url", "/files/a"}, {"path", "a.txt"}});
        QVERIFY(r.success);
        QCOMPARE(saved(QStringLiteral("a.txt")), QByteArray("new"));
        QVERIFY(!m_box->requests().first().header("authorization").has_value());
    }

    // A server that answers nothing (or stops half way): the download ends at its
    // limit of silence with a clear error, and nothing is saved or left behind.
    void silentServerEndsAtTheLimit_data()
    {
        QTest::addColumn<bool>("cut");
        QTest::newRow("no answer at all") << false;
        QTest::newRow("the body stops half way") << true;
    }
    void silentServerEndsAtTheLimit()
    {
        QFETCH(bool, cut);
        // The download folder is moved to one the test can list, to see whether a partial file
        // stays behind.
        const QString kept = m_dir.filePath(QStringLiteral("kept"));
        QVERIFY(QDir().mkpath(kept));
        const RequestLimits before = requestLimits();
        // A failing QVERIFY or QCOMPARE returns early; the guard still restores the limits, which
        // later tests share.
        const auto restore = qScopeGuard([before] { requestLimits() = before; });
        requestLimits().downloadFolder = kept;
        // The error gives whole seconds, so these 300 ms are reported as 1 s.
        requestLimits().fetchBytesMs = 300;
        if (cut) {
            FakeAnswer half = FakeAnswer::events(QByteArray(1000, 'z'));
            // The connection stays open after the 1000 bytes; closing it would end the answer
            // instead of leaving it silent.
            half.keepOpen = true;
            m_box->on("GET", "/api/artifacts/slow.bin", {half});
        } else {
            m_box->on("GET", "/api/artifacts/slow.bin", {FakeAnswer::faulty(FakeAnswer::Fault::silence)});
        }
        // Waited for as an event, so that a download that never ends fails the test.
        const auto ex = std::make_shared<LocalToolExecutor>(ws());
        // Shared, not a local: if the wait below times out, the test function returns while the
        // coroutine may still write its result here.
        const auto result = std::make_shared<std::optional<ToolExecResult>>();
        // The lambda captures nothing and takes what it needs as parameters, which are moved into
        // the coroutine's frame. A capture would dangle, since the lambda object is gone after
        // this statement.
        auto watch = [](std::shared_ptr<LocalToolExecutor> keep, QCoro::Task<ToolExecResult> task,
                        std::shared_ptr<std::optional<ToolExecResult>> out) -> QCoro::Task<void> {
            *out = co_await std::move(task);
            // The executor is kept until its task has finished and the result is stored.
            keep.reset();
        }(ex, ex->execute(QStringLiteral("save_document"), QJsonObject{{"url", "/api/artifacts/slow.bin"}, {"path", "slow.bin"}}),
          result);
        QTRY_VERIFY_WITH_TIMEOUT(result->has_value(), kWaitBoundMs);
        const ToolExecResult r = **result;
        QCOMPARE(r, ToolExecResult::fail(QStringLiteral("ERROR: could not fetch /api/artifacts/slow.bin from the server "
                                                        "(no data came for 1 s)")));
        QVERIFY(!QFileInfo::exists(ws() + QStringLiteral("/slow.bin")));
        // Hidden entries are listed too, so a temporary file with a leading dot would be found.
        QCOMPARE(QDir(kept).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    }

    // An honest document over a slow link takes longer than the limit in all but
    // never falls silent for it: it is saved whole (the limit is on silence).
    void aSlowDocumentThatKeepsComingIsSaved()
    {
        const RequestLimits before = requestLimits();
        const auto restore = qScopeGuard([before] { requestLimits() = before; });
        // 30 pieces with pauses of 100 ms take about 3 s, more than this limit, while each single
        // pause stays far below it.
        requestLimits().fetchBytesMs = 2000;
        FakeAnswer slow = FakeAnswer::events({});
        QByteArray whole;
        for (int i = 0; i < 30; ++i) {
            // Neighbouring pieces hold different letters, so a lost, doubled or swapped piece
            // changes the comparison at the end.
            const QByteArray piece(4096, char('a' + i % 26));
            slow.pieces.append({piece, 100});
            whole += piece;
        }
        m_box->on("GET", "/api/artifacts/slow.pdf", {slow});
        const LocalToolExecutor ex(ws());
        const ToolExecResult r = qv::test::run(
            ex.execute(QStringLiteral("save_document"), QJsonObject{{"url", "/api/artifacts/slow.pdf"}, {"path", "slow.pdf"}}));
        QVERIFY2(r.success, qPrintable(r.observation));
        QFile saved(ws() + QStringLiteral("/slow.pdf"));
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), whole);
    }

    // A document past the size limit: the download ends as soon as it passes it, with
    // a clear error, nothing saved and nothing left of what had come.
    void tooLargeLeavesNothing()
    {
        const QString kept = m_dir.filePath(QStringLiteral("kept"));
        QVERIFY(QDir().mkpath(kept));
        const RequestLimits before = requestLimits();
        const auto restore = qScopeGuard([before] { requestLimits() = before; });
        requestLimits().downloadFolder = kept;
        // Lowered to 1 MB so that the limit is reached after a few pieces: the first 64 KB come
        // with the answer, the rest are pushed below.
        requestLimits().downloadBytes = 1024 * 1024;
        FakeAnswer endless = FakeAnswer::events(QByteArray(64 * 1024, 'z'));
        endless.keepOpen = true;
        m_box->on("GET", "/api/artifacts/big.bin", {endless});
        const LocalToolExecutor ex(ws());
        // The task starts at once but is not waited for yet, because the test itself has to feed
        // the stream while the download runs.
        QCoro::Task<ToolExecResult> pending =
            ex.execute(QStringLiteral("save_document"), QJsonObject{{"url", "/api/artifacts/big.bin"}, {"path", "big.bin"}});
        // Returns once the request has arrived and its stream can be pushed to.
        qv::test::FakeStream *stream = qv::test::run(m_box->waitForStream());
        QVERIFY(stream);
        const QByteArray piece(64 * 1024, 'z');
        qint64 pushed = 0;
        qint64 largestKept = 0;
        // qWaitFor handles events between two calls of the lambda, which lets the client read. One
        // piece is pushed per call, so the data arrives bit by bit.
        QVERIFY(QTest::qWaitFor(
            [&] {
                // Measured on each turn before the next push, because the file is gone once the
                // download has failed.
                for (const qv::test::HeldFile &f : qv::test::heldFiles(kept)) largestKept = std::max(largestKept, f.size);
                // A closed stream means that the client has hung up, which is what the test waits
                // for.
                if (!stream->isOpen()) return true;
                // Bounds what a client that never stops could be sent; the wait then runs into its
                // timeout and fails.
                if (pushed < 256 * 1024 * 1024) {
                    stream->push(piece);
                    pushed += piece.size();
                }
                return false;
            },
            120000));
        const ToolExecResult r = qv::test::run(std::move(pending));
        QCOMPARE(r, ToolExecResult::fail(QStringLiteral(
                        "ERROR: could not fetch /api/artifacts/big.bin from the server (the answer is larger than 1 MB)")));
        // Staying below the cap shows that the client ended the transfer, not the end of the
        // supply.
        QVERIFY(pushed < 256 * 1024 * 1024);
        // What came went to disk as it came, up to the limit.
        QVERIFY2(largestKept > 0 && largestKept <= 1024 * 1024, qPrintable(QString::number(largestKept)));
        QCOMPARE(qv::test::heldFiles(kept).size(), 0);
        QVERIFY(!QFileInfo::exists(ws() + QStringLiteral("/big.bin")));
        QCOMPARE(QDir(kept).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    }

    void failures_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("observation");
        QTest::addColumn<int>("expired");
        // 401 alone has its own message and raises the expired count; the other statuses share one
        // message and leave it at 0.
        QTest::newRow("401") << 401 << "ERROR: not authorized to fetch /api/artifacts/x — the session expired" << 1;
        QTest::newRow("404") << 404 << "ERROR: server returned 404 fetching /api/artifacts/x" << 0;
        QTest::newRow("500") << 500 << "ERROR: server returned 500 fetching /api/artifacts/x" << 0;
        // A redirect is not followed but reported like an error status.
        QTest::newRow("redirect") << 302 << "ERROR: server returned 302 fetching /api/artifacts/x" << 0;
    }
    void failures()
    {
        QFETCH(int, status);
        QFETCH(QString, observation);
        QFETCH(int, expired);
        m_box->on("GET", "/api/artifacts/x", {FakeAnswer::text(status, "body")});
        const ToolExecResult r = save({{"url", "/api/artifacts/x"}, {"path", "x.bin"}});
        QCOMPARE(r.observation, observation);
        QVERIFY(!r.success);
        QCOMPARE(m_expired, expired);
        // The answer did carry a body, and it must not end up in the file.
        QVERIFY(!QFileInfo::exists(ws() + QStringLiteral("/x.bin")));
    }

    void refusedBeforeFetching_data()
    {
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QString>("observation");
        QTest::newRow("no url") << QJsonObject{{"path", "a"}} << "ERROR: save_document requires \"url\" and \"path\"";
        QTest::newRow("no path") << QJsonObject{{"url", "/a"}} << "ERROR: save_document requires \"url\" and \"path\"";
        // The tool takes a path on the server, not an address with a host of its own.
        QTest::newRow("full address") << QJsonObject{{"url", "http://evil.example/a"}, {"path", "a"}}
                                      << "ERROR: save_document needs the /api/artifacts/… url create_document returned";
        // The message names the workspace, so the row holds {ws} and the test puts the folder in
        // before comparing.
        QTest::newRow("outside") << QJsonObject{{"url", "/api/artifacts/a"}, {"path", "../a"}}
                                 << "ERROR: path escapes the workspace folder ({ws})";
    }
    void refusedBeforeFetching()
    {
        QFETCH(QJsonObject, args);
        QFETCH(QString, observation);
        observation.replace(QLatin1String("{ws}"), ws());
        const ToolExecResult r = save(args);
        QCOMPARE(r.observation, observation);
        // The message alone could also come after a request; the empty list shows that the refusal
        // came first.
        QVERIFY(m_box->requests().isEmpty());
    }

    void folderSwappedDuringTheDownload()
    {
        // While the document downloads, the target folder becomes a link to a folder
        // outside the workspace: nothing may be written there.
        QTemporaryDir outside(qv::test::nonTempFolder() + QStringLiteral("/savedoc-outside-XXXXXX"));
        QVERIFY(outside.isValid());
        QVERIFY(QDir().mkpath(ws() + QStringLiteral("/sub")));
        const QString sub = ws() + QStringLiteral("/sub");
        // The handler runs when the request arrives, after the download has begun and before its
        // answer can be written, so the swap falls between the two. Capturing by reference is fine
        // because save() blocks until the end.
        m_box->on("GET", "/api/artifacts/d1/report.pdf", [&](const qv::test::FakeRequest &) {
            // The real folder is moved aside first, which frees its name for the link.
            QDir().rename(sub, ws() + QStringLiteral("/sub.real"));
            QFile::link(outside.path(), sub);
            return FakeAnswer::text(200, "document", "application/pdf");
        });
        const ToolExecResult r = save({{"url", "/api/artifacts/d1/report.pdf"}, {"path", "sub/report.pdf"}});
        QVERIFY2(!r.success, qPrintable(r.observation));
        // Ties the failure to the swapped folder, as another error would also leave the outside
        // folder empty.
        QVERIFY2(r.observation.contains(QLatin1String("is a link now")), qPrintable(r.observation));
        // Hidden and system entries count too, so a temporary file written through the link would
        // be noticed.
        QVERIFY(QDir(outside.path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System));
    }

    void unreachable()
    {
        m_box->refuse();
        const ToolExecResult r = save({{"url", "/api/artifacts/a"}, {"path", "a"}});
        // The reason in the brackets comes from the network layer and may differ between systems,
        // so just the start is compared.
        QVERIFY2(r.observation.startsWith(QStringLiteral("ERROR: could not fetch /api/artifacts/a from the server (")),
                 qPrintable(r.observation));
        QVERIFY(!QFileInfo::exists(ws() + QStringLiteral("/a")));
    }
};

QTEST_GUILESS_MAIN(TestSaveDocument)
#include "tst_save_document.moc"

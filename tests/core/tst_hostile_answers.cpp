// Every road to the appliance against a hostile one: answers that never end, that
// announce gigabytes, whose one chunk says 2^63 bytes, whose headers never end,
// and JSON of many tiny values. Each call ends with a clear failure, and the test
// process's own peak of resident memory stays bounded (the hostile server is a
// process of its own). The limits are made small through their seams.

#include "core/answer_bounds.h"
#include "core/api_client.h"
#include "core/ride_out_policy.h"
#include "core/stream.h"
#include "support/coro_test.h"
#include "support/fake_appliance.h"
#include "support/hostile_process.h"
#include "support/loop_request.h"
#include "support/virtual_clock.h"
#include "support/wait_bound.h"

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

using namespace qv;
using namespace qv::test;

namespace {

constexpr qint64 kMiB = 1024 * 1024;
#if defined(__SANITIZE_ADDRESS__)
constexpr qint64 kKeptFreed = 256 * kMiB;  // what AddressSanitizer keeps of freed memory
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr qint64 kKeptFreed = 256 * kMiB;
#else
constexpr qint64 kKeptFreed = 0;
#endif
#else
constexpr qint64 kKeptFreed = 0;
#endif
// What a call may add to the test process's peak: the limits below are a few
// MiB each; a call that holds what the server sends passes this within a second.
constexpr qint64 kPeakBound = 256 * kMiB + kKeptFreed;

// The failure a call ended with, as text ("" when it did not fail).
template <typename T>
QString failureText(QCoro::Task<T> task)
{
    try {
        if (const std::exception_ptr e = failureOf(std::move(task))) std::rethrow_exception(e);
    } catch (const NetworkFailure &f) {
        return QStringLiteral("NetworkFailure: ") + f.message();
    } catch (const ApplianceAway &a) {
        return QString::fromUtf8(a.what());
    } catch (const std::exception &e) {
        return QStringLiteral("other: ") + QString::fromUtf8(e.what());
    }
    return {};
}

}  // namespace

class TestHostileAnswers : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    int m_expired = 0;

    // How a round post is tried: as the client posts it (again while the appliance
    // looks away), or its first exchange alone.
    enum class RoundTries { all, first };
    // The failure of one call on a road to the appliance.
    QString failureOnRoad(const QString &road, RoundTries tries)
    {
        if (road == QLatin1String("plain")) return failureText(api().get(QStringLiteral("/api/x")));
        if (road == QLatin1String("unlimited"))
            return failureText(exchange(sharedNetwork(), QByteArrayLiteral("GET"),
                                        applianceRequest(QStringLiteral("/x")), std::nullopt));
        if (road == QLatin1String("round") && tries == RoundTries::first)
            return failureText(exchangeOnce(sharedNetwork(), QByteArrayLiteral("POST"),
                                            applianceRequest(QStringLiteral("/agent/tool_result")), QByteArray("{}"),
                                            requestLimits().answerBytes));
        if (road == QLatin1String("round"))
            return failureText(api().toolResult(QStringLiteral("r1"), json::OrderedObject(), QStringLiteral("ask"), {},
                                                QJsonObject{{"cwd", "/w"}}, std::nullopt, false));
        if (road == QLatin1String("upload")) {
            const QString path = m_dir.filePath(QStringLiteral("up.txt"));
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly) || file.write("hello") != 5) return QStringLiteral("no file");
            file.close();
            return failureText(api().uploadFile(path, QStringLiteral("conv-1")));
        }
        return failureText(api().transcribeBytes(QByteArray("RIFF....WAVE"), QStringLiteral("en")));
    }

    void pointAt(const QString &base)
    {
        setBackendBase(base);
        setBearerToken(QStringLiteral("tok-1"));
        setOnSessionExpired({});
        setOnRenewToken({});
    }

private Q_SLOTS:
    void init()
    {
        requestLimits() = RequestLimits{};
        requestLimits().answerBytes = kMiB;
        requestLimits().downloadFolder = m_dir.path();
        setAnswerLimitBytes(kMiB);
        setBacklogLimitBytes(32 * kMiB);
        // Long enough for a loaded machine: the rows of headers that never end shorten it.
        setHeaderLimitMs(30'000);
        setWorkHeaderLimitMs(30'000);
        LoopRun::setHeldLimitBytes(kMiB);
        LoopRun::setFrameLimitBytes(64 * 1024);
    }
    void cleanup()
    {
        requestLimits() = RequestLimits{};
        setAnswerLimitBytes(256 * kMiB);
        setBacklogLimitBytes(512 * kMiB);
        setHeaderLimitMs(120'000);
        setWorkHeaderLimitMs(600'000);
        setParseLimitBytes(512 * kMiB);
        LoopRun::setHeldLimitBytes(64 * kMiB);
        LoopRun::setFrameLimitBytes(FrameSplitter::kDefaultFrameLimit);
        resetClient();
    }

    // Each road that reads an answer whole: a plain request, one with no limit of
    // its own (as the update check, the error report and a run's stop), a round
    // post, an upload and a transcription.
    void everyRoadEndsAHostileAnswer_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("road");
        QTest::addColumn<QString>("failure");  // a pattern of the failure's text
        const QStringList roads{"plain", "unlimited", "round", "upload", "transcription"};
        for (const QString &road : roads) {
            const bool ridden = road == QLatin1String("round");  // rides it out, then gives up
            const QString large = ridden ? "^ApplianceAway\\(0\\)$" : "^NetworkFailure: the answer is larger than 1 MB$";
            // Whichever bound it meets first: the size read, or what the network layer took in before.
            const QString overran = ridden ? large
                                           : "^NetworkFailure: the answer (is larger than 1 MB|made the connection hold "
                                             "more than 32 MB)$";
            const QString late = ridden ? large : "^NetworkFailure: the answer's headers did not come within 300 ms$";
            QTest::addRow("%s, 3 GiB announced", qPrintable(road)) << "huge" << road << large;
            QTest::addRow("%s, endless chunks", qPrintable(road)) << "endless" << road << overran;
            QTest::addRow("%s, a 2^63 chunk", qPrintable(road)) << "chunk" << road << overran;
            QTest::addRow("%s, endless headers", qPrintable(road)) << "headers" << road << late;
        }
    }
    void everyRoadEndsAHostileAnswer()
    {
        QFETCH(QString, mode);
        QFETCH(QString, road);
        QFETCH(QString, failure);
        ScopedVirtualClock clock;  // the round post's waits between tries take no time
        if (mode == QLatin1String("headers")) {
            setHeaderLimitMs(300);
            setWorkHeaderLimitMs(300);
        }
        HostileProcess hostile(mode);
        const QString base = hostile.base();
        QVERIFY(!base.isEmpty());
        pointAt(base);
        QVERIFY(resetPeakResident());
        const qint64 before = peakResidentBytes();
        const QString got = failureOnRoad(road, RoundTries::all);
        const qint64 grown = peakResidentBytes() - before;
        QVERIFY2(QRegularExpression(failure).match(got).hasMatch(), qPrintable(got));
        QVERIFY2(grown < kPeakBound, qPrintable(QStringLiteral("%1 MiB").arg(grown / kMiB)));
    }

    // Each bound of an answer read whole, alone: the others are switched off, so
    // the row fails when its own bound does not hold (the hostile server then stops
    // at its cap and the call ends some other way). The round road is its first
    // try, the one exchange its post makes before riding out.
    void eachBoundEndsAHostileAnswerAlone_data()
    {
        QTest::addColumn<QString>("bound");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("road");
        QTest::addColumn<QString>("failure");
        const QStringList roads{"plain", "unlimited", "round", "upload", "transcription"};
        for (const QString &road : roads) {
            QTest::addRow("%s, the size announced", qPrintable(road))
                << "announced" << "huge" << road << "^NetworkFailure: the answer is larger than 1 MB$";
            QTest::addRow("%s, the size read", qPrintable(road))
                << "read" << "endless" << road << "^NetworkFailure: the answer is larger than 1 MB$";
            QTest::addRow("%s, the network layer's backlog", qPrintable(road))
                << "backlog" << "chunk" << road << "^NetworkFailure: the answer made the connection hold more than 32 MB$";
            QTest::addRow("%s, the headers' time", qPrintable(road))
                << "headers" << "headers" << road << "^NetworkFailure: the answer's headers did not come within 300 ms$";
        }
    }
    void eachBoundEndsAHostileAnswerAlone()
    {
        QFETCH(QString, bound);
        QFETCH(QString, mode);
        QFETCH(QString, road);
        QFETCH(QString, failure);
        const auto restore = qScopeGuard([] { setAnswerSizeChecks(true, true); });
        setAnswerSizeChecks(bound == QLatin1String("announced"), bound == QLatin1String("read"));
        setBacklogLimitBytes(bound == QLatin1String("backlog") ? 32 * kMiB : 0);
        const qint64 headerLimit = bound == QLatin1String("headers") ? 300 : 0;
        setHeaderLimitMs(headerLimit);
        setWorkHeaderLimitMs(headerLimit);
        // Without its bound, a call reads this much and then sees the connection close.
        HostileProcess hostile(mode, 96 * kMiB);
        const QString base = hostile.base();
        QVERIFY(!base.isEmpty());
        pointAt(base);
        const QString got = failureOnRoad(road, RoundTries::first);
        QVERIFY2(QRegularExpression(failure).match(got).hasMatch(), qPrintable(got));
    }

    // A run's stream whose one chunk says 2^63 bytes and never ends: the network
    // layer would read it as fast as it comes, past the pause of the run's held
    // bytes; the run ends with the reason, within the bound.
    void aStreamOfOneEndlessChunkEndsTheRun()
    {
        HostileProcess hostile(QStringLiteral("chunk"), qint64(3) * 1024 * kMiB);
        const QString base = hostile.base();
        QVERIFY(!base.isEmpty());
        pointAt(base);
        QVERIFY(resetPeakResident());
        const qint64 before = peakResidentBytes();
        auto *run = new LoopRun(loopRequest(), this);
        const auto gone = qScopeGuard([run] { delete run; });
        std::optional<LoopEvent> error;
        bool closed = false;
        onEachEvent(run, run, [&](const LoopEvent &e) {
            if (e.kind() == LoopKind::error) error = e;
        });
        connect(run, &LoopRun::eventsClosed, run, [&closed] { closed = true; });
        QVERIFY(QTest::qWaitFor([&] { return closed; }, kWaitBoundMs));
        const qint64 grown = peakResidentBytes() - before;
        QVERIFY(error);
        QVERIFY2(error->text().contains(QLatin1String("faster than it could be read")), qPrintable(error->text()));
        QCOMPARE(run->end().kind, StreamEndKind::error);
        QVERIFY2(grown < kPeakBound, qPrintable(QStringLiteral("%1 MiB").arg(grown / kMiB)));
    }

    // A listing or a round post ended for lateness or size ends its own connection
    // only: a run's stream open meanwhile (another conversation's) goes on and takes
    // its next events on the connection it had, for an appliance named by its
    // address and by a host name.
    void aCutExchangeLeavesTheOtherStreamsAlone_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("road");
        QTest::addColumn<QString>("end");
        QTest::addColumn<QString>("failure");  // a pattern of the cut exchange's failure
        for (const QString &host : {QStringLiteral("127.0.0.1"), QStringLiteral("localhost")}) {
            QTest::addRow("%s, late listing", qPrintable(host))
                << host << "listing" << "late" << "^NetworkFailure: the answer's headers did not come within 300 ms$";
            QTest::addRow("%s, large listing", qPrintable(host))
                << host << "listing" << "large" << "^NetworkFailure: the answer is larger than 1 MB$";
            QTest::addRow("%s, late round post", qPrintable(host))
                << host << "round" << "late" << "^ApplianceAway\\(0\\)$";
            QTest::addRow("%s, large round post", qPrintable(host))
                << host << "round" << "large" << "^ApplianceAway\\(0\\)$";
        }
    }
    void aCutExchangeLeavesTheOtherStreamsAlone()
    {
        QFETCH(QString, host);
        QFETCH(QString, road);
        QFETCH(QString, end);
        QFETCH(QString, failure);
        ScopedVirtualClock clock;  // the round post's waits between tries take no time
        FakeAppliance fake;
        QVERIFY(fake.start());
        pointClientAt(fake, &m_expired);
        setBackendBase(QStringLiteral("http://%1:%2").arg(host).arg(fake.port()));
        FakeAnswer open = FakeAnswer::events("event: token\ndata: \"a\"\n\n");
        open.keepOpen = true;
        fake.on("POST", "/agent/loop/stream", {open});
        const FakeAnswer cut = end == QLatin1String("late") ? FakeAnswer::faulty(FakeAnswer::Fault::silence)
                                                            : FakeAnswer::json(200, "\"" + QByteArray(2 * kMiB, 'x') + "\"");
        fake.onPrefix("GET", "/api/", {cut});
        fake.onPrefix("POST", "/agent/", {cut});

        auto *run = new LoopRun(loopRequest(), this);
        const auto gone = qScopeGuard([run] { delete run; });
        QStringList texts;
        onEachEvent(run, run, [&texts](const LoopEvent &e) { texts.append(e.text()); });
        FakeStream *stream = qv::test::run(fake.waitForStream());
        QVERIFY(stream);
        QVERIFY(QTest::qWaitFor([&] { return texts.contains(QStringLiteral("a")); }, kWaitBoundMs));
        // The late exchange's headers are waited for briefly; the stream's own, which
        // took the limit in force when it opened, had as long as a loaded machine needs.
        if (end == QLatin1String("late")) {
            setHeaderLimitMs(300);
            setWorkHeaderLimitMs(300);
        }

        const QString got = road == QLatin1String("listing")
                                ? failureText(api().get(QStringLiteral("/api/conversations")))
                                : failureText(api().toolResult(QStringLiteral("r1"), json::OrderedObject(),
                                                               QStringLiteral("ask"), {}, QJsonObject{{"cwd", "/w"}},
                                                               std::nullopt, false));
        QVERIFY2(QRegularExpression(failure).match(got).hasMatch(), qPrintable(got));

        // The stream's own connection was left alone: what comes on it next is read.
        QVERIFY(stream->isOpen());
        stream->push("event: token\ndata: \"b\"\n\n");
        QVERIFY2(QTest::qWaitFor([&] { return texts.contains(QStringLiteral("b")) || run->isDone(); }, kWaitBoundMs),
                 qPrintable(texts.join(QLatin1Char(' '))));
        QVERIFY2(texts.contains(QStringLiteral("b")), qPrintable(texts.join(QLatin1Char(' '))));
        QCOMPARE(fake.requestsTo("/agent/loop/stream").size(), 1);
        QVERIFY(!run->isDone());
    }

    // JSON of many tiny values, within the size limit, is refused before it is
    // parsed on every road; long texts of the same size read.
    void everyRoadEstimatesTheParseCost_data()
    {
        QTest::addColumn<QString>("road");
        QTest::newRow("round post") << "round";
        QTest::newRow("upload") << "upload";
        QTest::newRow("transcription") << "transcription";
    }
    void everyRoadEstimatesTheParseCost()
    {
        QFETCH(QString, road);
        requestLimits().answerBytes = 4 * kMiB;
        setParseLimitBytes(kMiB);
        FakeAppliance fake;
        QVERIFY(fake.start());
        pointClientAt(fake, &m_expired);
        const QByteArray dense = "{\"text\":\"x\",\"answer\":\"a\",\"pad\":[" + QByteArray("0,").repeated(100'000) + "0]}";
        const QByteArray wide = "{\"text\":\"x\",\"answer\":\"a\",\"pad\":\"" + QByteArray(400 * 1024, 'p') + "\"}";
        const auto call = [&] { return failureOnRoad(road, RoundTries::all); };
        fake.onPrefix("POST", "/", {FakeAnswer::json(200, dense)});
        const QString refused = call();
        QVERIFY2(refused.startsWith(QLatin1String("NetworkFailure: the answer is too large to read")), qPrintable(refused));
        fake.clearRoutes();
        fake.onPrefix("POST", "/", {FakeAnswer::json(200, wide)});
        const QString read = call();
        QVERIFY2(read.isEmpty(), qPrintable(read));
    }

    // The network managers are asked for a request in one place only, so a new
    // road to the appliance cannot pass by the bounds.
    void onlyTheExchangeSendsRequests()
    {
        static const QRegularExpression send(
            QStringLiteral("sendCustomRequest\\s*\\(|(network|manager|nam)\\w*(\\(\\))?\\s*->\\s*(get|post|put|head|deleteResource)\\s*\\("),
            QRegularExpression::CaseInsensitiveOption);
        const QString src = QStringLiteral(QV_TEST_DATA_DIR "/../../src");
        QStringList found;
        QDirIterator it(src, {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files, QDirIterator::Subdirectories);
        int files = 0;
        while (it.hasNext()) {
            const QString path = it.next();
            ++files;
            if (path.endsWith(QLatin1String("/core/http_exchange.cpp"))) continue;
            QFile f(path);
            QVERIFY(f.open(QIODevice::ReadOnly));
            const QString text = QString::fromUtf8(f.readAll());
            if (text.contains(send)) found.append(QDir(src).relativeFilePath(path));
        }
        QVERIFY(files > 50);
        QVERIFY2(found.isEmpty(), qPrintable(found.join(QLatin1String(", "))));
    }
};

QTEST_GUILESS_MAIN(TestHostileAnswers)
#include "tst_hostile_answers.moc"

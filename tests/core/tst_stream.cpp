// The run event stream against the fake appliance, on a virtual clock.

#include "core/answer_bounds.h"
#include "core/api_client.h"
#include "core/one_shot.h"
#include "core/reply_finished.h"
#include "core/stream.h"
#include "support/coro_test.h"
#include "support/fake_appliance.h"
#include "support/loop_request.h"
#include "support/virtual_clock.h"
#include "support/wait_bound.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTest>
#include <QTimer>

using namespace qv;
using namespace qv::test;

// QTest::addColumn and QFETCH store their values by meta type, so the enum has to be known to it.
// The macro specialises a Qt template and therefore stands at global scope, outside the anonymous
// namespace below.
Q_DECLARE_METATYPE(qv::StreamEndKind)

namespace {

// What a test saw of one run. The callbacks write into it through references, so a test deletes
// its run while its Seen is still in scope.
struct Seen {
    QList<LoopEvent> events;
    bool closed = false;
    // Counts calls of the onFrame hook, not events: meta and ping frames raise it without adding
    // an event, and blank frames do not raise it.
    int frames = 0;
};

// Follows a run to the close of its event stream (bounded).
bool follow(LoopRun *run, Seen &seen, int timeoutMs = kWaitBoundMs)
{
    // The listeners are attached after the run was constructed but before the event loop turns
    // again. This works because a run hands on nothing from inside its constructor.
    onEachEvent(run, run, [&seen](const LoopEvent &e) { seen.events.append(e); });
    QObject::connect(run, &LoopRun::eventsClosed, run, [&seen] { seen.closed = true; });
    // The hook is a plain assignment, not a connection, so a test that sets onFrame itself after
    // this call would replace the counter.
    run->onFrame = [&seen] { ++seen.frames; };
    // qWaitFor keeps the event loop turning, which is what lets the run and the fake appliance,
    // living in this same thread's loop, make progress. It returns false when the time is up.
    return QTest::qWaitFor([&] { return seen.closed; }, timeoutMs);
}

// Flattens events to one comparable string, for example "token=a say=b", so that kind, text and
// order are checked by a single comparison. Texts are not escaped, so a line feed in a text shows
// up as it is.
QString kinds(const QList<LoopEvent> &events)
{
    QStringList out;
    for (const LoopEvent &e : events) out.append(loopKindName(e.kind()) + QLatin1Char('=') + e.text());
    return out.join(QLatin1Char(' '));
}

// The blank line inside the raw string matters: it supplies the two line feeds that end the frame.
// The event made from this frame has an empty text ("finalAnswer="), while the answer "done" and
// the run id travel in the run's payload.
const QByteArray kFinal = R"(event: final
data: {"answer":"done","success":true,"run_id":"r1"}

)";

}  // namespace

// Needed so that whole answers can be a column of a test table, as in
// destroyingARunMidStreamIsSafe_data.
Q_DECLARE_METATYPE(qv::test::FakeAnswer)

class TestStream : public QObject {
    Q_OBJECT

    FakeAppliance *m_fake = nullptr;
    ScopedVirtualClock *m_clock = nullptr;
    // Number of session-expired calls since init; tests compare it with 1 for a 401 and with 0
    // otherwise.
    int m_expired = 0;

private Q_SLOTS:
    // Qt Test calls this before each test function and again before each row of its table. The
    // base address, the token, the two handlers and the idle limit are settings outside any run,
    // so all of them are set again here; otherwise a row would inherit what the one before it
    // left.
    void init()
    {
        m_clock = new ScopedVirtualClock;
        // The clock is put in place before anything that might wait, and the fake is started
        // before its base address is read.
        m_fake = new FakeAppliance(this);
        QVERIFY(m_fake->start());
        setBackendBase(m_fake->baseUrl());
        setBearerToken(QStringLiteral("tok-1"));
        m_expired = 0;
        setOnSessionExpired([this] { ++m_expired; });
        // An empty handler takes away the renewer that attach() installs, which would otherwise
        // change the token in later tests.
        setOnRenewToken({});
        // The tests about silence lower this limit; setting it here for each row means they need
        // not restore it.
        LoopRun::setIdleLimitMs(60'000);
    }
    // Runs after each row, also after a failed one. The fake goes before the clock, in the reverse
    // of the order of creation, and the expiry handler is cleared because it captures this object.
    void cleanup()
    {
        delete m_fake;
        delete m_clock;
        setOnSessionExpired({});
    }

    // --- the splitter and the frame parser, fed directly -----------------------

    void splitterAtEveryCut_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArrayList>("frames");
        QTest::addColumn<QByteArray>("tail");
        QTest::newRow("two frames") << QByteArray("a\n\nb\n\n") << QByteArrayList{"a", "b"} << QByteArray();
        // The bytes \r\n\r\n hold no two adjacent line feeds, so they stay inside the frame, which
        // runs on to the next \n\n.
        QTest::newRow("crlf is not a separator")
            << QByteArray("data: 1\r\n\r\ndata: 2\n\n") << QByteArrayList{"data: 1\r\n\r\ndata: 2"} << QByteArray();
        // The first two of the three line feeds end frame "a"; the third is left over and becomes
        // the first byte of the next frame, giving "\nb".
        QTest::newRow("three line feeds") << QByteArray("a\n\n\nb\n\n") << QByteArrayList{"a", "\nb"} << QByteArray();
        QTest::newRow("unfinished tail") << QByteArray("a\n\nb\n") << QByteArrayList{"a"} << QByteArray("b\n");
        // Holds a two-byte and a four-byte sequence, so the steps of 1, 2 and 3 cut inside a
        // character. A half sequence at the end of a piece has to wait for its rest and must not
        // count as bad.
        QTest::newRow("utf-8 across cuts") << QByteArray("data: \"\xD9\x85\xF0\x9F\x98\x80\"\n\n")
                                           << QByteArrayList{"data: \"\xD9\x85\xF0\x9F\x98\x80\""} << QByteArray();
        // Four line feeds are two separators with nothing before either, hence two empty frames.
        // The splitter reports them; telling blank frames apart is left to isBlankFrame.
        QTest::newRow("blank frames") << QByteArray("\n\n\n\n") << QByteArrayList{"", ""} << QByteArray();
        // Only the mark at the very start goes; the one opening the second frame stays. The
        // literal is split after \xBF because a hex escape swallows each hex digit that follows,
        // and the d of "data" is one.
        QTest::newRow("byte order mark at the start is dropped")
            << QByteArray("\xEF\xBB\xBF" "data: 1\n\n\xEF\xBB\xBFx\n\n") << QByteArrayList{"data: 1", "\xEF\xBB\xBFx"} << QByteArray();
        // \xE2\x82 are the first two bytes of a three-byte sequence. The tail shows whole
        // characters only, so it is "b" and not "b" plus half a character.
        QTest::newRow("split sequence stays out of the tail") << QByteArray("a\n\nb\xE2\x82") << QByteArrayList{"a"} << QByteArray("b");
    }
    // Feeds the same body whole and in pieces; frames and tail must not depend on where the cuts
    // fall.
    void splitterAtEveryCut()
    {
        QFETCH(QByteArray, body);
        QFETCH(QByteArrayList, frames);
        QFETCH(QByteArray, tail);
        // Step 0 stands for one call with the whole body, and step 1 cuts after each byte. Each
        // step gets a fresh splitter, as it carries unfinished bytes from call to call.
        for (int step : {0, 1, 2, 3, 4, 5, 7}) {
            FrameSplitter s;
            QByteArrayList got;
            if (step == 0) got = s.feed(body);
            else
                for (qsizetype i = 0; i < body.size(); i += step) got += s.feed(body.mid(i, step));
            QCOMPARE(got, frames);
            QCOMPARE(s.tail().toByteArray(), tail);
            // Ending in the middle of a character, as the last row does, is unfinished input and
            // no failure.
            QVERIFY(!s.failed());
        }
    }

    // Bytes that are not UTF-8 end the splitting, but the frames completed before
    // them still come out, however the body was cut.
    void splitterStopsAtBadBytes_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArrayList>("frames");
        // \xC3 opens a two-byte sequence, but \x28 is no continuation byte. The bad pair sits in
        // the third frame, so the two frames before it come out, and "c" after it does not.
        QTest::newRow("bad pair after two frames") << QByteArray("a\n\nb\n\ndata: \xC3\x28\n\nc\n\n") << QByteArrayList{"a", "b"};
        // The byte \xFF occurs nowhere in UTF-8. Its whole frame is dropped, including the good
        // "b" ahead of it.
        QTest::newRow("bad byte inside the second frame") << QByteArray("a\n\nb\xFF\n\nc\n\n") << QByteArrayList{"a"};
        // The sequence is cut short by the line feed, not by the end of the input. That is an
        // error, unlike an open sequence at the end of a piece.
        QTest::newRow("cut sequence before a separator") << QByteArray("a\n\n\xE2\x82\n\nc\n\n") << QByteArrayList{"a"};
        // \xED\xA0\x80 would be the surrogate U+D800, which UTF-8 does not allow although the
        // bytes have the pattern of a three-byte sequence.
        QTest::newRow("surrogate") << QByteArray("\xEF\xBB\xBF" "a\n\n\xED\xA0\x80\n\n") << QByteArrayList{"a"};
        // \xC0\xAF is a slash spelled with two bytes where one is enough; UTF-8 forbids such
        // overlong forms.
        QTest::newRow("overlong form") << QByteArray("a\n\nb\n\n\xC0\xAF") << QByteArrayList{"a", "b"};
        // A continuation byte with no sequence open fails at the first byte, so no frame comes out
        // even though a separator follows.
        QTest::newRow("bad at once") << QByteArray("\x80" "a\n\n") << QByteArrayList{};
    }
    // With step 0 the good frames and the failure fall into one call, so feed must return the
    // frames finished before the bad byte as well as note the failure.
    void splitterStopsAtBadBytes()
    {
        QFETCH(QByteArray, body);
        QFETCH(QByteArrayList, frames);
        for (int step : {0, 1, 2, 3, 5}) {
            FrameSplitter s;
            QByteArrayList got;
            if (step == 0) got = s.feed(body);
            else
                for (qsizetype i = 0; i < body.size(); i += step) got += s.feed(body.mid(i, step));
            QCOMPARE(got, frames);
            QVERIFY(s.failed());
            // Failure is final: a well-formed frame fed afterwards yields nothing, so text after a
            // damaged place cannot be taken for a fresh frame.
            QVERIFY(s.feed(QByteArray("z\n\n")).isEmpty());
        }
    }

    // A frame that grows past the limit ends the splitting: the frames before it
    // still come out, and what was held of it is let go at once, however the
    // bytes come.
    void splitterCapsAFrame_data()
    {
        QTest::addColumn<int>("step");
        QTest::newRow("at once") << 0;
        QTest::newRow("in pieces of 1000") << 1000;
        QTest::newRow("in pieces of 4096") << 4096;
    }
    void splitterCapsAFrame()
    {
        QFETCH(int, step);
        const qsizetype limit = 10'000;
        // Two small frames, then one of 50,006 bytes against a limit of 10,000, then "c", which
        // must not appear because splitting has ended by then.
        const QByteArray body = "a\n\nb\n\ndata: " + QByteArray(50'000, 'x') + "\n\nc\n\n";
        FrameSplitter s(limit);
        QByteArrayList got;
        if (step == 0) {
            got = s.feed(body);
        } else {
            // In pieces of 1000 the first ten bring 9,994 bytes of the long frame (10,000 less the
            // 6 of the frames before it), still within the limit; the eleventh goes past it.
            for (qsizetype i = 0; i < body.size() && !s.failed(); i += step) {
                got += s.feed(body.mid(i, step));
                // Checked after each piece, so a splitter that stored the bytes first and noticed
                // the limit a piece later would be caught here.
                QVERIFY(s.buffered() <= limit);
            }
        }
        QCOMPARE(got, (QByteArrayList{"a", "b"}));
        QVERIFY(s.failed());
        QVERIFY(s.tooLarge());
        QCOMPARE(s.buffered(), 0);
        QVERIFY(s.feed(QByteArray("z\n\n")).isEmpty());
        // A frame of the limit itself still passes.
        FrameSplitter exact(limit);
        // The limit counts the frame without its separator: 10,000 bytes followed by two line
        // feeds still make one frame.
        QCOMPARE(exact.feed(QByteArray(limit, 'y') + "\n\n").size(), 1);
        QVERIFY(!exact.failed());
    }

    // Random bodies (line feeds, carriage returns, whole and cut sequences, now and
    // then a bad byte or a byte order mark) cut at random: the same frames, tail
    // and failure as the whole body fed at once.
    void splitterAtRandomCuts()
    {
        // Line feeds appear in three of the eleven atoms so that separators, and runs of three or
        // more line feeds, turn up often.
        const QByteArrayList atoms = {"a", "\n", "\n", "\n\n", "\r", "data: x", "\xD9\x85", "\xF0\x9F\x98\x80",
                                      "\xE2\x82\xAC", "\xEF\xBB\xBF", " "};
        // The fixed seed makes each execution test the same 400 bodies, so a failure can be
        // repeated.
        QRandomGenerator random{7};
        for (int round = 0; round < 400; ++round) {
            QByteArray body;
            const int atomsInBody = random.bounded(1, 60);
            for (int i = 0; i < atomsInBody; ++i) body += atoms.at(random.bounded(atoms.size()));
            // About one body in five gets a bad byte at any position, the end included. Since the
            // atoms are whole sequences, these are the only bodies that fail.
            if (random.bounded(5) == 0) body.insert(random.bounded(body.size() + 1), random.bounded(2) ? '\xFF' : '\x80');
            // The splitter fed in one call serves as the reference for the one fed in pieces; the
            // rows of the earlier tests pin down what that reference itself must give.
            FrameSplitter whole;
            const QByteArrayList expected = whole.feed(body);
            FrameSplitter cut;
            QByteArrayList got;
            for (qsizetype at = 0; at < body.size();) {
                const qsizetype size = random.bounded(1, 12);
                // sliced demands a range inside the view, unlike mid, which shortens it; hence the
                // min for the last piece. The step past the end afterwards only stops the loop.
                got += cut.feed(QByteArrayView(body).sliced(at, std::min(size, body.size() - at)));
                at += size;
            }
            QCOMPARE(got, expected);
            QCOMPARE(cut.failed(), whole.failed());
            // After a failure only the frames are compared; the tail has to agree only while the
            // splitter is still working.
            if (!whole.failed()) QCOMPARE(cut.tail().toByteArray(), whole.tail().toByteArray());
        }
    }

    void blankFrames_data()
    {
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<bool>("blank");
        QTest::newRow("empty") << QByteArray() << true;
        QTest::newRow("ascii white space") << QByteArray(" \t\r\n") << true;
        // \xC2\xA0 is the no-break space in UTF-8. It counts as white space here, so the check has
        // to look at characters and not at single ASCII bytes.
        QTest::newRow("no-break space") << QByteArray(" \xC2\xA0 ") << true;
        // A comment line carries no event, yet it is not blank: the two questions are answered by
        // different functions.
        QTest::newRow("comment") << QByteArray(": hi") << false;
        QTest::newRow("letter after a no-break space") << QByteArray("\xC2\xA0\xD9\x85") << false;
    }
    void blankFrames()
    {
        QFETCH(QByteArray, frame);
        QFETCH(bool, blank);
        QCOMPARE(isBlankFrame(frame), blank);
    }

    void frames_data()
    {
        QTest::addColumn<QString>("frame");
        // False only where the frame has no data line; the event and data columns of such a row
        // are not looked at.
        QTest::addColumn<bool>("hasEvent");
        QTest::addColumn<QString>("event");
        QTest::addColumn<QJsonValue>("data");
        QTest::newRow("ping with data") << "event: ping\ndata: {}" << true << "ping" << QJsonValue(QJsonObject());
        // An event name alone makes no event. Without a data line parseFrame returns nothing, and
        // the comment line does not count as data.
        QTest::newRow("no data lines") << "event: token\n: comment" << false << "" << QJsonValue();
        // The blank after "data:" is optional, several data lines are joined by a line feed, and a
        // frame without an event line is named "message". The joined text is not JSON, so it is
        // kept as a string.
        QTest::newRow("two data lines") << "data: a\ndata:b" << true << "message" << QJsonValue("a\nb");
        // One blank after the colon belongs to the syntax and goes; the second belongs to the
        // value and stays.
        QTest::newRow("only one blank removed") << "data:  x" << true << "message" << QJsonValue(" x");
        QTest::newRow("json object") << "data: {\"k\":1}" << true << "message" << QJsonValue(QJsonObject{{"k", 1}});
        QTest::newRow("json scalar") << "data: 42" << true << "message" << QJsonValue(42);
        QTest::newRow("json text") << "data: \"t\"" << true << "message" << QJsonValue("t");
        QTest::newRow("json null") << "data: null" << true << "message" << QJsonValue(QJsonValue::Null);
        QTest::newRow("last event line wins") << "event: a\nevent:  b \ndata: 1" << true << "b" << QJsonValue(1);
        // An empty value cannot be parsed as JSON and becomes an empty string; the frame still
        // counts as an event.
        QTest::newRow("empty data") << "data:" << true << "message" << QJsonValue("");
        // The name is trimmed and so loses its carriage return, while the data keeps it: "x\r" is
        // not JSON and is passed on as it came.
        QTest::newRow("carriage return kept") << "event: token\r\ndata: x\r" << true << "token" << QJsonValue("x\r");
        // A line counts as data only if "data:" is at its very beginning. The first line is
        // therefore ignored, or the joined text would be "1\n{...}" and no longer an object.
        QTest::newRow("blank before data: is no data line") << " data: 1\ndata: {\"k\":[1]} " << true << "message"
                                                           << QJsonValue(QJsonObject{{"k", QJsonArray{1}}});
        QTest::newRow("object after a blank") << "data:  {\"k\":[1]} " << true << "message" << QJsonValue(QJsonObject{{"k", QJsonArray{1}}});
        QTest::newRow("list") << "data: [1,\"\xD9\x85\"]" << true << "message" << QJsonValue(QJsonArray{1, QString::fromUtf8("\xD9\x85")});
        // Parsing is all or nothing: with one bracket too many the value is not an object with a
        // remainder but the whole text.
        QTest::newRow("object with trailing text") << "data: {}]" << true << "message" << QJsonValue("{}]");
        // The data lines are joined before parsing, and "{}\n{}" is not a single JSON document, so
        // the result is text.
        QTest::newRow("two objects") << "data: {}\ndata: {}" << true << "message" << QJsonValue("{}\n{}");
        QTest::newRow("event name beyond ascii") << "event: \xD9\x85\ndata: 1" << true << QString::fromUtf8("\xD9\x85") << QJsonValue(1);
        QTest::newRow("no-break spaces around the name") << "event:\xC2\xA0ping\xC2\xA0\t\ndata: 1" << true << "ping" << QJsonValue(1);
        QTest::newRow("tabs around the name") << "event:\t token \r\ndata: 1" << true << "token" << QJsonValue(1);
        // An event line that is present but blank gives an empty name; "message" stands in only
        // when there is no event line.
        QTest::newRow("blank name") << "event:  \ndata: 1" << true << "" << QJsonValue(1);
    }
    // Checks two ways of reading a frame against one table: parseFrame in a single step, and
    // cutFrame followed by eventBytes and readFrameData.
    void frames()
    {
        QFETCH(QString, frame);
        QFETCH(bool, hasEvent);
        QFETCH(QString, event);
        QFETCH(QJsonValue, data);
        const auto f = parseFrame(frame.toUtf8());
        QCOMPARE(bool(f), hasEvent);
        // The comparisons below need a parsed frame, so a row without an event ends here as
        // passed.
        if (!f) return;
        QCOMPARE(f->event, event);
        QCOMPARE(f->data, data);
        // The run reads the name as bytes and the data later: the same outcome.
        const QByteArray bytes = frame.toUtf8();  // the cut frame's name is a view into these
        const auto cut = cutFrame(bytes);
        QVERIFY(cut);
        QByteArray spare;
        QCOMPARE(cut->eventBytes(spare).toByteArray(), event.toUtf8());
        QCOMPARE(readFrameData(cut->data), data);
    }

    // A frame, or a failed start's body, whose parsed form would cost more than an
    // answer may is read as its text, unparsed; one within the cost parses.
    void costlyFramesStayText()
    {
        const qint64 was = parseLimitBytes();
        // The limit applies beyond this test, and a failed comparison returns from the function
        // early; the guard restores it on either way out.
        const auto restore = qScopeGuard([was] { setParseLimitBytes(was); });
        setParseLimitBytes(4096);
        // 401 zeros make only 803 bytes of text, well under the limit of 4096. The refusal must
        // thus come from the estimated size of the parsed form, where each number costs far more
        // than its two bytes of text.
        QByteArray many = "[0";
        for (int i = 0; i < 400; ++i) many += ",0";
        many += ']';
        QCOMPARE(readFrameData(many), QJsonValue(QString::fromLatin1(many)));
        QCOMPARE(readFrameData("{\"a\":1}"), QJsonValue(QJsonObject{{"a", 1}}));
        // The detail "busy" is present, but reading it would mean parsing the costly body, so the
        // general text is given. The short body on the next check does give "busy".
        QCOMPARE(streamFailure(QStringLiteral("{\"detail\":\"busy\",\"x\":") + QString::fromLatin1(many) + u'}'),
                 QStringLiteral("stream failed"));
        QCOMPARE(streamFailure(QStringLiteral("{\"detail\":\"busy\"}")), QStringLiteral("busy"));
    }

    void failureTexts_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("text");
        QTest::newRow("blank") << "  \n" << "stream failed";
        QTest::newRow("detail") << R"({"detail":" quota reached "})" << "quota reached";
        // For a list, the last part of loc names the field and msg follows it: ["body","message"]
        // and "too long" become "message: too long".
        QTest::newRow("detail list") << R"({"detail":[{"loc":["body","message"],"msg":"too long"}]})" << "message: too long";
        QTest::newRow("no detail") << R"({"error":"x"})" << "stream failed";
        // Only a detail read from JSON reaches the user. Other bodies may hold server paths, as
        // this one does, and are replaced by the general text.
        QTest::newRow("plain text is never shown") << "Internal error at /srv/app.py" << "stream failed";
    }
    void failureTexts()
    {
        QFETCH(QString, body);
        QFETCH(QString, text);
        QCOMPARE(streamFailure(body), text);
    }

    // --- whole runs over loopback ---------------------------------------------------

    void scripts_data()
    {
        QTest::addColumn<QByteArray>("body");
        // Piece size in which the body is sent; 0 leaves it whole, and 1 and 2 cut inside
        // characters and separators.
        QTest::addColumn<int>("split");
        QTest::addColumn<QString>("events");
        QTest::addColumn<StreamEndKind>("end");
        const QByteArray script = "event: meta\ndata: {\"run_id\":\"r1\",\"user_turn_id\":\"u-1\",\"transcript\":\"full\"}\n\n"
                                  "event: ping\ndata: {}\n\n"
                                  "event: think\ndata: {\"text\":\"hm\",\"ms\":5}\n\n"
                                  "event: token\ndata: \"\xD9\x85\xF0\x9F\x98\x80\"\n\n"
                                  "data: {\"text\":\"plain\"}\n\n" + kFinal;
        // The meta and ping frames are missing here because they raise no event. The frame without
        // an event line shows up as "message".
        const QString expected = QString::fromUtf8("think=hm token=\xD9\x85\xF0\x9F\x98\x80 message=plain finalAnswer=");
        for (int split : {0, 1, 2}) {
            QTest::addRow("full run, pieces of %d", split) << script << split << expected << StreamEndKind::finalAnswer;
            // The body ends inside the final frame. The unfinished frame is dropped without an
            // event, and a stream that ends without a readable final frame ends as cut.
            QTest::addRow("cut mid-frame, pieces of %d", split)
                << QByteArray("event: token\ndata: \"a\"\n\nevent: final\ndata: {\"answ") << split << "token=a"
                << StreamEndKind::cut;
            // With \r\n\r\n as no separator, the whole body is one frame with two event lines and
            // two data lines. The later name, "say", wins, and the data is "\"a\"\r" joined to "x"
            // by a line feed.
            QTest::addRow("crlf inside frames, pieces of %d", split)
                << QByteArray("event: token\r\ndata: \"a\"\r\n\r\nevent: say\ndata: x\n\n") << split
                << "say=\"a\"\r\nx" << StreamEndKind::cut;
            // Parked raises no event and does not settle the end by itself: a final frame that
            // still follows decides it.
            QTest::addRow("parked then final, pieces of %d", split)
                << QByteArray("event: parked\ndata: {}\n\n") + kFinal << split << "finalAnswer=" << StreamEndKind::finalAnswer;
            QTest::addRow("error frame, pieces of %d", split)
                << QByteArray("event: error\ndata: {\"error\":\"boom\",\"error_id\":\"e1\"}\n\n") << split << "error=boom"
                << StreamEndKind::error;
        }
        // An answer that is a number fails the reading of the final frame. The run stops there: no
        // final event, no payload, and token "b" behind it is not handed on.
        QTest::newRow("final that fails its reading")
            << QByteArray("event: token\ndata: \"a\"\n\nevent: final\ndata: {\"answer\":5}\n\nevent: token\ndata: \"b\"\n\n")
            << 0 << "token=a" << StreamEndKind::cut;
        // Data that is no object still raises a final event with its text, but it brings no
        // payload and leaves the end at cut.
        QTest::newRow("final with text data changes nothing")
            << QByteArray("event: final\ndata: \"x\"\n\n") << 0 << "finalAnswer=x" << StreamEndKind::cut;
    }
    void scripts()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, split);
        QFETCH(QString, events);
        QFETCH(StreamEndKind, end);
        // The answer is registered before the run exists, because constructing a LoopRun is all
        // that it takes to start it.
        m_fake->on("POST", "/agent/loop/stream", {FakeAnswer::events(body, split)});
        auto *run = new LoopRun(loopRequest(), this);
        Seen seen;
        QVERIFY(follow(run, seen));
        QCOMPARE(kinds(seen.events), events);
        QCOMPARE(run->end().kind, end);
        // A payload and the end kind finalAnswer go together; each other end leaves the payload
        // empty.
        QCOMPARE(run->payload().has_value(), end == StreamEndKind::finalAnswer);
        QVERIFY(run->isDone());
        const FakeRequest r = m_fake->requests().value(0);
        QCOMPARE(r.authorization(), QByteArray("Bearer tok-1"));
        QVERIFY(r.body.startsWith(R"({"message":"hello")"));
        delete run;
    }

    void badUtf8EndsTheReading_data()
    {
        QTest::addColumn<QList<QByteArray>>("pieces");
        QTest::addColumn<int>("split");
        const QByteArray good = "event: token\ndata: \"a\"\n\nevent: say\ndata: {\"text\":\"b\"}\n\n";
        const QByteArray bad = "event: token\ndata: \"\xC3\x28\"\n\n";
        // Each row begins with the same two good frames and carries a proper final frame after the
        // bad bytes, so one expectation fits them all: both events arrive and the final frame is
        // not believed.
        QTest::newRow("in a later chunk") << QList<QByteArray>{good, bad, kFinal} << 0;
        QTest::newRow("in the chunk of the good frames") << QList<QByteArray>{good + bad + kFinal} << 0;
        QTest::newRow("in the chunk, pieces of 1") << QList<QByteArray>{good + bad + kFinal} << 1;
        QTest::newRow("in the chunk, pieces of 2") << QList<QByteArray>{good + bad + kFinal} << 2;
        // The first piece ends in an open three-byte sequence, which is acceptable so far. Only
        // the quote opening the second piece shows that it is broken.
        QTest::newRow("split sequence gone bad")
            << QList<QByteArray>{good + "event: token\ndata: \"\xE2\x82", "\"\n\n" + kFinal} << 0;
    }
    void badUtf8EndsTheReading()
    {
        QFETCH(QList<QByteArray>, pieces);
        QFETCH(int, split);
        FakeAnswer a = FakeAnswer::events(QByteArray(), split);
        // Adding the pieces one by one keeps their borders, which a single joined body would lose.
        for (const QByteArray &p : pieces) a.pieces.append({p, 30});
        m_fake->on("POST", "/agent/loop/stream", {a});
        auto *run = new LoopRun(loopRequest(), this);
        Seen seen;
        QVERIFY(follow(run, seen));
        QCOMPARE(kinds(seen.events), QString("token=a say=b"));
        QCOMPARE(run->end().kind, StreamEndKind::cut);
        QVERIFY(!run->payload());
        delete run;
    }

    // Many frames in one chunk are read on worker threads: the events still come
    // in order, once each, with the effects of meta, final and failing frames.
    void bulkFrames_data()
    {
        QTest::addColumn<QByteArray>("tailFrames");  // after 3,000 token frames
        QTest::addColumn<int>("events");
        QTest::addColumn<StreamEndKind>("end");
        QTest::addColumn<int>("split");
        QTest::addColumn<int>("tailBeats");  // heartbeats of the frames after the tokens
        // 500 further tokens behind a frame that ends the reading; if any of them got through, the
        // event count would exceed 3000.
        const QByteArray more = QByteArray("event: token\ndata: \"x\"\n\n").repeated(500);
        QTest::newRow("ends with a final frame") << kFinal << 3001 << StreamEndKind::finalAnswer << 0 << 1;
        QTest::newRow("final frame, pieces of 1000") << kFinal << 3001 << StreamEndKind::finalAnswer << 1000 << 1;
        // The unreadable final frame counts as a heartbeat, because it did arrive as a frame, but
        // it raises no event: 3000 events and one beat.
        QTest::newRow("final that fails its reading, then more")
            << QByteArray("event: final\ndata: {\"answer\":5}\n\n") + more << 3000 << StreamEndKind::cut << 0 << 1;
        // Bytes that are not UTF-8 never become a frame, so in this row there is not even a
        // heartbeat for them.
        QTest::newRow("bad UTF-8 after them, then more")
            << QByteArray("event: token\ndata: \"\xC3\x28\"\n\n") + more << 3000 << StreamEndKind::cut << 0 << 0;
        QTest::newRow("error frame last") << QByteArray("event: error\ndata: {\"error\":\"boom\"}\n\n") << 3001
                                          << StreamEndKind::error << 0 << 1;
    }
    void bulkFrames()
    {
        QFETCH(QByteArray, tailFrames);
        QFETCH(int, events);
        QFETCH(StreamEndKind, end);
        QFETCH(int, split);
        QFETCH(int, tailBeats);
        QByteArray body = "event: meta\ndata: {\"run_id\":\"r-bulk\"}\n\n";
        for (int i = 0; i < 3000; ++i) {
            body += "event: token\ndata: {\"text\":\"t" + QByteArray::number(i) + "\"}\n\n";
            // The two extra line feeds add a blank frame after each ping, which must count neither
            // as an event nor as a heartbeat.
            if (i % 7 == 0) body += "event: ping\ndata: {}\n\n\n\n";
        }
        m_fake->on("POST", "/agent/loop/stream", {FakeAnswer::events(body + tailFrames, split)});
        auto *run = new LoopRun(loopRequest(), this);
        Seen seen;
        QVERIFY(follow(run, seen));
        QCOMPARE(seen.events.size(), events);
        for (int i = 0; i < 3000; ++i) {
            // The numbered texts show order, loss and repetition at once: event i must read "t"
            // followed by i.
            QCOMPARE(seen.events.at(i).kind(), LoopKind::token);
            QCOMPARE(seen.events.at(i).text(), QStringLiteral("t%1").arg(i));
        }
        // One meta frame, 3000 tokens and 429 pings (i = 0, 7, ... 2996), then the beats of the
        // tail: 3431 in the rows whose tail adds one. The blank frames are not in the sum.
        QCOMPARE(seen.frames, 1 + 3000 + 429 + tailBeats);
        QCOMPARE(run->runId().value_or(""), QString("r-bulk"));
        QCOMPARE(run->end().kind, end);
        QCOMPARE(run->payload().has_value(), end == StreamEndKind::finalAnswer);
        delete run;
    }

    // A burst (about 2.5 MB in one piece) is read and handed on over several
    // passes of the event loop: every event comes, in order, and the run's end
    // comes after them. No event is handed on once the run is done, an awaiter of
    // done() resumes with every event seen, and the event stream closes after the
    // last one, however the run ends.
    void endAwaitedAfterTheEventsOfABurst_data()
    {
        QTest::addColumn<QByteArray>("tail");  // after 60,000 token frames
        QTest::addColumn<StreamEndKind>("end");
        QTest::addColumn<int>("tailEvents");
        QTest::newRow("final frame") << kFinal << StreamEndKind::finalAnswer << 1;
        QTest::newRow("error frame") << QByteArray("event: error\ndata: {\"error\":\"boom\"}\n\n") << StreamEndKind::error << 1;
        QTest::newRow("the body ends after the tokens") << QByteArray() << StreamEndKind::cut << 0;
    }
    void endAwaitedAfterTheEventsOfABurst()
    {
        QFETCH(QByteArray, tail);
        QFETCH(StreamEndKind, end);
        QFETCH(int, tailEvents);
        constexpr int kTokens = 60000;
        QByteArray body;
        for (int i = 0; i < kTokens; ++i) body += "event: token\ndata: {\"text\":\"" + QByteArray::number(i) + "\"}\n\n";
        m_fake->on("POST", "/agent/loop/stream", {FakeAnswer::events(body + tail)});
        auto *run = new LoopRun(loopRequest(), this);
        // The passes of the event loop, counted by a timer that fires in each.
        int pass = 0;
        QTimer passes;
        // A timer with interval 0 fires each time the event loop comes round, so equal counts at
        // the first and last event would mean that the loop had been blocked for the whole burst.
        passes.setInterval(0);
        QObject::connect(&passes, &QTimer::timeout, &passes, [&pass] { ++pass; });
        passes.start();
        QList<LoopEvent> seen;
        int firstPass = -1;
        int lastPass = -1;
        // Stays at -1 unless an event arrives while isDone() is already true, so -1 at the end
        // proves that none did.
        qsizetype seenWhenDone = -1;  // events handed on once the run was done
        onEachEvent(run, run, [&](const LoopEvent &e) {
            if (seenWhenDone < 0 && run->isDone()) seenWhenDone = seen.size();
            seen.append(e);
            if (firstPass < 0) firstPass = pass;
            lastPass = pass;
        });
        qsizetype seenAtClose = -1;
        // Records how many events had arrived when the stream closed; a value below the total
        // would mean that it closed too early.
        QObject::connect(run, &LoopRun::eventsClosed, run, [&] { seenAtClose = seen.size(); });
        // Takes the count as the awaiter resumes, before anything else runs.
        const auto seenAtEnd = [](LoopRun *r, const QList<LoopEvent> *events) -> QCoro::Task<qsizetype> {
            co_await r->done();
            co_return events->size();
        };
        // Runs the event loop until the run is done. The count was taken inside the coroutine, so
        // events that might arrive between its resumption and this line cannot hide an early
        // wake-up.
        const qsizetype atEnd = run_(seenAtEnd(run, &seen));
        QVERIFY(QTest::qWaitFor([&] { return seenAtClose >= 0; }, kWaitBoundMs));
        passes.stop();
        // 60,001 when a final or an error frame follows the tokens, 60,000 when the body just
        // ends.
        const qsizetype total = kTokens + tailEvents;
        QCOMPARE(seen.size(), total);
        QVERIFY2(lastPass > firstPass, "the burst was handed on in one pass");
        QCOMPARE(seenWhenDone, qsizetype(-1));
        QCOMPARE(atEnd, total);
        QCOMPARE(seenAtClose, total);
        // A sample of about every thousandth event is enough for the order, as the count is
        // already checked. The last sample is 59,820, so the last token is compared separately.
        for (int i = 0; i < kTokens; i += 997) QCOMPARE(seen.at(i).text(), QString::number(i));
        QCOMPARE(seen.at(kTokens - 1).text(), QString::number(kTokens - 1));
        QCOMPARE(run->end().kind, end);
        QCOMPARE(run->payload().has_value(), end == StreamEndKind::finalAnswer);
        if (end == StreamEndKind::finalAnswer) QCOMPARE(seen.last().kind(), LoopKind::finalAnswer);
        if (end == StreamEndKind::error) QCOMPARE(seen.last().kind(), LoopKind::error);
        delete run;
    }

    // A stop while frames are on their way, mid-batch: nothing is delivered after it.
    void closeWhileFramesAreRead_data()
    {
        QTest::addColumn<QString>("stop");
        QTest::newRow("a listener closes at the tenth event") << "listener";
        QTest::newRow("another listener closes at its tenth event") << "other listener";
        QTest::newRow("the frame hook closes mid-batch") << "hook";
        QTest::newRow("cancelled from outside") << "cancel";
    }
    void closeWhileFramesAreRead()
    {
        QFETCH(QString, stop);
        QByteArray body;
        for (int i = 0; i < 5000; ++i) body += "event: token\ndata: {\"text\":\"" + QByteArray::number(i) + "\"}\n\n";
        FakeAnswer a = FakeAnswer::events(body);
        // The stream stays open after its frames, so the run can end only through the stop under
        // test.
        a.keepOpen = true;
        m_fake->on("POST", "/agent/loop/stream", {a});
        auto *run = new LoopRun(loopRequest(), this);
        Seen seen;
        // Number of events the main listener held at the moment of the stop; its list must not
        // grow beyond that.
        qsizetype atStop = -1;
        int othersSeen = 0;
        // This listener closes the run while an event is being given out to several listeners.
        // Delivery must stop even for a listener still waiting for that same event, so the main
        // list may not gain it afterwards.
        if (stop == "other listener") {
            onEachEvent(run, run, [&](const LoopEvent &) {
                if (++othersSeen == 10) {
                    atStop = seen.events.size();
                    run->close();
                }
            });
        }
        onEachEvent(run, run, [&](const LoopEvent &e) {
            seen.events.append(e);
            if (stop == "listener" && seen.events.size() == 10) {
                atStop = seen.events.size();
                run->close();
            }
        });
        QObject::connect(run, &LoopRun::eventsClosed, run, [&seen] { seen.closed = true; });
        run->onFrame = [&] {
            // The hook runs for each frame and closes the run at frame 2500 of 5000, with many
            // frames behind it possibly read already but not yet handed on.
            if (++seen.frames == 2500 && stop == "hook") {
                atStop = seen.events.size();
                run->close();
            }
        };
        if (stop == "cancel") {
            // Waits for the first events so that the cancel comes in the middle of the burst and
            // not before it.
            QVERIFY(QTest::qWaitFor([&] { return !seen.events.isEmpty(); }, kWaitBoundMs));
            atStop = seen.events.size();
            run->cancel();
        }
        QVERIFY(QTest::qWaitFor([&] { return seen.closed; }, kWaitBoundMs));
        QVERIFY(run->isDone());
        // Leaves time for events that were queued or still with a worker; without this wait a late
        // delivery would go unnoticed.
        QTest::qWait(100);
        QCOMPARE(seen.events.size(), atStop);
        // What did arrive must be a gapless beginning of the stream, wherever the stop fell.
        for (qsizetype i = 0; i < seen.events.size(); ++i) QCOMPARE(seen.events.at(i).text(), QString::number(i));
        delete run;
    }

    // The same stream in random pieces, some read at once and some in bulk on
    // workers: the same events and frames in the same order, whatever the cuts.
    void randomPiecesGiveTheSameEvents_data()
    {
        QTest::addColumn<int>("seed");
        QTest::addColumn<QString>("ending");
        for (int seed = 1; seed <= 4; ++seed) QTest::addRow("final, seed %d", seed) << seed << "final";
        QTest::newRow("connection lost mid-frame") << 5 << "lost";
        QTest::newRow("bytes that are not UTF-8 in bulk") << 6 << "bad";
    }
    void randomPiecesGiveTheSameEvents()
    {
        QFETCH(int, seed);
        QFETCH(QString, ending);
        QRandomGenerator random{quint32(seed)};
        QByteArray body = "event: meta\ndata: {\"run_id\":\"r7\",\"user_turn_id\":\"u-1\"}\n\n";
        QStringList expected;
        // Expected heartbeats, starting with one for the meta frame. It is counted along with the
        // frames and compared with the calls of the hook.
        int beats = 1;
        for (int i = 0; i < 4000; ++i) {
            const QByteArray n = QByteArray::number(i);
            // Values 4 to 7 fall to the default, so about half of the frames are tokens; the
            // others mix in pings, blank frames, notices and two-line texts.
            switch (random.bounded(8)) {
            case 0: body += "event: ping\ndata: {}\n\n"; ++beats; break;
            case 1: body += "\n\n"; break;
            case 2:
                // Two data lines: the number alone would be valid JSON, but joined with the second
                // line it is not, so the text keeps both lines with a line feed between them.
                body += "event: say\ndata: " + n + "\ndata: \xD9\x85\xF0\x9F\x98\x80\n\n";
                expected.append("say=" + QString::fromUtf8(n + "\n\xD9\x85\xF0\x9F\x98\x80"));
                ++beats;
                break;
            case 3:
                body += "event: notice\ndata: {\"message\":\"m" + n + "\"}\n\n";
                expected.append("notice=m" + QString::fromUtf8(n));
                ++beats;
                break;
            default:
                body += "event: token\ndata: {\"text\":\"" + n + "\"}\n\n";
                expected.append("token=" + QString::fromUtf8(n));
                ++beats;
            }
            // This test stands after the switch, so its break leaves the for loop. Frame 2500
            // itself is still expected; the bad one behind it is not.
            if (ending == "bad" && i == 2500) {
                body += "event: token\ndata: \"\xC3\x28\"\n\n";
                break;
            }
        }
        FakeAnswer a = FakeAnswer::events({});
        if (ending == "final") {
            body += kFinal;
            expected.append("finalAnswer=");
            ++beats;
        } else if (ending == "lost") {
            // The frame has no end, so neither an event nor a heartbeat is expected for it when
            // the connection drops.
            body += "event: token\ndata: {\"text\":\"never";
            a.cutAfterPieces = true;
        } else {
            // A well-formed frame and a long remainder after the bad bytes; nothing of it may turn
            // up in the events.
            body += "event: token\ndata: \"after\"\n\n" + QByteArray(20000, 'x');
        }
        for (qsizetype at = 0; at < body.size();) {
            const int kind = random.bounded(3);
            // Three classes of size, each chosen a third of the time: 1 to 39 bytes cut inside
            // frames, 40 to 8,999 hold some frames, and 9,000 to 69,999 hold hundreds. mid
            // shortens the last piece to what is left.
            const qsizetype size = kind == 0 ? random.bounded(1, 40) : kind == 1 ? random.bounded(40, 9000) : random.bounded(9000, 70000);
            a.pieces.append(FakePiece{body.mid(at, size), random.bounded(4) == 0 ? 1 : 0});
            at += size;
        }
        m_fake->on("POST", "/agent/loop/stream", {a});
        auto *run = new LoopRun(loopRequest(), this);
        Seen seen;
        QVERIFY(follow(run, seen));
        QStringList got;
        // The same form as kinds(), but kept as a list, so that a failure names the first
        // differing event and not one enormous string.
        for (const LoopEvent &e : std::as_const(seen.events)) got.append(loopKindName(e.kind()) + QLatin1Char('=') + e.text());
        QCOMPARE(got.size(), expected.size());
        QCOMPARE(got, expected);
        QCOMPARE(seen.frames, beats);
        QCOMPARE(run->runId().value_or(""), QString("r7"));
        // A lost connection and undecodable bytes both end as cut; from the end alone they cannot
        // be told apart.
        QCOMPARE(run->end().kind, ending == "final" ? StreamEndKind::finalAnswer : StreamEndKind::cut);
        QCOMPARE(run->payload().has_value(), ending == "final");
        delete run;
    }

    void metaAndPayload()
    {
        // The second meta frame mixes good and bad fields. Each is judged by itself: run id "r2"
        // replaces "r1", while "bad id" and transcript "x" are rejected and the earlier values
        // stay.
        m_fake->on("POST", "/agent/loop/stream",
                   {FakeAnswer::events("event: meta\ndata: {\"run_id\":\"r1\",\"user_turn_id\":\"u-1\",\"transcript\":\"full\"}\n\n"
                                       "event: meta\ndata: {\"run_id\":\"r2\",\"user_turn_id\":\"bad id\",\"transcript\":\"x\"}\n\n"
                                       "event: ping\ndata: 1\n\n\n\n" + kFinal)});
        auto *run = new LoopRun(loopRequest(), this);
        Seen seen;
        QVERIFY(follow(run, seen));
        QCOMPARE(run->runId().value_or(""), QString("r2"));
        QCOMPARE(run->userTurnId().value_or(""), QString("u-1"));
        QCOMPARE(run->transcript().value_or(""), QString("full"));
        QCOMPARE(run->payload()->answer, QString("done"));
        // Two meta frames, one ping and the final frame.
        QCOMPARE(seen.frames, 4);  // the blank frame is no heartbeat
        // A late awaiter of done still gets the payload.
        const auto payload = run_(run->done());
        // The payload keeps the run id written in the final frame, "r1", although the run itself
        // has moved on to "r2" through the second meta frame.
        QCOMPARE(payload->runId, QString("r1"));
        delete run;
    }

    void parkedEnds_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<StreamEndKind>("kind");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<bool>("shutdown");
        // With no reason given, "shutdown" is filled in as the reason. The separate shutdown flag
        // stays false, as it is set by the notice in the last row and not by a parked frame.
        QTest::newRow("parked without reason") << QByteArray("event: parked\ndata: {\"run_id\":\"r\",\"loop_run_id\":\"l\",\"retry_after\":5}\n\n")
                                               << StreamEndKind::parked << "shutdown" << false;
        QTest::newRow("parked with text data") << QByteArray("event: parked\ndata: x\n\n") << StreamEndKind::parked << "shutdown" << false;
        QTest::newRow("parked with reason") << QByteArray("event: parked\ndata: {\"reason\":\"upgrade\"}\n\n")
                                            << StreamEndKind::parked << "upgrade" << false;
        // The notice alone does not park the run. When the connection then drops, the end is an
        // ordinary cut with no reason but with the shutdown flag set, so a caller can tell this
        // drop from another.
        QTest::newRow("shutdown notice then drop")
            << QByteArray("event: notice\ndata: {\"code\":\"parked_shutdown\",\"message\":\"going down\"}\n\n") << StreamEndKind::cut
            << "" << true;
    }
    void parkedEnds()
    {
        QFETCH(QByteArray, body);
        QFETCH(StreamEndKind, kind);
        QFETCH(QString, reason);
        QFETCH(bool, shutdown);
        FakeAnswer a = FakeAnswer::events(body);
        // Drops the connection after the frames, so that the kind of end must come from what was
        // read before the drop.
        a.cutAfterPieces = true;
        m_fake->on("POST", "/agent/loop/stream", {a});
        auto *run = new LoopRun(loopRequest(), this);
        Seen seen;
        QVERIFY(follow(run, seen));
        const StreamEnd end = run->end();
        QCOMPARE(end.kind, kind);
        QCOMPARE(end.reason.value_or(""), reason);
        QCOMPARE(end.shutdown, shutdown);
        // Only the first row carries the ids and the retry time. The latter is compared as a JSON
        // value because it is passed on in the form in which it arrived.
        if (body.contains("loop_run_id")) {
            QCOMPARE(end.runId.value_or(""), QString("r"));
            QCOMPARE(end.loopRunId.value_or(""), QString("l"));
            QCOMPARE(end.retryAfter.value(), QJsonValue(5));
        }
        delete run;
    }

    // --- starting through outages -------------------------------------------------

    void startOutages_data()
    {
        QTest::addColumn<QList<int>>("statuses");       // answers before the stream; 0 = refused
        QTest::addColumn<QByteArray>("retryAfter");
        // The waits the run should ask of the virtual clock, in milliseconds; they are recorded
        // there and not spent in real time.
        QTest::addColumn<QList<qint64>>("sleeps");
        QTest::addColumn<StreamEndKind>("end");
        QTest::addColumn<int>("errorEvents");
        // Without a Retry-After header the wait doubles with each failed try: 1, 2, then 4
        // seconds.
        QTest::newRow("503 three times") << QList<int>{503, 503, 503} << QByteArray() << QList<qint64>{1000, 2000, 4000}
                                         << StreamEndKind::finalAnswer << 0;
        QTest::newRow("429 with Retry-After seconds") << QList<int>{429} << QByteArray("5") << QList<qint64>{5000}
                                                      << StreamEndKind::finalAnswer << 0;
        // The longer of back-off and Retry-After wins. Here 2.5 s beats both the first back-off of
        // 1 s and the second of 2 s, so the wait is 2500 ms twice.
        QTest::newRow("502 with decimal Retry-After") << QList<int>{502, 502} << QByteArray("2.5")
                                                      << QList<qint64>{2500, 2500} << StreamEndKind::finalAnswer << 0;
        // 0.2 s is below the first back-off of 1 s, so the header cannot make the run try again
        // sooner.
        QTest::newRow("Retry-After shorter than back-off") << QList<int>{503} << QByteArray("0.2") << QList<qint64>{1000}
                                                           << StreamEndKind::finalAnswer << 0;
        // A header asking for 120 s is held to 30 s.
        QTest::newRow("Retry-After capped") << QList<int>{503} << QByteArray("120") << QList<qint64>{30000}
                                            << StreamEndKind::finalAnswer << 0;
        // These three statuses are not waited out. The run ends at the first answer with one error
        // event, and 504 is treated this way although 502 and 503 are tried again.
        QTest::newRow("400 at once") << QList<int>{400} << QByteArray() << QList<qint64>{} << StreamEndKind::error << 1;
        QTest::newRow("504 at once") << QList<int>{504} << QByteArray() << QList<qint64>{} << StreamEndKind::error << 1;
        QTest::newRow("401 at once") << QList<int>{401} << QByteArray() << QList<qint64>{} << StreamEndKind::error << 1;
    }
    void startOutages()
    {
        QFETCH(QList<int>, statuses);
        QFETCH(QByteArray, retryAfter);
        QFETCH(QList<qint64>, sleeps);
        QFETCH(StreamEndKind, end);
        QFETCH(int, errorEvents);
        QList<FakeAnswer> answers;
        for (int s : statuses) {
            FakeAnswer a = FakeAnswer::json(s, R"({"detail":"busy"})");
            if (!retryAfter.isEmpty()) a.retryAfter(retryAfter);
            answers.append(a);
        }
        // Comes after the scripted statuses. In the rows that must fail at once, a run that tried
        // again would find this answer and end as finalAnswer.
        answers.append(FakeAnswer::events(kFinal));
        m_fake->on("POST", "/agent/loop/stream", answers);
        auto *run = new LoopRun(loopRequest(), this);
        Seen seen;
        QVERIFY(follow(run, seen));
        QCOMPARE(m_clock->clock.sleeps(), sleeps);
        QCOMPARE(run->end().kind, end);
        int errors = 0;
        for (const LoopEvent &e : seen.events)
            if (e.kind() == LoopKind::error) {
                ++errors;
                // The rows that end in an error have just one status, so the first is the one to
                // be named in the text.
                QCOMPARE(e.text(), QStringLiteral("ApiException(%1): busy").arg(statuses.first()));
            }
        QCOMPARE(errors, errorEvents);
        // Among these statuses only 401 reports the session as expired, and it does so once.
        QCOMPARE(m_expired, statuses.first() == 401 ? 1 : 0);
        delete run;
    }

    void refusedForTheWholeBudget()
    {
        m_fake->refuse();
        auto *run = new LoopRun(loopRequest(), this);
        Seen seen;
        // The limit here is real time. The waits themselves pass on the virtual clock, so three
        // minutes of retrying fit in it.
        QVERIFY(follow(run, seen, 20000));
        QCOMPARE(run->end().kind, StreamEndKind::unreachable);
        QVERIFY(seen.events.isEmpty());
        qint64 total = 0;
        for (qint64 s : m_clock->clock.sleeps()) total += s;
        // The waits must add up to exactly 180 s. The first five, checked below, make 30 s, which
        // leaves 150 s for the later ones.
        QCOMPARE(total, qint64(180'000));
        QCOMPARE(m_clock->clock.sleeps().mid(0, 5), (QList<qint64>{1000, 2000, 4000, 8000, 15000}));
        delete run;
    }

    void outageAnswersForTheWholeBudget()
    {
        // An outage page that is not JSON is handled like a refused connection: it is ridden out,
        // and no error event is raised from its text.
        m_fake->on("POST", "/agent/loop/stream", {FakeAnswer::text(503, "<html>down</html>", "text/html")});
        auto *run = new LoopRun(loopRequest(), this);
        Seen seen;
        QVERIFY(follow(run, seen, 20000));
        QCOMPARE(run->end().kind, StreamEndKind::unreachable);
        QVERIFY(seen.events.isEmpty());
        delete run;
    }

    void renewedTokenIsUsedByTheNextTry()
    {
        int calls = 0;
        // The answer is made per request, so the token changes after the first try has gone out
        // and before the second is built. The run must therefore read the token anew for each try
        // and not keep the one it started with.
        m_fake->on("POST", "/agent/loop/stream", [&calls](const FakeRequest &) {
            if (++calls == 1) {
                setBearerToken(QStringLiteral("tok-2"));
                return FakeAnswer::json(503, "{}");
            }
            return FakeAnswer::events(kFinal);
        });
        auto *run = new LoopRun(loopRequest(), this);
        Seen seen;
        QVERIFY(follow(run, seen));
        QCOMPARE(m_fake->requests().value(0).authorization(), QByteArray("Bearer tok-1"));
        QCOMPARE(m_fake->requests().value(1).authorization(), QByteArray("Bearer tok-2"));
        QCOMPARE(run->end().kind, StreamEndKind::finalAnswer);
        delete run;
    }

    void closeWhileWaitingBetweenTries()
    {
        m_fake->refuse();
        auto *run = new LoopRun(loopRequest(), this);
        Seen seen;
        // Closed before the event loop has turned and before follow() connects. The test passes
        // only because eventsClosed comes later from the loop; raised inside close(), it would be
        // missed and follow() would run into its limit.
        run->close();
        QVERIFY(follow(run, seen));
        QVERIFY(QTest::qWaitFor([&] { return !m_clock->clock.sleeps().isEmpty() || run->isDone(); }, kWaitBoundMs));
        // A stop by the caller ends as cut and not as unreachable, although no connection was ever
        // made.
        QCOMPARE(run->end().kind, StreamEndKind::cut);
        QVERIFY(seen.events.isEmpty());
        delete run;
    }

    // --- silence, attach, cancel -----------------------------------------------------

    void silentStreamTimesOut()
    {
        // Short enough to wait for in the test; init puts the normal value back before the next
        // one.
        LoopRun::setIdleLimitMs(150);
        FakeAnswer a = FakeAnswer::events("event: token\ndata: \"a\"\n\n");
        // The connection stays open but silent after one event, so only the idle limit can end the
        // run. It ends as cut, with no error event.
        a.keepOpen = true;
        m_fake->on("POST", "/agent/loop/stream", {a});
        auto *run = new LoopRun(loopRequest(), this);
        Seen seen;
        QVERIFY(follow(run, seen));
        QCOMPARE(kinds(seen.events), QString("token=a"));
        QCOMPARE(run->end().kind, StreamEndKind::cut);
        delete run;
    }

    void framesPushedLaterKeepTheStreamAlive()
    {
        // Pings come far more often than the limit, for longer than it: only a
        // stall of nearly the whole limit between two of them could cut the stream.
        LoopRun::setIdleLimitMs(1'000);
        FakeAnswer a = FakeAnswer::events("event: ping\ndata: 1\n\n");
        a.keepOpen = true;
        m_fake->on("POST", "/agent/loop/stream", {a});
        auto *run = new LoopRun(loopRequest(), this);
        Seen seen;
        // Listens by hand in place of follow(), which would block until the close while this test
        // still has frames to push.
        onEachEvent(run, run, [&seen](const LoopEvent &e) { seen.events.append(e); });
        QObject::connect(run, &LoopRun::eventsClosed, run, [&seen] { seen.closed = true; });
        FakeStream *stream = run_(m_fake->waitForStream());
        QVERIFY(stream);
        QElapsedTimer open;
        open.start();
        // Two seconds at one ping each 50 ms, about 40 pings against a limit of one second. A
        // limit counted from the start of the stream, and not from the last frame, would end the
        // run halfway.
        while (open.elapsed() < 2 * LoopRun::idleLimitMs() && !run->isDone()) {
            QTest::qWait(50);
            stream->push("event: ping\ndata: 1\n\n");
        }
        QVERIFY(!run->isDone());
        // The events after the long stretch show that the stream was still being read, and not
        // merely still open.
        stream->push("event: token\ndata: \"x\"\n\n" + kFinal);
        stream->finish();
        QVERIFY(QTest::qWaitFor([&] { return seen.closed; }, kWaitBoundMs));
        QCOMPARE(kinds(seen.events), QString("token=x finalAnswer="));
        delete run;
    }

    // A hostile appliance sending one endless frame: the run ends with a clear
    // error after the events before it, and never holds more of the frame than the
    // limit, however much more comes.
    void anEndlessFrameEndsTheRun()
    {
        const qsizetype limit = 256 * 1024;
        LoopRun::setFrameLimitBytes(limit);
        LoopRun::resetPeakFrameBuffer();
        // The second frame is opened but gets no separator, so each chunk pushed later adds to
        // this one frame.
        FakeAnswer a = FakeAnswer::events("event: token\ndata: \"a\"\n\nevent: token\ndata: \"");
        a.keepOpen = true;
        m_fake->on("POST", "/agent/loop/stream", {a});
        auto *run = new LoopRun(loopRequest(), this);
        Seen seen;
        onEachEvent(run, run, [&seen](const LoopEvent &e) { seen.events.append(e); });
        QObject::connect(run, &LoopRun::eventsClosed, run, [&seen] { seen.closed = true; });
        FakeStream *stream = run_(m_fake->waitForStream());
        QVERIFY(stream);
        const QByteArray chunk(64 * 1024, 'x');
        qsizetype sent = 0;
        // Pushed for as long as the run reads, up to 256 times the limit.
        const bool closed = QTest::qWaitFor(
            [&] {
                // The condition does the pushing: each time qWaitFor polls it, one 64 KiB chunk
                // goes out and the event loop then gets its turn to read. The ceiling of 64 MiB
                // keeps the test finite if the run does not stop.
                if (!seen.closed && sent < 256 * limit && stream->isOpen()) {
                    stream->push(chunk);
                    sent += chunk.size();
                }
                return seen.closed;
            },
            60000);
        // The limit is shared by all runs, so it goes back to its default before the checks below,
        // any of which may return early.
        LoopRun::setFrameLimitBytes(FrameSplitter::kDefaultFrameLimit);
        QVERIFY(closed);
        QCOMPARE(run->end().kind, StreamEndKind::error);
        // Token "a" and then the error; the unfinished frame itself is not handed on.
        QCOMPARE(seen.events.size(), 2);
        QCOMPARE(seen.events.at(0).text(), QStringLiteral("a"));
        QCOMPARE(seen.events.at(1).kind(), LoopKind::error);
        QVERIFY2(seen.events.at(1).text().contains(QLatin1String("larger than")), qPrintable(seen.events.at(1).text()));
        QVERIFY(sent > limit);
        // The peak is the largest amount held since the reset above, so it also covers moments
        // between the checks of this test.
        QVERIFY2(LoopRun::peakFrameBuffer() <= limit, qPrintable(QString::number(LoopRun::peakFrameBuffer())));
        delete run;
    }

    // Frames each under the frame limit that come faster than they are taken in:
    // the run never holds more than its limit of them (the connection waits), and
    // every one is handed on in order. The stream is asked for as it is.
    void aRunHoldsABoundedPartOfItsStream()
    {
        const qsizetype frameLimit = 64 * 1024;
        LoopRun::setFrameLimitBytes(frameLimit);
        // Four times the frame limit: a whole frame fits easily, while the 64 frames of about 48
        // KiB each, some 3 MiB, do not fit together.
        LoopRun::setHeldLimitBytes(256 * 1024);
        const auto restore = qScopeGuard([] {
            LoopRun::setFrameLimitBytes(FrameSplitter::kDefaultFrameLimit);
            LoopRun::setHeldLimitBytes(64 * 1024 * 1024);
        });
        // The peak outlives a run, so it is cleared to keep the figures of earlier tests out of
        // this one.
        LoopRun::resetPeakHeld();
        QByteArray body;
        const int frames = 64;
        for (int i = 0; i < frames; ++i)
            body += "event: token\ndata: \"" + QByteArray::number(i) + QByteArray(48 * 1024, 'x') + "\"\n\n";
        body += kFinal;
        m_fake->on("POST", "/agent/loop/stream", {FakeAnswer::events(body)});
        auto *run = new LoopRun(loopRequest(), this);
        Seen seen;
        QVERIFY(follow(run, seen, 60000));
        QCOMPARE(run->end().kind, StreamEndKind::finalAnswer);
        QCOMPARE(seen.events.size(), frames + 1);
        // The x after the number is part of the check: "1x" cannot be mistaken for the start of
        // frame 10.
        for (int i = 0; i < frames; ++i) QVERIFY(seen.events.at(i).text().startsWith(QString::number(i) + 'x'));
        // 256 KiB held plus two reads of 64 KiB make 384 KiB, roughly an eighth of what is sent.
        const qsizetype bound = LoopRun::heldLimitBytes() + 2 * 64 * 1024;  // and a pass read before it showed
        QVERIFY2(LoopRun::peakHeld() <= bound, qPrintable(QString::number(LoopRun::peakHeld())));
        // A peak of zero would pass the bound above without anything having been measured.
        QVERIFY(LoopRun::peakHeld() > 0);
        // "identity" asks for an uncompressed answer, so the bytes counted against the limit are
        // those sent and do not grow by unpacking.
        QCOMPARE(m_fake->requestsTo("/agent/loop/stream").value(0).header("accept-encoding").value_or(QByteArray()),
                 QByteArray("identity"));
        delete run;
    }

    // A start whose answer's headers never finish ends the run with an error
    // at the header limit.
    void aStartWhoseHeadersNeverFinishEnds()
    {
        setHeaderLimitMs(300);
        const auto restore = qScopeGuard([] { setHeaderLimitMs(120'000); });
        // The head stops in the middle of a header name. Status and content type have arrived, but
        // the blank line that ends the headers does not come.
        m_fake->on("POST", "/agent/loop/stream", {FakeAnswer::rawHead("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nX-")});
        auto *run = new LoopRun(loopRequest(), this);
        Seen seen;
        QVERIFY(follow(run, seen, 60000));
        QCOMPARE(run->end().kind, StreamEndKind::error);
        QCOMPARE(seen.events.size(), 1);
        QCOMPARE(seen.events.at(0).kind(), LoopKind::error);
        // The text names the limit in force, here the 300 ms set above.
        QCOMPARE(seen.events.at(0).text(), QStringLiteral("timed out: the answer's headers did not come within 300 ms"));
        QCOMPARE(m_fake->requestsTo("/agent/loop/stream").size(), 1);  // not ridden out
        delete run;
    }

    void attach_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<StreamEndKind>("end");
        QTest::newRow("streams") << 200 << StreamEndKind::finalAnswer;
        // An attach that is turned down ends as cut, with no retry; the caller learns the cause
        // from attachStatus().
        QTest::newRow("unknown run") << 404 << StreamEndKind::cut;
        QTest::newRow("expired") << 401 << StreamEndKind::cut;
    }
    void attach()
    {
        QFETCH(int, status);
        QFETCH(StreamEndKind, end);
        int renewals = 0;
        // Swaps the token when called. The request seen by the fake carries the new one, so the
        // renewal has to finish before the attach is sent.
        setOnRenewToken([&renewals]() -> QCoro::Task<void> {
            ++renewals;
            setBearerToken(QStringLiteral("tok-renewed"));
            co_return;
        });
        m_fake->onPrefix("GET", "/agent/runs/", {status == 200 ? FakeAnswer::events(kFinal) : FakeAnswer::json(status, "{}")});
        // The slash in the id must be sent as %2F. Left as it is, it would split the id into two
        // path segments and address something else.
        LoopRun *run = LoopRun::attach(QStringLiteral("a/b"), this);
        Seen seen;
        QVERIFY(follow(run, seen));
        QCOMPARE(run->attachStatus(), status);
        QCOMPARE(run->end().kind, end);
        QCOMPARE(renewals, 1);
        QCOMPARE(m_expired, status == 401 ? 1 : 0);
        const FakeRequest r = m_fake->requests().value(0);
        QCOMPARE(r.path, QByteArray("/agent/runs/a%2Fb/attach"));
        QCOMPARE(r.authorization(), QByteArray("Bearer tok-renewed"));
        delete run;
    }

    void attachUnreachable()
    {
        m_fake->refuse();
        LoopRun *run = LoopRun::attach(QStringLiteral("r1"), this);
        Seen seen;
        QVERIFY(follow(run, seen));
        // 0 means that no HTTP answer came at all. With no waits recorded either, the attach was
        // tried without the patience that a start has.
        QCOMPARE(run->attachStatus(), 0);
        QCOMPARE(run->end().kind, StreamEndKind::cut);
        QVERIFY(m_clock->clock.sleeps().isEmpty());
        delete run;
    }

    void cancelWithoutRunIdSendsNothing()
    {
        FakeAnswer a = FakeAnswer::events("event: token\ndata: 1\n\n");
        a.keepOpen = true;
        m_fake->on("POST", "/agent/loop/stream", {a});
        auto *run = new LoopRun(loopRequest(), this);
        // Waits until the stream is open, so that the cancel meets a run that is being read but
        // has had no meta frame and knows no run id.
        QVERIFY(run_(m_fake->waitForStream()));
        run->cancel();
        // stopSent() must complete even though there is nothing to send; otherwise this line would
        // wait in vain.
        run_(run->stopSent());
        QVERIFY(run->isDone());
        QCOMPARE(m_fake->requests().size(), 1);
        delete run;
    }

    void cancelStopsTheRun_data()
    {
        QTest::addColumn<QString>("current");  // the token at the time of the stop
        QTest::addColumn<QByteArray>("sent");
        // A token of three parts joined by dots, of which only the middle one is real:
        // base64url-encoded JSON without padding. The "h" and "s" merely fill the other two
        // places.
        const QString sameUser = QString::fromLatin1(
            "h." + QByteArray(R"({"sub":"u1","exp":2})").toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals) + ".s");
        const QString start = QString::fromLatin1(
            "h." + QByteArray(R"({"sub":"u1","exp":1})").toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals) + ".s");
        const QString otherUser = QString::fromLatin1(
            "h." + QByteArray(R"({"sub":"u2"})").toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals) + ".s");
        // The subject "u1" is the same in both tokens, so the newer one is used. For another user,
        // or when signed out, the stop goes out with the token the run was started with, so that
        // it is not sent in a stranger's name.
        QTest::newRow("renewed for the same user") << sameUser << ("Bearer " + sameUser.toLatin1());
        QTest::newRow("another user signed in") << otherUser << ("Bearer " + start.toLatin1());
        QTest::newRow("signed out") << QString() << ("Bearer " + start.toLatin1());
    }
    void cancelStopsTheRun()
    {
        QFETCH(QString, current);
        QFETCH(QByteArray, sent);
        // Must spell the same token as start in the data function, since two of the rows expect it
        // to be sent.
        setBearerToken(QString::fromLatin1(
            "h." + QByteArray(R"({"sub":"u1","exp":1})").toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals) + ".s"));
        FakeAnswer a = FakeAnswer::events("event: meta\ndata: {\"run_id\":\"r 1\"}\n\n");
        a.keepOpen = true;
        m_fake->on("POST", "/agent/loop/stream", {a});
        m_fake->onPrefix("POST", "/agent/runs/", {FakeAnswer::empty(200)});
        auto *run = new LoopRun(loopRequest(), this);
        QVERIFY(run_(m_fake->waitForStream()));
        // An open stream does not yet mean that its meta frame was read, and without the run id
        // the cancel would send nothing.
        QVERIFY(QTest::qWaitFor([&] { return run->runId().has_value(); }, kWaitBoundMs));
        // An empty column value stands for being signed out, which is the absence of a token and
        // not an empty one.
        setBearerToken(current.isEmpty() ? std::nullopt : std::optional<QString>(current));
        run->cancel();
        // The id is gone as soon as cancel() returns, while the stop request is still on its way,
        // so the run must have kept its own copy for it.
        QVERIFY(!run->runId());
        run_(run->stopSent());
        // The blank in the run id is percent-encoded in the path: "r 1" becomes "r%201".
        const auto stops = m_fake->requestsTo("/agent/runs/r%201/stop");
        QCOMPARE(stops.size(), 1);
        QCOMPARE(stops.first().authorization(), sent);
        QVERIFY(stops.first().body.isEmpty());
        QVERIFY(run->isDone());
        delete run;
    }

    // A reply aborted before its request went out wakes its waiter once, though
    // Qt 6.4 reports its end twice: the waiter, waiting on something else by the
    // second report, is not resumed by it.
    void aReplyAbortedAtOnceWakesItsWaiterOnce()
    {
        QNetworkAccessManager network;
        QNetworkReply *reply =
            network.post(QNetworkRequest(QUrl(m_fake->baseUrl() + QStringLiteral("/agent/loop/stream"))), QByteArray("{}"));
        // Counts the raw signal next to the awaiter, to show that the second report did come and
        // was not just late.
        int ends = 0;
        connect(reply, &QNetworkReply::finished, this, [&ends] { ++ends; });
        QStringList steps;
        // Shared between test and coroutine: the parameter copy keeps the object alive for as long
        // as the coroutine may wait on it.
        auto held = std::make_shared<OneShot>();
        auto waiter = [](QNetworkReply *r, std::shared_ptr<OneShot> h, QStringList *seen) -> QCoro::Task<void> {
            co_await ReplyFinished(r);
            seen->append(QStringLiteral("ended"));
            co_await h->wait();
            seen->append(QStringLiteral("released"));
        };
        // The coroutine runs at once up to its first co_await, so it is already waiting when
        // abort() is called.
        auto task = waiter(reply, held, &steps);
        reply->abort();
        // abort() raises finished before it returns, so the first step is there without a turn of
        // the event loop. The waiter now waits on held.
        QCOMPARE(steps, QStringList{QStringLiteral("ended")});
        // Qt 6.4 reports the end of a reply aborted before its request went out a
        // second time, later, from the event loop: the waiter must not wake again then.
        QTRY_VERIFY_WITH_TIMEOUT(ends >= 2, kWaitBoundMs);
        // A second wake-up would have carried the coroutine past a wait that is not over, and
        // "released" would stand here too early.
        QCOMPARE(steps, QStringList{QStringLiteral("ended")});
        held->finish();
        run_(std::move(task));
        QCOMPARE(steps, (QStringList{QStringLiteral("ended"), QStringLiteral("released")}));
        delete reply;
    }

    // A run stopped in the pass that started it: its reply is aborted before the
    // request went out (Qt 6.4 then reports the reply's end twice), and the
    // connection is refused or the appliance is there. The run ends once, sends
    // nothing, and the process lives on past the reply's second end.
    void stoppedInThePassItStarted_data()
    {
        QTest::addColumn<QString>("stop");
        QTest::addColumn<bool>("refused");
        QTest::newRow("cancelled, appliance there") << "cancel" << false;
        QTest::newRow("cancelled, connection refused") << "cancel" << true;
        QTest::newRow("closed, appliance there") << "close" << false;
        QTest::newRow("closed, connection refused") << "close" << true;
    }
    void stoppedInThePassItStarted()
    {
        QFETCH(QString, stop);
        QFETCH(bool, refused);
        FakeAnswer a = FakeAnswer::events("event: token\ndata: 1\n\n");
        a.keepOpen = true;
        m_fake->on("POST", "/agent/loop/stream", {a});
        if (refused) m_fake->refuse();
        auto *run = new LoopRun(loopRequest(), this);
        // Taken before the stop, so that an awaiter already exists when the run ends; it must be
        // completed with no payload and not be left hanging.
        auto waiting = run->done();
        if (stop == "cancel")
            run->cancel();
        else
            run->close();
        Seen seen;
        QVERIFY(follow(run, seen));
        QVERIFY(run->isDone());
        QVERIFY(!run_(std::move(waiting)).has_value());
        QVERIFY(seen.events.isEmpty());
        // The reply's later end (queued behind its start) has run by the time a
        // fresh exchange with the appliance completes.
        if (refused) QVERIFY(m_fake->start());
        m_fake->on("GET", "/ping", {FakeAnswer::empty(200)});
        QCOMPARE(run_(exchange(sharedNetwork(), QByteArrayLiteral("GET"),
                               QNetworkRequest(QUrl(m_fake->baseUrl() + QStringLiteral("/ping"))), std::nullopt))
                     .status,
                 200);
        // Zero requests in each row, including those where the appliance was reachable: a stop in
        // the same pass comes before anything is sent.
        QCOMPARE(m_fake->requestsTo("/agent/loop/stream").size(), 0);
        delete run;
    }

    // A run destroyed in any phase of its exchange: its awaiters complete without
    // a payload, no event reaches a listener afterwards, and nothing more is sent.
    void destroyingARunMidStreamIsSafe_data()
    {
        QTest::addColumn<FakeAnswer>("answer");
        QTest::addColumn<bool>("attached");
        // Each row stops the run at a different point: between single frames, in the middle of a
        // bulk of 3000, before any answer, and in an attached stream.
        FakeAnswer reading = FakeAnswer::events("event: token\ndata: 1\n\n");
        reading.keepOpen = true;
        QByteArray many;
        for (int i = 0; i < 3000; ++i) many += "event: token\ndata: {\"t\":" + QByteArray::number(i) + "}\n\n";
        FakeAnswer bulk = FakeAnswer::events(many);
        bulk.keepOpen = true;
        QTest::newRow("reading") << reading << false;
        QTest::newRow("frames in bulk") << bulk << false;
        QTest::newRow("no answer yet") << FakeAnswer::faulty(FakeAnswer::Fault::silence) << false;
        QTest::newRow("attached") << reading << true;
    }
    void destroyingARunMidStreamIsSafe()
    {
        QFETCH(FakeAnswer, answer);
        QFETCH(bool, attached);
        m_fake->on("POST", "/agent/loop/stream", {answer});
        m_fake->on("GET", "/agent/runs/r1/attach", {answer});
        auto *run = attached ? LoopRun::attach(QStringLiteral("r1"), this) : new LoopRun(loopRequest(), this);
        int events = 0;
        // The context is the test object and not the run, so deleting the run does not by itself
        // disconnect the listener through its context, and a late event would be counted.
        onEachEvent(run, this, [&events](const LoopEvent &) { ++events; });
        auto waiting = run->done();
        QVERIFY(QTest::qWaitFor([&] { return !m_fake->requests().isEmpty(); }, kWaitBoundMs));
        // The silent row sends nothing, so only streamed answers can be waited on for a first
        // event.
        if (answer.streamed) QVERIFY(QTest::qWaitFor([&] { return events > 0; }, kWaitBoundMs));
        delete run;
        const int seen = events;
        const qsizetype sent = m_fake->requests().size();
        // The task was taken from the run before its deletion and must still complete. Its empty
        // result says that no payload came.
        QVERIFY(!run_(std::move(waiting)).has_value());
        QTest::qWait(50);
        QCOMPARE(events, seen);
        QCOMPARE(m_fake->requests().size(), sent);
    }

    // --- inject and withdraw ---------------------------------------------------------

    void inject_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("expired");
        QTest::addColumn<int>("requests");
        // The blanks around "more" are kept: the body check below encodes the message exactly as
        // given.
        QTest::newRow("accepted") << " more " << 200 << QByteArray(R"({"ok":true,"id":"f1"})") << true << "f1" << false << 1;
        // A message of blanks only is turned down locally, with no request, so the 200 prepared
        // for it is not used.
        QTest::newRow("blank message") << "   " << 200 << QByteArray() << false << "" << false << 0;
        QTest::newRow("expired") << "m" << 401 << QByteArray("{}") << false << "" << true << 1;
        // The status is looked at before the body: "ok":true in a 409 does not count as accepted.
        QTest::newRow("refused") << "m" << 409 << QByteArray(R"({"ok":true})") << false << "" << false << 1;
        // The string "true" is not the boolean true, so a loosely typed answer is not taken as
        // acceptance.
        QTest::newRow("not ok") << "m" << 200 << QByteArray(R"({"ok":"true","id":""})") << false << "" << false << 1;
        QTest::newRow("not an object") << "m" << 200 << QByteArray("[]") << false << "" << false << 1;
    }
    void inject()
    {
        QFETCH(QString, message);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, ok);
        QFETCH(QString, id);
        QFETCH(bool, expired);
        QFETCH(int, requests);
        m_fake->on("POST", "/agent/inject", {FakeAnswer::json(status, body)});
        const InjectAnswer a = run_(injectToRunId(QStringLiteral("r1"), message, QStringLiteral("ct-1")));
        QCOMPARE(a.ok, ok);
        QCOMPARE(a.id.value_or(""), id);
        QCOMPARE(a.expired, expired);
        QCOMPARE(m_fake->requests().size(), requests);
        // Compares the whole body as bytes, which fixes the order of the fields as well. The blank
        // row sent nothing and is passed over.
        if (requests)
            QCOMPARE(m_fake->requests().first().body,
                     QByteArray(R"({"run_id":"r1","message":)") + json::compact(QJsonValue(message)) + R"(,"client_turn_id":"ct-1"})");
        QCOMPARE(run_(injectToRunId(QString(), QStringLiteral("m"), QString())).ok, false);
    }

    void injectUnreachable()
    {
        m_fake->refuse();
        const InjectAnswer a = run_(injectToRunId(QStringLiteral("r1"), QStringLiteral("m"), QStringLiteral("ct")));
        // No answer is not an expired session: both flags stay false.
        QVERIFY(!a.ok && !a.expired);
    }

    void withdraw_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        // Held as int, so that this enum needs no meta type declaration like the ones above.
        QTest::addColumn<int>("answer");
        QTest::newRow("withdrawn") << 200 << QByteArray(R"({"ok":true,"withdrawn":true})") << int(WithdrawAnswer::withdrawn);
        QTest::newRow("already read") << 200 << QByteArray(R"({"ok":true,"withdrawn":false})") << int(WithdrawAnswer::read);
        // Both fields are needed. With either of them missing the outcome is unknown, and it is
        // not guessed from the other.
        QTest::newRow("no ok") << 200 << QByteArray(R"({"withdrawn":true})") << int(WithdrawAnswer::unknown);
        QTest::newRow("no withdrawn") << 200 << QByteArray(R"({"ok":true})") << int(WithdrawAnswer::unknown);
        // The body claims success, but a 401 outweighs it: the answer is unknown and the session
        // is reported as expired.
        QTest::newRow("expired") << 401 << QByteArray(R"({"ok":true,"withdrawn":true})") << int(WithdrawAnswer::unknown);
        QTest::newRow("not json") << 200 << QByteArray("ok") << int(WithdrawAnswer::unknown);
    }
    void withdraw()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(int, answer);
        m_fake->on("POST", "/agent/inject/withdraw", {FakeAnswer::json(status, body)});
        QCOMPARE(int(run_(withdrawInjected(QStringLiteral("r1"), QStringLiteral("f1")))), answer);
        QCOMPARE(m_expired, status == 401 ? 1 : 0);
        QCOMPARE(m_fake->requests().first().body, QByteArray(R"({"run_id":"r1","id":"f1"})"));
        // With an empty id the answer is unknown straight away; the count on the next line stays
        // at one, so nothing was sent.
        QCOMPARE(int(run_(withdrawInjected(QStringLiteral("r1"), QString()))), int(WithdrawAnswer::unknown));
        QCOMPARE(m_fake->requests().size(), 1);
    }

private:
    // Many tests have a local variable called run, which would hide the function of that name; the
    // underscore and the full qualification avoid the clash. The task is taken by rvalue reference
    // because it is used up, so a named task has to be moved in.
    template <typename T>
    static T run_(QCoro::Task<T> &&task)
    {
        return qv::test::run(std::move(task));
    }
    // For tasks without a result overload resolution picks this one, since a non-template function
    // wins over an equally good template.
    static void run_(QCoro::Task<void> &&task) { qv::test::run(std::move(task)); }
};

// Starts a QCoreApplication, which gives the event loop that sockets and timers need without
// requiring a display. The moc include below belongs to it: the class with Q_OBJECT is defined in
// this source file, so its generated code must be compiled here.
QTEST_GUILESS_MAIN(TestStream)
#include "tst_stream.moc"

/*
 * Checks how the body of a chat turn is put together: whether the earlier conversation may be left
 * out, how it is shortened when it is written, and how documents and turn ids are added. The
 * stages are tested apart first, each with its own limit, and the turn body test then takes them
 * together. Lengths are counted in UTF-16 units, so many cases put an emoji, which takes two
 * units, across a cut and check that no half of it remains. Waiting is tested on a virtual clock,
 * so no real seconds pass.
 */
#include "core/history_compose.h"
#include "support/coro_test.h"
#include "support/virtual_clock.h"

#include <QJsonObject>
#include <QTest>
#include <QTimer>

using namespace qv;

// QTest data columns carry their values as meta types, and this declares the one used for
// capabilities. The macro has to stand at global scope, hence the qualified name.
Q_DECLARE_METATYPE(qv::TranscriptCapability)

namespace {

// Ids, server and transcript state stay at their defaults here; a test that depends on them sets
// them itself.
ChatMessage msg(const QString &role, const QString &content)
{
    ChatMessage m;
    m.role = role;
    m.content = content;
    return m;
}

ChatMessage notice(const QString &content)
{
    ChatMessage m = msg(QStringLiteral("assistant"), content);
    m.notice = true;
    return m;
}

// True when a cut has split a surrogate pair: a high half with no low half after it, or a low half
// that no high half leads.
bool hasLoneSurrogate(const QString &s)
{
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (s.at(i).isHighSurrogate()) {
            // The size is tested first, so a high half at the very end counts as lone without
            // reading past the string.
            if (i + 1 >= s.size() || !s.at(i + 1).isLowSurrogate()) return true;
            // Steps over the low half of a whole pair; otherwise the next round would take it for
            // a lone one.
            ++i;
        } else if (s.at(i).isLowSurrogate()) {
            return true;
        }
    }
    return false;
}

QString letters(qsizetype n, QChar c = QLatin1Char('a')) { return QString(n, c); }

const QString kEmoji = QStringLiteral("😀");     // two UTF-16 units
const QString kArabic = QStringLiteral("مرحبا");  // five units

QJsonObject doc(const QString &name, const QJsonValue &text)
{
    QJsonObject o{{"name", name}};
    // Undefined leaves the key out, which lets a row describe a document that has no text at all.
    if (!text.isUndefined()) o.insert("text", text);
    return o;
}

}  // namespace

class TstHistoryCompose : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void capabilityFromFeatures_data()
    {
        QTest::addColumn<QJsonObject>("features");
        QTest::addColumn<TranscriptCapability>("expected");
        // An empty object gives no capability, meaning nothing is known. Once there are features,
        // the answer is a number: 1 for the JSON number 1, which 1.0 equals, and 0 for the rest,
        // including the text "1" and true.
        QTest::newRow("empty") << QJsonObject{} << TranscriptCapability{};
        QTest::newRow("one") << QJsonObject{{"server_transcript", 1}} << TranscriptCapability{1};
        QTest::newRow("one as 1.0") << QJsonObject{{"server_transcript", 1.0}} << TranscriptCapability{1};
        QTest::newRow("text one") << QJsonObject{{"server_transcript", "1"}} << TranscriptCapability{0};
        QTest::newRow("true") << QJsonObject{{"server_transcript", true}} << TranscriptCapability{0};
        QTest::newRow("two") << QJsonObject{{"server_transcript", 2}} << TranscriptCapability{0};
        QTest::newRow("other features only") << QJsonObject{{"voice", true}} << TranscriptCapability{0};
    }
    void capabilityFromFeatures()
    {
        QFETCH(QJsonObject, features);
        QFETCH(TranscriptCapability, expected);
        QCOMPARE(capabilityFrom(features), expected);
    }

    void capabilityForSendWaitsForTheLoad()
    {
        test::VirtualClock clock;
        TranscriptCapability current;
        // Reads the variable at call time, so the result shows whether the capability was fetched
        // before or after the wait.
        auto reader = [&current] { return current; };

        // Nothing pending: the reader at once, no waiting.
        current = 0;
        QCOMPARE(test::run(capabilityForSend(clock, nullptr, reader)), TranscriptCapability{0});
        QVERIFY(clock.sleeps().isEmpty());

        // A load that finishes while the send waits: the reader is read afterwards.
        auto load = std::make_shared<FeatureLoad>();
        // Emptied so that a value read before the load finishes would be none and fail the
        // comparison. The timer sets the value before it calls finish, since the waiting send may
        // read it as soon as it is woken.
        current.reset();
        QTimer::singleShot(0, load.get(), [&current, load] {
            current = 1;
            load->finish();
        });
        QCOMPARE(test::run(capabilityForSend(clock, load, reader)), TranscriptCapability{1});

        // A finished load is not waited for again.
        const qsizetype sleeps = clock.sleeps().size();
        // Remembers the count because the wait above may have slept; this call must add nothing to
        // it.
        QCOMPARE(test::run(capabilityForSend(clock, load, reader)), TranscriptCapability{1});
        QCOMPARE(clock.sleeps().size(), sleeps);
    }

    void capabilityForSendGivesUpAfterTwoSeconds()
    {
        test::VirtualClock clock;
        auto load = std::make_shared<FeatureLoad>();  // never finishes
        const qint64 before = clock.monotonicMs();
        const auto got = test::run(capabilityForSend(clock, load, [] { return TranscriptCapability{}; }));
        QCOMPARE(got, TranscriptCapability{});
        // The load never finishes, so the wait ends by its time limit, after exactly 2000 virtual
        // milliseconds, and the send goes on with what the reader gives, here none.
        QCOMPARE(clock.monotonicMs() - before, 2'000);
    }

    void mayOmit_data()
    {
        QTest::addColumn<TranscriptCapability>("capability");
        QTest::addColumn<QList<ChatMessage>>("messages");
        QTest::addColumn<bool>("expected");

        // Together these two messages meet every condition for leaving the history out. The rows
        // below spoil one condition at a time, so a failure points at the rule that broke.
        ChatMessage user = msg("user", "hi");
        user.userTurnId = "u-1";
        user.transcript = "complete";
        user.server = "http://box";
        ChatMessage persisted = msg("assistant", "hello");
        persisted.assistantTurnId = "a-1";
        persisted.transcript = "persisted";
        ChatMessage otherLater = persisted;
        otherLater.transcript = "partial";
        ChatMessage invalidId = persisted;
        // The leading hyphen makes the id invalid, so this answer is passed over in the search for
        // a later one, whatever its transcript says.
        invalidId.assistantTurnId = "-bad";
        invalidId.transcript = "partial";

        QTest::newRow("yes") << TranscriptCapability{1} << QList{user, persisted} << true;
        QTest::newRow("capability 0") << TranscriptCapability{0} << QList{user, persisted} << false;
        QTest::newRow("capability none") << TranscriptCapability{} << QList{user, persisted} << false;
        QTest::newRow("no user message") << TranscriptCapability{1} << QList{persisted} << false;
        ChatMessage elsewhere = user;
        elsewhere.server = "http://other";
        QTest::newRow("echoed by another address") << TranscriptCapability{1} << QList{elsewhere, persisted} << false;
        ChatMessage partial = user;
        partial.transcript = "partial";
        QTest::newRow("transcript not complete") << TranscriptCapability{1} << QList{partial, persisted} << false;
        ChatMessage badTurn = user;
        badTurn.userTurnId = "bad id";
        QTest::newRow("user turn id invalid") << TranscriptCapability{1} << QList{badTurn, persisted} << false;
        QTest::newRow("no later answer with an id") << TranscriptCapability{1} << QList{user, invalidId} << false;
        QTest::newRow("first valid later answer persisted, later ones not")
            << TranscriptCapability{1} << QList{user, invalidId, persisted, otherLater} << true;
        // The first later answer with a valid id decides. It is partial here, and the persisted
        // one after it does not make up for that.
        QTest::newRow("first valid later answer not persisted")
            << TranscriptCapability{1} << QList{user, otherLater, persisted} << false;
        // The first exchange would qualify alone, but the search starts from the newest user
        // message, whose transcript is partial.
        QTest::newRow("only the last user message counts")
            << TranscriptCapability{1} << QList{user, persisted, partial, persisted} << false;
    }
    void mayOmit()
    {
        QFETCH(TranscriptCapability, capability);
        QFETCH(QList<ChatMessage>, messages);
        QFETCH(bool, expected);
        QCOMPARE(mayOmitHistory(capability, messages, "http://box"), expected);
    }

    void historyHeaderAndLayout()
    {
        // No messages, or only notices: the text alone, capped.
        QCOMPARE(composeWithHistory({}, "do it"), QString("do it"));
        QCOMPARE(composeWithHistory({notice("⚠️ x")}, "do it"), QString("do it"));
        // The cap holds without any history too: one unit over 44000 gives the same 43015 units
        // that capMessage is tested for below.
        QCOMPARE(composeWithHistory({}, letters(44'001)).size(), 43'015);

        const QList<ChatMessage> messages{msg("user", "  fix\tthe\n\nbug\u00a0now "), notice("ignored"),
                                          msg("assistant", "done\r\nit")};
        // Runs of white space, including tabs, line breaks and the no-break space, become one
        // space and the ends are trimmed, so a message takes one line. The notice leaves no line
        // behind.
        const QString expected = kRecentOpen + "\n" + "User: fix the bug now\n" + "Assistant: done it\n" +
                                 "[/recent conversation]\n\nthanks";
        QCOMPARE(composeWithHistory(messages, "thanks"), expected);
    }

    void openingRequestOutsideTheWindow_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("block");
        QTest::newRow("14 messages") << 14 << false;
        QTest::newRow("15 messages") << 15 << true;
    }
    void openingRequestOutsideTheWindow()
    {
        QFETCH(int, count);
        QFETCH(bool, block);
        QList<ChatMessage> messages;
        // Odd numbers are the user's, so m1 is the opening request. The window holds 14 messages:
        // with 15 it runs from m2 to m15, and m1 moves to a block of its own.
        for (int i = 1; i <= count; ++i)
            messages.append(msg(i % 2 ? "user" : "assistant", QStringLiteral("m%1").arg(i)));
        const QString out = composeWithHistory(messages, "next");
        QCOMPARE(out.startsWith(kOriginalRequestOpen + "\nm1\n[/original request]\n\n" + kRecentOpen + "\n"), block);
        QCOMPARE(out.startsWith(kRecentOpen + "\n"), !block);
        // The line break in the search text matters: without it m1 would also be found in m11, m13
        // and m15.
        QCOMPARE(out.contains("User: m1\n"), !block);
        QVERIFY(out.contains(QStringLiteral(": m%1\n").arg(count)));
        QVERIFY(out.contains("Assistant: m2\n"));
    }

    void assistantClipping()
    {
        // Both answers have 800 units and are over the clip limit of 700. The letter changes at
        // 300, so the expected pieces show where each cut falls: the older keeps 409 from the head
        // and 272 from the tail, the latest 204 and 477.
        const QString older = letters(300, 'o') + letters(500, 'p');
        const QString latest = letters(300, 'l') + letters(500, 'q');
        // The window ends with a user message: the last assistant message is the latest before it.
        const QList<ChatMessage> messages{msg("user", "u"), msg("assistant", older), msg("assistant", latest),
                                          msg("user", "u2")};
        const QString out = composeWithHistory(messages, "t");
        QVERIFY(out.contains("Assistant: " + letters(300, 'o') + letters(109, 'p') + kClipMark + letters(272, 'p') + "\n"));
        QVERIFY(out.contains("Assistant: " + letters(204, 'l') + kClipMark + letters(477, 'q') + "\n"));
    }

    void clipEdges_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("last");
        QTest::addColumn<QString>("expected");
        QTest::newRow("700 not clipped") << letters(700) << false << letters(700);
        // The 20 middle units are what the mark replaces. Either split keeps 681 units, 409 and
        // 272 here, 204 and 477 for the last answer, which favours the end of the text.
        QTest::newRow("701 earlier") << letters(409, 'h') + letters(20, 'm') + letters(272, 't') << false
                                     << letters(409, 'h') + kClipMark + letters(272, 't');
        QTest::newRow("701 last") << letters(204, 'h') + letters(20, 'm') + letters(477, 't') << true
                                  << letters(204, 'h') + kClipMark + letters(477, 't');
        // The head's 409 units end in three spaces and the tail's 272 begin with three, so 406 and
        // 269 remain around the mark.
        QTest::newRow("white space at the cut is dropped")
            << letters(406, 'h') + "   " + letters(20, 'm') + "   " + letters(269, 't') << false
            << letters(406, 'h') + kClipMark + letters(269, 't');
        // An emoji across the head's cut (units 408 and 409) is left out, not split.
        QTest::newRow("emoji at head cut") << letters(408, 'h') + kEmoji + letters(400, 't') << false
                                           << letters(408, 'h') + kClipMark + letters(272, 't');
        // An emoji across the tail's cut is left out too.
        QTest::newRow("emoji at tail cut") << letters(500, 'h') + kEmoji + letters(271, 't') << false
                                           << letters(409, 'h') + kClipMark + letters(271, 't');
        // 140 words of five units make exactly 700, so nothing is clipped; one word more makes
        // 705.
        QTest::newRow("arabic counts in units") << QString(kArabic).repeated(140) << false
                                                << QString(kArabic).repeated(140);
        QTest::newRow("arabic clipped") << QString(kArabic).repeated(141) << true
                                        << QString(kArabic).repeated(141).left(204) + kClipMark +
                                               QString(kArabic).repeated(141).right(477);
    }
    void clipEdges()
    {
        QFETCH(QString, text);
        QFETCH(bool, last);
        QFETCH(QString, expected);
        const QString got = clipForHistory(text, last);
        QCOMPARE(got, expected);
        // The mark counts towards the limit, so a clipped text must not come out longer than 700.
        QVERIFY(got.size() <= 700);
        QVERIFY(!hasLoneSurrogate(got));
    }

    void userContentCap_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("prepared");
        QTest::newRow("1200 kept") << letters(1'200) << letters(1'200);
        // The ellipsis comes on top of the 1200 kept units, so a cut message has 1201.
        QTest::newRow("1201 cut") << letters(1'201) << letters(1'200) + "…";
        // The emoji fills units 1200 and 1201. Cutting after 1200 would split it, so it goes as a
        // whole and 1199 letters remain; in the next row it ends exactly at 1200 and stays.
        QTest::newRow("emoji at the cut") << letters(1'199) + kEmoji + "x" << letters(1'199) + "…";
        QTest::newRow("emoji before the cut") << letters(1'198) + kEmoji + "x" << letters(1'198) + kEmoji + "…";
        QTest::newRow("arabic") << QString(kArabic).repeated(241) << QString(kArabic).repeated(240) + "…";
    }
    void userContentCap()
    {
        QFETCH(QString, content);
        QFETCH(QString, prepared);
        const QString out = composeWithHistory({msg("user", content)}, "t");
        QVERIFY2(out.contains("User: " + prepared + "\n"), qPrintable(out.left(80)));
        QVERIFY(!hasLoneSurrogate(out));
    }

    void capEdges_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("length");
        QTest::newRow("44000 unchanged") << letters(44'000) << 44'000;
        // Above 44000 the text keeps 31000 units of its head and 12000 of its tail, with a mark of
        // 15 between: 43015. Where an emoji lies across either cut, its half is dropped too, which
        // gives 43014.
        QTest::newRow("44001 trimmed") << letters(44'001) << 43'015;
        QTest::newRow("emoji across the head cut") << letters(30'999) + kEmoji + letters(14'000) << 43'014;
        QTest::newRow("emoji across the tail cut") << letters(32'000) + kEmoji + letters(11'999) << 43'014;
        QTest::newRow("arabic") << QString(kArabic).repeated(9'000) << 43'015;
    }
    void capEdges()
    {
        QFETCH(QString, text);
        QFETCH(int, length);
        const QString got = capMessage(text);
        QCOMPARE(got.size(), length);
        QVERIFY(!hasLoneSurrogate(got));
        // An untrimmed text has no mark to search for. For a trimmed one, the parts on both sides
        // of the mark must be the unchanged start and end of the original.
        if (text.size() > 44'000) {
            QVERIFY(got.contains(kTrimMark));
            QVERIFY(text.startsWith(got.left(got.indexOf(kTrimMark))));
            QVERIFY(text.endsWith(got.mid(got.indexOf(kTrimMark) + kTrimMark.size())));
        }
    }

    void documentsWithinBudget_data()
    {
        QTest::addColumn<int>("baseLength");
        QTest::addColumn<QList<QJsonObject>>("docs");
        QTest::addColumn<QString>("expectedTail");

        const QString room500 = letters(500, 'd');
        QTest::newRow("no documents") << 100 << QList<QJsonObject>{} << QString();
        QTest::newRow("all texts missing add nothing")
            << 100 << QList{doc("a.txt", QJsonValue::Undefined), doc("b.txt", QJsonValue::Undefined)} << QString();
        QTest::newRow("two documents joined") << 100 << QList{doc("a", "one"), doc("b", "two")}
                                              << QString("\n\none\n\ntwo");
        QTest::newRow("text written as text") << 100 << QList{doc("n", 42)} << QString("\n\n42");
        // Base and documents share 46000 units, and 500 is the least room in which documents are
        // still added. The blank line before the first document and the truncation mark are not
        // counted.
        QTest::newRow("45500 leaves exactly 500") << 45'500 << QList{doc("a", room500)} << "\n\n" + room500;
        QTest::newRow("45500 cuts 501 with the mark")
            << 45'500 << QList{doc("a", room500 + "x")} << "\n\n" + room500 + "\n…[attachments truncated]";
        // Only 499 units are left, one short of the least room, so even a body of four letters is
        // replaced by a line naming the document.
        QTest::newRow("45501 leaves no room: the document is named")
            << 45'501 << QList{doc("report.pdf", "body")}
            << QString("\n\n[attached document left out, no room left in this message: report.pdf]");
        QTest::newRow("no room, two documents, one without a name")
            << 45'900 << QList{doc("a.txt", "x"), QJsonObject{{"text", "y"}}}
            << QString("\n\n[attached document left out, no room left in this message: a.txt]\n"
                       "[an attached document was left out: no room left in this message]");
        // Of the 1000 units left, the first document alone needs 1200. It is cut, and the second,
        // of which nothing fits, is named after the mark.
        QTest::newRow("a document wholly past the cut is named")
            << 45'000 << QList{doc("first", letters(1'200, 'f')), doc("second", "s")}
            << "\n\n" + letters(1'000, 'f') + "\n…[attachments truncated]\n" +
                   "[attached document left out, no room left in this message: second]";
        // The separator between documents does count: 900 units, 2 for the blank line and 98 of
        // the second document fill the 1000 left.
        QTest::newRow("a document cut in part is not named")
            << 45'000 << QList{doc("first", letters(900, 'f')), doc("second", letters(200, 's'))}
            << "\n\n" + letters(900, 'f') + "\n\n" + letters(98, 's') + "\n…[attachments truncated]";
        // The text has 501 units and the cut after 500 would split the emoji, so 499 letters are
        // kept.
        QTest::newRow("emoji across the budget edge")
            << 45'500 << QList{doc("e", letters(499, 'e') + kEmoji)}
            << "\n\n" + letters(499, 'e') + "\n…[attachments truncated]";
        QTest::newRow("arabic documents")
            << 45'500 << QList{doc("ar", QString(kArabic).repeated(101))}
            << "\n\n" + QString(kArabic).repeated(100) + "\n…[attachments truncated]";
    }
    void documentsWithinBudget()
    {
        QFETCH(int, baseLength);
        QFETCH(QList<QJsonObject>, docs);
        QFETCH(QString, expectedTail);
        const QString base = letters(baseLength, 'b');
        const QString got = attachDocuments(base, docs);
        QCOMPARE(got.left(base.size()), base);
        QCOMPARE(got.mid(base.size()), expectedTail);
        QVERIFY(!hasLoneSurrogate(got));
    }

    void turnBody()
    {
        ChatMessage user = msg("user", "first");
        user.clientTurnId = "ct-0000000000000001";
        user.userTurnId = "u-1";
        user.transcript = "complete";
        user.server = "http://box";
        ChatMessage answer = msg("assistant", "reply");
        answer.assistantTurnId = "a-1";
        answer.transcript = "persisted";

        // Capability 1 and a complete, persisted exchange at the same address let the history go.
        // The document is still attached to the new text, and the parent id still points at the
        // last answer.
        const TurnBody omitted = buildTurnBody(1, "ct-2", {doc("d", "doc")}, {user, answer}, "http://box", "next");
        QCOMPARE(omitted.historyOmitted, true);
        QCOMPARE(omitted.message, QString("next\n\ndoc"));
        QCOMPARE(omitted.clientTurnId, QString("ct-2"));
        QCOMPARE(omitted.parentTurnId, std::optional<QString>("a-1"));
        QCOMPARE(omitted.conversationStart, false);

        // The same messages with capability 0: the conversation is written out in front of the new
        // text.
        const TurnBody withHistory = buildTurnBody(0, "ct-2", {}, {user, answer}, "http://box", "next");
        QCOMPARE(withHistory.historyOmitted, false);
        QVERIFY(withHistory.message.startsWith(kRecentOpen));
        QVERIFY(withHistory.message.endsWith("[/recent conversation]\n\nnext"));

        // An empty conversation has nothing to name as parent, and that is also what marks the
        // turn as the start.
        const TurnBody first = buildTurnBody(1, "ct-3", {}, {}, "http://box", "hello");
        QCOMPARE(first.message, QString("hello"));
        QCOMPARE(first.parentTurnId, std::nullopt);
        QCOMPARE(first.conversationStart, true);
    }

    void parentTurn_data()
    {
        QTest::addColumn<QList<ChatMessage>>("messages");
        QTest::addColumn<std::optional<QString>>("expected");
        ChatMessage u = msg("user", "x");
        u.clientTurnId = "ct-1";
        // The role decides which id is read: clientTurnId for a user message, assistantTurnId for
        // an answer. The other field is filled as well, so reading the wrong one would show in the
        // result.
        u.assistantTurnId = "ignored-for-users";
        ChatMessage a = msg("assistant", "y");
        a.assistantTurnId = "a-2";
        a.clientTurnId = "ignored-for-answers";
        ChatMessage bad = msg("assistant", "z");
        bad.assistantTurnId = "_bad";
        ChatMessage none = msg("assistant", "w");
        QTest::newRow("empty") << QList<ChatMessage>{} << std::optional<QString>{};
        QTest::newRow("newest answer") << QList{u, a} << std::optional<QString>("a-2");
        QTest::newRow("newest user") << QList{a, u} << std::optional<QString>("ct-1");
        // The search goes from the newest message back and passes over answers with an invalid or
        // missing id, until it reaches the user's ct-1.
        QTest::newRow("invalid ids skipped") << QList{u, bad, none} << std::optional<QString>("ct-1");
        QTest::newRow("nothing valid") << QList{bad, none} << std::optional<QString>{};
    }
    void parentTurn()
    {
        QFETCH(QList<ChatMessage>, messages);
        QFETCH(std::optional<QString>, expected);
        QCOMPARE(parentTurnIdFor(messages), expected);
    }

    void ackAndHistoryNotSent()
    {
        // An acknowledgement needs both a valid id and a true flag; the space in "a 1" makes that
        // id invalid.
        QCOMPARE(ackFor(QString("a-1"), true), std::optional<QString>("a-1"));
        QCOMPARE(ackFor(QString("a-1"), false), std::nullopt);
        QCOMPARE(ackFor(QString("a 1"), true), std::nullopt);
        QCOMPARE(ackFor(std::nullopt, true), std::nullopt);

        // True only when both flags are set and no valid id came back. An invalid id, such as one
        // ending in a line break, counts the same as none.
        QCOMPARE(historyNotSent(true, true, std::nullopt), true);
        QCOMPARE(historyNotSent(true, true, QString("bad\n")), true);
        QCOMPARE(historyNotSent(true, true, QString("u-1")), false);
        QCOMPARE(historyNotSent(false, true, std::nullopt), false);
        QCOMPARE(historyNotSent(true, false, std::nullopt), false);
    }
};

// A core application without a GUI is enough, but it is needed: the single-shot timer in the load
// test fires from an event loop.
QTEST_GUILESS_MAIN(TstHistoryCompose)
#include "tst_history_compose.moc"

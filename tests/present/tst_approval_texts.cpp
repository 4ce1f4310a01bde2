/*
 * Checks the words shown when tool calls wait for approval, and how answers to a question are put
 * together. Small builders make calls, approvals, cards and questions, and the tests set just the
 * fields that matter to them. A card on the approval takes precedence over what the calls alone
 * would suggest. Many cases guard what the user gets to see: hidden characters are made visible,
 * and shortened text stays available in full. Expected texts are English, so the current language,
 * which is shared state, is reset around each test.
 */
#include "core/models.h"
#include "i18n/tr.h"
#include "present/approval_texts.h"
#include "present/question_reply.h"
#include "support/json_literal.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace qv;
using qv::test::jsonObject;

namespace {

// Arguments are written with single quotes in place of JSON's double ones. Backslash escapes need
// doubling to reach the JSON parser: 'a\\nb' in the source becomes a real newline in the value.
PendingCall call(const char *name, const char *args = "{}")
{
    PendingCall c;
    c.name = QString::fromUtf8(name);
    c.arguments = jsonObject(args);
    return c;
}

// Leaves the card and the privilege fields at their defaults, so a test that needs them sets them
// afterwards. The calls are copied in: changing the caller's own call later does not change the
// approval.
PendingApproval approvalOf(QList<PendingCall> calls)
{
    PendingApproval a;
    a.approvalId = QStringLiteral("ap1");
    a.pending = std::move(calls);
    return a;
}

// A count of 0 stands for "not given": the title then falls back to the number of pending calls.
HeldCard card(const char *title, qint64 files = 0, const char *hint = "")
{
    HeldCard c;
    c.title = QString::fromUtf8(title);
    c.files = files;
    c.hint = QString::fromUtf8(hint);
    return c;
}

// The order A, B, C matters, since replies are expected in the order of the options and not in
// that of the picks.
PendingQuestion question(bool multi)
{
    PendingQuestion q;
    q.requestId = QStringLiteral("r1");
    q.question = QStringLiteral("Which?");
    q.options = {{QStringLiteral("A"), QString()}, {QStringLiteral("B"), QString()}, {QStringLiteral("C"), QString()}};
    q.multiSelect = multi;
    return q;
}

}  // namespace

class TestApprovalTexts : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt runs this before each test function and each data row, so every one starts in English.
    void init() { setCurrentLanguage(QStringLiteral("en")); }
    // Also runs after a failed comparison, which leaves the test function early, so the Arabic set
    // by the plural test cannot leak into later ones.
    void cleanup() { setCurrentLanguage(QStringLiteral("en")); }

    void titles()
    {
        // The card gives no file count, so the three calls are counted, even though two of them
        // have the same name.
        PendingApproval three = approvalOf({call("write_file"), call("write_file"), call("edit_file")});
        three.card = card("review_changes", 0);
        QCOMPARE(approvalTitle(three), QStringLiteral("Review changes · 3 files"));
        // A count on the card wins over the calls: one file, although three calls are pending.
        three.card = card("review_changes", 1);
        QCOMPARE(approvalTitle(three), QStringLiteral("Review changes · 1 file"));
        three.card = card("schedule_task");
        QCOMPARE(approvalTitle(three), QStringLiteral("Schedule a task"));
        // A title code that is not known gives the general title. It does not fall back to the
        // edits among the calls.
        three.card = card("something new");
        QCOMPARE(approvalTitle(three), QStringLiteral("Approval required"));

        // Without a card the calls decide. A single edit has no count, several edits are counted,
        // and an edit mixed with a shell command gets the general title.
        QCOMPARE(approvalTitle(approvalOf({call("write_file")})), QStringLiteral("Review change"));
        QCOMPARE(approvalTitle(approvalOf({call("write_file"), call("run_shell")})),
                 QStringLiteral("Approval required"));
        QCOMPARE(approvalTitle(approvalOf({call("apply_patch"), call("edit_file")})),
                 QStringLiteral("Review changes · 2 files"));
        QCOMPARE(approvalTitle(approvalOf({call("present_plan")})), QStringLiteral("Review plan"));
        QCOMPARE(approvalTitle(approvalOf({})), QStringLiteral("Approval required"));
        // Administrator rights outrank the kind of call: the same write_file would otherwise read
        // "Review change".
        PendingCall admin = call("write_file");
        admin.privileged = QStringLiteral("sudo");
        QCOMPARE(approvalTitle(approvalOf({admin})), QStringLiteral("Needs administrator access"));
    }

    // Arabic picks its plural form by the last two digits: 3 to 10 is "few" and 11 to 99 is
    // "many", so 103 is "few" again. The form "two" is for exactly 2, which is why 102 is "other".
    void arabicPluralTitles_data()
    {
        QTest::addColumn<int>("n");
        QTest::addColumn<QString>("form");
        QTest::newRow("2") << 2 << "two";
        QTest::newRow("3") << 3 << "few";
        QTest::newRow("10") << 10 << "few";
        QTest::newRow("11") << 11 << "many";
        QTest::newRow("99") << 99 << "many";
        QTest::newRow("100") << 100 << "other";
        QTest::newRow("102") << 102 << "other";
        QTest::newRow("103") << 103 << "few";
    }
    void arabicPluralTitles()
    {
        QFETCH(int, n);
        QFETCH(QString, form);
        setCurrentLanguage(QStringLiteral("ar"));
        PendingApproval a = approvalOf({call("write_file")});
        // The number comes from the card, so one pending call is enough for every row.
        a.card = card("review_changes", n);
        // Built from the text key and the form, so the row checks which form was chosen and not
        // the wording of the translation.
        const QString expected = trIn(QStringLiteral("ar"), QStringLiteral("approval_review_changes_") + form,
                                      {{QStringLiteral("n"), n}});
        QCOMPARE(approvalTitle(a), expected);
    }

    void hints()
    {
        // The steps build on one approval and their order matters. Privilege on the approval
        // excludes Auto, and privilege on a call is stricter still and holds in every mode.
        PendingApproval a = approvalOf({call("run_shell")});
        QCOMPARE(approvalHint(a), QStringLiteral("needs your approval"));
        a.privileged = true;
        QCOMPARE(approvalHint(a), QStringLiteral("needs your approval — Auto does not run this one"));
        a.pending[0].privileged = QStringLiteral("root");
        QCOMPARE(approvalHint(a), QStringLiteral("needs your approval in every mode"));
        // Once there is a card, its hint alone decides: "held" replaces the stricter text for the
        // privileged call, and any other hint gives the plain one although both privileges are
        // still set.
        a.card = card("x", 0, "held");
        QCOMPARE(approvalHint(a), QStringLiteral("needs your approval — Auto does not run this one"));
        a.card = card("x", 0, "other");
        QCOMPARE(approvalHint(a), QStringLiteral("needs your approval"));
    }

    void reasons_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("outside");  // JSON of the outside object, or empty
        QTest::addColumn<QString>("extra");    // request / source / pattern as k=v;k=v
        QTest::addColumn<bool>("privilegedApproval");
        QTest::addColumn<QString>("expected");
        QTest::newRow("outside without object") << "outside" << "" << "" << false << "Outside your project folder";
        // The outside object adds the folder to the sentence. With the code alone, as in the row
        // above, the general wording is used.
        QTest::newRow("outside with folder")
            << "outside" << "{'code':'outside_dir','folder':'/etc'}" << "" << false
            << "Outside your project folder: changes in /etc";
        QTest::newRow("read only question") << "read_only" << "" << "request=question" << false
                                            << "You asked a question, not for a change: approve this change?";
        // When a call is both read-only and outside the project, the two reasons are joined by a
        // dash and the second starts in lower case.
        QTest::newRow("read only check with outside")
            << "read_only" << "{'code':'outside_dir','folder':'/srv'}" << "" << false
            << "You asked to check, not to change: approve this change? — outside your project folder: changes in /srv";
        // Source and pattern are put into the sentence. The next row has neither and gets
        // "Something the task read" and "undetermined" instead.
        QTest::newRow("step up with source")
            << "step_up" << "" << "source=a web page;pattern=ignore previous" << false
            << "What the task read from a web page contained text that tries to instruct the assistant (ignore "
               "previous), so this change waits for your approval";
        QTest::newRow("step up undetermined")
            << "step_up" << "" << "" << false
            << "Something the task read contained text that tries to instruct the assistant (undetermined), so this "
               "change waits for your approval";
        // This code ends the search with an empty reason, even on a privileged approval. A code
        // that is not known, two rows below, does go on to the rule for held approvals.
        QTest::newRow("privileged code skips local rule") << "privileged" << "" << "" << true << "";
        QTest::newRow("unknown code, not privileged") << "mystery" << "" << "" << false << "";
        QTest::newRow("unknown code, privileged, no step-up reason")
            << "mystery" << "" << "" << true << "You asked to check, not to change";
        // A reason in free text is trimmed and gets a capital first letter.
        QTest::newRow("no code, own reason") << "" << "" << "reason=  needs root " << true << "Needs root";
    }
    void reasons()
    {
        QFETCH(QString, code);
        QFETCH(QString, outside);
        QFETCH(QString, extra);
        QFETCH(bool, privilegedApproval);
        QFETCH(QString, expected);
        PendingCall c = call("run_shell");
        // Left unset when the row has no code, as a call without a code is a different case from
        // one with a code that is not known.
        if (!code.isEmpty()) c.reasonCode = code;
        if (!outside.isEmpty()) c.outside = jsonObject(outside.toUtf8().constData());
        for (const QString &kv : extra.split(u';', Qt::SkipEmptyParts)) {
            // Splits at the first equals sign only, so a value may contain more of them. It cannot
            // contain a semicolon, which separates the pairs.
            const QString k = kv.section(u'=', 0, 0), v = kv.section(u'=', 1);
            if (k == u"request") c.request = v;
            if (k == u"source") c.source = v;
            if (k == u"pattern") c.pattern = v;
            if (k == u"reason") c.reason = v;
        }
        PendingApproval a = approvalOf({c});
        a.privileged = privilegedApproval;
        QCOMPARE(approvalReason(a, c), expected);
    }

    void localHeldRule()
    {
        // Follows the rule for a call without a reason code on a privileged approval. The approval
        // keeps its own copy of the call, so the changes below reach only the call passed as the
        // second argument.
        PendingCall c = call("run_shell");
        c.stepUp = QStringLiteral("x");
        PendingApproval a = approvalOf({c});
        a.privileged = true;
        a.stepUpReason = QStringLiteral("read a suspicious file");
        QCOMPARE(approvalReason(a, c), QStringLiteral("Read a suspicious file"));
        // Without the step-up, a call that is privileged itself gets no reason here. Once that is
        // cleared too, the approval's own step-up reason applies again.
        c.stepUp.reset();
        c.privileged = QStringLiteral("root");
        QCOMPARE(approvalReason(a, c), QString());
        c.privileged.reset();
        QCOMPARE(approvalReason(a, c), QStringLiteral("Read a suspicious file"));
    }

    void adminBadge()
    {
        PendingCall admin = call("run_shell");
        admin.privileged = QStringLiteral("root");
        // A lone privileged call has no badge, as the title already says that administrator access
        // is needed. With several calls the badge shows which one is meant.
        QVERIFY(!approvalShowsAdminBadge(approvalOf({admin}), admin));
        QVERIFY(approvalShowsAdminBadge(approvalOf({admin, call("ls")}), admin));
        QVERIFY(!approvalShowsAdminBadge(approvalOf({admin, call("ls")}), call("ls")));
    }

    void labels_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("args");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("line");
        QTest::newRow("command") << "run_shell" << "{'command':'npm test'}" << "$ npm test" << "";
        QTest::newRow("cmd") << "bash" << "{'cmd':'ls -la'}" << "$ ls -la" << "";
        // An edit is labelled by file name alone, and neither its folder nor its content appears
        // in the arguments line.
        QTest::newRow("edit unix path") << "write_file" << "{'path':'src/a/b.cpp','content':'x'}" << "edit b.cpp" << "";
        // Four backslashes in the source are two in the JSON and one in the path, so this checks
        // that the name is also cut at a Windows separator.
        QTest::newRow("edit windows path") << "edit_file" << "{'file_path':'C:\\\\w\\\\c.txt'}" << "edit c.txt" << "";
        QTest::newRow("plan") << "present_plan" << "{'plan':'# do'}" << "Plan" << "";
        QTest::newRow("schedule") << "schedule_task" << "{'name':'Nightly'}" << "Nightly" << "";
        // Arguments come out sorted by key, as QJsonObject keeps them, so n precedes url although
        // it was written second.
        QTest::newRow("other with args") << "fetch" << "{'url':'http://x','n':3}" << "fetch" << "n: 3   url: http://x";
        QTest::newRow("other without args") << "noop" << "{}" << "noop" << "";
        QTest::newRow("60 characters whole") << "t" << "{'v':'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa'}"
                                             << "t" << "v: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
        // The limit is 60 characters for a value: here the final b is the 61st, and an ellipsis
        // takes the place of what is cut.
        QTest::newRow("61 characters cut") << "t" << "{'v':'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab'}"
                                           << "t" << "v: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa…";
        // The newline is drawn as a symbol, so a second command stays visible on the one-line
        // label.
        QTest::newRow("newline in command shown") << "run_shell" << "{'command':'a\\nrm -rf x'}" << "$ a␊rm -rf x" << "";
        // The override would reverse the letters after it on screen and disguise the file's real
        // ending, so its code point is written out instead.
        QTest::newRow("bidi override in path shown")
            << "write_file" << "{'path':'x/evil\\u202Etxt.sh'}" << "edit evil⟦U+202E⟧txt.sh" << "";
    }
    void labels()
    {
        QFETCH(QString, name);
        QFETCH(QString, args);
        QFETCH(QString, label);
        QFETCH(QString, line);
        // The temporary byte arrays live until the full expression ends, and call() copies their
        // text into strings before that.
        const PendingCall c = call(name.toUtf8().constData(), args.toUtf8().constData());
        QCOMPARE(approvalCallLabel(c), label);
        QCOMPARE(approvalArgumentsLine(c), line);
    }

    void fullArgumentsStayReachable()
    {
        // Well over the 60 characters of the short line, which must therefore end in an ellipsis
        // while the full form keeps all 200.
        const QString longValue(200, u'z');
        PendingCall c = call("t");
        c.arguments.insert(QStringLiteral("v"), longValue);
        QVERIFY(approvalArgumentsLine(c).endsWith(u'…'));
        QCOMPARE(approvalArgumentsFull(c), QStringLiteral("v: ") + longValue);
        // The label would show only f.txt, so the whole path has to be available separately.
        const PendingCall edit = call("write_file", "{'path':'/very/long/dir/f.txt'}");
        QCOMPARE(approvalCallPath(edit), QStringLiteral("/very/long/dir/f.txt"));
    }

    void hiddenCharactersShow_data()
    {
        QTest::addColumn<QString>("raw");
        QTest::addColumn<QString>("shown");
        QTest::newRow("C1 control") << QStringLiteral("a\u0085b") << QStringLiteral("a⟦U+0085⟧b");
        QTest::newRow("line separator") << QStringLiteral("a\u2028b") << QStringLiteral("a⟦U+2028⟧b");
        // Without the marker this would look just like a plain "rm -rf".
        QTest::newRow("zero width space") << QStringLiteral("rm\u200B -rf") << QStringLiteral("rm⟦U+200B⟧ -rf");
        QTest::newRow("byte order mark") << QStringLiteral("\uFEFFls") << QStringLiteral("⟦U+FEFF⟧ls");
        QTest::newRow("right-to-left isolate") << QStringLiteral("a\u2067b") << QStringLiteral("a⟦U+2067⟧b");
        // Being right-to-left is no reason to escape a letter: only characters that cannot be seen
        // are written out.
        QTest::newRow("Arabic stays") << QStringLiteral("ملف.txt") << QStringLiteral("ملف.txt");
    }
    void hiddenCharactersShow()
    {
        QFETCH(QString, raw);
        QFETCH(QString, shown);
        QCOMPARE(visibleControls(raw, true), shown);
    }

    void fullCallText()
    {
        // Here the newline is both drawn as a symbol and kept as a line break, unlike on the
        // label, which has to stay on one line.
        const PendingCall shell = call("run_shell", "{'command':'a\\nb','cwd':'/w'}");
        QCOMPARE(approvalCallFullText(shell), QStringLiteral("run_shell\ncommand: a␊\nb\ncwd: /w"));
        QCOMPARE(approvalCallCopyText(shell), approvalCallFullText(shell));
        // The full text of an edit leaves its content out, while the text for copying adds it
        // under a heading of its own.
        const PendingCall edit = call("write_file", "{'path':'/a/b.txt','content':'body'}");
        QCOMPARE(approvalCallFullText(edit), QStringLiteral("write_file\npath: /a/b.txt"));
        QCOMPARE(approvalCallCopyText(edit), QStringLiteral("write_file\npath: /a/b.txt\ncontent:\nbody"));
    }

    void hidesDetail_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("args");
        QTest::addColumn<bool>("hides");
        // False when the label and the arguments line already tell everything. A working
        // directory, as in the next row, appears in neither and so counts as hidden.
        QTest::newRow("bare command") << "run_shell" << "{'command':'npm test'}" << false;
        QTest::newRow("command and cwd") << "run_shell" << "{'command':'npm test','cwd':'/w'}" << true;
        // The label says just "edit a.cpp", so the folder src is lost. At the top level, in the
        // next row, nothing is.
        QTest::newRow("edit in a folder") << "write_file" << "{'path':'src/a.cpp'}" << true;
        QTest::newRow("edit at the top") << "edit_file" << "{'file_path':'a.cpp'}" << false;
        QTest::newRow("edit with content") << "write_file" << "{'path':'a.cpp','content':'x'}" << true;
        // The plan itself does not count as hidden, but any argument beside it does.
        QTest::newRow("plan only") << "present_plan" << "{'plan':'# x'}" << false;
        QTest::newRow("plan with more") << "present_plan" << "{'plan':'# x','risk':'high'}" << true;
        // True even with nothing but a name, which is all that the label of a schedule shows.
        QTest::newRow("schedule") << "schedule_task" << "{'name':'n'}" << true;
        QTest::newRow("short arguments") << "fetch" << "{'url':'http://x'}" << false;
        // The address is longer than the 60 characters that the arguments line shows, so part of
        // it is cut.
        QTest::newRow("long argument")
            << "fetch" << "{'url':'http://xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx'}" << true;
    }
    void hidesDetail()
    {
        QFETCH(QString, name);
        QFETCH(QString, args);
        QFETCH(bool, hides);
        QCOMPARE(approvalCallHidesDetail(call(name.toUtf8().constData(), args.toUtf8().constData())), hides);
    }

    void editContent()
    {
        PendingCall c = call("write_file");
        // The content is cut at 8,000 characters, so the last 1,000 of these 9,000 are dropped.
        c.arguments.insert(QStringLiteral("content"), QString(9000, u'q'));
        QCOMPARE(approvalEditContent(c).size(), 8000);
        // Content that is not text, such as a number, gives an empty result, and so does a call
        // that is not an edit.
        QCOMPARE(approvalEditContent(call("write_file", "{'content':5}")), QString());
        QCOMPARE(approvalEditContent(call("run_shell", "{'content':'x'}")), QString());
    }

    void schedules_data()
    {
        QTest::addColumn<QString>("args");
        QTest::addColumn<QString>("words");
        // Case does not matter, and day names shorten to three letters. Missing time and
        // permission fall back to "Morning" and "Read and analyse".
        QTest::newRow("weekly days defaults") << "{'repeat':'Weekly','days':['Monday','wed']}"
                                              << "Weekly · Mon, Wed · Morning · Read and analyse";
        // A fixed moment replaces the time of day, so the default "Morning" is not added. The T
        // between date and time becomes a space.
        QTest::newRow("once") << "{'repeat':'once','at':'2026-03-01T09:30','may':'external_send'}"
                              << "Once · 2026-03-01 09:30 · Send outside this box";
        // The interval takes the place of the time of day, so "Morning" does not appear here
        // either.
        QTest::newRow("monitoring") << "{'repeat':'monitoring','every_hours':6}"
                                    << "Monitoring · Check every 6 hours · Read and analyse";
        QTest::newRow("monthly") << "{'repeat':'monthly','day_of_month':15,'time':'NIGHT','may':'internal_write'}"
                                 << "Monthly · day 15 · Night · Write inside this box";
        // Values without a translation pass through as written, capitals included, so the user
        // still sees what was asked for.
        QTest::newRow("unknown values unchanged") << "{'repeat':'Hourly','time':'dawn','may':'anything'}"
                                                  << "Hourly · dawn · anything";
        QTest::newRow("nothing") << "{}" << "Morning · Read and analyse";
    }
    void schedules()
    {
        QFETCH(QString, args);
        QFETCH(QString, words);
        QCOMPARE(scheduleWords(jsonObject(args.toUtf8().constData())), words);
    }

    void alwaysAllow()
    {
        PendingCall a = call("run_shell");
        // This call describes its permission as an object and the next one as a ready label. Both
        // come to "changes in /etc", which must then be listed once.
        a.alwaysKinds = {jsonObject("{'code':'outside_dir','folder':'/etc'}")};
        PendingCall b = call("run_shell");
        b.alwaysLabel = QStringLiteral("changes in /etc");
        PendingCall c = call("run_shell");
        c.alwaysLabel = QStringLiteral("network access");
        PendingCall d = call("run_shell");
        // An empty label adds nothing, not even a separator.
        d.alwaysLabel = QString();
        PendingApproval ap = approvalOf({a, b, c, d});
        QCOMPARE(alwaysAllowHintText(ap), QStringLiteral("changes in /etc; network access"));

        HeldCard held = card("x");
        // The offer needs both the card's permission and at least one pending call. The steps
        // below take away one of them at a time.
        held.allowAlways = true;
        ap.card = held;
        QVERIFY(approvalOffersAlways(ap));
        ap.pending.clear();
        QVERIFY(!approvalOffersAlways(ap));
        ap.card->allowAlways = false;
        ap.pending = {a};
        QVERIFY(!approvalOffersAlways(ap));
    }

    void callKeys()
    {
        PendingCall c = call("run_shell");
        // The name serves as the key only while the call has no id.
        QCOMPARE(approvalCallKey(c), QStringLiteral("run_shell"));
        c.id = QStringLiteral("c7");
        QCOMPARE(approvalCallKey(c), QStringLiteral("c7"));
    }

    void replies_data()
    {
        QTest::addColumn<bool>("multi");
        QTest::addColumn<QStringList>("picked");
        QTest::addColumn<QString>("other");
        QTest::addColumn<QStringList>("choice");  // empty with empty ownAnswer: no reply
        QTest::addColumn<QString>("ownAnswer");
        QTest::newRow("nothing") << false << QStringList{} << "" << QStringList{} << "";
        QTest::newRow("blanks only") << false << QStringList{} << "  \n " << QStringList{} << "";
        QTest::newRow("blanks keep picks") << false << QStringList{"B"} << "   " << QStringList{"B"} << "";
        // Typed text wins over picked options, and the blanks around it are removed.
        QTest::newRow("typed wins") << true << QStringList{"A"} << " maybe " << QStringList{} << "maybe";
        // Picks are put back into the order of the options, so the order of tapping does not show
        // in the reply.
        QTest::newRow("options order") << true << QStringList{"C", "A"} << "" << QStringList{"A", "C"} << "";
        QTest::newRow("unknown label dropped") << true << QStringList{"Z", "B"} << "" << QStringList{"B"} << "";
        // Once the unknown label is dropped nothing is left, which counts as no reply and not as
        // an empty choice.
        QTest::newRow("only unknown labels") << true << QStringList{"Z"} << "" << QStringList{} << "";
    }
    void replies()
    {
        QFETCH(bool, multi);
        QFETCH(QStringList, picked);
        QFETCH(QString, other);
        QFETCH(QStringList, choice);
        QFETCH(QString, ownAnswer);
        const auto reply = replyOf(question(multi), picked, other);
        // Both expected columns empty stand for "no reply at all".
        if (choice.isEmpty() && ownAnswer.isEmpty()) {
            QVERIFY(!reply);
            return;
        }
        QVERIFY(reply);
        // A reply holds either typed text or a choice, so each branch also checks that the other
        // field is unset.
        if (!ownAnswer.isEmpty()) {
            QCOMPARE(reply->other, std::optional<QString>(ownAnswer));
            QVERIFY(!reply->choice);
        } else {
            QCOMPARE(reply->choice, std::optional<QStringList>(choice));
            QVERIFY(!reply->other);
        }
    }

    void taps()
    {
        const PendingQuestion single = question(false);
        // Each tap returns the new selection, which has to be passed in again for the next one.
        // With a single choice B replaces A, and tapping B again keeps it.
        QStringList p = pickedAfter(single, {}, QStringLiteral("A"));
        p = pickedAfter(single, p, QStringLiteral("B"));
        QCOMPARE(p, QStringList{QStringLiteral("B")});
        QCOMPARE(pickedAfter(single, p, QStringLiteral("B")), QStringList{QStringLiteral("B")});

        const PendingQuestion multi = question(true);
        QStringList m;
        // With several choices a tap toggles: A gives {A}, C gives {A, C}, and the second A leaves
        // {C}.
        for (const char *l : {"A", "C", "A"}) m = pickedAfter(multi, m, QString::fromLatin1(l));
        QCOMPARE(m, QStringList{QStringLiteral("C")});
    }
};

QTEST_GUILESS_MAIN(TestApprovalTexts)
#include "tst_approval_texts.moc"

// The run wire model: strict and lenient readers, the run request's body.

#include "core/models.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

using namespace qv;

namespace {

// Text that does not parse gives an empty object without an error, so a typing mistake in a
// literal shows up as missing members and not as a parse failure.
QJsonObject obj(const char *json) { return QJsonDocument::fromJson(QByteArray(json)).object(); }

// Tells whether f throws JsonTypeError. An exception of another type is not caught here and leaves
// the helper, so it cannot pass for the expected refusal.
template <typename F>
bool throwsTypeError(F f)
{
    try {
        f();
    } catch (const json::JsonTypeError &) {
        return true;
    }
    return false;
}

}  // namespace

// Covers both directions of the wire model: request bodies, checked as bytes where the order
// counts, and answers read from JSON. The readers mix two rules. Strict members throw on a wrong
// type and treat null as absent, while lenient ones turn a wrong type into a default or skip it.
class TestModels : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void clientCapsReplaceAndCopy()
    {
        const QJsonObject ctx{{"cwd", "/w"}, {"client_caps", QJsonArray{"old"}}};
        const QJsonObject out = withClientCaps(ctx);
        // The old list is replaced, not extended, and the order of the capabilities is part of the
        // comparison.
        QCOMPARE(out.value("client_caps").toArray(),
                 (QJsonArray{"resume_v1", "redelivery_v1", "privileged_ask_v1", "ask_user_v1", "approval_mode_v1",
                             "outside_write_v1"}));
        QCOMPARE(out.value("cwd").toString(), QString("/w"));
        // The context passed in must stay as it was, because the function works on a copy.
        QCOMPARE(ctx.value("client_caps").toArray(), QJsonArray{"old"});
        // Size, first and last entry pin the list roughly; adding a tool means changing the count
        // here.
        QCOMPARE(clientMachineTools().size(), 18);
        QCOMPARE(clientMachineTools().first(), QString("read_file"));
        QCOMPARE(clientMachineTools().last(), QString("save_document"));
        QCOMPARE(clientOs().value_or(""), QString("linux"));
    }

    void requestBodyMinimal()
    {
        AgentLoopRequest r;
        r.message = "hi";
        r.approvalMode = "ask";
        r.clientMachineTools = clientMachineTools();
        r.clientTurnId = "ct-0123456789abcdef";
        // A list that is set but empty must be left out of the body just like one that was never
        // set, which the loop below checks for images.
        r.images = QStringList{};
        const QByteArray body = r.toOrderedJson().toJson();
        // No context was set, yet the body has one: the capabilities are always added to it.
        QVERIFY(body.startsWith(R"({"message":"hi","context":{"client_caps":[)"));
        // QJsonObject sorts its keys, so this form serves only to look members up; the order is
        // checked on the bytes of the ordered form.
        const QJsonObject o = r.toJson();
        for (const char *absent : {"model", "parent_turn_id", "images", "client_tool_schemas", "conversation_start"})
            QVERIFY2(!o.contains(absent), absent);
        QCOMPARE(o.value("client_tools"), QJsonValue(true));
        QCOMPARE(o.value("client_os").toString(), QString("linux"));
        // False flags are sent explicitly, unlike the optional members above, which disappear when
        // they have no value.
        QCOMPARE(o.value("verbose"), QJsonValue(false));
        QCOMPARE(o.value("supervisor_mode"), QJsonValue(false));
    }

    // The context's members go out in the order the appliance reads them, whatever
    // order they were put in; others follow, and the capabilities come last, once.
    void requestContextInOrder()
    {
        AgentLoopRequest r;
        r.message = "m";
        // The order written here is lost as soon as the object is built, since QJsonObject keeps
        // its keys sorted. The writer therefore has to apply its own order: cwd goes first
        // although cap_enforcement sorts before it, and the unknown zz_extra comes after the known
        // members.
        r.context = {{"project_rules", "tabs"}, {"turn_origin", "typed"}, {"zz_extra", 1},
                     {"conversation_id", "c-1"}, {"client_caps", "stale"}, {"cwd", "/w"},
                     {"cap_enforcement", true},  {"project_key", "git:0123"}};
        const QByteArray body = r.toOrderedJson().toJson();
        const QByteArray expected =
            R"("context":{"cwd":"/w","cap_enforcement":true,"conversation_id":"c-1","turn_origin":"typed",)"
            R"("project_key":"git:0123","project_rules":"tabs","zz_extra":1,"client_caps":["resume_v1",)";
        // On a failure the whole body is printed, because a plain contains check would not show
        // which member is out of place.
        QVERIFY2(body.contains(expected), body.constData());
        // The stale capabilities from the context must be replaced, not written a second time
        // beside the new ones.
        QCOMPARE(body.count("client_caps"), 1);
    }

    // Sets the optional members too, so that the place of each key in the body can be checked.
    void requestBodyFullInOrder()
    {
        AgentLoopRequest r;
        r.message = "m";
        r.context = {{"cwd", "/w"}};
        r.approvalMode = "auto";
        r.verbose = true;
        r.model = "qwen";
        r.clientMachineTools = {"read_file"};
        r.clientToolSchemas = {QJsonObject{{"name", "net"}}};
        r.images = QStringList{"data:image/png;base64,AA=="};
        r.supervisorMode = true;
        r.clientTurnId = "ct-1";
        r.parentTurnId = "t-0";
        r.conversationStart = true;
        const QString body = QString::fromUtf8(r.toOrderedJson().toJson());
        const QStringList keys{"\"message\"", "\"context\"", "\"approval_mode\"", "\"verbose\"", "\"model\"",
                               "\"client_tools\"", "\"client_machine_tools\"", "\"client_tool_schemas\"",
                               "\"images\"", "\"supervisor_mode\"", "\"client_turn_id\"", "\"parent_turn_id\"",
                               "\"conversation_start\"", "\"client_os\""};
        // Starting at -1 also catches a first key that is missing: indexOf then gives -1, which is
        // not greater than -1.
        qsizetype last = -1;
        for (const QString &k : keys) {
            // The quotes and the colon make this match a whole key. Without the closing quote a
            // search for client_tool would also hit longer names, and without the colon a text
            // value could match.
            const qsizetype at = body.indexOf(k + ":");
            QVERIFY2(at > last, qPrintable(k));
            last = at;
        }
    }

    void finalPayload_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("fails");
        QTest::newRow("answer a number") << QByteArray(R"({"answer":3})") << true;
        QTest::newRow("success text") << QByteArray(R"({"success":"true"})") << true;
        QTest::newRow("stop reason list") << QByteArray(R"({"stop_reason":[]})") << true;
        // An integer member refuses 1.5 but accepts 3.0 in the next row, as the value counts and
        // not the way it is written.
        QTest::newRow("iterations fraction") << QByteArray(R"({"iterations":1.5})") << true;
        QTest::newRow("iterations whole float") << QByteArray(R"({"iterations":3.0})") << false;
        QTest::newRow("approval not object") << QByteArray(R"({"pending_approval":[]})") << true;
        QTest::newRow("tools not object") << QByteArray(R"({"pending_client_tools":"x"})") << true;
        // Strictness reaches into nested lists: one bad entry fails the whole payload instead of
        // being skipped.
        QTest::newRow("call entry not object") << QByteArray(R"({"pending_client_tools":{"calls":[1]}})") << true;
        QTest::newRow("call name number") << QByteArray(R"({"pending_client_tools":{"calls":[{"name":1}]}})") << true;
        QTest::newRow("call cap text") << QByteArray(R"({"pending_approval":{"pending":[{"cap":"x"}]}})") << true;
        QTest::newRow("cap signing text") << QByteArray(R"({"pending_client_tools":{"cap_signing":"yes"}})") << true;
        // Null is read as absent even for members that refuse other wrong types.
        QTest::newRow("null members are absent") << QByteArray(R"({"answer":null,"pending_approval":null})") << false;
        // The question is read leniently, so junk there leaves the rest of the payload usable.
        QTest::newRow("question junk never fails") << QByteArray(R"({"pending_question":5})") << false;
        QTest::newRow("lenient members") << QByteArray(R"({"trace":"x","sovereignty":1,"confidence":"high"})") << false;
    }
    void finalPayload()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, fails);
        const QJsonObject o = obj(json.constData());
        // The result is discarded, since only the throw matters; a payload that is accepted gives
        // false.
        QCOMPARE(throwsTypeError([&] { FinalPayload::fromJson(o); }), fails);
    }

    void finalPayloadLenientValues()
    {
        const FinalPayload p = FinalPayload::fromJson(obj(R"({
            "answer":"a","trace_cursor":2.5,"run_id":42,"verdict":true,"model_used":null,
            "trace":[{"a":1},2,"x"],"confidence":0.75,"mentor_consulted":"true","mentor_model":7,
            "assistant_turn_id":5,"transcript":"t","final_reasoning":{"k":1},
            "announcements":[{"kind":"notice","payload":{"code":"x"}},{"kind":""},{"payload":1},3,
                             {"kind":"subagent:scout","payload":"p"}]})"));
        // A fractional cursor is not cut to 2 but falls back to -1; the last check of this test
        // shows a whole 7 being kept.
        QCOMPARE(p.traceCursor, qint64(-1));
        // Some text members accept other kinds and take their text form: 42, true and even null
        // become texts. The assistant turn id does not, and its 5 reads as empty.
        QCOMPARE(p.runId, QString("42"));
        QCOMPARE(p.verdict, QString("true"));
        QCOMPARE(p.modelUsed, QString("null"));
        QCOMPARE(p.success, false);
        // Of the three entries only the object is kept.
        QCOMPARE(p.trace.size(), 1);
        QCOMPARE(p.confidence.value(), 0.75);
        // The text "true" is not the boolean, so the flag stays false.
        QCOMPARE(p.mentorConsulted, false);
        QVERIFY(!p.mentorModel);
        QCOMPARE(p.assistantTurnId, QString());
        // An object where a text is expected is kept as compact JSON, so its content is not lost.
        QCOMPARE(p.finalReasoning, QString(R"({"k":1})"));
        const QList<LoopEvent> events = p.announcementEvents();
        // Five announcements go in. The one with an empty kind, the one without a kind and the
        // bare 3 are dropped, which leaves two in their original order.
        QCOMPARE(events.size(), 2);
        QCOMPARE(events[0].kind(), LoopKind::notice);
        QCOMPARE(events[1].kind(), LoopKind::subagent);
        // The part of the kind after the colon is the name: subagent:scout gives the kind subagent
        // and the name scout.
        QCOMPARE(events[1].subagentName(), QString("scout"));
        QCOMPARE(FinalPayload::fromJson(obj(R"({"trace_cursor":7})")).traceCursor, qint64(7));
    }

    void pendingCalls_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("mayAlways");
        // The rows from here on vary one member at a time around this accepted call, so a false
        // result points to the member that caused it.
        QTest::newRow("outside always") << QByteArray(R"({"name":"read_file","hold_kind":"outside","allow_always":true})") << true;
        QTest::newRow("read only always") << QByteArray(R"({"name":"x","hold_kind":"read_only","allow_always":true})") << true;
        // A plan is never offered for always, even though its hold kind and flag would allow it.
        QTest::newRow("present plan") << QByteArray(R"({"name":"present_plan","hold_kind":"outside","allow_always":true})") << false;
        QTest::newRow("not offered") << QByteArray(R"({"name":"x","hold_kind":"outside","allow_always":false})") << false;
        // The offer has to be a real boolean; the text "true" does not grant it.
        QTest::newRow("offered as text") << QByteArray(R"({"name":"x","hold_kind":"outside","allow_always":"true"})") << false;
        QTest::newRow("privileged") << QByteArray(R"({"name":"x","hold_kind":"outside","allow_always":true,"privileged":"root"})") << false;
        QTest::newRow("step up") << QByteArray(R"({"name":"x","hold_kind":"outside","allow_always":true,"step_up":"why"})") << false;
        // A step-up text of blanks counts as none, so it does not take the offer away as the row
        // above does.
        QTest::newRow("blank step up ignored") << QByteArray(R"({"name":"x","hold_kind":"outside","allow_always":true,"step_up":"  "})") << true;
        QTest::newRow("other hold") << QByteArray(R"({"name":"x","hold_kind":"write","allow_always":true})") << false;
    }
    void pendingCalls()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, mayAlways);
        QCOMPARE(PendingCall::fromJson(obj(json.constData())).mayAllowAlways(), mayAlways);
    }

    void pendingCallFields()
    {
        const PendingCall off = PendingCall::fromJson(
            obj(R"({"id":"c1","allow_always":false,"always_label":"L","always_kinds":[{"k":1}],"reason":"  r ",
                    "outside_approved":["/a",3],"hold_kind":"","reason_code":"","outside":{"p":1},"how":5})"));
        // The label and the kinds belong to the offer, so they are dropped when allow_always is
        // false, though both were sent.
        QVERIFY(!off.alwaysLabel);
        QVERIFY(off.alwaysKinds.isEmpty());
        // The reason keeps its blanks, while the always label further down is trimmed.
        QCOMPARE(off.reason.value(), QString("  r "));
        // The number in the list is skipped and does not fail the call.
        QCOMPARE(off.outsideApproved, QStringList{"/a"});
        // An empty text reads as absent here, so callers need not test for both.
        QVERIFY(!off.holdKind);
        QVERIFY(!off.reasonCode);
        QVERIFY(off.outside);
        QCOMPARE(off.id.value(), QString("c1"));
        const PendingCall on = PendingCall::fromJson(
            obj(R"({"allow_always":true,"always_label":"  L  ","always_kinds":[{"k":1},2]})"));
        QCOMPARE(on.alwaysLabel.value(), QString("L"));
        QCOMPARE(on.alwaysKinds.size(), 1);
        QVERIFY(!on.id);
        // The id, the arguments and the signature are strict: a wrong type throws, where how in
        // the first call above is let through with a 5.
        QVERIFY(throwsTypeError([] { PendingCall::fromJson(obj(R"({"id":5})")); }));
        QVERIFY(throwsTypeError([] { PendingCall::fromJson(obj(R"({"arguments":[]})")); }));
        QVERIFY(throwsTypeError([] { PendingCall::fromJson(obj(R"({"cap_sig":{}})")); }));
    }

    void pendingApproval()
    {
        const PendingApproval blank = PendingApproval::fromJson(obj(R"({"step_up":{"reason":"   "}})"));
        // A step-up reason made of blanks is absent, but one with text keeps its surrounding
        // blanks, as " sudo " shows.
        QVERIFY(!blank.stepUpReason);
        const PendingApproval a = PendingApproval::fromJson(obj(R"({"approval_id":"a1","privileged":true,
            "step_up":{"reason":" sudo "},"card":{"title":"T","files":3.9,"hint":5,"allow_always":true},
            "pending":[{"name":"x","hold_kind":"outside","allow_always":true}]})"));
        QCOMPARE(a.stepUpReason.value(), QString(" sudo "));
        // The file count is cut toward zero, from 3.9 to 3, and a hint of the wrong type becomes
        // empty instead of failing the card.
        QCOMPARE(a.card->files, qint64(3));
        QCOMPARE(a.card->hint, QString());
        QVERIFY(a.card->allowAlways);
        // The offer holds for a privileged approval with a call that may be allowed always. The
        // two checks below show that being privileged without calls is not enough, nor is such a
        // call when privileged is false.
        QVERIFY(a.localRuleOffersAlways());
        QVERIFY(!PendingApproval::fromJson(obj(R"({"privileged":true})")).localRuleOffersAlways());
        QVERIFY(!PendingApproval::fromJson(obj(R"({"privileged":false,"pending":[{"name":"x","hold_kind":"outside","allow_always":true}]})"))
                     .localRuleOffersAlways());
        // A card that is not an object gives no card and does not throw, unlike the approval's own
        // id and pending list.
        QVERIFY(!HeldCard::fromJson(QJsonValue("card")));
        QVERIFY(throwsTypeError([] { PendingApproval::fromJson(obj(R"({"approval_id":1})")); }));
        QVERIFY(throwsTypeError([] { PendingApproval::fromJson(obj(R"({"pending":{}})")); }));
    }

    void questions_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<int>("options");  // -1: no question
        QTest::newRow("two options") << QByteArray(R"({"request_id":"r","question_id":"q","options":[{"label":"a"},{"label":"b","description":"d"}]})") << 2;
        // The empty label does not count, which leaves one option, and no question is made from
        // that.
        QTest::newRow("one empty label") << QByteArray(R"({"request_id":"r","question_id":"q","options":[{"label":"a"},{"label":""}]})") << -1;
        // The number and the option whose label is a number are passed over; the two good ones
        // still make a question.
        QTest::newRow("junk entries skipped") << QByteArray(R"({"request_id":"r","question_id":"q","options":[1,{"label":3},{"label":"a"},{"label":"b"}]})") << 2;
        QTest::newRow("missing question id") << QByteArray(R"({"request_id":"r","options":[{"label":"a"},{"label":"b"}]})") << -1;
        QTest::newRow("options not a list") << QByteArray(R"({"request_id":"r","question_id":"q","options":{}})") << -1;
    }
    void questions()
    {
        QFETCH(QByteArray, json);
        QFETCH(int, options);
        const auto q = PendingQuestion::fromJson(obj(json.constData()));
        // An absent question is mapped to -1, which no real option count can be, so both outcomes
        // fit in one column.
        QCOMPARE(q ? int(q->options.size()) : -1, options);
        QVERIFY(!PendingQuestion::fromJson(QJsonValue(3)));
    }

    void clientToolRequest()
    {
        const ClientToolRequest r = ClientToolRequest::fromJson(obj(R"({"request_id":"r1","cap_signing":false,"approval_mode":3,"calls":[{"name":"read_file"}]})"));
        QCOMPARE(r.requestId, QString("r1"));
        // The value is optional and a false that was sent must stay distinct from nothing sent,
        // which the last check of this test covers.
        QCOMPARE(r.capSigning.value(), false);
        // A mode of the wrong type is dropped, so the request is still usable.
        QVERIFY(!r.approvalMode);
        QCOMPARE(r.calls.size(), 1);
        QVERIFY(!ClientToolRequest::fromJson(QJsonObject()).capSigning);
    }

    void signIn_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("outcome");  // "token", "mfa" or "fails"
        QTest::newRow("token") << QByteArray(R"({"access_token":"t","user_id":"u","expires_in":3600})") << "token";
        QTest::newRow("mfa") << QByteArray(R"({"mfa_required":true,"mfa_token":"m","enrol":true,"username":"x"})") << "mfa";
        // Only a boolean true leads to the second-factor branch; the text is ignored and the
        // answer is read as a token.
        QTest::newRow("mfa required text is a token answer") << QByteArray(R"({"mfa_required":"true","access_token":"t"})") << "token";
        QTest::newRow("user id number") << QByteArray(R"({"access_token":"t","user_id":5})") << "fails";
        QTest::newRow("token type number") << QByteArray(R"({"access_token":"t","token_type":1})") << "fails";
        QTest::newRow("expires fraction") << QByteArray(R"({"access_token":"t","expires_in":1.5})") << "fails";
        // Both branches read their own members strictly, so a wrong type fails the sign-in instead
        // of giving a half-filled result.
        QTest::newRow("mfa token number") << QByteArray(R"({"mfa_required":true,"mfa_token":1})") << "fails";
        QTest::newRow("mfa detail list") << QByteArray(R"({"mfa_required":true,"detail":[]})") << "fails";
    }
    void signIn()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, outcome);
        const QJsonObject o = obj(json.constData());
        if (outcome == "fails") {
            QVERIFY(throwsTypeError([&] { LoginResult::fromJson(o); }));
            // There is no result to look at for a refused answer, and parsing again below would
            // throw out of the test.
            return;
        }
        const LoginResult r = LoginResult::fromJson(o);
        // Together the two checks demand that exactly one side is set for an accepted answer.
        QCOMPARE(bool(r.token), outcome == "token");
        QCOMPARE(bool(r.mfa), outcome == "mfa");
    }

    void adminUsers()
    {
        const AdminUser u = AdminUser::fromJson(obj(R"({"id":"1","username":"a","created_at":null})"));
        // An answer without a role gets the plain user role, and one without locked counts as not
        // locked.
        QCOMPARE(u.role, QString("user"));
        QCOMPARE(u.locked, false);
        QVERIFY(throwsTypeError([] { AdminUser::fromJson(obj(R"({"locked":"no"})")); }));
        QVERIFY(throwsTypeError([] { AdminUser::fromJson(obj(R"({"last_login":5})")); }));
        QVERIFY(isAdminCapable("admin"));
        QVERIFY(isAdminCapable("super_admin"));
        // The comparison is case-sensitive, so a role spelled differently gives no admin rights.
        QVERIFY(!isAdminCapable("Admin"));
        QVERIFY(!isAdminCapable("user"));
    }
};

QTEST_GUILESS_MAIN(TestModels)
#include "tst_models.moc"

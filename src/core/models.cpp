/*
 * Builds the body of a run request and turns the appliance's JSON answers into records. Outgoing,
 * a request becomes an ordered object, since a peer may read its members in order. Incoming, each
 * record's reader mixes strict lookups, whose JsonTypeError passes up uncaught and fails the
 * outermost record, with lenient ones that settle for a default. Next to the parsed object, the
 * readers of a run's result pass down a view of the JSON text it came from, narrowed at each
 * level, until a call copies the text of its own arguments. The small predicates on calls and
 * approvals then work from the fields these readers filled.
 */
#include "core/models.h"

#include "core/json_written.h"

#include <cmath>

namespace qv {

using namespace json;

namespace {

QJsonArray toArray(const QStringList &list)
{
    QJsonArray a;
    for (const QString &s : list) a.append(s);
    return a;
}

QJsonArray toArray(const QList<QJsonObject> &list)
{
    QJsonArray a;
    for (const QJsonObject &o : list) a.append(o);
    return a;
}

// nonBlankStr rejects blank text but hands back the rest untrimmed, so the trimming is done here:
// "  Always " gives "Always", and "   " gives none.
std::optional<QString> trimmedNonBlank(const QJsonObject &o, const QString &key)
{
    if (auto s = nonBlankStr(o, key)) return s->trimmed();
    return std::nullopt;
}

// The text of a member when the object's text is known, else empty.
QByteArrayView textOf(QByteArrayView objectText, const QString &key)
{
    // An empty view stands both for text that was not given and for a member that was not found.
    // The result points into the caller's buffer, so it must not outlive that buffer.
    if (objectText.isEmpty()) return {};
    return memberText(objectText, key).value_or(QByteArrayView());
}

// Reads a list of calls and pairs each with its own written text by position. An entry that is not
// an object throws, which keeps the indexes of the two lists aligned.
QList<PendingCall> strictCalls(const QJsonObject &o, const QString &key, QByteArrayView objectText)
{
    const QList<QJsonObject> calls = strictObjectList(o, key);
    QList<QByteArrayView> texts = entryTexts(textOf(objectText, key));
    // When the counts differ, positions no longer prove which text belongs to which call. All
    // texts are dropped then, as a call without text is better than one carrying another call's
    // arguments.
    if (texts.size() != calls.size()) texts.clear();
    QList<PendingCall> out;
    // value(i) gives an empty view past the end, so this also works after the texts were cleared;
    // at(i) would not.
    for (qsizetype i = 0; i < calls.size(); ++i) out.append(PendingCall::fromJson(calls.at(i), texts.value(i)));
    return out;
}

}  // namespace

const QStringList &clientCaps()
{
    static const QStringList caps{QStringLiteral("resume_v1"),         QStringLiteral("redelivery_v1"),
                                  QStringLiteral("privileged_ask_v1"), QStringLiteral("ask_user_v1"),
                                  QStringLiteral("approval_mode_v1"),  QStringLiteral("outside_write_v1")};
    return caps;
}

QJsonObject withClientCaps(const QJsonObject &context)
{
    // The insert changes the copy alone, and replaces any "client_caps" the context already held.
    QJsonObject copy = context;
    copy.insert(QStringLiteral("client_caps"), toArray(clientCaps()));
    return copy;
}

namespace {

// The run's context as the appliance reads it: the working folder, the capability
// enforcement, the conversation, the turn's origin, the project key and the
// project rules in this order, any other member after them (by name), and the
// capabilities last.
OrderedObject orderedContext(const QJsonObject &context)
{
    static const QStringList leading{QStringLiteral("cwd"),          QStringLiteral("cap_enforcement"),
                                     QStringLiteral("conversation_id"), QStringLiteral("turn_origin"),
                                     QStringLiteral("project_key"),  QStringLiteral("project_rules")};
    const QString caps = QStringLiteral("client_caps");
    OrderedObject o;
    for (const QString &key : leading)
        if (context.contains(key)) o.insert(key, context.value(key));
    // QJsonObject iterates in key order, which gives the remaining members their order by name.
    // "client_caps" is skipped because it is written last.
    for (auto it = context.begin(); it != context.end(); ++it)
        if (!leading.contains(it.key()) && it.key() != caps) o.insert(it.key(), it.value());
    // The list comes from clientCaps(), whatever the context held under this key, so a caller need
    // not have used withClientCaps first.
    o.insert(caps, toArray(clientCaps()));
    return o;
}

}  // namespace

const QStringList &clientMachineTools()
{
    static const QStringList tools{
        QStringLiteral("read_file"),   QStringLiteral("list_dir"),     QStringLiteral("search_files"),
        QStringLiteral("write_file"),  QStringLiteral("apply_patch"),  QStringLiteral("run_shell"),
        QStringLiteral("db_query"),    QStringLiteral("find_files"),   QStringLiteral("move_file"),
        QStringLiteral("delete_file"), QStringLiteral("git_status"),   QStringLiteral("git_diff"),
        QStringLiteral("git_commit"),  QStringLiteral("git_log"),      QStringLiteral("git_branch"),
        QStringLiteral("git_checkout"), QStringLiteral("run_tests"),   QStringLiteral("save_document")};
    return tools;
}

// The choice is made when the program is built. On another platform the answer is none, and the
// request then goes out without "client_os".
std::optional<QString> clientOs()
{
#if defined(Q_OS_WIN)
    return QStringLiteral("windows");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("macos");
#elif defined(Q_OS_LINUX)
    return QStringLiteral("linux");
#else
    return std::nullopt;
#endif
}

// --- AgentLoopRequest -------------------------------------------------------------

OrderedObject AgentLoopRequest::toOrderedJson() const
{
    // The order of the inserts is the order on the wire, so moving one changes the body. Switches
    // such as "verbose" are written even when false, while optional members are left out when
    // unset.
    OrderedObject o;
    o.insert(QStringLiteral("message"), message);
    o.insert(QStringLiteral("context"), orderedContext(context));
    o.insert(QStringLiteral("approval_mode"), approvalMode);
    o.insert(QStringLiteral("verbose"), verbose);
    if (model) o.insert(QStringLiteral("model"), *model);
    o.insert(QStringLiteral("client_tools"), true);
    // Inside this method the name means the request's own field, which hides the free function
    // clientMachineTools(). The tools sent are those the request carries, and an empty list is
    // still written.
    o.insert(QStringLiteral("client_machine_tools"), toArray(clientMachineTools));
    if (!clientToolSchemas.isEmpty()) o.insert(QStringLiteral("client_tool_schemas"), toArray(clientToolSchemas));
    // No images and an empty list of images look the same on the wire: the member is absent.
    if (images && !images->isEmpty()) o.insert(QStringLiteral("images"), toArray(*images));
    o.insert(QStringLiteral("supervisor_mode"), supervisorMode);
    o.insert(QStringLiteral("client_turn_id"), clientTurnId);
    if (parentTurnId) o.insert(QStringLiteral("parent_turn_id"), *parentTurnId);
    // Written only when true; a later turn leaves the member out instead of sending false.
    if (conversationStart) o.insert(QStringLiteral("conversation_start"), true);
    if (const auto os = clientOs()) o.insert(QStringLiteral("client_os"), *os);
    return o;
}

QJsonObject AgentLoopRequest::toJson() const { return toOrderedJson().toObject(); }

// --- held calls ---------------------------------------------------------------------

std::optional<HeldCard> HeldCard::fromJson(const QJsonValue &value)
{
    if (!value.isObject()) return std::nullopt;
    const QJsonObject o = value.toObject();
    HeldCard c;
    c.title = str(o, QStringLiteral("title"));
    const QJsonValue files = o.value(QStringLiteral("files"));
    if (files.isDouble()) {
        // The fraction is cut towards zero, so 3.7 counts as 3. The limit lies just below 2^53 and
        // far inside the range of qint64, so the cast is well defined; a number beyond it leaves
        // files at 0.
        const double d = std::trunc(files.toDouble());
        if (std::isfinite(d) && std::fabs(d) < 9.0e15) c.files = static_cast<qint64>(d);
    }
    c.hint = str(o, QStringLiteral("hint"));
    c.allowAlways = flag(o, QStringLiteral("allow_always"));
    return c;
}

// A wrong type in id, name, arguments, cap or cap_sig throws, while the remaining members fall
// back. A missing name does not throw: it reads as empty text.
PendingCall PendingCall::fromJson(const QJsonObject &o, QByteArrayView text)
{
    PendingCall c;
    c.id = strictOptStr(o, QStringLiteral("id"));
    c.name = strictStr(o, QStringLiteral("name"));
    c.arguments = strictOptObject(o, QStringLiteral("arguments")).value_or(QJsonObject());
    // The text is kept only for a real object, so null arguments leave it empty just as missing
    // ones do. It is copied because the view ends with the caller's buffer, while the call may
    // live on.
    if (o.value(QStringLiteral("arguments")).isObject())
        c.argumentsText = textOf(text, QStringLiteral("arguments")).toByteArray();
    c.cap = strictOptObject(o, QStringLiteral("cap"));
    c.capSig = strictOptStr(o, QStringLiteral("cap_sig"));
    c.capUnsigned = flag(o, QStringLiteral("cap_unsigned"));
    c.redelivery = flag(o, QStringLiteral("redelivery"));
    // Unlike the nonEmptyStr members, an empty text here still counts as set, and mayAllowAlways
    // tests only whether it is set.
    c.privileged = optStr(o, QStringLiteral("privileged"));
    c.outsideApproved = textEntries(o, QStringLiteral("outside_approved"));
    c.reason = nonBlankStr(o, QStringLiteral("reason"));
    c.stepUp = nonBlankStr(o, QStringLiteral("step_up"));
    c.holdKind = nonEmptyStr(o, QStringLiteral("hold_kind"));
    c.allowAlways = flag(o, QStringLiteral("allow_always"));
    // Label and kinds are read only when the call offers the choice; otherwise they stay empty
    // even if the JSON has them.
    if (c.allowAlways) {
        c.alwaysLabel = trimmedNonBlank(o, QStringLiteral("always_label"));
        c.alwaysKinds = objectEntries(o, QStringLiteral("always_kinds"));
    }
    c.reasonCode = nonEmptyStr(o, QStringLiteral("reason_code"));
    c.request = nonEmptyStr(o, QStringLiteral("request"));
    c.outside = optObject(o, QStringLiteral("outside"));
    c.pattern = nonEmptyStr(o, QStringLiteral("pattern"));
    c.source = nonEmptyStr(o, QStringLiteral("source"));
    return c;
}

// For arguments written as {"n": 5.0} the result holds the text "5.0" under n, where the parsed
// object holds the whole number 5. Without kept text the arguments come back unchanged.
QJsonObject PendingCall::writtenArguments() const { return withWrittenNumbers(arguments, argumentsText); }

bool PendingCall::mayAllowAlways() const
{
    // A hold kind that is not set equals neither text, so it gives false. For example, an
    // "outside" hold on write_file with allowAlways passes, but the same call with a step-up
    // reason does not.
    return allowAlways && (holdKind == QLatin1String("read_only") || holdKind == QLatin1String("outside")) &&
           !privileged && !stepUp && name != QLatin1String("present_plan");
}

PendingApproval PendingApproval::fromJson(const QJsonObject &o, QByteArrayView text)
{
    PendingApproval a;
    a.approvalId = strictStr(o, QStringLiteral("approval_id"));
    a.pending = strictCalls(o, QStringLiteral("pending"), text);
    a.card = HeldCard::fromJson(o.value(QStringLiteral("card")));
    a.privileged = flag(o, QStringLiteral("privileged"));
    const QJsonValue stepUp = o.value(QStringLiteral("step_up"));
    // At this level step_up is an object with the reason inside, whereas a call has the reason as
    // plain text. Any other type leaves the reason unset without throwing.
    if (stepUp.isObject()) a.stepUpReason = nonBlankStr(stepUp.toObject(), QStringLiteral("reason"));
    return a;
}

bool PendingApproval::localRuleOffersAlways() const
{
    // The check for an empty list is needed because the loop below would otherwise answer true for
    // an approval without calls.
    if (!privileged || pending.isEmpty()) return false;
    // One call that may not be always allowed withdraws the offer for the whole approval.
    for (const PendingCall &c : pending)
        if (!c.mayAllowAlways()) return false;
    return true;
}

ClientToolRequest ClientToolRequest::fromJson(const QJsonObject &o, QByteArrayView text)
{
    ClientToolRequest r;
    r.requestId = strictStr(o, QStringLiteral("request_id"));
    r.calls = strictCalls(o, QStringLiteral("calls"), text);
    // Stays unset when the member is missing or null, so a reader can tell that apart from an
    // explicit false.
    r.capSigning = strictOptBool(o, QStringLiteral("cap_signing"));
    r.approvalMode = optStr(o, QStringLiteral("approval_mode"));
    return r;
}

std::optional<PendingQuestion> PendingQuestion::fromJson(const QJsonValue &value)
{
    if (!value.isObject()) return std::nullopt;
    const QJsonObject o = value.toObject();
    PendingQuestion q;
    const QJsonValue options = o.value(QStringLiteral("options"));
    if (options.isArray()) {
        for (const QJsonValue &e : options.toArray()) {
            if (!e.isObject()) continue;
            const QJsonObject opt = e.toObject();
            const auto label = nonEmptyStr(opt, QStringLiteral("label"));
            // An option without a label is dropped before the count below: three options with one
            // empty label leave two and pass, two with one empty label leave one and give no
            // question.
            if (!label) continue;
            q.options.append({*label, str(opt, QStringLiteral("description"))});
        }
    }
    q.requestId = str(o, QStringLiteral("request_id"));
    q.questionId = str(o, QStringLiteral("question_id"));
    q.question = str(o, QStringLiteral("question"));
    q.multiSelect = flag(o, QStringLiteral("multi_select"));
    if (q.requestId.isEmpty() || q.questionId.isEmpty() || q.options.size() < 2) return std::nullopt;
    return q;
}

// --- FinalPayload ---------------------------------------------------------------------

FinalPayload FinalPayload::fromJson(const QJsonObject &o, QByteArrayView text)
{
    // The text needs to live only during this call, since the calls copy what they keep.
    // "iterations" is read just for its type: the value is dropped, but a wrong type still fails
    // the payload.
    FinalPayload p;
    p.answer = strictStr(o, QStringLiteral("answer"));
    p.success = strictBool(o, QStringLiteral("success"));
    p.stopReason = strictStr(o, QStringLiteral("stop_reason"));
    (void)strictInt(o, QStringLiteral("iterations"));
    // A null or missing approval means none is pending. One that is present but has a wrong type
    // in a strict member fails the whole payload, as do the client tools below.
    if (auto a = strictOptObject(o, QStringLiteral("pending_approval")))
        p.pendingApproval = PendingApproval::fromJson(*a, textOf(text, QStringLiteral("pending_approval")));
    if (auto t = strictOptObject(o, QStringLiteral("pending_client_tools")))
        p.pendingClientTools = ClientToolRequest::fromJson(*t, textOf(text, QStringLiteral("pending_client_tools")));
    // A malformed question, by contrast, is dropped and the rest of the payload stays usable.
    p.pendingQuestion = PendingQuestion::fromJson(o.value(QStringLiteral("pending_question")));
    p.trace = objectEntries(o, QStringLiteral("trace"));
    // The fallback of -1 keeps a missing cursor distinct from a cursor at 0.
    p.traceCursor = integer(o, QStringLiteral("trace_cursor"), -1);
    p.finalReasoning = anyText(o, QStringLiteral("final_reasoning"));
    p.sovereignty = optObject(o, QStringLiteral("sovereignty"));
    p.verdict = anyText(o, QStringLiteral("verdict"));
    p.mentorConsulted = flag(o, QStringLiteral("mentor_consulted"));
    p.mentorModel = optStr(o, QStringLiteral("mentor_model"));
    p.modelUsed = anyText(o, QStringLiteral("model_used"));
    p.confidence = optNumber(o, QStringLiteral("confidence"));
    p.runId = anyText(o, QStringLiteral("run_id"));
    p.announcements = objectEntries(o, QStringLiteral("announcements"));
    p.assistantTurnId = str(o, QStringLiteral("assistant_turn_id"));
    p.transcript = str(o, QStringLiteral("transcript"));
    p.untakenFollowups = objectEntries(o, QStringLiteral("untaken_followups"));
    return p;
}

QList<LoopEvent> FinalPayload::announcementEvents() const
{
    QList<LoopEvent> out;
    for (const QJsonObject &a : announcements) {
        const auto kind = nonEmptyStr(a, QStringLiteral("kind"));
        // An announcement without a kind is skipped, so the result can be shorter than the list. A
        // missing payload is passed on as an undefined value.
        if (!kind) continue;
        out.append(loopEventFrom(*kind, a.value(QStringLiteral("payload"))));
    }
    return out;
}

// --- sign-in and administration ------------------------------------------------------

TokenResponse TokenResponse::fromJson(const QJsonObject &o)
{
    // Missing members do not throw, so accessToken can be empty after a successful read.
    // token_type and expires_in are checked for their type and then discarded.
    TokenResponse t;
    t.accessToken = strictStr(o, QStringLiteral("access_token"));
    (void)strictStr(o, QStringLiteral("token_type"), QStringLiteral("bearer"));
    t.userId = strictOptStr(o, QStringLiteral("user_id"));
    t.username = strictOptStr(o, QStringLiteral("username"));
    t.email = strictOptStr(o, QStringLiteral("email"));
    t.role = strictOptStr(o, QStringLiteral("role"));
    (void)strictInt(o, QStringLiteral("expires_in"));
    return t;
}

MfaChallenge MfaChallenge::fromJson(const QJsonObject &o)
{
    MfaChallenge m;
    m.mfaToken = strictStr(o, QStringLiteral("mfa_token"));
    m.enrol = flag(o, QStringLiteral("enrol"));
    m.username = strictStr(o, QStringLiteral("username"));
    (void)strictStr(o, QStringLiteral("detail"));
    return m;
}

LoginResult LoginResult::fromJson(const QJsonObject &o)
{
    LoginResult r;
    // Only the JSON value true selects the challenge; 1 or the text "true" leads to the token
    // branch. The object is flat, so both readers get the same one.
    if (flag(o, QStringLiteral("mfa_required"))) r.mfa = MfaChallenge::fromJson(o);
    else r.token = TokenResponse::fromJson(o);
    return r;
}

AdminUser AdminUser::fromJson(const QJsonObject &o)
{
    AdminUser u;
    u.id = strictStr(o, QStringLiteral("id"));
    u.username = strictStr(o, QStringLiteral("username"));
    u.email = strictStr(o, QStringLiteral("email"));
    // The default applies to a missing or null role; an empty text is kept as it is. The two times
    // read further down are only checked for their type.
    u.role = strictStr(o, QStringLiteral("role"), QStringLiteral("user"));
    u.locked = strictBool(o, QStringLiteral("locked"));
    (void)strictOptStr(o, QStringLiteral("created_at"));
    (void)strictOptStr(o, QStringLiteral("last_login"));
    return u;
}

bool isAdminCapable(const QString &role)
{
    // The match is exact and minds case: "Admin" gives false, as does an empty role.
    return role == QLatin1String("admin") || role == QLatin1String("super_admin");
}

}  // namespace qv

// The typed endpoint methods of the appliance client and the retrying round posts.

#include "core/api_client.h"

#include "core/answer_bounds.h"

#include <QJsonDocument>

namespace qv {

using namespace json;

namespace {

// An empty body (no value) and a body of another shape raise the same JsonTypeError. That is not
// an ApiException, so the handlers below that turn a 409 into an outcome let it pass to the
// caller.
QJsonObject answerObject(const std::optional<QJsonValue> &value)
{
    if (!value || !value->isObject()) throw JsonTypeError(QStringLiteral("the answer is not an object"));
    return value->toObject();
}

QJsonArray toArray(const QList<QJsonObject> &list)
{
    QJsonArray a;
    for (const QJsonObject &o : list) a.append(o);
    return a;
}

QJsonArray toArray(const QStringList &list)
{
    QJsonArray a;
    for (const QString &s : list) a.append(s);
    return a;
}

// Paths are joined here as plain text, so an id holding a slash or a question mark, put in raw,
// would change which endpoint is addressed. Each id or name placed in a path below goes through
// this step first.
QString seg(const QString &id) { return pathSegment(id); }

// A header that is absent gives none, while one that is present but empty gives an empty text.
// Latin-1 maps each byte to one character, so the decoding cannot fail.
std::optional<QString> headerText(const HttpAnswer &answer, const QByteArray &name)
{
    if (const auto h = answer.header(name)) return QString::fromLatin1(*h);
    return std::nullopt;
}

// The fields that close a reply to a paused round (an approval or an answer): how
// the next turn runs and what this client offers, in their order on the wire.
void insertClientTurnFields(OrderedObject &body, const QString &approvalMode, const QList<QJsonObject> &toolSchemas,
                            const std::optional<QString> &model, bool supervisorMode)
{
    // Used by approve and answer only. toolResult writes its own fields, as it sends neither
    // client_tools nor client_os and has another order; a field added here does not reach it.
    body.insert(QStringLiteral("approval_mode"), approvalMode);
    body.insert(QStringLiteral("client_tools"), true);
    body.insert(QStringLiteral("client_machine_tools"), toArray(clientMachineTools()));
    if (const auto os = clientOs()) body.insert(QStringLiteral("client_os"), *os);
    // Goes out even for an empty list, as [], whereas client_os and model are left out when there
    // is no value rather than sent as null.
    body.insert(QStringLiteral("client_tool_schemas"), toArray(toolSchemas));
    if (model) body.insert(QStringLiteral("model"), *model);
    body.insert(QStringLiteral("supervisor_mode"), supervisorMode);
}

void requireSignInToken(const std::optional<TokenResponse> &token)
{
    // A sign-in answer without a token passes, since login may end with none; only a token that is
    // there but empty is refused. The 200 is a fixed value, as post has already raised for an
    // error status by then. From mfaVerify the argument is always set, so its token is always
    // tested.
    if (token && token->accessToken.isEmpty())
        throw ApiException(200, QStringLiteral("the sign-in answer holds no access token"));
}

}  // namespace

bool modelIsOffered(const QJsonObject &m)
{
    // A cloud, network or router model is offered whatever its status and format, and an unknown
    // source is not offered. A local one needs a known format and must not be reported as missing:
    // gguf with no status is offered, gguf with status no_engine is not.
    const QString source = str(m, QStringLiteral("source"));
    if (source == QLatin1String("local")) {
        const QString status = str(m, QStringLiteral("status"));
        const QString fmt = str(m, QStringLiteral("fmt"));
        // The raw value is looked at besides its text so that only a real JSON string can rule a
        // model out; an absent status or one of another type leaves it offered.
        const QJsonValue st = m.value(QStringLiteral("status"));
        const bool missing = st.isString() && (status == QLatin1String("missing") || status == QLatin1String("no_engine"));
        return !missing && (fmt == QLatin1String("gguf") || fmt == QLatin1String("safetensors"));
    }
    return source == QLatin1String("cloud") || source == QLatin1String("network") || source == QLatin1String("router");
}

// --- sign-in and account -----------------------------------------------------------

QCoro::Task<LoginResult> ApiClient::login(QString username, QString password, std::optional<QString> domain)
{
    // The coroutine methods here take their parameters by value: these then live in the
    // coroutine's frame, while a reference could dangle once the caller has gone on after the
    // first co_await. The client itself must outlive the task, as the members are read after
    // suspensions too.
    QJsonObject body{{QStringLiteral("username"), username}, {QStringLiteral("password"), password}};
    // No domain and an empty domain are treated alike: the member is left out.
    if (domain && !domain->isEmpty()) body.insert(QStringLiteral("domain"), *domain);
    const auto value = co_await post(QStringLiteral("/api/auth/login"), body);
    LoginResult result = LoginResult::fromJson(answerObject(value));
    requireSignInToken(result.token);
    co_return result;
}

QCoro::Task<TokenResponse> ApiClient::mfaVerify(QString mfaToken, QString code)
{
    // An OrderedObject goes out in the order of the inserts, whereas a QJsonObject keeps its keys
    // sorted. Moving an insert therefore changes the bytes sent.
    OrderedObject body;
    body.insert(QStringLiteral("mfa_token"), mfaToken).insert(QStringLiteral("code"), code);
    const auto value = co_await postOrdered(QStringLiteral("/api/auth/mfa/verify"), body);
    TokenResponse token = TokenResponse::fromJson(answerObject(value));
    requireSignInToken(token);
    co_return token;
}

QCoro::Task<std::optional<QList<SignInDomain>>> ApiClient::listDomains()
{
    // Read whole, so bounded, as every answer.
    const std::optional<HttpAnswer> answer =
        co_await exchangeIfAnswered(network(), QByteArrayLiteral("GET"), m_session->request(QStringLiteral("/api/auth/domains")),
                                    0, requestLimits().answerBytes);
    if (!answer) co_return std::nullopt;
    // This goes round get because get raises for an error status. Anything up to 399 goes on to
    // the shape check below, where a body without a domains array ends as none as well.
    if (answer->status > 399) {
        noticeRefusal(*answer);
        co_return std::nullopt;
    }
    const std::optional<QJsonValue> value = parsedAnswerTextIfAny(answer->text().toUtf8());
    if (!value || !value->isObject() || !value->toObject().value(QStringLiteral("domains")).isArray())
        co_return std::nullopt;
    // From here on the result is a list, even an empty one: an answer whose entries are all
    // skipped gives an empty list, which callers can tell from none.
    QList<SignInDomain> out;
    for (const QJsonValue &e : value->toObject().value(QStringLiteral("domains")).toArray()) {
        if (!e.isObject()) continue;
        const QJsonObject o = e.toObject();
        const QJsonValue id = o.value(QStringLiteral("id"));
        // An entry without an id cannot be signed in to.
        if (!isPresent(id) || textForm(id).isEmpty()) continue;
        const QJsonValue name = o.value(QStringLiteral("name"));
        // An entry without a name is kept, with the literal text null as its name; only the id
        // decides whether an entry is dropped.
        out.append({textForm(id), name.isUndefined() ? QStringLiteral("null") : textForm(name)});
    }
    co_return out;
}

QCoro::Task<QJsonObject> ApiClient::me() { co_return answerObject(co_await get(QStringLiteral("/api/auth/me"))); }

QCoro::Task<QJsonObject> ApiClient::updateMe(AccountChanges changes)
{
    // Only the fields that are set go out, so the appliance can tell an untouched field from a
    // changed one. A field set to an empty text counts as set, and with no field set an empty
    // object is still sent.
    OrderedObject body;
    if (changes.email) body.insert(QStringLiteral("email"), *changes.email);
    if (changes.newPassword) body.insert(QStringLiteral("new_password"), *changes.newPassword);
    if (changes.currentPassword) body.insert(QStringLiteral("current_password"), *changes.currentPassword);
    co_return answerObject(co_await send(QByteArrayLiteral("PATCH"), QStringLiteral("/api/auth/me"), body.toJson()));
}

// --- user administration -------------------------------------------------------------

QCoro::Task<QList<AdminUser>> ApiClient::listUsers()
{
    const QJsonObject o = answerObject(co_await get(QStringLiteral("/api/admin/users")));
    QList<AdminUser> out;
    for (const QJsonObject &u : strictObjectList(o, QStringLiteral("users"))) out.append(AdminUser::fromJson(u));
    co_return out;
}

QCoro::Task<void> ApiClient::createUser(QString username, QString email, QString password, QString role)
{
    OrderedObject body;
    body.insert(QStringLiteral("username"), username)
        .insert(QStringLiteral("email"), email)
        .insert(QStringLiteral("password"), password)
        .insert(QStringLiteral("role"), role);
    // The answer's value is dropped, but the await is still needed: a failure of the request
    // surfaces there and reaches the caller.
    co_await postOrdered(QStringLiteral("/api/admin/users"), body);
}

QCoro::Task<void> ApiClient::deleteUser(QString id) { co_await del(QStringLiteral("/api/admin/users/") + seg(id)); }

QCoro::Task<void> ApiClient::resetUserPassword(QString id, QString newPassword)
{
    // With a single member the sorted order of a QJsonObject makes no difference, so the plain
    // verbs serve here and in the two methods below.
    const QJsonObject body{{QStringLiteral("new_password"), newPassword}};
    co_await post(QStringLiteral("/api/admin/users/") + seg(id) + QStringLiteral("/password"), body);
}

QCoro::Task<void> ApiClient::setUserLock(QString id, bool locked)
{
    const QJsonObject body{{QStringLiteral("locked"), locked}};
    co_await patch(QStringLiteral("/api/admin/users/") + seg(id) + QStringLiteral("/lock"), body);
}

QCoro::Task<void> ApiClient::setUserRole(QString id, QString role)
{
    const QJsonObject body{{QStringLiteral("role"), role}};
    co_await patch(QStringLiteral("/api/admin/users/") + seg(id) + QStringLiteral("/role"), body);
}

// --- scheduled tasks ---------------------------------------------------------------------

QCoro::Task<QJsonObject> ApiClient::listScheduled() { co_return answerObject(co_await get(QStringLiteral("/api/scheduled"))); }

QCoro::Task<ScheduledOutcome> ApiClient::createScheduled(OrderedObject task)
{
    try {
        const auto value = co_await postOrdered(QStringLiteral("/api/scheduled"), std::move(task));
        // Exactly one of the two fields is set in each outcome. An accepted answer that is not an
        // object leaves by JsonTypeError instead of becoming a refusal.
        co_return ScheduledOutcome{std::nullopt, answerObject(value)};
    } catch (const ApiException &e) {
        // Only these two statuses are an outcome; the bare throw passes the same exception on, so
        // a 401 or a 500 reaches the caller unchanged.
        if (e.status() != 409 && e.status() != 413) throw;
        co_return ScheduledOutcome{e.message(), std::nullopt};
    }
}

QCoro::Task<ScheduledOutcome> ApiClient::updateScheduled(QString id, OrderedObject changes)
{
    try {
        const auto value = co_await patchOrdered(QStringLiteral("/api/scheduled/") + seg(id), std::move(changes));
        co_return ScheduledOutcome{std::nullopt, answerObject(value)};
    } catch (const ApiException &e) {
        // Narrower than for a new task: a 413 to a change is raised, not returned as a refusal.
        if (e.status() != 409) throw;
        co_return ScheduledOutcome{e.message(), std::nullopt};
    }
}

QCoro::Task<void> ApiClient::deleteScheduled(QString id) { co_await del(QStringLiteral("/api/scheduled/") + seg(id)); }

QCoro::Task<std::optional<QString>> ApiClient::runScheduledNow(QString id)
{
    try {
        co_await post(QStringLiteral("/api/scheduled/") + seg(id) + QStringLiteral("/run"), std::nullopt);
        // An empty optional means accepted here, so a text in the result is always the message of
        // a 409.
        co_return std::optional<QString>();
    } catch (const ApiException &e) {
        if (e.status() != 409) throw;
        co_return std::optional<QString>(e.message());
    }
}

// --- calendar ----------------------------------------------------------------------------

QCoro::Task<QList<QJsonObject>> ApiClient::listEvents()
{
    const QJsonObject o = answerObject(co_await get(QStringLiteral("/api/calendar/events")));
    const QJsonArray events = strictArray(o, QStringLiteral("events"));
    QList<QJsonObject> out;
    // An entry that is not an object is skipped without a failure, so the result can be shorter
    // than the array the appliance sent.
    for (const QJsonValue &e : events)
        if (e.isObject()) out.append(e.toObject());
    co_return out;
}

QCoro::Task<QJsonObject> ApiClient::createEvent(OrderedObject event)
{
    co_return answerObject(co_await postOrdered(QStringLiteral("/api/calendar/events"), std::move(event)));
}

QCoro::Task<QJsonObject> ApiClient::updateEvent(QString id, OrderedObject changes)
{
    co_return answerObject(co_await patchOrdered(QStringLiteral("/api/calendar/events/") + seg(id), std::move(changes)));
}

QCoro::Task<void> ApiClient::deleteEvent(QString id) { co_await del(QStringLiteral("/api/calendar/events/") + seg(id)); }

// --- always-allow rules ---------------------------------------------------------------------

QCoro::Task<QList<QJsonObject>> ApiClient::listAutoAllowances()
{
    const auto value = co_await get(QStringLiteral("/api/user/settings/auto-allowances"));
    // More lenient than listEvents: an empty body or one of another shape counts as no rules. A
    // failed request still raises, as there is no handler here.
    if (!value || !value->isObject()) co_return QList<QJsonObject>();
    co_return objectEntries(value->toObject(), QStringLiteral("items"));
}

QCoro::Task<void> ApiClient::removeAutoAllowance(QString id)
{
    co_await del(QStringLiteral("/api/user/settings/auto-allowances/") + seg(id));
}

// --- governance, resources and mentor ---------------------------------------------------------

QCoro::Task<QJsonObject> ApiClient::myFeatures()
{
    try {
        // Both the await and the shape check stand inside the try, so a failed request and an
        // answer of the wrong shape both end as an empty object. The caller cannot tell that from
        // an appliance that answered with {}.
        co_return answerObject(co_await get(QStringLiteral("/api/governance/my-features")));
    } catch (...) {
        co_return QJsonObject();
    }
}

QCoro::Task<void> ApiClient::reportUsb(QJsonObject report)
{
    try {
        // The failure of a task is thrown where it is awaited, so the await has to stay inside the
        // try for the report to be swallowed.
        co_await post(QStringLiteral("/api/governance/usb-event"), report);
    } catch (...) {
    }
}

QCoro::Task<void> ApiClient::reportEndpoint(QJsonObject report)
{
    try {
        co_await post(QStringLiteral("/api/governance/endpoint-report"), report);
    } catch (...) {
    }
}

QCoro::Task<QList<QJsonObject>> ApiClient::myResources()
{
    try {
        const QJsonObject o = answerObject(co_await get(QStringLiteral("/api/resources/mine")));
        co_return objectEntries(o, QStringLiteral("resources"));
    } catch (...) {
        co_return QList<QJsonObject>();
    }
}

QCoro::Task<QJsonObject> ApiClient::mentorStatus()
{
    try {
        co_return answerObject(co_await get(QStringLiteral("/api/mentor/status")));
    } catch (...) {
        co_return QJsonObject();
    }
}

// --- artifacts and conversations ----------------------------------------------------------------

QCoro::Task<void> ApiClient::deleteArtifact(QString sessionId, QString name)
{
    co_await del(QStringLiteral("/api/artifacts/") + seg(sessionId) + QLatin1Char('/') + seg(name));
}

QCoro::Task<void> ApiClient::deleteConversation(QString id)
{
    try {
        co_await del(QStringLiteral("/api/conversations/") + seg(id));
    } catch (...) {
    }
}

// --- health and models ------------------------------------------------------------------------------

QCoro::Task<QJsonObject> ApiClient::health() { co_return answerObject(co_await get(QStringLiteral("/health"))); }

QCoro::Task<QList<QJsonObject>> ApiClient::listModels()
{
    const QJsonObject o = answerObject(co_await get(QStringLiteral("/models")));
    const QJsonArray models = strictArray(o, QStringLiteral("models"));
    QList<QJsonObject> out;
    // Two filters in one: entries that are not objects, and models that are not offered. From a
    // cloud model, a local one with status missing and a bare string, only the cloud model is
    // returned.
    for (const QJsonValue &e : models)
        if (e.isObject() && modelIsOffered(e.toObject())) out.append(e.toObject());
    co_return out;
}

QCoro::Task<std::optional<QJsonObject>> ApiClient::modelActivity()
{
    try {
        const auto value = co_await get(QStringLiteral("/models/activity"));
        if (value && value->isObject()) co_return std::optional<QJsonObject>(value->toObject());
    } catch (...) {
    }
    // Reached by an empty body, by a body that is not an object and by a swallowed failure, so
    // none stands for all three.
    co_return std::optional<QJsonObject>();
}

// --- agent runs ----------------------------------------------------------------------------------------

QCoro::Task<std::optional<QJsonArray>> ApiClient::listRuns()
{
    try {
        const auto value = co_await get(QStringLiteral("/agent/runs"));
        // An answer without a usable runs array is an empty list, not none. None is kept for a
        // request that failed, so a caller can tell no runs from not knowing.
        if (!value || !value->isObject()) co_return std::optional<QJsonArray>(QJsonArray());
        const QJsonValue runs = value->toObject().value(QStringLiteral("runs"));
        co_return std::optional<QJsonArray>(runs.isArray() ? runs.toArray() : QJsonArray());
    } catch (...) {
        co_return std::optional<QJsonArray>();
    }
}

QCoro::Task<RunsPoll> ApiClient::pollRuns()
{
    try {
        // The raw exchange is used because the caller needs the status and the retry-after header,
        // which get does not hand out.
        const HttpAnswer answer = co_await exchange(network(), QByteArrayLiteral("GET"),
                                                    m_session->request(QStringLiteral("/agent/runs")), std::nullopt);
        // No error status is raised on this path, so the session has to be told of a 401 here; the
        // poll still returns the 401 to its caller.
        if (answer.status == 401) m_session->notifySessionExpired();
        // Any status but exactly 200 comes back without runs: a 503 with retry-after 5 gives {"5",
        // none, 503}.
        if (answer.status != 200) co_return RunsPoll{headerText(answer, "retry-after"), std::nullopt, answer.status};
        const QString text = answer.text();
        QJsonArray runs;
        // An empty 200 body is an empty list with status 200, while a body that cannot be parsed
        // gives status 0, as if no usable answer had come. JSON of another shape, such as [],
        // turns into an empty object and so into an empty list.
        if (!text.isEmpty()) {
            const auto parsed = parsedAnswerTextIfAny(text.toUtf8());
            if (!parsed) co_return RunsPoll{};
            const QJsonValue r = parsed->toObject().value(QStringLiteral("runs"));
            if (r.isArray()) runs = r.toArray();
        }
        co_return RunsPoll{std::nullopt, runs, 200};
    } catch (...) {
        co_return RunsPoll{};
    }
}

QCoro::Task<std::optional<QJsonObject>> ApiClient::runSteps(QString runId)
{
    try {
        const auto value = co_await get(QStringLiteral("/agent/runs/") + seg(runId) + QStringLiteral("/steps"));
        // The steps array is checked here, so a caller that gets an object can rely on the array
        // being there.
        if (value && value->isObject() && value->toObject().value(QStringLiteral("steps")).isArray())
            co_return std::optional<QJsonObject>(value->toObject());
    } catch (...) {
    }
    co_return std::optional<QJsonObject>();
}

QCoro::Task<std::optional<QJsonValue>> ApiClient::modelWait(QString runId)
{
    try {
        const HttpAnswer answer =
            co_await exchange(network(), QByteArrayLiteral("GET"),
                              m_session->request(QStringLiteral("/agent/runs/") + seg(runId) + QStringLiteral("/model_wait")),
                              std::nullopt);
        // The only result besides none is the parsed body of a 200, which may be any JSON value;
        // its shape is left to the reader.
        if (answer.status != 200) co_return std::optional<QJsonValue>();
        co_return parsedAnswerTextIfAny(answer.text().toUtf8());
    } catch (...) {
        co_return std::optional<QJsonValue>();
    }
}

QCoro::Task<ResumeOutcome> ApiClient::resumeRun(QString runId, QJsonObject body)
{
    try {
        // The renewal comes before the request is built, so that the request takes the session as
        // it stands afterwards. It is inside the try: if it raises, nothing is posted and the
        // outcome has status 0.
        co_await m_session->renewForRun();
        const HttpAnswer answer = co_await exchange(
            network(), QByteArrayLiteral("POST"),
            m_session->request(QStringLiteral("/agent/runs/") + seg(runId) + QStringLiteral("/resume")), compact(body));
        if (answer.status == 401) m_session->notifySessionExpired();
        // Unlike pollRuns, this fills in whatever came for every status, so a refusal keeps its
        // body and its retry-after. A body that is not an object leaves only that field empty.
        ResumeOutcome out;
        out.status = answer.status;
        out.retryAfter = headerText(answer, "retry-after");
        const auto parsed = parsedAnswerTextIfAny(answer.text().toUtf8());
        if (parsed && parsed->isObject()) out.body = parsed->toObject();
        co_return out;
    } catch (...) {
        co_return ResumeOutcome{};
    }
}

QCoro::Task<void> ApiClient::stopRun(QString runId)
{
    // An empty id would give the path /agent/runs//stop, so nothing is sent for it.
    if (runId.isEmpty()) co_return;
    try {
        co_await post(QStringLiteral("/agent/runs/") + seg(runId) + QStringLiteral("/stop"), std::nullopt);
    } catch (...) {
    }
}

QCoro::Task<void> ApiClient::ackTurn(QString conversationId, QString assistantTurnId)
{
    try {
        OrderedObject body;
        body.insert(QStringLiteral("conversation_id"), conversationId)
            .insert(QStringLiteral("assistant_turn_id"), assistantTurnId);
        co_await postOrdered(QStringLiteral("/agent/turns/ack"), body);
    } catch (...) {
    }
}

QCoro::Task<QJsonObject> ApiClient::boxPubkey() { co_return answerObject(co_await get(QStringLiteral("/agent/box_pubkey"))); }

// --- round posts --------------------------------------------------------------------------------------------

QCoro::Task<FinalPayload> ApiClient::resumeRound(QString path, QByteArray body, std::function<bool()> cancelled,
                                                OutageWaiting waiting)
{
    // Asked only after a wait, never before the first try, so the body is sent at least once. The
    // lambda refers to the coroutine's own parameter and must not outlive it.
    const auto givenUp = [&cancelled] {
        if (cancelled && cancelled()) throw PostCancelled();
    };
    // Set once for the whole post and never moved, unlike outageStart. Time spent riding out an
    // outage counts against it too, so a conflict that comes after a long outage may fail at once.
    const qint64 deadline = retryNow() + kConflictDeadlineMs;
    // This start and the attempt count describe the current outage for rideOutWait, which decides
    // from them how long to wait or that it is time to give up.
    qint64 outageStart = retryNow();
    int attempt = 0;
    // Every wait for an appliance that is not there is told, the same way for no
    // answer and for an outage status; a 502 or 503 says the server is restarting.
    bool restarting = false;
    const auto away = [&waiting, &restarting] {
        if (waiting) waiting(restarting);
    };
    for (;;) {
        std::optional<HttpAnswer> answer;
        // The request is built anew for each try and so follows a session that changed during a
        // wait. The body is reused by every try and must not be moved from.
        try {
            // Sent once per try: every repeat is this policy's, after its wait.
            answer = co_await exchangeOnce(network(), QByteArrayLiteral("POST"), m_session->request(path), body,
                                          requestLimits().answerBytes);
        } catch (const NetworkFailure &) {
            // The handler only notes that no answer came, since the language forbids co_await in a
            // catch block and the wait has to happen outside it. Any other exception leaves the
            // loop.
            answer.reset();
        }
        if (!answer) {
            const auto wait = rideOutWait(retryNow(), outageStart, attempt);
            if (!wait) throw ApplianceAway(0);
            // The hook is told before the sleep, so the caller learns of the outage as the wait
            // begins. A cancellation during the sleep takes effect only when the sleep ends.
            away();
            co_await retrySleep(*wait);
            givenUp();
            ++attempt;
            continue;
        }
        const int status = answer->status;
        if (status == 200) {
            const QByteArray text = answer->text().toUtf8();
            // This stands outside the try: a 200 whose body is malformed or not an object raises
            // to the caller and is not posted again.
            const QJsonValue value = parsedAnswerText(text);
            if (!value.isObject()) throw JsonTypeError(QStringLiteral("the round answer is not an object"));
            co_return FinalPayload::fromJson(value.toObject(), text);
        }
        const auto retryAfter = retryAfterHeader(answer->header("retry-after"));
        if (status == 409 || status == 425) {
            const qint64 now = retryNow();
            // The deadline is tested before the wait, not after it, so the last wait may run past
            // it and one more try is still sent. Past the deadline the conflict is raised by fail,
            // which does not return.
            if (now < deadline) {
                // A conflict shows that the appliance is answering, so a later outage is measured
                // afresh: after three failed tries and then a 409, the next 503 is judged as
                // attempt 0 from this moment. The waiting hook is not told of conflict waits.
                outageStart = now;
                attempt = 0;
                const qint64 wait = retryAfterMs(retryAfter);
                // A wait from the appliance is used when it is above zero, so 2000 sleeps 2000 ms;
                // zero or less falls back to the fixed wait, which keeps the loop from posting
                // again without a pause.
                co_await retrySleep(wait > 0 ? wait : kConflictWaitMs);
                givenUp();
                continue;
            }
            fail(*answer);
        }
        // Must come before the outage statuses: a parked run reported with one of them would
        // otherwise be waited out instead of reaching the caller. A 409 or 425 never gets this
        // far.
        if (const auto parked = parkedFrom(status, answer->text())) throw *parked;
        if (status == 429 || status == 502 || status == 503 || status == 504) {
            const auto wait = rideOutWait(retryNow(), outageStart, attempt, retryAfter);
            if (!wait) throw ApplianceAway(status);
            // A 504 counts as well, a 429 does not. The flag is never cleared during this post, so
            // a later try that gets no answer at all is still told as a restart.
            if (status >= 502) restarting = true;
            away();
            co_await retrySleep(*wait);
            givenUp();
            ++attempt;
            continue;
        }
        // What is left is not retried: a 400, for example, is raised after a single try.
        fail(*answer);
    }
}

QCoro::Task<FinalPayload> ApiClient::toolResult(QString requestId, OrderedObject results, QString approvalMode,
                                                QList<QJsonObject> toolSchemas, QJsonObject context,
                                                std::optional<QString> model, bool supervisorMode,
                                                std::function<bool()> cancelled, OutageWaiting waiting)
{
    // Renewed once, ahead of the loop and not between its tries. A failure here leaves before
    // anything is posted.
    co_await m_session->renewForRun();
    OrderedObject body;
    body.insert(QStringLiteral("request_id"), requestId);
    body.insert(QStringLiteral("results"), results);
    body.insert(QStringLiteral("approval_mode"), approvalMode);
    body.insert(QStringLiteral("client_machine_tools"), toArray(clientMachineTools()));
    if (model) body.insert(QStringLiteral("model"), *model);
    body.insert(QStringLiteral("context"), withClientCaps(context));
    // An empty list is left out here, while approve and answer send it as [].
    if (!toolSchemas.isEmpty()) body.insert(QStringLiteral("client_tool_schemas"), toArray(toolSchemas));
    body.insert(QStringLiteral("supervisor_mode"), supervisorMode);
    // The body is turned into bytes once, so each repeat carries the same request_id and the same
    // results.
    co_return co_await resumeRound(QStringLiteral("/agent/tool_result"), body.toJson(), std::move(cancelled),
                                   std::move(waiting));
}

QCoro::Task<FinalPayload> ApiClient::approve(QString approvalId, QJsonObject approvals, QJsonArray always,
                                             QString approvalMode, QList<QJsonObject> toolSchemas,
                                             QJsonObject context, std::optional<QString> model, bool supervisorMode,
                                             OutageWaiting waiting)
{
    OrderedObject body;
    body.insert(QStringLiteral("approval_id"), approvalId);
    // The always member goes out only when there is a rule to keep.
    if (!always.isEmpty()) body.insert(QStringLiteral("always"), always);
    body.insert(QStringLiteral("context"), withClientCaps(context));
    body.insert(QStringLiteral("approvals"), approvals);
    insertClientTurnFields(body, approvalMode, toolSchemas, model, supervisorMode);
    // The empty function means there is no cancel test: the post ends only with an answer, a
    // failure or the end of the retry policy.
    co_return co_await resumeRound(QStringLiteral("/agent/approve"), body.toJson(), {}, std::move(waiting));
}

QCoro::Task<FinalPayload> ApiClient::answer(PendingQuestion question, QString approvalMode, QStringList choice,
                                            QList<QJsonObject> toolSchemas, QJsonObject context,
                                            std::optional<QString> model, std::optional<QString> other,
                                            bool supervisorMode, OutageWaiting waiting)
{
    OrderedObject body;
    body.insert(QStringLiteral("request_id"), question.requestId);
    body.insert(QStringLiteral("question_id"), question.questionId);
    // Exactly one of other and choice is sent, and a typed text wins over a selection: "  later "
    // goes out as "later" and the choice is dropped. A text of blanks only counts as none, and
    // then the choice goes out, even as an empty array.
    if (other && !other->trimmed().isEmpty()) body.insert(QStringLiteral("other"), other->trimmed());
    else body.insert(QStringLiteral("choice"), toArray(choice));
    body.insert(QStringLiteral("context"), withClientCaps(context));
    insertClientTurnFields(body, approvalMode, toolSchemas, model, supervisorMode);
    co_return co_await resumeRound(QStringLiteral("/agent/answer"), body.toJson(), {}, std::move(waiting));
}

}  // namespace qv

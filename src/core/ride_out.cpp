/*
 * Works out how to get back to a run whose stream broke off, and carries it out. The deciding
 * functions take a state and return a changed copy with the next step, so they never alter the
 * caller's state. rideOut performs one step at a time through its RideOutIO, turns the outcome
 * into an observation and hands that to decide. The loop ends with a payload, an offer, a give-up
 * or a cancellation. The state remembers what was already tried, which keeps the same remedy from
 * being repeated without end.
 */
#include "core/ride_out.h"

#include "core/json_util.h"

namespace qv {

namespace {

// Gathers the call operators of several lambdas in one object, so that std::visit picks by the
// alternative's type. An alternative that no lambda accepts fails to compile.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

const QString kModelUnavailable = QStringLiteral("model_unavailable");

// Statuses worth waiting out. 0 is no HTTP status but counts as an outage too; 500 does not, so
// decide gives up on it at once.
bool outageStatus(int status) { return status == 0 || status == 429 || status == 502 || status == 503 || status == 504; }

QSet<QString> plus(QSet<QString> set, const QString &member)
{
    set.insert(member);
    return set;
}

std::optional<QString> idOf(const QJsonObject &entry)
{
    if (auto id = json::nonEmptyStr(entry, QStringLiteral("run_id"))) return id;
    return json::nonEmptyStr(entry, QStringLiteral("loop_run_id"));
}

// Chooses the next step from a listing of runs. An interrupted entry outranks an awaiting one, and
// that a live one; an awaiting entry with nothing left to try falls through to the live check.
Decision fromListing(const RideOutState &state, const QJsonValue &runs, bool canRepost)
{
    const FoundRun found = findRun(runs, state.target);
    if (found.interrupted) {
        const QJsonObject &e = *found.interrupted;
        const auto id = idOf(e);
        // findRun files "resuming" entries under interrupted as well, so they have to be told
        // apart before the resumable check.
        if (e.value(QStringLiteral("state")) == QJsonValue(QStringLiteral("resuming")))
            return {state, GiveUpStep{GiveUp::elsewhere}};
        if (id && json::isTrue(e.value(QStringLiteral("resumable")))) {
            if (e.value(QStringLiteral("reason")) == QJsonValue(kModelUnavailable)) return {state, OfferStep{*id}};
            return {state, ResumeStep{*id}};
        }
        return {state, GiveUpStep{GiveUp::lost}};
    }
    if (found.awaiting) {
        const QJsonObject &e = *found.awaiting;
        const auto requestId = json::nonEmptyStr(e, QStringLiteral("request_id"));
        // The request id is recorded in the returned state, so each request is reposted at most
        // once. With canRepost true and no live entry, listings that keep showing request "r1"
        // give a repost, then one attach, then a give-up.
        if (requestId && canRepost && !state.reposted.contains(*requestId))
            return {state.copy({.reposted = plus(state.reposted, *requestId)}), RepostStep{*requestId}};
        const auto id = idOf(e);
        const std::optional<QString> key = requestId ? requestId : id;
        // Testing id first makes the use of key sound: key falls back to id, so it is set whenever
        // id is.
        if (!found.live && id && !state.pausesAsked.contains(*key))
            return {state.copy({.pausesAsked = plus(state.pausesAsked, *key)}), AttachStep{*id, true}};
    }
    if (found.live) {
        const QJsonObject &e = *found.live;
        const QString id = json::str(e, QStringLiteral("run_id"));
        // An unfinished run may be attached to again and again. A finished one is attached to once
        // for its replay; replayedDone then stops the loop from circling on it.
        if (!json::isTrue(e.value(QStringLiteral("done")))) return {state, AttachStep{id, false}};
        if (!state.replayedDone) return {state.copy({.replayedDone = true}), AttachStep{id, false}};
    }
    // The elsewhere flag stems from an earlier resume answered with 409, 0 or 504, and only
    // changes the reason given here.
    return {state, GiveUpStep{state.elsewhere ? GiveUp::elsewhere : GiveUp::lost}};
}

}  // namespace

RideOutTarget::RideOutTarget(const QList<std::optional<QString>> &ids)
{
    // Drops missing, empty and repeated ids but keeps their order: "a", none, "a" leaves just "a".
    // With no id left, findRun matches nothing.
    for (const auto &id : ids)
        if (id && !id->isEmpty() && !m_ids.contains(*id)) m_ids.append(*id);
}

bool RideOutTarget::contains(const std::optional<QString> &id) const { return id && m_ids.contains(*id); }

RideOutState RideOutState::fresh(RideOutTarget target, qint64 since, bool restarting)
{
    RideOutState s;
    s.target = std::move(target);
    s.since = since;
    s.restarting = restarting;
    return s;
}

// Overwrites only the fields set in the changes; the target is carried over as it is.
RideOutState RideOutState::copy(const RideOutChanges &c) const
{
    RideOutState s = *this;
    if (c.since) s.since = *c.since;
    if (c.waits) s.waits = *c.waits;
    if (c.restarting) s.restarting = *c.restarting;
    if (c.replayedDone) s.replayedDone = *c.replayedDone;
    if (c.elsewhere) s.elsewhere = *c.elsewhere;
    if (c.reposted) s.reposted = *c.reposted;
    if (c.pausesAsked) s.pausesAsked = *c.pausesAsked;
    return s;
}

std::optional<QString> rideOutKey(const std::optional<RideOutView> &view)
{
    if (!view) return std::nullopt;
    return std::visit(Overloaded{
                          [](const RideOutApprovalAway &) { return QStringLiteral("ride_out_approval_timeout"); },
                          [](const RideOutModelWait &) { return QStringLiteral("ride_out_model_wait"); },
                          [](const RideOutEnded &e) {
                              switch (e.reason) {
                              case GiveUp::timeout: return QStringLiteral("ride_out_timeout");
                              case GiveUp::elsewhere: return QStringLiteral("ride_out_elsewhere");
                              case GiveUp::failed: return QStringLiteral("ride_out_failed");
                              case GiveUp::noAnswer: return QStringLiteral("server_unreachable");
                              case GiveUp::neverSent: return QStringLiteral("backend_unreachable");
                              case GiveUp::lost:
                              // runFailed shares the key of lost, though rideOut shows no view for
                              // that reason.
                              case GiveUp::runFailed: break;
                              }
                              return QStringLiteral("ride_out_lost");
                          },
                          [](const RideOutOffer &) { return QStringLiteral("ride_out_model_gone"); },
                          [](const RideOutResuming &) { return QStringLiteral("ride_out_resuming"); },
                          [](const RideOutWaiting &w) {
                              return w.restarting ? QStringLiteral("ride_out_restarting")
                                                  : QStringLiteral("ride_out_reconnecting");
                          },
                      },
                      *view);
}

// Asks rideOutWait for the next delay with the count so far and then raises it: a state with waits
// 2 comes back with 3. No delay means the time for riding out is used up. Callers that made
// progress first set since to now and waits to 0.
Decision waitStep(const RideOutState &state, qint64 now, const std::optional<QJsonValue> &retryAfter)
{
    const auto d = rideOutWait(now, state.since, state.waits, retryAfter);
    if (!d) return {state, GiveUpStep{GiveUp::timeout}};
    return {state.copy({.waits = state.waits + 1}), WaitStep{*d}};
}

// Maps what the last step brought to the next one. Only an accepted resume or a stream that was
// reached restarts the waiting budget; outages and conflicts keep using up the old one.
Decision decide(const RideOutState &state, const Observation &observation, qint64 now, bool canRepost)
{
    return std::visit(
        Overloaded{
            [&](const Resumed &r) -> Decision {
                if (r.status == 202) return {state.copy({.since = now, .waits = 0}), AttachStep{r.runId, true}};
                // A conflict is no end yet: after the wait the runs are listed again, and the flag
                // makes a later fruitless listing end as elsewhere instead of lost.
                if (r.status == 409) return waitStep(state.copy({.elsewhere = true}), now, r.retryAfter);
                if (r.status == 404) return {state, GiveUpStep{GiveUp::lost}};
                if (outageStatus(r.status)) {
                    // A 504 leaves open whether the resume took effect, so the run may already be
                    // going on; 0 is treated alike.
                    const bool elsewhere = (r.status == 0 || r.status == 504) ? true : state.elsewhere;
                    // Among the outage statuses this holds for 502, 503 and 504; 0 and 429 leave
                    // the flag as it was.
                    const bool restarting = r.status >= 502 ? true : state.restarting;
                    return waitStep(state.copy({.restarting = restarting, .elsewhere = elsewhere}), now, r.retryAfter);
                }
                return {state, GiveUpStep{GiveUp::failed}};
            },
            [&](const FollowEnded &f) -> Decision {
                if (f.end.kind == StreamEndKind::error) return {state, GiveUpStep{GiveUp::runFailed}};
                RideOutState next = state;
                if (f.reached) next = next.copy({.since = now, .waits = 0});
                if (f.end.kind == StreamEndKind::cut && f.end.shutdown) next = next.copy({.restarting = true});
                const bool modelGone = f.end.kind == StreamEndKind::parked && f.end.reason == kModelUnavailable;
                // Comes after the budget reset and overrides an earlier restarting flag: a run
                // parked for want of its model clears it, any other parking sets it.
                if (f.end.kind == StreamEndKind::parked) next = next.copy({.restarting = !modelGone});
                // A zero wait lists the runs at once and leaves the count of waits alone; the
                // listing can then lead to an offer.
                if (modelGone) return {next, WaitStep{0}};
                return waitStep(next, now, f.end.retryAfter);
            },
            [&](const Unreachable &u) -> Decision {
                if (!outageStatus(u.status)) return {state, GiveUpStep{GiveUp::failed}};
                return waitStep(u.status >= 502 ? state.copy({.restarting = true}) : state, now, u.retryAfter);
            },
            [&](const Listing &l) -> Decision { return fromListing(state, l.runs, canRepost); },
        },
        observation);
}

// Starts the ride after a stream's end. Unlike decide it leaves the budget and the flags
// untouched, so the caller's state must already carry the right since and restarting.
Decision firstStep(const RideOutState &state, const StreamEnd &end, qint64 now)
{
    if (end.kind == StreamEndKind::parked && end.reason == kModelUnavailable) return {state, WaitStep{0}};
    return waitStep(state, now, end.retryAfter);
}

// Builds a first step for a run known at start-up: attach when it awaits client tools, offer or
// resume when it was interrupted, none for other states.
std::optional<Decision> startupStep(const RecoverTarget &target, qint64 now)
{
    const RideOutTarget ids({target.runId, target.loopRunId});
    if (target.state == QStringLiteral("awaiting_client_tools"))
        return Decision{RideOutState::fresh(ids, now, false), AttachStep{target.runId, false}};
    if (target.state == QStringLiteral("interrupted")) {
        const RideOutState state = RideOutState::fresh(ids, now, true);
        if (target.reason == kModelUnavailable) return Decision{state, OfferStep{target.runId}};
        return Decision{state, ResumeStep{target.runId}};
    }
    return std::nullopt;
}

// Keeps the first matching entry of each group; later ones are ignored. Either id is enough for
// interrupted and awaiting entries, but a live one must match by run_id, the id fromListing
// attaches with. An entry without a state counts as live.
FoundRun findRun(const QJsonValue &runs, const RideOutTarget &target)
{
    FoundRun found;
    if (!runs.isArray() || target.isEmpty()) return found;
    for (const QJsonValue &v : runs.toArray()) {
        if (!v.isObject()) continue;
        const QJsonObject e = v.toObject();
        const auto runId = json::nonEmptyStr(e, QStringLiteral("run_id"));
        const auto loopRunId = json::nonEmptyStr(e, QStringLiteral("loop_run_id"));
        if (!target.contains(runId) && !target.contains(loopRunId)) continue;
        const QJsonValue state = e.value(QStringLiteral("state"));
        if (state == QJsonValue(QStringLiteral("interrupted")) || state == QJsonValue(QStringLiteral("resuming"))) {
            if (!found.interrupted) found.interrupted = e;
        } else if (state == QJsonValue(QStringLiteral("awaiting_client_tools"))) {
            if (!found.awaiting) found.awaiting = e;
        } else if (!json::isPresent(state) || state == QJsonValue(QStringLiteral("live"))) {
            if (!found.live && target.contains(runId)) found.live = e;
        }
    }
    return found;
}

// The model and the tool schemas are left out when there are none, rather than sent as null or an
// empty array.
QJsonObject resumeBodyFor(const QString &approvalMode, const QList<QJsonObject> &clientToolSchemas,
                          const QJsonObject &context, const QStringList &clientMachineTools,
                          const std::optional<QString> &model, bool supervisorMode)
{
    QJsonObject body;
    body.insert(QStringLiteral("context"), withClientCaps(context));
    body.insert(QStringLiteral("client_tools"), true);
    body.insert(QStringLiteral("client_machine_tools"), QJsonArray::fromStringList(clientMachineTools));
    body.insert(QStringLiteral("approval_mode"), approvalMode);
    body.insert(QStringLiteral("supervisor_mode"), supervisorMode);
    if (model) body.insert(QStringLiteral("model"), *model);
    if (!clientToolSchemas.isEmpty()) {
        QJsonArray schemas;
        for (const QJsonObject &s : clientToolSchemas) schemas.append(s);
        body.insert(QStringLiteral("client_tool_schemas"), schemas);
    }
    return body;
}

// The shared pointer is taken by value so that the io outlives every suspension. Cancellation is
// checked before each step and after each wait, and then gives an empty result without touching
// the view again.
QCoro::Task<RideOutResult> rideOut(Decision start, std::shared_ptr<RideOutIO> io)
{
    RideOutState state = std::move(start.first);
    Step step = std::move(start.second);
    while (!io->cancelled()) {
        std::optional<Observation> observation;
        if (const auto *giveUp = std::get_if<GiveUpStep>(&step)) {
            std::optional<RideOutView> view;
            // For a failed run the view is cleared instead of showing an ending.
            if (giveUp->reason != GiveUp::runFailed) view = RideOutEnded{giveUp->reason};
            io->show(view);
            co_return RideOutResult{std::nullopt, false, view};
        }
        if (const auto *offer = std::get_if<OfferStep>(&step)) {
            const RideOutView view = RideOutOffer{offer->runId};
            io->show(view);
            co_return RideOutResult{std::nullopt, false, view};
        }
        if (std::holds_alternative<RepostStep>(step)) {
            io->show(std::nullopt);
            RepostOutcome outcome = co_await io->repost();
            if (io->cancelled()) co_return RideOutResult{};
            if (outcome.payload) co_return RideOutResult{std::move(outcome.payload), true, std::nullopt};
            // A repost with neither payload nor end is taken as a cut stream. Passing true as
            // reached restarts the waiting budget.
            StreamEnd end = outcome.end ? *outcome.end : StreamEnd::of(StreamEndKind::cut);
            observation = FollowEnded{true, end};
        } else if (const auto *resume = std::get_if<ResumeStep>(&step)) {
            const QString runId = resume->runId;
            io->show(RideOutResuming{});
            const QJsonObject body = io->resumeBody();
            const ResumeAnswer answer = co_await io->resumeRun(runId, body);
            if (io->cancelled()) co_return RideOutResult{};
            std::optional<QString> named;
            if (answer.body) named = json::nonEmptyStr(*answer.body, QStringLiteral("run_id"));
            // The id named in the answer wins over the one asked for: resuming "a" with a 202 that
            // names "b" attaches to "b".
            observation = Resumed{answer.status, answer.retryAfter, named.value_or(runId)};
        } else if (const auto *attach = std::get_if<AttachStep>(&step)) {
            const QString runId = attach->runId;
            const bool resumed = attach->resumed;
            io->show(std::nullopt);
            AttachOutcome outcome = co_await io->attach(runId, resumed);
            if (io->cancelled()) co_return RideOutResult{};
            if (outcome.payload) co_return RideOutResult{std::move(outcome.payload), false, std::nullopt};
            observation = FollowEnded{outcome.reached, outcome.end};
        } else if (const auto *wait = std::get_if<WaitStep>(&step)) {
            const qint64 ms = wait->ms;
            // A zero wait goes straight to the listing without flashing a waiting notice.
            if (ms > 0) io->show(RideOutWaiting{state.restarting});
            co_await retrySleep(ms);
            if (io->cancelled()) co_return RideOutResult{};
            const PollAnswer poll = co_await io->pollRuns();
            if (io->cancelled()) co_return RideOutResult{};
            if (poll.status == 200) observation = Listing{poll.runs};
            else observation = Unreachable{poll.status, poll.retryAfter};
        }
        // The observation is set here, since the two steps that leave it empty have already
        // returned. Time and canRepost are read after the awaited work, so the decision rests on
        // their present values.
        Decision next = decide(state, *observation, retryNow(), io->canRepost());
        state = std::move(next.first);
        step = std::move(next.second);
    }
    co_return RideOutResult{};
}

}  // namespace qv

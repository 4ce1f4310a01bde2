/*
 * Reads how long a run has waited for a busy model, from its events or by polling, and derives the
 * activity view and model availability. The poll is a detached coroutine that sleeps, fetches and
 * hands on each wait, sharing its state with the ModelWaitPoll object. Either side can end it
 * through the shared stopped flag. The remaining functions work on JSON values alone and treat
 * absent or wrongly typed members as defaults.
 */
#include "core/model_wait.h"

#include "core/detach.h"
#include "core/json_util.h"
#include "platform/clock.h"

#include <cmath>

namespace qv {

namespace {

// Drops the fraction towards zero, so 12.9 gives 12. Anything but a finite number counts as 0.
qint64 secs(const QJsonValue &v)
{
    if (!v.isDouble()) return 0;
    const double d = v.toDouble();
    if (!std::isfinite(d)) return 0;
    return qint64(std::trunc(d));
}

// A member made text; absent and null give the empty text.
QString textOf(const QJsonObject &o, const QString &key)
{
    // The presence test is needed because textForm would turn null into the word "null".
    const QJsonValue v = o.value(key);
    return json::isPresent(v) ? json::textForm(v) : QString();
}

}  // namespace

QString ModelWait::toString() const
{
    return QStringLiteral("ModelWait(%1, %2s)").arg(waiting ? QStringLiteral("true") : QStringLiteral("false")).arg(seconds);
}

// Hashes the same two fields that equality compares, so equal waits get equal hashes.
size_t qHash(const ModelWait &wait, size_t seed) noexcept { return qHashMulti(seed, wait.waiting, wait.seconds); }

// No result means another kind of event. A busy event without an object as data still counts, as a
// wait that is over. Seconds are kept even when waiting is false, unlike in modelWaitFromAnswer.
std::optional<ModelWait> modelWaitOf(const LoopEvent &event)
{
    if (event.kind() != LoopKind::modelBusy) return std::nullopt;
    if (!event.data().isObject()) return ModelWait{};
    const QJsonObject o = event.data().toObject();
    return ModelWait{json::isTrue(o.value(QStringLiteral("waiting"))), secs(o.value(QStringLiteral("waited_s")))};
}

ModelWait modelWaitFromAnswer(const QJsonValue &answer)
{
    if (!answer.isObject()) return {};
    const QJsonObject o = answer.toObject();
    if (!json::isTrue(o.value(QStringLiteral("waiting")))) return {};
    return ModelWait{true, secs(o.value(QStringLiteral("waited_s")))};
}

QList<LoopEvent> withoutModelWait(const QList<LoopEvent> &events)
{
    QList<LoopEvent> out;
    for (const LoopEvent &e : events)
        if (e.kind() != LoopKind::modelBusy) out.append(e);
    return out;
}

// An empty id counts as absent, so the second id is tried.
std::optional<QString> modelWaitRunId(const std::optional<QString> &first, const std::optional<QString> &second)
{
    if (first && !first->isEmpty()) return first;
    if (second && !second->isEmpty()) return second;
    return std::nullopt;
}

// Owned jointly by the poll object and its coroutine, so the loop can still read the flag after
// the poll is destroyed. The clock is a plain pointer and is not kept alive by this.
struct ModelWaitPoll::Shared {
    Clock *clock;
    Fetch fetch;
    IsDone isDone;
    OnWait onWait;
    bool stopped = false;
};

ModelWaitPoll::ModelWaitPoll(Clock &clock, Fetch fetch, IsDone isDone, OnWait onWait)
    : m_shared(std::make_shared<Shared>(Shared{&clock, std::move(fetch), std::move(isDone), std::move(onWait)}))
{
    detach(loop(m_shared), QStringLiteral("ModelWaitPoll"));
}

ModelWaitPoll::~ModelWaitPoll() { stop(); }

// Sets the flag only. A sleep or fetch under way is not cut short; the loop ends at its next
// check.
void ModelWaitPoll::stop() { m_shared->stopped = true; }

bool ModelWaitPoll::stopped() const { return m_shared->stopped; }

// The state is taken by value so that the coroutine frame holds its own share across suspensions.
// The pause starts after an answer is handled: if a fetch takes 2 s, the next begins about 12 s
// after it began.
QCoro::Task<void> ModelWaitPoll::loop(std::shared_ptr<Shared> s)
{
    qint64 delay = kFirstTickMs;
    while (true) {
        co_await s->clock->sleep(delay);
        // The poll may have been stopped or destroyed during the sleep, so the flag is read before
        // the callbacks are used.
        if (s->stopped) co_return;
        if (s->isDone && s->isDone()) {
            s->stopped = true;
            co_return;
        }
        std::optional<ModelWait> result;
        try {
            if (s->fetch) result = co_await s->fetch();
        } catch (...) {
            // A failed fetch is treated like one that gave nothing, which ends the poll below
            // instead of retrying.
            result.reset();
        }
        if (s->stopped) co_return;
        // The round may have finished while the fetch ran, so isDone is asked again before the
        // wait is handed on.
        if (!result || (s->isDone && s->isDone())) {
            s->stopped = true;
            co_return;
        }
        if (s->onWait) s->onWait(*result);
        // The callback itself may have stopped the poll.
        if (s->stopped) co_return;
        delay = kTickMs;
    }
}

ActivityView activityView(const std::optional<QJsonValue> &answer)
{
    const QJsonObject o = (answer && answer->isObject()) ? answer->toObject() : QJsonObject{};
    ActivityView view;
    view.processing = json::isTrue(o.value(QStringLiteral("processing")));
    const QList<QJsonObject> models = json::objectEntries(o, QStringLiteral("models"));
    // The first model that is processing is chosen, or else the first in the list.
    std::optional<QJsonObject> atWork;
    for (const QJsonObject &m : models) {
        if (json::isTrue(m.value(QStringLiteral("processing")))) {
            atWork = m;
            break;
        }
    }
    if (!atWork && !models.isEmpty()) atWork = models.first();
    const QJsonValue attr = o.value(QStringLiteral("attributable"));
    // Only an explicit false clears this; a missing member counts as attributable.
    const bool attributable = !(attr.isBool() && !attr.toBool());
    if (attributable && atWork) {
        const QJsonValue tokens = atWork->value(QStringLiteral("prompt_tokens"));
        if (tokens.isDouble() && std::isfinite(tokens.toDouble())) view.promptTokens = qint64(std::trunc(tokens.toDouble()));
    }
    if (!view.processing) {
        view.othersBusy = false;
    } else {
        const QJsonValue others = o.value(QStringLiteral("others"));
        // A count of others decides when there is one. Without it, activity that cannot be
        // attributed is taken as someone else's.
        view.othersBusy = others.isDouble() ? others.toDouble() > 0 : !attributable;
    }
    return view;
}

// A "missing" status wins over the other members. Otherwise only an explicit available=false
// blocks: with fits=true the model is busy, without it the model won't fit.
std::optional<LocalBlock> localBlock(const QJsonObject &entry)
{
    if (entry.value(QStringLiteral("status")) == QJsonValue(QStringLiteral("missing"))) return LocalBlock::missing;
    const QJsonValue available = entry.value(QStringLiteral("available"));
    if (!(available.isBool() && !available.toBool())) return std::nullopt;
    return json::isTrue(entry.value(QStringLiteral("fits"))) ? LocalBlock::busy : LocalBlock::wontFit;
}

QString localBlockKey(LocalBlock block)
{
    switch (block) {
    case LocalBlock::missing: return QStringLiteral("model_missing");
    case LocalBlock::busy: return QStringLiteral("model_busy");
    case LocalBlock::wontFit: return QStringLiteral("model_wont_fit");
    }
    return {};
}

// The first entry with the pinned name decides, and later duplicates are not looked at. A name not
// in the list gives none.
std::optional<QString> pinUnavailableReason(const std::optional<QString> &pinned, const QJsonArray &entries)
{
    if (!pinned || pinned->isEmpty()) return std::nullopt;
    for (const QJsonValue &v : entries) {
        const QJsonObject e = v.toObject();
        if (textOf(e, QStringLiteral("name")) != *pinned) continue;
        const QJsonValue available = e.value(QStringLiteral("available"));
        const bool unavailable = available.isBool() && !available.toBool();
        // A local model that fits but is busy is not reported as unavailable, so the pin gives no
        // reason.
        const bool busyLocal = e.value(QStringLiteral("source")) == QJsonValue(QStringLiteral("local")) &&
                               localBlock(e) == LocalBlock::busy;
        if (unavailable && !busyLocal) {
            const QString reason = textOf(e, QStringLiteral("reason")).trimmed();
            // A missing, null or blank reason falls back to a fixed word, so the caller can tell
            // it from none.
            return reason.isEmpty() ? QStringLiteral("unavailable") : reason;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace qv

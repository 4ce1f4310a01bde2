/*
 * Stands in for timers and user prompts in tests, with nothing left to real time or a real user. A
 * timer is an entry shared between the list here and the handle given to the caller: dropping the
 * handle only marks the entry, and advance() sweeps marked ones out before it looks for the next
 * to fire. Prompts log the question and then take their answer from a list the test filled
 * beforehand.
 */
#include "support/chat_fakes.h"

#include <algorithm>

namespace qv::test {

class FakeTimers::Handle final : public PeriodicTimer {
public:
    explicit Handle(std::shared_ptr<Entry> entry) : m_entry(std::move(entry)) {}
    ~Handle() override { m_entry->cancelled = true; }

private:
    std::shared_ptr<Entry> m_entry;
};

std::unique_ptr<PeriodicTimer> FakeTimers::every(qint64 ms, std::function<void()> tick)
{
    auto e = std::make_shared<Entry>();
    // At least 1, since a period of 0 marks a one-shot entry and would never move the due time on.
    e->period = std::max<qint64>(ms, 1);
    e->due = m_clock.monotonicMs() + e->period;
    e->callback = std::move(tick);
    m_entries.append(e);
    return std::make_unique<Handle>(e);
}

std::unique_ptr<PeriodicTimer> FakeTimers::after(qint64 ms, std::function<void()> fire)
{
    auto e = std::make_shared<Entry>();
    e->due = m_clock.monotonicMs() + std::max<qint64>(ms, 0);
    e->callback = std::move(fire);
    m_entries.append(e);
    return std::make_unique<Handle>(e);
}

void FakeTimers::advance(qint64 ms)
{
    const qint64 end = m_clock.monotonicMs() + ms;
    for (;;) {
        m_entries.removeIf([](const std::shared_ptr<Entry> &e) { return e->cancelled; });
        std::shared_ptr<Entry> next;
        for (const auto &e : m_entries) {
            // The strict comparison lets the entry added first win when two are due at the same
            // time.
            if (e->due <= end && (!next || e->due < next->due)) next = e;
        }
        if (!next) break;
        if (next->due > m_clock.monotonicMs()) m_clock.advance(next->due - m_clock.monotonicMs());
        // Rescheduled or cancelled before the callback runs, so a callback that calls advance() or
        // running() sees the new state. With a period of 10, advance(25) from 0 fires at 10 and
        // 20, then leaves the clock at 25.
        if (next->period > 0) {
            next->due += next->period;
        } else {
            next->cancelled = true;
        }
        auto callback = next->callback;
        callback();
    }
    if (end > m_clock.monotonicMs()) m_clock.advance(end - m_clock.monotonicMs());
}

int FakeTimers::running() const
{
    return int(std::count_if(m_entries.cbegin(), m_entries.cend(), [](const auto &e) { return !e->cancelled; }));
}

QList<qint64> FakeTimers::periods() const
{
    QList<qint64> out;
    for (const auto &e : m_entries) {
        if (!e->cancelled) out.append(e->period);
    }
    return out;
}

namespace {
// The script {true, false} gives true, then false for every later question.
template <typename T>
T nextOf(QList<T> &list, T fallback)
{
    if (list.isEmpty()) return fallback;
    if (list.size() == 1) return list.first();
    return list.takeFirst();
}
}  // namespace

QCoro::Task<bool> ScriptedPrompts::confirm(ConfirmAsk ask)
{
    asked.append(QStringLiteral("confirm:") + ask.key);
    confirmAsks.append(ask);
    co_return nextOf(confirms, false);
}

QCoro::Task<std::optional<QString>> ScriptedPrompts::chooseFolder(FolderAsk ask)
{
    asked.append(QStringLiteral("folder"));
    folderAsks.append(ask);
    co_return nextOf<std::optional<QString>>(folders, std::nullopt);
}

QCoro::Task<std::optional<QString>> ScriptedPrompts::password(QString)
{
    asked.append(QStringLiteral("password"));
    co_return nextOf<std::optional<QString>>(passwords, std::nullopt);
}

// The action is only stored, at the same index as its offer; the test calls it to play the user
// accepting.
void ScriptedPrompts::offer(OfferAsk ask, std::function<void()> action)
{
    asked.append(QStringLiteral("offer:") + ask.key);
    offers.append(ask);
    offerActions.append(std::move(action));
}

}  // namespace qv::test

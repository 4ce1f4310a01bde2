/*
 * A deque of gates shared with the turns serves as the queue: wait() appends a gate and suspends
 * until it is finished, and destroying the returned turn removes that gate and opens the new front
 * one.
 */
#include "chat/question_line.h"

#include "core/history_compose.h"

#include <QCoroSignal>
#include <QMetaObject>

#include <algorithm>

namespace qv {

namespace {

// Opened from the event loop: the question whose turn ends is done with its own
// steps before the next one is shown.
void openSoon(const std::shared_ptr<FeatureLoad> &gate)
{
    QMetaObject::invokeMethod(gate.get(), [gate] { gate->finish(); }, Qt::QueuedConnection);
}

}  // namespace

QuestionLine::Turn::Turn(std::weak_ptr<std::deque<std::shared_ptr<FeatureLoad>>> line, std::shared_ptr<FeatureLoad> gate)
    : m_line(std::move(line)), m_gate(std::move(gate))
{
}

QuestionLine::Turn::~Turn()
{
    const auto line = m_line.lock();
    if (!line) return;
    // Only the front turn passes the line on: with gates A, B, C, dropping B leaves A, C and opens
    // nothing, while dropping A opens B.
    const bool first = !line->empty() && line->front() == m_gate;
    line->erase(std::remove(line->begin(), line->end(), m_gate), line->end());
    if (first && !line->empty()) openSoon(line->front());
}

QuestionLine::QuestionLine() : m_waiting(std::make_shared<std::deque<std::shared_ptr<FeatureLoad>>>()) {}

QuestionLine::~QuestionLine() { release(); }

QCoro::Task<std::unique_ptr<QuestionLine::Turn>> QuestionLine::wait()
{
    auto gate = std::make_shared<FeatureLoad>();
    m_waiting->push_back(gate);
    if (m_waiting->size() == 1) gate->finish();
    // Made before the suspension, so a coroutine destroyed while it waits still takes its gate out
    // of the line.
    auto turn = std::make_unique<Turn>(m_waiting, gate);
    if (!gate->isFinished()) co_await qCoro(gate.get(), &FeatureLoad::finished);
    co_return std::move(turn);
}

int QuestionLine::size() const { return int(m_waiting->size()); }

void QuestionLine::release()
{
    for (const std::shared_ptr<FeatureLoad> &gate : *m_waiting)
        if (!gate->isFinished()) openSoon(gate);
}

}  // namespace qv

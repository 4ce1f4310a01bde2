/*
 * Sessions and failures follow what the test sets: open() waits on the clock, then throws or hands
 * out a session it also keeps listed, so the test can drive it.
 */
#include "support/scripted_mic.h"

#include <algorithm>

namespace qv::test {

ScriptedSession::ScriptedSession(Clock *clock, LevelCallback onLevel, std::optional<QByteArray> wav)
    : m_clock(clock), m_onLevel(std::move(onLevel)), m_wav(std::move(wav))
{
}

QCoro::Task<std::optional<QByteArray>> ScriptedSession::end(bool keep)
{
    ++ends;
    keptAsked = keep;
    if (m_over) co_return std::nullopt;
    // Set before the wait, so a second end() during those 50 ms already gets nothing.
    m_over = true;
    co_await m_clock->sleep(50);
    co_return keep ? m_wav : std::nullopt;
}

void ScriptedSession::level(double level)
{
    if (!m_over && m_onLevel) m_onLevel(level);
}

void ScriptedSession::exitByItself(const QString &reason)
{
    m_over = true;
    finishWith(reason);
}

// Leaves m_over unset, so end(true) still yields the WAV, unlike after exitByItself().
void ScriptedSession::hitLimit() { markLimit(); }

QCoro::Task<std::shared_ptr<MicSession>> ScriptedMic::open(QString device, LevelCallback onLevel)
{
    ++opens;
    devices.append(device);
    co_await m_clock->sleep(openMs);
    // A failed open has already been counted, but adds no session.
    if (fails == OpenFails::noRecorder) throw NoRecorder();
    if (fails == OpenFails::startError) throw RecorderStartError("Permission denied");
    auto session = std::make_shared<ScriptedSession>(m_clock, std::move(onLevel), wav);
    sessions.append(session);
    co_return session;
}

QCoro::Task<QList<MicChoice>> ScriptedMic::microphones()
{
    co_await m_clock->sleep(listMs);
    co_return listed;
}

int ScriptedMic::running() const
{
    return int(std::count_if(sessions.begin(), sessions.end(), [](const auto &s) { return !s->over(); }));
}

}  // namespace qv::test

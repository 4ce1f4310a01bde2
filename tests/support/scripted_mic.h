#pragma once
// A microphone for tests whose recordings, failures and listings the test scripts:
// opening and listing take a little time on the given clock, a recording gives the
// scripted WAV when kept, and the test can push levels, end it by itself or make
// it reach its length limit.

#include "platform/clock.h"
#include "voice/sound.h"

#include <QList>
#include <QStringList>

#include <memory>
#include <optional>

namespace qv::test {

class ScriptedSession final : public MicSession {
public:
    ScriptedSession(Clock *clock, LevelCallback onLevel, std::optional<QByteArray> wav);
    QCoro::Task<std::optional<QByteArray>> end(bool keep) override;
    void level(double level);
    void exitByItself(const QString &reason);
    void hitLimit();
    bool over() const { return m_over; }

    int ends = 0;
    bool keptAsked = false;

private:
    Clock *m_clock;
    LevelCallback m_onLevel;
    std::optional<QByteArray> m_wav;
    bool m_over = false;
};

enum class OpenFails { no, noRecorder, startError };

class ScriptedMic final : public SystemMic {
public:
    explicit ScriptedMic(Clock *clock) : m_clock(clock) {}
    QCoro::Task<std::shared_ptr<MicSession>> open(QString device, LevelCallback onLevel) override;
    QCoro::Task<QList<MicChoice>> microphones() override;
    // The recordings that are still running.
    int running() const;

    int opens = 0;
    QStringList devices;
    OpenFails fails = OpenFails::no;  // "Permission denied" for startError
    std::optional<QByteArray> wav = QByteArray("RIFF-wav");
    QList<MicChoice> listed;
    qint64 openMs = 30;
    qint64 listMs = 30;
    QList<std::shared_ptr<ScriptedSession>> sessions;

private:
    Clock *m_clock;
};

}  // namespace qv::test

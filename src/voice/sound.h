#pragma once
// Recording the microphone through an outside recorder program (ffmpeg) that writes
// raw 16 kHz mono signed 16-bit little-endian PCM to its standard output: a live
// level every 70 ms, and on request the recorded audio framed as a WAV file.
// Recordings live in memory only and are capped (10 minutes of audio by default).
//
// The recorder is looked up with the program finder (never in the current folder)
// and started by the full path found. Each recording owns its own recorder process;
// the owner must end it when done, so that no recorder is left running.

#include "platform/audio_input.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace qv {

// No recorder program was found, or the default microphone was asked for and the
// recorder lists none.
class NoRecorder : public std::runtime_error {
public:
    NoRecorder() : std::runtime_error("no audio recorder found") {}
};

// The recorder program was found but could not be started.
class RecorderStartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// 10 minutes of 16 kHz 16-bit mono audio.
inline constexpr qint64 kMaxPcmBytes = 19'200'000;
// Less than this (0.1 s) is not worth transcribing.
inline constexpr qint64 kMinPcmBytes = 3'200;
// The recorder's standard error kept for the reason of its end, in characters.
inline constexpr int kErrTailChars = 300;
// The most recent output kept for the level (10 ms of audio, plus an odd byte).
inline constexpr int kTailBytes = 640;

// Level of the most recent samples of PCM (at most 160 whole samples); 0 for none.
double latestLevel(const QByteArray &pcm);
// A 44-byte WAV header (16 kHz, mono, 16-bit PCM) and the PCM cut to an even length.
QByteArray wavOf(const QByteArray &pcm);

// One running recording.
class MicSession : public QObject {
    Q_OBJECT
public:
    ~MicSession() override;
    // Stops the recorder; the WAV when keep is true and enough audio was collected.
    // Gives nothing once the recording is over (ended before, or ended by itself).
    virtual QCoro::Task<std::optional<QByteArray>> end(bool keep) = 0;
    // The reason, once the recorder ended by itself (never when ended with end()).
    std::optional<QString> endReason() const { return m_endReason; }
    bool limitHit() const { return m_limitHit; }
    // The bytes of audio collected so far (none once the recording is over).
    virtual qint64 recordedBytes() const { return 0; }
    // Calls fn (on context's thread, never from inside this call) once the recorder
    // ends by itself, at once when it already has.
    void whenEnded(QObject *context, std::function<void(QString reason)> fn);
    // Calls fn once when the recording reaches its cap (at once when it has).
    void whenLimitReached(QObject *context, std::function<void()> fn);

Q_SIGNALS:
    void ended(const QString &reason);
    void limitReached();

protected:
    void finishWith(const QString &reason);
    void markLimit();

private:
    std::optional<QString> m_endReason;
    bool m_limitHit = false;
};

// Ends a recording without keeping it, without waiting (the recording lives until done).
void endUnkept(std::shared_ptr<MicSession> session);

using LevelCallback = std::function<void(double level)>;

// What a SystemMic works with; the defaults are this machine's.
struct MicSetup {
    // Recorder program names, tried in order.
    QStringList candidates{QStringLiteral("ffmpeg")};
    // None: DirectShow on Windows; on Linux the pulse input when a PulseAudio
    // server answers, else ALSA.
    std::optional<MicPlatform> platform;
    // Replaces the recorder's input arguments for a device (tests feed a generated
    // tone or a scripted fake recorder this way).
    std::function<QStringList(const QString &device)> input;
    qint64 maxPcmBytes = kMaxPcmBytes;
    int levelIntervalMs = 70;
    int stopGraceMs = 2000;
    int listingTimeoutMs = 5000;
};

// Opens recordings and lists microphones; keeps no state of its own.
class SystemMic {
public:
    explicit SystemMic(MicSetup setup = {});
    virtual ~SystemMic();

    // The full path of the recorder program, or none.
    virtual QCoro::Task<std::optional<QString>> tool();
    // Starts a recording on the device ("" = the default microphone). Throws
    // NoRecorder, or RecorderStartError when the recorder cannot be started.
    virtual QCoro::Task<std::shared_ptr<MicSession>> open(QString device, LevelCallback onLevel);
    // The microphones the platform lists; any problem gives an empty list.
    virtual QCoro::Task<QList<MicChoice>> microphones();

    const MicSetup &setup() const { return m_setup; }

private:
    QCoro::Task<MicPlatform> platform();
    QCoro::Task<QList<MicChoice>> listWith(MicPlatform platform, QString recorder);

    MicSetup m_setup;
};

// An attempt to open a recording: the recording, or why there is none.
struct MicOpening {
    std::shared_ptr<MicSession> session;
    bool noRecorder = false;         // NoRecorder
    std::optional<QString> failure;  // any other failure, as text
};
// Opens a recording on the device; never fails (the failure is in the answer).
QCoro::Task<MicOpening> tryOpen(SystemMic *mic, QString device, LevelCallback onLevel);

// The first candidate the program finder knows, as a full path.
std::optional<QString> findRecorder(const QStringList &candidates);

}  // namespace qv

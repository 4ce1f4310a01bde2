/*
 * Runs a recorder program as a child process, gathers its PCM output in memory and gives it back
 * as a WAV. SystemMic finds the recorder, the sound platform and the input arguments, then starts
 * a SystemMicSession. The process's signals feed that session: readOut() fills the recording and a
 * short tail, a timer turns the tail into levels, and readErr() keeps the last error text. Either
 * end() or exited() closes the session, and m_finished keeps the other from acting after it.
 */
#include "voice/sound.h"

#include "core/detach.h"
#include "voice/voice_logic.h"
#include "platform/own_program.h"
#include "platform/process_tree.h"
#include "platform/programs.h"
#include "platform/run_program.h"

#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QStringDecoder>
#include <QTimer>
#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace qv {

double latestLevel(const QByteArray &pcm)
{
    // The division drops an odd last byte, so the data must start on a sample boundary. With 640
    // bytes n is 320 and take is 160: samples 160 to 319 are read, the last 10 ms at 16 kHz.
    const qsizetype n = pcm.size() / 2;
    if (n == 0) return 0.0;
    const qsizetype take = std::min<qsizetype>(n, 160);
    QList<qint16> samples;
    samples.reserve(take);
    const auto *bytes = reinterpret_cast<const uchar *>(pcm.constData());
    for (qsizetype i = n - take; i < n; ++i) samples.append(qFromLittleEndian<qint16>(bytes + 2 * i));
    return levelOf(samples);
}

QByteArray wavOf(const QByteArray &pcm)
{
    const quint32 n = quint32(pcm.size() & ~qsizetype(1));
    QByteArray wav(44, '\0');
    char *h = wav.data();
    const auto put32 = [h](int at, quint32 v) { qToLittleEndian<quint32>(v, h + at); };
    const auto put16 = [h](int at, quint16 v) { qToLittleEndian<quint16>(v, h + at); };
    memcpy(h, "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the audio. 3201 bytes of
    // PCM give n = 3200 and a size of 3236.
    put32(4, n + 36);
    memcpy(h + 8, "WAVE", 4);
    memcpy(h + 12, "fmt ", 4);
    put32(16, 16);
    put16(20, 1);
    put16(22, 1);
    put32(24, 16000);
    // Bytes per second: 16000 samples of 2 bytes each. It must change together with the rate, the
    // block size and the sample width around it.
    put32(28, 32000);
    put16(32, 2);
    put16(34, 16);
    memcpy(h + 36, "data", 4);
    put32(40, n);
    wav.append(pcm.constData(), n);
    return wav;
}

MicSession::~MicSession() = default;

void MicSession::whenEnded(QObject *context, std::function<void(QString)> fn)
{
    // The end may have come before anyone listened, for example right after the recorder started.
    // A zero timer then delivers it from the event loop, and the callback is dropped if context is
    // gone by then.
    if (m_endReason) {
        QTimer::singleShot(0, context, [fn = std::move(fn), reason = *m_endReason] { fn(reason); });
        return;
    }
    connect(this, &MicSession::ended, context, [fn = std::move(fn)](const QString &reason) { fn(reason); },
            Qt::SingleShotConnection);
}

void MicSession::whenLimitReached(QObject *context, std::function<void()> fn)
{
    if (m_limitHit) {
        QTimer::singleShot(0, context, std::move(fn));
        return;
    }
    connect(this, &MicSession::limitReached, context, std::move(fn), Qt::SingleShotConnection);
}

void MicSession::finishWith(const QString &reason)
{
    if (m_endReason) return;
    // Stored before the signal, so a whenEnded() call made from a listener takes the late path.
    // The first reason wins.
    m_endReason = reason;
    Q_EMIT ended(reason);
}

void MicSession::markLimit()
{
    if (m_limitHit) return;
    m_limitHit = true;
    Q_EMIT limitReached();
}

namespace {

// The coroutine's own parameter holds the session until end() has finished, after the caller has
// let go.
QCoro::Task<void> endAndDrop(std::shared_ptr<MicSession> session)
{
    co_await session->end(false);
}

// The one recording kind: a recorder child process and what it wrote.
class SystemMicSession final : public MicSession {
public:
    SystemMicSession(const MicSetup &setup, LevelCallback onLevel)
        : m_onLevel(std::move(onLevel)), m_maxPcm(setup.maxPcmBytes), m_graceMs(setup.stopGraceMs),
          m_program(new OwnProgram(this)), m_process(m_program->io()), m_tick(new QTimer(this)),
          m_errDecoder(QStringDecoder::Utf8)
    {
        m_tick->setInterval(setup.levelIntervalMs);
        connect(m_tick, &QTimer::timeout, this, [this] { tick(); });
        m_process->setProcessChannelMode(QProcess::SeparateChannels);
        useProgramEnvironment(*m_process);
        connect(m_process, &QProcess::readyReadStandardOutput, this, [this] { readOut(); });
        connect(m_process, &QProcess::readyReadStandardError, this, [this] { readErr(); });
        connect(m_program, &OwnProgram::finished, this, [this](int code, QProcess::ExitStatus) { exited(code); });
    }

    ~SystemMicSession() override
    {
        // The flags and the disconnects come before the members go, so no late signal reaches a
        // half-destroyed session.
        m_finished = true;
        m_collecting = false;
        m_process->disconnect(this);
        m_program->disconnect(this);
        // Killed without waiting here: the process object outlives the recording
        // until what holds the recorder has ended.
        if (m_program->state() != QProcess::NotRunning) m_program->signalGroup(false);
    }

    // Starts the recorder; throws RecorderStartError when it cannot run.
    QCoro::Task<void> start(QString program, QStringList args)
    {
        m_process->setProgram(program);
        m_process->setArguments(args);
        m_program->start(QIODevice::ReadWrite);
        co_await waitOwnProgramStarted(m_program, 30000);
        if (m_program->failedToStart()) {
            m_finished = true;
            m_collecting = false;
            throw RecorderStartError(m_program->errorString().toStdString());
        }
        m_process->closeWriteChannel();
        // It may have come and gone already: its exit is then reported as ended.
        if (!m_finished) m_tick->start();
    }

    QCoro::Task<std::optional<QByteArray>> end(bool keep) override
    {
        if (m_finished) co_return std::nullopt;
        // From here exited() returns early, so a stop that was asked for is not announced as
        // ended. Collecting goes on, because the recorder can still write audio while it stops.
        m_finished = true;
        m_tick->stop();
        if (m_program->state() != QProcess::NotRunning) {
            co_await stopOwnProgram(m_program, m_graceMs);
        }
        // Whatever it left in its group goes with it.
        m_program->signalGroup(false);
        // Takes what is still buffered before the handlers are cut off.
        take(m_process->readAllStandardOutput());
        m_collecting = false;
        m_process->disconnect(this);
        QByteArray pcm = std::move(m_pcm);
        m_pcm.clear();
        if (!keep || pcm.size() < kMinPcmBytes) co_return std::nullopt;
        co_return wavOf(pcm);
    }

    qint64 recordedBytes() const override { return m_pcm.size(); }

private:
    void take(const QByteArray &chunk)
    {
        if (chunk.isEmpty()) return;
        // With 1000 bytes of room and a chunk of 4096, 1000 are kept and the limit is marked; a
        // chunk that fills the room exactly marks it too. Later chunks find no room, and
        // markLimit() ignores the repeat.
        const qint64 room = m_maxPcm - m_pcm.size();
        if (room > 0) m_pcm.append(chunk.constData(), std::min<qint64>(room, chunk.size()));
        if (chunk.size() >= room) markLimit();
        // Only the end of a long chunk can stay in the tail; an even count is skipped
        // so that the tail keeps starting on a sample boundary.
        const qsizetype skip = std::max<qsizetype>(0, chunk.size() - (kTailBytes + 1)) & ~qsizetype(1);
        // A chunk of 4096 gives 3455, made even 3454, so 642 bytes are added; if the tail was
        // empty, the next line cuts it to 640. With an odd size the tail may hold 641.
        m_tail.append(chunk.constData() + skip, chunk.size() - skip);
        if (m_tail.size() > kTailBytes) m_tail.remove(0, (m_tail.size() - kTailBytes) & ~qsizetype(1));
    }

    void readOut()
    {
        const QByteArray chunk = m_process->readAllStandardOutput();
        if (m_collecting) take(chunk);
    }

    void readErr()
    {
        // The decoder keeps its state between reads, so a UTF-8 character split over two chunks
        // comes out whole.
        m_errTail += m_errDecoder(m_process->readAllStandardError());
        if (m_errTail.size() > kErrTailChars) {
            m_errTail = m_errTail.right(kErrTailChars);
            m_errCut = true;
        }
    }

    void tick()
    {
        if (m_finished) return;
        // A copy is cut, not m_tail: the odd byte is the first half of a sample whose second half
        // comes with the next chunk.
        QByteArray tail = m_tail;
        if (tail.size() % 2) tail.chop(1);
        if (m_onLevel) m_onLevel(latestLevel(tail));
    }

    void exited(int code)
    {
        if (m_finished) return;
        m_finished = true;
        m_collecting = false;
        m_tick->stop();
        readErr();
        m_process->disconnect(this);
        m_pcm.clear();
        m_pcm.squeeze();
        // Shown from a whole line on: a line cut at its start reads as nonsense.
        const QString err = wholeLinesOf(m_errTail, m_errCut).trimmed();
        // With no error text and exit code 1 the reason reads "the recorder ended (1)".
        finishWith(err.isEmpty() ? QStringLiteral("the recorder ended (%1)").arg(code) : err);
    }

    LevelCallback m_onLevel;
    qint64 m_maxPcm;
    int m_graceMs;
    OwnProgram *m_program;
    QProcess *m_process;  // its channels
    QTimer *m_tick;
    QByteArray m_pcm;
    QByteArray m_tail;
    QString m_errTail;
    QStringDecoder m_errDecoder;
    bool m_finished = false;    // ended, or ending: no more levels, no second end
    bool m_errCut = false;      // the start of the error output was dropped
    bool m_collecting = true;   // output is still taken (also while the recorder stops)
};

// An installed pactl does not prove that a sound server is running, so the server is asked.
QCoro::Task<bool> pulseAnswers(QString pactl, int timeoutMs)
{
    const QStringList args{QStringLiteral("info")};
    const ProgramOutput out = co_await runProgram(pactl, args, timeoutMs);
    co_return out.ok();
}

}  // namespace

void endUnkept(std::shared_ptr<MicSession> session)
{
    if (!session) return;
    detach(endAndDrop(std::move(session)), QStringLiteral("ending a recording"));
}

QCoro::Task<MicOpening> tryOpen(SystemMic *mic, QString device, LevelCallback onLevel)
{
    MicOpening opening;
    // NoRecorder is a runtime_error too, so its handler must stand before the general one.
    try {
        opening.session = co_await mic->open(std::move(device), std::move(onLevel));
    } catch (const NoRecorder &) {
        opening.noRecorder = true;
    } catch (...) {
        opening.failure = describeError(std::current_exception());
    }
    co_return opening;
}

std::optional<QString> findRecorder(const QStringList &candidates)
{
    for (const QString &name : candidates) {
        if (auto path = findProgram(name)) return path;
    }
    return std::nullopt;
}

SystemMic::SystemMic(MicSetup setup) : m_setup(std::move(setup)) {}
SystemMic::~SystemMic() = default;

QCoro::Task<std::optional<QString>> SystemMic::tool()
{
    co_return findRecorder(m_setup.candidates);
}

QCoro::Task<MicPlatform> SystemMic::platform()
{
    if (m_setup.platform) co_return *m_setup.platform;
#ifdef Q_OS_WIN
    co_return MicPlatform::directShow;
#else
    if (const auto pactl = findProgram(QStringLiteral("pactl"))) {
        if (co_await pulseAnswers(*pactl, m_setup.listingTimeoutMs)) co_return MicPlatform::pulse;
    }
    co_return MicPlatform::alsa;
#endif
}

QCoro::Task<std::shared_ptr<MicSession>> SystemMic::open(QString device, LevelCallback onLevel)
{
    const std::optional<QString> recorder = co_await tool();
    if (!recorder) throw NoRecorder();
    const MicPlatform where = co_await platform();
    // An empty name is replaced only for DirectShow with a recorder named ffmpeg in any letter
    // case, such as FFmpeg.exe. The first listed microphone serves as the default, and an empty
    // list, also after a failed listing, ends in NoRecorder.
    if (device.isEmpty() && where == MicPlatform::directShow &&
        QFileInfo(*recorder).completeBaseName().compare(QLatin1String("ffmpeg"), Qt::CaseInsensitive) == 0) {
        const QList<MicChoice> mics = co_await listWith(where, *recorder);
        if (mics.isEmpty()) throw NoRecorder();
        device = mics.first().id;
    }
    const QStringList input = m_setup.input ? m_setup.input(device) : recorderInput(where, device);
    auto session = std::make_shared<SystemMicSession>(m_setup, std::move(onLevel));
    co_await session->start(*recorder, recorderArgsAround(input));
    co_return session;
}

QCoro::Task<QList<MicChoice>> SystemMic::microphones()
{
    const std::optional<QString> recorder = co_await tool();
    if (!recorder) co_return QList<MicChoice>{};
    const MicPlatform where = co_await platform();
    co_return co_await listWith(where, *recorder);
}

QCoro::Task<QList<MicChoice>> SystemMic::listWith(MicPlatform where, QString recorder)
{
    QString program = recorder;
    // Under pulse and ALSA a separate tool lists the devices; otherwise the recorder itself is
    // asked.
    if (where == MicPlatform::pulse || where == MicPlatform::alsa) {
        const auto tool = findProgram(where == MicPlatform::pulse ? QStringLiteral("pactl") : QStringLiteral("arecord"));
        if (!tool) co_return QList<MicChoice>{};
        program = *tool;
    }
    const std::optional<ListingCommand> command = microphoneListing(where, program);
    if (!command) co_return QList<MicChoice>{};
    ChildSpec spec;
    spec.program = command->program;
    spec.arguments = command->arguments;
    spec.capture = OutputCapture::Separate;
    spec.budgetMs = m_setup.listingTimeoutMs;
    spec.pollMs = 100;
    const ChildOutcome outcome = co_await runChild(spec);
    // Only the way the run ended is tested, not the exit code.
    if (outcome.end != ChildOutcome::End::Exited) co_return QList<MicChoice>{};
    // Both streams are searched, since ffmpeg writes its device list to standard error. The line
    // break keeps the last line of one from joining the first line of the other.
    const QString text = QString::fromUtf8(outcome.out) + QLatin1Char('\n') + QString::fromUtf8(outcome.err);
    co_return microphonesFrom(text, where);
}

}  // namespace qv

// Recording end to end: a scripted fake recorder for the faults and the exact
// bytes, the real ffmpeg reading a generated tone for a real recording.

#include "support/coro_test.h"
#include "support/wait_bound.h"
#include "platform/programs.h"
#include "voice/sound.h"
#include "voice/voice_logic.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QtEndian>

#include <csignal>
#include <memory>

using namespace qv;
using qv::test::failureOf;
using qv::test::run;

namespace {

// The fake recorder's known pattern (sample k = ((k * 37) % 2000) - 1000).
QByteArray pattern(qsizetype bytes)
{
    // Low byte first, two bytes to a sample. The values climb by 37 and wrap: sample 54 is 1998 -
    // 1000 = 998, sample 55 is 35 - 1000 = -965. Lost, doubled or shifted bytes therefore show up
    // in a comparison. An odd length ends on the low byte of a half sample.
    QByteArray out(bytes, '\0');
    for (qsizetype i = 0; i < bytes; ++i) {
        const qint16 sample = qint16(((i / 2) * 37) % 2000 - 1000);
        const quint16 u = quint16(sample);
        out[i] = char(i % 2 == 0 ? (u & 0xff) : (u >> 8));
    }
    return out;
}

// Signal 0 delivers nothing and only asks whether the process exists. The guard matters because
// kill() takes 0 and negative numbers as process groups, and pidIn() gives 0 for a missing file. A
// child that has exited but was not yet waited for still counts as alive.
bool processAlive(qint64 pid) { return pid > 0 && ::kill(pid_t(pid), 0) == 0; }

qint64 pidIn(const QString &path)
{
    QFile f(path);
    // A file that is missing, empty or not a number gives 0, which is no valid pid here, so
    // callers can poll until the number is there.
    if (!f.open(QIODevice::ReadOnly)) return 0;
    return f.readAll().trimmed().toLongLong();
}

// Waits (real time) until the condition holds or the limit passes.
template <typename F>
bool waitUntil(F condition, int ms = qv::test::kWaitBoundMs)
{
    QElapsedTimer t;
    t.start();
    while (!condition()) {
        // The condition is tested before the time, so one that comes true during the last wait
        // still counts.
        if (t.elapsed() > ms) return false;
        // Waits by running the event loop, so process output, timers and callbacks arrive between
        // two checks. A plain sleep would hold them all back.
        QTest::qWait(20);
    }
    return true;
}

}  // namespace

// All slots share one temporary folder and one program environment in which ffmpeg is the fake
// recorder. A slot writes its orders for the fake into m_script, opens a SystemMic made from
// fakeSetup(), and learns what the recorder did from the files those orders name, such as the pid
// file. The real-recorder slots at the end put the system's PATH in place for their own duration.
class SystemMicTest : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    // Changes the program lookup for as long as it lives; a slot can lay another one over it
    // within its own scope.
    std::unique_ptr<ScopedProgramEnv> m_env;
    QString m_script;
    QString m_seenDevice;

    // A microphone whose recorder is the fake, found on PATH as "ffmpeg".
    MicSetup fakeSetup(MicPlatform platform = MicPlatform::pulse)
    {
        MicSetup setup;
        setup.platform = platform;
        // The script is read when this callback runs, not when the setup is made, so m_script must
        // be set before open(). It travels to the fake as the input name after -i. The device
        // asked for is noted on the way.
        setup.input = [this](const QString &device) {
            m_seenDevice = device;
            return QStringList{QStringLiteral("-f"), QStringLiteral("fake"), QStringLiteral("-i"), m_script};
        };
        return setup;
    }
    QString path(const QString &name) const { return m_dir.filePath(name); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QDir().mkpath(path(QStringLiteral("bin")));
        QVERIFY(QFile::link(QStringLiteral(QV_TEST_BIN_DIR "/fake_recorder"), path(QStringLiteral("bin/ffmpeg"))));
        m_env = std::make_unique<ScopedProgramEnv>(ProgramEnv{path(QStringLiteral("bin")), {}});
    }
    void cleanupTestCase() { m_env.reset(); }
    // Slots that expect no device to have been chosen need this to start out empty, in each data
    // row too.
    void init() { m_seenDevice.clear(); }

    void keepsWhatWasRecorded_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<bool>("keep");
        QTest::addColumn<int>("dataBytes");  // -1: no WAV
        // 3,200 bytes are 0.1 s, so a second takes 32,000. That length is the least that is kept:
        // one byte less gives no WAV. 3,201 bytes lose the half sample at the end and give 3,200.
        // Pieces of 7 bytes split samples between writes, yet all 9,000 bytes must come out in
        // order. The discarded row has plenty of audio and gives none because keep is false.
        QTest::newRow("exactly 0.1 s") << "bytes=3200;stay=1" << true << 3200;
        QTest::newRow("just under 0.1 s") << "bytes=3199;stay=1" << true << -1;
        QTest::newRow("odd byte count") << "bytes=3201;stay=1" << true << 3200;
        QTest::newRow("in small pieces") << "bytes=9000;chunk=7;stay=1" << true << 9000;
        QTest::newRow("discarded") << "bytes=32000;stay=1" << false << -1;
        QTest::newRow("writes nothing") << "stay=1" << true << -1;
    }
    void keepsWhatWasRecorded()
    {
        QFETCH(QString, script);
        QFETCH(bool, keep);
        QFETCH(int, dataBytes);
        m_script = script + QStringLiteral(";pidfile=") + path(QStringLiteral("rec.pid")) + QStringLiteral(";donefile=") +
                   path(QStringLiteral("rec.done"));
        // The rows share these two paths. A file left by the row before would end the wait below
        // too early or name a process that is long gone.
        QFile::remove(path(QStringLiteral("rec.pid")));
        QFile::remove(path(QStringLiteral("rec.done")));
        SystemMic mic(fakeSetup());
        int levels = 0;
        auto session = run(mic.open(QString(), [&levels](double) { ++levels; }));
        // Ended once the recorder has written all it will: what is still in the pipe
        // then is kept as well.
        QVERIFY(waitUntil([&] { return levels >= 4 && QFile::exists(path(QStringLiteral("rec.done"))); }));
        const qint64 pid = pidIn(path(QStringLiteral("rec.pid")));
        QVERIFY(processAlive(pid));
        const auto wav = run(session->end(keep));
        QCOMPARE(wav.has_value(), dataBytes >= 0);
        if (wav) {
            QCOMPARE(wav->size(), 44 + dataBytes);
            // Byte 40 of the header holds the length of the audio data, in little-endian order.
            QCOMPARE(qFromLittleEndian<quint32>(wav->constData() + 40), quint32(dataBytes));
            QCOMPARE(wav->mid(44), pattern(dataBytes));
        }
        // The recorder must be gone by the time end() returns, not some time later.
        QVERIFY(!processAlive(pid));
        // endReason() is for recorders that stop by themselves; an end that was asked for leaves
        // it empty.
        QVERIFY(!session->endReason());
        // A second end gives nothing, and no level comes any more.
        QVERIFY(!run(session->end(true)));
        const int before = levels;
        // Runs the event loop for a while, so a level that was still under way would be counted.
        QTest::qWait(200);
        QCOMPARE(levels, before);
    }

    // Audio the recorder wrote just before the end and nobody read yet is kept
    // too: the end reads the recorder's output to its close.
    void audioStillInThePipeAtTheEndIsKept()
    {
        const QString done = path(QStringLiteral("piped.done"));
        QFile::remove(done);
        m_script = QStringLiteral("bytes=32000;stay=1;donefile=") + done;
        SystemMic mic(fakeSetup());
        auto session = run(mic.open(QString(), [](double) {}));
        // No turn of the event loop until the end, so the output waits in the pipe.
        for (QDeadlineTimer bound(qv::test::kWaitBoundMs); !QFile::exists(done) && !bound.hasExpired();) QThread::msleep(10);
        QVERIFY(QFile::exists(done));
        const auto wav = run(session->end(true));
        QVERIFY(wav);
        QCOMPARE(wav->size(), 44 + 32000);
        QCOMPARE(wav->mid(44), pattern(32000));
    }

    void endsByItself_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("reason");
        // Without error output the reason is made from the exit code; with it, the trimmed output
        // is the reason and the code is left out.
        QTest::newRow("exit code, no error output") << "bytes=6400;exit=1" << "the recorder ended (1)";
        QTest::newRow("exit 0 at once") << "" << "the recorder ended (0)";
        QTest::newRow("error output, trimmed") << "stderr=  Device busy\n;exit=2" << "Device busy";
        // 50 + 290 + 10 makes 350 characters, so the 50 a's fall away and the rest is shown. There
        // is no line break in the tail to cut at, so it stays whole.
        QTest::newRow("last 300 characters") << QStringLiteral("stderr=") + QString(50, 'a') + QString(290, 'b') +
                                                    QStringLiteral("0123456789;exit=1")
                                             << QString(290, 'b') + QStringLiteral("0123456789");
        // The kept tail starts mid-line: what is shown starts at the next whole line.
        QTest::newRow("last 300 characters from a whole line")
            << QStringLiteral("stderr=") + QString(260, 'a') + QStringLiteral(" turned error: No such file or directory\n") +
                   QStringLiteral("[alsa @ 0x55e2d39b5940] cannot open audio device default (No such file or directory)\n") +
                   QStringLiteral("Error opening input file default.\n;exit=1")
            << QStringLiteral("[alsa @ 0x55e2d39b5940] cannot open audio device default (No such file or directory)\n"
                              "Error opening input file default.");
    }
    void endsByItself()
    {
        QFETCH(QString, script);
        QFETCH(QString, reason);
        m_script = script;
        SystemMic mic(fakeSetup());
        auto session = run(mic.open(QStringLiteral("x"), [](double) {}));
        std::optional<QString> told;
        // Set right after open(), with no turn of the event loop in between, because some of these
        // recorders exit almost at once.
        session->whenEnded(this, [&told](const QString &r) { told = r; });
        QVERIFY(waitUntil([&] { return told.has_value(); }));
        QCOMPARE(*told, reason);
        // The reason can also be asked for later and is the same one the callback got.
        QCOMPARE(session->endReason(), told);
        // The audio is gone with it.
        QVERIFY(!run(session->end(true)));
    }

    void aRecorderThatIgnoresTerminateIsKilled()
    {
        m_script = QStringLiteral("bytes=6400;stay=1;ignoreterm=1;pidfile=") + path(QStringLiteral("stubborn.pid")) +
                   QStringLiteral(";donefile=") + path(QStringLiteral("stubborn.done"));
        MicSetup setup = fakeSetup();
        // A short grace period keeps the test quick: the fake ignores the request to stop, so
        // end() has to wait this out before it kills.
        setup.stopGraceMs = 200;
        SystemMic mic(setup);
        auto session = run(mic.open(QString(), [](double) {}));
        // The audio must be written before the end, because the test also asks for all 6,400 bytes
        // to survive the kill.
        QVERIFY(waitUntil([&] { return QFile::exists(path(QStringLiteral("stubborn.done"))); }));
        const qint64 pid = pidIn(path(QStringLiteral("stubborn.pid")));
        QVERIFY(processAlive(pid));
        const auto wav = run(session->end(true));
        QVERIFY(wav);
        QCOMPARE(wav->mid(44), pattern(6400));
        QVERIFY(!processAlive(pid));
    }

    void aFastRecorderIsCappedWithANotice()
    {
        m_script = QStringLiteral("flood=1;chunk=65536");
        MicSetup setup = fakeSetup();
        // The cap does not fall on a border between pieces: four pieces of 65,536 make 262,144
        // bytes and a fifth would pass 320,000. The audio must be cut at the exact byte, not at a
        // whole piece.
        setup.maxPcmBytes = 320'000;
        SystemMic mic(setup);
        auto session = run(mic.open(QString(), [](double) {}));
        bool capped = false;
        session->whenLimitReached(this, [&capped] { capped = true; });
        QVERIFY(waitUntil([&] { return capped; }));
        QVERIFY(session->limitHit());
        QTest::qWait(200);  // it keeps writing; nothing more is kept
        const auto wav = run(session->end(true));
        QVERIFY(wav);
        QCOMPARE(wav->size(), 44 + 320'000);
        QCOMPARE(wav->mid(44), pattern(320'000));
        // Reaching the cap does not count as the recorder ending by itself: it runs on until end()
        // stops it.
        QVERIFY(!session->endReason());
    }

    void theLevelComesFromTheLastWholeSamples()
    {
        // 1,001 bytes: the tail keeps 641 and the tick ignores the odd one.
        m_script = QStringLiteral("bytes=1001;stay=1");
        SystemMic mic(fakeSetup());
        QList<double> levels;
        auto session = run(mic.open(QString(), [&levels](double l) { levels.append(l); }));
        // With the tail of 641 bytes named above, bytes 360 to 1000 are held, and leaving out the
        // odd last one gives 360 to 999. The even pattern of 1,000 bytes ends at the same place,
        // so both levels come from the same samples.
        const double expected = latestLevel(pattern(1000));
        // Keeps the comparison below meaningful: a level of nearly 0 could also come from a tick
        // before any audio.
        QVERIFY(expected > 0.05);
        // Exact equality is fine here, as both values come from the same calculation on the same
        // bytes. The last level is checked because earlier ticks may have seen only part of the
        // audio.
        QVERIFY(waitUntil([&] { return !levels.isEmpty() && levels.last() == expected; }));
        run(session->end(false));
    }

    void theRecorderRunsByItsFullPath()
    {
        // The fake writes its own command line to this file, one argument to a line, beginning
        // with the program path.
        m_script = QStringLiteral("stay=1;argsfile=") + path(QStringLiteral("args.txt"));
        // A program of the same name in the current folder is never the recorder.
        QDir().mkpath(path(QStringLiteral("work")));
        QFile planted(path(QStringLiteral("work/ffmpeg")));
        QVERIFY(planted.open(QIODevice::WriteOnly));
        planted.write("#!/bin/sh\ntouch planted-ran\n");
        planted.close();
        // The planted script has to be executable, or its not running would prove nothing.
        planted.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        const QString cwd = QDir::currentPath();
        // The current folder belongs to the whole process, so it is set back further down for the
        // slots that follow.
        QDir::setCurrent(path(QStringLiteral("work")));
        SystemMic mic(fakeSetup());
        QCOMPARE(run(mic.tool()), std::optional<QString>(path(QStringLiteral("bin/ffmpeg"))));
        auto session = run(mic.open(QStringLiteral("  Mic 1 "), [](double) {}));
        QVERIFY(waitUntil([&] { return QFile::exists(path(QStringLiteral("args.txt"))); }));
        run(session->end(false));
        {
            // The same microphone object found its tool a moment ago and now must find none, so
            // each call has to look again instead of reusing the earlier path.
            ScopedProgramEnv nothing(ProgramEnv{path(QStringLiteral("empty")), {}});
            QVERIFY(!run(mic.tool()));
        }
        QDir::setCurrent(cwd);
        QVERIFY(!QFile::exists(path(QStringLiteral("work/planted-ran"))));
        QFile args(path(QStringLiteral("args.txt")));
        QVERIFY(args.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(args.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.value(0), path(QStringLiteral("bin/ffmpeg")));
        // After the program path come exactly the arguments that recorderArgsAround() builds
        // around the input part.
        QCOMPARE(lines.mid(1), recorderArgsAround({QStringLiteral("-f"), QStringLiteral("fake"), QStringLiteral("-i"), m_script}));
        // The device name reaches the input callback as given, with its outer spaces.
        QCOMPARE(m_seenDevice, QStringLiteral("  Mic 1 "));
    }

    void noRecorder()
    {
        ScopedProgramEnv nothing(ProgramEnv{path(QStringLiteral("empty")), {}});
        SystemMic mic(fakeSetup());
        const auto error = failureOf(mic.open(QString(), [](double) {}));
        // Checked first because rethrowing an empty exception pointer is undefined.
        QVERIFY(error);
        bool isNoRecorder = false;
        try {
            // An exception pointer shows its type only when thrown again. Any other type ends in
            // the catch-all and leaves the flag false, so the check fails instead of the test
            // being torn down.
            std::rethrow_exception(error);
        } catch (const NoRecorder &) {
            isNoRecorder = true;
        } catch (...) {
        }
        QVERIFY(isNoRecorder);
        // Listing microphones without a recorder gives an empty list, whereas open() throws.
        QVERIFY(run(mic.microphones()).isEmpty());
    }

    void aRecorderThatCannotStart()
    {
        QDir().mkpath(path(QStringLiteral("broken")));
        QFile broken(path(QStringLiteral("broken/ffmpeg")));
        QVERIFY(broken.open(QIODevice::WriteOnly));
        // The bytes begin like a Linux program but hold none, so the file is found by its name and
        // its execute permission and fails only when it is started. The literal is in two parts
        // because E is a hex digit and would otherwise be read as part of \x7f.
        broken.write("\x7f" "ELF not really a program");
        broken.close();
        broken.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        ScopedProgramEnv env(ProgramEnv{path(QStringLiteral("broken")), {}});
        SystemMic mic(fakeSetup());
        const auto error = failureOf(mic.open(QString(), [](double) {}));
        bool startError = false;
        try {
            std::rethrow_exception(error);
        } catch (const RecorderStartError &e) {
            // The error must also carry some text, since Dictation passes a detail on to the
            // user's notice.
            startError = QString::fromUtf8(e.what()).size() > 0;
        } catch (...) {
        }
        QVERIFY(startError);
    }

    void theDefaultDirectShowMicrophoneIsTheFirstListed_data()
    {
        QTest::addColumn<QString>("listing");
        QTest::addColumn<QString>("device");  // "-": NoRecorder
        // A line of this kind follows each device in the listing and must not be counted as a
        // microphone of its own.
        const QString alt = QStringLiteral("[dshow] \"Alternative name \"@device_cm_{33D9A762-90C8-11D0-BD43-00A0C911CE86}\\x\"\n");
        QTest::newRow("two microphones") << QStringLiteral("[dshow] \"Mic A\" (audio)\n") + alt +
                                                QStringLiteral("[dshow] \"Mic B\" (audio)\n") + alt
                                         << "Mic A";
        QTest::newRow("none listed") << QStringLiteral("[dshow] Could not enumerate audio only devices\n") << "-";
    }
    void theDefaultDirectShowMicrophoneIsTheFirstListed()
    {
        QFETCH(QString, listing);
        QFETCH(QString, device);
        // The fake inherits this variable from the test process, so it must be set before open()
        // asks for the listing. It is removed at the end so that later slots do not see it.
        qputenv("FAKE_RECORDER_LISTING", listing.toUtf8());
        m_script = QStringLiteral("stay=1");
        SystemMic mic(fakeSetup(MicPlatform::directShow));
        if (device == QLatin1String("-")) {
            QVERIFY(failureOf(mic.open(QString(), [](double) {})));
            // With no device to choose, open() fails before the input callback is reached.
            QVERIFY(m_seenDevice.isEmpty());
        } else {
            auto session = run(mic.open(QString(), [](double) {}));
            QCOMPARE(m_seenDevice, device);
            run(session->end(false));
            // Two microphones from four lines: the alternative names are left out.
            QCOMPARE(run(mic.microphones()).size(), 2);
        }
        qunsetenv("FAKE_RECORDER_LISTING");
    }

    void droppingARecordingStopsItsRecorder()
    {
        m_script = QStringLiteral("stay=1;ignoreterm=1;pidfile=") + path(QStringLiteral("dropped.pid"));
        SystemMic mic(fakeSetup());
        auto session = run(mic.open(QString(), [](double) {}));
        // Waits for a number and not just for the file, which may exist for a moment before the
        // pid is in it.
        QVERIFY(waitUntil([&] { return pidIn(path(QStringLiteral("dropped.pid"))) > 0; }));
        const qint64 pid = pidIn(path(QStringLiteral("dropped.pid")));
        // The session is dropped without end(), and the fake ignores a polite stop, so dropping
        // alone has to lead to a kill. The wait below allows 3 seconds for it.
        session.reset();
        QVERIFY(waitUntil([&] { return !processAlive(pid); }, 3000));
    }

    void realRecorderReadsAGeneratedTone()
    {
        // Puts the system's PATH over the folder set in initTestCase(), where the name ffmpeg
        // would lead to the fake.
        ScopedProgramEnv system(ProgramEnv{qEnvironmentVariable("PATH"), {}});
        if (!findProgram(QStringLiteral("ffmpeg"))) QSKIP("ffmpeg is not installed");
        MicSetup setup;
        setup.platform = MicPlatform::pulse;
        setup.input = [](const QString &) {
            // With -re ffmpeg reads the input at its own speed, so the tone comes in real time
            // like sound from a microphone, not all at once.
            return QStringList{QStringLiteral("-re"), QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                               QStringLiteral("sine=frequency=440:sample_rate=16000")};
        };
        SystemMic mic(setup);
        QList<double> levels;
        auto session = run(mic.open(QString(), [&levels](double l) { levels.append(l); }));
        // Ended once well over the 0.1 s kept has arrived, however slowly the tone comes.
        const qint64 wanted = 4 * kMinPcmBytes;
        QVERIFY(waitUntil([&] { return session->recordedBytes() >= wanted && !levels.isEmpty() && levels.last() > 0; }));
        // The tone's amplitude is 1/8 of full scale: 4 × rms = 4 × 0.125 / √2.
        QVERIFY2(qAbs(levels.last() - 0.3536) < 0.03, qPrintable(QString::number(levels.last())));
        const auto wav = run(session->end(true));
        QVERIFY(wav);
        QVERIFY(!session->endReason());
        const quint32 n = qFromLittleEndian<quint32>(wav->constData() + 40);
        QCOMPARE(quint32(wav->size() - 44), n);
        // All that had arrived before the end, and nothing after it.
        QVERIFY2(n >= wanted && n % 2 == 0, qPrintable(QString::number(n)));
        // The end hands the audio over and leaves none behind in the session.
        QCOMPARE(session->recordedBytes(), 0);
        // The size field at byte 4 leaves out the 8 bytes up to its own end, so it is 44 - 8 = 36
        // more than the audio data.
        QCOMPARE(qFromLittleEndian<quint32>(wav->constData() + 4), n + 36);

        // A recorder that cannot read its input ends by itself with its own words.
        setup.input = [](const QString &) {
            // ffmpeg starts normally and then fails on the unknown filter, so this is an end by
            // itself with a reason, not an exception from open().
            return QStringList{QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                               QStringLiteral("no_such_source_filter")};
        };
        SystemMic broken(setup);
        auto failing = run(broken.open(QString(), [](double) {}));
        std::optional<QString> reason;
        failing->whenEnded(this, [&reason](const QString &r) { reason = r; });
        QVERIFY(waitUntil([&] { return reason.has_value(); }));
        QVERIFY2(reason->contains(QLatin1String("no_such_source_filter")), qPrintable(*reason));
    }

    // The real ffmpeg at a sound card that is not there: the notice's second line is
    // ffmpeg's own line naming the device, never the sound library's lines, ffmpeg's
    // summary or its context's address.
    void realRecorderAtAMissingDeviceNamesIt()
    {
        ScopedProgramEnv system(ProgramEnv{qEnvironmentVariable("PATH"), {}});
        if (!findProgram(QStringLiteral("ffmpeg"))) QSKIP("ffmpeg is not installed");
        MicSetup setup;
        // No input callback is set here, so the arguments are the ones SystemMic itself uses for
        // ALSA.
        setup.platform = MicPlatform::alsa;
        SystemMic mic(setup);
        const QString device = QStringLiteral("hw:CARD=QvNoSuchCard");
        auto session = run(mic.open(device, [](double) {}));
        std::optional<QString> reason;
        session->whenEnded(this, [&reason](const QString &r) { reason = r; });
        QVERIFY(waitUntil([&] { return reason.has_value(); }));
        // An ffmpeg built without ALSA support fails for another reason, which says nothing about
        // the missing device.
        if (reason->contains(QLatin1String("Unknown input format"))) QSKIP("this ffmpeg records no ALSA devices");
        const QStringList notice = recordingStoppedNotice(*reason).split(QLatin1Char('\n'));
        // Checked before notice[1] is read, and it also makes sure that no further lines of
        // ffmpeg's output get into the notice.
        QCOMPARE(notice.size(), 2);
        QVERIFY2(notice[1].contains(QStringLiteral("cannot open audio device ") + device), qPrintable(*reason));
        QVERIFY2(!notice[1].contains(QLatin1String("ALSA lib")) && !notice[1].contains(QLatin1String(" @ ")) &&
                     !notice[1].contains(QLatin1String("Input/output error")),
                 qPrintable(notice[1]));
    }
};

QTEST_GUILESS_MAIN(SystemMicTest)
#include "tst_system_mic.moc"

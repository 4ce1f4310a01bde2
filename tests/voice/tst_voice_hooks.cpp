// The chat page's voice hooks: notices for dictation errors, the transcription
// joined to the composer text, and a redraw only when listening starts or stops.

#include "core/api_client.h"
#include "i18n/tr.h"
#include "platform/programs.h"
#include "state/preference_store.h"
#include "support/coro_test.h"
#include "support/fake_appliance.h"
#include "support/wait_bound.h"
#include "voice/voice_hooks.h"

#include <QTemporaryDir>
#include <QTest>

using namespace qv;
using namespace qv::test;

// Drives the chat page's voice hooks through whole dictations with a fake recorder program and a
// fake appliance, so no microphone or real server is needed. The page is played by lambdas in
// VoicePagePorts that write to locals of the test, and the checks read those locals. Each test or
// table row gets a fresh appliance from init, while the link to the fake recorder is made once and
// shared. Coroutines go through run, and the checks right after it rely on the work being finished
// when it returns.
class VoiceHooksTest : public QObject {
    Q_OBJECT
private:
    // Holds the link named ffmpeg and the files the fake recorder writes. It lives as long as the
    // test object, so every row still finds the link.
    QTemporaryDir m_dir;
    FakeAppliance *m_box = nullptr;
    // Its address goes to pointClientAt, so it is a member: a local of init would be gone before
    // the test runs.
    int m_expired = 0;

    // Passes the script where a device name would stand and ignores the device asked for. The
    // script is captured by value because the lambda is called after this function has returned.
    MicSetup fakeRecorder(const QString &script)
    {
        MicSetup setup;
        setup.platform = MicPlatform::pulse;
        setup.input = [script](const QString &) {
            return QStringList{QStringLiteral("-f"), QStringLiteral("fake"), QStringLiteral("-i"), script};
        };
        return setup;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(QFile::link(QStringLiteral(QV_TEST_BIN_DIR "/fake_recorder"), m_dir.filePath(QStringLiteral("ffmpeg"))));
    }
    void init()
    {
        m_box = new FakeAppliance(this);
        QVERIFY(m_box->start());
        pointClientAt(*m_box, &m_expired);
    }
    void cleanup()
    {
        // The parent would free it only at the end of the run, leaving one more appliance alive
        // after each row. Deleting a child takes it off its parent's list, so it is not freed
        // twice.
        delete m_box;
        resetClient();
    }

    void notices_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("detail");  // "-" for none
        QTest::addColumn<QString>("notice");
        // The sentence to act on, then on a line of its own the recorder's line that
        // names the cause.
        QTest::newRow("with detail") << "rec_start_failed" << "Permission denied"
                                     << "Could not start recording: Access to the microphone was refused. Allow this app "
                                        "to use the microphone in the system's privacy settings.\nPermission denied";
        QTest::newRow("without detail") << "no_recorder" << "-" << qv::tr(QStringLiteral("no_recorder"));
        QTest::newRow("the recorder's words as plain text")
            << "rec_ended" << "<b>busy</b>"
            << "The recording stopped: The microphone is in use by another program. Close that program and try again.\n"
               "<b>busy</b>";
        QTest::newRow("refused")
            << "rec_ended" << "Error opening input: Permission denied"
            << "The recording stopped: Access to the microphone was refused. Allow this app to use the microphone in the "
               "system's privacy settings.\nError opening input: Permission denied";
        QTest::newRow("no sound device: the device's line, not the library's")
            << "rec_ended"
            << "ALSA lib conf.c:5703:(snd_config_expand) Unknown parameters 0\n[alsa @ 0x55d0c1c0] cannot open audio "
               "device default (No such file or directory)\ndefault: Input/output error"
            << "The recording stopped: No microphone was found. Check that one is connected and switched on.\n"
               "cannot open audio device default (No such file or directory)";
        // For this key the detail follows on the same line after a blank, without advice or a line
        // break.
        QTest::newRow("other failures keep their detail") << "transcription_failed" << "down"
                                                          << qv::tr(QStringLiteral("transcription_failed")) + " down";
    }
    void notices()
    {
        QFETCH(QString, key);
        QFETCH(QString, detail);
        QFETCH(QString, notice);
        setCurrentLanguage(QStringLiteral("en"));
        // No detail and an empty detail are different inputs, so the table marks the first with
        // "-".
        QCOMPARE(voiceNotice(key, detail == QLatin1String("-") ? std::nullopt : std::optional<QString>(detail)), notice);
    }

    void dictatingIntoTheComposer_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("composer");
        QTest::addColumn<QString>("notice");  // "" for none
        QTest::newRow("joined") << 200 << "Please fix it, I said: fix it" << "";
        QTest::newRow("failure keeps the text") << 500 << "Please"
                                                << "Transcription failed: ApiException(500): down";
    }
    void dictatingIntoTheComposer()
    {
        QFETCH(int, status);
        QFETCH(QString, composer);
        QFETCH(QString, notice);
        setCurrentLanguage(QStringLiteral("en"));
        m_box->on("POST", "/v1/audio/transcriptions",
                  {FakeAnswer::json(status, status == 200 ? R"({"text":"fix it, I said: fix it"})" : R"({"detail":"down"})")});
        ScopedProgramEnv env(ProgramEnv{m_dir.path(), {}});
        MemoryPreferenceStore store;
        ApiClient api;
        // Declared before hooks and so destroyed after it: the ports refer to text and notices for
        // as long as the hooks exist.
        QString text = QStringLiteral("Please");
        QStringList notices;
        VoicePagePorts ports;
        ports.snack = [&notices](const QString &n) { notices.append(n); };
        ports.composerText = [&text] { return text; };
        ports.setComposerText = [&text](const QString &t) { text = t; };
        ports.language = [] { return QStringLiteral("en"); };
        const QString written = m_dir.filePath(QStringLiteral("written-%1").arg(status));
        // The wait below ends once this file exists, so one left by an earlier row would end it
        // too soon.
        QFile::remove(written);
        VoiceHooks hooks(&store, &api, ports, fakeRecorder(QStringLiteral("bytes=8000;stay=1;donefile=") + written));
        QList<bool> redraws;
        connect(&hooks, &VoiceHooks::listeningChanged, this, [&redraws](bool l) { redraws.append(l); });
        run(hooks.dictation()->start());
        // Several level ticks, and the recorder's audio all written.
        QTRY_VERIFY_WITH_TIMEOUT(hooks.dictation()->levels().size() >= 3 && QFile::exists(written), kWaitBoundMs);
        // Accepting only after the wait means there is recorded audio to send.
        run(hooks.dictation()->accept());
        // At least three level ticks have come by now, yet only the start and the stop may be
        // signalled.
        QCOMPARE(redraws, (QList<bool>{true, false}));
        QCOMPARE(text, composer);
        QCOMPARE(notices, notice.isEmpty() ? QStringList{} : QStringList{notice});
        // value(0) gives a default request when none was sent, where indexing would read past the
        // list.
        QCOMPARE(multipartPart(m_box->requests().value(0), "language"), std::optional<QByteArray>("en"));
    }

    void noRecorderIsANotice()
    {
        setCurrentLanguage(QStringLiteral("en"));
        // This directory is never created, so an ffmpeg installed on the machine does not count.
        ScopedProgramEnv nothing(ProgramEnv{m_dir.filePath(QStringLiteral("nowhere")), {}});
        MemoryPreferenceStore store;
        ApiClient api;
        QStringList notices;
        VoicePagePorts ports;
        ports.snack = [&notices](const QString &n) { notices.append(n); };
        VoiceHooks hooks(&store, &api, ports, fakeRecorder(QString()));
        run(hooks.dictation()->start());
        QCOMPARE(notices, QStringList{qv::tr(QStringLiteral("no_recorder"))});
        QVERIFY(!hooks.listening());
    }
};

QTEST_GUILESS_MAIN(VoiceHooksTest)
#include "tst_voice_hooks.moc"

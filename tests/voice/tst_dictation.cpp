// Dictation: the state machine over a scripted microphone and transcription on the
// virtual clock, the saved choices, and the whole road from the fake recorder to
// the fake appliance's transcription endpoint.

#include "core/api_client.h"
#include "platform/clock.h"
#include "platform/programs.h"
#include "state/preference_store.h"
#include "support/coro_test.h"
#include "support/fake_appliance.h"
#include "support/scripted_mic.h"
#include "support/virtual_clock.h"
#include "support/wait_bound.h"
#include "voice/dictation.h"
#include "voice/voice_logic.h"

#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace qv;
using namespace qv::test;

namespace {

// An error as "key" or "key: detail".
QString said(const QString &key, const std::optional<QString> &detail)
{
    // An empty detail differs from no detail: said("rec_limit", nullopt) gives "rec_limit", while
    // an empty string gives "rec_limit: " with nothing after it. The comparisons of m_errors rely
    // on that difference.
    return detail ? key + QStringLiteral(": ") + *detail : key;
}

}  // namespace

// QTest calls init() and cleanup() around every slot and data row, so no state passes from one to
// the next. Many slots call start() or accept() and hold the task instead of running it: a QCoro
// task runs at once up to its first suspension, so the state in between can be checked before
// run() takes the task to its end. The appliance test leaves these fixtures aside and builds its
// own microphone, server and Dictation.
class DictationTest : public QObject {
    Q_OBJECT
private:
    // Declared in the order of dependence: later members are built with pointers to earlier ones,
    // so they have to be destroyed first.
    std::unique_ptr<ScopedVirtualClock> m_clock;
    std::unique_ptr<ScriptedMic> m_mic;
    std::unique_ptr<MemoryPreferenceStore> m_store;
    std::unique_ptr<VoicePrefs> m_prefs;
    std::unique_ptr<VoiceServer> m_server;
    std::unique_ptr<Dictation> m_dictation;
    QStringList m_errors;
    QStringList m_texts;
    // Optional, so that a request sent without a language stays distinct from one sent with an
    // empty language.
    QList<std::optional<QString>> m_hints;
    QList<QByteArray> m_uploads;
    // Counts Dictation::changed. Tests set it back to 0 in the middle to count the signals of one
    // step alone.
    int m_changes = 0;
    QString m_appLanguage = QStringLiteral("en");
    // While this is set, the server lambda throws an ApiException with status 500 and this text
    // instead of answering.
    std::optional<QString> m_serverFails;
    QString m_answer = QStringLiteral("hello there");

    // Points into m_clock, so it must not be used once m_clock has been reset.
    Clock *clock() { return &m_clock->clock; }

private Q_SLOTS:
    void init()
    {
        m_clock = std::make_unique<ScopedVirtualClock>();
        m_mic = std::make_unique<ScriptedMic>(clock());
        m_store = std::make_unique<MemoryPreferenceStore>();
        m_prefs = std::make_unique<VoicePrefs>(m_store.get());
        m_errors.clear();
        m_texts.clear();
        m_hints.clear();
        m_uploads.clear();
        m_changes = 0;
        m_appLanguage = QStringLiteral("en");
        m_serverFails.reset();
        m_answer = QStringLiteral("hello there");
        // The lambda is a coroutine whose captured this stays in the closure, not in the coroutine
        // frame, so m_server has to outlive a call in progress. The upload and the hint are noted
        // before the sleep, so a test sees them even when the answer then fails.
        m_server = std::make_unique<VoiceServer>([this](QByteArray wav, std::optional<QString> hint) -> QCoro::Task<QString> {
            m_uploads.append(wav);
            m_hints.append(hint);
            // This suspension holds a transcription open, so a test can look at Dictation, or
            // dispose of it, while the answer is pending.
            co_await clock()->sleep(100);
            if (m_serverFails) throw ApiException(500, *m_serverFails);
            co_return m_answer;
        });
        // Dictation gets plain pointers to the microphone, prefs and server and does not own them.
        // The app language comes through a callback, so a test can change m_appLanguage after this
        // point and still have it count.
        m_dictation = std::make_unique<Dictation>(
            m_mic.get(), [this](const QString &key, const std::optional<QString> &d) { m_errors.append(said(key, d)); },
            [this](const QString &text) { m_texts.append(text); }, m_prefs.get(), m_server.get(),
            [this] { return m_appLanguage; });
        connect(m_dictation.get(), &Dictation::changed, this, [this] { ++m_changes; });
    }
    void cleanup()
    {
        // Reverse order of init(): Dictation goes first, while what it points to still exists, and
        // the clock last.
        m_dictation.reset();
        m_server.reset();
        m_prefs.reset();
        m_store.reset();
        m_mic.reset();
        m_clock.reset();
    }

    void startTwiceOpensOneRecorder()
    {
        // Both calls are made before either task is run to its end, so the second meets a start in
        // progress. It is finished first and must return without opening a recorder of its own;
        // the first then completes as usual.
        auto first = m_dictation->start();
        auto second = m_dictation->start();
        QVERIFY(m_dictation->starting());
        run(std::move(second));
        run(std::move(first));
        QCOMPARE(m_mic->opens, 1);
        QVERIFY(m_dictation->listening());
        QVERIFY(!m_dictation->starting());
        run(m_dictation->start());  // while listening: nothing
        QCOMPARE(m_mic->opens, 1);
    }

    void acceptWhileStartingDoesNothing()
    {
        auto starting = m_dictation->start();
        // There is no session to end yet. Neither call may stop the start or be remembered for
        // later: the start still arrives at listening, and the new session has been ended 0 times.
        run(m_dictation->accept());
        run(m_dictation->cancel());
        run(std::move(starting));
        QVERIFY(m_dictation->listening());
        QCOMPARE(m_mic->sessions.value(0)->ends, 0);
    }

    void acceptTranscribesAndHandsTheTextOn_data()
    {
        QTest::addColumn<QString>("saved");
        QTest::addColumn<QString>("app");
        QTest::addColumn<QString>("hint");  // "-" for none
        // With nothing saved the app language decides, cut to its base code: "ar-SA" becomes "ar".
        // A saved code wins over the app. A saved "auto" sends no hint even though the app has a
        // usable one, and the unusable app code "x" also gives none.
        QTest::newRow("follows the app") << "" << "ar-SA" << "ar";
        QTest::newRow("saved English") << "en" << "ar" << "en";
        QTest::newRow("auto sends none") << "auto" << "en" << "-";
        QTest::newRow("no usable app code") << "" << "x" << "-";
    }
    void acceptTranscribesAndHandsTheTextOn()
    {
        QFETCH(QString, saved);
        QFETCH(QString, app);
        QFETCH(QString, hint);
        m_prefs->setLanguage(saved);
        m_appLanguage = app;
        m_prefs->setMic(QStringLiteral("usb-mic"));
        run(m_dictation->start());
        QCOMPARE(m_mic->devices, QStringList{QStringLiteral("usb-mic")});
        auto session = m_mic->sessions.value(0);
        session->level(0.2);
        session->level(std::numeric_limits<double>::quiet_NaN());
        session->level(3.0);
        // Levels are cleaned before they are stored: NaN becomes 0.0 and 3.0 is cut to 1.0, while
        // 0.2 stays. The order of arrival is kept.
        QCOMPARE(m_dictation->levels(), (QList<double>{0.2, 0.0, 1.0}));

        m_changes = 0;
        bool sawTranscribing = false;
        // Gathers with |=, so a later signal in the idle state cannot wipe out what was seen. The
        // lambda refers to a local variable, which is why the connection is cut again before the
        // slot ends.
        auto watch = connect(m_dictation.get(), &Dictation::changed, this,
                             [&] { sawTranscribing |= m_dictation->transcribing() && !m_dictation->listening(); });
        // Held, not run: the following checks need the state after listening has stopped and
        // before the answer has come.
        auto accepting = m_dictation->accept();
        QVERIFY(m_dictation->transcribing());
        QVERIFY(!m_dictation->listening());
        QVERIFY(m_dictation->levels().isEmpty());
        run(m_dictation->accept());  // a double click finds no recording
        run(std::move(accepting));
        disconnect(watch);
        QVERIFY(sawTranscribing);
        // The second accept() above did not end the session again.
        QCOMPARE(session->ends, 1);
        QVERIFY(session->keptAsked);
        QCOMPARE(m_uploads, QList<QByteArray>{QByteArray("RIFF-wav")});
        // An absent hint and a server that was never asked would both read as "-" here; the check
        // of m_uploads above has already ruled out the second.
        QCOMPARE(m_hints.value(0).value_or(QStringLiteral("-")), hint);
        QCOMPARE(m_texts, QStringList{QStringLiteral("hello there")});
        QVERIFY(m_errors.isEmpty());
        QVERIFY(!m_dictation->transcribing());
        // Two signals for the whole accept, at least one of them during transcription as the watch
        // showed. The double click adds none.
        QCOMPARE(m_changes, 2);
    }

    void cancelDiscardsWithoutTheServer()
    {
        run(m_dictation->start());
        m_changes = 0;
        run(m_dictation->cancel());
        // Cancelling signals twice, as accepting does, though nothing is uploaded.
        QCOMPARE(m_changes, 2);
        QVERIFY(!m_mic->sessions.value(0)->keptAsked);
        QVERIFY(m_uploads.isEmpty());
        QVERIFY(m_texts.isEmpty());
        QVERIFY(!m_dictation->listening() && !m_dictation->transcribing());
    }

    void aShortRecordingIsDroppedSilently()
    {
        // Without a WAV the session's end gives nothing back, as SystemMic does for less than 0.1
        // s of audio. accept() must then return to idle with no upload, no text and no error.
        m_mic->wav.reset();
        run(m_dictation->start());
        run(m_dictation->accept());
        QVERIFY(m_uploads.isEmpty());
        QVERIFY(m_texts.isEmpty());
        QVERIFY(m_errors.isEmpty());
        QVERIFY(!m_dictation->transcribing());
    }

    void anEmptyTranscriptionStillArrives()
    {
        m_answer.clear();
        run(m_dictation->start());
        run(m_dictation->accept());
        // One text arrives and it is empty. An empty answer counts as a result, not as a failure,
        // and withDictation() then leaves the typed text as it was, with no space added.
        QCOMPARE(m_texts, QStringList{QString()});
        QCOMPARE(withDictation(QStringLiteral("typed"), m_texts.value(0)), QStringLiteral("typed"));
    }

    void failuresAreReported_data()
    {
        QTest::addColumn<int>("openFails");
        QTest::addColumn<bool>("serverFails");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("detail");  // "-" for none
        // The enum travels through the table as an int, and the test turns it back into OpenFails.
        QTest::newRow("no recorder") << int(OpenFails::noRecorder) << false << "no_recorder" << "-";
        QTest::newRow("recorder cannot start") << int(OpenFails::startError) << false << "rec_start_failed"
                                               << "Permission denied";
        QTest::newRow("transcription fails") << int(OpenFails::no) << true << "transcription_failed"
                                             << "ApiException(500): model crashed";
    }
    void failuresAreReported()
    {
        QFETCH(int, openFails);
        QFETCH(bool, serverFails);
        QFETCH(QString, key);
        QFETCH(QString, detail);
        m_mic->fails = OpenFails(openFails);
        if (serverFails) m_serverFails = QStringLiteral("model crashed");
        run(m_dictation->start());
        // When opening failed there is no recording, so this accept() must add no second error. In
        // the server row it is the call that fails.
        run(m_dictation->accept());
        QCOMPARE(m_errors, QStringList{detail == QLatin1String("-") ? key : key + QStringLiteral(": ") + detail});
        QVERIFY(m_texts.isEmpty());
        QVERIFY(!m_dictation->listening() && !m_dictation->transcribing() && !m_dictation->starting());
        // Idle again: the next dictation starts.
        m_mic->fails = OpenFails::no;
        run(m_dictation->start());
        QVERIFY(m_dictation->listening());
    }

    void theRecorderEndingByItself()
    {
        run(m_dictation->start());
        auto first = m_mic->sessions.value(0);
        first->level(0.5);
        first->exitByItself(QStringLiteral("device unplugged"));
        // Gives the event loop a turn, so that whatever the exit set off is delivered before the
        // state is checked.
        QTest::qWait(0);
        QCoreApplication::processEvents();
        QCOMPARE(m_errors, QStringList{QStringLiteral("rec_ended: device unplugged")});
        QVERIFY(!m_dictation->listening());
        QVERIFY(m_dictation->levels().isEmpty());
        run(m_dictation->accept());
        // The session ended on its own, so neither Dictation nor the accept() after it may end it
        // once more.
        QCOMPARE(first->ends, 0);

        // A recording that was already ended and then exits changes nothing.
        run(m_dictation->start());
        auto second = m_mic->sessions.value(1);
        run(m_dictation->cancel());
        second->exitByItself(QStringLiteral("late"));
        QCoreApplication::processEvents();
        // The one error is still that of the first session: the late exit after cancel() was not
        // reported.
        QCOMPARE(m_errors.size(), 1);
    }

    void theLengthLimitTranscribesWithANotice()
    {
        run(m_dictation->start());
        auto session = m_mic->sessions.value(0);
        session->hitLimit();
        // Nobody calls accept() here. Reaching the limit starts the transcription by itself, so
        // there is no task to run and the text has to be waited for.
        QTRY_VERIFY_WITH_TIMEOUT(!m_texts.isEmpty(), qv::test::kWaitBoundMs);
        // The notice arrives through the same callback as the errors, without a detail, although
        // the text is still delivered.
        QCOMPARE(m_errors, QStringList{QStringLiteral("rec_limit")});
        QCOMPARE(m_texts, QStringList{QStringLiteral("hello there")});
        QVERIFY(session->keptAsked);
    }

    void disposeDuringTranscriptionDropsTheResult()
    {
        // A failing server makes the test stricter: after dispose() the error has to be dropped as
        // well as the text.
        m_serverFails = QStringLiteral("never shown");
        run(m_dictation->start());
        auto accepting = m_dictation->accept();
        // Reset after accept() has sent its own signal, so the 0 expected below covers dispose()
        // and everything after it.
        m_changes = 0;
        m_dictation->dispose();
        run(std::move(accepting));
        QVERIFY(m_texts.isEmpty());
        QVERIFY(m_errors.isEmpty());
        QCOMPARE(m_changes, 0);
        run(m_dictation->start());
        // Disposing is final: a later start() opens no recorder, and the count stays at the one
        // from before.
        QCOMPARE(m_mic->opens, 1);
    }

    void disposeWhileStartingEndsTheNewRecording()
    {
        auto starting = m_dictation->start();
        m_dictation->dispose();
        run(std::move(starting));
        QCOMPARE(m_mic->sessions.size(), 1);
        // The recorder opened although Dictation was already disposed of, so the new session has
        // to be ended and its audio discarded, or it would go on recording. The wait allows for an
        // end that comes after start() has returned.
        QTRY_VERIFY_WITH_TIMEOUT(m_mic->sessions.value(0)->ends > 0, qv::test::kWaitBoundMs);
        QCOMPARE(m_mic->sessions.value(0)->ends, 1);
        QVERIFY(!m_mic->sessions.value(0)->keptAsked);
        QVERIFY(!m_dictation->listening());
    }

    void prefsAreKept()
    {
        m_store->setString(QStringLiteral("qv_mic_device"), QStringLiteral("hw:1"));
        m_store->setString(QStringLiteral("qv_mic_language"), QStringLiteral("ar"));
        VoicePrefs prefs(m_store.get());
        int notified = 0;
        connect(&prefs, &VoicePrefs::changed, this, [&notified] { ++notified; });
        run(prefs.load());
        // One signal for the whole load, though two values changed.
        QCOMPARE(notified, 1);
        QCOMPARE(prefs.device(), QStringLiteral("hw:1"));
        QCOMPARE(prefs.language(), QStringLiteral("ar"));
        prefs.setMic(QString());  // the default microphone removes the key
        QVERIFY(!m_store->contains(QStringLiteral("qv_mic_device")));
        prefs.setLanguage(QStringLiteral("auto"));
        // "auto" is stored as a value of its own, unlike the default microphone, whose key is
        // removed.
        QCOMPARE(m_store->getString(QStringLiteral("qv_mic_language")), std::optional<QString>(QStringLiteral("auto")));
        QCOMPARE(notified, 3);
    }

    // The whole road: the fake recorder's audio reaches the appliance as a WAV.
    void transcriptionThroughTheAppliance_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("text");    // "-" when it fails
        QTest::addColumn<QString>("detail");  // the failure's detail
        // The spaces around the text belong to the data: the answer goes on to withDictation()
        // with them.
        QTest::newRow("text") << 200 << QByteArray(R"({"text":" مرحبا بالعالم "})") << " مرحبا بالعالم " << "";
        QTest::newRow("error status") << 500 << QByteArray(R"({"detail":"down"})") << "-"
                                      << "ApiException(500): down";
        QTest::newRow("not an object") << 200 << QByteArray(R"(["hello"])") << "-"
                                       << "the transcription answer is not an object";
        // An empty detail in a failing row means that only the start of the error is compared, not
        // the wording after it.
        QTest::newRow("not JSON") << 200 << QByteArray("<html>oops</html>") << "-" << "";
    }
    void transcriptionThroughTheAppliance()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, answer);
        QFETCH(QString, text);
        QFETCH(QString, detail);
        // From here on clock() has nothing to point to, so the members built by init() must stay
        // unused; everything below works on local objects.
        m_clock.reset();  // real time for real processes and sockets
        FakeAppliance box;
        QVERIFY(box.start());
        int expired = 0;
        pointClientAt(box, &expired);
        box.on("POST", "/v1/audio/transcriptions", {FakeAnswer::json(status, answer)});

        QTemporaryDir dir;
        // The link gives the fake recorder the name ffmpeg, and the program environment set next
        // holds just this folder, so the lookup by name finds the fake.
        QVERIFY(QFile::link(QStringLiteral(QV_TEST_BIN_DIR "/fake_recorder"), dir.filePath(QStringLiteral("ffmpeg"))));
        ScopedProgramEnv env(ProgramEnv{dir.path(), {}});
        MicSetup setup;
        setup.platform = MicPlatform::pulse;
        const QString written = dir.filePath(QStringLiteral("written"));
        setup.input = [written](const QString &) {
            return QStringList{QStringLiteral("-f"), QStringLiteral("fake"), QStringLiteral("-i"),
                               QStringLiteral("bytes=6400;stay=1;donefile=") + written};
        };
        SystemMic mic(setup);
        ApiClient api;
        const VoiceServer server = VoiceServer::through(&api);
        MemoryPreferenceStore store;
        VoicePrefs prefs(&store);
        // The saved "ar" must win over the app's "en", which the language field of the request
        // shows below.
        prefs.setLanguage(QStringLiteral("ar"));
        QStringList errors;
        QString composer = QStringLiteral("typed");
        // Declared after the microphone, prefs and server it points to, so it is destroyed before
        // them.
        Dictation dictation(
            &mic, [&errors](const QString &k, const std::optional<QString> &d) { errors.append(said(k, d)); },
            [&composer](const QString &t) { composer = withDictation(composer, t); }, &prefs, &server,
            [] { return QStringLiteral("en"); });
        run(dictation.start());
        QVERIFY(dictation.listening());
        // Accepted once the recorder has written its audio (still in the pipe, or read).
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(written), kWaitBoundMs);
        run(dictation.accept());

        const FakeRequest sent = box.requestsTo("/v1/audio/transcriptions").value(0);
        QCOMPARE(sent.authorization(), QByteArray("Bearer tok-1"));
        QCOMPARE(multipartPart(sent, "language"), std::optional<QByteArray>("ar"));
        const QByteArray wav = multipartPart(sent, "file").value_or(QByteArray());
        // 44 bytes of WAV header, then the recorder's 6,400 bytes, which must arrive whole.
        QCOMPARE(wav.size(), 44 + 6400);
        QCOMPARE(wav.left(4), QByteArray("RIFF"));
        QVERIFY(sent.body.contains("filename=\"audio.wav\""));
        QByteArray expected(6400, '\0');
        for (int i = 0; i < 6400; ++i) {
            // Sample k is (k * 37) % 2000 - 1000, low byte first. Sample 0 is -1000, or 0xFC18,
            // which gives the bytes 0x18 and 0xFC; sample 1 is -963, or 0xFC3D.
            const quint16 u = quint16(qint16(((i / 2) * 37) % 2000 - 1000));
            expected[i] = char(i % 2 == 0 ? (u & 0xff) : (u >> 8));
        }
        QCOMPARE(wav.mid(44), expected);
        if (text == QLatin1String("-")) {
            // A failed transcription leaves what was typed untouched and reports exactly one
            // error.
            QCOMPARE(composer, QStringLiteral("typed"));
            QCOMPARE(errors.size(), 1);
            QVERIFY2(errors.value(0).startsWith(QStringLiteral("transcription_failed: ")), qPrintable(errors.value(0)));
            if (!detail.isEmpty()) QCOMPARE(errors.value(0), QStringLiteral("transcription_failed: ") + detail);
        } else {
            QVERIFY(errors.isEmpty());
            QCOMPARE(composer, withDictation(QStringLiteral("typed"), text));
        }
        resetClient();
    }
};

// Builds main() around a QCoreApplication: there is an event loop for timers, sockets and
// processes, and no display is needed.
QTEST_GUILESS_MAIN(DictationTest)
#include "tst_dictation.moc"

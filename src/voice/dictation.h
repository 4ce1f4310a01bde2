#pragma once
// Dictation: a recording of the microphone, accepted or discarded by the user; an
// accepted one is sent to the appliance's transcription and the text handed on to
// be joined to the composer text. With the saved microphone and dictation language
// (VoicePrefs) and the transcription function (VoiceServer).

#include "voice/sound.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace qv {

class ApiClient;
class PreferenceStore;

// The chosen microphone ("" = the default) and dictation language ("" = the app's
// own, "en", "ar" or "auto"), kept in the preference store; an empty value removes
// its key.
class VoicePrefs : public QObject {
    Q_OBJECT
public:
    static constexpr QLatin1String kDeviceKey{"qv_mic_device"};
    static constexpr QLatin1String kLanguageKey{"qv_mic_language"};

    explicit VoicePrefs(PreferenceStore *store, QObject *parent = nullptr);

    QString device() const { return m_device; }
    QString language() const { return m_language; }

    // Reads both keys (a missing key gives ""), then notifies. Failures are ignored.
    QCoro::Task<void> load();
    // Each notifies at once, then stores (a failed write is ignored).
    void setMic(const QString &id);
    void setLanguage(const QString &language);

Q_SIGNALS:
    void changed();

private:
    void keep(QLatin1String key, const QString &value);

    PreferenceStore *m_store;
    QString m_device;
    QString m_language;
};

// The transcription: WAV bytes and a language hint → the recognised text.
using TranscribeFn = std::function<QCoro::Task<QString>(QByteArray wav, std::optional<QString> language)>;

class VoiceServer {
public:
    explicit VoiceServer(TranscribeFn transcribe) : m_transcribe(std::move(transcribe)) {}
    // Through the appliance's transcription endpoint of the given client.
    static VoiceServer through(ApiClient *api);

    QCoro::Task<QString> transcribe(QByteArray wav, std::optional<QString> language) const
    {
        return m_transcribe(std::move(wav), std::move(language));
    }

private:
    TranscribeFn m_transcribe;
};

// A failure shown to the user: a text key and, for some, a detail after it.
using DictationErrorFn = std::function<void(const QString &key, const std::optional<QString> &detail)>;
using DictationTextFn = std::function<void(const QString &text)>;
using LanguageFn = std::function<QString()>;

// One dictation at a time: Idle → Starting → Listening → (Transcribing) → Idle.
// Notifies changed() after each change of listening, transcribing or the levels.
// The error keys: "no_recorder", "rec_start_failed" (detail: the error),
// "rec_ended" (detail: the recorder's reason), "rec_limit" (the recording reached
// its cap and is transcribed as far as it got), "transcription_failed" (detail: the error).
class Dictation : public QObject {
    Q_OBJECT
public:
    Dictation(SystemMic *mic, DictationErrorFn onError, DictationTextFn onText, VoicePrefs *prefs,
              const VoiceServer *server, LanguageFn languageOf, QObject *parent = nullptr);
    ~Dictation() override;

    bool listening() const { return m_listening; }
    bool transcribing() const { return m_transcribing; }
    bool starting() const { return m_starting; }
    // The most recent levels, oldest first, at most kLevelBars.
    const QList<double> &levels() const { return m_levels; }

    // Begins a recording (nothing while one runs, starts or is transcribed).
    QCoro::Task<void> start();
    // Stops, transcribes and hands the text on (nothing without a recording).
    QCoro::Task<void> accept();
    // Stops and discards (nothing without a recording).
    QCoro::Task<void> cancel();
    // Ends everything silently: a running recording is ended unkept; a transcription
    // under way completes but its text and errors are dropped.
    void dispose();

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<void> finish(bool keep);
    void notify();
    void report(const QString &key, const std::optional<QString> &detail = std::nullopt);

    SystemMic *m_mic;
    DictationErrorFn m_onError;
    DictationTextFn m_onText;
    VoicePrefs *m_prefs;
    const VoiceServer *m_server;
    LanguageFn m_languageOf;

    std::shared_ptr<MicSession> m_recording;
    QList<double> m_levels;
    bool m_listening = false;
    bool m_transcribing = false;
    bool m_starting = false;
    bool m_disposed = false;
};

}  // namespace qv

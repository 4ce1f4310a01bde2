#pragma once
// The pure rules of dictation: the loudness of a stretch of samples, the list of
// recent levels the meter shows, the language hint sent with a recording, the
// language the menu marks, and how a transcription joins the composer text.

#include <QList>
#include <QString>

#include <optional>

namespace qv {

// How many recent levels the meter keeps (about 2 s at the 70 ms tick).
inline constexpr int kLevelBars = 28;

// 4 × the root mean square of the samples (full scale 32768), capped at 1; 0 for none.
double levelOf(const QList<qint16> &samples);

// The levels with the new one appended (not finite → 0, else clamped to 0..1),
// cut to the last kLevelBars values.
QList<double> withLevel(QList<double> levels, double level);

// The primary part of an app language code ("ar-EG" → "ar") when it is two or
// three letters a-z, else none.
std::optional<QString> dictationLanguage(const QString &appCode);

// The hint sent with a recording: none for "auto", "en"/"ar" as saved, otherwise
// the app's own language (which may give none).
std::optional<QString> spokenLanguage(const QString &saved, const QString &appCode);

// The language choice the menu marks: "auto", "en" or "ar".
QString languageShown(const QString &saved, const QString &appCode);

// The composer text with the spoken text joined to it (one blank between them
// unless the composer text is empty or already ends in white space).
QString withDictation(const QString &composer, const QString &spoken);

// The recorder's error output as kept (its last characters): when its start was
// cut off, from the first whole line on; a single line cut off stays as it is.
QString wholeLinesOf(const QString &tail, bool cutOff);

// The text key of a sentence the user can act on for what the recorder said when
// it stopped: "rec_device_busy", "rec_permission", "rec_no_device", or
// "rec_check_mic" when its words fit none of these.
QString recorderAdviceKey(const QString &reason);

// The one line of the recorder's error output that names the cause, at most
// kRecorderLineChars long (cut with an ellipsis): the first of ffmpeg's messages
// that carries its context ("[alsa @ 0x…] cannot open audio device …"), without
// that context; else the last line. Empty for an empty output.
inline constexpr qsizetype kRecorderLineChars = 200;
QString recorderErrorLine(const QString &output);

// The notice of a recorder that failed: the text of key ("The recording stopped:",
// "Could not start recording:") and the advice for what it said, in the user's
// language, then on a line of its own the recorder's line that names the cause
// (recorderErrorLine). Its whole error output goes to the log only.
QString recorderNotice(const QString &key, const QString &reason);
// The notice of a recording that stopped by itself.
QString recordingStoppedNotice(const QString &reason);

}  // namespace qv

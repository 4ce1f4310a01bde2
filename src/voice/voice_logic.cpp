#include "voice/voice_logic.h"

#include "i18n/tr.h"

#include <QDebug>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace qv {

double levelOf(const QList<qint16> &samples)
{
    if (samples.isEmpty()) return 0.0;
    double sum = 0.0;
    for (const qint16 s : samples) {
        const double x = double(s) / 32768.0;
        sum += x * x;
    }
    return std::min(1.0, 4.0 * std::sqrt(sum / double(samples.size())));
}

QList<double> withLevel(QList<double> levels, double level)
{
    levels.append(std::isfinite(level) ? std::clamp(level, 0.0, 1.0) : 0.0);
    if (levels.size() > kLevelBars) levels.remove(0, levels.size() - kLevelBars);
    return levels;
}

std::optional<QString> dictationLanguage(const QString &appCode)
{
    static const QRegularExpression separator(QStringLiteral("[-_]"));
    static const QRegularExpression primary(QStringLiteral("\\A[a-z]{2,3}\\z"));
    const QString first = appCode.trimmed().toLower().split(separator).value(0);
    if (primary.match(first).hasMatch()) return first;
    return std::nullopt;
}

std::optional<QString> spokenLanguage(const QString &saved, const QString &appCode)
{
    if (saved == QLatin1String("auto")) return std::nullopt;
    if (saved == QLatin1String("en") || saved == QLatin1String("ar")) return saved;
    return dictationLanguage(appCode);
}

QString languageShown(const QString &saved, const QString &appCode)
{
    if (saved == QLatin1String("auto") || saved == QLatin1String("en") || saved == QLatin1String("ar")) return saved;
    return dictationLanguage(appCode) == QStringLiteral("ar") ? QStringLiteral("ar") : QStringLiteral("en");
}

QString withDictation(const QString &composer, const QString &spoken)
{
    static const QRegularExpression endsInSpace(QStringLiteral("\\s\\z"));
    const QString said = spoken.trimmed();
    if (said.isEmpty()) return composer;
    if (!composer.isEmpty() && !endsInSpace.match(composer).hasMatch()) return composer + QLatin1Char(' ') + said;
    return composer + said;
}

QString wholeLinesOf(const QString &tail, bool cutOff)
{
    if (!cutOff) return tail;
    const qsizetype lineEnd = tail.indexOf(QLatin1Char('\n'));
    if (lineEnd < 0) return tail;
    const QString rest = tail.mid(lineEnd + 1);
    return rest.trimmed().isEmpty() ? tail : rest;
}

QString recorderAdviceKey(const QString &reason)
{
    static const QRegularExpression busy(QStringLiteral("\\bbusy\\b|in use|already open"),
                                         QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression refused(
        QStringLiteral("permission denied|access (is )?denied|operation not permitted|not authori[sz]ed"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression missing(
        QStringLiteral("no such (file|device)|cannot find card|unknown pcm|could not find|not found|no audio|"
                       "cannot open audio device|connection refused|no (capture )?device"),
        QRegularExpression::CaseInsensitiveOption);
    if (busy.match(reason).hasMatch()) return QStringLiteral("rec_device_busy");
    if (refused.match(reason).hasMatch()) return QStringLiteral("rec_permission");
    if (missing.match(reason).hasMatch()) return QStringLiteral("rec_no_device");
    return QStringLiteral("rec_check_mic");
}

QString recorderErrorLine(const QString &output)
{
    // ffmpeg writes each of its messages with the context that wrote it in front,
    // "[alsa @ 0x55…] " ("[dshow @ 000001…] " on Windows). The cause comes first, from
    // the device or format that met it; then each layer above says that it failed
    // too ("[in#0 @ …] Error opening input: …" in newer versions, and last
    // "<input>: Input/output error"), which names no cause. The sound library's own
    // lines ("ALSA lib …") have no context. So the line is the first one with a
    // context, shown without it; when no line has one, the last line.
    static const QRegularExpression context(QStringLiteral("\\A\\[[^\\[\\]]+ @ (?:0x)?[0-9A-Fa-f]+\\]\\s*"));
    QString line;
    for (const QString &raw : output.split(QLatin1Char('\n'))) {
        const QString text = raw.trimmed();
        if (text.isEmpty()) continue;
        const QRegularExpressionMatch m = context.match(text);
        if (m.hasMatch() && m.capturedLength() < text.size()) {
            line = text.mid(m.capturedLength());
            break;
        }
        line = text;
    }
    if (line.size() <= kRecorderLineChars) return line;
    qsizetype cut = kRecorderLineChars - 1;
    if (line.at(cut - 1).isHighSurrogate()) --cut;
    return line.left(cut) + QChar(0x2026);
}

QString recorderNotice(const QString &key, const QString &reason)
{
    if (!reason.trimmed().isEmpty()) qInfo().noquote() << "Quorvane: the recorder:" << key << reason;
    const QString sentence = qv::tr(key) + QLatin1Char(' ') + qv::tr(recorderAdviceKey(reason));
    // The recorder's line stands on a line of its own: in Arabic it then reads in
    // its own direction.
    const QString line = recorderErrorLine(reason);
    return line.isEmpty() ? sentence : sentence + QLatin1Char('\n') + line;
}

QString recordingStoppedNotice(const QString &reason) { return recorderNotice(QStringLiteral("rec_ended"), reason); }

}  // namespace qv

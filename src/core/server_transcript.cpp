#include "core/server_transcript.h"

#include <QRandomGenerator>
#include <QRegularExpression>

namespace qv {

QString mintClientTurnId()
{
    // QRandomGenerator::system() reads the operating system's secure source.
    quint32 words[2];
    QRandomGenerator::system()->fillRange(words, 2);
    QString out = QStringLiteral("ct-");
    for (quint32 w : words)
        out += QStringLiteral("%1").arg(w, 8, 16, QLatin1Char('0'));
    return out;
}

bool isTurnId(const QString &value)
{
    // \z, not $: a trailing line feed must not match.
    static const QRegularExpression pattern(QStringLiteral("\\A[A-Za-z0-9][A-Za-z0-9_.:\\-]{0,127}\\z"));
    return pattern.match(value).hasMatch();
}

bool isTurnId(const QJsonValue &value) { return value.isString() && isTurnId(value.toString()); }

}  // namespace qv

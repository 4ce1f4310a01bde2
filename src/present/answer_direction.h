#pragma once
// Reading direction of answers, questions and typed text: counts words of
// Arabic and of Latin script outside code and links, groups an answer's blocks
// into runs of one direction, and adds direction marks to markdown lines so
// that spans in the other script keep their order.

#include <QList>
#include <QString>
#include <QStringList>
#include <Qt>

#include <optional>

namespace qv {

// Left to right, right to left, or absent (the text gives no reason to choose).
using TextDirection = std::optional<Qt::LayoutDirection>;

inline constexpr QChar kLrm = QChar(0x200E);
inline constexpr QChar kRlm = QChar(0x200F);

struct DirectionRun {
    QString text;  // the run's blocks joined with "\n\n"
    TextDirection direction;
    bool operator==(const DirectionRun &) const = default;
};

// Judged on the spoken text (no fenced code, code spans, link targets or bare
// links); a tie is right to left.
TextDirection answerDirection(const QString &text);
inline TextDirection answerDirection(const std::optional<QString> &text)
{
    return answerDirection(text.value_or(QString()));
}
// Only one script in the whole text.
TextDirection onlyDirection(const QString &text);
// A letter of Arabic script anywhere in the text, code and links included.
bool hasArabicLetters(QStringView text);
QList<DirectionRun> directionRuns(const QStringList &blocks);
QString withDirectionMarks(const QString &markdown, TextDirection direction);

// A line that opens or closes fenced code: starts, after leading white space,
// with three backticks or "~~~".
bool isFenceLine(QStringView line);

}  // namespace qv

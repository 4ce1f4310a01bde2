/*
 * Picks which of a card's two texts, body or observation, stands for it, and shortens or decodes
 * it for display. cardShowsChange makes the choice that cardBodyText follows, and cardCanOpen
 * builds on that text and on the image. cardFirstLine chooses separately and prefers the
 * observation even for a successful edit.
 */
#include "present/card_view.h"

#include <QRegularExpression>

namespace qv {

CardMeta cardMeta(CardKind kind)
{
    switch (kind) {
    case CardKind::diff: return {QStringLiteral("EDIT"), 0x34D399};
    case CardKind::terminal: return {QStringLiteral("SHELL"), 0x38BDF8};
    case CardKind::test: return {QStringLiteral("TESTS"), 0xA78BFA};
    case CardKind::search: return {QStringLiteral("SEARCH"), 0xFBBF24};
    case CardKind::browser: return {QStringLiteral("FETCH"), 0x2563EB};
    // Leaves the switch for the shared fallback, which also covers a value outside the enum.
    case CardKind::tool: break;
    }
    return {QStringLiteral("TOOL"), 0x94A3B8};
}

bool cardShowsChange(const RunCard &card) { return card.kind == CardKind::diff && card.ok; }

std::optional<QString> cardBodyText(const RunCard &card)
{
    return cardShowsChange(card) ? card.body : card.observation;
}

std::optional<QByteArray> cardImageBytes(const RunCard &card)
{
    if (card.kind != CardKind::browser || !card.observation) return std::nullopt;
    // Static, so the pattern is compiled once. The subtype may hold letters only, so
    // "image/svg+xml" does not match.
    static const QRegularExpression re(QStringLiteral("data:image/[a-z]+;base64,([A-Za-z0-9+/=]+)"),
                                       QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = re.match(*card.observation);
    if (!m.hasMatch()) return std::nullopt;
    // Checked on the length alone, before the text is copied out and decoded.
    if (m.capturedLength(1) > kCardImageBase64Limit) return std::nullopt;
    const auto decoded = QByteArray::fromBase64Encoding(m.captured(1).toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    return *decoded;
}

bool cardCanOpen(const RunCard &card, bool hasImage)
{
    if (hasImage) return true;
    const auto body = cardBodyText(card);
    return body && !body->trimmed().isEmpty();
}

// Decodes the image just to learn whether there is one; a caller that already knows uses the other
// overload.
bool cardCanOpen(const RunCard &card) { return cardCanOpen(card, cardImageBytes(card).has_value()); }

QString cardFirstLine(const RunCard &card)
{
    // An observation that is present but blank still wins, and the result is then empty without a
    // look at the body.
    const QString text = card.observation ? *card.observation : card.body.value_or(QString());
    for (QStringView line : QStringView(text).split(QLatin1Char('\n'))) {
        if (line.trimmed().isEmpty()) continue;
        return (line.size() > kCardFirstLineLimit ? line.left(kCardFirstLineLimit) : line).toString();
    }
    return {};
}

QString cardLabel(const RunCard &card)
{
    if (card.kind == CardKind::tool && !card.tool.isEmpty()) return card.tool.toUpper();
    return cardMeta(card.kind).label;
}

bool cardShowsToolName(const RunCard &card) { return card.kind != CardKind::tool; }

std::optional<QString> cardShownTarget(const RunCard &card)
{
    if (!card.target) return std::nullopt;
    if (card.kind != CardKind::diff) return card.target;
    const QString &t = *card.target;
    // lastIndexOf gives -1 when a separator is absent, so a bare name is cut at 0 and stays whole.
    // In "src/a\b.txt" the later separator is at 5, which leaves "b.txt".
    const qsizetype cut = std::max(t.lastIndexOf(QLatin1Char('/')), t.lastIndexOf(QLatin1Char('\\')));
    return t.mid(cut + 1);
}

QString cardShownBody(const QString &body)
{
    return body.size() > kCardBodyLimit ? body.left(kCardBodyLimit) : body;
}

}  // namespace qv

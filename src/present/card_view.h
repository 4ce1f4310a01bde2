#pragma once
// What an output card shows for one run card: its badge, label, shown target,
// first line, body text, embedded image and whether it can open. Worked out on
// every draw from the card alone.

#include "present/run_cards.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace qv {

struct CardMeta {
    QString label;    // "EDIT", "SHELL", ...
    quint32 rgb;      // 0xRRGGBB
};

inline constexpr quint32 kFailureRgb = 0xF87171;
inline constexpr qsizetype kCardBodyLimit = 12000;
inline constexpr qsizetype kCardFirstLineLimit = 100;
// Base64 text longer than this is not decoded (about 32 MB of bytes).
inline constexpr qsizetype kCardImageBase64Limit = 44 * 1024 * 1024;

CardMeta cardMeta(CardKind kind);

// Whether the card opens on the change it made: an edit whose call did not fail
// (a refused or failed write changed nothing, so its card shows what it said).
bool cardShowsChange(const RunCard &card);
// The body text: the card's body for an edit that shows its change, its observation otherwise.
std::optional<QString> cardBodyText(const RunCard &card);
// The bytes of the first base64 image in a browser card's observation; none
// when there is no match, the text does not decode or it is too large.
std::optional<QByteArray> cardImageBytes(const RunCard &card);
// Whether the card can open, given whether it has image bytes.
bool cardCanOpen(const RunCard &card, bool hasImage);
bool cardCanOpen(const RunCard &card);
// The first non-blank line of the output (else the body), untrimmed, cut to 100.
QString cardFirstLine(const RunCard &card);
// The header label: the tool name upper-cased for a tool card with a name,
// else the kind's label.
QString cardLabel(const RunCard &card);
// Whether the tool name follows the label (every kind but tool).
bool cardShowsToolName(const RunCard &card);
// The target as shown: an edit shows only the last path segment.
std::optional<QString> cardShownTarget(const RunCard &card);
// The body text as shown when opened: cut to its first 12,000 characters.
QString cardShownBody(const QString &body);
// A failed card starts open; one the user declined is drawn quietly, closed.
inline bool cardStartsOpen(const RunCard &card) { return !card.ok && card.refusal != CardRefusal::declined; }

}  // namespace qv

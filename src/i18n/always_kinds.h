#pragma once
// Short phrases for what an always-allow rule covers. The appliance describes it as a
// list of kind objects ({"code": "read_only" | "outside_dir" | "outside_what" |
// "unreadable" | other, "folder", "what", "shown", "label"}); these turn one kind, or a
// list, into text in the current language (or a given one).

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace qv {

// The phrase for one kind object; empty when nothing describes it.
QString alwaysKindText(const QJsonObject &kind);
QString alwaysKindText(const QString &language, const QJsonObject &kind);

// The phrases of the list's objects (other items skipped), without duplicates (the first
// kept) and without empty phrases, joined by "; ".
QString alwaysKindsText(const QJsonArray &kinds);
QString alwaysKindsText(const QString &language, const QJsonArray &kinds);

// Whether value is an object whose "code" is a non-empty text.
bool hasAlwaysKindCode(const QJsonValue &value);

}  // namespace qv

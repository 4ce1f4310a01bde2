#pragma once
// What the composer's toolbar controls show, decided without views: the model
// chip and its menu, the workspace and resources chips, the mode chip's count,
// and the command palette (slash commands and file mentions).

#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <optional>

namespace qv {

// --- the model chip -------------------------------------------------------------

// A model name for the chip: without a leading "Qwen"/"qwen", dashes as blanks,
// trimmed; the name unchanged when that leaves nothing.
QString shortModelName(const QString &name);

struct ModelMenuEntry {
    enum class Kind { choice, heading, divider, failure };
    enum class Icon { none, error, refresh };
    Kind kind = Kind::choice;
    QString value;    // for choices: a model name, "__default__" or "__refresh__"
    QString label;
    bool enabled = true;
    bool ticked = false;
    QString tooltip;  // plain text
    Icon icon = Icon::none;
};

inline const QString kDefaultModelValue = QStringLiteral("__default__");
inline const QString kRefreshModelsValue = QStringLiteral("__refresh__");

// The chip's label: "Default" without a pin, else the pin's short name.
QString modelChipLabel(const std::optional<QString> &pinned);
// The menu's entries in order (texts in the current language).
QList<ModelMenuEntry> modelMenuEntries(const std::optional<QString> &pinned, const QList<QJsonObject> &models,
                                       bool loadFailed);
// The names a conversation may keep pinned: every model's name that is a non-empty text.
QStringList modelNames(const QList<QJsonObject> &models);
// The former models of unpinned conversations ((conversation id, model) pairs),
// each once in first-seen order, joined by ", ".
QString goneModels(const QList<QPair<QString, QString>> &unpinned);

// --- the workspace and resources chips ------------------------------------------------

// The last non-empty piece of the path split at "/" and "\"; the whole path when none.
QString workspaceLabel(const QString &path);

struct ResourceEntry {
    enum class Icon { folder, hub, storage };
    QString name;
    QString detail;  // the first present of description, group name and type; may be empty
    Icon icon = Icon::storage;
};
ResourceEntry resourceEntry(const QJsonObject &resource);
// The input after choosing a resource: "In <name>, " before the text.
QString withResource(const QString &name, const QString &input);

// --- the mode chip ---------------------------------------------------------------

// How many options are on (supervisor, logs): 0, 1 or 2.
int modeOptionCount(bool supervisor, bool showLogs);
// The modes in menu order.
const QStringList &chatModes();

// --- the command palette ------------------------------------------------------------

struct PaletteItem {
    enum class Kind { command, file };
    Kind kind = Kind::command;
    QString label;        // "/plan" or the file's path
    QString description;  // commands only
    QString value;        // the command's prompt, or the path
};

// The palette's items for the composer's whole text (empty: no palette).
// `files` are the conversation's written files, oldest first ({"path", ...}).
QList<PaletteItem> paletteItems(const QString &text, const QList<QJsonObject> &files);
// The text after choosing an item (the caret goes to its end).
QString applyPaletteItem(const QString &text, const PaletteItem &item);
// Whether the text holds a slash command or ends in a mention (the palette follows it).
bool paletteWatches(const QString &text);

}  // namespace qv

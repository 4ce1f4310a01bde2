/*
 * Turns JSON records and the composer's text into labels, menu entries and palette items, keeping
 * no state beyond constant tables and patterns. The model menu is built top to bottom from the
 * models' "source", with one helper appending each kind of row. For the palette, paletteWatches
 * tells whether the text is worth following, paletteItems matches it against commands or files,
 * and applyPaletteItem writes the chosen item back. The mention patterns used for matching and for
 * writing back must accept the same characters, or a choice would replace the wrong part of the
 * text.
 */
#include "chat/composer_controls.h"

#include "core/model_wait.h"
#include "i18n/tr.h"

#include <QJsonArray>
#include <QRegularExpression>

namespace qv {

namespace {

// A missing key and a value that is not a string both read as empty, so callers need no type
// checks of their own.
QString textOf(const QJsonObject &o, const char *key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isString() ? v.toString() : QString();
}

bool present(const QJsonObject &o, const char *key) { return !textOf(o, key).isEmpty(); }

}  // namespace

// "Qwen3-8B" becomes "3 8B". A bare "qwen" would leave nothing, so it comes back unchanged.
QString shortModelName(const QString &name)
{
    static const QRegularExpression qwen(QStringLiteral("\\A[Qq]wen"));
    QString s = name;
    s.remove(qwen);
    s.replace(QLatin1Char('-'), QLatin1Char(' '));
    s = s.trimmed();
    return s.isEmpty() ? name : s;
}

QString modelChipLabel(const std::optional<QString> &pinned)
{
    return pinned ? shortModelName(*pinned) : tr(QStringLiteral("default_label"));
}

QStringList modelNames(const QList<QJsonObject> &models)
{
    QStringList names;
    for (const QJsonObject &m : models)
        if (present(m, "name")) names.append(textOf(m, "name"));
    return names;
}

QString goneModels(const QList<QPair<QString, QString>> &unpinned)
{
    QStringList models;
    for (const auto &pair : unpinned)
        if (!models.contains(pair.second)) models.append(pair.second);
    return models.join(QStringLiteral(", "));
}

QList<ModelMenuEntry> modelMenuEntries(const std::optional<QString> &pinned, const QList<QJsonObject> &models,
                                       bool loadFailed)
{
    using Kind = ModelMenuEntry::Kind;
    QList<ModelMenuEntry> out;
    // Ticks the entry whose value equals the pin, or the default entry when nothing is pinned. The
    // returned pointer leads into out, so it must be used before the next append, which may move
    // the entries.
    auto choice = [&](const QString &value, const QString &label, bool enabled = true) {
        ModelMenuEntry e;
        e.value = value;
        e.label = label;
        e.enabled = enabled;
        e.ticked = pinned ? *pinned == value : value == kDefaultModelValue;
        out.append(e);
        return &out.last();
    };
    auto divider = [&] {
        ModelMenuEntry e;
        e.kind = Kind::divider;
        e.enabled = false;
        out.append(e);
    };
    auto heading = [&](const QString &key) {
        ModelMenuEntry e;
        e.kind = Kind::heading;
        e.label = tr(key);
        e.enabled = false;
        out.append(e);
    };
    // Keeps the order of the given models. The source must match exactly: a model whose source is
    // none of those asked for below appears nowhere in the menu.
    auto bySource = [&](const QString &source) {
        QList<QJsonObject> list;
        for (const QJsonObject &m : models)
            if (textOf(m, "source") == source) list.append(m);
        return list;
    };

    choice(kDefaultModelValue, tr(QStringLiteral("default_server")));
    for (const QJsonObject &m : bySource(QStringLiteral("router"))) choice(textOf(m, "name"), tr(QStringLiteral("auto_model")));

    // Decides the last heading: "local_models" when a remote section stands above it, plain
    // "models" otherwise.
    bool remoteShown = false;
    const std::pair<const char *, const char *> remote[] = {{"cloud", "providers"}, {"network", "network_models"}};
    for (const auto &[source, headingKey] : remote) {
        const auto list = bySource(QLatin1String(source));
        if (list.isEmpty()) continue;
        remoteShown = true;
        divider();
        heading(QLatin1String(headingKey));
        for (const QJsonObject &m : list) {
            const QString name = textOf(m, "name");
            const QString display = present(m, "display_name") ? textOf(m, "display_name") : name;
            // Only an explicit false disables the entry. A missing "available" is undefined, which
            // differs from false, so the model stays selectable.
            const bool unavailable = m.value(QLatin1String("available")) == QJsonValue(false);
            choice(name, unavailable ? display + QStringLiteral("  ") + tr(QStringLiteral("unavailable")) : display,
                   !unavailable);
        }
    }

    divider();
    heading(remoteShown ? QStringLiteral("local_models") : QStringLiteral("models"));
    // The failure row does not replace the list: local models that were passed in still follow it.
    if (loadFailed) {
        ModelMenuEntry e;
        e.kind = Kind::failure;
        e.label = tr(QStringLiteral("models_load_failed"));
        e.enabled = false;
        e.icon = ModelMenuEntry::Icon::error;
        out.append(e);
    }
    for (const QJsonObject &m : bySource(QStringLiteral("local"))) {
        const QString name = textOf(m, "name");
        // A blocked model stays listed but cannot be chosen. The kind of block follows its name,
        // and the record's "reason" becomes the tooltip.
        const auto block = localBlock(m);
        // Shortened as the chip shortens the pinned model, so an entry reads as the chip will.
        QString label = shortModelName(name);
        if (block) label += QStringLiteral("  ") + tr(localBlockKey(*block));
        ModelMenuEntry *e = choice(name, label, !block);
        if (block) e->tooltip = textOf(m, "reason");
    }

    divider();
    ModelMenuEntry *refresh = choice(kRefreshModelsValue, tr(QStringLiteral("refresh_models")));
    // Refreshing is an action and not a model, so it carries no tick even if the pin equals its
    // value.
    refresh->ticked = false;
    refresh->icon = ModelMenuEntry::Icon::refresh;
    return out;
}

// Skipping empty parts drops a trailing separator: "/srv/work/" gives "work". For "/" no piece
// remains, so the path itself is shown.
QString workspaceLabel(const QString &path)
{
    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    const QStringList pieces = path.split(separators, Qt::SkipEmptyParts);
    return pieces.isEmpty() ? path : pieces.last();
}

ResourceEntry resourceEntry(const QJsonObject &resource)
{
    ResourceEntry e;
    e.name = textOf(resource, "name");
    // The first of the three that is present (a present but empty text ends the search).
    for (const char *key : {"description", "group_name", "type"}) {
        const QJsonValue v = resource.value(QLatin1String(key));
        if (v.isUndefined() || v.isNull()) continue;
        e.detail = v.isString() ? v.toString() : QString();
        break;
    }
    const QString type = textOf(resource, "type");
    // A type that is missing or unknown falls through to the storage icon.
    e.icon = type == QLatin1String("folder") ? ResourceEntry::Icon::folder
             : type == QLatin1String("mcp")  ? ResourceEntry::Icon::hub
                                             : ResourceEntry::Icon::storage;
    return e;
}

QString withResource(const QString &name, const QString &input)
{
    return QStringLiteral("In ") + name + QStringLiteral(", ") + input;
}

int modeOptionCount(bool supervisor, bool showLogs) { return int(supervisor) + int(showLogs); }

const QStringList &chatModes()
{
    static const QStringList modes{QStringLiteral("ask"), QStringLiteral("auto"), QStringLiteral("plan")};
    return modes;
}

namespace {

// The whole text must be the slash and word characters: "/pl" captures "pl" and "/" captures an
// empty query, while "/plan x" does not match because of the blank.
const QRegularExpression &slashPattern()
{
    static const QRegularExpression re(QStringLiteral("\\A/(\\w*)\\z"));
    return re;
}

// The @ must start the text or follow white space, so "a@b" is no mention. "see @src/ma" captures
// "src/ma".
const QRegularExpression &mentionPattern()
{
    static const QRegularExpression re(QStringLiteral("(?:^|\\s)@([\\w./-]*)\\z"));
    return re;
}

struct SlashCommand {
    const char *name;
    const char *descriptionKey;
    const char *promptKey;
};

constexpr SlashCommand kCommands[] = {
    {"plan", "slash_plan_desc", "slash_plan_prompt"},       {"review", "slash_review_desc", "slash_review_prompt"},
    {"test", "slash_test_desc", "slash_test_prompt"},       {"explain", "slash_explain_desc", "slash_explain_prompt"},
    {"fix", "slash_fix_desc", "slash_fix_prompt"},
};

constexpr int kMaxMentions = 8;

}  // namespace

QList<PaletteItem> paletteItems(const QString &text, const QList<QJsonObject> &files)
{
    QList<PaletteItem> items;
    if (const auto slash = slashPattern().match(text); slash.hasMatch()) {
        const QString query = slash.captured(1).toLower();
        for (const SlashCommand &c : kCommands) {
            const QString name = QLatin1String(c.name);
            // The query is in lower case like the names in the table, so "/PL" still finds
            // "/plan". An empty query is a prefix of every name and lists all commands.
            if (!name.startsWith(query)) continue;
            items.append({PaletteItem::Kind::command, QStringLiteral("/") + name, tr(QLatin1String(c.descriptionKey)),
                          tr(QLatin1String(c.promptKey))});
        }
        return items;
    }
    const auto mention = mentionPattern().match(text);
    if (!mention.hasMatch()) return items;
    const QString query = mention.captured(1).toLower();
    // Files come oldest first, so walking backwards offers the newest ones first and the limit
    // cuts off the older ones.
    for (qsizetype i = files.size() - 1; i >= 0 && items.size() < kMaxMentions; --i) {
        const QString path = textOf(files.at(i), "path");
        if (!query.isEmpty() && !path.toLower().contains(query)) continue;
        items.append({PaletteItem::Kind::file, path, QString(), path});
    }
    return items;
}

QString applyPaletteItem(const QString &text, const PaletteItem &item)
{
    if (item.kind == PaletteItem::Kind::command) return item.value;
    // Starts at the @ itself, unlike mentionPattern, whose match can include the blank before it.
    // With the path "src/main.cpp", "see @ma" becomes "see @src/main.cpp " with that blank kept.
    static const QRegularExpression tail(QStringLiteral("@[\\w./-]*\\z"));
    const auto m = tail.match(text);
    if (!m.hasMatch()) return text;
    return text.left(m.capturedStart()) + QStringLiteral("@") + item.value + QStringLiteral(" ");
}

bool paletteWatches(const QString &text)
{
    // Wider than what paletteItems accepts: "/plan now" is still watched although it yields no
    // items.
    return text.startsWith(QLatin1Char('/')) || mentionPattern().match(text).hasMatch();
}

}  // namespace qv

#include "i18n/text_table.h"

#include <iterator>

namespace qv {

namespace {

struct CompiledRow {
    const char *key;
    const char *en;  // nullptr: no English text
    const char *ar;  // nullptr: no Arabic text
};

#define QV_NO_TEXT nullptr
#define QV_TEXT(key, en, ar) {key, en, ar},
constexpr CompiledRow kRows[] = {
#include "i18n/text_table.inc"
};
#undef QV_TEXT
#undef QV_NO_TEXT

std::optional<QString> fromUtf8(const char *text)
{
    if (!text)
        return std::nullopt;
    return QString::fromUtf8(text);
}

}  // namespace

TextTable::TextTable(const QList<Row> &rows)
{
    keys_.reserve(rows.size());
    for (const Row &row : rows) {
        if (keys_.contains(row.key))
            duplicates_.append(row.key);
        else
            keys_.append(row.key);
        if (row.en)
            en_.insert(row.key, *row.en);
        if (row.ar)
            ar_.insert(row.key, *row.ar);
    }
}

const QHash<QString, QString> *TextTable::column(const QString &language) const
{
    if (language == QLatin1String("en"))
        return &en_;
    if (language == QLatin1String("ar"))
        return &ar_;
    return nullptr;
}

std::optional<QString> TextTable::text(const QString &language, const QString &key) const
{
    const QHash<QString, QString> *texts = column(language);
    if (!texts)
        return std::nullopt;
    const auto it = texts->constFind(key);
    if (it == texts->constEnd())
        return std::nullopt;
    return *it;
}

QString TextTable::lookup(const QString &language, const QString &key, const TrArgs &args) const
{
    std::optional<QString> found = text(language, key);
    if (!found)
        found = text(QStringLiteral("en"), key);
    const QString &chosen = found ? *found : key;
    return args.isEmpty() ? chosen : fillPlaceholders(chosen, args);
}

QList<TextTable::Row> TextTable::rows() const
{
    QList<Row> out;
    out.reserve(keys_.size());
    for (const QString &key : keys_)
        out.append(Row{key, text(QStringLiteral("en"), key), text(QStringLiteral("ar"), key)});
    return out;
}

const TextTable &textTable()
{
    static const TextTable table = [] {
        QList<TextTable::Row> rows;
        rows.reserve(qsizetype(std::size(kRows)));
        for (const CompiledRow &row : kRows)
            rows.append(TextTable::Row{QString::fromUtf8(row.key), fromUtf8(row.en), fromUtf8(row.ar)});
        return TextTable(rows);
    }();
    return table;
}

}  // namespace qv

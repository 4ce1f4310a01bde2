/*
 * Builds and reads the table of English and Arabic texts. Both ways of building, from a list of
 * rows and from the compiled rows, go through add, which keeps the key order in one list and the
 * texts in a hash. Reads go through text, which turns the stored UTF-8 into strings on each call;
 * lookup adds the fallbacks and fills the placeholders.
 */
#include "i18n/text_table.h"

#include <cstring>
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
// The included rows expand through the two macros above, so those must be defined before the
// include and are dropped right after it.
constexpr CompiledRow kRows[] = {
#include "i18n/text_table.inc"
};
#undef QV_TEXT
#undef QV_NO_TEXT

// The bytes of a compiled text, not copied.
QByteArray rawText(const char *text) { return QByteArray::fromRawData(text, qsizetype(std::strlen(text))); }

}  // namespace

TextTable::TextTable(const QList<Row> &rows)
{
    keys_.reserve(rows.size());
    for (const Row &row : rows) {
        // An absent text is passed on as a null pointer, not as an empty array, so that a row with
        // an empty text still counts as having one.
        const QByteArray en = row.en ? row.en->toUtf8() : QByteArray();
        const QByteArray ar = row.ar ? row.ar->toUtf8() : QByteArray();
        add(row.key.toUtf8(), row.en ? &en : nullptr, row.ar ? &ar : nullptr);
    }
}

void TextTable::add(const QByteArray &key, const QByteArray *en, const QByteArray *ar)
{
    auto it = texts_.find(key);
    if (it == texts_.end()) {
        it = texts_.insert(key, Texts());
        keys_.append(key);
    } else {
        // Recorded once per repeat: a key given three times is listed here twice, but stands in
        // keys_ once, at its first place.
        duplicates_.append(QString::fromUtf8(key));
    }
    Texts &texts = *it;
    // A repeated row replaces only the languages it gives: en "a", ar "b" followed by en "c" alone
    // leaves en "c", ar "b".
    if (en) {
        texts.en = *en;
        texts.hasEn = true;
    }
    if (ar) {
        texts.ar = *ar;
        texts.hasAr = true;
    }
}

std::optional<QString> TextTable::text(const QString &language, const QString &key) const
{
    const bool english = language == QLatin1String("en");
    if (!english && language != QLatin1String("ar"))
        return std::nullopt;
    const auto it = texts_.constFind(key.toUtf8());
    if (it == texts_.constEnd())
        return std::nullopt;
    if (english)
        return it->hasEn ? std::optional<QString>(QString::fromUtf8(it->en)) : std::nullopt;
    return it->hasAr ? std::optional<QString>(QString::fromUtf8(it->ar)) : std::nullopt;
}

QStringList TextTable::keys() const
{
    QStringList out;
    out.reserve(keys_.size());
    for (const QByteArray &key : keys_)
        out.append(QString::fromUtf8(key));
    return out;
}

QString TextTable::lookup(const QString &language, const QString &key, const TrArgs &args) const
{
    std::optional<QString> found = text(language, key);
    // This also serves a language other than the two known ones, for which text finds nothing.
    if (!found)
        found = text(QStringLiteral("en"), key);
    const QString &chosen = found ? *found : key;
    return args.isEmpty() ? chosen : fillPlaceholders(chosen, args);
}

QList<TextTable::Row> TextTable::rows() const
{
    QList<Row> out;
    out.reserve(keys_.size());
    for (const QString &key : keys())
        out.append(Row{key, text(QStringLiteral("en"), key), text(QStringLiteral("ar"), key)});
    return out;
}

const TextTable &textTable()
{
    static const TextTable table = [] {
        TextTable t;
        t.keys_.reserve(qsizetype(std::size(kRows)));
        t.texts_.reserve(qsizetype(std::size(kRows)));
        for (const CompiledRow &row : kRows) {
            // These arrays only point at the compiled text. That holds because the rows last as
            // long as the program; a temporary buffer passed this way would leave the table
            // dangling.
            const QByteArray en = row.en ? rawText(row.en) : QByteArray();
            const QByteArray ar = row.ar ? rawText(row.ar) : QByteArray();
            t.add(rawText(row.key), row.en ? &en : nullptr, row.ar ? &ar : nullptr);
        }
        return t;
    }();
    return table;
}

}  // namespace qv

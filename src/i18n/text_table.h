#pragma once
// The table behind qv::tr: keys in table order, each with an English and an Arabic text
// (either may be absent). The client's own table is textTable(); tests may build others.

#include "i18n/tr.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace qv {

class TextTable {
public:
    struct Row {
        QString key;
        std::optional<QString> en;
        std::optional<QString> ar;
    };

    TextTable() = default;
    explicit TextTable(const QList<Row> &rows);

    // The text of key in language ("en" or "ar"), without fallbacks.
    std::optional<QString> text(const QString &language, const QString &key) const;
    // The text in language, else the English one, else the key itself; filled with args.
    QString lookup(const QString &language, const QString &key, const TrArgs &args = {}) const;
    QStringList keys() const;
    QList<Row> rows() const;
    // Keys given more than once when the table was built (the last row wins).
    QStringList duplicateKeys() const { return duplicates_; }

private:
    friend const TextTable &textTable();

    // A key's texts in UTF-8, made into strings when asked for: the compiled
    // table's rows stay in the program's read-only data instead of being copied
    // into a few hundred kilobytes of strings at its first use.
    struct Texts {
        QByteArray en;
        QByteArray ar;
        bool hasEn = false;
        bool hasAr = false;
    };
    // Adds a row (keys and texts are kept as given, raw bytes included).
    void add(const QByteArray &key, const QByteArray *en, const QByteArray *ar);

    QList<QByteArray> keys_;  // in table order
    QHash<QByteArray, Texts> texts_;
    QStringList duplicates_;
};

// The client's compiled-in table.
const TextTable &textTable();

}  // namespace qv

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
    QStringList keys() const { return keys_; }
    QList<Row> rows() const;
    // Keys given more than once when the table was built (the last row wins).
    QStringList duplicateKeys() const { return duplicates_; }

private:
    const QHash<QString, QString> *column(const QString &language) const;

    QStringList keys_;
    QStringList duplicates_;
    QHash<QString, QString> en_;
    QHash<QString, QString> ar_;
};

// The client's compiled-in table.
const TextTable &textTable();

}  // namespace qv

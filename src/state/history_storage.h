#pragma once
// Where each account's conversation history is kept: one document per account,
// read and replaced whole. The application keeps them as files in the
// application-data folder (HistoryFolder); tests and processes without a folder
// keep them in memory.
//
// Every operation may run on a worker thread: implementations are thread-safe.
// A replacement is all or nothing: when it fails, the previous document stays
// whole and readable, and the failure is thrown as HistoryStorageError.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QString>

#include <optional>
#include <stdexcept>

namespace qv {

class HistoryStorageError : public std::runtime_error {
public:
    // what: the whole story, for the log; reason: in the system's words and with the
    // folder, short enough to show the user (what itself when none is given).
    explicit HistoryStorageError(const std::string &what, QString reason = {});
    QString reason() const;

private:
    QString m_reason;
};

class HistoryStorage {
public:
    virtual ~HistoryStorage();
    // The account's document; none when there is none. Throws when it exists but
    // cannot be read.
    virtual std::optional<QByteArray> read(const QString &account) const = 0;
    // Replaces the account's document whole. Throws on failure (the previous one stays).
    virtual void write(const QString &account, const QByteArray &document) = 0;
    // Keeps a copy of an unreadable document aside and answers where it is, in words
    // a user can follow. An earlier copy is never replaced: the account's first copy
    // keeps the first place, each later one takes the next. A document that a copy
    // already holds byte for byte is not copied again (the answer names that copy).
    // Throws on failure.
    virtual QString writeSalvage(const QString &account, const QByteArray &document) = 0;
    // Every copy kept aside for the account, oldest first.
    virtual QList<QByteArray> salvageCopies(const QString &account) const = 0;
    // The account's first copy; none when there is none.
    std::optional<QByteArray> readSalvage(const QString &account) const;
};

// One file per account in a folder: "chats-" + a fixed-length name derived from
// the account id (so no id can reach outside the folder or clash by letter case)
// + ".json"; the salvage copies beside it, the first with ".salvage" appended, the
// later ones with ".salvage.2", ".salvage.3" and so on. Replacement goes through a
// temporary file that is renamed over the old one only after every byte was
// written and flushed; a salvage copy is renamed into a name that is still free.
class HistoryFolder final : public HistoryStorage {
public:
    explicit HistoryFolder(QString folder);
    QString folder() const { return m_folder; }
    QString fileFor(const QString &account) const;
    // The file of the account's salvage copy number `n` (1: the first).
    QString salvageFileFor(const QString &account, int n = 1) const;
    std::optional<QByteArray> read(const QString &account) const override;
    void write(const QString &account, const QByteArray &document) override;
    QString writeSalvage(const QString &account, const QByteArray &document) override;
    QList<QByteArray> salvageCopies(const QString &account) const override;

private:
    // The numbers of the account's salvage copies on disk, ascending.
    QList<int> salvageNumbers(const QString &account) const;

    QString m_folder;
};

class MemoryHistoryStorage final : public HistoryStorage {
public:
    std::optional<QByteArray> read(const QString &account) const override;
    void write(const QString &account, const QByteArray &document) override;
    QString writeSalvage(const QString &account, const QByteArray &document) override;
    QList<QByteArray> salvageCopies(const QString &account) const override;

private:
    mutable QMutex m_mutex;
    QHash<QString, QByteArray> m_documents;
    QHash<QString, QList<QByteArray>> m_salvage;
};

// Reads a whole file; none when it does not exist; throws when it cannot be read.
std::optional<QByteArray> readWholeFile(const QString &path);
// Replaces a file whole through QSaveFile, checking every write, the flush and the
// commit; creates the folder. Throws HistoryStorageError on failure; the previous
// file is then untouched.
void replaceWholeFile(const QString &path, const QByteArray &bytes);

// The process-wide storage. Until one is installed, an in-memory one serves.
HistoryStorage &historyStorage();
// Installs a storage (nullptr restores the in-memory default). The caller keeps ownership.
void setHistoryStorage(HistoryStorage *storage);

}  // namespace qv

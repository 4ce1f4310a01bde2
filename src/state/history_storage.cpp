/*
 * Reads, replaces and sets aside whole documents per account, on disk or in memory, behind one
 * interface. The folder variant turns the account into a path and goes through readWholeFile() and
 * replaceWholeFile(), which turn failed Qt file calls into a HistoryStorageError with a long text
 * for the log and a short one for the user. Its salvage copies are found by listing the folder, so
 * no counter is stored anywhere. The in-memory variant guards its two tables with one mutex and
 * also backs historyStorage() while nothing is installed.
 */
#include "state/history_storage.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QSaveFile>

#include <algorithm>

namespace qv {

HistoryStorageError::HistoryStorageError(const std::string &what, QString reason)
    : std::runtime_error(what), m_reason(std::move(reason))
{
}

QString HistoryStorageError::reason() const { return m_reason.isEmpty() ? QString::fromUtf8(what()) : m_reason; }

HistoryStorage::~HistoryStorage() = default;

std::optional<QByteArray> HistoryStorage::readSalvage(const QString &account) const
{
    const QList<QByteArray> copies = salvageCopies(account);
    if (copies.isEmpty()) return std::nullopt;
    return copies.first();
}

namespace {

// The system's words for a failed file operation, and where it happened. The
// folder is set apart as left-to-right text, so a right-to-left sentence around it
// does not move its slashes.
QString inFolder(const QString &why, const QString &folder)
{
    // Both values go in through one arg() call, so a "%2" that happens to stand in the system's
    // message is not filled in a second time.
    return QStringLiteral("%1 (\u2066%2\u2069)").arg(why, QDir::toNativeSeparators(folder));
}

}  // namespace

std::optional<QByteArray> readWholeFile(const QString &path)
{
    QFile file(path);
    if (!file.exists()) return std::nullopt;
    const QString folder = QFileInfo(path).absolutePath();
    if (!file.open(QIODevice::ReadOnly))
        throw HistoryStorageError("cannot open " + path.toStdString() + ": " + file.errorString().toStdString(),
                                  inFolder(file.errorString(), folder));
    QByteArray bytes = file.readAll();
    // readAll() has no failure result of its own and returns whatever it got, so only the error
    // state tells a broken read from a complete one.
    if (file.error() != QFileDevice::NoError)
        throw HistoryStorageError("cannot read " + path.toStdString() + ": " + file.errorString().toStdString(),
                                  inFolder(file.errorString(), folder));
    return bytes;
}

void replaceWholeFile(const QString &path, const QByteArray &bytes)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder))
        throw HistoryStorageError("cannot create the folder " + folder.toStdString(),
                                  inFolder(QStringLiteral("the folder cannot be made"), folder));
    // Until commit() the bytes go to a temporary file. Leaving by an exception destroys the
    // QSaveFile uncommitted, which drops that file and keeps the old document.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw HistoryStorageError("cannot write " + path.toStdString() + ": " + file.errorString().toStdString(),
                                  inFolder(file.errorString(), folder));
    // A write cut short (a full disk, a file-size limit) is not an error to Qt: it
    // only shows in the count, so every count is checked.
    constexpr qsizetype kChunk = 1 << 20;
    // With 2,500,000 bytes the chunks are 1,048,576, 1,048,576 and 402,848. An empty document
    // skips the loop and still commits, giving an empty file.
    for (qsizetype at = 0; at < bytes.size(); at += kChunk) {
        const qsizetype n = std::min(kChunk, bytes.size() - at);
        if (file.write(bytes.constData() + at, n) != n || !file.flush()) {
            // Taken before cancelWriting(), which sets an error of its own over the real reason.
            const QString why = file.errorString();
            file.cancelWriting();
            throw HistoryStorageError("writing " + path.toStdString() + " was cut short: " + why.toStdString(),
                                      inFolder(why, folder));
        }
    }
    if (!file.commit())
        throw HistoryStorageError("cannot replace " + path.toStdString() + ": " + file.errorString().toStdString(),
                                  inFolder(file.errorString(), folder));
}

HistoryFolder::HistoryFolder(QString folder) : m_folder(std::move(folder)) {}

QString HistoryFolder::fileFor(const QString &account) const
{
    // SHA-256 gives 64 hex digits, of which the first 32 are used. A change to the hash or the cut
    // would leave documents already on disk unfound under their old names.
    const QByteArray digest = QCryptographicHash::hash(account.toUtf8(), QCryptographicHash::Sha256).toHex().left(32);
    return QDir(m_folder).filePath(QStringLiteral("chats-") + QString::fromLatin1(digest) + QStringLiteral(".json"));
}

std::optional<QByteArray> HistoryFolder::read(const QString &account) const { return readWholeFile(fileFor(account)); }

void HistoryFolder::write(const QString &account, const QByteArray &document)
{
    replaceWholeFile(fileFor(account), document);
}

QString HistoryFolder::salvageFileFor(const QString &account, int n) const
{
    // The first copy carries no number: 1 gives a name ending in ".json.salvage", 3 one ending in
    // ".json.salvage.3".
    const QString first = fileFor(account) + QStringLiteral(".salvage");
    return n <= 1 ? first : first + QLatin1Char('.') + QString::number(n);
}

QList<int> HistoryFolder::salvageNumbers(const QString &account) const
{
    const QString first = QFileInfo(salvageFileFor(account)).fileName();
    // Whatever holds a copy's name counts, a folder too: a name is never reused.
    const QStringList names = QDir(m_folder).entryList(
        {first + QLatin1Char('*')}, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    QList<int> numbers;
    for (const QString &name : names) {
        if (name == first) {
            numbers.append(1);
            continue;
        }
        if (!name.startsWith(first + QLatin1Char('.'))) continue;
        const QString digits = name.mid(first.size() + 1);
        bool ok = false;
        const int n = digits.toInt(&ok);
        // Only the spelling salvageFileFor() produces is counted: "2" and "10" are, "1", "02" and
        // the "part-" names of temporary files are not.
        if (ok && n >= 2 && digits == QString::number(n)) numbers.append(n);
    }
    // Sorted as numbers, because a listing by name puts 10 before 2; writeSalvage() takes the last
    // entry as the highest.
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

QString HistoryFolder::writeSalvage(const QString &account, const QByteArray &document)
{
    const QList<int> taken = salvageNumbers(account);
    // The same text set aside before (the same unreadable history met again) is kept once.
    for (int n : taken) {
        const QString path = salvageFileFor(account, n);
        // An empty optional never equals the document, so a copy that vanished since the listing
        // is passed over. A copy that cannot be read throws, and nothing new is written.
        if (readWholeFile(path) == document) return QDir::toNativeSeparators(path);
    }
    const QString folder = QFileInfo(fileFor(account)).absolutePath();
    if (!QDir().mkpath(folder))
        throw HistoryStorageError("cannot create the folder " + folder.toStdString(),
                                  inFolder(QStringLiteral("the folder cannot be made"), folder));
    // Written whole under a name of its own first, then renamed into the first free
    // copy's name: a rename never replaces a file that is there.
    const QString temporary = salvageFileFor(account) + QStringLiteral(".part-")
                              + QString::number(QCoreApplication::applicationPid()) + QLatin1Char('-')
                              + QString::number(QDateTime::currentMSecsSinceEpoch());
    {
        QFile file(temporary);
        // NewOnly makes the open fail when the name exists, so a temporary file of another writer
        // is not overwritten.
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            throw HistoryStorageError("cannot write " + temporary.toStdString() + ": " + file.errorString().toStdString(),
                                      inFolder(file.errorString(), folder));
        constexpr qsizetype kChunk = 1 << 20;
        for (qsizetype at = 0; at < document.size(); at += kChunk) {
            const qsizetype n = std::min(kChunk, document.size() - at);
            if (file.write(document.constData() + at, n) != n || !file.flush()) {
                const QString why = file.errorString();
                file.close();
                QFile::remove(temporary);
                throw HistoryStorageError("writing " + temporary.toStdString() + " was cut short: " + why.toStdString(),
                                          inFolder(why, folder));
            }
        }
        // Each chunk was flushed and checked, so no buffered bytes remain that could be lost
        // unnoticed here.
        file.close();
    }
    // Counts on from the highest number and leaves gaps alone: with copies 1 and 4 on disk the
    // next is 5. That keeps number order equal to age order, which salvageCopies() relies on.
    int n = taken.isEmpty() ? 1 : taken.last() + 1;
    for (int attempt = 0; attempt < 100; ++attempt, ++n) {
        const QString target = salvageFileFor(account, n);
        if (QFileInfo::exists(target)) continue;
        QFile file(temporary);
        // QFile::rename() returns false when the target exists. The check after it tells a name
        // taken by another writer, where the next number is tried, from a real failure, which
        // throws.
        if (file.rename(target)) return QDir::toNativeSeparators(target);
        if (QFileInfo::exists(target)) continue;  // taken meanwhile
        const QString why = file.errorString();
        QFile::remove(temporary);
        throw HistoryStorageError("cannot keep " + target.toStdString() + ": " + why.toStdString(), inFolder(why, folder));
    }
    // After 100 taken names the temporary file is removed, so giving up leaves no stray file
    // behind.
    QFile::remove(temporary);
    throw HistoryStorageError("no free name for a copy of " + fileFor(account).toStdString(),
                              inFolder(QStringLiteral("no free name for the copy"), folder));
}

QList<QByteArray> HistoryFolder::salvageCopies(const QString &account) const
{
    QList<QByteArray> copies;
    // A copy that disappears between the listing and the read is left out; one that is there but
    // cannot be read throws.
    for (int n : salvageNumbers(account))
        if (std::optional<QByteArray> bytes = readWholeFile(salvageFileFor(account, n))) copies.append(*bytes);
    return copies;
}

std::optional<QByteArray> MemoryHistoryStorage::read(const QString &account) const
{
    QMutexLocker lock(&m_mutex);
    auto it = m_documents.constFind(account);
    if (it == m_documents.constEnd()) return std::nullopt;
    // The returned copy is made before the lock is released, so a later write() cannot change what
    // the caller holds.
    return *it;
}

void MemoryHistoryStorage::write(const QString &account, const QByteArray &document)
{
    QMutexLocker lock(&m_mutex);
    m_documents.insert(account, document);
}

QString MemoryHistoryStorage::writeSalvage(const QString &account, const QByteArray &document)
{
    QMutexLocker lock(&m_mutex);
    QList<QByteArray> &copies = m_salvage[account];
    // Positions count from 0 and the answer from 1: a third distinct text lands at index 2 and is
    // named copy 3, and the same text given again gets that same answer.
    qsizetype at = copies.indexOf(document);
    if (at < 0) {
        copies.append(document);
        at = copies.size() - 1;
    }
    return QStringLiteral("salvage copy %1 (memory)").arg(at + 1);
}

QList<QByteArray> MemoryHistoryStorage::salvageCopies(const QString &account) const
{
    QMutexLocker lock(&m_mutex);
    // value() gives an empty list for an unknown account without adding an entry, as operator[]
    // would.
    return m_salvage.value(account);
}

namespace {
HistoryStorage *g_storage = nullptr;
}

HistoryStorage &historyStorage()
{
    // Built at the first call and kept until the process ends, so documents written to it are
    // there again once an installed storage is taken away.
    static MemoryHistoryStorage fallback;
    return g_storage ? *g_storage : fallback;
}

void setHistoryStorage(HistoryStorage *storage) { g_storage = storage; }

}  // namespace qv

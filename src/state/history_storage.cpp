#include "state/history_storage.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QSaveFile>

namespace qv {

HistoryStorageError::HistoryStorageError(const std::string &what, QString reason)
    : std::runtime_error(what), m_reason(std::move(reason))
{
}

QString HistoryStorageError::reason() const { return m_reason.isEmpty() ? QString::fromUtf8(what()) : m_reason; }

HistoryStorage::~HistoryStorage() = default;

namespace {

// The system's words for a failed file operation, and where it happened. The
// folder is set apart as left-to-right text, so a right-to-left sentence around it
// does not move its slashes.
QString inFolder(const QString &why, const QString &folder)
{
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
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw HistoryStorageError("cannot write " + path.toStdString() + ": " + file.errorString().toStdString(),
                                  inFolder(file.errorString(), folder));
    // A write cut short (a full disk, a file-size limit) is not an error to Qt: it
    // only shows in the count, so every count is checked.
    constexpr qsizetype kChunk = 1 << 20;
    for (qsizetype at = 0; at < bytes.size(); at += kChunk) {
        const qsizetype n = std::min(kChunk, bytes.size() - at);
        if (file.write(bytes.constData() + at, n) != n || !file.flush()) {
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
    const QByteArray digest = QCryptographicHash::hash(account.toUtf8(), QCryptographicHash::Sha256).toHex().left(32);
    return QDir(m_folder).filePath(QStringLiteral("chats-") + QString::fromLatin1(digest) + QStringLiteral(".json"));
}

std::optional<QByteArray> HistoryFolder::read(const QString &account) const { return readWholeFile(fileFor(account)); }

void HistoryFolder::write(const QString &account, const QByteArray &document)
{
    replaceWholeFile(fileFor(account), document);
}

void HistoryFolder::writeSalvage(const QString &account, const QByteArray &document)
{
    replaceWholeFile(fileFor(account) + QStringLiteral(".salvage"), document);
}

std::optional<QByteArray> HistoryFolder::readSalvage(const QString &account) const
{
    return readWholeFile(fileFor(account) + QStringLiteral(".salvage"));
}

std::optional<QByteArray> MemoryHistoryStorage::read(const QString &account) const
{
    QMutexLocker lock(&m_mutex);
    auto it = m_documents.constFind(account);
    if (it == m_documents.constEnd()) return std::nullopt;
    return *it;
}

void MemoryHistoryStorage::write(const QString &account, const QByteArray &document)
{
    QMutexLocker lock(&m_mutex);
    m_documents.insert(account, document);
}

void MemoryHistoryStorage::writeSalvage(const QString &account, const QByteArray &document)
{
    QMutexLocker lock(&m_mutex);
    m_salvage.insert(account, document);
}

std::optional<QByteArray> MemoryHistoryStorage::readSalvage(const QString &account) const
{
    QMutexLocker lock(&m_mutex);
    auto it = m_salvage.constFind(account);
    if (it == m_salvage.constEnd()) return std::nullopt;
    return *it;
}

namespace {
HistoryStorage *g_storage = nullptr;
}

HistoryStorage &historyStorage()
{
    static MemoryHistoryStorage fallback;
    return g_storage ? *g_storage : fallback;
}

void setHistoryStorage(HistoryStorage *storage) { g_storage = storage; }

}  // namespace qv

/*
 * Holds one account's conversations in memory, newest first, and mirrors them to the history
 * storage. Storage work runs as jobs on a one-thread pool; results come back to the store's own
 * thread, where the members are changed. loadFor() reads, decodes and, where needed, copies a
 * damaged document aside before it sets the account, and without an account persist() saves
 * nothing. Edits change m_chats, emit changed() and mostly end in persist(), which queues a whole
 * snapshot. While a stored document is unread or not copied aside, m_blocked turns persist() into
 * a new read attempt through readAgain().
 */
#include "state/chat_store.h"

#include "core/detach.h"
#include "core/json_util.h"
#include "i18n/tr.h"
#include "platform/clock.h"
#include "state/history_storage.h"
#include "state/preference_store.h"

#include <QCoroFuture>
#include <QCoroSignal>
#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QFuture>
#include <QPromise>
#include <QPointer>
#include <QThreadPool>

#include <algorithm>
#include <atomic>

namespace qv {

// Empty strings are copied as they are; addMessageTo() later decides which of them become unset
// fields of a message.
MessageAssurance MessageAssurance::of(const FinalPayload &payload)
{
    MessageAssurance a;
    a.verdict = payload.verdict;
    a.modelUsed = payload.modelUsed;
    a.mentorConsulted = payload.mentorConsulted;
    a.mentorModel = payload.mentorModel;
    a.confidence = payload.confidence;
    a.assistantTurnId = payload.assistantTurnId;
    a.transcript = payload.transcript;
    a.runId = payload.runId;
    return a;
}

// One save of an account's history. The worker fills ok/error and then sets
// finished; this thread reads them only after that.
struct ChatStore::Write {
    QString account;
    HistoryStorage *storage = nullptr;
    // Copied from m_chats on the store's thread. QList shares its data until one side changes, so
    // later edits to m_chats leave this state untouched while the worker encodes it.
    QList<Conversation> snapshot;
    bool ok = false;
    QString error;   // for the log
    QString reason;  // for the user
    // The flag that hands the other fields over: runWrite() stores it last with release order, and
    // flushNow() loads it with acquire order before it trusts ok and the two texts.
    std::atomic<bool> finished{false};
    bool started = false;  // handed to the worker (or written by flushNow)
    // Keeps a write from being reported twice, as finishWrite() and flushNow() can both reach the
    // same one.
    bool done = false;     // reported on this thread
};

namespace {

qint64 nowMs() { return clock().wallMs(); }

// Makes a one-line title from a first message. Text of 60 characters gives its first 48 plus the
// ellipsis, 49 in all; "fix\nbug" gives "fix bug".
QString titleFrom(const QString &text)
{
    QString t = text.trimmed();
    t.replace(QLatin1Char('\n'), QLatin1Char(' '));
    if (t.size() > 48) t = t.left(48) + QStringLiteral("…");
    return t;
}

// A stored document decoded: the conversations that could be read.
struct Decoded {
    bool readable = true;  // a JSON list
    QList<Conversation> chats;
    int unreadable = 0;       // conversations that could not be read
    int droppedMessages = 0;  // messages dropped inside readable conversations
};

Decoded decodeHistory(const QByteArray &text)
{
    Decoded d;
    // Empty text counts as a readable history with no conversations, so it neither blocks saving
    // nor causes a copy aside.
    if (text.isEmpty()) return d;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray()) {
        d.readable = false;
        return d;
    }
    const QJsonArray list = doc.array();
    d.chats.reserve(list.size());
    for (const QJsonValue &e : list) {
        // A list entry that is not an object is counted and skipped; the rest of the list still
        // loads. For two objects and a number, chats holds 2 and unreadable is 1.
        if (!e.isObject()) {
            ++d.unreadable;
            continue;
        }
        int dropped = 0;
        d.chats.append(Conversation::fromJson(e.toObject(), &dropped));
        d.droppedMessages += dropped;
    }
    return d;
}

bool needsSalvage(const Decoded &d) { return !d.readable || d.unreadable > 0 || d.droppedMessages > 0; }

// What a load finds in the storage (worker thread): read, decoded, and salvaged
// when not wholly readable.
struct StoredRead {
    bool failed = false;
    QString error;   // for the log
    QString reason;  // for the user
    bool exists = false;
    Decoded decoded;
    QString salvagePlace;  // where the copy aside is, for the user
    // Set when the copy aside threw. The decoded conversations are still valid then, which is why
    // this is kept apart from failed.
    QString salvageError;
    QString salvageReason;
};

QString reasonOf(const std::exception &e)
{
    if (const auto *h = dynamic_cast<const HistoryStorageError *>(&e)) return h->reason();
    return QString::fromUtf8(e.what());
}

StoredRead readStored(HistoryStorage &storage, const QString &account)
{
    StoredRead r;
    try {
        const std::optional<QByteArray> text = storage.read(account);
        // No document at all leaves exists false, and that is what makes loadFor() look for an old
        // history in the preference store.
        if (!text) return r;
        r.exists = true;
        r.decoded = decodeHistory(*text);
        if (needsSalvage(r.decoded)) {
            // A separate try: a failed copy must not be taken for a failed read, because loadFor()
            // still shows the conversations that could be decoded.
            try {
                r.salvagePlace = storage.writeSalvage(account, *text);
            } catch (const std::exception &e) {
                r.salvageError = QString::fromUtf8(e.what());
                r.salvageReason = reasonOf(e);
            }
        }
    } catch (const std::exception &e) {
        r.failed = true;
        r.error = QString::fromUtf8(e.what());
        r.reason = reasonOf(e);
    }
    return r;
}

// The old preference text moved into the storage (worker thread), and decoded.
struct Moved {
    QString error;  // empty: written whole
    Decoded decoded;
};

// Writes the original bytes, not a re-encoding of what was decoded, so unreadable parts reach the
// storage too. The decoded conversations are returned even when the write fails, so the session
// can show them while the old key keeps the text.
Moved moveIn(HistoryStorage &storage, const QString &account, const QByteArray &text)
{
    Moved m;
    m.decoded = decodeHistory(text);
    try {
        storage.write(account, text);
    } catch (const std::exception &e) {
        m.error = QString::fromUtf8(e.what());
    }
    return m;
}

// Sets an unreadable text of the preference store aside under the salvage key, or,
// where an earlier copy holds it, under the next free numbered key after it; a text
// that a copy already holds is not set aside again. Answers the key; throws
// PreferenceWriteError when the copy could not be stored.
QString keepAsideInPreferences(PreferenceStore &prefs, const QString &text)
{
    const QString first = ChatStore::kSalvageKey;
    // The highest copy number seen, where the plain key counts as 1. With the plain key, ".2" and
    // ".5" present, the new copy goes to ".6": gaps are not filled, so no existing copy is
    // overwritten.
    int highest = 0;
    for (const QString &key : prefs.keys()) {
        int n = 0;
        if (key == first) {
            n = 1;
        } else if (key.startsWith(first + QLatin1Char('.'))) {
            const QString digits = key.mid(first.size() + 1);
            bool ok = false;
            n = digits.toInt(&ok);
            // Accepts only the spelling this function writes itself: ".2" passes, while ".02",
            // ".1" and ".x" are skipped as foreign keys.
            if (!ok || n < 2 || digits != QString::number(n)) continue;
        } else {
            continue;
        }
        // Repeated loads of the same damaged text end here, so they do not pile up copies.
        if (prefs.getString(key) == text) return key;
        highest = std::max(highest, n);
    }
    const QString key = highest == 0 ? first : first + QLatin1Char('.') + QString::number(highest + 1);
    prefs.setString(key, text);
    return key;
}

// Runs `job` on the store's worker thread; completes on this thread with its
// result, moved out: no copy of it outlives the hand-over anywhere else.
template <typename T>
QCoro::Task<T> onWorker(QThreadPool *pool, std::function<T()> job)
{
    // The promise carries only completion or an exception; the value travels in the shared
    // optional, from which it can be moved. Both are shared pointers because the pool's job and
    // this coroutine each hold them.
    auto promise = std::make_shared<QPromise<void>>();
    auto result = std::make_shared<std::optional<T>>();
    QFuture<void> future = promise->future();
    promise->start();
    pool->start([promise, result, job = std::move(job)] {
        try {
            *result = job();
        } catch (...) {
            // An exception must not leave the pool's job, so it is stored and thrown again at the
            // co_await. The optional is therefore read only after job() has filled it.
            promise->setException(std::current_exception());
        }
        promise->finish();
    });
    co_await future;  // rethrows the job's failure
    co_return std::move(**result);
}

// Freeing a large history costs about as much as reading it: done off this thread.
void releaseOffThread(QList<Conversation> chats)
{
    if (chats.isEmpty()) return;
    // The lambda is mutable so that clear() runs on the pool thread. If a queued write still
    // shares the list, this only drops one reference and the last holder frees the data.
    QThreadPool::globalInstance()->start([chats = std::move(chats)]() mutable { chats.clear(); });
}

}  // namespace

ChatStore::ChatStore(QObject *parent) : QObject(parent), m_pool(new QThreadPool(this))
{
    // One thread makes the jobs run one at a time in the order they were queued: two saves cannot
    // overlap, nor can a read run in the middle of a save.
    m_pool->setMaxThreadCount(1);
    m_retry.setSingleShot(true);
    m_retry.setInterval(kSaveRetryMs);
    // Single shot, so each failed attempt has to arm it again. For a save noteWrite() does that;
    // for a blocked history it is done here and in readAgain().
    connect(&m_retry, &QTimer::timeout, this, [this] {
        if (m_blocked) {
            persist();
            if (m_blocked && !m_retry.isActive()) m_retry.start();
            return;
        }
        // A write under way reports for itself (and starts the next retry when it fails).
        if (m_saveFailure && !writing()) persist();
    });
}

// Waits for the worker and writes what is still queued while the members exist, so closing the
// program does not drop the last edits.
ChatStore::~ChatStore() { flushNow(); }

// Resets only when the caller's probe is still the installed one; a probe installed later by
// someone else stays.
void ChatStore::clearRunProbe(const RunHoldProbe &probe)
{
    if (runProbe && runProbe == probe) runProbe.reset();
}

// A missing or empty probe means that no run holds the conversation.
bool ChatStore::runHolds(const QString &id) const { return runProbe && *runProbe && (*runProbe)(id); }

// The pointer points into m_chats: do not use it after anything that adds, removes or sorts
// conversations, newChat() and sortChats() included.
Conversation *ChatStore::find(const QString &id)
{
    for (Conversation &c : m_chats)
        if (c.id == id) return &c;
    return nullptr;
}

// Newest first. The stable sort keeps the present order of conversations with equal times, so they
// do not swap places between calls.
void ChatStore::sortChats()
{
    std::stable_sort(m_chats.begin(), m_chats.end(),
                     [](const Conversation &a, const Conversation &b) { return a.updatedAt > b.updatedAt; });
}

// Takes the id by value, since a coroutine's reference parameter could dangle after the first
// suspension. After each co_await it checks that the store still exists and that no later load or
// sign-out has raised m_loadGeneration: if a second load starts while the first is reading, the
// number goes from 1 to 2 and the first returns without touching the state.
QCoro::Task<void> ChatStore::loadFor(QString userId)
{
    const quint64 generation = ++m_loadGeneration;
    QPointer<ChatStore> self(this);
    // Writes still under way land first, so the load reads the last saved state.
    if (writing()) {
        // Without this wait, switching away from an account and back could read a document older
        // than the save still queued for it.
        co_await settled();
        if (!self || generation != m_loadGeneration) co_return;
    }
    PreferenceStore &prefs = preferences();

    const QString trimmed = userId.trimmed();
    // Until the load is done no account is set, so nothing is saved over the
    // stored document before it was read (and salvaged where needed).
    m_account.reset();
    setSaveFailure(std::nullopt);
    releaseOffThread(std::exchange(m_chats, {}));
    m_unreadable = 0;
    setBlocked(std::nullopt);
    setSetAside(std::nullopt);
    // A blank id ends in the signed-out state: no account, no conversations, and nothing is read
    // from the storage.
    if (trimmed.isEmpty()) {
        m_activeId.reset();
        m_rememberedModel.reset();
        m_loadedGeneration = generation;
        Q_EMIT changed();
        co_return;
    }
    const QString account = trimmed;
    const QString model = prefs.getString(kModelKeyPrefix + account).value_or(QString());
    m_rememberedModel = model.isEmpty() ? std::nullopt : std::optional<QString>(model);

    // Fetched on this thread and passed to the jobs as a plain pointer, so the storage has to
    // outlive them.
    HistoryStorage *storage = &historyStorage();
    // (Jobs are named before the co_await: g++ 12 mishandles a lambda's captures
    // as a temporary inside a co_await expression.)
    std::function<StoredRead()> readJob = [storage, account] { return readStored(*storage, account); };
    StoredRead stored = co_await onWorker<StoredRead>(m_pool, std::move(readJob));
    if (!self || generation != m_loadGeneration) co_return;

    Decoded decoded;
    // The last field of Blocked, storedHeld, tells whether the stored conversations are already in
    // m_chats. It is false when the read failed and true when only the copy aside failed;
    // readAgain() uses it to decide whether to merge.
    std::optional<Blocked> blocked;
    std::optional<SetAside> setAside;
    if (stored.failed) {
        // Left as it is: saving over a document that could not be read would lose it.
        blocked = Blocked{Blocked::unread, stored.reason, false};
        qWarning().noquote() << "ChatStore: the stored history cannot be read (" + stored.error
                                    + ") — it is left as it is and this session's changes are not saved until it can be";
    } else if (stored.exists) {
        decoded = std::move(stored.decoded);
        if (needsSalvage(decoded)) {
            if (!stored.salvageError.isEmpty()) {
                // Without its copy aside the unreadable part would be lost by the next save.
                blocked = Blocked{Blocked::notCopied, stored.salvageReason, true};
                qWarning().noquote() << "ChatStore: copying the unreadable history aside failed:" << stored.salvageError;
            } else {
                setAside = SetAside{stored.salvagePlace, {}, decoded.readable};
                qDebug().noquote() << (decoded.readable ? "ChatStore: part of the stored history set aside to "
                                                        : "ChatStore: stored history unreadable — original salvaged to ")
                                              + stored.salvagePlace;
            }
        }
    } else {
        // One-time move of the history that older versions kept in the preference store.
        const QString oldKey = kHistoryKeyPrefix + account;
        QString source;
        QString text;
        // The account's own old key wins even when it is empty; the machine-wide key is looked at
        // only when the account has none.
        if (prefs.contains(oldKey)) {
            source = oldKey;
            text = prefs.getString(oldKey).value_or(QString());
        } else {
            // The key is shared by all accounts and removed after a complete move, so the first
            // account that takes it over gets the history.
            const QString legacy = prefs.getString(kLegacyKey).value_or(QString());
            if (!legacy.isEmpty()) {
                source = kLegacyKey;
                text = legacy;
            }
        }
        if (!source.isEmpty()) {
            const QByteArray bytes = text.toUtf8();
            Moved moved;
            // An old key with empty text has nothing to move: the job is skipped, moved stays
            // without an error, and the key is simply removed below.
            if (!bytes.isEmpty()) {
                std::function<Moved()> moveJob = [storage, account, bytes] { return moveIn(*storage, account, bytes); };
                moved = co_await onWorker<Moved>(m_pool, std::move(moveJob));
                if (!self || generation != m_loadGeneration) co_return;
            }
            decoded = std::move(moved.decoded);
            bool keptAside = true;
            if (needsSalvage(decoded)) {
                QString key;
                try {
                    key = keepAsideInPreferences(prefs, text);
                } catch (const std::exception &e) {
                    // The old key then keeps the text: it is not removed below.
                    keptAside = false;
                    key = source;
                    qWarning().noquote() << "ChatStore: copying the unreadable history aside failed:" << e.what();
                }
                setAside = SetAside{prefs.location(), key, decoded.readable};
                qDebug().noquote() << (decoded.readable ? "ChatStore: part of the stored history set aside to "
                                                        : "ChatStore: stored history unreadable — original salvaged to ")
                                              + key;
            }
            // The old key goes only when the text was written whole and any unreadable part has
            // its copy. If either step failed, the key stays as the remaining source.
            if (moved.error.isEmpty() && keptAside) {
                prefs.remove(source);
                if (source == kLegacyKey)
                    qDebug().noquote() << "ChatStore: migrated machine-wide history to the signed-in account (#330)";
            } else {
                qWarning().noquote() << "ChatStore: moving the history out of the preference store failed:"
                                     << moved.error;
            }
        }
    }
    if (decoded.unreadable > 0)
        qDebug().noquote() << "ChatStore: " + QString::number(decoded.unreadable)
                                  + " conversation(s) unreadable — original salvaged";
    if (decoded.droppedMessages > 0)
        qDebug().noquote() << "ChatStore: " + QString::number(decoded.droppedMessages)
                                  + " message(s) unreadable — original salvaged";
    // From here on persist() saves. This comes only after the reading, copying and moving above,
    // so no save can overtake them.
    m_account = account;
    // Conversations begun while the history was being read were not saved (no
    // account was set yet): they join it and are saved with it.
    const QList<Conversation> begun = std::exchange(m_chats, std::move(decoded.chats));
    m_chats.append(begun);
    m_unreadable = decoded.unreadable;
    sortChats();
    // Relies on the sort just done: the first conversation is the one updated last.
    m_activeId = m_chats.isEmpty() ? std::nullopt : std::optional<QString>(m_chats.first().id);
    setBlocked(blocked);
    setSetAside(setAside);
    m_loadedGeneration = generation;
    Q_EMIT changed();
    // Has to follow setBlocked(): if the history is blocked, this call starts another read and
    // does not write over the stored document.
    if (!begun.isEmpty()) persist();
}

// A load in progress has raised m_loadGeneration but not yet copied its number to
// m_loadedGeneration, which it does just before changed().
bool ChatStore::loading() const { return m_loadedGeneration != m_loadGeneration; }

// --- a stored history that could not be read, or not copied aside -------------

void ChatStore::setBlocked(const std::optional<Blocked> &blocked)
{
    // The visible text is compared before and after, so the signal is emitted only when
    // saveFailure() really reads differently. The retry timer stops only if no ordinary save
    // failure still needs it.
    const bool was = m_blocked.has_value();
    const std::optional<QString> before = saveFailure();
    m_blocked = blocked;
    m_savingBlocked = blocked.has_value();
    if (blocked && !m_retry.isActive()) m_retry.start();
    if (!blocked && was && !m_saveFailure) m_retry.stop();
    if (saveFailure() != before) Q_EMIT saveFailureChanged();
}

void ChatStore::setSetAside(const std::optional<SetAside> &setAside)
{
    if (m_setAside == setAside) return;
    m_setAside = setAside;
    Q_EMIT setAsideChanged();
}

void ChatStore::dismissSetAside() { setSetAside(std::nullopt); }

// A block outranks a failed save, because while it lasts persist() queues no writes at all.
std::optional<QString> ChatStore::saveFailure() const
{
    if (m_blocked) {
        const QString key = m_blocked->kind == Blocked::unread ? QStringLiteral("history_read_failed")
                                                               : QStringLiteral("history_copy_failed");
        return qv::tr(key, {{QStringLiteral("reason"), m_blocked->reason}});
    }
    return m_saveFailure;
}

// Tries to lift a block. On success the stored conversations are merged if they were missing, the
// block is cleared and the session's changes are saved; on failure the block stays with the new
// reason and the timer runs on.
QCoro::Task<void> ChatStore::readAgain()
{
    // m_reading allows one read at a time, however many edits call persist() meanwhile.
    if (!m_blocked || m_reading || !m_account) co_return;
    m_reading = true;
    const quint64 generation = m_loadGeneration;
    const QString account = *m_account;
    QPointer<ChatStore> self(this);
    HistoryStorage *storage = &historyStorage();
    std::function<StoredRead()> readJob = [storage, account] { return readStored(*storage, account); };
    StoredRead stored = co_await onWorker<StoredRead>(m_pool, std::move(readJob));
    if (!self) co_return;
    // Cleared before the staleness check below; a read overtaken by an account change would
    // otherwise leave it set and no later read could start.
    m_reading = false;
    if (generation != m_loadGeneration || !m_blocked || m_account != account) co_return;
    // Carried through each further failure. If the conversations were held and a later read fails,
    // the kind becomes unread but held stays true, so a success after that does not merge them
    // again and bring back those deleted in this session.
    const bool held = m_blocked->storedHeld;
    if (stored.failed) {
        setBlocked(Blocked{Blocked::unread, stored.reason, held});
        if (!m_retry.isActive()) m_retry.start();
        co_return;
    }
    if (!stored.salvageError.isEmpty()) {
        setBlocked(Blocked{Blocked::notCopied, stored.salvageReason, held});
        if (!m_retry.isActive()) m_retry.start();
        co_return;
    }
    if (stored.exists && needsSalvage(stored.decoded)) {
        setSetAside(SetAside{stored.salvagePlace, {}, stored.decoded.readable});
        qDebug().noquote() << "ChatStore: stored history unreadable — original salvaged to " + stored.salvagePlace;
    }
    if (!held) {
        // The stored conversations come back; those of this session stay as they are.
        QSet<QString> here;
        for (const Conversation &c : std::as_const(m_chats)) here.insert(c.id);
        // On equal ids the session's version wins: with 5 in memory and 3 and 5 stored, only 3 is
        // added.
        for (Conversation &c : stored.decoded.chats)
            if (!here.contains(c.id)) m_chats.append(std::move(c));
        m_unreadable = stored.decoded.unreadable;
        sortChats();
        if (!m_activeId && !m_chats.isEmpty()) m_activeId = m_chats.first().id;
    }
    // (Where they were held already, only the copy aside was missing.)
    qInfo().noquote() << "ChatStore: the stored history can be read again — this session's changes are saved with it";
    // Must come before persist(), which would otherwise see the block and start another read where
    // it should queue the save.
    setBlocked(std::nullopt);
    Q_EMIT changed();
    persist();
}

// Forgets the account in memory only. Saves already queued carry their own account and snapshot
// and still go through, while the raised generation makes a load or read under way drop its
// result.
void ChatStore::signOutClear()
{
    releaseOffThread(std::exchange(m_chats, {}));
    m_activeId.reset();
    m_account.reset();
    m_rememberedModel.reset();
    m_unreadable = 0;
    ++m_loadGeneration;
    setSaveFailure(std::nullopt);
    setBlocked(std::nullopt);
    setSetAside(std::nullopt);
    Q_EMIT changed();
}

std::optional<Conversation> ChatStore::byId(const QString &id) const
{
    for (const Conversation &c : m_chats)
        if (c.id == id) return c;
    return std::nullopt;
}

std::optional<Conversation> ChatStore::active() const
{
    if (!m_activeId) return std::nullopt;
    return byId(*m_activeId);
}

Conversation ChatStore::newChat()
{
    Conversation c;
    // Ids are decimal microsecond counts. At 1700000000000 ms the first chat gets 1700000000000000
    // and a second one in the same millisecond ends in 001.
    qint64 micros = nowMs() * 1000;
    // Two chats made within one millisecond still get distinct ids.
    while (find(QString::number(micros))) ++micros;
    c.id = QString::number(micros);
    c.title = QStringLiteral("New chat");
    c.model = m_rememberedModel;
    c.updatedAt = nowMs();
    m_chats.prepend(c);
    m_activeId = c.id;
    Q_EMIT changed();
    persist();
    return c;
}

// Reuses an untouched conversation so that repeated requests do not fill the list with empty ones.
// Anything a user could miss disqualifies it: messages, a changed title, a workspace, a pin, a
// queued turn, files, another model or a run that holds it.
Conversation ChatStore::freshChat()
{
    const Conversation blankChat;
    for (qsizetype i = 0; i < m_chats.size(); ++i) {
        const Conversation &c = m_chats.at(i);
        const bool blank = c.messages.isEmpty() && c.title == blankChat.title && !c.workspace && !c.pinned &&
                           c.model == m_rememberedModel && !c.queued && c.files.isEmpty() && !runHolds(c.id);
        if (!blank) continue;
        Conversation taken = m_chats.takeAt(i);
        // The new time matches its new place at the front, so the next sort leaves it there.
        taken.updatedAt = nowMs();
        m_chats.prepend(taken);
        m_activeId = taken.id;
        Q_EMIT changed();
        persist();
        return taken;
    }
    return newChat();
}

void ChatStore::setActive(const std::optional<QString> &id)
{
    m_activeId = id;
    Q_EMIT changed();
}

void ChatStore::renameChat(const QString &id, const QString &title)
{
    const QString t = title.trimmed();
    if (Conversation *c = find(id); c && !t.isEmpty()) c->title = t;
    Q_EMIT changed();
    persist();
}

void ChatStore::setWorkspace(const QString &id, const std::optional<QString> &workspace)
{
    if (Conversation *c = find(id)) c->workspace = workspace;
    Q_EMIT changed();
    persist();
}

// An empty name counts as none. Without an account the choice lives in memory only, and a
// preference failure leaves the in-memory value in place.
void ChatStore::setRememberedModel(const std::optional<QString> &model)
{
    m_rememberedModel = model && !model->isEmpty() ? model : std::nullopt;
    if (!m_account) return;
    try {
        if (m_rememberedModel)
            preferences().setString(kModelKeyPrefix + *m_account, *m_rememberedModel);
        else
            preferences().remove(kModelKeyPrefix + *m_account);
    } catch (...) {
    }
}

// The choice also becomes the remembered model that newChat() gives to later conversations, even
// when the id is unknown.
void ChatStore::setModel(const QString &id, const std::optional<QString> &model)
{
    if (Conversation *c = find(id)) c->model = model;
    setRememberedModel(model);
    Q_EMIT changed();
    persist();
}

void ChatStore::togglePin(const QString &id)
{
    if (Conversation *c = find(id)) c->pinned = !c->pinned;
    Q_EMIT changed();
    persist();
}

// Clears models that are no longer available and returns each conversation id with the model it
// lost. With chats on A and B and only A available, it returns the one pair for B. The remembered
// model is left to forgetModelIfGone().
QList<QPair<QString, QString>> ChatStore::unpinGone(const QStringList &available)
{
    QList<QPair<QString, QString>> gone;
    for (Conversation &c : m_chats) {
        if (c.model && !c.model->isEmpty() && !available.contains(*c.model)) {
            gone.append({c.id, *c.model});
            c.model.reset();
        }
    }
    if (!gone.isEmpty()) {
        Q_EMIT changed();
        persist();
    }
    return gone;
}

void ChatStore::forgetModelIfGone(const QStringList &available)
{
    if (!m_rememberedModel || available.contains(*m_rememberedModel)) return;
    setRememberedModel(std::nullopt);
    Q_EMIT changed();
}

// Refuses while a run holds the conversation. Otherwise it returns true, also for an unknown id;
// if the active one was deleted, the newest remaining one becomes active.
bool ChatStore::deleteChat(const QString &id)
{
    if (runHolds(id)) return false;
    m_chats.erase(std::remove_if(m_chats.begin(), m_chats.end(), [&](const Conversation &c) { return c.id == id; }),
                  m_chats.end());
    if (m_activeId == id)
        m_activeId = m_chats.isEmpty() ? std::nullopt : std::optional<QString>(m_chats.first().id);
    Q_EMIT changed();
    persist();
    return true;
}

// A status change alone queues no save.
void ChatStore::setStatus(const QString &id, const std::optional<QString> &status)
{
    if (Conversation *c = find(id)) c->status = status;
    Q_EMIT changed();
}

void ChatStore::setQueued(const QString &id, const std::optional<QJsonObject> &turn)
{
    Conversation *c = find(id);
    // An unchanged value returns early, which spares a signal and a write of the whole history.
    if (!c || c->queued == turn) return;
    c->queued = turn;
    Q_EMIT changed();
    persist();
}

void ChatStore::setFiles(const QString &id, const QList<QJsonObject> &files)
{
    Conversation *c = find(id);
    if (!c || c->files == files) return;
    c->files = files;
    Q_EMIT changed();
    persist();
}

// A user message for an unknown conversation opens a new one, while any other role is dropped, so
// a late answer cannot revive a deleted chat. Turn id, transcript and run id from the assurance go
// only to non-user messages; a user message takes the client turn id and is never a notice.
void ChatStore::addMessageTo(const QString &chatId, const QString &role, const QString &text,
                             const std::optional<MessageAssurance> &assurance,
                             const std::optional<QString> &clientTurnId, const std::optional<QStringList> &images,
                             bool notice)
{
    const bool isUser = role == QLatin1String("user");
    Conversation *c = find(chatId);
    if (!c) {
        if (!isUser) return;
        const QString id = newChat().id;
        // Looked up again because newChat() returns a copy, and the message has to go into the
        // entry in m_chats.
        c = find(id);
        if (!c) return;
    }
    ChatMessage m;
    m.role = role;
    m.content = text;
    m.at = nowMs();
    m.images = images;
    if (assurance) {
        if (!assurance->verdict.isEmpty()) m.verdict = assurance->verdict;
        if (!assurance->modelUsed.isEmpty()) m.modelUsed = assurance->modelUsed;
        m.mentorConsulted = assurance->mentorConsulted;
        m.mentorModel = assurance->mentorModel;
        m.confidence = assurance->confidence;
        if (!isUser) {
            if (!assurance->assistantTurnId.isEmpty()) m.assistantTurnId = assurance->assistantTurnId;
            if (!assurance->transcript.isEmpty()) m.transcript = assurance->transcript;
            if (!assurance->runId.isEmpty()) m.runId = assurance->runId;
        }
    }
    if (isUser) m.clientTurnId = clientTurnId;
    m.notice = isUser ? false : notice;
    c->messages.append(m);
    if (isUser && c->title == QLatin1String("New chat") && !text.trimmed().isEmpty()) c->title = titleFrom(text);
    // Set before sortChats(), which moves the conversation to its new place; c must not be used
    // after that.
    c->updatedAt = nowMs();
    sortChats();
    Q_EMIT changed();
    persist();
}

void ChatStore::recordTurnEcho(const QString &chatId, const QString &clientTurnId,
                               const std::optional<QString> &server, const std::optional<QString> &transcript,
                               const std::optional<QString> &userTurnId)
{
    Conversation *c = find(chatId);
    if (!c) return;
    // Searches from the newest message back, so if a client turn id occurs twice, the latest user
    // message gets the echo.
    for (qsizetype i = c->messages.size() - 1; i >= 0; --i) {
        ChatMessage &m = c->messages[i];
        if (m.role == QLatin1String("user") && m.clientTurnId == clientTurnId) {
            m.server = server;
            m.transcript = transcript;
            m.userTurnId = userTurnId;
            persist();
            return;
        }
    }
}

void ChatStore::setTurn(const QString &chatId, int index, const TurnRecord &turn)
{
    Conversation *c = find(chatId);
    if (!c || index < 0 || index >= c->messages.size()) return;
    ChatMessage &m = c->messages[index];
    // Only user messages carry a turn record, and an equal one is not saved again.
    if (m.role != QLatin1String("user") || m.turn == turn) return;
    m.turn = turn;
    Q_EMIT changed();
    persist();
}

// --- saving ------------------------------------------------------------------

bool ChatStore::writing() const { return !m_writes.isEmpty(); }

// Loops because a slot may queue a new write before this coroutine resumes. The pointer is tested
// first, as writing() must not run on a deleted store.
QCoro::Task<void> ChatStore::settled()
{
    QPointer<ChatStore> self(this);
    while (self && writing()) co_await qCoro(this, &ChatStore::writesSettled);
}

// Queues a save of the whole list and returns at once. If A is being written and changes B and C
// follow, B waits as a second entry and C replaces its snapshot, so two writes cover three
// changes.
void ChatStore::persist()
{
    if (m_blocked) {
        // Every change tries the read again (one read at a time).
        if (!m_reading) detach(readAgain(), QStringLiteral("reading the history again"));
        return;
    }
    if (!m_account) return;
    // A write not yet started is replaced by this newer state of the same account.
    if (!m_writes.isEmpty() && !m_writes.last()->started && m_writes.last()->account == *m_account) {
        m_writes.last()->snapshot = m_chats;
        return;
    }
    auto write = std::make_shared<Write>();
    write->account = *m_account;
    write->storage = &historyStorage();
    write->snapshot = m_chats;
    m_writes.append(write);
    // With more than one entry a write is already under way, and finishWrite() starts the next
    // one.
    if (m_writes.size() == 1) startNextWrite();
}

// Runs on the worker, or on the store's thread from flushNow(), so it touches nothing but the
// Write. Each exception becomes an error text, since none may leave a pool job.
void ChatStore::runWrite(Write &write)
{
    try {
        write.storage->write(write.account, encodeConversations(write.snapshot));
        write.ok = true;
    } catch (const HistoryStorageError &e) {
        write.error = QString::fromUtf8(e.what());
        write.reason = e.reason();
    } catch (const std::exception &e) {
        write.error = QString::fromUtf8(e.what());
        write.reason = write.error;
    } catch (...) {
        write.error = QStringLiteral("unknown failure");
        write.reason = write.error;
    }
    // Released before finished is set, as the other thread may use the Write from then on.
    write.snapshot.clear();
    write.finished.store(true, std::memory_order_release);
}

void ChatStore::startNextWrite()
{
    if (m_writes.isEmpty()) {
        Q_EMIT writesSettled();
        return;
    }
    std::shared_ptr<Write> write = m_writes.first();
    // A slot on historyWritten may call persist() and start the next write before finishWrite()
    // gets here; this check keeps it from running twice.
    if (write->started) return;
    write->started = true;
    QPointer<ChatStore> self(this);
    m_pool->start([write, self] {
        runWrite(*write);
        QMetaObject::invokeMethod(
            self.data(),
            [write, self] {
                if (self) self->finishWrite(write);
            },
            Qt::QueuedConnection);
    });
}

void ChatStore::finishWrite(const std::shared_ptr<Write> &write)
{
    // flushNow() may have reported this write while the queued call was still waiting in the event
    // loop.
    if (write->done) return;
    write->done = true;
    // Removed before the signals, so a slot that calls persist() sees a queue without the finished
    // write.
    if (!m_writes.isEmpty() && m_writes.first() == write) m_writes.removeFirst();
    noteWrite(*write);
    Q_EMIT historyWritten(write->account, write->ok);
    startNextWrite();
}

// A failure is logged when it is new (not at every retry); the signed-in account's
// failure shows until one of its saves goes through.
void ChatStore::noteWrite(const Write &write)
{
    // The same text is logged once per run of failures; a successful save of the current account
    // clears it, so a later relapse is logged again.
    if (!write.ok && write.error != m_loggedFailure) {
        qWarning().noquote() << "ChatStore: saving the history failed:" << write.error;
        m_loggedFailure = write.error;
    }
    // A late result for an account that is no longer signed in must not change the failure shown
    // or the timer of the current one.
    if (!m_account || write.account != *m_account) return;
    if (write.ok) {
        if (m_saveFailure) qInfo().noquote() << "ChatStore: the history is saved again";
        m_loggedFailure.clear();
        m_retry.stop();
        setSaveFailure(std::nullopt);
        return;
    }
    setSaveFailure(write.reason);
    if (!m_retry.isActive()) m_retry.start();
}

void ChatStore::setSaveFailure(const std::optional<QString> &reason)
{
    // While the history is blocked the timer keeps running, because it also drives the repeated
    // reads.
    if (!reason && !m_blocked) m_retry.stop();
    if (m_saveFailure == reason) return;
    const std::optional<QString> before = saveFailure();
    m_saveFailure = reason;
    if (saveFailure() != before) Q_EMIT saveFailureChanged();
}

// Blocks until every queued save has been tried and reported. With one write on the worker and one
// waiting, the first is only reported here, and the second is written on this thread. A failed
// write is not tried again in this loop.
void ChatStore::flushNow()
{
    // The write under way finishes on the worker; the rest are written here.
    m_pool->waitForDone();
    while (!m_writes.isEmpty()) {
        std::shared_ptr<Write> write = m_writes.takeFirst();
        if (write->done) continue;
        if (!write->finished.load(std::memory_order_acquire)) {
            write->started = true;
            runWrite(*write);
        }
        write->done = true;
        noteWrite(*write);
        Q_EMIT historyWritten(write->account, write->ok);
    }
}

}  // namespace qv

#include "state/chat_store.h"

#include "core/clock.h"
#include "core/json_util.h"
#include "state/preference_store.h"

#include <QCoroSignal>
#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QPointer>
#include <QThreadPool>

#include <algorithm>
#include <atomic>

namespace qv {

struct ChatStore::Write {
    QString key;
    QList<Conversation> snapshot;
    QByteArray encoded;
    std::atomic<bool> ready{false};
    bool started = false;
    bool done = false;
};

namespace {

qint64 nowMs() { return clock().wallMs(); }

QString titleFrom(const QString &text)
{
    QString t = text.trimmed();
    t.replace(QLatin1Char('\n'), QLatin1Char(' '));
    if (t.size() > 48) t = t.left(48) + QStringLiteral("…");
    return t;
}

}  // namespace

ChatStore::ChatStore(QObject *parent) : QObject(parent), m_pool(new QThreadPool(this))
{
    m_pool->setMaxThreadCount(1);
}

ChatStore::~ChatStore() { flushNow(); }

void ChatStore::clearRunProbe(const RunHoldProbe &probe)
{
    if (runProbe && runProbe == probe) runProbe.reset();
}

bool ChatStore::runHolds(const QString &id) const { return runProbe && *runProbe && (*runProbe)(id); }

Conversation *ChatStore::find(const QString &id)
{
    for (Conversation &c : m_chats)
        if (c.id == id) return &c;
    return nullptr;
}

void ChatStore::sortChats()
{
    std::stable_sort(m_chats.begin(), m_chats.end(),
                     [](const Conversation &a, const Conversation &b) { return a.updatedAt > b.updatedAt; });
}

QCoro::Task<void> ChatStore::loadFor(QString userId)
{
    const quint64 generation = ++m_loadGeneration;
    QPointer<ChatStore> self(this);
    // Writes still under way land first, so the load reads the last saved state.
    if (writing()) {
        co_await settled();
        if (!self || generation != m_loadGeneration) co_return;
    }
    PreferenceStore &prefs = preferences();

    const QString trimmed = userId.trimmed();
    m_account = trimmed.isEmpty() ? std::nullopt : std::optional<QString>(trimmed);
    m_chats.clear();
    m_unreadable = 0;
    if (!m_account) {
        m_activeId.reset();
        m_rememberedModel.reset();
        Q_EMIT changed();
        co_return;
    }
    const QString key = kHistoryKeyPrefix + *m_account;
    const QString model = prefs.getString(kModelKeyPrefix + *m_account).value_or(QString());
    m_rememberedModel = model.isEmpty() ? std::nullopt : std::optional<QString>(model);

    if (!prefs.contains(key)) {
        const QString legacy = prefs.getString(kLegacyKey).value_or(QString());
        if (!legacy.isEmpty()) {
            prefs.setString(key, legacy);
            prefs.remove(kLegacyKey);
            qDebug().noquote() << "ChatStore: migrated machine-wide history to the signed-in account (#330)";
        }
    }

    const QString text = prefs.getString(key).value_or(QString());
    if (!text.isEmpty()) {
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
        if (error.error != QJsonParseError::NoError || !doc.isArray()) {
            prefs.setString(kSalvageKey, text);
            qDebug().noquote() << "ChatStore: stored history unreadable — original salvaged to qv_chats_v1.salvage";
        } else {
            const QJsonArray list = doc.array();
            int droppedMessages = 0;
            m_chats.reserve(list.size());
            for (const QJsonValue &e : list) {
                if (!e.isObject()) {
                    ++m_unreadable;
                    continue;
                }
                int dropped = 0;
                m_chats.append(Conversation::fromJson(e.toObject(), &dropped));
                droppedMessages += dropped;
            }
            if (m_unreadable > 0 || droppedMessages > 0) {
                prefs.setString(kSalvageKey, text);
                if (m_unreadable > 0)
                    qDebug().noquote() << "ChatStore: " + QString::number(m_unreadable)
                                              + " conversation(s) unreadable — original salvaged";
                if (droppedMessages > 0)
                    qDebug().noquote() << "ChatStore: " + QString::number(droppedMessages)
                                              + " message(s) unreadable — original salvaged";
            }
            sortChats();
        }
    }
    m_activeId = m_chats.isEmpty() ? std::nullopt : std::optional<QString>(m_chats.first().id);
    Q_EMIT changed();
}

void ChatStore::signOutClear()
{
    m_chats.clear();
    m_activeId.reset();
    m_account.reset();
    m_rememberedModel.reset();
    m_unreadable = 0;
    ++m_loadGeneration;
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

void ChatStore::setStatus(const QString &id, const std::optional<QString> &status)
{
    if (Conversation *c = find(id)) c->status = status;
    Q_EMIT changed();
}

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

// --- saving ------------------------------------------------------------------

bool ChatStore::writing() const { return !m_writes.isEmpty(); }

QCoro::Task<void> ChatStore::settled()
{
    QPointer<ChatStore> self(this);
    while (self && writing()) co_await qCoro(this, &ChatStore::writesSettled);
}

void ChatStore::persist()
{
    if (!m_account) return;
    const QString key = kHistoryKeyPrefix + *m_account;
    // A write not yet started is replaced by this newer state of the same account.
    if (!m_writes.isEmpty() && !m_writes.last()->started && m_writes.last()->key == key) {
        m_writes.last()->snapshot = m_chats;
        return;
    }
    auto write = std::make_shared<Write>();
    write->key = key;
    write->snapshot = m_chats;
    m_writes.append(write);
    if (m_writes.size() == 1) startNextWrite();
}

void ChatStore::startNextWrite()
{
    if (m_writes.isEmpty()) {
        Q_EMIT writesSettled();
        return;
    }
    std::shared_ptr<Write> write = m_writes.first();
    if (write->started) return;
    write->started = true;
    QPointer<ChatStore> self(this);
    m_pool->start([write, self] {
        write->encoded = encodeConversations(write->snapshot);
        write->ready.store(true);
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
    if (write->done) return;
    write->done = true;
    bool ok = true;
    try {
        preferences().setString(write->key, QString::fromUtf8(write->encoded));
    } catch (const std::exception &e) {
        ok = false;
        qWarning().noquote() << "ChatStore: saving the history failed:" << e.what();
    } catch (...) {
        ok = false;
        qWarning().noquote() << "ChatStore: saving the history failed";
    }
    if (!m_writes.isEmpty() && m_writes.first() == write) m_writes.removeFirst();
    Q_EMIT historyWritten(write->key, ok);
    startNextWrite();
}

void ChatStore::flushNow()
{
    m_pool->waitForDone();
    while (!m_writes.isEmpty()) {
        std::shared_ptr<Write> write = m_writes.first();
        if (!write->ready.load()) {
            write->started = true;
            write->encoded = encodeConversations(write->snapshot);
            write->ready.store(true);
        }
        if (write->done) {
            m_writes.removeFirst();
            continue;
        }
        write->done = true;
        try {
            preferences().setString(write->key, QString::fromUtf8(write->encoded));
        } catch (...) {
            qWarning().noquote() << "ChatStore: saving the history failed";
        }
        m_writes.removeFirst();
    }
}

}  // namespace qv

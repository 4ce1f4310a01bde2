#pragma once
// The signed-in account's conversations, newest first, with the active one; kept
// as one JSON document per account in the preference store
// ("qv_chats_v1::" + account). A stored history that cannot be read, wholly or in
// part, is copied to "qv_chats_v1.salvage" before anything else touches it.
//
// Saving never blocks the caller: the list is encoded on a worker thread and
// written on this thread, one write at a time, in the order they were asked for;
// each write holds the state of its moment (a later one the later state).

#include "state/conversation.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QThreadPool;

namespace qv {

// The assurance fields of a run's final answer that a message keeps.
struct MessageAssurance {
    QString verdict;
    QString modelUsed;
    bool mentorConsulted = false;
    std::optional<QString> mentorModel;
    std::optional<double> confidence;
    QString assistantTurnId;
    QString transcript;
    QString runId;
};

// The chat page's answer to "does a run hold this conversation?". Compared by
// identity when it is removed.
using RunHoldProbe = std::shared_ptr<const std::function<bool(const QString &chatId)>>;

class ChatStore : public QObject {
    Q_OBJECT
public:
    static inline const QString kHistoryKeyPrefix = QStringLiteral("qv_chats_v1::");
    static inline const QString kModelKeyPrefix = QStringLiteral("qv_chat_model::");
    static inline const QString kLegacyKey = QStringLiteral("qv_chats_v1");
    static inline const QString kSalvageKey = QStringLiteral("qv_chats_v1.salvage");

    explicit ChatStore(QObject *parent = nullptr);
    ~ChatStore() override;

    const QList<Conversation> &chats() const { return m_chats; }
    std::optional<QString> activeId() const { return m_activeId; }
    std::optional<QString> account() const { return m_account; }
    std::optional<QString> rememberedModel() const { return m_rememberedModel; }
    int unreadableCount() const { return m_unreadable; }

    RunHoldProbe runProbe;
    void clearRunProbe(const RunHoldProbe &probe);
    bool runHolds(const QString &id) const;

    // Loads the account's conversations (an empty id: no account). Waits for the
    // writes still under way first, so it reads what was last saved.
    QCoro::Task<void> loadFor(QString userId);
    void signOutClear();

    std::optional<Conversation> byId(const QString &id) const;
    std::optional<Conversation> active() const;
    Conversation newChat();
    void setActive(const std::optional<QString> &id);
    void renameChat(const QString &id, const QString &title);
    void setWorkspace(const QString &id, const std::optional<QString> &workspace);
    void setModel(const QString &id, const std::optional<QString> &model);
    void togglePin(const QString &id);
    QList<QPair<QString, QString>> unpinGone(const QStringList &available);
    void forgetModelIfGone(const QStringList &available);
    bool deleteChat(const QString &id);
    void setStatus(const QString &id, const std::optional<QString> &status);
    void addMessageTo(const QString &chatId, const QString &role, const QString &text,
                      const std::optional<MessageAssurance> &assurance = std::nullopt,
                      const std::optional<QString> &clientTurnId = std::nullopt,
                      const std::optional<QStringList> &images = std::nullopt, bool notice = false);
    void recordTurnEcho(const QString &chatId, const QString &clientTurnId, const std::optional<QString> &server,
                        const std::optional<QString> &transcript, const std::optional<QString> &userTurnId);

    // Whether writes are still under way; settled() completes once none is.
    bool writing() const;
    QCoro::Task<void> settled();
    // Finishes every write now, on this thread (at exit).
    void flushNow();

Q_SIGNALS:
    void changed();
    // Emitted on this thread after a write of the history completed (or failed).
    void historyWritten(const QString &key, bool ok);
    void writesSettled();

private:
    struct Write;
    void persist();
    void startNextWrite();
    void finishWrite(const std::shared_ptr<Write> &write);
    void sortChats();
    Conversation *find(const QString &id);
    void setRememberedModel(const std::optional<QString> &model);

    QList<Conversation> m_chats;
    std::optional<QString> m_activeId;
    std::optional<QString> m_account;
    std::optional<QString> m_rememberedModel;
    int m_unreadable = 0;
    quint64 m_loadGeneration = 0;

    QList<std::shared_ptr<Write>> m_writes;  // the first one is under way
    QThreadPool *m_pool;
};

}  // namespace qv

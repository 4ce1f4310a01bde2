#pragma once
// The signed-in account's conversations, newest first, with the active one; kept
// as one JSON document per account in the history storage (historyStorage(): in
// the application, one file per account in the application-data folder). A stored
// history that cannot be read, wholly or in part, is copied aside (the storage's
// salvage copy) before anything else touches it, and the readable rest is kept.
//
// Older versions kept the document in the preference store under "qv_chats_v1::"
// + account (and, older still, machine-wide under "qv_chats_v1"). The first load
// of an account without a stored document moves that text into the storage once;
// the preference key is removed only after the move was written whole. Unreadable
// text of the old key is copied to "qv_chats_v1.salvage" as before, or, where that
// key holds an earlier copy, to the next free "qv_chats_v1.salvage.2", ".3" and so
// on: no copy set aside is ever replaced by a later one.
//
// A stored history that cannot be read at all leaves the list empty; setAside()
// then says where its text was copied, for the window to tell the user.
//
// Saving never holds the caller: the list is encoded and written on a worker
// thread, one write at a time, in the order asked for; changes that come while a
// write is under way fold into one next write holding the latest state. A failed
// write is reported (historyWritten(account, false) and the log) and leaves the
// previous document whole; saveFailure() then says why until a save of the
// account goes through again. Meanwhile every change tries again, and so does a
// retry every kSaveRetryMs; memory keeps everything. flushNow() finishes pending
// writes at exit.

#include "core/models.h"
#include "core/conversation.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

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

    // The assurance of a run's final payload.
    static MessageAssurance of(const FinalPayload &payload);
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
    // writes still under way first, so it reads what was last saved. The document
    // is read and decoded on the worker; conversations begun meanwhile join the
    // loaded ones and are saved with them.
    QCoro::Task<void> loadFor(QString userId);
    // Whether a load is under way (changed() is emitted when it comes to its end).
    bool loading() const;
    void signOutClear();

    std::optional<Conversation> byId(const QString &id) const;
    std::optional<Conversation> active() const;
    Conversation newChat();
    // What New chat opens: the blank conversation there is (a "New chat" nothing
    // was put into yet: no message, workspace, pin, own model, queued turn or
    // written file, and no run), brought to the front and made active; else
    // newChat(). So pressing New chat again and again keeps one blank row.
    Conversation freshChat();
    void setActive(const std::optional<QString> &id);
    void renameChat(const QString &id, const QString &title);
    void setWorkspace(const QString &id, const std::optional<QString> &workspace);
    void setModel(const QString &id, const std::optional<QString> &model);
    void togglePin(const QString &id);
    QList<QPair<QString, QString>> unpinGone(const QStringList &available);
    void forgetModelIfGone(const QStringList &available);
    bool deleteChat(const QString &id);
    void setStatus(const QString &id, const std::optional<QString> &status);
    // The conversation's unsent queued turn, kept with it (none: it has none). Saved
    // when it changed; the conversation's place in the list stays.
    void setQueued(const QString &id, const std::optional<QJsonObject> &turn);
    // The files the conversation's runs wrote, kept with it; saved when they changed.
    void setFiles(const QString &id, const QList<QJsonObject> &files);
    void addMessageTo(const QString &chatId, const QString &role, const QString &text,
                      const std::optional<MessageAssurance> &assurance = std::nullopt,
                      const std::optional<QString> &clientTurnId = std::nullopt,
                      const std::optional<QStringList> &images = std::nullopt, bool notice = false);
    // The record of the turn that the user message at `index` began; saved when it
    // changed. Nothing happens when that message is not the user's.
    void setTurn(const QString &chatId, int index, const TurnRecord &turn);
    void recordTurnEcho(const QString &chatId, const QString &clientTurnId, const std::optional<QString> &server,
                        const std::optional<QString> &transcript, const std::optional<QString> &userTurnId);

    // Whether the last load could not read the stored document, or could not copy
    // aside the part of it that could not be decoded: nothing is then saved over
    // it. The read is tried again at every change and every kSaveRetryMs; once it
    // goes through (with its copy aside), the stored conversations and this
    // session's are held together and saved.
    bool savingBlocked() const { return m_savingBlocked; }

    // Where the text of a stored history that the last load could not read, wholly
    // or in part (`partial`: some conversations or messages), was kept: a file
    // (`file`), or a preference key (`key`) in the preference store's file (`file`,
    // empty when it lives in memory).
    struct SetAside {
        QString file;
        QString key;
        bool partial = false;
        bool operator==(const SetAside &) const = default;
    };
    // None when the last load read the whole history (or found none), and once dismissed.
    std::optional<SetAside> setAside() const { return m_setAside; }
    void dismissSetAside();

    // Why the signed-in account's history is not being saved: that its stored
    // document cannot be read or copied aside, or the reason of the last failed
    // save, in the system's words; none once a save went through (and after a
    // change of account).
    std::optional<QString> saveFailure() const;
    // How long after a failed save the history is written again without a change.
    static constexpr int kSaveRetryMs = 30'000;
    void setSaveRetryMs(int ms) { m_retry.setInterval(ms); }

    // Whether writes are still under way; settled() completes once none is.
    bool writing() const;
    QCoro::Task<void> settled();
    // Finishes every write now, on this thread (at exit).
    void flushNow();

Q_SIGNALS:
    void changed();
    // Emitted on this thread after a write of an account's history completed (or failed).
    void historyWritten(const QString &account, bool ok);
    void writesSettled();
    // saveFailure() changed.
    void saveFailureChanged();
    // setAside() changed.
    void setAsideChanged();

private:
    struct Write;
    // Why the stored document is left alone; storedHeld: its readable
    // conversations are held in memory already.
    struct Blocked {
        enum Kind { unread, notCopied } kind = unread;
        QString reason;
        bool storedHeld = false;
    };
    void setBlocked(const std::optional<Blocked> &blocked);
    void setSetAside(const std::optional<SetAside> &setAside);
    QCoro::Task<void> readAgain();
    void persist();
    void startNextWrite();
    void finishWrite(const std::shared_ptr<Write> &write);
    void noteWrite(const Write &write);
    void setSaveFailure(const std::optional<QString> &reason);
    static void runWrite(Write &write);
    void sortChats();
    Conversation *find(const QString &id);
    void setRememberedModel(const std::optional<QString> &model);

    QList<Conversation> m_chats;
    std::optional<QString> m_activeId;
    std::optional<QString> m_account;
    std::optional<QString> m_rememberedModel;
    int m_unreadable = 0;
    bool m_savingBlocked = false;
    std::optional<Blocked> m_blocked;
    std::optional<SetAside> m_setAside;
    bool m_reading = false;  // a read again is under way
    quint64 m_loadGeneration = 0;
    quint64 m_loadedGeneration = 0;  // the last load that came to its end

    QList<std::shared_ptr<Write>> m_writes;  // the first one is under way
    std::optional<QString> m_saveFailure;
    QString m_loggedFailure;  // the failure last written to the log
    QTimer m_retry;
    QThreadPool *m_pool;
};

}  // namespace qv

#pragma once
// The chat page: the conversation thread (or the empty state) and the composer for
// the active conversation of the chat store, over the chat controller that drives
// the runs of every conversation. It redraws (at most once a frame) on every change
// of the store and on the controller's redraw requests; it shows the controller's
// short notices; after a drawing that saw another conversation or another message
// count it brings back the step traces of stored answers, and after one that saw
// another conversation it scrolls the thread to its end.

#include "chat/chat_controller.h"
#include "present/kept_turns.h"
#include "present/notice_queue.h"
#include "state/app_context.h"
#include "ui/chat/attachments.h"
#include "ui/chat/open_link.h"

#include <QHash>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QStackedLayout;

namespace qv {

class ComposerControls;
class UpdateBanner;
class ArtifactPanel;

class ChatThread;
class DictationMeter;
class MicControl;
class VoiceHooks;
class Composer;
class EmptyState;
class PictureBudget;
class SystemOpener;

// The page's outside world; an empty member takes the platform's own.
struct ChatPagePorts {
    ChatPorts controller;                 // prompts empty: dialogs; thumbnails empty: scaled PNGs
    std::shared_ptr<SystemOpener> opener;  // makeSystemOpener()
    ArtifactFetch fetch;                   // the appliance's artifact path with the session's token
    AttachmentPorts attachments;           // pickers, clipboard, upload and removal
    std::function<void(const QString &dataUrl)> preview;  // the image preview window
    std::function<QCoro::Task<std::optional<QJsonObject>>(QString runId)> runSteps;  // ApiClient::runSteps
    std::shared_ptr<PictureBudget> pictures;  // the window's decoded pictures; empty: a PictureBudget of the default size
};

class ChatPage : public QWidget {
    Q_OBJECT
public:
    explicit ChatPage(AppContext context, ChatPagePorts ports = {}, QWidget *parent = nullptr);
    ~ChatPage() override;

    ChatController *controller() const { return m_controller.get(); }
    ChatThread *thread() const { return m_thread; }
    Composer *composer() const { return m_composer; }
    ComposerControls *composerControls() const { return m_controls; }
    UpdateBanner *updateBanner() const { return m_banner; }
    ArtifactPanel *artifactPanel() const { return m_panel; }
    EmptyState *emptyState() const { return m_empty; }
    Attachments *attachments() const { return m_attachments; }
    bool showsEmptyState() const;
    // Draws a pending change now.
    void flush();
    // The notices that came on screen so far, in the order they did (newest last).
    const QStringList &notices() const { return m_notices; }
    // A short notice, shown for its time once those asked for before it had theirs.
    void snack(const QString &text, int durationMs = ChatController::kSnackMs);
    // A notice with one action button, shown in its turn for its duration and after
    // it until the action is taken or the notice dismissed (a notice asked for
    // meanwhile shows first); the action runs once.
    void offerNotice(const QString &text, const QString &actionLabel, int durationMs, std::function<void()> action);

    // A link tapped in an answer of the active conversation.
    QCoro::Task<void> openLink(QString href, QString label);

Q_SIGNALS:
    void drawn();

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void scheduleRedraw();
    void syncAttachments();
    void redraw();
    void afterFrame(std::optional<QString> restoreFor, bool scroll);
    void restoreSteps(const std::optional<QString> &conversationId);
    QCoro::Task<void> restoreOne(QString conversationId, QString runId);
    // The finished turns the thread shows: the records of the conversation's turns
    // (but the one its run draws live), and the traces fetched for older answers.
    QList<KeptTurn> keptTurnsOf(const QString &chatId, const QList<ChatMessage> &messages, const ChatRun *run);
    QSet<QString> drawnRuns(const QList<KeptTurn> &kept, const ChatRun *run) const;
    std::optional<QString> workspaceOf(const ChatRun *run) const;
    void showNotice(NoticeQueue::Added added);
    void noticeTimeUp();
    void placeSnack();

    AppContext m_context;
    ChatPagePorts m_ports;
    std::unique_ptr<ChatController> m_controller;
    Attachments *m_attachments = nullptr;
    QStackedLayout *m_stack = nullptr;
    ChatThread *m_thread = nullptr;
    EmptyState *m_empty = nullptr;
    Composer *m_composer = nullptr;
    ComposerControls *m_controls = nullptr;
    UpdateBanner *m_banner = nullptr;
    ArtifactPanel *m_panel = nullptr;
    VoiceHooks *m_voice = nullptr;
    MicControl *m_micControl = nullptr;
    DictationMeter *m_meter = nullptr;
    QLabel *m_snack = nullptr;
    QPushButton *m_snackAction = nullptr;
    QPushButton *m_snackDismiss = nullptr;
    NoticeQueue m_noticeQueue;
    QTimer m_frame;
    QStringList m_notices;
    // The records last drawn as finished turns, read again only when one of them
    // (or where they stand) changed, not on every frame of a streaming run.
    struct RecordedDrawing {
        QString chatId;
        QList<qint64> key;
        QList<KeptTurn> turns;
    };
    RecordedDrawing m_recorded;
    // The traces fetched for the answers of older histories that keep no record.
    QHash<QString, QList<KeptTurn>> m_fetched;
    std::optional<QString> m_shownThread;
    std::optional<std::optional<QString>> m_shownChat;
    bool m_started = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    // The time of the notice on screen, on the controller's timers (so it goes
    // before them); the one that just fired is kept until the next one starts.
    std::unique_ptr<PeriodicTimer> m_noticeTimer;
    std::unique_ptr<PeriodicTimer> m_firedNoticeTimer;
};

}  // namespace qv

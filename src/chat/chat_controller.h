#pragma once
// The chat controller: the headless driver of the chat page. It owns the run
// records of all conversations (ChatRun, one per conversation id, kept for its
// life), the page-wide state (ChatPageState: composer text and attachments, mode,
// supervisor and logs choices, written-files lists, model and resource lists,
// feature flags, client-tool caches), and offers the page's commands as tasks:
// send, stop, withdraw, run again, take a resume offer, recover runs at start,
// dispose. Views read the records and the state, call the commands, and redraw
// on the signals (one redraw request per conversation, one for the page, short
// notices). Everything outside comes in by constructor: the services of the
// application context and the ports of chat_ports.h.
//
// Commands are coroutines that start at once: their synchronous part has run
// when the call returns. A caller that does not await one starts it with detach().
// Work that waits re-checks afterwards that the controller is still mounted and
// that its run record is still in the same turn, and drops its result otherwise.

#include "chat/cap_check.h"
#include "chat/chat_ports.h"
#include "chat/chat_run.h"
#include "core/history_compose.h"
#include "core/run_recovery.h"
#include "state/app_context.h"
#include "state/auth_store.h"
#include "state/chat_store.h"

#include <QCoroTask>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace qv {

class LoopRun;
class SovereigntyStore;

// The page-wide state that views read and the controller and its round host write.
// What only the views hold (the input's focus, whether the palette is open, an
// upload under way, dictation listening, what the last drawing showed) lives in
// the views alone.
struct ChatPageState {
    QString input;                          // the composer's text
    QHash<QString, std::optional<QString>> priorStatus;  // status before start-up recovery took it over
    bool showLogs = true;                   // "show_logs"
    QString mode = QStringLiteral("ask");   // "ask", "auto" or "plan"
    bool supervisor = false;                // memory only
    // Per conversation: the files the agent wrote ({"path", "tool", "preview"} or
    // {"path", "tool": "create_document", "href"}), at most 50; kept with the
    // conversation in the history (keepFiles) and taken back from it at start.
    QHash<QString, QList<QJsonObject>> files;
    bool panelOpen = false;                 // "artifacts_panel_open"
    std::optional<QJsonObject> boxKey;      // the appliance box's signing key, cached
    std::optional<QString> boxKeyServer;    // the base address boxKey was read from
    NonceBook seenNonces;                   // capability-token nonces accepted, until their token expires
    QList<QJsonObject> models;
    bool modelsFailed = false;
    QList<QJsonObject> resources;
    std::optional<QString> sudoPassword;    // memory only
    QStringList images;                     // image data addresses attached in the composer
    bool imageAnalysis = false;
    QList<QJsonObject> docs;                // upload answers of attached documents
    bool voiceInput = false;
    TranscriptCapability transcriptCap;
    std::optional<QString> transcriptServer;
    bool endpointSensing = false;
    QSet<QString> pinOffers;                // "<conversation id>|<model>" already offered
    QSet<QString> stepsAsked;               // run ids whose steps were asked for
};

// The controller's ports; an empty member takes the default.
struct ChatPorts {
    std::shared_ptr<TimerPort> timers;              // QtTimerPort
    std::shared_ptr<ChatPrompts> prompts;           // DecliningPrompts
    std::shared_ptr<ImageThumbnailer> thumbnails;   // KeepImages (the chat page installs the scaling one)
    std::optional<ChatMachine> machine;             // ChatMachine::system()
};

// The arguments of a send; all optional.
struct SendOptions {
    std::optional<QString> cid;                // the conversation instead of the active one
    std::optional<QList<QJsonObject>> docs;    // documents sent with an override text
    std::optional<QStringList> images;         // images sent with an override text
    std::optional<QString> origin;             // the context's "turn_origin"
    std::optional<QString> overrideText;       // a text to send instead of the composer's
    std::optional<QueuedTurn> drained;         // the queued turn this send took from its queue place
};

struct DriveOptions {
    bool listedDone = true;
    bool recovered = false;
};

class ChatController : public QObject {
    Q_OBJECT
public:
    // The longest side of a stored image thumbnail.
    static constexpr int kThumbnailSide = 768;
    // The limit of each git call of the project key.
    static constexpr int kProjectKeyLimitMs = 5'000;
    // The wait for a stop request before the queue is released anyway.
    static constexpr qint64 kStopWaitMs = 10'000;
    static constexpr qint64 kFeaturesPeriodMs = 600'000;
    static constexpr qint64 kUsbPeriodMs = 30'000;
    // How long a short notice stays; the notice that pinned models are gone stays longer.
    static constexpr int kSnackMs = 4'000;
    static constexpr int kPinGoneSnackMs = 8'000;

    explicit ChatController(AppContext context, ChatPorts ports = {}, QObject *parent = nullptr);
    ~ChatController() override;  // disposes

    // --- life -----------------------------------------------------------------
    // Installs the two store probes and starts the background loads and the sensor timers.
    void start();
    // Start-up recovery, once, when still mounted (the page calls it after its first frame).
    void afterFirstFrame();
    // Removes the probes, stops the timers, cancels every live stream (asking the
    // appliance to stop runs whose id is known), stops watchdogs and previews.
    // Nothing is written afterwards. Idempotent.
    void dispose();
    bool mounted() const { return !m_disposed; }

    const AppContext &context() const { return m_context; }
    // The base address of the appliance this controller talks to: its session's, else
    // its client's; empty without either.
    QString applianceBase() const;
    ChatPrompts &prompts() const { return *m_ports.prompts; }
    TimerPort &timers() const { return *m_ports.timers; }
    const ChatMachine &machine() const { return *m_ports.machine; }

    // --- records and state ------------------------------------------------------
    // The conversation's record, made on first use with the stops its history notes.
    ChatRun &ensureRun(const QString &conversationId);
    // The stored record, or none; never creates.
    ChatRun *runFor(const std::optional<QString> &conversationId) const;
    // The record of the active conversation, or none.
    ChatRun *activeRun() const;
    // The run probe of ChatStore: the record's holdsChat, false without a record.
    bool chatHeldByRun(const QString &conversationId) const;
    // The run-in-flight probe of AuthStore: any record busy.
    bool anyRunWorking() const;

    const ChatPageState &state() const { return m_state; }
    // For the round host and the views' own state (files, caches, palette, focus).
    ChatPageState &pageState() { return m_state; }

    // "auto" in auto mode, else "ask" (plan mode asks).
    QString approvalMode() const;
    bool enforceCap() const;
    SovereigntyStore *sovStore() const;
    bool isAdmin() const;
    // netCommandSchema followed by the MCP tools' schemas, read now.
    QList<QJsonObject> clientToolSchemas() const;

    // --- composer and page choices ------------------------------------------------
    void setComposerText(const QString &text);
    void setAttachments(QStringList images, QList<QJsonObject> docs);
    void setMode(const QString &mode);  // "ask", "auto" or "plan"; stored
    void setSupervisor(bool on);
    void setShowLogs(bool on);          // stored as "show_logs"
    void togglePanel();                 // flips panelOpen; stored as "artifacts_panel_open"

    // --- commands ---------------------------------------------------------------
    // Sends the composer's text (or the override): answers a waiting question,
    // injects into the working run, queues, refuses, or starts a new run and
    // drives it to its end.
    QCoro::Task<void> send(SendOptions options = {});
    // Stops the active conversation's run.
    QCoro::Task<void> stop();
    // Takes back a follow-up that the run has not read yet.
    QCoro::Task<void> withdraw(QString conversationId, QString rowId);
    // Sends the prompt of the stopped turn again.
    QCoro::Task<void> runAgain(QString conversationId);
    // Takes the resume that a ride-out offered.
    QCoro::Task<void> resumeOffered(QString conversationId);
    // Picks up runs the appliance still lists for conversations waiting for an answer.
    QCoro::Task<void> recoverRuns();
    QCoro::Task<void> recoverOne(RecoverTarget target);
    // Held runs: through the round host.
    QCoro::Task<void> answerQuestion(QString conversationId, PendingQuestion question, QuestionReply reply);
    QCoro::Task<void> submitApproval(QString conversationId, QMap<QString, bool> decisions, QStringList always = {});

    // --- the roads that the round host shares --------------------------------------
    // Follows a stream to its end and routes the outcome.
    QCoro::Task<void> drive(std::shared_ptr<LoopRun> loop, QString conversationId, DriveOptions options = {});
    // Shows on the ride-out line that a turn's start is still reaching the appliance.
    void followStart(const std::shared_ptr<LoopRun> &loop, const QString &conversationId);
    // Takes the stream's events into the record and the conversation.
    void listen(const std::shared_ptr<LoopRun> &loop, const QString &conversationId, bool recovered);
    // The end of every road of a turn: an answer, a notice, held approval or
    // question, or client tools handed to the round host.
    void handleFinal(std::optional<FinalPayload> payload, QString conversationId);
    // Sends the conversation's queued turn when its record is over and no stop is in flight.
    void maybeDrainQueue(const QString &conversationId);
    // The conversation's queued turn becomes `turn` (none: withdrawn), kept with the
    // conversation in the history.
    void setQueued(const QString &conversationId, std::optional<QueuedTurn> turn);
    // The user sends a queued turn that came back from the history and waits for them.
    void sendHeldQueue(const QString &conversationId);
    // The conversation's written-files list (page state) is kept with it in the history.
    void keepFiles(const QString &conversationId);
    // Moves follow-ups the run has read into the conversation.
    void takeFollowups(const QString &conversationId, const QList<LoopEvent> &events);
    // Stores a direction the run took as the user's message of the current turn.
    void addFollowup(const QString &conversationId, const QString &text, const QString &clientTurnId);
    // A follow-up row the appliance accepted.
    void accepted(const QString &conversationId, const FollowupRow &row);
    QSet<QString> rowsSinceLastQuestion(const QString &conversationId) const;
    // Whether the thread draws the last answer after the live trace.
    static bool holdBackAnswer(const QList<ChatMessage> &messages, const ChatRun *run);
    // The folder a conversation without its own workspace runs in; none when no
    // home folder is known.
    std::optional<QString> defaultWorkspace() const;
    // The project key of a workspace's git repository, or none.
    QCoro::Task<std::optional<QString>> projectKey(QString workspace);
    // The thumbnails of the images, in order; none when an image was refused.
    QCoro::Task<std::optional<QStringList>> thumbnails(QStringList images);
    // The offer to clear a pinned model that the appliance reports unavailable.
    void offerClearIfUnavailable(const Conversation &conversation);

    // --- features and sensors -------------------------------------------------------
    QCoro::Task<void> loadFeatures();
    QCoro::Task<void> loadResources();
    // Reloads the model list; on success drops the remembered model and the pins of
    // conversations whose model is gone (one notice naming the gone models), then
    // offers to clear the active conversation's pin when its model is unavailable.
    QCoro::Task<void> loadModels();
    QCoro::Task<void> maybeScanEndpoint();
    QCoro::Task<void> scanUsb();
    // The feature load started at start-up (senders wait for it at most 2 s).
    std::shared_ptr<FeatureLoad> featuresLoad() const { return m_featuresLoad; }

    // --- views' signals ---------------------------------------------------------------
    void redraw(const QString &conversationId);  // emits runChanged
    // Tells the record of the conversation's current turn what just happened to it
    // (a stop), when the run follows that record.
    void tellTurn(const QString &conversationId, TurnEvent event);
    void redrawPage();                            // emits pageChanged
    void snack(const QString &text, int durationMs = kSnackMs);  // emits notice while mounted
    void scrollToEnd(bool force = false);         // emits scrollRequested while mounted

    // --- the round host -------------------------------------------------------------
    void setRoundHost(std::unique_ptr<ChatRoundHost> host);
    ChatRoundHost &roundHost() const { return *m_host; }

    // The process-wide set of run ids already taken up at start; tests empty it.
    static void forgetRecoveredRuns();

Q_SIGNALS:
    // Something of the conversation's run record or messages that views show changed.
    void runChanged(const QString &conversationId);
    // Page-wide state changed (flags, lists, choices, attachments).
    void pageChanged();
    // A short notice to show for the given time.
    void notice(const QString &text, int durationMs);
    // Scroll the thread to its end (force: even when the user scrolled away).
    void scrollRequested(bool force);
    // The controller changed the composer's text (cleared it, put it back).
    void composerChanged(const QString &text);

private:
    void keepStoredStops(ChatRun &run, const QString &conversationId) const;
    // Writes how far the conversation's current turn got into its record in the
    // history (when it changed). closing: the turn ends because a new one begins.
    void recordTurn(const QString &conversationId, bool closing = false);
    // The turns that came back from the history without an end and that no listed
    // run takes up: each ends on its line, with Run again. listed: the appliance
    // answered the listing (else the line says the server was not reached, and
    // the record stays open for the next start).
    void settleOpenTurns(const QSet<QString> &takenUp, bool listed);
    // Writes the record's queued turn (or none) into its conversation.
    void keepQueue(const QString &conversationId);
    // What the history keeps of conversations this page has no record of yet (their
    // queued turn, their written files) is taken in.
    void adoptStored();
    QCoro::Task<void> startTurn(SendOptions options, QString text);
    QCoro::Task<void> inject(QString conversationId, QString text);
    // Keeps a drained turn whose start was refused (see the .cpp).
    void keepRefusedTurn(const SendOptions &options);
    QCoro::Task<void> waitStop(StopToken token, QCoro::Task<void> request, std::optional<QString> conversationId);
    void settleEcho(const std::shared_ptr<LoopRun> &loop, const QString &conversationId, const SentTurn &sent,
                    bool payloadCame);
    // Stream events redraw their conversation and follow the end once a pass of the
    // event loop, however many arrived in it.
    void redrawSoon(const QString &conversationId);
    void onRunEvent(const std::weak_ptr<LoopRun> &loop, const QString &conversationId, bool recovered,
                    const QSet<QString> &known, const LoopEvent &event);
    void addArtifactLinks(const QString &conversationId, const QString &answer);
    void clearComposer();
    std::function<bool()> mountedTest() const;
    std::function<void()> stallAction(const QString &conversationId);

    AppContext m_context;
    ChatPorts m_ports;
    ChatPageState m_state;
    std::map<QString, std::unique_ptr<ChatRun>> m_runs;
    std::unique_ptr<ChatRoundHost> m_host;
    std::shared_ptr<bool> m_alive;  // false once disposed; captured by late work
    bool m_disposed = false;
    bool m_started = false;
    bool m_recoveryAsked = false;
    // Recovery waits for the history the sign-in is loading.
    bool m_recoveryWaits = false;
    // The runs this page took up: once it closes (a sign-out), another page takes them up again.
    QSet<QString> m_takenUp;
    std::shared_ptr<FeatureLoad> m_featuresLoad;
    std::unique_ptr<PeriodicTimer> m_endpointTimer;
    std::unique_ptr<PeriodicTimer> m_usbTimer;
    RunHoldProbe m_runProbe;
    RunInFlightProbe m_runInFlightProbe;
    QSet<QString> m_stopping;     // conversations inside Stop's own steps: no drain there
    QSet<QString> m_redrawSoon;   // conversations to redraw at the end of this pass
    bool m_redrawPosted = false;
    QList<std::weak_ptr<FeatureLoad>> m_stopWaits;  // the gates of the stop waits under way
};

}  // namespace qv

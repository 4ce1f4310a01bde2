#pragma once
// The chat controller's full round host: everything a turn does beyond one stream.
// The chain of client tool rounds (capability check, confirmation, call journal,
// dispatch to "mcp_connect", an MCP server's tool or the local executor, the
// trace, the written-files list, the round post), the appliance box's key, the
// confirmation and sudo prompts, the posting of a round under the model-wait poll
// and the round preview, the ride-out with its settling, the calm end, and the
// optimistic approval and question replies. The first ride-out step, the calm end
// and the settling of a run taken up at start are the basic host's.
//
// Work that waits checks afterwards that the host is still alive (the controller
// owns it), that the controller is mounted and that its run record is still in
// the same turn, and drops its result otherwise.

#include "chat/cap_check.h"
#include "chat/chat_basic_host.h"
#include "chat/chat_controller.h"
#include "chat/chat_ports.h"
#include "chat/question_line.h"
#include "core/supervision_net.h"
#include "tools/executor.h"
#include "tools/git_tools.h"
#include "tools/mcp.h"

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace qv {

class ApiClient;
class ApiException;
class ChatRun;
class ChildStop;

// Makes the local tool executor of one chain of rounds.
using ChainExecutorMaker = std::function<std::unique_ptr<LocalToolExecutor>(
    const QString &workspace, AskSudoPassword askSudoPassword, SudoVerdict sudoVerdict, Beat beat)>;

// The box key as a round gets it: none when the appliance answered without a
// usable key (or a key of another id than the pinned one); `unreached` when the
// appliance gave no answer for the whole outage budget, so nothing is known of it.
struct FetchedBoxKey {
    std::optional<BoxKey> key;
    bool unreached = false;
};

struct RoundHostOptions {
    ChainExecutorMaker executors;                  // a plain LocalToolExecutor when empty
    std::shared_ptr<RoundPreviewIO> previewIO;     // NetRoundPreviewIO when empty
};

class RoundHost final : public BasicRoundHost {
public:
    explicit RoundHost(ChatController &controller, RoundHostOptions options = {});
    ~RoundHost() override;

    // --- ChatRoundHost ------------------------------------------------------------
    QCoro::Task<void> runClientTools(QString conversationId, ClientToolRequest request, qint64 traceCursor,
                                     bool announced) override;
    QCoro::Task<void> rideOutAndSettle(QString conversationId, Decision start) override;
    QCoro::Task<void> answerQuestion(QString conversationId, PendingQuestion question, QuestionReply reply) override;
    QCoro::Task<void> submitApproval(QString conversationId, QMap<QString, bool> decisions,
                                     QStringList always) override;
    // Forgets the sudo password, lets go of the MCP store's confirmation, ends the
    // commands of the calls under way, and makes every task in flight drop its result.
    void dispose() override;

    // --- the round's own operations ---------------------------------------------------
    // The box key for the API client's current address: the cached one when it
    // still fits the pinned key id, else fetched; none when unavailable. While the
    // appliance does not answer (no answer, or an outage status), the fetch is
    // tried again within the outage budget and the conversation's ride-out line
    // says that the server is being reached.
    QCoro::Task<FetchedBoxKey> ensureBoxKey(QString conversationId);
    // Asks the user whether the conversation's call may run; outsidePaths are listed,
    // and for a git change the hooks git will run for it. The question names its
    // conversation, and waits while another question to run something is on screen;
    // a run stopped meanwhile is asked nothing (no).
    QCoro::Task<bool> confirmTool(QString conversationId, PendingCall call, QString workspace,
                                  QStringList outsidePaths, std::optional<QList<GitHook>> hooks = std::nullopt);
    // How many questions to run something are on screen or waiting their turn.
    int questionsAsked() const { return m_questions.size(); }
    // The sudo password to use, asking once until a password is refused.
    QCoro::Task<std::optional<QString>> askSudoPassword();
    void sudoVerdict(const QString &password, std::optional<bool> verdict);
    // Forgets the sudo password (sign-out, the page's end).
    void forgetSudoPassword();

    // --- posting ---------------------------------------------------------------------
    // A round post, told whom to tell of its waits for an unreachable appliance.
    using RoundPost = std::function<QCoro::Task<FinalPayload>(OutageWaiting waiting)>;
    // Runs the post while a poller shows whether the run waits for its model; while
    // the post waits for an unreachable appliance, the ride-out line says so.
    QCoro::Task<FinalPayload> askingForModelWait(QString conversationId, RoundPost post);
    // Starts the round preview (none when no run id is known); the preview hides
    // its first `observationsToHide` observations.
    RoundPreview *previewRound(const QString &conversationId, qint64 observationsToHide);
    void endPreview(const QString &conversationId, RoundPreview *preview);

    // --- ride-out --------------------------------------------------------------------
    QJsonObject resumeBody(const QString &conversationId);

private:
    // How the post of an approval or an answer ended.
    struct HeldPost {
        std::optional<FinalPayload> payload;
        std::optional<StreamEnd> parked;
        bool away = false;
        std::exception_ptr failure;
    };
    QCoro::Task<HeldPost> postHeld(QString conversationId, RoundPost post);
    // What the post of a reply takes at the time it is sent.
    struct HeldAsk {
        QString mode;
        std::optional<QString> model;
        bool supervisor = false;
        OutageWaiting waiting;
    };
    using HeldSend = std::function<QCoro::Task<FinalPayload>(ApiClient &client, HeldAsk ask)>;
    // Where the replies to an approval and to a question differ once posted.
    struct HeldReply {
        bool ChatRun::*inFlight = nullptr;  // approving or answering
        // The flag is cleared with the redraw of the resumed steps (else when the
        // round goes on to its tools or its end).
        bool clearsWithResumed = false;
        // The payload holds a new card, so its final reasoning is not shown.
        std::function<bool(const FinalPayload &)> holdsAgain;
        // The card comes back with the user's choices and the error text, if any.
        std::function<void(std::optional<QString>)> cardBack;
        QString errorPrefix;
        // The appliance no longer knows what was answered (404).
        std::function<void(const ApiException &)> gone;
    };
    // Refreshes the token, posts the reply under the round preview and takes the
    // appliance's answer: the resumed steps, the tools, the end, or the card back.
    QCoro::Task<void> replyHeld(QString conversationId, std::optional<quint64> stamp, HeldSend send, HeldReply reply);
    // Whether the host, the page and the run's turn are still those of the stamp.
    std::function<bool()> sameTurn(const QString &conversationId, std::optional<quint64> stamp) const;
    // The end of a reply: the in-flight flag cleared when the turn is the same, the
    // queue drained unless parked; true when a parked post is to be ridden out.
    bool finishHeld(const QString &conversationId, std::optional<quint64> stamp, bool ChatRun::*inFlight, bool parked,
                    bool passed);
    QString workspaceFor(const QString &conversationId) const;
    std::unique_ptr<LocalToolExecutor> chainExecutor(const QString &conversationId, const QString &workspace);
    QCoro::Task<ToolExecResult> dispatch(QString conversationId, PendingCall call, QStringList outside,
                                         std::shared_ptr<LocalToolExecutor> executor,
                                         std::shared_ptr<GitChangeHold> held = {});
    // Whether a call goes to the local executor (not to an MCP server).
    bool isLocalCall(const QString &tool) const;
    void endQuietly(const QString &conversationId);
    QList<LoopEvent> takeResumed(ChatRun &run, const FinalPayload &payload, qint64 position);
    QCoro::Task<bool> confirmMcpConnect(McpServerConfig config);
    SentRound roundOf(const QString &conversationId, const QString &requestId, json::OrderedObject results);

    ChatController &m_c;
    RoundHostOptions m_options;
    std::shared_ptr<bool> m_alive;
    std::shared_ptr<ChildStop> m_childStop;
    // The questions to run something on this machine (a risky call, an MCP server), one at a time.
    QuestionLine m_questions;
};

}  // namespace qv

#pragma once
// The chat controller's ports: everything outside it that is not already a
// service of the application context. Timers (so tests tick them on a virtual
// clock), the questions the page asks the user (one interface for all of them, so
// tests answer from a script), image thumbnails (decoding lives with the views'
// toolkit), the machine facts of the send road (home folder, the git runner), and
// the host of the client-tool rounds, ride-outs, approvals and questions.

#include "core/models.h"
#include "core/ride_out.h"
#include "core/ride_out_policy.h"
#include "platform/run_program.h"
#include "present/question_reply.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace qv {

class ChatRun;

// --- timers -------------------------------------------------------------------

// A running timer; destroying it cancels it.
class PeriodicTimer {
public:
    virtual ~PeriodicTimer();
};

class TimerPort {
public:
    virtual ~TimerPort();
    // Calls tick every ms until the handle is destroyed.
    virtual std::unique_ptr<PeriodicTimer> every(qint64 ms, std::function<void()> tick) = 0;
    // Calls fire once after ms unless the handle was destroyed first.
    virtual std::unique_ptr<PeriodicTimer> after(qint64 ms, std::function<void()> fire) = 0;
};

// Timers of the event loop (QTimer).
class QtTimerPort final : public TimerPort {
public:
    std::unique_ptr<PeriodicTimer> every(qint64 ms, std::function<void()> tick) override;
    std::unique_ptr<PeriodicTimer> after(qint64 ms, std::function<void()> fire) override;
};

// --- questions to the user ----------------------------------------------------

// A yes/no question. `key` names the question for scripts and views
// ("confirm_root_workspace", "confirm_tool", ...); the texts are already translated.
struct ConfirmAsk {
    QString key;
    QString title;
    QString origin;  // who asks (the conversation), shown under the title; empty: none
    QString text;
    QString acceptLabel;
    QString rejectLabel;
    bool destructive = false;
    bool outsideClickDeclines = false;  // a click outside the question answers no
    QJsonObject details;  // what a view may show beside the text (tool, arguments, ...)
};

// An offer shown for a while with one action (the unavailable-model offer).
struct OfferAsk {
    QString key;
    QString text;
    QString actionLabel;
    qint64 showMs = 10'000;
};

// A folder to choose: the picker's title, its confirm button's label, and the
// folder it opens in (none: the home folder).
struct FolderAsk {
    QString title;
    QString confirmLabel;
    std::optional<QString> startFolder;
};

// Every question the chat page asks the user. Views answer with dialogs opened
// without a nested event loop; tests answer from a script.
class ChatPrompts {
public:
    virtual ~ChatPrompts();
    // True only when the user accepted.
    virtual QCoro::Task<bool> confirm(ConfirmAsk ask) = 0;
    // A folder, or none when the user cancelled.
    virtual QCoro::Task<std::optional<QString>> chooseFolder(FolderAsk ask) = 0;
    // A password typed by the user, or none when refused. Held in memory only.
    virtual QCoro::Task<std::optional<QString>> password(QString prompt) = 0;
    // Shows the offer; action runs when the user takes it. Does not wait.
    virtual void offer(OfferAsk ask, std::function<void()> action) = 0;
};

// Declines every question (the controller's default until a view hands its own).
class DecliningPrompts final : public ChatPrompts {
public:
    QCoro::Task<bool> confirm(ConfirmAsk ask) override;
    QCoro::Task<std::optional<QString>> chooseFolder(FolderAsk ask) override;
    QCoro::Task<std::optional<QString>> password(QString prompt) override;
    void offer(OfferAsk ask, std::function<void()> action) override;
};

// --- image thumbnails ---------------------------------------------------------

struct Thumbnail {
    enum class Outcome {
        same,     // the image is small enough, or it could not be made smaller: kept as it came
        scaled,   // dataUrl holds the scaled PNG
        refused,  // not an image within the decoding limits (too large to decode, corrupt)
    };
    Outcome outcome = Outcome::same;
    QString dataUrl;
};

// Makes the stored thumbnail of an attached image (a data address). The decoding
// belongs to the views' toolkit; the core's default keeps every image as it came.
class ImageThumbnailer {
public:
    virtual ~ImageThumbnailer();
    virtual QCoro::Task<Thumbnail> thumbnail(QString dataUrl, int longestSide) = 0;
};

class KeepImages final : public ImageThumbnailer {
public:
    QCoro::Task<Thumbnail> thumbnail(QString dataUrl, int longestSide) override;
};

// --- machine facts of the send road -------------------------------------------

struct ChatMachine {
    // An environment variable, none when unset or empty.
    std::function<std::optional<QString>(const QString &name)> env;
    // The user's home folder as the platform knows it, none when unknown.
    std::function<std::optional<QString>()> platformHome;
    // Whether a folder is a file-system root ("/", "C:\").
    std::function<bool(const QString &folder)> isRoot;
    // Runs a program from an argument list with a time limit (ms).
    std::function<QCoro::Task<ProgramOutput>(QString program, QStringList args, int timeoutMs)> run;

    // The running machine.
    static ChatMachine system();
};

// --- the host of rounds, ride-outs, approvals and questions --------------------

// What the controller hands on when a turn goes beyond one stream: client tool
// rounds, ride-outs, the calm end of an unreachable appliance, the settling of a
// run taken up at start, approvals and questions. The controller calls these; the
// host drives them through the controller's public operations and ends each
// road in ChatController::handleFinal. The controller keeps a basic host until a
// full one is set.
class ChatRoundHost {
public:
    virtual ~ChatRoundHost();
    // The payload asks for client tools: run them and post the results, round after round.
    virtual QCoro::Task<void> runClientTools(QString conversationId, ClientToolRequest request, qint64 traceCursor,
                                             bool announced) = 0;
    // The first ride-out step for a stream that ended parked or cut.
    virtual Decision firstStep(const ChatRun &run, const StreamEnd &end) = 0;
    // Rides a cut or parked run out and settles what it led to.
    virtual QCoro::Task<void> rideOutAndSettle(QString conversationId, Decision start) = 0;
    // The appliance could not be reached at all: end the turn calmly.
    virtual void endCalmly(QString conversationId) = 0;
    // The end of a run taken up at start.
    virtual void settleRecovered(std::optional<FinalPayload> payload, QString conversationId, bool listedDone) = 0;
    // Answers the pending question.
    virtual QCoro::Task<void> answerQuestion(QString conversationId, PendingQuestion question,
                                             QuestionReply reply) = 0;
    // Submits the decisions on the pending approval (with the calls to allow from now on).
    virtual QCoro::Task<void> submitApproval(QString conversationId, QMap<QString, bool> decisions,
                                             QStringList always) = 0;
    // The controller is being disposed: drop what is in flight.
    virtual void dispose() {}
};

}  // namespace qv

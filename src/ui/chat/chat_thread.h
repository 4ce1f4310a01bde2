#pragma once
// The scrolling column of one conversation: its stored messages, the traces of
// finished turns kept between them, the live trace of the turn in progress, and the
// lines and cards that wait for the user (model wait, ride-out, stopped marker,
// approval, question), with the jump-to-latest button over its bottom edge.
//
// setInputs() reconciles the rows by key: a row whose content is unchanged keeps its
// widget (and what the user did in it: a trace opened, a choice picked, a typed
// answer). Message bubbles are laid out lazily: those in the viewport are made at
// once, those up to two viewports above it and below it one at a time while the
// event loop has nothing else to do; the others take an estimated height (found once
// for a width and a text) until they come near, and a settled bubble, once made, is
// kept (up to a limit) with its measured height. A bubble made ahead keeps the
// estimated height of its row until the view next moves, so that making it moves
// nothing on screen; the move then takes all of them at once, before it is painted.

#include "core/conversation.h"
#include "core/event_log.h"
#include "core/models.h"
#include "core/ride_out.h"
#include "core/run_events.h"
#include "present/kept_turns.h"
#include "present/question_reply.h"
#include "present/run_status.h"
#include "ui/run/approval_panel.h"
#include "ui/run/live_footer.h"

#include <QHash>
#include <QPointer>
#include <QScrollArea>
#include <QSet>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;

namespace qv {

class Clock;
class PictureBudget;
class FollowScroll;
class JumpToLatest;
class LoopStream;
class ThinkingStatus;

// The trace of one turn: a header that folds it (arrow and "Worked · n steps"), the
// follow-ups it took while folded, and the body view while open.
class RunTrace : public QWidget {
    Q_OBJECT
public:
    // What a run that is not over waits for from the user.
    enum class Held { no, approval, answer };
    struct Inputs {
        bool working = false;
        int steps = 0;
        QStringList taken;  // follow-up texts the turn took
        std::optional<TurnEnd> ended;
        bool usedTool = false;
        Held held = Held::no;
        // The turn's events that hold what the user chose while the run was held
        // (decisions and answered questions), shown in words as userChoices gives them.
        QList<LoopEvent> choices;
    };
    // body: made on first opening (the trace owns it).
    RunTrace(Inputs inputs, std::function<QWidget *(QWidget *parent)> body, QWidget *parent = nullptr);

    void setInputs(const Inputs &inputs);
    bool isOpen() const { return m_open; }
    void setOpen(bool open);
    void toggle() { setOpen(!m_open); }
    QString labelText() const;
    QColor labelColour() const;
    QWidget *body() const { return m_body; }
    QAbstractButton *header() const { return m_header; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void changeEvent(QEvent *event) override;

private:
    void refresh();

    Inputs m_inputs;
    bool m_open;
    std::function<QWidget *(QWidget *)> m_makeBody;
    QAbstractButton *m_header;
    QWidget *m_takenHost;
    QLabel *m_choices;
    QWidget *m_body = nullptr;
};

struct LiveTraceInputs {
    bool working = false;
    EventLog events;  // the run's own log, shared
    std::function<bool()> toolsRunning;
    std::optional<qint64> startedAtMs;
    bool modelBusy = false;
    int resumedSteps = 0;
    std::optional<TurnEnd> ended;
    bool usedTool = false;
    RunTrace::Held held = RunTrace::Held::no;
};

struct ThreadInputs {
    QString chatId;
    QList<ChatMessage> messages;
    QList<KeptTurn> kept;
    QSet<QString> followupsInTrace;  // client turn ids the traces show as follow-ups
    bool holdBackAnswer = false;     // the last answer goes after the live trace
    std::optional<LiveTraceInputs> live;
    bool modelWait = false;
    std::optional<RideOutView> rideOut;
    bool rideOutResumable = false;
    bool stopped = false;
    std::optional<QString> runAgainPrompt;
    bool runAgainEnabled = false;
    std::optional<PendingApproval> approval;
    bool approving = false;
    std::optional<ApprovalDecisions> keptDecisions;
    std::optional<QStringList> keptAlways;
    std::optional<QString> approvalError;
    std::optional<PendingQuestion> question;
    bool answering = false;
    std::optional<QString> questionError;
    std::optional<QuestionReply> keptReply;
    bool showLogs = true;
};

class ChatThread : public QWidget {
    Q_OBJECT
public:
    // clock: what the thread's views time on (copy feedback, the live footer);
    // modelActivity: the live footer's probe of the model's activity.
    // pictures: the window's picture budget, for message pictures and cards.
    explicit ChatThread(Clock &clock, LiveFooter::ActivityProbe modelActivity = {}, QWidget *parent = nullptr,
                        PictureBudget *pictures = nullptr);
    ~ChatThread() override;

    void setInputs(ThreadInputs inputs);
    const ThreadInputs &inputs() const { return m_inputs; }

    QScrollArea *scrollArea() const { return m_scroll; }
    FollowScroll *follow() const { return m_follow; }
    JumpToLatest *jumpButton() const { return m_jump; }
    // Scrolls to the end (force: even when the user had scrolled away).
    void scrollToEnd(bool force);

    // The rows' keys top to bottom ("msg:3", "kept:1", "live", "approval:<id>", ...).
    QStringList rowKeys() const;
    // The widget of a row, or none while it is not made.
    QWidget *rowWidget(const QString &key) const;
    // Message bubbles made now (the others wait for the viewport to come near).
    int madeBubbles() const;
    // Lays out now what is waiting for the next frame.
    void flush();
    // Work left for the coming passes of the event loop: a layout, bubbles to make ahead.
    bool settling() const { return m_frame.isActive() || m_ahead.isActive(); }

    static constexpr int kMaxWidth = 820;
    static constexpr int kKeptBubbles = 160;

Q_SIGNALS:
    void linkTapped(const QString &href, const QString &label, const std::optional<QString> &workspace);
    void imagePreviewRequested(const QString &dataUrl);
    void resumeRequested();
    void runAgainRequested();
    void approvalSubmitted(const ApprovalDecisions &decisions, const QStringList &always);
    void questionAnswered(const QuestionReply &reply);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    enum class Kind { message, kept, keptStop, keptEnd, live, heldAnswer, modelWait, rideOut, stopped, approval, question };
    struct Row {
        QString key;
        Kind kind = Kind::message;
        int index = -1;  // message or kept-turn index
        QPointer<QWidget> widget;
        int height = 0;
        bool estimated = true;
        // Made ahead out of view: the row keeps the height it had until the view next
        // moves, so that making it moves nothing on screen.
        bool deferred = false;
        // What the height was found for: it stands while the column keeps this width and
        // the message this text (held, so a changed text is always another string).
        int sizedWidth = -1;
        QString sizedRole;
        QString sizedText;
        qsizetype sizedImages = 0;
    };

    static Row makeSpec(const QString &key, Kind kind, int index)
    {
        Row row;
        row.key = key;
        row.kind = kind;
        row.index = index;
        return row;
    }
    QWidget *makeRow(Row &row);
    void updateRow(Row &row);
    int estimateHeight(const ChatMessage &m, int width) const;
    // Whether the row's height was found at this width for the message it shows now.
    bool sizedFor(Row &row, int width) const;
    void markSized(Row &row, int width) const;
    void scheduleLayout();
    void layoutRows() { placeRows(false); }
    // Lays the rows out. settleAll: also the rows made ahead take their own heights,
    // the row at anchorValue keeping its place (then the view moved by shift).
    void placeRows(bool settleAll, int anchorValue = -1, int shift = 0);
    void scrolled(int value);
    // Makes the bubbles in the viewport that are not made yet (ahead: the one nearest
    // to it among those up to two viewports above and below). Whether one was made.
    bool makeNearRows(bool ahead = false);
    void makeAhead();
    void dropFarBubbles();
    void placeJump();
    int contentWidth() const;
    QWidget *makeLiveBody(QWidget *parent);
    QWidget *makeKeptBody(int kept, QWidget *parent);
    static bool isBubble(Kind kind) { return kind == Kind::message || kind == Kind::heldAnswer; }

    ThreadInputs m_inputs;
    QScrollArea *m_scroll;
    QWidget *m_column;
    FollowScroll *m_follow;
    JumpToLatest *m_jump;
    QList<Row> m_rows;
    QTimer m_frame;
    QTimer m_ahead;  // the next bubble made ahead of the viewport
    bool m_laying = false;
    int m_shownValue = 0;  // the scroll position the rows were last placed for
    int m_laidWidth = -1;  // the width they were last placed at
    Clock &m_clock;
    PictureBudget *m_pictures = nullptr;
    LiveFooter::ActivityProbe m_modelActivity;
    QPointer<LoopStream> m_liveStream;
    QPointer<ThinkingStatus> m_liveStatus;
    RunTally m_liveTally;  // the live run's steps and taken follow-ups
};

// What the page shows for a conversation without messages: the badge, the title, the
// subtitle and the four starter cards; a card puts its prompt into the composer.
class EmptyState : public QScrollArea {
    Q_OBJECT
public:
    explicit EmptyState(QWidget *parent = nullptr);
    QList<QAbstractButton *> cards() const { return m_cards; }

Q_SIGNALS:
    void starterChosen(const QString &prompt);

protected:
    void changeEvent(QEvent *event) override;

private:
    void build();
    QList<QAbstractButton *> m_cards;
};

}  // namespace qv

#pragma once
// One agent run as the client sees it (LoopRun): it starts the run on the
// appliance's stream endpoint (riding out outages within the budget) or attaches
// to a run that exists, turns the server-sent frames into run events for its
// listeners, keeps the run's ids from the meta frame and ends with the final
// payload, if one came, and a StreamEnd. Also the requests that act on a running
// run from outside its stream: injecting a follow-up and withdrawing it. The
// frames themselves are cut and read by core/sse_frames.h.

#include "core/models.h"
#include "core/ride_out_policy.h"
#include "core/run_events.h"
#include "core/sse_frames.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QByteArrayView>
#include <QCoroTask>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

namespace qv {

class OneShot;

enum class WithdrawAnswer { withdrawn, read, unknown };

struct InjectAnswer {
    bool ok = false;
    std::optional<QString> id;
    bool expired = false;

    static InjectAnswer refusal() { return {}; }
    static InjectAnswer expiredAnswer() { return {false, std::nullopt, true}; }
};

// The bytes are read on the event-loop thread as they come. Bytes that come in bulk
// are checked, cut into frames and read on worker threads, and the frames are
// handled back here in their order, a batch at a time; a little with nothing else
// waiting is cut and read at once. Every effect on the run, every hook and every
// event happens on the event loop.
class LoopRun : public QObject {
    Q_OBJECT
public:
    // Starts the run at once.
    explicit LoopRun(AgentLoopRequest request, QObject *parent = nullptr);
    // Attaches to a run that exists.
    static LoopRun *attach(QString runId, QObject *parent = nullptr);
    ~LoopRun() override;

    // Completes once, when the stream has finished, with the final payload if one
    // arrived; also for an awaiter that comes after completion.
    QCoro::Task<std::optional<FinalPayload>> done();
    bool isDone() const;
    // Completes when the stop request of cancel() has finished (at once without one).
    QCoro::Task<void> stopSent();

    const std::optional<FinalPayload> &payload() const { return m_payload; }
    const std::optional<QString> &runId() const { return m_runId; }
    const std::optional<QString> &userTurnId() const { return m_userTurnId; }
    const std::optional<QString> &transcript() const { return m_transcript; }
    int attachStatus() const { return m_attachStatus; }
    bool isClosed() const { return m_closed; }
    // The recorded end; a cut (with the shutdown announcement) when none was recorded.
    StreamEnd end() const;

    // Called for every frame that is not blank (the run's heartbeat).
    std::function<void()> onFrame;

    QCoro::Task<InjectAnswer> inject(QString message, QString clientTurnId);
    // Stops the run on the appliance and ends this object.
    void cancel();
    // Ends this object; the run goes on on the appliance.
    void close();

    // The silence limit of a reading stream (60 s); a seam for tests.
    static void setIdleLimitMs(qint64 ms);
    static qint64 idleLimitMs();
    // The largest server-sent frame read (FrameSplitter::kDefaultFrameLimit unless
    // a test sets a smaller one); a larger one ends the run with an error.
    static void setFrameLimitBytes(qsizetype bytes);
    static qsizetype frameLimitBytes();
    // The most bytes held for one unfinished frame by any run since the last reset.
    static qsizetype peakFrameBuffer();
    static void resetPeakFrameBuffer();
    // The most of a stream a run holds that its listeners have not been handed yet
    // (read, being cut and read, or waiting to be delivered): at that, the run
    // stops taking bytes off the connection until its listeners catch up. 64 MiB
    // unless a test sets less; never below twice the frame limit, so the largest
    // frame always fits.
    static void setHeldLimitBytes(qsizetype bytes);
    static qsizetype heldLimitBytes();
    // The most bytes any run held at once since the last reset (its connection's
    // read buffer with them).
    static qsizetype peakHeld();
    static void resetPeakHeld();

Q_SIGNALS:
    // Run events in their order, delivered after the code that added them has moved
    // on. Once the run is closed (cancel(), close()) nothing more is delivered, not
    // even events that came before: a listener that closes the run while going
    // through a batch stops there (onEachEvent does).
    void events(const QList<qv::LoopEvent> &events);
    // The event stream has closed: no more events.
    void eventsClosed();
    // The start of the run found no appliance (no connection, or an answer that it
    // is busy or restarting) and waits to try again within the outage budget;
    // restarting: the appliance said it is restarting (502, 503).
    void startWaiting(bool restarting);
    // The start of the run was answered: the run is under way on the appliance.
    void startReached();

private:
    struct Intake;
    struct Feed;
    struct ParsedFrame;
    struct Cut;
    struct EventBin;
    // Events to hand on, with the bin of the reading worker that made them (none
    // when they were made here).
    struct Batch {
        QList<LoopEvent> events;
        std::shared_ptr<EventBin> bin;
        qsizetype bytes = 0;  // of the stream, counted as held until delivered
    };
    explicit LoopRun(QObject *parent);

    QCoro::Task<void> runStart(QByteArray body);
    QCoro::Task<void> runAttach(QString runId);
    QCoro::Task<int> sendStream(QByteArray verb, QNetworkRequest request, std::optional<QByteArray> body);
    void onMeta(QNetworkReply *reply);
    void onRead(QNetworkReply *reply);
    void scheduleRead(QNetworkReply *reply);
    static ParsedFrame parsedFrom(QByteArrayView frame);
    static void readFrames(Cut &cut, const FrameBlock &frames, qsizetype from, qsizetype to);
    static void splitJob(std::shared_ptr<Feed> feed);
    static void post(const std::shared_ptr<Feed> &feed, std::shared_ptr<Cut> cut);
    void takeCut(const std::shared_ptr<Feed> &feed, Cut &&cut);
    void applyCut(Cut &cut);
    void applyEffect(ParsedFrame &frame, const LoopEvent *event);
    QCoro::Task<void> drainIntake();
    void addEvent(LoopEvent &&event);
    void addEvents(QList<LoopEvent> &&events, std::shared_ptr<EventBin> bin = {}, qsizetype bytes = 0);
    void delivered(qsizetype bytes);
    void release(QList<Batch> batches);
    void sweepBins();
    void scheduleFlush();
    void flushEvents();
    void finish();
    void stopReading(QNetworkReply *reply);
    // The network layer held more of the stream than it may: the run ends with the reason.
    void overran();

    QNetworkAccessManager *m_network = nullptr;
    QPointer<QNetworkReply> m_reply;
    QTimer m_idle;
    // False from the start of the destructor on: checked by the run's coroutines
    // after every await.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    std::shared_ptr<OneShot> m_done;
    std::shared_ptr<OneShot> m_stopSent;
    std::shared_ptr<std::optional<FinalPayload>> m_donePayload;
    bool m_closed = false;
    bool m_finished = false;
    std::optional<FinalPayload> m_payload;
    std::optional<QString> m_runId;
    std::optional<QString> m_userTurnId;
    std::optional<QString> m_transcript;
    std::optional<StreamEnd> m_end;
    bool m_parkedShutdownSeen = false;
    int m_attachStatus = 0;
    bool m_attaching = false;
    std::optional<QString> m_token;

    // The current exchange.
    int m_status = 0;
    std::optional<QByteArray> m_retryAfter;
    QByteArray m_errorBody;
    bool m_readFailed = false;
    bool m_dropFrames = false;  // a frame failed: the frames after it are not handled
    std::unique_ptr<Intake> m_intake;
    qsizetype m_held = 0;      // bytes of this exchange read and not delivered yet
    bool m_readPaused = false;  // m_held reached the limit: nothing is taken off the reply
    std::shared_ptr<OneShot> m_resumed;  // finished when the reading goes on again

    QList<Batch> m_pending;  // batches to deliver, in order
    // Bins given events since the last sweep, and the sweep of what their workers
    // have not freed themselves once the intake has been quiet a while.
    std::vector<std::shared_ptr<EventBin>> m_binsInUse;
    QTimer m_sweep;
    bool m_flushScheduled = false;
    bool m_readScheduled = false;
    bool m_eventsClosed = false;
    bool m_closedSignalled = false;
};

// Hands a run's events to a handler of one event at a time, in their order, with
// `context` as the connection's context: the handler sees no event after the run
// was closed or destroyed, by the handler itself, by anything it called or by
// another listener of the same batch.
template <typename Handler>
QMetaObject::Connection onEachEvent(LoopRun *run, const QObject *context, Handler handler)
{
    return QObject::connect(run, &LoopRun::events, context,
                            [run, handler = std::move(handler)](const QList<LoopEvent> &events) {
                                // Checked before each event: a listener before this one
                                // may have closed the run while going through the batch.
                                const QPointer<LoopRun> alive(run);
                                for (const LoopEvent &e : events) {
                                    if (!alive || alive->isClosed()) return;
                                    handler(e);
                                }
                            });
}

QCoro::Task<InjectAnswer> injectToRunId(QString runId, QString message, QString clientTurnId);
QCoro::Task<WithdrawAnswer> withdrawInjected(QString runId, QString id);

}  // namespace qv


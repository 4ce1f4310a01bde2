#include "core/stream.h"

#include "core/answer_bounds.h"
#include "core/api_client.h"
#include "core/detach.h"
#include "core/json_util.h"
#include "core/one_shot.h"
#include "core/reply_finished.h"
#include "core/server_transcript.h"

#include <QCoreApplication>
#include <QIODevice>
#include <QMutex>
#include <QThreadPool>
#include <QCoroNetworkReply>
#include <QCoroTimer>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>

#include <algorithm>
#include <atomic>
#include <coroutine>
#include <map>
#include <vector>

namespace qv {

namespace {

qint64 g_idleLimitMs = 60'000;
qsizetype g_frameLimit = FrameSplitter::kDefaultFrameLimit;
std::atomic<qsizetype> g_peakFrameBuffer{0};
qsizetype g_heldLimit = qsizetype(64) * 1024 * 1024;
std::atomic<qsizetype> g_peakHeld{0};
constexpr qsizetype kErrorBodyLimit = 64 * 1024;

void notePeak(const FrameSplitter &splitter)
{
    const qsizetype held = splitter.buffered();
    qsizetype seen = g_peakFrameBuffer.load();
    while (held > seen && !g_peakFrameBuffer.compare_exchange_weak(seen, held)) {
    }
}

QString overranText()
{
    return QStringLiteral("the appliance sent a stream faster than it could be read (more than %1 MB held); the run was stopped")
        .arg(std::max<qint64>(1, backlogLimitBytes() >> 20));
}

QString frameTooLargeText()
{
    return QStringLiteral("the appliance sent a stream frame larger than %1 MB; the run was stopped")
        .arg(g_frameLimit / (1024 * 1024) > 0 ? g_frameLimit / (1024 * 1024) : 1);
}

// Bytes that come in bulk are cut into frames on a worker thread and the frames
// read on worker threads, in jobs of this many, and handled here in their order;
// a read of at most kBytesReadAtOnce with nothing else waiting is cut and read at
// once, and so are fewer than kFramesReadAtOnce frames in the split job.
constexpr qsizetype kFramesReadAtOnce = 32;
constexpr qsizetype kFramesPerJob = 1024;
constexpr qsizetype kBytesReadAtOnce = 4096;
// The most taken off the reply in one piece, and in one pass of the event loop;
// and the most the reply holds (Qt stops reading the connection beyond it). A
// run's held limit below four times the buffer makes the buffer and the passes
// smaller.
constexpr qint64 kReadPiece = 64 * 1024;
constexpr qint64 kBytesReadPerPass = 16 * kReadPiece;
constexpr qint64 kReadBuffer = 4 * kBytesReadPerPass;

qsizetype effectiveHeldLimit() { return std::max(g_heldLimit, 2 * g_frameLimit); }
qint64 readBufferBytes() { return std::max<qint64>(4096, std::min<qint64>(kReadBuffer, effectiveHeldLimit() / 4)); }
qint64 bytesPerPass() { return std::min(kBytesReadPerPass, readBufferBytes()); }

void notePeakHeld(qsizetype held)
{
    qsizetype seen = g_peakHeld.load();
    while (held > seen && !g_peakHeld.compare_exchange_weak(seen, held)) {
    }
}
// About the most events handed on in one pass: a burst (a stream read in bulk)
// goes out over a few passes, so taking it in never holds the event loop long.
constexpr qsizetype kEventsPerPass = 4096;
// The most events a reading worker's bin holds for it to free; what comes back
// to a full bin is freed as events made here are.
constexpr qsizetype kBinLimit = 16 * kFramesPerJob;
// How long the intake stays quiet before what the workers have not freed
// themselves is freed for them.
constexpr int kSweepMs = 250;

struct DeleteLater {
    void operator()(QObject *o) const
    {
        if (o) o->deleteLater();
    }
};

QString failureText(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const ApiException &e) {
        return e.text();
    } catch (const json::JsonTypeError &e) {
        return e.message();
    } catch (const json::JsonFormatError &e) {
        return e.message();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown failure");
    }
}

QNetworkRequest streamRequest(const QString &path, bool json) { return applianceSession().request(path, json); }

}  // namespace

// One frame read off the event loop: everything but its effect on the run.
struct LoopRun::ParsedFrame {
    enum class Name { other, ping, parked, meta };
    bool beat = false;     // not blank: the run's heartbeat
    bool hasData = false;  // it has data lines
    Name name = Name::other;
    LoopEvent event;       // the frame's event; for ping, parked and meta only its data
    QByteArray finalText;  // a final payload's data text as written (its calls' arguments keep their form)
};

// Frames in their order, read: what the event loop handles in one go.
struct LoopRun::Cut {
    enum Note : quint8 { beat = 1, event = 2, effect = 4 };
    quint64 seq = 0;                  // its place among the exchange's cuts
    std::vector<quint8> notes;        // one a frame
    QList<LoopEvent> events;          // the frames' events
    std::vector<ParsedFrame> effects; // the frames that act on the run (an event's own is in events)
    bool badBytes = false;            // the bytes after these frames are not UTF-8
    bool tooLarge = false;            // ... or a frame larger than the limit
    bool end = false;                 // the last cut of the exchange
    qsizetype bytes = 0;              // of the stream: the frames with their separators
    std::shared_ptr<EventBin> bin;    // of the worker that read the frames, if one did
};

// Events read on a worker go back to that worker once handed on, and it frees
// them before it reads its next frames. Their memory then returns to the
// worker's own heap without waiting for a lock the worker holds while it reads,
// and the next frames are read into it while it is still warm. (Freed on another
// thread, they contend with the reading and leave the worker fresh pages to
// fill, whose first touch costs more than the reading.)
struct LoopRun::EventBin {
    QMutex mutex;
    QList<QList<LoopEvent>> batches;
    qsizetype held = 0;  // events in batches
    bool open = true;    // false once its thread has ended

    // This thread's bin, made on first use; emptied and closed as the thread ends.
    static std::shared_ptr<EventBin> ofThisThread()
    {
        struct Holder {
            std::shared_ptr<EventBin> bin = std::make_shared<EventBin>();
            ~Holder()
            {
                QList<QList<LoopEvent>> left;
                {
                    QMutexLocker lock(&bin->mutex);
                    bin->open = false;
                    left = std::exchange(bin->batches, {});
                    bin->held = 0;
                }
                // Freed here, with the bin's lock let go: the event loop may be giving
                // it events at the same moment.
            }
        };
        thread_local Holder holder;
        return holder.bin;
    }
    // Frees what came back to this thread's bin, here.
    static void emptyHere() { (void)ofThisThread()->takeAll(); }

    // Takes the events back for its worker to free; false (the events left as
    // they are) when the bin is closed or full.
    bool give(QList<LoopEvent> &events)
    {
        QMutexLocker lock(&mutex);
        if (!open || held + events.size() > kBinLimit) return false;
        held += events.size();
        batches.append(std::move(events));
        return true;
    }
    QList<QList<LoopEvent>> takeAll()
    {
        QMutexLocker lock(&mutex);
        held = 0;
        return std::exchange(batches, {});
    }
};

// One exchange's bytes on their way to frames: the event loop adds what it reads,
// one split job at a time checks and cuts it, and reading jobs turn the frames
// into cuts that come back to the run in their order.
struct LoopRun::Feed {
    QMutex mutex;
    LoopRun *receiver = nullptr;  // null once the run let go of the exchange
    QList<QByteArray> chunks;     // read, not cut yet
    bool ending = false;          // the exchange ended: the cuts close with an end
    bool splitting = false;       // a split job runs
    quint64 issued = 0;           // cuts given a place
    // The split job's while one runs; the event loop's when none runs and nothing
    // waits (a little read with nothing else waiting is cut at once).
    FrameSplitter splitter{g_frameLimit};
};

// The event loop's side of the current exchange's feed.
struct LoopRun::Intake {
    std::shared_ptr<Feed> feed;
    quint64 next = 0;                   // the place of the next cut to handle
    std::map<quint64, Cut> early;       // cuts that came before their turn
    bool jobs = false;                  // cuts were handed to workers
    std::shared_ptr<OneShot> drained;   // while an exchange waits for its cuts

    void begin(LoopRun *run)
    {
        letGo();
        feed = std::make_shared<Feed>();
        feed->receiver = run;
        next = 0;
        jobs = false;
    }
    void letGo()
    {
        if (feed) {
            QMutexLocker lock(&feed->mutex);
            feed->receiver = nullptr;
        }
        feed.reset();
        early.clear();
    }
    void clear()
    {
        letGo();
        if (drained) std::exchange(drained, nullptr)->finish();
    }
};

namespace {

// Freeing many parsed values costs about as much as reading them: done off the
// event loop (the values are shared, so a listener's copies stay good).
void releaseEvents(QList<QList<LoopEvent>> batches, qsizetype count)
{
    if (count < kFramesReadAtOnce) return;
    QThreadPool::globalInstance()->start([batches = std::move(batches)]() mutable { batches.clear(); });
}

}  // namespace

void LoopRun::release(QList<Batch> batches)
{
    QList<QList<LoopEvent>> rest;
    qsizetype count = 0;
    bool given = false;
    for (Batch &b : batches) {
        if (b.events.isEmpty()) continue;
        if (b.bin && b.bin->give(b.events)) {
            given = true;
            if (std::find(m_binsInUse.begin(), m_binsInUse.end(), b.bin) == m_binsInUse.end()) m_binsInUse.push_back(b.bin);
            continue;
        }
        count += b.events.size();
        rest.append(std::move(b.events));
    }
    if (given) m_sweep.start();
    releaseEvents(std::move(rest), count);
}

void LoopRun::sweepBins()
{
    m_sweep.stop();
    QList<QList<LoopEvent>> left;
    qsizetype count = 0;
    for (const std::shared_ptr<EventBin> &bin : m_binsInUse) {
        for (QList<LoopEvent> &batch : bin->takeAll()) {
            count += batch.size();
            left.append(std::move(batch));
        }
    }
    m_binsInUse.clear();
    releaseEvents(std::move(left), count);
}

// --- LoopRun ---------------------------------------------------------------------------------

void LoopRun::setIdleLimitMs(qint64 ms) { g_idleLimitMs = ms; }
void LoopRun::setFrameLimitBytes(qsizetype bytes) { g_frameLimit = bytes; }
qsizetype LoopRun::frameLimitBytes() { return g_frameLimit; }
qsizetype LoopRun::peakFrameBuffer() { return g_peakFrameBuffer.load(); }
void LoopRun::resetPeakFrameBuffer() { g_peakFrameBuffer = 0; }
qint64 LoopRun::idleLimitMs() { return g_idleLimitMs; }
void LoopRun::setHeldLimitBytes(qsizetype bytes) { g_heldLimit = bytes; }
qsizetype LoopRun::heldLimitBytes() { return effectiveHeldLimit(); }
qsizetype LoopRun::peakHeld() { return g_peakHeld.load(); }
void LoopRun::resetPeakHeld() { g_peakHeld = 0; }

LoopRun::LoopRun(QObject *parent)
    : QObject(parent),
      m_network(newNetwork(this)),
      m_done(std::make_shared<OneShot>()),
      m_stopSent(std::make_shared<OneShot>()),
      m_donePayload(std::make_shared<std::optional<FinalPayload>>()),
      m_token(bearerToken()),
      m_intake(std::make_unique<Intake>())
{
    m_stopSent->finish();
    m_sweep.setSingleShot(true);
    m_sweep.setInterval(kSweepMs);
    connect(&m_sweep, &QTimer::timeout, this, &LoopRun::sweepBins);
    m_idle.setSingleShot(true);
    connect(&m_idle, &QTimer::timeout, this, [this] {
        if (m_reply) stopReading(m_reply);
    });
}

LoopRun::LoopRun(AgentLoopRequest request, QObject *parent) : LoopRun(parent)
{
    detach(runStart(request.toOrderedJson().toJson()), QStringLiteral("run stream"));
}

LoopRun *LoopRun::attach(QString runId, QObject *parent)
{
    auto *run = new LoopRun(parent);
    run->m_runId = runId;
    run->m_attaching = true;
    detach(run->runAttach(std::move(runId)), QStringLiteral("run attach"));
    return run;
}

LoopRun::~LoopRun()
{
    // The coroutines of this run check this flag after every await: aborting the
    // reply below may resume them at once (inside this destructor) or later (after
    // the run is freed), and either way they must touch nothing of it.
    *m_alive = false;
    m_closed = true;
    m_eventsClosed = true;
    m_intake->clear();
    if (m_resumed) std::exchange(m_resumed, nullptr)->finish();
    if (QNetworkReply *reply = m_reply) {
        disconnect(reply, nullptr, this, nullptr);
        reply->abort();
    }
    sweepBins();
    m_done->finish();
}

QCoro::Task<std::optional<FinalPayload>> LoopRun::done()
{
    // Only the shared state is touched after the wait: the run may be gone by then.
    auto state = m_done;
    auto payload = m_donePayload;
    co_await state->wait();
    co_return std::optional<FinalPayload>(*payload);
}

bool LoopRun::isDone() const { return m_done->isDone(); }

QCoro::Task<void> LoopRun::stopSent()
{
    auto state = m_stopSent;
    co_await state->wait();
}

StreamEnd LoopRun::end() const
{
    if (m_end) return *m_end;
    StreamEnd cut = StreamEnd::of(StreamEndKind::cut);
    cut.shutdown = m_parkedShutdownSeen;
    return cut;
}

void LoopRun::addEvent(LoopEvent &&e)
{
    QList<LoopEvent> one;
    one.append(std::move(e));
    addEvents(std::move(one));
}

void LoopRun::addEvents(QList<LoopEvent> &&events, std::shared_ptr<EventBin> bin, qsizetype bytes)
{
    if (m_eventsClosed || events.isEmpty()) {
        delivered(bytes);
        return;
    }
    m_pending.append(Batch{std::move(events), std::move(bin), bytes});
    scheduleFlush();
}

void LoopRun::delivered(qsizetype bytes)
{
    m_held = std::max<qsizetype>(0, m_held - bytes);
    if (!m_readPaused || m_held >= effectiveHeldLimit()) return;
    // The listeners caught up: the reading goes on.
    m_readPaused = false;
    if (m_reply && !m_closed && !m_readFailed) {
        m_idle.start(int(std::min<qint64>(g_idleLimitMs, 0x7fffffff)));
        scheduleRead(m_reply);
    }
    if (m_resumed) std::exchange(m_resumed, nullptr)->finish();
}

void LoopRun::scheduleFlush()
{
    if (m_flushScheduled) return;
    m_flushScheduled = true;
    QMetaObject::invokeMethod(this, &LoopRun::flushEvents, Qt::QueuedConnection);
}

void LoopRun::flushEvents()
{
    m_flushScheduled = false;
    qsizetype taken = 0;
    for (qsizetype count = 0; taken < m_pending.size() && count < kEventsPerPass; ++taken) count += m_pending.at(taken).events.size();
    QList<Batch> batches;
    if (taken == m_pending.size()) {
        batches = std::exchange(m_pending, {});
    } else {
        batches = m_pending.first(taken);
        m_pending.remove(0, taken);
    }
    QPointer<LoopRun> self(this);
    qsizetype bytes = 0;
    for (const Batch &batch : std::as_const(batches)) {
        Q_EMIT events(batch.events);
        if (!self) return;
        bytes += batch.bytes;
        if (m_closed) break;  // stopped meanwhile: the later batches go with it
    }
    release(std::move(batches));
    delivered(bytes);
    if (!m_pending.isEmpty()) {
        scheduleFlush();  // the rest in the next pass
        return;
    }
    // The end is awaited after the events that came before it.
    if (m_finished) m_done->finish();
    if (m_eventsClosed && !m_closedSignalled) {
        m_closedSignalled = true;
        Q_EMIT eventsClosed();
    }
}

void LoopRun::finish()
{
    if (m_finished) return;
    m_finished = true;
    m_idle.stop();
    *m_donePayload = m_payload;
    // With events still to hand on, the end is completed once they are (the
    // flush that hands them on is already queued).
    if (m_pending.isEmpty()) m_done->finish();
    if (!m_eventsClosed) {
        m_eventsClosed = true;
        scheduleFlush();
    }
}

void LoopRun::close()
{
    m_runId.reset();
    m_closed = true;
    m_pending.clear();
    m_intake->clear();
    if (m_resumed) std::exchange(m_resumed, nullptr)->finish();
    if (m_reply) m_reply->abort();
    finish();
}

void LoopRun::cancel()
{
    const std::optional<QString> id = std::exchange(m_runId, std::nullopt);
    if (id) {
        const ApplianceSession &session = applianceSession();
        const QNetworkRequest request = session.request(QStringLiteral("/agent/runs/") + pathSegment(*id) + QStringLiteral("/stop"),
                                                        false, session.tokenForRun(m_token));
        m_stopSent = std::make_shared<OneShot>();
        auto state = m_stopSent;
        auto sendStop = [](QNetworkRequest r, std::shared_ptr<OneShot> s) -> QCoro::Task<void> {
            try {
                co_await exchange(sharedNetwork(), QByteArrayLiteral("POST"), r, std::nullopt);
            } catch (...) {
            }
            s->finish();
        };
        detach(sendStop(request, state), QStringLiteral("run stop"));
    }
    m_closed = true;
    m_pending.clear();
    m_intake->clear();
    if (m_resumed) std::exchange(m_resumed, nullptr)->finish();
    if (QNetworkReply *reply = m_reply) {
        disconnect(reply, nullptr, this, nullptr);
        reply->abort();
    }
    finish();
}

void LoopRun::overran()
{
    // Nothing more of this stream is read; the run ends with the reason.
    if (!m_end && !m_dropFrames) {
        m_end = StreamEnd::of(StreamEndKind::error);
        QList<LoopEvent> events;
        events.append(LoopEvent(LoopKind::error, QJsonObject{{QStringLiteral("text"), overranText()}}));
        addEvents(std::move(events));
    }
    m_dropFrames = true;
    m_readFailed = true;
    m_idle.stop();
}

void LoopRun::stopReading(QNetworkReply *reply)
{
    m_readFailed = true;
    m_idle.stop();
    reply->abort();
}

void LoopRun::onMeta(QNetworkReply *reply)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid() || m_status != 0) return;
    m_status = status.toInt();
    if (reply->hasRawHeader("Retry-After")) m_retryAfter = reply->rawHeader("Retry-After");
    if (m_attaching) m_attachStatus = m_status;
    if (m_status == 200 && !m_closed) m_idle.start(int(std::min<qint64>(g_idleLimitMs, 0x7fffffff)));
    if (m_status == 200 && !m_attaching && !m_closed) Q_EMIT startReached();
}

void LoopRun::onRead(QNetworkReply *reply)
{
    if (m_status == 0) onMeta(reply);
    if (m_readFailed || reply->bytesAvailable() <= 0) return;
    if (m_status != 200) {
        // Only the start of a refusal is read: its detail is short.
        const QByteArray bytes = reply->readAll();
        if (m_errorBody.size() < kErrorBodyLimit) m_errorBody.append(bytes.left(kErrorBodyLimit - m_errorBody.size()));
        return;
    }
    if (m_closed) {
        reply->readAll();
        return;
    }
    if (!m_intake->feed) {
        reply->readAll();
        return;
    }
    notePeakHeld(m_held + qsizetype(reply->bytesAvailable()));
    if (m_held >= effectiveHeldLimit()) {
        // The listeners are behind: nothing more is taken until they catch up,
        // and the full read buffer holds the connection back.
        m_readPaused = true;
        m_idle.stop();
        return;
    }
    m_idle.start(int(std::min<qint64>(g_idleLimitMs, 0x7fffffff)));
    const std::shared_ptr<Feed> feed = m_intake->feed;
    const qint64 available = reply->bytesAvailable();
    bool atOnce = false;
    if (available <= kBytesReadAtOnce) {
        QMutexLocker lock(&feed->mutex);
        atOnce = !feed->splitting && feed->chunks.isEmpty() && feed->issued == m_intake->next;
    }
    if (!atOnce) {
        // Taken in pieces: what piled up while the event loop was busy is not
        // copied into one block of fresh memory (whose first touch costs more
        // than the copy), and the pieces' memory is used again once read.
        QList<QByteArray> pieces;
        for (qint64 left = std::min(available, bytesPerPass()); left > 0;) {
            QByteArray piece = reply->read(std::min<qint64>(left, kReadPiece));
            if (piece.isEmpty()) break;
            left -= piece.size();
            m_held += piece.size();
            pieces.append(std::move(piece));
        }
        m_intake->jobs = true;
        {
            QMutexLocker lock(&feed->mutex);
            feed->chunks.append(std::move(pieces));
            if (!feed->splitting) {
                feed->splitting = true;
                QThreadPool::globalInstance()->start([feed] { splitJob(feed); });
            }
        }
        // More than a pass's worth waits for the next pass.
        if (reply->bytesAvailable() > 0) scheduleRead(reply);
        return;
    }
    QByteArray bytes = reply->readAll();
    m_held += bytes.size();
    // A little with nothing else waiting: cut and read at once. The frames
    // completed before bytes that are not UTF-8 are still handled; then the bad
    // bytes end the reading.
    const FrameBlock frames = feed->splitter.take(std::move(bytes));
    notePeak(feed->splitter);
    Cut cut;
    readFrames(cut, frames, 0, frames.size());
    cut.badBytes = feed->splitter.failed();
    cut.tooLarge = feed->splitter.tooLarge();
    applyCut(cut);
}

void LoopRun::scheduleRead(QNetworkReply *reply)
{
    if (m_readScheduled) return;
    m_readScheduled = true;
    QMetaObject::invokeMethod(
        this,
        [this, guard = QPointer<QNetworkReply>(reply)] {
            m_readScheduled = false;
            if (guard && guard == m_reply) onRead(guard);
        },
        Qt::QueuedConnection);
}

LoopRun::ParsedFrame LoopRun::parsedFrom(QByteArrayView frame)
{
    ParsedFrame p;
    p.beat = !isBlankFrame(frame);
    std::optional<SseFrameText> f = cutFrame(frame);
    if (!f) return p;
    p.hasData = true;
    QByteArray spare;
    const QByteArrayView name = f->eventBytes(spare);
    p.name = name == "ping"     ? ParsedFrame::Name::ping
             : name == "parked" ? ParsedFrame::Name::parked
             : name == "meta"   ? ParsedFrame::Name::meta
                                : ParsedFrame::Name::other;
    if (p.name != ParsedFrame::Name::other) {
        p.event = LoopEvent(LoopKind::message, readFrameData(f->data));
        return p;
    }
    // The data is read here, once: off the event loop when the frames came in bulk.
    p.event = loopEventRead(name, f->data);
    if (p.event.kind() == LoopKind::finalAnswer && p.event.data().isObject()) p.finalText = f->data.toByteArray();
    return p;
}

void LoopRun::readFrames(Cut &cut, const FrameBlock &frames, qsizetype from, qsizetype to)
{
    cut.notes.reserve(size_t(to - from));
    cut.events.reserve(to - from);
    for (qsizetype i = from; i < to; ++i) {
        cut.bytes += frames.frame(i).size() + 2;
        ParsedFrame p = parsedFrom(frames.frame(i));
        quint8 note = p.beat ? Cut::beat : 0;
        if (p.hasData && p.name == ParsedFrame::Name::other) {
            note |= Cut::event;
            const LoopKind kind = p.event.kind();
            const bool acts = kind == LoopKind::finalAnswer || kind == LoopKind::error || kind == LoopKind::notice;
            cut.events.append(std::move(p.event));
            if (acts) {
                note |= Cut::effect;
                cut.effects.push_back(std::move(p));
            }
        } else if (p.hasData && p.name != ParsedFrame::Name::ping) {
            note |= Cut::effect;
            cut.effects.push_back(std::move(p));
        }
        cut.notes.push_back(note);
    }
}

void LoopRun::post(const std::shared_ptr<Feed> &feed, std::shared_ptr<Cut> cut)
{
    QMutexLocker lock(&feed->mutex);
    // The run is alive while it is the receiver (it lets go under this lock); a
    // call still queued when it is freed is dropped with it.
    if (LoopRun *run = feed->receiver)
        QMetaObject::invokeMethod(run, [run, feed, cut] { run->takeCut(feed, std::move(*cut)); }, Qt::QueuedConnection);
}

void LoopRun::splitJob(std::shared_ptr<Feed> feed)
{
    const auto place = [&feed] {
        QMutexLocker lock(&feed->mutex);
        return feed->issued++;
    };
    for (;;) {
        QList<QByteArray> chunks;
        bool ending = false;
        {
            QMutexLocker lock(&feed->mutex);
            if (!feed->receiver || (feed->chunks.isEmpty() && !feed->ending)) {
                feed->splitting = false;
                return;
            }
            chunks = std::exchange(feed->chunks, {});
            ending = std::exchange(feed->ending, false);
        }
        for (QByteArray &chunk : chunks) {
            const bool failedBefore = feed->splitter.failed();
            const FrameBlock frames = feed->splitter.take(std::move(chunk));
            notePeak(feed->splitter);
            for (qsizetype from = 0; from < frames.size(); from += kFramesPerJob) {
                const qsizetype to = std::min(frames.size(), from + kFramesPerJob);
                auto cut = std::make_shared<Cut>();
                cut->seq = place();
                if (to - from < kFramesReadAtOnce) {
                    readFrames(*cut, frames, from, to);
                    cut->bin = EventBin::ofThisThread();
                    post(feed, std::move(cut));
                    continue;
                }
                // The job shares the block's bytes; nothing of the run is touched there.
                QThreadPool::globalInstance()->start([feed, cut, frames, from, to] {
                    EventBin::emptyHere();
                    readFrames(*cut, frames, from, to);
                    cut->bin = EventBin::ofThisThread();
                    post(feed, cut);
                });
            }
            if (!failedBefore && feed->splitter.failed()) {
                auto cut = std::make_shared<Cut>();
                cut->seq = place();
                cut->badBytes = true;
                cut->tooLarge = feed->splitter.tooLarge();
                post(feed, std::move(cut));
            }
        }
        if (ending) {
            auto cut = std::make_shared<Cut>();
            cut->seq = place();
            cut->end = true;
            post(feed, std::move(cut));
        }
    }
}

void LoopRun::takeCut(const std::shared_ptr<Feed> &feed, Cut &&cut)
{
    if (feed != m_intake->feed) return;
    QPointer<LoopRun> self(this);
    auto &early = m_intake->early;
    if (cut.seq != m_intake->next) {
        early.emplace(cut.seq, std::move(cut));
        return;
    }
    Cut current = std::move(cut);
    for (;;) {
        ++m_intake->next;
        applyCut(current);
        if (!self || feed != m_intake->feed) return;
        if (current.end && m_intake->drained) std::exchange(m_intake->drained, nullptr)->finish();
        const auto it = early.find(m_intake->next);
        if (it == early.end()) return;
        current = std::move(it->second);
        early.erase(it);
    }
}

void LoopRun::applyCut(Cut &cut)
{
    if (m_closed || m_dropFrames) {
        delivered(cut.bytes);
        return;
    }
    QPointer<LoopRun> self(this);
    qsizetype handed = cut.events.size();
    if (onFrame || !cut.effects.empty()) {
        qsizetype event = 0;
        size_t effect = 0;
        try {
            for (const quint8 note : cut.notes) {
                if ((note & Cut::beat) && onFrame) {
                    const auto hook = onFrame;
                    hook();
                    if (!self || m_closed) return;
                }
                if (note & Cut::effect) applyEffect(cut.effects[effect++], (note & Cut::event) ? &cut.events.at(event) : nullptr);
                if (note & Cut::event) ++event;
            }
        } catch (...) {
            // A final payload that fails its strict reading ends the reading; the
            // end keeps what was recorded, and the events before it are handed on.
            if (!self) return;
            m_dropFrames = true;
            handed = event;
        }
    }
    if (handed < cut.events.size()) cut.events.resize(handed);
    if (cut.tooLarge && !m_dropFrames && !m_end) {
        // Nothing more of this stream is read; the run ends with the reason.
        m_end = StreamEnd::of(StreamEndKind::error);
        cut.events.append(LoopEvent(LoopKind::error, QJsonObject{{QStringLiteral("text"), frameTooLargeText()}}));
    }
    addEvents(std::move(cut.events), std::move(cut.bin), cut.bytes);
    if ((m_dropFrames || cut.badBytes) && !m_closed && !m_readFailed && m_reply) stopReading(m_reply);
}

void LoopRun::applyEffect(ParsedFrame &p, const LoopEvent *event)
{
    if (p.name == ParsedFrame::Name::parked) {
        const QJsonObject o = p.event.data().toObject();
        StreamEnd end = StreamEnd::of(StreamEndKind::parked);
        end.reason = json::nonEmptyStr(o, QStringLiteral("reason")).value_or(QStringLiteral("shutdown"));
        end.runId = json::nonEmptyStr(o, QStringLiteral("run_id"));
        end.loopRunId = json::nonEmptyStr(o, QStringLiteral("loop_run_id"));
        if (o.contains(QStringLiteral("retry_after"))) end.retryAfter = o.value(QStringLiteral("retry_after"));
        m_end = end;
        return;
    }
    if (p.name == ParsedFrame::Name::meta) {
        if (p.event.data().isObject()) {
            const QJsonObject o = p.event.data().toObject();
            if (const auto id = json::optStr(o, QStringLiteral("run_id"))) m_runId = *id;
            const QJsonValue turn = o.value(QStringLiteral("user_turn_id"));
            if (isTurnId(turn)) {
                m_userTurnId = turn.toString();
                m_transcript = json::optStr(o, QStringLiteral("transcript"));
            }
        }
        return;
    }
    if (!event) return;
    const LoopEvent &e = *event;
    if (e.kind() == LoopKind::finalAnswer && e.data().isObject()) {
        m_payload = FinalPayload::fromJson(e.data().toObject(), p.finalText);  // may throw: ends the reading
        m_end = StreamEnd::of(StreamEndKind::finalAnswer);
    } else if (e.kind() == LoopKind::error) {
        m_end = StreamEnd::of(StreamEndKind::error);
    } else if (e.kind() == LoopKind::notice && noticeCode(e.data()) == QLatin1String("parked_shutdown")
               && e.data().isObject()) {
        m_parkedShutdownSeen = true;
    }
}

QCoro::Task<void> LoopRun::drainIntake()
{
    // The cuts still on their way are handled before the exchange ends: the split
    // job closes them with an end cut.
    const std::shared_ptr<Feed> feed = m_intake->feed;
    if (m_closed || !feed || !m_intake->jobs) co_return;
    const std::shared_ptr<bool> alive = m_alive;
    auto drained = std::make_shared<OneShot>();
    m_intake->drained = drained;
    {
        QMutexLocker lock(&feed->mutex);
        feed->ending = true;
        if (!feed->splitting) {
            feed->splitting = true;
            QThreadPool::globalInstance()->start([feed] { splitJob(feed); });
        }
    }
    co_await drained->wait();
}

QCoro::Task<int> LoopRun::sendStream(QByteArray verb, QNetworkRequest request, std::optional<QByteArray> body)
{
    m_status = 0;
    m_retryAfter.reset();
    m_errorBody.clear();
    m_readFailed = false;
    m_dropFrames = false;
    m_held = 0;
    m_readPaused = false;
    m_intake->begin(this);
    const std::shared_ptr<bool> alive = m_alive;
    auto headersCameLate = std::make_shared<bool>(false);
    OpenBounds bounds;
    bounds.readBuffer = readBufferBytes();
    bounds.headersLate = headersCameLate;
    // What the run itself holds: the bytes it has taken and their events.
    bounds.held = 4 * effectiveHeldLimit();
    bounds.overran = [this, alive] {
        if (*alive) overran();
    };
    QNetworkReply *raw =
        co_await openExchange(m_network, std::move(verb), std::move(request), std::move(body), std::move(bounds));
    // The run may have gone, or been closed, while the exchange waited for its turn to connect.
    if (!*alive || !raw) co_return 0;
    if (m_closed) {
        raw->deleteLater();
        throw NetworkFailure(QNetworkReply::OperationCanceledError, QStringLiteral("Operation canceled"));
    }
    // Let go of when this exchange ends; the reply may already be gone with the
    // run's manager by then.
    std::unique_ptr<QNetworkReply, DeleteLater> reply(raw);
    m_reply = raw;
    connect(raw, &QNetworkReply::metaDataChanged, this, [this, raw] { onMeta(raw); });
    connect(raw, &QNetworkReply::readyRead, this, [this, raw] { onRead(raw); });
    co_await ReplyFinished(raw);
    if (!*alive) {
        (void)reply.release();  // a child of the run's manager, freed with it
        co_return 0;
    }
    m_idle.stop();
    // What is still buffered is taken a pass at a time.
    while (!m_closed && !m_readFailed && raw->bytesAvailable() > 0) {
        onRead(raw);
        if (m_closed || m_readFailed || raw->bytesAvailable() <= 0) break;
        if (m_readPaused) {
            // Until the listeners have caught up.
            auto resumed = m_resumed = std::make_shared<OneShot>();
            co_await resumed->wait();
        } else {
            co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        }
        if (!*alive) {
            (void)reply.release();
            co_return 0;
        }
    }
    if (m_status == 0) onMeta(raw);
    m_reply = nullptr;
    if (m_status == 0) {
        if (*headersCameLate) throw headersLate(raw->error());
        throw NetworkFailure(raw->error(), raw->errorString());
    }
    const int status = m_status;
    reply.reset();
    // The frames still being read are handled before the exchange ends. (A run
    // destroyed meanwhile resumes this with the reply already let go.)
    co_await drainIntake();
    co_return status;
}

QCoro::Task<void> LoopRun::runStart(QByteArray body)
{
    const std::shared_ptr<bool> alive = m_alive;
    const qint64 start = retryNow();
    int attempt = 0;
    bool restarting = false;
    try {
        for (;;) {
            int status = 0;
            bool unreachable = false;
            try {
                status = co_await sendStream(QByteArrayLiteral("POST"), streamRequest(QStringLiteral("/agent/loop/stream"), true), body);
            } catch (const NetworkFailure &f) {
                if (!*alive) co_return;
                if (m_closed) break;
                if (!f.isSocketFailure()) throw;
                unreachable = true;
            }
            if (!*alive) co_return;
            if (unreachable) {
                const auto wait = rideOutWait(retryNow(), start, attempt);
                if (!wait) {
                    m_end = StreamEnd::of(StreamEndKind::unreachable);
                    break;
                }
                Q_EMIT startWaiting(restarting);
                if (!*alive) co_return;
                co_await retrySleep(*wait);
                if (!*alive) co_return;
                if (m_closed) break;
                ++attempt;
                continue;
            }
            if (status == 200) break;
            if (status == 401) {
                notifySessionExpired();
                if (!*alive) co_return;
            }
            QStringDecoder utf8(QStringDecoder::Utf8);
            QString text = utf8.decode(m_errorBody);
            if (utf8.hasError()) text.clear();
            if ((status != 429 && status != 502 && status != 503) || m_closed)
                throw ApiException(status, streamFailure(text));
            const auto wait = rideOutWait(retryNow(), start, attempt, retryAfterHeader(m_retryAfter));
            if (!wait) {
                m_end = StreamEnd::of(StreamEndKind::unreachable);
                break;
            }
            if (status >= 502) restarting = true;
            Q_EMIT startWaiting(restarting);
            if (!*alive) co_return;
            co_await retrySleep(*wait);
            if (!*alive) co_return;
            if (m_closed) break;
            ++attempt;
        }
    } catch (...) {
        if (!*alive) co_return;
        m_end = StreamEnd::of(StreamEndKind::error);
        addEvent(LoopEvent(LoopKind::error, QJsonObject{{QStringLiteral("text"), failureText(std::current_exception())}}));
    }
    finish();
}

QCoro::Task<void> LoopRun::runAttach(QString runId)
{
    const std::shared_ptr<bool> alive = m_alive;
    try {
        co_await renewForRun();
        if (!*alive) co_return;
        if (!m_closed) {
            const int status = co_await sendStream(
                QByteArrayLiteral("GET"),
                streamRequest(QStringLiteral("/agent/runs/") + pathSegment(runId) + QStringLiteral("/attach"), false),
                std::nullopt);
            if (!*alive) co_return;
            m_attachStatus = status;
            if (status == 401) notifySessionExpired();
        }
    } catch (...) {
    }
    if (*alive) finish();
}

// --- inject and withdraw ---------------------------------------------------------------------

namespace {

QCoro::Task<HttpAnswer> postRunRequest(QString path, json::OrderedObject body)
{
    co_await renewForRun();
    co_return co_await exchange(sharedNetwork(), QByteArrayLiteral("POST"), streamRequest(path, true), body.toJson());
}

InjectAnswer injectAnswerFrom(const HttpAnswer &answer)
{
    if (answer.status == 401) {
        notifySessionExpired();
        return InjectAnswer::expiredAnswer();
    }
    if (answer.status != 200) return InjectAnswer::refusal();
    const auto parsed = parsedAnswerTextIfAny(answer.body);
    if (!parsed || !parsed->isObject()) return InjectAnswer::refusal();
    const QJsonObject o = parsed->toObject();
    return InjectAnswer{json::flag(o, QStringLiteral("ok")), json::nonEmptyStr(o, QStringLiteral("id")), false};
}

}  // namespace

QCoro::Task<InjectAnswer> LoopRun::inject(QString message, QString clientTurnId)
{
    const QString id = m_runId.value_or(QString());
    if (!m_runId) co_return InjectAnswer::refusal();
    co_return co_await injectToRunId(id, std::move(message), std::move(clientTurnId));
}

QCoro::Task<InjectAnswer> injectToRunId(QString runId, QString message, QString clientTurnId)
{
    if (runId.isEmpty() || message.trimmed().isEmpty()) co_return InjectAnswer::refusal();
    try {
        json::OrderedObject body;
        body.insert(QStringLiteral("run_id"), runId);
        body.insert(QStringLiteral("message"), message);
        body.insert(QStringLiteral("client_turn_id"), clientTurnId);
        const HttpAnswer answer = co_await postRunRequest(QStringLiteral("/agent/inject"), body);
        co_return injectAnswerFrom(answer);
    } catch (...) {
        co_return InjectAnswer::refusal();
    }
}

QCoro::Task<WithdrawAnswer> withdrawInjected(QString runId, QString id)
{
    if (runId.isEmpty() || id.isEmpty()) co_return WithdrawAnswer::unknown;
    try {
        json::OrderedObject body;
        body.insert(QStringLiteral("run_id"), runId);
        body.insert(QStringLiteral("id"), id);
        const HttpAnswer answer = co_await postRunRequest(QStringLiteral("/agent/inject/withdraw"), body);
        if (answer.status == 401) notifySessionExpired();
        if (answer.status != 200) co_return WithdrawAnswer::unknown;
        const auto parsed = parsedAnswerTextIfAny(answer.body);
        if (!parsed || !parsed->isObject()) co_return WithdrawAnswer::unknown;
        const QJsonObject o = parsed->toObject();
        if (!json::flag(o, QStringLiteral("ok"))) co_return WithdrawAnswer::unknown;
        const QJsonValue withdrawn = o.value(QStringLiteral("withdrawn"));
        if (withdrawn.isBool()) co_return withdrawn.toBool() ? WithdrawAnswer::withdrawn : WithdrawAnswer::read;
        co_return WithdrawAnswer::unknown;
    } catch (...) {
        co_return WithdrawAnswer::unknown;
    }
}

}  // namespace qv

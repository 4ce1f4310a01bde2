#pragma once
// The event log of a run: its events in arrival order, shared by everything that
// reads them. The run record appends; a view keeps the log itself (a copy of a log
// is the same log, its events are never copied to share them) and an EventCursor
// with how far it read, and on its next pass reads only what came since.
//
// A log changes in place only by growing: any other change (cleared, an event
// removed or replaced) gives the holder that makes it a new log of its own, and
// every other holder keeps the events as it read them.

#include "core/run_events.h"

#include <QList>

#include <initializer_list>
#include <memory>

namespace qv {

class EventLog {
public:
    EventLog();
    // A new log of these events (a list handed in stays the caller's own).
    EventLog(QList<LoopEvent> events);  // NOLINT: a list of events is read as a log
    EventLog(std::initializer_list<LoopEvent> events);

    qsizetype size() const { return d->size(); }
    bool isEmpty() const { return d->isEmpty(); }
    const LoopEvent &at(qsizetype i) const { return d->at(i); }
    const LoopEvent &first() const { return d->first(); }
    const LoopEvent &last() const { return d->last(); }
    QList<LoopEvent>::const_iterator begin() const { return d->cbegin(); }
    QList<LoopEvent>::const_iterator end() const { return d->cend(); }
    QList<LoopEvent>::const_iterator cbegin() const { return d->cbegin(); }
    QList<LoopEvent>::const_iterator cend() const { return d->cend(); }
    qsizetype lastIndexOf(const LoopEvent &event) const { return d->lastIndexOf(event); }
    // Every event, to read now: good until the log next changes (keep the log, not this).
    const QList<LoopEvent> &list() const { return *d; }
    // The events as they are now, to keep apart from the log.
    QList<LoopEvent> toList() const { return *d; }

    // Added at the end, for every holder of this log.
    void append(const LoopEvent &event);
    void append(const QList<LoopEvent> &events);
    EventLog &operator<<(const LoopEvent &event)
    {
        append(event);
        return *this;
    }
    // The changes that are not growth: this holder's log becomes a log of its own first.
    void clear();
    void removeAt(qsizetype i);
    void replace(qsizetype i, LoopEvent event);

    // The same log: what one appends, the other holds.
    bool sameLog(const EventLog &other) const { return d == other.d; }

private:
    void own();

    std::shared_ptr<QList<LoopEvent>> d;
};

// How far a reader read a log. The next pass reads on from there when the log it is
// given carries on what was read: the same log (it can only have grown), or another
// one that begins with the very events read (LoopEvent::sameEvent, one by one);
// else from the start.
class EventCursor {
public:
    // Whether log carries on the events read so far (true when none were read).
    bool carriesOn(const EventLog &log) const;
    // The events read so far.
    qsizetype count() const { return m_count; }
    // Everything log holds now is read.
    void readAll(const EventLog &log);
    void reset();

private:
    EventLog m_read;  // the log read (its first m_count events are what was read)
    qsizetype m_count = 0;
};

}  // namespace qv

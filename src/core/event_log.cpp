/*
 * Keeps a run's events in one list that copies of a log share through a shared_ptr. Appends reach
 * every holder, while the other changes first split off a list when it is shared.
 */
#include "core/event_log.h"

namespace qv {

EventLog::EventLog() : d(std::make_shared<QList<LoopEvent>>()) {}

EventLog::EventLog(QList<LoopEvent> events) : d(std::make_shared<QList<LoopEvent>>(std::move(events))) {}

EventLog::EventLog(std::initializer_list<LoopEvent> events) : d(std::make_shared<QList<LoopEvent>>(events)) {}

void EventLog::append(const LoopEvent &event) { d->append(event); }

void EventLog::append(const QList<LoopEvent> &events) { d->append(events); }

void EventLog::own()
{
    if (d.use_count() > 1) d = std::make_shared<QList<LoopEvent>>(*d);
}

void EventLog::clear()
{
    // A shared list is left alone and a fresh one taken, which spares the copy own() would make.
    if (d.use_count() > 1)
        d = std::make_shared<QList<LoopEvent>>();
    else
        d->clear();
}

void EventLog::removeAt(qsizetype i)
{
    own();
    d->removeAt(i);
}

void EventLog::replace(qsizetype i, LoopEvent event)
{
    own();
    (*d)[i] = std::move(event);
}

bool EventCursor::carriesOn(const EventLog &log) const
{
    if (log.size() < m_count) return false;
    if (m_count == 0 || log.sameLog(m_read) || log.list().constData() == m_read.list().constData()) return true;
    for (qsizetype i = 0; i < m_count; ++i)
        if (!log.at(i).sameEvent(m_read.at(i))) return false;
    return true;
}

void EventCursor::readAll(const EventLog &log)
{
    m_read = log;
    // m_read shares the growing list, so the count has to be kept apart to mark where reading
    // stopped.
    m_count = log.size();
}

void EventCursor::reset()
{
    m_read = EventLog();
    m_count = 0;
}

}  // namespace qv

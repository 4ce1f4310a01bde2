/*
 * Keeps the notices in one list whose front item is on screen; adding, running out of time, taking
 * and dismissing all work on that front. The overtime flag is set only while a lone notice with an
 * action stays past its time, so whatever changes the front then must clear it.
 */
#include "present/notice_queue.h"

#include <algorithm>

namespace qv {

namespace {

bool samePlain(const Notice &a, const Notice &b)
{
    return a.actionLabel.isEmpty() && b.actionLabel.isEmpty() && a.text == b.text;
}

}  // namespace

NoticeQueue::Added NoticeQueue::add(Notice notice)
{
    if (m_items.isEmpty()) {
        m_overtime = false;
        m_items.append(std::move(notice));
        return Added::shown;
    }
    if (m_overtime) {
        // The notice with an action has had its time: the new one shows now, and
        // it comes back after.
        m_overtime = false;
        m_items.prepend(std::move(notice));
        return Added::shown;
    }
    if (samePlain(m_items.first(), notice)) {
        m_items.first().durationMs = notice.durationMs;
        return Added::restarted;
    }
    for (qsizetype i = 1; i < m_items.size(); ++i) {
        if (samePlain(m_items[i], notice)) {
            // The copy keeps the longer time: 3000 waiting and 5000 asked for gives 5000.
            m_items[i].durationMs = std::max(m_items[i].durationMs, notice.durationMs);
            return Added::merged;
        }
    }
    m_items.append(std::move(notice));
    return Added::waiting;
}

NoticeQueue::After NoticeQueue::timeUp()
{
    if (m_items.isEmpty()) return After::next;
    if (m_items.first().actionLabel.isEmpty()) {
        m_items.removeFirst();
        return After::next;
    }
    if (m_items.size() == 1) {
        m_overtime = true;
        return After::stays;
    }
    // With an action notice A before B, the order becomes B, A, and A keeps its full duration for
    // its next turn.
    m_items.append(m_items.takeFirst());
    return After::next;
}

std::function<void()> NoticeQueue::take()
{
    if (m_items.isEmpty()) return {};
    m_overtime = false;
    // Moved out first, because removing the item destroys the notice that holds it.
    std::function<void()> action = std::move(m_items.first().action);
    m_items.removeFirst();
    return action;
}

void NoticeQueue::dismiss()
{
    if (m_items.isEmpty()) return;
    m_overtime = false;
    m_items.removeFirst();
}

}  // namespace qv

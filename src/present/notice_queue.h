#pragma once
// The chat page's short notices, one on screen at a time. A notice asked for while
// another shows waits its turn, and each is shown for its own time (or until its
// action is taken), so none is replaced before it was seen. A second copy of the
// plain notice on screen shows it for its whole time again; a copy of one still
// waiting is not queued twice. The view drives it with one timer for the notice
// on screen.

#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace qv {

struct Notice {
    QString text;
    QString actionLabel;           // empty: a plain notice
    qint64 durationMs = 0;
    std::function<void()> action;  // run once when the user takes it
};

class NoticeQueue {
public:
    enum class Added {
        shown,      // nothing was on screen: it shows now
        restarted,  // the same plain notice was on screen: its time begins again
        waiting,    // it waits for the ones before it
        merged,     // the same plain notice already waits
    };
    Added add(Notice notice);

    // The notice on screen; none when nothing shows.
    const Notice *shown() const { return m_items.isEmpty() ? nullptr : &m_items.first(); }
    // How many wait behind it.
    int waiting() const { return m_items.isEmpty() ? 0 : int(m_items.size()) - 1; }
    // The notice on screen had its time: the next one, if any, shows.
    void timeUp();
    // The user took the action of the notice on screen: it goes (the next one shows)
    // and its action is handed back to be run, once.
    std::function<void()> take();

private:
    QList<Notice> m_items;  // the first one is on screen
};

}  // namespace qv

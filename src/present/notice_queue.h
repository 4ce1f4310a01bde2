#pragma once
// The chat page's short notices, one on screen at a time. A notice asked for while
// another shows waits its turn, and each is shown for its own time, so none is
// replaced before it was seen. A notice with an action stays after its time until
// the user takes the action or dismisses it: while it stays, a notice asked for
// takes the screen for its time and the one with the action comes back after it.
// A second copy of the plain notice on screen shows it for its whole time again; a
// copy of one still waiting is not queued twice. The view drives it with one timer
// for the notice on screen.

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
    // What timeUp() did.
    enum class After {
        next,   // another notice (or none) is on screen now
        stays,  // the notice with an action stays on screen, without a time
    };

    // The notice on screen; none when nothing shows.
    const Notice *shown() const { return m_items.isEmpty() ? nullptr : &m_items.first(); }
    // How many wait behind it.
    int waiting() const { return m_items.isEmpty() ? 0 : int(m_items.size()) - 1; }
    // The notice on screen had its time: the next one, if any, shows; a notice with
    // an action goes behind the ones waiting, or stays when none waits.
    After timeUp();
    // The user took the action of the notice on screen: it goes (the next one shows)
    // and its action is handed back to be run, once.
    std::function<void()> take();
    // The user dismissed the notice on screen: it goes, its action not run.
    void dismiss();

private:
    QList<Notice> m_items;  // the first one is on screen
    bool m_overtime = false;  // the one on screen stays past its time
};

}  // namespace qv

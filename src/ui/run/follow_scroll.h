#pragma once
// Keeps a thread pinned to its newest content while a run streams, and lets go as soon
// as the user scrolls up to read: follows within 90 pixels of the end, and scrolls to
// the end after the next layout with a 200 ms ease-out when asked while following.

#include "present/follow_policy.h"

#include <QObject>
#include <QPointer>
#include <QPropertyAnimation>
#include <QScrollBar>

class QAbstractScrollArea;

namespace qv {

class FollowScroll : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool following READ following NOTIFY followingChanged)
public:
    // controller: the vertical scroll bar of the thread's scrolling view; not owned.
    explicit FollowScroll(QScrollBar *controller, QObject *parent = nullptr);
    explicit FollowScroll(QAbstractScrollArea *area, QObject *parent = nullptr);
    ~FollowScroll() override;

    bool following() const { return m_state.following; }
    // Content arrived (force false), or the end must be shown regardless (force true:
    // the user sent a turn or asked for the latest).
    void scrollToEnd(bool force);
    // Stops listening to the controller; afterwards nothing changes any more.
    void dispose();

    bool attached() const { return m_controller && !m_disposed; }
    bool scrollPending() const { return m_pending; }
    bool animating() const;

    static constexpr int kAnimationMs = 200;

Q_SIGNALS:
    void followingChanged(bool following);

private:
    void onScroll();
    void setFollowing(bool following);
    void frame();

    QPointer<QScrollBar> m_controller;
    FollowState m_state;
    QPointer<QPropertyAnimation> m_animation;
    bool m_pending = false;
    bool m_disposed = false;
};

}  // namespace qv

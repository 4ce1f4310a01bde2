/*
 * Turns scroll bar signals and requests to show the end into one following flag and one reused
 * animation of the bar's value. Value and range changes run through the policy in onScroll, while
 * scrollToEnd only queues a frame, which reads the maximum once the layout has settled and then
 * starts the animation. m_pending folds requests made before that frame into one.
 */
#include "ui/run/follow_scroll.h"

#include <QAbstractScrollArea>
#include <QCoreApplication>
#include <QEasingCurve>
#include <QEvent>
#include <QPropertyAnimation>
#include <QScrollBar>
#include <QTimer>

namespace qv {

FollowScroll::FollowScroll(QScrollBar *controller, QObject *parent) : QObject(parent), m_controller(controller)
{
    if (!m_controller) return;
    connect(m_controller, &QScrollBar::valueChanged, this, &FollowScroll::onScroll);
    connect(m_controller, &QScrollBar::rangeChanged, this, &FollowScroll::onScroll);
}

FollowScroll::FollowScroll(QAbstractScrollArea *area, QObject *parent)
    : FollowScroll(area ? area->verticalScrollBar() : nullptr, parent)
{
}

FollowScroll::~FollowScroll() { dispose(); }

bool FollowScroll::animating() const
{
    return m_animation && m_animation->state() == QAbstractAnimation::Running;
}

void FollowScroll::dispose()
{
    if (m_disposed) return;
    m_disposed = true;
    if (m_animation) m_animation->stop();
    if (m_controller) disconnect(m_controller, nullptr, this, nullptr);
}

void FollowScroll::setFollowing(bool following)
{
    if (following == m_state.following) return;
    m_state.following = following;
    // The user took over: a running scroll to the end stops where it is.
    if (!following && m_animation) m_animation->stop();
    Q_EMIT followingChanged(following);
}

void FollowScroll::onScroll()
{
    if (!attached()) return;
    const bool was = m_state.following;
    m_state = qv::onScroll(m_state, true, m_controller->value(), m_controller->maximum());
    const bool now = m_state.following;
    // The old flag is put back so that setFollowing sees the difference: it returns early on an
    // equal value, and then neither the signal nor the stop of the animation would happen.
    m_state.following = was;
    setFollowing(now);
}

void FollowScroll::scrollToEnd(bool force)
{
    if (m_disposed) return;
    if (force) setFollowing(true);
    if (!m_state.following || m_pending) return;
    m_pending = true;
    // After the next frame has been laid out.
    QTimer::singleShot(0, this, &FollowScroll::frame);
}

void FollowScroll::frame()
{
    m_pending = false;
    if (!attached() || !m_state.following) return;
    // Layouts asked for by the new content settle first, so that the end is known.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    // Sending posted events runs other objects' handlers, which may scroll the view, dispose of
    // this object's link or delete the bar, so both conditions are checked again.
    if (!attached() || !m_state.following) return;
    if (!m_animation) {
        m_animation = new QPropertyAnimation(m_controller, "value", this);
        m_animation->setDuration(kAnimationMs);
        m_animation->setEasingCurve(QEasingCurve::OutCubic);
    }
    // A request during a running scroll starts afresh from the present value towards the new
    // maximum.
    m_animation->stop();
    m_animation->setStartValue(m_controller->value());
    m_animation->setEndValue(m_controller->maximum());
    m_animation->start();
}

}  // namespace qv

#pragma once
// Awaiting the end of a network reply, woken once.

#include <QNetworkReply>

#include <coroutine>

namespace qv {

// `co_await ReplyFinished(reply)`: resumes once the reply has finished. Qt 6.4
// emits finished twice for a reply aborted before its request went out, and a
// second wake would resume a waiter that has already moved on (or is gone); this
// one wakes its waiter once. A reply that is already finished does not suspend.
// The reply must be alive when awaited. Trivially destructible on purpose (GCC 12
// may destroy a co_await operand twice).
class ReplyFinished {
public:
    explicit ReplyFinished(QNetworkReply *reply) : m_reply(reply) {}
    bool await_ready() const noexcept { return !m_reply || m_reply->isFinished(); }
    void await_suspend(std::coroutine_handle<> waiter)
    {
        // Single-shot: the connection is gone before the waiter runs, so a second
        // finished (also one emitted while the waiter runs) wakes nothing.
        QObject::connect(
            m_reply, &QNetworkReply::finished, m_reply, [waiter] { waiter.resume(); }, Qt::SingleShotConnection);
    }
    void await_resume() const noexcept {}

private:
    QNetworkReply *m_reply;
};

}  // namespace qv

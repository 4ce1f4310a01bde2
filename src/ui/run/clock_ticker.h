#pragma once
// A periodic tick on the clock it is given (platform/clock.h), so that tests run minutes
// of ticks on a virtual clock. Ticks keep to a grid of whole periods from the start: a
// late tick does not push the later ones back, and several tickers sharing a virtual
// clock stay in step.

#include <QCoroTask>
#include <QObject>

namespace qv {

class Clock;

class ClockTicker : public QObject {
    Q_OBJECT
public:
    ClockTicker(Clock &clock, qint64 periodMs, QObject *parent = nullptr);
    ~ClockTicker() override;

    // Starts ticking (from the next turn of the event loop) one period on; a running
    // ticker starts over.
    void start();
    void stop();
    bool running() const { return m_running; }
    qint64 periodMs() const { return m_periodMs; }

Q_SIGNALS:
    void tick();

private:
    QCoro::Task<void> loop(quint64 generation);

    Clock &m_clock;
    qint64 m_periodMs;
    quint64 m_generation = 0;
    bool m_running = false;
};

}  // namespace qv

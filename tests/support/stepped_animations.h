#pragma once
// A clock for Qt's animations: while one of these lives, every animation of the
// process moves only when the test steps it, so what an animation shows halfway or
// at its end does not depend on how fast the machine runs.

#include <QAnimationDriver>

namespace qv::test {

class SteppedAnimations final : public QAnimationDriver {
public:
    SteppedAnimations() { install(); }
    ~SteppedAnimations() override { uninstall(); }
    SteppedAnimations(const SteppedAnimations &) = delete;
    SteppedAnimations &operator=(const SteppedAnimations &) = delete;

    qint64 elapsed() const override { return m_ms; }
    // Moves every running animation on by ms. Animations are taken up by the
    // driver from the event loop once they start: wait for isRunning() first.
    void step(qint64 ms)
    {
        m_ms += ms;
        advance();
    }

private:
    qint64 m_ms = 0;
};

}  // namespace qv::test

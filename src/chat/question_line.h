#pragma once
// The questions that ask to run something on this machine take turns: one is on
// screen at a time, the next comes once the one before is answered, in the order
// they were asked. Two conversations whose calls come together thus never show
// two questions at once, one over the other.
//
//   auto turn = co_await line.wait();   // this question's turn has come
//   ... show it and await the answer ...
//   // the turn passes on when `turn` goes

#include <QCoroTask>

#include <deque>
#include <memory>

namespace qv {

class FeatureLoad;

class QuestionLine {
public:
    // The turn of one question; the next waiting question goes on (from the event
    // loop) when it is destroyed.
    class Turn {
    public:
        Turn(std::weak_ptr<std::deque<std::shared_ptr<FeatureLoad>>> line, std::shared_ptr<FeatureLoad> gate);
        ~Turn();
        Turn(const Turn &) = delete;
        Turn &operator=(const Turn &) = delete;

    private:
        std::weak_ptr<std::deque<std::shared_ptr<FeatureLoad>>> m_line;
        std::shared_ptr<FeatureLoad> m_gate;
    };

    QuestionLine();
    ~QuestionLine();

    // Completes when every question asked before this one has been answered.
    QCoro::Task<std::unique_ptr<Turn>> wait();
    // How many questions are shown or waiting.
    int size() const;
    // Lets every waiting question go on at once (the page ends: each then finds
    // its page gone and asks nothing).
    void release();

private:
    std::shared_ptr<std::deque<std::shared_ptr<FeatureLoad>>> m_waiting;
};

}  // namespace qv

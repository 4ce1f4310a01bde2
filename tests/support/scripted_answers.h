#pragma once
// Scripted answers to the questions a page asks the user (confirm a tool, a
// password, a file or folder picker, a delete confirmation...), so tests drive
// those questions without a window. A test queues the answers in the order the
// questions come; each question is recorded with what it asked. A question the
// script does not cover gets the fallback answer (a refusal: a value-initialised
// answer unless set) and is counted as unscripted, so a test can fail on it.
// While held, questions wait until the test releases them, so a test can look at
// the state of the code that is waiting for the user.
//
//   ScriptedAnswers<PendingCall, bool> confirm;
//   confirm.answer(true);
//   port.confirmTool = [&](PendingCall c) { return confirm.ask(std::move(c)); };

#include <QCoroSignal>
#include <QCoroTask>
#include <QList>
#include <QObject>

#include <utility>

namespace qv::test {

// Opens held questions; shared by every ScriptedAnswers.
class AnswerGate : public QObject {
    Q_OBJECT
public:
    bool held() const { return m_held; }
    void hold() { m_held = true; }
    void release()
    {
        m_held = false;
        Q_EMIT released();
    }
Q_SIGNALS:
    void released();

private:
    bool m_held = false;
};

template <typename Question, typename Answer>
class ScriptedAnswers {
public:
    // The next answers, in order.
    ScriptedAnswers &answer(Answer a)
    {
        m_script.append(std::move(a));
        return *this;
    }
    // The answer once the script has run out.
    void setFallback(Answer a) { m_fallback = std::move(a); }

    // Questions wait from now until release().
    void hold() { m_gate.hold(); }
    void release() { m_gate.release(); }
    // Questions asked and still waiting (held).
    int waiting() const { return m_waiting; }

    // Asks one question: records it and gives the next scripted answer.
    QCoro::Task<Answer> ask(Question question)
    {
        m_asked.append(std::move(question));
        ++m_waiting;
        while (m_gate.held()) co_await qCoro(&m_gate, &AnswerGate::released);
        --m_waiting;
        if (m_script.isEmpty()) {
            ++m_unscripted;
            co_return m_fallback;
        }
        co_return m_script.takeFirst();
    }

    const QList<Question> &asked() const { return m_asked; }
    // Questions that found no scripted answer.
    int unscripted() const { return m_unscripted; }
    // Scripted answers nobody asked for.
    int unused() const { return int(m_script.size()); }

private:
    QList<Answer> m_script;
    Answer m_fallback{};
    QList<Question> m_asked;
    AnswerGate m_gate;
    int m_waiting = 0;
    int m_unscripted = 0;
};

}  // namespace qv::test

/*
 * Checks the state machine of a turn: the stored name of each state, which states count as ended,
 * and how nextTurnState maps a state and an event to the next state. The transition table covers
 * chosen pairs, while the last test runs the final states against the whole event list. The two
 * lists below feed the loops, so a new state or event must be added to them to be covered.
 */
#include "core/turn_state.h"

#include <QTest>

using namespace qv;

// Makes the enums known to Qt's meta-type system so that the table columns and QFETCH can carry
// them. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(qv::TurnState)
Q_DECLARE_METATYPE(qv::TurnEvent)

namespace {

// The order matters: names() pairs this list by index with its list of stored strings, so both
// must change together.
const QList<TurnState> kStates{TurnState::sent,     TurnState::ridingOut, TurnState::unreached, TurnState::approval,
                               TurnState::question, TurnState::declined,  TurnState::stopped,   TurnState::answered,
                               TurnState::failed,   TurnState::left};
const QList<TurnEvent> kEvents{TurnEvent::working,   TurnEvent::workingAfterDecline, TurnEvent::ridingOut,
                               TurnEvent::endLine,   TurnEvent::approvalAsked,       TurnEvent::questionAsked,
                               TurnEvent::stopped,   TurnEvent::failed,              TurnEvent::answered,
                               TurnEvent::over};

}  // namespace

class TstTurnState : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The names the history stores, read back; another name is none.
    void names()
    {
        const QStringList stored{"sent",     "riding_out", "unreached", "approval", "question",
                                 "declined", "stopped",    "answered",  "failed",   "left"};
        // Checks both directions for each pair, so a state written to the history reads back as
        // the same state. The strings are spelled out because renaming one would leave stored
        // entries unreadable.
        for (qsizetype i = 0; i < kStates.size(); ++i) {
            QCOMPARE(turnStateName(kStates.at(i)), stored.at(i));
            QCOMPARE(turnStateNamed(stored.at(i)), std::optional<TurnState>(kStates.at(i)));
        }
        // The match is case-sensitive, and a null string yields no state instead of a default one.
        QCOMPARE(turnStateNamed(QStringLiteral("Sent")), std::nullopt);
        QCOMPARE(turnStateNamed(QString()), std::nullopt);
    }

    void ended()
    {
        // The five states not listed count as ended. Ended does not mean final: unreached and
        // stopped are among them, yet the transition table lets both open again.
        const QList<TurnState> open{TurnState::sent, TurnState::ridingOut, TurnState::approval, TurnState::question,
                                    TurnState::declined};
        for (TurnState s : kStates) QCOMPARE(turnEnded(s), !open.contains(s));
    }

    void transition_data()
    {
        QTest::addColumn<TurnState>("state");
        QTest::addColumn<TurnEvent>("event");
        QTest::addColumn<TurnState>("next");
        // A turn without an end follows its run.
        QTest::newRow("sent, asks approval") << TurnState::sent << TurnEvent::approvalAsked << TurnState::approval;
        // workingAfterDecline is an event of its own so that the decline stays visible in the
        // state; plain working leads to sent, as the rows for ridingOut and unreached show.
        QTest::newRow("approval, declined and on") << TurnState::approval << TurnEvent::workingAfterDecline
                                                   << TurnState::declined;
        QTest::newRow("declined, asks a question") << TurnState::declined << TurnEvent::questionAsked
                                                   << TurnState::question;
        QTest::newRow("question, answered") << TurnState::question << TurnEvent::answered << TurnState::answered;
        QTest::newRow("sent, rides out") << TurnState::sent << TurnEvent::ridingOut << TurnState::ridingOut;
        QTest::newRow("riding out, end line") << TurnState::ridingOut << TurnEvent::endLine << TurnState::unreached;
        QTest::newRow("riding out, reached again") << TurnState::ridingOut << TurnEvent::working << TurnState::sent;
        QTest::newRow("sent, stopped") << TurnState::sent << TurnEvent::stopped << TurnState::stopped;
        QTest::newRow("sent, failed") << TurnState::sent << TurnEvent::failed << TurnState::failed;
        // over turns a waiting turn into left, but the rows further down show that it leaves
        // stopped and unreached as they are, so an end already reached is not overwritten.
        QTest::newRow("approval, a new turn takes over") << TurnState::approval << TurnEvent::over << TurnState::left;
        QTest::newRow("question, a new turn takes over") << TurnState::question << TurnEvent::over << TurnState::left;
        // A stopped turn and one on its end line: taken up again when their run is
        // followed again, else as they ended; a stop stands over an end line.
        QTest::newRow("stopped, resumed") << TurnState::stopped << TurnEvent::ridingOut << TurnState::ridingOut;
        QTest::newRow("stopped, taken up waiting") << TurnState::stopped << TurnEvent::approvalAsked
                                                   << TurnState::approval;
        QTest::newRow("stopped, over") << TurnState::stopped << TurnEvent::over << TurnState::stopped;
        QTest::newRow("stopped, end line") << TurnState::stopped << TurnEvent::endLine << TurnState::stopped;
        // With the row above, this makes the stop win in either order: stopped then endLine stays
        // stopped, and unreached then stopped becomes stopped.
        QTest::newRow("end line, stopped") << TurnState::unreached << TurnEvent::stopped << TurnState::stopped;
        QTest::newRow("end line, over") << TurnState::unreached << TurnEvent::over << TurnState::unreached;
        QTest::newRow("end line, taken up") << TurnState::unreached << TurnEvent::working << TurnState::sent;
        // An answer can still arrive after the end line and replaces it, so unreached must not be
        // treated as final.
        QTest::newRow("end line, answered") << TurnState::unreached << TurnEvent::answered << TurnState::answered;
    }
    void transition()
    {
        QFETCH(TurnState, state);
        QFETCH(TurnEvent, event);
        QFETCH(TurnState, next);
        QCOMPARE(nextTurnState(state, event), next);
    }

    // An answered, failed or left turn keeps its end whatever comes.
    void finalEndsStay()
    {
        // Three states against ten events give 30 pairs. These differ from stopped and unreached,
        // which a later event can take up again.
        for (TurnState s : {TurnState::answered, TurnState::failed, TurnState::left})
            for (TurnEvent e : kEvents) QCOMPARE(nextTurnState(s, e), s);
    }
};

QTEST_GUILESS_MAIN(TstTurnState)
#include "tst_turn_state.moc"

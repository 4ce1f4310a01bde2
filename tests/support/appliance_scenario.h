#pragma once
// A script for the fake appliance in the order a chat run meets it: a run start
// that streams these frames, then a tool-result post that is expected to carry
// these results and is answered with this payload, and so on. Every client tool
// call the script hands out is signed by the scenario's signer, and the box key
// route answers with the signer's key. Whatever goes against the script (a post
// nobody expected, a result that differs, a step left untaken) is kept in
// problems(), and an unexpected request gets a 400 so the client fails at once.
//
//   ApplianceScenario s(fake, signer);
//   s.streamFrames({s.finalFrame(s.clientTools("rq-1", {s.call("rq-1", "c1", "read_file", args)}))})
//    .expectToolResult("rq-1", {{"c1", jsonObject("{'success':true}")}}, ApplianceScenario::finalPayload("done"));
//   ... drive the client ...
//   QVERIFY2(s.problems().isEmpty(), qPrintable(s.problems().join('\n')));
//   QCOMPARE(s.stepsLeft(), 0);

#include "support/cap_signer.h"
#include "support/fake_appliance.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <memory>

namespace qv::test {

class ApplianceScenario {
public:
    // Installs the routes for the run stream, the tool-result post and the box key.
    ApplianceScenario(FakeAppliance &fake, const CapSigner &signer);

    // One call, signed.
    QJsonObject call(const QString &requestId, const QString &callId, const QString &tool,
                     const QJsonObject &arguments) const;
    // A final payload that asks this machine to run the calls (signing on).
    static QJsonObject clientTools(const QString &requestId, const QList<QJsonObject> &calls,
                                   const QJsonObject &extra = {});
    // A final payload that ends the run with this answer.
    static QJsonObject finalPayload(const QString &answer, const QJsonObject &extra = {});
    // One server-sent frame, and the frame that carries a final payload.
    static QByteArray frame(const QByteArray &event, const QJsonValue &data);
    static QByteArray finalFrame(const QJsonObject &payload);

    // The next run start (POST /agent/loop/stream) streams these frames and ends.
    ApplianceScenario &streamFrames(QList<QByteArray> frames);
    // The next run start gets this answer (a fault, a status, a stream kept open).
    ApplianceScenario &answerRunStart(FakeAnswer answer);

    // The expected results of one round: call id → the members the posted result
    // must have (equal values; other members of the result are not compared), in
    // the order the calls must be posted. The results map must hold these calls only.
    using Results = QList<QPair<QString, QJsonObject>>;
    // The next POST /agent/tool_result: for requestId, with these results;
    // answered with the payload (the next round or the end), or with any answer.
    ApplianceScenario &expectToolResult(QString requestId, Results results, QJsonObject answer);
    ApplianceScenario &expectToolResult(QString requestId, Results results, FakeAnswer answer);

    // What went against the script so far.
    QStringList problems() const;
    // Steps of the script not taken yet.
    int stepsLeft() const;
    // The tool-result bodies posted, in order (also those that went against the script).
    QList<QJsonObject> toolResultBodies() const;

private:
    // Shared with the routes, which may outlive the scenario on a longer-lived fake.
    struct State;
    const CapSigner &m_signer;
    std::shared_ptr<State> m_state;
};

}  // namespace qv::test

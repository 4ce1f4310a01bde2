/*
 * Scripts a fake appliance's side of an agent run. Tests queue answers for run starts and expected
 * rounds of tool results, and the routes registered by the constructor use them up in order. A
 * post that does not fit its round, or a request with nothing queued, is answered with 400 and
 * noted instead of failing the test on the spot, so a test has to check problems() and stepsLeft()
 * itself. The static helpers build the payloads and event frames to queue.
 */
#include "support/appliance_scenario.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace qv::test {

// Shared between the scenario and its route handlers, so queued steps and noted problems live as
// long as either needs them.
struct ApplianceScenario::State {
    struct Round {
        QString requestId;
        Results results;
        FakeAnswer answer;
    };
    QList<FakeAnswer> starts;
    QList<Round> rounds;
    QStringList problems;
    QList<QJsonObject> posted;

    // The problem goes two ways: into the list for the test, and as "detail" to the client that
    // sent the request.
    FakeAnswer refuse(const QString &problem)
    {
        problems.append(problem);
        return FakeAnswer::json(400, QJsonDocument(QJsonObject{{QStringLiteral("detail"), problem}}).toJson(QJsonDocument::Compact));
    }

    FakeAnswer onRunStart()
    {
        if (starts.isEmpty()) return refuse(QStringLiteral("a run start nobody expected"));
        return starts.takeFirst();
    }

    FakeAnswer onToolResult(const FakeRequest &request)
    {
        QJsonParseError error;
        const QJsonObject body = QJsonDocument::fromJson(request.body, &error).object();
        // Recorded before the checks, so refused posts are kept too. A body that does not parse is
        // recorded as an empty object and uses up no round.
        posted.append(body);
        if (error.error != QJsonParseError::NoError) return refuse(QStringLiteral("a tool-result body that is not JSON"));
        if (rounds.isEmpty()) return refuse(QStringLiteral("a tool-result post nobody expected"));
        // Taken off the queue before the comparison: a post that does not match still uses up its
        // round, and the next post is held against the following one.
        Round round = rounds.takeFirst();
        const QStringList found = mismatches(round, request.body, body);
        return found.isEmpty() ? round.answer : refuse(found.join(QLatin1Char('\n')));
    }

    // Collects the differences instead of stopping at the first; an empty list means a match. Only
    // expected fields are compared, so extra fields in a posted result pass, while an extra result
    // id shows up through the count.
    static QStringList mismatches(const Round &round, const QByteArray &raw, const QJsonObject &body)
    {
        QStringList out;
        const QString where = QStringLiteral("round %1: ").arg(round.requestId);
        if (body.value(QStringLiteral("request_id")) != QJsonValue(round.requestId))
            out << where + QStringLiteral("posted for request %1").arg(body.value(QStringLiteral("request_id")).toString());
        const QJsonObject results = body.value(QStringLiteral("results")).toObject();
        if (results.size() != round.results.size())
            out << where + QStringLiteral("%1 results posted, %2 expected").arg(results.size()).arg(round.results.size());
        // The results map is written in call order: find each id after the one before.
        qsizetype at = raw.indexOf("\"results\"");
        // The order is checked on the raw bytes because QJsonObject sorts its keys. If c2 then c1
        // is expected but c1 was written first, the search for c1 starts at c2 and finds nothing.
        for (const auto &[id, expected] : round.results) {
            if (!results.contains(id)) {
                out << where + QStringLiteral("no result for %1").arg(id);
                continue;
            }
            const QJsonObject posted = results.value(id).toObject();
            for (auto it = expected.begin(); it != expected.end(); ++it)
                if (posted.value(it.key()) != it.value())
                    out << where + QStringLiteral("%1.%2 is %3, expected %4")
                                       .arg(id, it.key(), textOf(posted.value(it.key())), textOf(it.value()));
            // The closing quote and colon keep c1 from matching c10. A negative start would make
            // indexOf() count from the end, so after one miss the -1 is carried on and later ids
            // are reported too.
            const qsizetype next = at < 0 ? -1 : raw.indexOf('"' + id.toUtf8() + "\":", at);
            if (next < 0) out << where + QStringLiteral("the result for %1 is out of call order").arg(id);
            at = next;
        }
        return out;
    }

    static QString textOf(const QJsonValue &v)
    {
        if (v.isUndefined()) return QStringLiteral("absent");
        // A QJsonDocument takes only an array or object at the top, so the value is wrapped and
        // the brackets are cut off again: [true] becomes true.
        return QString::fromUtf8(QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
    }
};

ApplianceScenario::ApplianceScenario(FakeAppliance &fake, const CapSigner &signer)
    : m_signer(signer), m_state(std::make_shared<State>())
{
    // The handlers capture this pointer and not the scenario, so they stay valid after the
    // scenario is gone.
    const std::shared_ptr<State> state = m_state;
    fake.on("POST", "/agent/loop/stream", [state](const FakeRequest &) { return state->onRunStart(); });
    fake.on("POST", "/agent/tool_result", [state](const FakeRequest &r) { return state->onToolResult(r); });
    fake.on("GET", "/agent/box_pubkey",
            {FakeAnswer::json(200, QJsonDocument(signer.boxKeyAnswer()).toJson(QJsonDocument::Compact))});
}

QJsonObject ApplianceScenario::call(const QString &requestId, const QString &callId, const QString &tool,
                                    const QJsonObject &arguments) const
{
    return m_signer.signedCall(requestId, callId, tool, arguments);
}

QJsonObject ApplianceScenario::clientTools(const QString &requestId, const QList<QJsonObject> &calls, const QJsonObject &extra)
{
    QJsonArray list;
    for (const QJsonObject &c : calls) list.append(c);
    // The extra fields go in first, so they can change "iterations", for example, but not the stop
    // reason or pending calls inserted below.
    QJsonObject payload = finalPayload(QString(), extra);
    payload.insert(QStringLiteral("stop_reason"), QStringLiteral("client_tools"));
    payload.insert(QStringLiteral("pending_client_tools"),
                   QJsonObject{{QStringLiteral("request_id"), requestId}, {QStringLiteral("calls"), list},
                               {QStringLiteral("cap_signing"), true}});
    return payload;
}

QJsonObject ApplianceScenario::finalPayload(const QString &answer, const QJsonObject &extra)
{
    QJsonObject payload{{QStringLiteral("answer"), answer},
                        {QStringLiteral("success"), true},
                        {QStringLiteral("stop_reason"), QStringLiteral("done")},
                        {QStringLiteral("iterations"), 1}};
    // Inserted last, so an extra field replaces the default of the same name, such as "success"
    // set to false.
    for (auto it = extra.begin(); it != extra.end(); ++it) payload.insert(it.key(), it.value());
    return payload;
}

QByteArray ApplianceScenario::frame(const QByteArray &event, const QJsonValue &data)
{
    // Compact JSON has no raw line breaks, so the value fits on one data line; the blank line
    // after it ends the event.
    const QByteArray json = QJsonDocument(QJsonArray{data}).toJson(QJsonDocument::Compact);
    return "event: " + event + "\ndata: " + json.mid(1).chopped(1) + "\n\n";
}

QByteArray ApplianceScenario::finalFrame(const QJsonObject &payload) { return frame("final", payload); }

ApplianceScenario &ApplianceScenario::streamFrames(QList<QByteArray> frames)
{
    // Joined without a separator, since each frame must already end with its own blank line, as
    // those from frame() do.
    return answerRunStart(FakeAnswer::events(frames.join()));
}

ApplianceScenario &ApplianceScenario::answerRunStart(FakeAnswer answer)
{
    m_state->starts.append(std::move(answer));
    return *this;
}

ApplianceScenario &ApplianceScenario::expectToolResult(QString requestId, Results results, QJsonObject answer)
{
    return expectToolResult(std::move(requestId), std::move(results),
                            FakeAnswer::json(200, QJsonDocument(answer).toJson(QJsonDocument::Compact)));
}

ApplianceScenario &ApplianceScenario::expectToolResult(QString requestId, Results results, FakeAnswer answer)
{
    m_state->rounds.append({std::move(requestId), std::move(results), std::move(answer)});
    return *this;
}

QStringList ApplianceScenario::problems() const { return m_state->problems; }
// Zero means each queued start and round was used, including rounds that were refused, so it does
// not replace a look at problems().
int ApplianceScenario::stepsLeft() const { return int(m_state->starts.size() + m_state->rounds.size()); }
QList<QJsonObject> ApplianceScenario::toolResultBodies() const { return m_state->posted; }

}  // namespace qv::test

/*
 * Runs MCP servers as child processes and exchanges JSON-RPC messages with them over standard
 * input and output, one message per line. Starting a connection launches the program, then sends
 * initialize, the initialized notice and tools/list in that order; only after that does the
 * manager add it to its list. A request waits on a Pending filed under its id, which either the
 * matching reply read by readOutput and handleLine or the time limit in expire settles, whichever
 * comes first. The manager connects servers one after another and sends a call to the connection
 * that listed the tool's qualified name. Objects can go while a coroutine waits, so connectServers
 * and disconnectAll check their QPointers again after waiting.
 */
#include "tools/mcp.h"

#include "core/detach.h"
#include "core/json_util.h"
#include "core/one_shot.h"
#include "platform/clock.h"
#include "platform/own_program.h"
#include "platform/programs.h"
#include "tools/tool_result.h"

#include <QCoroSignal>
#include <QDir>
#include <QHash>
#include <QJsonDocument>
#include <QPointer>
#include <QProcess>
#include <QTimer>

#include <coroutine>
#include <memory>
#include <optional>
#include <utility>


namespace qv {

namespace {

// Offered to the server in the initialize request; the server's answer is kept as it came, for
// initializeResult().
const QString kProtocolVersion = QStringLiteral("2024-11-05");
// Applies to the joined text of a whole result, not to its single items.
constexpr qsizetype kResultTextMax = 20'000;
// Counts the "mcp_" prefix and the server's name too, so a long server name leaves less room for
// the tool's.
constexpr qsizetype kQualifiedNameMax = 64;
// A line of output longer than this is dropped (a server flooding its output
// without a newline must not exhaust memory); large tool results fit well below it.
constexpr qsizetype kMaxLineBytes = 32 * 1024 * 1024;
// How long closing waits for a killed server to be reaped.
constexpr int kCloseWaitMs = 5'000;

// A one-shot result that a coroutine awaits (through its OneShot): resumed from
// the event loop, never from inside the code that settles it.
struct Pending {
    // The waiter reads result or error only after this has finished, so both must be set before
    // finish() is called.
    OneShot shot;
    QJsonObject result;
    // Set only by fail(); without a value the wait ended well, even where result is an empty
    // object.
    std::optional<QString> error;
    // Ends the wait of the time limit once the request is over.
    std::shared_ptr<SleepCut> limit = std::make_shared<SleepCut>();

    bool done() const { return shot.isDone(); }
    void succeed(const QJsonObject &r)
    {
        // The first outcome wins. A close, for instance, is settled by the server's end or by its
        // timer, and the later of the two must change nothing.
        if (done()) return;
        result = r;
        shot.finish();
        // Wakes the sleeping expire(), which then finds the request settled or freed and ends
        // without waiting out its limit.
        limit->cut();
    }
    void fail(const QString &e)
    {
        if (done()) return;
        error = e;
        shot.finish();
        limit->cut();
    }
};

// Plain ASCII only: a letter such as "é" counts as a character to replace.
bool isNameChar(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_';
}

// Works on its own copy and replaces one for one, so the length stays the same: "read.file"
// becomes "read_file".
QString cleanName(QString s)
{
    for (QChar &c : s) {
        if (!isNameChar(c)) c = QLatin1Char('_');
    }
    return s;
}

}  // namespace

// --- records ----------------------------------------------------------------

McpError::McpError(const QString &message) : std::runtime_error(message.toStdString()) {}

// Gives out the qualified name, not the server's own one, because handles() and call() look a tool
// up by the qualified name.
QJsonObject McpTool::schema() const
{
    return QJsonObject{{QStringLiteral("name"), qualifiedName},
                       {QStringLiteral("description"), description},
                       {QStringLiteral("parameters"), inputSchema}};
}

QString mcpQualifiedName(const QString &server, const QString &tool)
{
    // Server "my-files" with tool "read.all" gives "mcp_my_files_read_all". The own name can't be
    // recovered from this, so McpTool keeps both.
    const QString name = QStringLiteral("mcp_") + cleanName(server) + QLatin1Char('_') + cleanName(tool);
    return name.left(kQualifiedNameMax);
}

QString mcpResultText(const QJsonArray &content)
{
    QStringList parts;
    parts.reserve(content.size());
    for (const QJsonValue &value : content) {
        // An item that is not an object is treated as an empty one; having no type, it falls to
        // the last branch.
        const QJsonObject item = value.isObject() ? value.toObject() : QJsonObject{};
        const QJsonValue type = item.value(QStringLiteral("type"));
        const QString typeText = type.isString() ? type.toString() : QString();
        if (type.isString() && typeText == QLatin1String("text")) {
            parts << json::anyText(item, QStringLiteral("text"));
        } else if (type.isString() && (typeText == QLatin1String("image") || typeText == QLatin1String("audio"))) {
            const QJsonValue mime = item.value(QStringLiteral("mimeType"));
            const QString mimeText = json::isPresent(mime) ? json::textForm(mime) : QStringLiteral("unknown type");
            // Base64 holds 3 bytes in 4 characters, so 400 characters are given as 300 bytes.
            // Padding is counted as data, which can make the figure one or two too high. The data
            // itself is never decoded.
            const qint64 bytes = qint64(json::anyText(item, QStringLiteral("data")).size()) * 3 / 4;
            parts << QLatin1Char('[') + typeText + QStringLiteral(" result: ") + mimeText + QStringLiteral(", ")
                         + QString::number(bytes) + QStringLiteral(" bytes — not shown]");
        } else {
            // A kind of item not handled above is passed on as its JSON text instead of being
            // dropped.
            parts << QString::fromUtf8(json::compact(item));
        }
    }
    return cutWithMark(parts.join(QLatin1Char('\n')), kResultTextMax);
}

// Turns an error of whatever JSON shape into one readable line, calling itself for nested values.
// An object's members come in key order, as QJsonObject keeps them: {"message":"no","code":"E1"}
// gives "{code: E1, message: no}".
QString mcpErrorText(const QJsonValue &error)
{
    switch (error.type()) {
    case QJsonValue::String: return error.toString();
    case QJsonValue::Object: {
        const QJsonObject o = error.toObject();
        QStringList members;
        for (auto it = o.begin(); it != o.end(); ++it) members << it.key() + QStringLiteral(": ") + mcpErrorText(it.value());
        return QLatin1Char('{') + members.join(QStringLiteral(", ")) + QLatin1Char('}');
    }
    case QJsonValue::Array: {
        QStringList items;
        for (const QJsonValue &v : error.toArray()) items << mcpErrorText(v);
        return QLatin1Char('[') + items.join(QStringLiteral(", ")) + QLatin1Char(']');
    }
    default: return json::textForm(error);
    }
}

// --- launching ----------------------------------------------------------------

QProcessEnvironment mcpLaunchEnvironment(const QProcessEnvironment &base, const QMap<QString, QString> &extra,
                                         PathStyle style)
{
    // Starts from a copy of the base, so variables that are neither PATH nor named in extra reach
    // the server unless the clean-up at the end touches them.
    QProcessEnvironment env = base;
    const QString home = env.value(QStringLiteral("HOME"));
    QStringList entries = splitPathList(env.value(QStringLiteral("PATH")), style);
    const QStringList usual{home + QStringLiteral("/.local/bin"), QStringLiteral("/usr/local/bin"),
                            home + QStringLiteral("/.cargo/bin"), QStringLiteral("/snap/bin"),
                            QStringLiteral("/opt/homebrew/bin"), QStringLiteral("/usr/bin")};
    for (const QString &dir : usual) {
        // Added behind the existing entries, and only when missing, so a program already found on
        // PATH keeps its precedence over one in these folders.
        if (!entries.contains(dir)) entries << dir;
    }
    env.insert(QStringLiteral("PATH"), entries.join(pathListSeparator(style)));
    // Comes after PATH was built, so a PATH set in the server's configuration replaces the built
    // one completely. The clean-up has to follow, since it must cover that PATH as well.
    for (auto it = extra.begin(); it != extra.end(); ++it) env.insert(it.key(), it.value());
    // As for every program the client starts: no PATH entry names the working folder.
    cleanPathIn(env, style);
    return env;
}

QString resolveMcpCommand(const QString &command, const QProcessEnvironment &env, PathStyle style, const FsProbe &fs,
                          bool (*isExecutable)(const QString &path))
{
    for (const QChar c : command) {
        // A command with a folder in it is taken as written and never searched for. The slash is
        // tested by itself, so it counts whatever the path style.
        if (c == QLatin1Char('/') || paths::isSeparator(c, style)) return command;
    }
    const ProgramEnv search{env.value(QStringLiteral("PATH")), env.value(QStringLiteral("PATHEXT"))};
    // When the search finds nothing the bare name comes back, and launch() recognises the failure
    // by its having no separator.
    return findProgramIn(command, search, style, fs, isExecutable).value_or(command);
}

// --- one connection -------------------------------------------------------------

class McpConnection final : public QObject {
public:
    McpConnection(Clock &clock, McpServerConfig config, qint64 limitMs, QObject *parent)
        : QObject(parent), m_clock(clock), m_config(std::move(config)), m_limitMs(limitMs)
    {
    }

    ~McpConnection() override
    {
        // Only when the manager itself goes (the end of the process): the server and
        // what it started are killed; QProcess then reaps the killed child.
        if (m_program && m_program->state() != QProcess::NotRunning) {
            killTree();
            // Until it is reaped; after SIGKILL that comes at once.
            m_program->waitForEnded(1000);
        }
    }

    const McpServerConfig &config() const { return m_config; }
    const QList<McpTool> &tools() const { return m_tools; }
    const QJsonObject &initializeResult() const { return m_initializeResult; }
    // Gives 0 before the launch and after the server has ended.
    qint64 processId() const
    {
        return (m_program && m_program->state() != QProcess::NotRunning) ? m_program->processId() : 0;
    }

    // Launches the server, initializes it and lists its tools. Throws McpError.
    QCoro::Task<void> start()
    {
        // The signal wiring lives outside the coroutine: lambdas that capture a
        // coroutine's locals are miscompiled by GCC 12.
        const std::shared_ptr<Pending> started = launch();
        // Also returns at once for a launch that failed before any process was made; the error is
        // then already set.
        co_await started->shot.wait();
        if (started->error) throw McpError(*started->error);
        // The waiter is resumed from the event loop, so the server may have started and ended
        // again by the time this line runs.
        if (m_program->state() != QProcess::Running || !m_program->io()->isWritable())
            throw McpError(QStringLiteral("stdio is not connected"));

        const QJsonObject init = initializeParams();
        const QString initialize = QStringLiteral("initialize");
        const QString list = QStringLiteral("tools/list");
        // The protocol wants this exchange first: the server's answer, then the initialized
        // notice, and only then ordinary requests such as tools/list. A failure or time-out throws
        // out of start().
        m_initializeResult = co_await request(initialize, init);
        notify(QStringLiteral("notifications/initialized"), {});
        const QJsonObject listed = co_await request(list, {});

        // Collected in a local list and stored at the end, so one bad entry throws without leaving
        // half a list in m_tools.
        QList<McpTool> tools;
        for (const QJsonValue &item : json::array(listed, QStringLiteral("tools"))) {
            if (!item.isObject()) throw McpError(QStringLiteral("MCP tools/list gave a tool that is not an object"));
            const QJsonObject o = item.toObject();
            McpTool tool;
            tool.server = m_config.name;
            tool.name = json::anyText(o, QStringLiteral("name"));
            tool.qualifiedName = mcpQualifiedName(m_config.name, tool.name);
            tool.description = json::anyText(o, QStringLiteral("description"));
            const QJsonValue schema = o.value(QStringLiteral("inputSchema"));
            // A tool that gives no usable schema is described as taking an object with no named
            // properties, so a reader of inputSchema always finds an object.
            tool.inputSchema = schema.isObject()
                                   ? schema.toObject()
                                   : QJsonObject{{QStringLiteral("type"), QStringLiteral("object")},
                                                 {QStringLiteral("properties"), QJsonObject{}}};
            tools << tool;
        }
        m_tools = tools;
    }

    // Sends a request and waits for its reply's result, at most the request limit.
    QCoro::Task<QJsonObject> request(QString method, QJsonObject params)
    {
        const qint64 id = ++m_lastId;
        auto pending = std::make_shared<Pending>();
        // Filed before the message is sent, so that a reply can always be matched to its request.
        m_pending.insert(id, pending);
        json::OrderedObject message;
        message.insert(QStringLiteral("jsonrpc"), QStringLiteral("2.0"))
            .insert(QStringLiteral("id"), id)
            .insert(QStringLiteral("method"), method)
            .insert(QStringLiteral("params"), params);
        send(message);
        // Runs beside this coroutine and gets a weak pointer to the request, so the limit alone
        // doesn't keep an answered request alive.
        detach(expire(m_clock, QPointer<McpConnection>(this), id, std::weak_ptr<Pending>(pending), pending->limit, method,
                      m_limitMs),
               QStringLiteral("MCP request limit"));
        co_await pending->shot.wait();
        // Only the completion is read from here on: the connection may be gone.
        if (pending->error) throw McpError(*pending->error);
        co_return QJsonObject(pending->result);
    }

    // Carries no id, so no reply is expected and nothing is filed in m_pending.
    void notify(const QString &method, const QJsonObject &params)
    {
        json::OrderedObject message;
        message.insert(QStringLiteral("jsonrpc"), QStringLiteral("2.0"))
            .insert(QStringLiteral("method"), method)
            .insert(QStringLiteral("params"), params);
        send(message);
    }

    // Kills the server and what it started, and waits (bounded) until it is reaped.
    QCoro::Task<void> close()
    {
        // Covers a launch that never made a process as well as a server that has already ended.
        // Requests still waiting are not settled by closing; their time limits end them.
        if (!m_program || m_program->state() == QProcess::NotRunning) co_return;
        const std::shared_ptr<Pending> finished = killAndWatch();
        co_await finished->shot.wait();
    }

private:
    // Starts the process and returns a Pending that settles once it runs or has failed to. When
    // the command isn't found, the Pending comes back already failed and m_program stays null,
    // which the other methods allow for.
    std::shared_ptr<Pending> launch()
    {
        const QProcessEnvironment env =
            mcpLaunchEnvironment(QProcessEnvironment::systemEnvironment(), m_config.env);
        const QString program =
            resolveMcpCommand(m_config.command.trimmed(), env, hostPathStyle(), realFs(), &isHostExecutable);
        if (!program.isEmpty() && !program.contains(QLatin1Char('/')) && !program.contains(QLatin1Char('\\'))) {
            // Not on PATH: a bare name would be looked up by the system's own rules
            // (the working folder among them), so it is not started at all.
            auto missing = std::make_shared<Pending>();
            // Settled before anyone waits on it; start() turns the text into an McpError.
            missing->fail(QStringLiteral("%1 was not found on PATH").arg(program));
            return missing;
        }

        // Its own process group, so that closing kills what it started as well, in
        // the client's own working folder (a package runner never runs a program a
        // workspace holds as the project's own).
        m_program = new OwnProgram(this);
        m_process = m_program->io();
        m_process->setProcessEnvironment(env);
        m_process->setProgram(program);
        m_process->setArguments(m_config.args);
        // All signals are connected before start(), so neither early output nor an early failure
        // is missed.
        QObject::connect(m_process, &QProcess::readyReadStandardOutput, this, [this] { readOutput(); });
        // Standard error is read and dropped, so a chatty server never blocks on it.
        QObject::connect(m_process, &QProcess::readyReadStandardError, this,
                         [this] { m_process->readAllStandardError(); });
        QObject::connect(m_program, &OwnProgram::finished, this, [this] {
            // The server itself is gone; what it started goes with it.
            killGroup();
        });

        auto started = std::make_shared<Pending>();
        // Both handlers share the Pending, so it lives until they are gone even if start() has
        // finished with it.
        QObject::connect(m_program, &OwnProgram::started, this, [started] { started->succeed({}); });
        QObject::connect(m_program, &OwnProgram::failed, this,
                         [this, started] { started->fail(m_program->errorString()); });
        m_program->start(QIODevice::ReadWrite);
        return started;
    }

    static QJsonObject initializeParams()
    {
        QJsonObject init;
        init.insert(QStringLiteral("protocolVersion"), kProtocolVersion);
        init.insert(QStringLiteral("capabilities"), QJsonObject{});
        init.insert(QStringLiteral("clientInfo"), QJsonObject{{QStringLiteral("name"), QStringLiteral("Quorvane")},
                                                              {QStringLiteral("version"), QStringLiteral("1.0")}});
        return init;
    }

    // Kills the server's tree; the completion settles once it is reaped, or after a bound.
    std::shared_ptr<Pending> killAndWatch()
    {
        auto finished = std::make_shared<Pending>();
        // Connected before the kill, so the server's end can't slip by unseen.
        QObject::connect(m_program, &OwnProgram::finished, this, [finished] { finished->succeed({}); });
        // The timer has no context object and owns a share of the Pending, so the wait in close()
        // ends after 5 seconds at the latest, even if the connection is deleted meanwhile.
        QTimer::singleShot(kCloseWaitMs, [finished] { finished->succeed({}); });
        killTree();
        return finished;
    }

    // Holds the request only weakly: an answered request and its result are freed at
    // once, and the wait ends with it, not when its limit runs out.
    // The clock outlives the wait.
    static QCoro::Task<void> expire(Clock &clock, QPointer<McpConnection> connection, qint64 id,
                                    std::weak_ptr<Pending> request, std::shared_ptr<SleepCut> cut, QString method,
                                    qint64 ms)
    {
        // Returns both when the time has run out and when the sleep was cut; the check below tells
        // the two apart.
        co_await clock.sleepOrCut(ms, std::move(cut));
        const std::shared_ptr<Pending> pending = request.lock();
        if (!pending || pending->done()) co_return;
        // Taken out of the table so that a late reply finds no request. The connection may be gone
        // by now, but the waiter must still be released, so fail() doesn't depend on it.
        if (connection) connection->m_pending.remove(id);
        pending->fail(QStringLiteral("MCP ") + method + QStringLiteral(" timed out"));
    }

    void send(const json::OrderedObject &message)
    {
        // With no running server the message is dropped without an error; a request sent this way
        // ends by its time limit.
        if (!m_program || m_program->state() != QProcess::Running) return;
        QByteArray line = message.toJson();
        // The newline ends the message for the server, so the JSON before it must stay on one
        // line.
        line.append('\n');
        m_process->write(line);
    }

    void killGroup()
    {
        // Null until launch() has found the command, so this may be called at any time.
        if (m_program) m_program->signalGroup(false);
    }

    void killTree() { killGroup(); }

    // Cuts the output into lines, whatever the pieces it arrives in. With "ab" left in m_buffer
    // and "c\nd" arriving, the first round handles "abc" and the second leaves "d" in m_buffer for
    // the next call.
    void readOutput()
    {
        const QByteArray chunk = m_process->readAllStandardOutput();
        qsizetype from = 0;
        // When a chunk ends with a newline, from equals its size; the search then finds nothing
        // and an empty piece is appended before the loop ends.
        while (from <= chunk.size()) {
            const qsizetype nl = chunk.indexOf('\n', from);
            if (nl < 0) {
                if (!m_skippingLine) {
                    m_buffer.append(chunk.constData() + from, chunk.size() - from);
                    // Checked while the line is still growing, so memory stays bounded without
                    // waiting for a newline. The rest of that line is then skipped.
                    if (m_buffer.size() > kMaxLineBytes) {
                        m_buffer.clear();
                        m_skippingLine = true;
                    }
                }
                break;
            }
            if (m_skippingLine) {
                // This newline ends the overlong line; what follows it is read normally again.
                m_skippingLine = false;
            } else {
                m_buffer.append(chunk.constData() + from, nl - from);
                // Needed besides the check above: the piece that takes a line over the limit may
                // be the one that also ends it.
                if (m_buffer.size() <= kMaxLineBytes) handleLine(m_buffer);
            }
            m_buffer.clear();
            from = nl + 1;
        }
    }

    void handleLine(const QByteArray &bytes)
    {
        // Trimming also removes the "\r" of a server that ends its lines with "\r\n". Bytes that
        // aren't valid UTF-8 become replacement characters instead of reaching the parser.
        const QByteArray line = QString::fromUtf8(bytes).trimmed().toUtf8();
        if (line.isEmpty()) return;
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject()) return;  // a log line, say
        const QJsonObject message = doc.object();

        // The server's own requests and notifications never settle one of ours,
        // whatever their id.
        if (message.contains(QStringLiteral("method"))) {
            answerServerRequest(message);
            return;
        }
        const std::optional<qint64> id = json::wholeOf(message.value(QStringLiteral("id")));
        if (!id) return;
        const auto it = m_pending.find(*id);
        if (it == m_pending.end()) return;  // unknown, or answered after its time-out

        const QJsonValue err = message.value(QStringLiteral("error"));
        // Looked at before the result, so a reply that holds both counts as failed.
        if (json::isPresent(err)) {
            // The pointer is copied out first because erase() ends the iterator's validity, and
            // the entry is gone before the waiter is released.
            const std::shared_ptr<Pending> pending = it.value();
            m_pending.erase(it);
            pending->fail(mcpErrorText(err));
            return;
        }
        const QJsonValue result = message.value(QStringLiteral("result"));
        // A reply with neither error nor result counts as success with an empty object.
        if (result.isUndefined()) {
            const std::shared_ptr<Pending> pending = it.value();
            m_pending.erase(it);
            pending->succeed({});
        } else if (result.isObject()) {
            const std::shared_ptr<Pending> pending = it.value();
            m_pending.erase(it);
            pending->succeed(result.toObject());
        }
        // A result that is not an object is unreadable: the request ends by its time-out.
    }

    // A server may ask things of its client; "ping" is answered, anything else is
    // refused, so that the server need not wait for an answer.
    void answerServerRequest(const QJsonObject &message)
    {
        const QJsonValue id = message.value(QStringLiteral("id"));
        if (!json::isPresent(id)) return;  // a notification
        json::OrderedObject reply;
        // The id goes back exactly as it came, text or number, since the server matches the reply
        // by it.
        reply.insert(QStringLiteral("jsonrpc"), QStringLiteral("2.0")).insert(QStringLiteral("id"), id);
        if (message.value(QStringLiteral("method")).toString() == QLatin1String("ping")) {
            reply.insert(QStringLiteral("result"), QJsonObject{});
        } else {
            reply.insert(QStringLiteral("error"), QJsonObject{{QStringLiteral("code"), -32601},
                                                              {QStringLiteral("message"), QStringLiteral("Method not found")}});
        }
        send(reply);
    }

    // Held by reference, so the clock must outlive the connection and its running time limits.
    Clock &m_clock;
    McpServerConfig m_config;
    qint64 m_limitMs;
    // A child of this connection; null until launch() has found a command to start.
    OwnProgram *m_program = nullptr;
    QProcess *m_process = nullptr;  // its channels
    // Requests waiting for a reply, by id. An entry leaves when its reply settles it or its time
    // limit passes.
    QHash<qint64, std::shared_ptr<Pending>> m_pending;
    // Raised before use, so the first request has id 1 and no id comes twice on one connection.
    qint64 m_lastId = 0;
    // The start of a line whose newline has not arrived yet, kept between calls of readOutput().
    QByteArray m_buffer;
    // True while the rest of an overlong line is being thrown away, up to its newline.
    bool m_skippingLine = false;
    QList<McpTool> m_tools;
    QJsonObject m_initializeResult;
};

// --- the manager ----------------------------------------------------------------

McpManager::McpManager(Clock &clock, QObject *parent) : QObject(parent), m_clock(clock) {}

McpManager::~McpManager() = default;  // the connections are children and kill their servers

// Replaces all connections by those of the given list and returns the tools of the servers that
// started. A server that fails gets an error in m_status and the next one is tried, so one bad
// entry doesn't end the whole run.
QCoro::Task<QList<McpTool>> McpManager::connectServers(QList<McpServerConfig> configs)
{
    QPointer<McpManager> self(this);
    // A loop, not a single check: when several calls wait, one signal wakes them all, the first
    // sets the flag again and the others must go on waiting.
    while (m_connecting) {
        co_await qCoro(this, &McpManager::connectFinished);
        if (!self) co_return {};
    }
    m_connecting = true;
    // Frees the turn however the coroutine ends, by any co_return or an exception; otherwise
    // waiting calls would never go on. It checks the manager first, as that may be gone by then.
    struct Release {
        QPointer<McpManager> manager;
        ~Release()
        {
            if (!manager) return;
            manager->m_connecting = false;
            Q_EMIT manager->connectFinished();
        }
    } release{self};

    m_status.clear();
    Q_EMIT changed();
    // The old servers are closed before new ones start, so the same server doesn't run twice when
    // it is configured again.
    co_await disconnectAll();
    if (!self) co_return {};

    QList<McpTool> all;
    for (const McpServerConfig &config : configs) {
        // Skipped without an entry in m_status.
        if (!config.enabled || config.command.trimmed().isEmpty()) continue;
        auto *connection = new McpConnection(m_clock, config, m_limitMs, this);
        // The manager owns the connection as its parent, but it can be deleted during the wait
        // below, so the raw pointer is used again only after this guard was checked.
        QPointer<McpConnection> guard(connection);
        // The error is carried out of the handler because C++ allows no co_await inside a catch
        // block, and closing the failed server needs one.
        std::optional<QString> failure;
        try {
            co_await connection->start();
        } catch (const std::exception &e) {
            failure = QString::fromUtf8(e.what());
        }
        if (!self) co_return {};
        if (!guard) {
            m_status.insert(config.name, QStringLiteral("error: stopped"));
            continue;
        }
        if (!failure) {
            // Listed only once fully started, so handles() and call() never meet a connection that
            // is still setting up.
            m_connections << connection;
            all << connection->tools();
            m_status.insert(config.name, QStringLiteral("connected (%1 tools)").arg(connection->tools().size()));
        } else {
            m_status.insert(config.name, QStringLiteral("error: ") + *failure);
            // The program may be running although its setup failed, so it is killed before the
            // connection is deleted.
            co_await connection->close();
            if (guard) guard->deleteLater();
            if (!self) co_return {};
        }
        Q_EMIT changed();
    }
    co_return all;
}

QCoro::Task<void> McpManager::disconnectAll()
{
    // Emptied before the first wait, so nothing can route a call to a connection that is being
    // closed.
    const QList<McpConnection *> connections = std::exchange(m_connections, {});
    if (connections.isEmpty()) co_return;
    Q_EMIT changed();
    QList<QPointer<McpConnection>> guards;
    for (McpConnection *c : connections) guards << QPointer<McpConnection>(c);
    // Uses only the local guards from here on, so the manager itself may go during a wait. Servers
    // are closed one by one, each within its own time bound.
    for (const QPointer<McpConnection> &c : guards) {
        if (!c) continue;
        co_await c->close();
        if (c) c->deleteLater();
    }
}

bool McpManager::handles(const QString &qualifiedName) const
{
    for (const McpConnection *c : m_connections) {
        for (const McpTool &t : c->tools()) {
            if (t.qualifiedName == qualifiedName) return true;
        }
    }
    return false;
}

// An unknown name is answered with an error text, but a failed or timed-out request throws
// McpError, so a caller must handle both.
QCoro::Task<QString> McpManager::call(QString qualifiedName, QJsonObject arguments)
{
    McpConnection *target = nullptr;
    QString ownName;
    for (McpConnection *c : std::as_const(m_connections)) {
        for (const McpTool &t : c->tools()) {
            // The first match in connection order wins, should two tools share a qualified name
            // after cleaning and cutting.
            if (t.qualifiedName == qualifiedName) {
                target = c;
                ownName = t.name;
                break;
            }
        }
        if (target) break;
    }
    if (!target) {
        const QString unhandled = QLatin1String("ERROR: no MCP server handles \"") + qualifiedName + QLatin1Char('"');
        co_return unhandled;
    }

    const QString method = QStringLiteral("tools/call");
    QJsonObject params;
    // The server knows the tool only by its own name, not by the qualified one.
    params.insert(QStringLiteral("name"), ownName);
    params.insert(QStringLiteral("arguments"), arguments);
    const QJsonObject result = co_await target->request(method, params);
    QString text = mcpResultText(json::array(result, QStringLiteral("content")));
    // The tool ran but reported a failure. The prefix is added after the text was cut to length,
    // so it is never cut away.
    if (json::isTrue(result.value(QStringLiteral("isError")))) text.prepend(QStringLiteral("ERROR: "));
    co_return text;
}

QList<McpTool> McpManager::tools() const
{
    QList<McpTool> all;
    for (const McpConnection *c : m_connections) all << c->tools();
    return all;
}

QStringList McpManager::connectionNames() const
{
    QStringList names;
    for (const McpConnection *c : m_connections) names << c->config().name;
    return names;
}

// Gives an empty object when no connected server has that name.
QJsonObject McpManager::initializeResult(const QString &serverName) const
{
    for (const McpConnection *c : m_connections) {
        if (c->config().name == serverName) return c->initializeResult();
    }
    return {};
}

// Keeps one entry per connection, in order, so a server that has ended shows up as 0.
QList<qint64> McpManager::processIds() const
{
    QList<qint64> ids;
    for (const McpConnection *c : m_connections) ids << c->processId();
    return ids;
}

}  // namespace qv

// A small MCP server for the tests: JSON-RPC 2.0 lines on standard input and
// output, with faults chosen by arguments.
//
//   --tools JSON            the "tools" list of tools/list (default: the built-in tools)
//   --no-tools-key          tools/list answers {} (no "tools" member)
//   --split                 every reply is written in two parts, flushed apart
//   --noise                 log lines, notifications, a server request with the
//                           pending id and stray replies before every reply
//   --stdout-flood N        N log lines on standard output before every reply
//   --long-line MIB         one line of MIB MiB without JSON before the first reply
//   --stderr-flood KIB      KIB KiB on standard error before reading anything
//   --silent                reads everything, answers nothing
//   --non-json              answers every request with text that is not JSON
//   --error METHOD          answers METHOD with an error object
//   --error-text METHOD     answers METHOD with an error that is a text
//   --bad-result METHOD     answers METHOD with a result that is not an object
//   --crash-after-initialize  exits right after answering initialize
//   --pid-file PATH         writes its process id to PATH
//
// Tools: echo (its arguments as JSON), fail (isError), image (image, audio, other
// and non-object items), crash (exits mid-call), slow {"ms"}, env {"name"}, cwd,
// argv, spawn (starts a child that sleeps, answers its pid), big (25,000 "x"),
// stderr {"kib"} (floods standard error, then answers), ask {"method"} (sends the
// client a request of its own and answers with the client's reply; not listed),
// daemon (leaves a sleep running in a session of its own by a double fork, as a
// daemon starts, and answers its pid; not listed), held (answers "held done" only
// once the next request has come, just before answering that one; not listed).

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Options {
    QByteArray toolsJson;
    bool noToolsKey = false;
    bool split = false;
    bool noise = false;
    int stdoutFlood = 0;
    int longLineMib = 0;
    int stderrFloodKib = 0;
    bool silent = false;
    bool nonJson = false;
    QString errorMethod;
    QString errorTextMethod;
    QString badResultMethod;
    bool crashAfterInitialize = false;
    QString pidFile;
};

Options g;
QStringList g_argv;

void writeRaw(const QByteArray &bytes)
{
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

void writeLine(const QByteArray &line)
{
    QByteArray out = line;
    out.append('\n');
    if (g.split && out.size() > 2) {
        const qsizetype half = out.size() / 2;
        writeRaw(out.left(half));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        writeRaw(out.mid(half));
    } else {
        writeRaw(out);
    }
}

QByteArray compact(const QJsonObject &o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

void beforeReply(const QJsonValue &id)
{
    static bool longLineDone = false;
    if (g.longLineMib > 0 && !longLineDone) {
        longLineDone = true;
        const QByteArray chunk(1024 * 1024, 'z');
        for (int i = 0; i < g.longLineMib; ++i) writeRaw(chunk);
        writeRaw("\n");
    }
    for (int i = 0; i < g.stdoutFlood; ++i)
        writeRaw(QByteArray("log line ") + QByteArray::number(i) + " of a chatty server, not JSON at all\n");
    if (g.noise) {
        writeRaw("\n");
        writeRaw("Server starting... (a log line on stdout)\n");
        writeRaw("   \n");
        writeRaw("[1,2,3]\n");
        writeRaw("\"just text\"\n");
        writeLine(compact(QJsonObject{{"jsonrpc", "2.0"}, {"method", "notifications/message"},
                                      {"params", QJsonObject{{"level", "info"}, {"data", "hello"}}}}));
        // A request of the server's own that reuses the id of the client's pending request.
        writeLine(compact(QJsonObject{{"jsonrpc", "2.0"}, {"id", id}, {"method", "roots/list"}, {"params", QJsonObject{}}}));
        writeLine(compact(QJsonObject{{"jsonrpc", "2.0"}, {"id", id.toVariant().toString()}, {"result", QJsonObject{}}}));
        writeLine(compact(QJsonObject{{"jsonrpc", "2.0"}, {"id", 987654}, {"result", QJsonObject{}}}));
        writeLine(compact(QJsonObject{{"jsonrpc", "2.0"}, {"id", 1.5}, {"result", QJsonObject{}}}));
    }
}

void reply(const QJsonValue &id, const QJsonObject &result)
{
    beforeReply(id);
    writeLine(compact(QJsonObject{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}));
}

QJsonObject textResult(const QString &text, bool isError = false)
{
    QJsonObject r{{"content", QJsonArray{QJsonObject{{"type", "text"}, {"text", text}}}}};
    if (isError) r.insert("isError", true);
    return r;
}

QJsonArray builtInTools()
{
    QJsonArray tools;
    for (const char *name : {"echo", "fail", "image", "crash", "slow", "env", "cwd", "argv", "spawn", "big", "stderr"}) {
        tools.append(QJsonObject{{"name", name},
                                 {"description", QString("The %1 tool").arg(name)},
                                 {"inputSchema", QJsonObject{{"type", "object"}, {"properties", QJsonObject{}}}}});
    }
    return tools;
}

void floodStderr(int kib)
{
    const QByteArray chunk(1024, 'e');
    for (int i = 0; i < kib; ++i) std::fwrite(chunk.constData(), 1, size_t(chunk.size()), stderr);
    std::fflush(stderr);
}

// The id of a held call, answered when the next request comes.
std::optional<QJsonValue> g_held;

void callTool(const QJsonValue &id, const QJsonObject &params)
{
    const QString name = params.value("name").toString();
    const QJsonObject args = params.value("arguments").toObject();
    if (name == "held") {
        g_held = id;
    } else if (name == "echo") {
        reply(id, textResult(QString::fromUtf8(compact(args))));
    } else if (name == "fail") {
        reply(id, textResult("it broke", true));
    } else if (name == "image") {
        reply(id, QJsonObject{{"content", QJsonArray{QJsonObject{{"type", "image"}, {"data", "AAAAAAAA"}},
                                                    QJsonObject{{"type", "audio"}, {"mimeType", "audio/wav"}, {"data", "AAAA"}},
                                                    QJsonObject{{"type", "resource"}, {"uri", "file:///x"}},
                                                    7}}});
    } else if (name == "crash") {
        std::_Exit(4);
    } else if (name == "slow") {
        std::this_thread::sleep_for(std::chrono::milliseconds(args.value("ms").toInt(500)));
        reply(id, textResult("slow done"));
    } else if (name == "env") {
        const QByteArray value = qgetenv(args.value("name").toString().toUtf8().constData());
        reply(id, textResult(qEnvironmentVariableIsSet(args.value("name").toString().toUtf8().constData())
                                 ? QString::fromUtf8(value)
                                 : QString("(unset)")));
    } else if (name == "cwd") {
        reply(id, textResult(QDir::currentPath()));
    } else if (name == "argv") {
        reply(id, textResult(QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(g_argv)).toJson(QJsonDocument::Compact))));
    } else if (name == "spawn") {
        const pid_t child = fork();
        if (child == 0) {
            execl("/bin/sleep", "sleep", "120", static_cast<char *>(nullptr));
            std::_Exit(127);
        }
        reply(id, textResult(QString::number(child)));
    } else if (name == "daemon") {
        int pipeFds[2];
        if (pipe(pipeFds) != 0) {
            reply(id, textResult(QStringLiteral("0")));
            return;
        }
        if (fork() == 0) {
            setsid();
            const pid_t grandchild = fork();
            if (grandchild == 0) {
                close(pipeFds[0]);
                close(pipeFds[1]);
                const int null = open("/dev/null", O_RDWR);
                for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
                execl("/bin/sleep", "sleep", "600", static_cast<char *>(nullptr));
                std::_Exit(127);
            }
            (void)!write(pipeFds[1], &grandchild, sizeof grandchild);
            std::_Exit(0);
        }
        close(pipeFds[1]);
        pid_t daemon = 0;
        (void)!read(pipeFds[0], &daemon, sizeof daemon);
        close(pipeFds[0]);
        reply(id, textResult(QString::number(daemon)));
    } else if (name == "big") {
        reply(id, textResult(QString(25000, QLatin1Char('x'))));
    } else if (name == "ask") {
        // Asks the client something and answers with what the client replied.
        writeLine(compact(QJsonObject{{"jsonrpc", "2.0"}, {"id", "srv-1"},
                                      {"method", args.value("method").toString()}, {"params", QJsonObject{}}}));
        std::string line;
        while (std::getline(std::cin, line)) {
            QJsonObject m = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
            if (m.value("id").toString() != "srv-1" || m.contains("method")) continue;
            m.remove("jsonrpc");
            m.remove("id");
            reply(id, textResult(QString::fromUtf8(compact(m))));
            return;
        }
    } else if (name == "stderr") {
        floodStderr(args.value("kib").toInt(1024));
        reply(id, textResult("flooded"));
    } else {
        writeLine(compact(QJsonObject{{"jsonrpc", "2.0"}, {"id", id},
                                      {"error", QJsonObject{{"code", -32602}, {"message", "unknown tool " + name}}}}));
    }
}

void handle(const QJsonObject &message)
{
    if (!message.contains("method")) return;  // the client's answers to our own requests
    const QString method = message.value("method").toString();
    const QJsonValue id = message.value("id");
    if (id.isUndefined()) return;  // a notification
    if (g.silent) return;
    if (g.nonJson) {
        writeRaw("this is not json {\n");
        return;
    }
    if (method == g.errorMethod) {
        beforeReply(id);
        writeLine(compact(QJsonObject{
            {"jsonrpc", "2.0"}, {"id", id},
            {"error", QJsonObject{{"code", -32601}, {"message", "Method not found"},
                                  {"data", QJsonObject{{"detail", QJsonArray{"a", 1, true}}}}}}}));
        return;
    }
    if (method == g.errorTextMethod) {
        beforeReply(id);
        writeLine(compact(QJsonObject{{"jsonrpc", "2.0"}, {"id", id}, {"error", "plain failure"}}));
        return;
    }
    if (method == g.badResultMethod) {
        beforeReply(id);
        writeLine(compact(QJsonObject{{"jsonrpc", "2.0"}, {"id", id}, {"result", QJsonArray{1, 2, 3}}}));
        return;
    }
    if (method == "initialize") {
        reply(id, QJsonObject{{"protocolVersion", "2024-11-05"},
                              {"capabilities", QJsonObject{{"tools", QJsonObject{}}}},
                              {"serverInfo", QJsonObject{{"name", "fake"}, {"version", "0"}}}});
        if (g.crashAfterInitialize) std::_Exit(3);
    } else if (method == "tools/list") {
        if (g.noToolsKey) {
            reply(id, QJsonObject{});
        } else if (!g.toolsJson.isEmpty()) {
            const QJsonArray tools = QJsonDocument::fromJson("{\"t\":" + g.toolsJson + "}").object().value("t").toArray();
            reply(id, QJsonObject{{"tools", tools}});
        } else {
            reply(id, QJsonObject{{"tools", builtInTools()}});
        }
    } else if (method == "tools/call") {
        callTool(id, message.value("params").toObject());
    } else {
        writeLine(compact(QJsonObject{{"jsonrpc", "2.0"}, {"id", id},
                                      {"error", QJsonObject{{"code", -32601}, {"message", "Method not found"}}}}));
    }
}

}  // namespace

int main(int argc, char **argv)
{
    signal(SIGCHLD, SIG_IGN);  // spawned children are reaped by the system
    QCoreApplication app(argc, argv);
    const QStringList a = app.arguments();
    g_argv = a.mid(1);
    for (int i = 1; i < a.size(); ++i) {
        const QString &o = a.at(i);
        const auto next = [&]() { return i + 1 < a.size() ? a.at(++i) : QString(); };
        if (o == "--tools") g.toolsJson = next().toUtf8();
        else if (o == "--no-tools-key") g.noToolsKey = true;
        else if (o == "--split") g.split = true;
        else if (o == "--noise") g.noise = true;
        else if (o == "--stdout-flood") g.stdoutFlood = next().toInt();
        else if (o == "--long-line") g.longLineMib = next().toInt();
        else if (o == "--stderr-flood") g.stderrFloodKib = next().toInt();
        else if (o == "--silent") g.silent = true;
        else if (o == "--non-json") g.nonJson = true;
        else if (o == "--error") g.errorMethod = next();
        else if (o == "--error-text") g.errorTextMethod = next();
        else if (o == "--bad-result") g.badResultMethod = next();
        else if (o == "--crash-after-initialize") g.crashAfterInitialize = true;
        else if (o == "--pid-file") g.pidFile = next();
    }
    if (!g.pidFile.isEmpty()) {
        QFile f(g.pidFile);
        if (f.open(QIODevice::WriteOnly)) f.write(QByteArray::number(qint64(getpid())));
    }
    if (g.stderrFloodKib > 0) floodStderr(g.stderrFloodKib);

    std::string line;
    while (std::getline(std::cin, line)) {
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(line));
        if (!doc.isObject()) continue;
        if (g_held && doc.object().contains("method") && doc.object().contains("id")) {
            reply(*g_held, textResult("held done"));
            g_held.reset();
        }
        handle(doc.object());
    }
    return 0;
}

/*
 * Holds both ends of the fake client programs, plus helpers that hunt for processes and folders.
 * On the test side, FakeClients puts a folder of links first in PATH and names a record folder;
 * child processes inherit both through the environment. On the program side, fakeCliMain reads its
 * input, appends one JSON line to the record and then plays back the answer variables, and runs()
 * parses those lines later. MarkedSleep finds detached processes by scanning /proc for a unique
 * path, so this part needs Linux.
 */
#include "support/fake_cli.h"

#include "platform/paths.h"
#include "tools/workspace_paths.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUuid>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <csignal>
#include <unistd.h>

// POSIX leaves it to the program to declare this variable.
extern char **environ;

namespace qv::test {

namespace {

std::string jsonString(const std::string &s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

std::string upper(const char *name)
{
    std::string s = name;
    // The cast matters because toupper is undefined for negative char values.
    for (char &c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

const char *var(const std::string &name) { return std::getenv(name.c_str()); }

}  // namespace

int fakeCliMain(const char *name, int argc, char **argv, std::string *stdinText)
{
    // Reads to end of file, so the program blocks here until its caller closes standard input.
    std::string input(std::istreambuf_iterator<char>(std::cin), {});
    if (stdinText) *stdinText = input;
    // Recording comes before the output and the sleep, so a run that is killed while it sleeps is
    // already on record. Without the variable nothing is recorded, but the answer is still given.
    if (const char *dir = var("FAKE_RECORD_DIR")) {
        std::string line = "{\"args\":[";
        for (int i = 1; i < argc; ++i) line += (i > 1 ? "," : "") + jsonString(argv[i]);
        line += "],\"stdin\":" + jsonString(input);
        char cwd[4096] = {};
        if (!::getcwd(cwd, sizeof cwd)) cwd[0] = 0;
        line += ",\"cwd\":" + jsonString(cwd) + ",\"env\":{";
        bool first = true;
        for (char **e = environ; *e; ++e) {
            const std::string entry = *e;
            // Split at the first '=', since a value may contain more of them.
            const auto eq = entry.find('=');
            if (eq == std::string::npos) continue;
            line += (first ? "" : ",") + jsonString(entry.substr(0, eq)) + ":" + jsonString(entry.substr(eq + 1));
            first = false;
        }
        line += "}}\n";
        const std::string path = std::string(dir) + "/" + name + ".jsonl";
        if (FILE *f = std::fopen(path.c_str(), "a")) {
            std::fputs(line.c_str(), f);
            std::fclose(f);
        }
    }
    const std::string prefix = "FAKE_" + upper(name) + "_";
    if (const char *out = var(prefix + "STDOUT")) std::fputs(out, stdout);
    if (const char *err = var(prefix + "STDERR")) std::fputs(err, stderr);
    // Flushed before the sleep, so a caller reading a pipe sees the output while the program still
    // runs.
    std::fflush(stdout);
    std::fflush(stderr);
    if (const char *ms = var(prefix + "SLEEP_MS")) std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
    const char *code = var(prefix + "EXIT");
    return code ? std::atoi(code) : 0;
}

namespace {

// Whether the tools would excuse any path in `folder` as temporary (their rule,
// not QDir::tempPath(): /tmp and /var/tmp are open to them whatever TMPDIR says),
// or it lies under this process's temporary folder.
bool temporaryForTheTools(const QString &folder)
{
    // canonicalPath() is empty for a folder that does not exist, and the check is then skipped.
    // The added slash keeps /tmpfoo from counting as inside /tmp.
    const QString temp = QDir(QDir::tempPath()).canonicalPath();
    if (!temp.isEmpty() && (folder == temp || folder.startsWith(temp + QLatin1Char('/')))) return true;
    return inTemp(folder + QStringLiteral("/x"), hostPathStyle());
}

// Whether a folder can hold a test workspace: a folder can be made in it, and a
// program written there runs (some tests start fake programs from their workspace).
bool canHoldWorkspaces(const QString &folder)
{
    QTemporaryDir probe(folder + QStringLiteral("/qv-probe-XXXXXX"));
    if (!probe.isValid()) return false;
    QFile script(probe.filePath(QStringLiteral("probe")));
    if (!script.open(QIODevice::WriteOnly) || script.write("#!/bin/sh\nexit 0\n") < 0) return false;
    // Closing writes out the buffered script before it is run.
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // execute() returns a negative value when the program can't start or crashes, as on a mount
    // that forbids execution, so only a clean exit with 0 passes.
    return QProcess::execute(script.fileName(), {}) == 0;
}

}  // namespace

QString nonTempFolder()
{
    // Chosen once per process: the probing is not repeated, and later changes to HOME or the
    // current folder have no effect.
    static const QString chosen = [] {
        const QStringList candidates{QDir(QStringLiteral(QV_TEST_BIN_DIR "/../..")).canonicalPath(),
                                     QDir::homePath(), qEnvironmentVariable("XDG_RUNTIME_DIR"),
                                     QStringLiteral("/dev/shm"), QDir::currentPath()};
        for (const QString &c : candidates) {
            if (c.isEmpty()) continue;
            const QString real = QDir(c).canonicalPath();
            if (real.isEmpty() || real == QLatin1String("/") || temporaryForTheTools(real)) continue;
            if (canHoldWorkspaces(real)) return real;
        }
        return QString();
    }();
    return chosen;
}

bool processAlive(qint64 pid)
{
    if (pid <= 0) return false;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return false;
    const QByteArray text = stat.readAll();
    // The program name stands in parentheses and may itself contain spaces or ')', so the state
    // letter is looked up from the last one. In "42 (a) b) S 1" that is index 8, and index 10
    // holds 'S'.
    const qsizetype close = text.lastIndexOf(')');
    return close >= 0 && close + 2 < text.size() && text.at(close + 2) != 'Z';
}

qint64 pidFromFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return 0;
    // Text that is not a number also gives 0, which processAlive() reports as not running.
    return f.readAll().trimmed().toLongLong();
}

MarkedSleep::MarkedSleep()
{
    const QString sleep = QStandardPaths::findExecutable(QStringLiteral("sleep"));
    const QString path = m_dir.filePath(QStringLiteral("qv-marked-%1").arg(QCoreApplication::applicationPid()) +
                                        QUuid::createUuid().toString(QUuid::Id128));
    // m_path is set only when every step worked, so an empty path is what isValid() reports as
    // failure.
    if (m_dir.isValid() && !sleep.isEmpty() && QFile::copy(sleep, path) &&
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        m_path = path;
}

MarkedSleep::~MarkedSleep()
{
    // Runs before m_dir is destroyed and removes the program file.
    for (const qint64 pid : running()) ::kill(pid_t(pid), SIGKILL);
}

QList<qint64> MarkedSleep::running() const
{
    QList<qint64> found;
    // This check is vital: an empty mark is contained in any command line, and the destructor
    // would then kill unrelated processes.
    if (m_path.isEmpty()) return found;
    const QByteArray mark = QFile::encodeName(m_path);
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &name : entries) {
        bool number = false;
        const qint64 pid = name.toLongLong(&number);
        if (!number || pid == QCoreApplication::applicationPid()) continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        // Any process with the path among its arguments matches, including a shell that was merely
        // handed it.
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains(mark) && processAlive(pid)) found << pid;
    }
    return found;
}

QList<QPair<QString, QString>> MarkedSleep::detachingCommands(const QString &pidFile) const
{
    // Started through sh, which writes its pid and then becomes the marked sleep.
    const QString detached = QStringLiteral("sh -c 'echo $$ > \"%1\"; exec \"$0\" 600' \"%2\"").arg(pidFile, m_path);
    // Gives up after 400 rounds of 0.05 s, about 20 seconds, and lets the command go on. Testing
    // for a non-empty file avoids stopping between its creation and the writing of the pid.
    const QString waitForIt = QStringLiteral("i=0; while [ ! -s \"%1\" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done; ")
                                  .arg(pidFile);
    // Both commands start two sleeps, and only the first one's pid is written; exec keeps that pid
    // valid for the sleep itself. The redirections keep the sleeps from holding the caller's
    // output pipes open. In the second command the echo must come before exec, because nothing
    // after exec would run.
    return {
        {QStringLiteral("a subshell's, with an empty environment"),
         QStringLiteral("( env -i setsid %1 < /dev/null > /dev/null 2>&1 & ); ").arg(detached) + waitForIt +
             QStringLiteral("( env -i setsid \"%1\" 600 < /dev/null > /dev/null 2>&1 & ); echo started").arg(m_path)},
        {QStringLiteral("forked off in a session of its own, the starting shell replaced"),
         QStringLiteral("setsid -f env -u QV_CALL_TREE %1 < /dev/null > /dev/null 2>&1; ").arg(detached) + waitForIt +
             QStringLiteral("echo started; exec env -u QV_CALL_TREE setsid -f \"%1\" 600 < /dev/null > /dev/null 2>&1")
                 .arg(m_path)},
    };
}

FakeClients::FakeClients()
{
    m_oldPath = qgetenv("PATH");
    qputenv("PATH", m_bin.path().toUtf8() + ':' + m_oldPath);
    qputenv("FAKE_RECORD_DIR", m_record.path().toUtf8());
}

FakeClients::~FakeClients()
{
    // The record variable is removed, not restored, so two of these objects should not overlap in
    // time.
    qputenv("PATH", m_oldPath);
    qunsetenv("FAKE_RECORD_DIR");
}

void FakeClients::add(const QString &name, const QString &fake)
{
    // The record file and answer variables follow the name the program passes to fakeCliMain(),
    // not the name of this link.
    QFile::link(QStringLiteral(QV_TEST_BIN_DIR "/fake_") + fake, QDir(m_bin.path()).filePath(name));
}

QList<QJsonObject> FakeClients::runs(const QString &name) const
{
    QList<QJsonObject> out;
    QFile f(QDir(m_record.path()).filePath(name + QStringLiteral(".jsonl")));
    // No file means the program has not recorded a run, which gives an empty list.
    if (!f.open(QIODevice::ReadOnly)) return out;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (!line.trimmed().isEmpty()) out.append(QJsonDocument::fromJson(line).object());
    }
    return out;
}

void FakeClients::answer(const QString &name, const QString &what, const QByteArray &value)
{
    // Changes this process's own environment, so it affects programs started afterwards. With
    // "sqlcmd", "EXIT" and "3" it sets FAKE_SQLCMD_EXIT, and the next such run exits with 3. The
    // value outlives the FakeClients object until clearAnswers() removes it.
    qputenv(QStringLiteral("FAKE_%1_%2").arg(name.toUpper(), what).toUtf8().constData(), value);
}

void FakeClients::clearAnswers(const QString &name)
{
    // These are the suffixes fakeCliMain() reads; one added there belongs here too.
    for (const char *what : {"STDOUT", "STDERR", "EXIT", "SLEEP_MS"})
        qunsetenv(QStringLiteral("FAKE_%1_%2").arg(name.toUpper(), QString::fromLatin1(what)).toUtf8().constData());
}

}  // namespace qv::test

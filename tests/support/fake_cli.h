#pragma once
// Fake command-line clients for the tests (mongosh, sqlcmd, sqlplus, mysql,
// PowerShell, sudo): each records its arguments, environment, working folder and
// standard input, and answers as the test tells it through the environment.
//
// Record: FAKE_RECORD_DIR/<name>.jsonl, one JSON object per run with "args",
// "stdin", "cwd" and "env". Answer: FAKE_<NAME>_STDOUT and FAKE_<NAME>_STDERR are
// written, FAKE_<NAME>_SLEEP_MS is slept, FAKE_<NAME>_EXIT is the exit code.

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QTemporaryDir>

#include <string>

namespace qv::test {

// What a fake program does, shared by all of them. `stdinText` receives what was read.
int fakeCliMain(const char *name, int argc, char **argv, std::string *stdinText = nullptr);

// Whether a process still runs (a zombie counts as gone).
bool processAlive(qint64 pid);
// The pid written in a file (0 when there is none).
qint64 pidFromFile(const QString &path);

// A copy of sleep under a name no other process carries: whatever a test starts
// with it can be found by its command line, wherever it went and whatever it did
// to its environment. Whatever still runs under the name is killed at the end.
class MarkedSleep {
public:
    MarkedSleep();
    ~MarkedSleep();
    MarkedSleep(const MarkedSleep &) = delete;
    MarkedSleep &operator=(const MarkedSleep &) = delete;

    bool isValid() const { return !m_path.isEmpty(); }
    // The program, to be started as "<path> <seconds>".
    QString path() const { return m_path; }
    // The processes that run now with the name in their command line.
    QList<qint64> running() const;
    // Shell commands (POSIX sh) that leave it running, detached from whoever started
    // them in the ways a program can: a session of its own, an emptied environment,
    // the starting shell replaced. Each first writes the pid of one such process to
    // `pidFile` and waits until it is there. Pairs of (what it does, command).
    QList<QPair<QString, QString>> detachingCommands(const QString &pidFile) const;

private:
    QTemporaryDir m_dir;
    QString m_path;
};

// A folder for test workspaces that lies outside every folder the tools treat as
// temporary (where the confinement rule would excuse any path): the build's
// checkout, else HOME, else XDG_RUNTIME_DIR, else /dev/shm, else the current
// folder, the first where a workspace can be made and a program in it runs. Empty
// when there is none; a test that needs it then skips with
// QV_SKIP_WITHOUT_NON_TEMP_FOLDER().
QString nonTempFolder();
#define QV_SKIP_WITHOUT_NON_TEMP_FOLDER()                                                               \
    do {                                                                                                \
        if (::qv::test::nonTempFolder().isEmpty())                                                      \
            QSKIP("no folder outside the temporary folders can hold a workspace here (the checkout, "   \
                  "HOME, XDG_RUNTIME_DIR, /dev/shm and the current folder are all temporary or closed)"); \
    } while (false)

// A folder of links named after the real clients, put in front of PATH for the
// life of the object, with a record folder; the previous PATH comes back after.
class FakeClients {
public:
    FakeClients();
    ~FakeClients();
    FakeClients(const FakeClients &) = delete;
    FakeClients &operator=(const FakeClients &) = delete;

    // Links `name` (as the tools call it) to the fake program fake_<fake>.
    void add(const QString &name, const QString &fake);
    QString binDir() const { return m_bin.path(); }
    // Every recorded run of a program, oldest first.
    QList<QJsonObject> runs(const QString &name) const;
    // Sets one answer variable, FAKE_<NAME>_<WHAT>.
    static void answer(const QString &name, const QString &what, const QByteArray &value);
    static void clearAnswers(const QString &name);

private:
    QTemporaryDir m_bin;
    QTemporaryDir m_record;
    QByteArray m_oldPath;
};

}  // namespace qv::test

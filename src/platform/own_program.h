#pragma once
// A program the client starts for itself, outside every tool call: an MCP server,
// the recorder, the system's opener. It starts in the client's own working folder
// (clientWorkFolder, PWD too), in a session of its own, and is never taken for
// something a call left.
//
// Linux: it runs below a holder of its own, the client's helper qv-call-reaper in
// its holding form (src/platform/call_reaper.c). The holder leads the program's
// session, is the child subreaper of everything below it and stays until all of it
// has ended, so what the program leaves behind (a daemon's double fork) never comes
// to this process, which ends what comes to it from the calls whose reapers were
// killed (process_tree.h). The holder itself is a child this process records as its
// own (recordOwnChild). It reports the program's start and end on a pipe: this
// object's state, process id, exit and signals are the program's own, while io()
// (the process object, the holder's) carries the program's standard streams.
// Without the helper, and outside Linux, the program is started directly
// (prepareOwnProgram) and this object relays the process object's own state.

#include <QCoroTask>
#include <QObject>
#include <QProcess>
#include <QString>

#include <optional>

class QSocketNotifier;

namespace qv {

class OwnProgram : public QObject {
    Q_OBJECT
public:
    explicit OwnProgram(QObject *parent = nullptr);
    // What still runs (the program, or its holder with what the program left) is
    // let run: its process object is kept, its channels closed, until it has ended.
    ~OwnProgram() override;
    OwnProgram(const OwnProgram &) = delete;
    OwnProgram &operator=(const OwnProgram &) = delete;

    // Set the program (a path), its arguments, environment and channels here before
    // start(), and read and write the program's standard streams through it. Its
    // state and signals are those of whatever holds the program: the program's own
    // are this object's.
    QProcess *io() const { return m_process; }

    void start(QIODevice::OpenMode mode = QIODevice::ReadWrite);

    // The program's: Starting until it runs or could not be started.
    QProcess::ProcessState state() const { return m_state; }
    qint64 processId() const { return m_pid; }  // once it has started
    bool failedToStart() const { return m_failed; }
    QString errorString() const { return m_error; }
    int exitCode() const { return m_exitCode; }
    QProcess::ExitStatus exitStatus() const { return m_exitStatus; }

    // Signals the program and what it started in its process group: the polite
    // signal, or (terminate false) the one that cannot be ignored. What it left
    // elsewhere stays with its holder. Safe once the program has ended.
    void signalGroup(bool terminate);

    // Blocks until the program has ended, at most ms (for a destructor).
    bool waitForEnded(int ms);

Q_SIGNALS:
    void started();
    void failed();  // it could not be started: errorString() says why
    void finished(int exitCode, QProcess::ExitStatus status);

private:
    void fail(const QString &error);
    void finish(int status);
    void readReports();
    void holderFinished();

    QProcess *m_process;
    QProcess::ProcessState m_state = QProcess::NotRunning;
    qint64 m_pid = 0;
    qint64 m_holderPid = 0;
    bool m_held = false;  // below a holder
    bool m_failed = false;
    QString m_error;
    int m_exitCode = -1;
    QProcess::ExitStatus m_exitStatus = QProcess::NormalExit;
    // The holder said the program ended and that it ends itself at once: the end is
    // told when the holder's process object has read the last output.
    std::optional<int> m_endedStatus;
    int m_report = -1;
    QSocketNotifier *m_reportNotifier = nullptr;
};

// Stops the program and what it started in its group: the polite signal, then after
// graceMs the hard one; completes once the program has ended.
QCoro::Task<void> stopOwnProgram(OwnProgram *program, int graceMs = 2000);

// Waits until the program has left the Starting state (it runs, or it could not be
// started), or ms pass.
QCoro::Task<void> waitOwnProgramStarted(OwnProgram *program, int ms);

}  // namespace qv

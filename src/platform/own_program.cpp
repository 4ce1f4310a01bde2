#include "platform/own_program.h"

#include "platform/client_helpers.h"
#include "platform/process_tree.h"
#include "platform/programs.h"
#include "platform/wake_watch.h"

#include <QDeadlineTimer>
#include <QPointer>
#include <QSocketNotifier>

#include <memory>

#ifdef Q_OS_LINUX
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace qv {

namespace {

#ifdef Q_OS_LINUX
// One record of the holder's report (holdReport in src/platform/call_reaper.c).
struct HoldReport {
    int kind;   // 'S' started (value: its pid), 'F' failed to start (errno), 'E' ended (wait status)
    int value;
    int more;   // 'E': something the program left still lives below the holder
};

// The holder's request to kill the program's group (the reaper's signal to end its call).
constexpr int kKillGroupSignal = SIGUSR1;

// Has the process object read what is waiting on the program's output channels.
void readWaitingOutput(QProcess *process)
{
    const QProcess::ProcessChannel before = process->readChannel();
    for (const QProcess::ProcessChannel channel : {QProcess::StandardOutput, QProcess::StandardError}) {
        process->setCurrentReadChannel(channel);
        // Bounded: something the program left may go on writing.
        for (int i = 0; i < 16 && process->waitForReadyRead(0); ++i) {
        }
    }
    process->setCurrentReadChannel(before);
}
#endif

}  // namespace

OwnProgram::OwnProgram(QObject *parent) : QObject(parent), m_process(new QProcess(this)) {}

OwnProgram::~OwnProgram()
{
#ifdef Q_OS_LINUX
    delete m_reportNotifier;
    if (m_report >= 0) ::close(m_report);
#endif
    if (m_process->state() != QProcess::NotRunning) {
        // Its process object's end would kill what it runs (the holder, which would
        // then hand what it holds on to this process) and wait for it: it is kept
        // until that ends by itself.
        m_process->disconnect(this);
        m_process->setParent(nullptr);
        m_process->closeWriteChannel();
        m_process->closeReadChannel(QProcess::StandardOutput);
        m_process->closeReadChannel(QProcess::StandardError);
        QObject::connect(m_process, &QProcess::finished, m_process, &QObject::deleteLater);
    }
}

void OwnProgram::start(QIODevice::OpenMode mode)
{
    m_state = QProcess::Starting;
    QObject::connect(m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart) fail(m_process->errorString());
    });
    prepareOwnProgram(*m_process);
#ifdef Q_OS_LINUX
    const ClientHelperPath holder = findClientHelper(ClientHelper::CallReaper);
    QString program = m_process->program();
    if (holder.found() && !program.contains(QLatin1Char('/'))) {
        // The holder starts it by its path: a bare name is looked up on PATH only.
        const std::optional<QString> found = findProgram(program);
        if (!found) {
            fail(QStringLiteral("%1 was not found on PATH").arg(program));
            return;
        }
        program = *found;
    }
    int report[2] = {-1, -1};
    if (holder.found() && ::pipe2(report, O_CLOEXEC) == 0) {
        m_held = true;
        m_report = report[0];
        m_process->setArguments(QStringList{QStringLiteral("--hold"), QString::number(report[1]), program} +
                                m_process->arguments());
        m_process->setProgram(holder.path);
        // Runs in the child between fork and exec: a new session, which the holder
        // leads, and the report pipe kept open across its start in this child only.
        m_process->setChildProcessModifier([write = report[1]] {
            ::setsid();
            ::fcntl(write, F_SETFD, 0);
        });
        QObject::connect(m_process, &QProcess::finished, this, [this] { holderFinished(); });
        m_process->start(mode);
        recordOwnChild(*m_process);
        ::close(report[1]);
        m_holderPid = m_process->processId();
        ::fcntl(m_report, F_SETFL, O_NONBLOCK);
        m_reportNotifier = new QSocketNotifier(qintptr(m_report), QSocketNotifier::Read, this);
        QObject::connect(m_reportNotifier, &QSocketNotifier::activated, this, [this] { readReports(); });
        return;
    }
#endif
    // Started directly: the process object's state is the program's.
    QObject::connect(m_process, &QProcess::started, this, [this] {
        m_pid = m_process->processId();
        m_state = QProcess::Running;
        Q_EMIT started();
    });
    QObject::connect(m_process, &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) {
        if (m_state == QProcess::NotRunning) return;
        m_state = QProcess::NotRunning;
        m_exitCode = code;
        m_exitStatus = status;
        Q_EMIT finished(code, status);
    });
    m_process->start(mode);
    recordOwnChild(*m_process);
}

void OwnProgram::fail(const QString &error)
{
    if (m_state != QProcess::Starting) return;
    m_state = QProcess::NotRunning;
    m_failed = true;
    m_error = error;
    Q_EMIT failed();
}

void OwnProgram::finish(int status)
{
    if (m_state == QProcess::NotRunning) return;
    m_state = QProcess::NotRunning;
#ifdef Q_OS_LINUX
    const bool crashed = WIFSIGNALED(status);
    m_exitCode = crashed ? WTERMSIG(status) : WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    m_exitStatus = crashed || !WIFEXITED(status) ? QProcess::CrashExit : QProcess::NormalExit;
#else
    Q_UNUSED(status);
#endif
    Q_EMIT finished(m_exitCode, m_exitStatus);
}

void OwnProgram::readReports()
{
#ifdef Q_OS_LINUX
    if (m_report < 0) return;
    const QPointer<OwnProgram> self(this);
    for (;;) {
        HoldReport r{};
        const ssize_t n = ::read(m_report, &r, sizeof r);
        if (n < 0 && errno == EINTR) continue;
        if (n != ssize_t(sizeof r)) {
            // Nothing more now, or ever (the holder is gone).
            if (n == 0 && m_reportNotifier) m_reportNotifier->setEnabled(false);
            return;
        }
        if (r.kind == 'S' && m_state == QProcess::Starting) {
            m_pid = r.value;
            m_state = QProcess::Running;
            Q_EMIT started();
        } else if (r.kind == 'F') {
            fail(QStringLiteral("execve: %1").arg(QString::fromLocal8Bit(std::strerror(r.value))));
        } else if (r.kind == 'E') {
            if (!r.more) {
                // The holder ends too: its process object reads the program's last
                // output before it says so.
                m_endedStatus = r.value;
                continue;
            }
            // What the program left still runs and keeps the holder: what the
            // program wrote before it ended is read now.
            readWaitingOutput(m_process);
            if (!self) return;
            finish(r.value);
        }
        if (!self) return;
    }
#endif
}

void OwnProgram::holderFinished()
{
    readReports();
    if (m_state == QProcess::Starting) {
        fail(QStringLiteral("the program's holder ended before the program started"));
        return;
    }
    if (m_endedStatus) {
        finish(*m_endedStatus);
        return;
    }
    // The holder was killed, and said nothing of the program's end.
    if (m_state == QProcess::Running) {
        m_state = QProcess::NotRunning;
        m_exitCode = -1;
        m_exitStatus = QProcess::CrashExit;
        Q_EMIT finished(m_exitCode, m_exitStatus);
    }
}

void OwnProgram::signalGroup(bool terminate)
{
#ifdef Q_OS_LINUX
    if (m_held) {
        if (m_holderPid > 0 && m_process->state() != QProcess::NotRunning) {
            // The holder takes both and passes them on to the program's group.
            ::kill(pid_t(m_holderPid), terminate ? SIGTERM : kKillGroupSignal);
        } else if (m_pid > 0) {
            ::kill(-pid_t(m_pid), terminate ? SIGTERM : SIGKILL);
        }
        return;
    }
#endif
    signalTree(m_pid > 0 ? m_pid : m_process->processId(), terminate);
}

bool OwnProgram::waitForEnded(int ms)
{
    const QDeadlineTimer deadline(ms);
#ifdef Q_OS_LINUX
    const QPointer<OwnProgram> self(this);
    while (m_held && m_state != QProcess::NotRunning) {
        readReports();
        if (!self) return true;
        if (m_state == QProcess::NotRunning) break;
        if (m_endedStatus || m_process->state() == QProcess::NotRunning) {
            m_process->waitForFinished(int(deadline.remainingTime()));
            if (!self) return true;
            holderFinished();
            break;
        }
        pollfd ready{m_report, POLLIN, 0};
        const int n = ::poll(&ready, 1, int(deadline.remainingTime()));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return false;
        if (n < 0 || ((ready.revents & (POLLHUP | POLLERR)) && !(ready.revents & POLLIN))) {
            // The holder is gone.
            m_process->waitForFinished(int(deadline.remainingTime()));
            if (!self) return true;
            holderFinished();
            break;
        }
    }
#endif
    if (m_state != QProcess::NotRunning) m_process->waitForFinished(int(deadline.remainingTime()));
    return m_state == QProcess::NotRunning;
}

QCoro::Task<void> stopOwnProgram(OwnProgram *program, int graceMs)
{
    QPointer<OwnProgram> guard(program);
    if (!guard || guard->state() == QProcess::NotRunning) co_return;
    auto watch = std::make_unique<WakeWatch>();
    watch->wakeOn(program, &OwnProgram::finished);
    watch->wakeOn(program, &OwnProgram::failed);
    watch->wakeOn(program, &QObject::destroyed);
    const auto ended = [guard] { return !guard || guard->state() == QProcess::NotRunning; };
    guard->signalGroup(true);
    co_await watch->until(graceMs, ended);
    if (!guard) co_return;
    guard->signalGroup(false);
    co_await watch->until(10000, ended);
}

QCoro::Task<void> waitOwnProgramStarted(OwnProgram *program, int ms)
{
    QPointer<OwnProgram> guard(program);
    if (!guard || guard->state() != QProcess::Starting) co_return;
    auto watch = std::make_unique<WakeWatch>();
    watch->wakeOn(program, &OwnProgram::started);
    watch->wakeOn(program, &OwnProgram::failed);
    watch->wakeOn(program, &OwnProgram::finished);
    // Named first: g++ 12 can free the captures of a lambda given as a temporary inside co_await.
    const auto left = [guard] { return !guard || guard->state() != QProcess::Starting; };
    co_await watch->until(ms, left);
}

}  // namespace qv

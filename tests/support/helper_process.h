#pragma once
// Helper programs a test starts (a display server, a clipboard owner) end with the
// test process, also when it crashes or is killed: they are started so that the
// system stops them once their parent is gone.

#include <QProcess>

#ifdef Q_OS_LINUX
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>
#endif

namespace qv::test {

// Call before start().
inline void endWithThisProcess(QProcess &process)
{
#ifdef Q_OS_LINUX
    const pid_t parent = ::getpid();
    process.setChildProcessModifier([parent] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have gone between the fork and the line above.
        if (::getppid() != parent) ::_exit(127);
    });
#else
    Q_UNUSED(process);
#endif
}

}  // namespace qv::test

#pragma once
// A HOME of the test's own for the shells it starts. The shell tools run a login
// bash, which runs the login profile of HOME: the machine's own would set up
// whatever its owner installed (a version manager's rehash takes seconds on a busy
// machine, and waits a minute for a lock that a shell killed during it left), so a
// test's shells would depend on the machine. While an OwnShellHome lives, HOME is
// an empty folder (a test may write a profile into it) and the variables that make
// bash read a start-up file besides the profile (BASH_ENV, ENV) are unset.
// Make one a member of the test object, so it is in place before the first test.

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <optional>

namespace qv::test {

class OwnShellHome {
public:
    OwnShellHome();
    ~OwnShellHome();
    OwnShellHome(const OwnShellHome &) = delete;
    OwnShellHome &operator=(const OwnShellHome &) = delete;

    QString path() const { return m_dir.path(); }
    // Writes the folder's .bash_profile (the login shell's start-up file).
    bool setProfile(const QByteArray &text) const;

private:
    QTemporaryDir m_dir;
    std::optional<QByteArray> m_home, m_bashEnv, m_env;
};

}  // namespace qv::test

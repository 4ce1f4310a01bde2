/*
 * Gives shells started meanwhile a HOME of their own and no BASH_ENV or ENV startup file, then
 * puts the process's former values back.
 */
#include "support/shell_home.h"

#include <QDir>
#include <QFile>

namespace qv::test {

namespace {

std::optional<QByteArray> take(const char *name)
{
    // Unset and empty stay apart: an unset variable must be removed again, not put back as empty.
    if (!qEnvironmentVariableIsSet(name)) return std::nullopt;
    return qgetenv(name);
}

void restore(const char *name, const std::optional<QByteArray> &value)
{
    if (value)
        qputenv(name, *value);
    else
        qunsetenv(name);
}

}  // namespace

OwnShellHome::OwnShellHome() : m_home(take("HOME")), m_bashEnv(take("BASH_ENV")), m_env(take("ENV"))
{
    qputenv("HOME", QFile::encodeName(m_dir.path()));
    qunsetenv("BASH_ENV");
    qunsetenv("ENV");
}

OwnShellHome::~OwnShellHome()
{
    restore("HOME", m_home);
    restore("BASH_ENV", m_bashEnv);
    restore("ENV", m_env);
}

bool OwnShellHome::setProfile(const QByteArray &text) const
{
    // Truncate makes a second call replace the former profile.
    QFile profile(QDir(m_dir.path()).filePath(QStringLiteral(".bash_profile")));
    return profile.open(QIODevice::WriteOnly | QIODevice::Truncate) && profile.write(text) == text.size();
}

}  // namespace qv::test

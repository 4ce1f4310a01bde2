#pragma once
// Saving and starting a downloaded client installer.
//
// The installer is written as a new file into a folder of its own that only this
// user can reach, inside the client's own application-data folder (never in the
// temporary folder, which every tool may write), and flushed to disk. On Windows the system's installer program is started by its
// full path from the system folder; elsewhere nothing is started: the user runs
// the saved file.

#include <QByteArray>
#include <QString>

class QIODevice;

#include <stdexcept>

namespace qv {

class InstallerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Writes `bytes` as a new file named `fileName` (a plain file name) in a new
// private folder under "updates" in the client's application-data folder; returns
// its full path.
// Throws InstallerError with a readable text on failure.
QString savePrivateInstaller(const QString &fileName, const QByteArray &bytes);
// The same with what `source` gives from where it stands to its end, a piece at a time.
QString savePrivateInstaller(const QString &fileName, QIODevice &source);

// True where a saved installer is started by the client (Windows).
bool startsInstallers();

// Starts the installer at `path` without waiting for it ("msiexec" "/i" path on
// Windows). Throws InstallerError when it cannot be started or where this
// platform does not start installers.
void startInstaller(const QString &path);

}  // namespace qv

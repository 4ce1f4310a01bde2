#pragma once
// Opening a file or a web address with the program the operating system associates
// with it, the target handed over as one argument that no command interpreter parses.
// Programs are never launched this way: isExecutableKind() tells the files that would
// run (they are shown in their folder instead, never opened).

#include "platform/paths.h"

#include <QCoroTask>
#include <QString>

#include <memory>

namespace qv {

// Windows: the extensions of programs, installers, scripts, shortcuts and disk
// images (exe, com, pif, msi, jar, bat, ps1, vbs, vbe, wsh, hta, chm, lnk, url, scf,
// appref-ms, settingcontent-ms, iso, vhd and the like; any case). POSIX: a file
// with an execute bit, and the names ending in .desktop, .sh or .AppImage. The
// Windows list holds on POSIX too (a .jar runs there as well).
bool isExecutableKind(const QString &path, PathStyle style);

class SystemOpener {
public:
    virtual ~SystemOpener() = default;
    // True when the target was handed to the system and the launch reported success,
    // or reported nothing within kLaunchWaitMs; false when it failed or could not start.
    virtual QCoro::Task<bool> open(QString target) = 0;
    // Shows the folder that holds the file (the file selected where the system can).
    virtual QCoro::Task<bool> showInFolder(QString path) = 0;

    static constexpr int kLaunchWaitMs = 4000;
};

// The opener of this platform: ShellExecute on Windows, xdg-open elsewhere (open on macOS).
std::unique_ptr<SystemOpener> makeSystemOpener();

}  // namespace qv

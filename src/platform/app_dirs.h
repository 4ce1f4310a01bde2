#pragma once
// The client's own folder for its files (the call journal, the error-report spool).
//
// Windows: the value of APPDATA, else of LOCALAPPDATA, followed by "\Quorvane".
// Elsewhere the same variables are honoured when set (joined with "/"); when neither
// is set, the standard per-user data folder (on Linux ~/.local/share) + "/Quorvane".

#include "platform/paths.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace qv {

// The folder, or none when there is none. The folder is not created here.
std::optional<QString> appSupportDir();

// `name` inside the folder, joined with the host's separator; none without a folder.
std::optional<QString> appSupportFile(const QString &name);

// The folder of the user's settings file (the INI the preference store writes):
// on Windows the same as appSupportDir(), elsewhere the standard per-user
// configuration folder (on Linux ~/.config) + "/Quorvane". None when unknown.
std::optional<QString> appConfigDir();

// The working folder of the programs the client starts for itself (MCP servers,
// the recorder, the clipboard and open programs, its probes): "work" in the
// application-data folder, made for this user alone, and so never one a tool can
// write (the data folder is the client's own, wherever it lies). It holds an empty
// node_modules folder: the package runners (npx and the like) take the nearest
// folder upward holding one for the project whose programs they run, and so never
// look further up, into a workspace that holds the data folder (the home folder).
// Made when missing; "/" when it cannot be had (never the client's current folder).
QString clientWorkFolder();

// The client's own folders, which no tool may reach: the application-data folder
// (journal, history, error reports) and the settings folder, each once.
QStringList clientOwnFolders();

// The rule itself, for both styles: the first non-empty of appData and localAppData
// joined to "Quorvane" by the style's separator; else `standardDataDir` (when
// non-empty) joined the same way; else none.
std::optional<QString> appSupportDirFrom(const QString &appData, const QString &localAppData,
                                         const QString &standardDataDir, PathStyle style);

}  // namespace qv

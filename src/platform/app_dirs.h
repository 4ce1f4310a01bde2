#pragma once
// The client's own folder for its files (the call journal, the error-report spool).
//
// Windows: the value of APPDATA, else of LOCALAPPDATA, followed by "\Quorvane".
// Elsewhere the same variables are honoured when set (joined with "/"); when neither
// is set, the standard per-user data folder (on Linux ~/.local/share) + "/Quorvane".

#include "platform/paths.h"

#include <QString>

#include <optional>

namespace qv {

// The folder, or none when there is none. The folder is not created here.
std::optional<QString> appSupportDir();

// `name` inside the folder, joined with the host's separator; none without a folder.
std::optional<QString> appSupportFile(const QString &name);

// The rule itself, for both styles: the first non-empty of appData and localAppData
// joined to "Quorvane" by the style's separator; else `standardDataDir` (when
// non-empty) joined the same way; else none.
std::optional<QString> appSupportDirFrom(const QString &appData, const QString &localAppData,
                                         const QString &standardDataDir, PathStyle style);

}  // namespace qv

#pragma once
// Links to files that the appliance serves under its artifact path: whether a
// link is one, the request path it turns into, a safe local file name for it,
// and all such links of an answer.

#include <QList>
#include <QString>

#include <optional>

namespace qv {

inline const QString kArtifactMarker = QStringLiteral("/api/artifacts/");

struct ArtifactEntry {
    QString href;  // the link target as written
    QString name;  // its safe file name
    bool operator==(const ArtifactEntry &) const = default;
};

bool isArtifactHref(const QString &href);

// The part of the target from the first "/api/artifacts/" on, with the path
// percent-decoded, its dot segments removed and encoded again, the query kept
// and the fragment dropped. None when the path no longer starts with the marker
// (a "../" that climbs out of it). A target without the marker is returned
// unchanged.
std::optional<QString> artifactRequestPath(const QString &href);

// A file name without folders, unsafe characters, direction controls, a name
// that Windows reserves or the name of a shell or session start-up file (those
// two get a leading "_"); never empty ("document" when nothing usable remains).
QString artifactFileName(const QString &href, const QString &label);

// A path where a file runs at the next sign-in or start of a shell: a start-up
// file (.bashrc, .profile, .zshrc, .xsessionrc, ...) or anything in a session's
// autostart folder (.config/autostart, /etc/xdg/autostart). Both separators count.
bool isStartupPath(const QString &path);

QList<ArtifactEntry> scanArtifactLinks(const QString &answer);

}  // namespace qv

/*
 * Carries out one tap as a coroutine that speaks and acts only through the ports it is given. An
 * artifact href passes, in this order, the workspace check, the startup-path check, the download
 * if the name is not on disk yet, and the choice between showing the folder and opening the file;
 * a step that ends the run early says why first. A web href skips all that and goes straight to
 * the opener. The parameters are taken by value, so they stay alive in the coroutine across each
 * co_await.
 */
#include "ui/chat/open_link.h"

#include "i18n/tr.h"
#include "platform/anchored_fs.h"
#include "platform/os_opener.h"
#include "platform/paths.h"
#include "present/artifact_link.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace qv {

namespace {

void sayKey(const LinkPorts &ports, const char *key, const TrArgs &args)
{
    if (ports.say) ports.say(qv::tr(QString::fromLatin1(key), args));
}

// Writes a new file in the folder from what the source gives, a piece at a time,
// through the same folder walk as every file tool (no link followed, nothing made in
// or named as a git folder); the error text on failure, none on success.
std::optional<QString> writeNew(const QString &folder, const QString &name, QIODevice &source)
{
    try {
        const AnchoredDir dir(folder);
        // Looked up again although the caller tested the path, because the name may have been
        // taken while the download was awaited.
        if (dir.info({name}).kind != NodeKind::Missing) return QStringLiteral("%1 exists already").arg(name);
        dir.writeFile({name}, source);
    } catch (const AnchoredFsError &e) {
        // The error becomes text here, so the caller can put it in its notice instead of handling
        // an exception.
        return e.message();
    }
    return std::nullopt;
}

}  // namespace

QCoro::Task<void> openTappedLink(QString href, QString label, LinkPorts ports, std::optional<QString> workspace)
{
    if (isArtifactHref(href)) {
        const QString name = artifactFileName(href, label);
        if (!workspace || workspace->isEmpty()) {
            sayKey(ports, "doc_no_workspace", {TrArg(QStringLiteral("name"), name)});
            co_return;
        }
        const PathStyle style = hostPathStyle();
        const QString target = paths::join(*workspace, name, style);
        // Nothing is saved or opened where a shell or the session would run it.
        const QString realFolder = QFileInfo(*workspace).canonicalFilePath();
        // Tested as given and with links resolved, since a linked workspace can hide where it
        // really leads. canonicalFilePath is empty for a folder that does not exist, and then only
        // the first test counts.
        if (isStartupPath(target) || (!realFolder.isEmpty() && isStartupPath(paths::join(realFolder, name, style)))) {
            sayKey(ports, "doc_startup_refused",
                   {TrArg(QStringLiteral("name"), name), TrArg(QStringLiteral("path"), QDir::toNativeSeparators(*workspace))});
            co_return;
        }
        if (!QFileInfo::exists(target)) {
            sayKey(ports, "doc_fetching", {TrArg(QStringLiteral("name"), name)});
            BytesStatus got;
            if (ports.fetch) got = co_await ports.fetch(href);
            // Tested before the missing body, so the size is named as the reason and not the
            // status. The shift by 20 turns bytes into whole megabytes: 26214400 gives 25.
            if (got.tooLarge) {
                sayKey(ports, "doc_save_failed",
                       {TrArg(QStringLiteral("name"), name),
                        TrArg(QStringLiteral("err"), QStringLiteral("it is larger than %1 MB")
                                                        .arg(requestLimits().downloadBytes >> 20))});
                co_return;
            }
            if (!got.file) {
                // A 404 or a 500 both end in the last case.
                const char *key = got.status == 0                        ? "doc_server_unreachable"
                                  : got.status == 401 || got.status == 403 ? "doc_unauthorized"
                                                                           : "doc_unavailable";
                sayKey(ports, key, {TrArg(QStringLiteral("name"), name)});
                co_return;
            }
            if (const auto failure = writeNew(*workspace, name, *got.file)) {
                sayKey(ports, "doc_save_failed", {TrArg(QStringLiteral("name"), name), TrArg(QStringLiteral("err"), *failure)});
                co_return;
            }
        }
        const QString shown = QDir::toNativeSeparators(target);
        // Reached by a fresh download and by a file found on disk alike, so neither gets round it.
        if (isExecutableKind(target, style)) {
            // Never run what came from a chat: show where it was saved.
            if (ports.opener) co_await ports.opener->showInFolder(target);
            sayKey(ports, "doc_program_shown", {TrArg(QStringLiteral("path"), shown)});
            co_return;
        }
        // Stays false without an opener, so a missing opener and a failed open give the same
        // notice.
        bool opened = false;
        if (ports.opener) opened = co_await ports.opener->open(target);
        if (!opened) sayKey(ports, "doc_no_opener", {TrArg(QStringLiteral("path"), shown)});
        co_return;
    }
    const QString lower = href.trimmed().toLower();
    if (lower.startsWith(QLatin1String("http://")) || lower.startsWith(QLatin1String("https://"))) {
        bool opened = false;
        if (ports.opener) opened = co_await ports.opener->open(href.trimmed());
        if (!opened) sayKey(ports, "doc_no_opener", {TrArg(QStringLiteral("path"), href)});
    }
}

}  // namespace qv

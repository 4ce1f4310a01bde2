#include "tools/save_document.h"

#include "core/api_client.h"
#include "tools/file_tools.h"


namespace qv {

QCoro::Task<ToolExecResult> saveDocumentTool(ToolCall call)
{
    const QString url = argText(call.args, QStringLiteral("url"));
    const QString given = argText(call.args, QStringLiteral("path"));
    if (url.isEmpty() || given.isEmpty())
        co_return ToolExecResult::fail(QStringLiteral("ERROR: save_document requires \"url\" and \"path\""));
    if (!url.startsWith(u'/'))
        co_return ToolExecResult::fail(
            QStringLiteral("ERROR: save_document needs the /api/artifacts/… url create_document returned"));
    // Refused before anything is fetched.
    const QString resolved = call.paths.resolve(given);

    const QUrl address(backendBase() + url, QUrl::StrictMode);
    if (!address.isValid() || address.host().isEmpty() || !isApplianceOrigin(address))
        co_return ToolExecResult::fail(QStringLiteral("ERROR: could not fetch %1 from the server (%2)")
                                           .arg(url, QStringLiteral("the server address is not set or not valid")));
    QNetworkRequest request(address);
    applianceSession().authorize(request);

    HttpAnswer answer;
    // A limit on silence, not on the whole download: a large document over a slow
    // link comes whole, a server that stops sending ends the call; the size cap
    // bounds a server that never stops.
    const qint64 limitMs = requestLimits().fetchBytesMs;
    try {
        answer = co_await download(sharedNetwork(), request, limitMs, requestLimits().downloadBytes,
                                   requestLimits().downloadFolder, DownloadLimit::ofSilence);
    } catch (const NetworkFailure &e) {
        // A time-out of the headers says so itself; any other is the silence.
        const bool silence = e.timedOut() && !e.message().startsWith(QLatin1String("the answer's headers"));
        const QString why =
            silence ? QStringLiteral("no data came for %1 s").arg((limitMs + 999) / 1000) : e.message();
        co_return ToolExecResult::fail(QStringLiteral("ERROR: could not fetch %1 from the server (%2)").arg(url, why));
    }
    if (answer.status == 401) {
        notifySessionExpired();
        co_return ToolExecResult::fail(QStringLiteral("ERROR: not authorized to fetch %1 — the session expired").arg(url));
    }
    // A redirect is not the document (redirects are not followed): nothing is saved.
    if (answer.status > 399 || (answer.status >= 300 && answer.status < 400) || answer.status < 200)
        co_return ToolExecResult::fail(QStringLiteral("ERROR: server returned %1 fetching %2").arg(answer.status).arg(url));

    // Every step from the workspace folder is taken now, after the download, without following links.
    const PlacedPath at = placePath(call.paths, resolved);
    try {
        if (const NodeKind kind = at.dir.info(at.rel).kind; kind != NodeKind::Missing && kind != NodeKind::File)
            throw ToolError(QStringLiteral("%1 is not a regular file").arg(resolved));
        at.dir.writeFile(at.rel, *answer.bodyFile);
    } catch (const AnchoredFsError &e) {
        throw ToolError(QStringLiteral("could not write %1: %2").arg(resolved, e.message()));
    }
    const qint64 kb = std::max<qint64>(1, (answer.bodyFile->size() + 1023) / 1024);
    co_return ToolExecResult::ok(QStringLiteral("Saved %1 to %2 (%3 KB)")
                                     .arg(paths::fileName(resolved, call.paths.style()), resolved)
                                     .arg(kb));
}

}  // namespace qv

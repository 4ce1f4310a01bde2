// The chat controller: what a turn's start gathers (its folder, project key, thumbnails) and the pinned-model offer.
#include "chat/chat_controller.h"
#include "chat/controller_parts.h"
#include "chat/composer_controls.h"

#include "chat/chat_settle.h"
#include "chat/round_host.h"
#include "chat/turn_keeping.h"
#include "core/api_client.h"
#include "core/detach.h"
#include "core/server_transcript.h"
#include "core/stream.h"
#include "i18n/tr.h"
#include "platform/clock.h"
#include "present/artifact_link.h"
#include "present/kept_turns.h"
#include "present/run_cards.h"
#include "core/conversation.h"
#include "core/turn_record.h"
#include "present/run_status.h"
#include "state/chat_mode.h"
#include "state/mcp_store.h"
#include "state/preference_store.h"
#include "state/sovereignty_store.h"
#include "tools/endpoint_sensor.h"
#include "tools/git_tools.h"
#include "tools/net_command.h"
#include "tools/project_rules.h"
#include "tools/usb_sensor.h"

#include <QCoroSignal>
#include <QCryptographicHash>
#include <QJsonArray>

namespace qv {

namespace {

// The git output of the project key, normalised; none when empty.
std::optional<QString> normalisedRemote(const ProgramOutput &out)
{
    if (!out.ok()) return std::nullopt;
    QString text = QString::fromUtf8(out.stdOut).trimmed();
    if (text.endsWith(QStringLiteral(".git"), Qt::CaseInsensitive)) text.chop(4);
    while (text.endsWith(QLatin1Char('/'))) text.chop(1);
    text = text.toLower();
    if (text.isEmpty()) return std::nullopt;
    return text;
}

}  // namespace

std::optional<QString> ChatController::defaultWorkspace() const
{
    const ChatMachine &m = machine();
    QList<std::optional<QString>> candidates;
    if (m.env) {
        candidates.append(m.env(QStringLiteral("HOME")));
        candidates.append(m.env(QStringLiteral("USERPROFILE")));
    }
    if (m.platformHome) candidates.append(m.platformHome());
    for (const auto &c : candidates) {
        if (!c || c->trimmed().isEmpty()) continue;
        if (m.isRoot && m.isRoot(*c)) continue;
        return c;
    }
    return std::nullopt;
}

QCoro::Task<std::optional<QString>> ChatController::projectKey(QString workspace)
{
    const auto runGit = machine().run;
    if (!runGit || workspace.trimmed().isEmpty()) co_return std::nullopt;
    // git finds the workspace's repository once (the same command line as every git
    // call of the tools: nothing of the repository's choosing runs), and the remote
    // is read from exactly that repository.
    const QStringList where = QStringList{QStringLiteral("-C"), workspace}
                              << gitCommandLine({QStringLiteral("rev-parse"), QStringLiteral("--path-format=absolute"),
                                                 QStringLiteral("--git-dir"), QStringLiteral("--show-toplevel")},
                                                GitUse::ReadOnly);
    const QString program = QStringLiteral("git");
    std::optional<QString> found;
    try {
        const ProgramOutput located = co_await runGit(program, where, kProjectKeyLimitMs);
        const QStringList lines = QString::fromUtf8(located.stdOut).split(u'\n');
        GitRepository repository;
        repository.gitDir = lines.value(0).trimmed();
        repository.workTree = lines.value(1).trimmed();
        // A bare repository has no work tree to name (git says so and stops there).
        if (!located.ranToEnd() || repository.gitDir.isEmpty()) co_return std::nullopt;
        const QStringList remote = QStringList{QStringLiteral("-C"), workspace}
                                   << gitCommandLine(repository,
                                                     {QStringLiteral("config"), QStringLiteral("--get"),
                                                      QStringLiteral("remote.origin.url")},
                                                     GitUse::ReadOnly);
        found = normalisedRemote(co_await runGit(program, remote, kProjectKeyLimitMs));
        if (!found && located.ok() && !repository.workTree.isEmpty())
            found = normalisedRemote(ProgramOutput{true, true, 0, repository.workTree.toUtf8()});
    } catch (...) {
        co_return std::nullopt;
    }
    if (!found) co_return std::nullopt;
    const QByteArray digest = QCryptographicHash::hash(found->toUtf8(), QCryptographicHash::Sha256).toHex();
    co_return QStringLiteral("git:") + QString::fromLatin1(digest.left(16));
}

QCoro::Task<std::optional<QStringList>> ChatController::thumbnails(QStringList images)
{
    auto thumbnailer = m_ports.thumbnails;
    QStringList out;
    for (const QString &image : images) {
        Thumbnail t;
        try {
            t = co_await thumbnailer->thumbnail(image, kThumbnailSide);
        } catch (...) {
            t = Thumbnail{Thumbnail::Outcome::same, image};
        }
        if (t.outcome == Thumbnail::Outcome::refused) co_return std::nullopt;
        out.append(t.outcome == Thumbnail::Outcome::scaled && !t.dataUrl.isEmpty() ? t.dataUrl : image);
    }
    co_return out;
}

void ChatController::offerClearIfUnavailable(const Conversation &conversation)
{
    if (m_disposed) return;
    QJsonArray models;
    for (const QJsonObject &m : m_state.models) models.append(m);
    const auto reason = pinUnavailableReason(conversation.model, models);
    if (!reason || !conversation.model) return;
    const QString pair = conversation.id + QLatin1Char('|') + *conversation.model;
    if (m_state.pinOffers.contains(pair)) return;
    m_state.pinOffers.insert(pair);
    OfferAsk ask;
    ask.key = QStringLiteral("pin_unavailable");
    ask.text = qv::tr(QStringLiteral("pin_unavailable"), {{QStringLiteral("reason"), *reason}});
    ask.actionLabel = qv::tr(QStringLiteral("use_default"));
    ChatStore *chats = m_context.chats;
    const QString id = conversation.id;
    prompts().offer(ask, [chats, id] {
        if (chats) chats->setModel(id, std::nullopt);
    });
}

}  // namespace qv

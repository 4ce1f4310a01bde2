#include "chat/tool_confirm.h"

#include "core/json_util.h"
#include "i18n/tr.h"
#include "present/approval_texts.h"
#include "tools/shell_tool.h"
#include "tools/tool_result.h"

#include <QRegularExpression>

namespace qv {

namespace {

const QString kMask = QStringLiteral("••••");

QString shown(const QString &value) { return visibleControls(value); }

QString valueText(const QJsonObject &args, const char *key)
{
    const QJsonValue v = args.value(QLatin1String(key));
    return json::isPresent(v) ? json::textForm(v) : QString();
}

ConfirmLine line(const char *captionKey, const QString &value, bool monospace = true)
{
    return {QString::fromLatin1(captionKey), shown(value), monospace};
}

bool isFileTool(const QString &tool)
{
    static const QStringList names{QStringLiteral("write_file"), QStringLiteral("apply_patch"), QStringLiteral("delete_file"),
                                   QStringLiteral("edit_file"),  QStringLiteral("create_file"), QStringLiteral("str_replace"),
                                   QStringLiteral("save_file"),  QStringLiteral("read_file"),   QStringLiteral("list_dir")};
    return names.contains(tool);
}

}  // namespace

QString maskConnectionPassword(const QString &connection)
{
    // scheme://user:password@host
    static const QRegularExpression uri(QStringLiteral("(://[^:/@\\s]*:)([^@\\s]*)(@)"));
    // password=… / pwd=… in key-value connection texts
    static const QRegularExpression keyValue(
        QStringLiteral("((?:password|pwd)\\s*=\\s*)('[^']*'|\"[^\"]*\"|\\{[^}]*\\}|[^;\\s]*)"),
        QRegularExpression::CaseInsensitiveOption);
    // user/password@service (Oracle)
    static const QRegularExpression slash(QStringLiteral("^([^/@\\s:]+/)([^@\\s]+)(@)"));
    QString text = connection;
    text.replace(uri, QStringLiteral("\\1") + kMask + QStringLiteral("\\3"));
    text.replace(keyValue, QStringLiteral("\\1") + kMask);
    text.replace(slash, QStringLiteral("\\1") + kMask + QStringLiteral("\\3"));
    return text;
}

QString hookLineText(const GitHook &hook)
{
    const TrArgs args{{QStringLiteral("path"), shown(hook.shown)}};
    switch (hook.standing) {
    case GitHook::Standing::notCommitted: return tr(QStringLiteral("confirm_hook_not_committed"), args);
    case GitHook::Standing::changed: return tr(QStringLiteral("confirm_hook_changed"), args);
    case GitHook::Standing::beyondTools:
    case GitHook::Standing::asCommitted: break;
    }
    return shown(hook.shown);
}

ToolConfirmation toolConfirmation(const PendingCall &call, const QString &workspace, const QStringList &outsidePaths,
                                  const std::optional<QList<GitHook>> &hooks)
{
    ToolConfirmation c;
    c.tool = call.name;
    c.title = tr(QStringLiteral("run_tool_q"), {{QStringLiteral("tool"), visibleControls(call.name, true)}});
    // What the tool will read: the arguments as written.
    const QJsonObject args = call.writtenArguments();
    PendingCall masked = call;
    const QString &tool = call.name;

    if (tool == u"run_shell" || tool == u"run_tests") {
        const QString command = valueText(args, "command");
        c.lines << line("confirm_command", command) << line("confirm_folder", workspace);
        c.sudo = commandNeedsSudo(command);
        if (c.sudo) c.lines << ConfirmLine{QStringLiteral("confirm_sudo"), QString(), false};
    } else if (tool == u"db_query") {
        const QString connection = maskConnectionPassword(valueText(args, "connection"));
        masked.arguments.insert(QStringLiteral("connection"), connection);
        c.lines << line("confirm_connection", connection);
        const QString kind = valueText(args, "kind");
        if (!kind.isEmpty()) c.lines << line("confirm_kind", kind);
        const QJsonValue mongo = args.value(QLatin1String("mongo"));
        c.lines << line("confirm_query", json::isPresent(mongo) ? json::textForm(mongo) : valueText(args, "sql"));
    } else if (tool == u"move_file") {
        c.lines << line("confirm_from", valueText(args, "path")) << line("confirm_to", valueText(args, "to"));
    } else if (tool == u"git_commit") {
        c.lines << line("confirm_message", valueText(args, "message"), false);
        const bool all = argFlag(args, QStringLiteral("add_all"), true);
        c.lines << line(all ? "confirm_files_all" : "confirm_files_staged", workspace);
    } else if (tool == u"save_document") {
        c.lines << line("confirm_address", valueText(args, "url")) << line("confirm_target", valueText(args, "path"));
    } else if (tool == u"net_command") {
        c.lines << line("confirm_host", valueText(args, "host") + QLatin1Char(':') + valueText(args, "port"))
                << line("confirm_message", valueText(args, "message"));
    } else if (tool == u"git_branch" || tool == u"git_checkout") {
        const QString approvalLine = approvalArgumentsFull(call);
        if (!approvalLine.isEmpty()) c.lines << line("", approvalLine);
        c.lines << line("confirm_folder", workspace);
    } else if (isFileTool(tool) || args.contains(QLatin1String("path"))) {
        c.lines << line("confirm_path", valueText(args, "path"));
    }
    c.lines.removeIf([](const ConfirmLine &l) { return l.value.isEmpty() && l.captionKey != u"confirm_sudo"; });

    // A git change runs the repository's hooks: the question names each one.
    QStringList hookTexts;
    if (hooks) {
        for (const GitHook &hook : *hooks) {
            c.lines << ConfirmLine{QStringLiteral("confirm_hook"), hookLineText(hook), true};
            hookTexts << QStringLiteral("hook: ") + hookLineText(hook);
        }
        if (hooks->isEmpty()) c.lines << ConfirmLine{QStringLiteral("confirm_no_hooks"), QString(), false};
    }
    for (const QString &p : outsidePaths) c.lines << line("confirm_outside", p);
    c.outsidePaths = outsidePaths;
    c.fullText = approvalCallCopyText(masked);
    if (!hookTexts.isEmpty()) c.fullText += QLatin1Char('\n') + hookTexts.join(QLatin1Char('\n'));
    return c;
}

ToolConfirmation mcpConnectConfirmation(const McpServerConfig &config)
{
    ToolConfirmation c;
    c.tool = QStringLiteral("mcp_connect");
    c.title = tr(QStringLiteral("mcp_connect_q"), {{QStringLiteral("name"), visibleControls(config.name, true)}});
    QStringList commandLine{config.command};
    commandLine << config.args;
    c.lines << line("confirm_command", commandLine.join(QLatin1Char(' ')));
    for (const QString &a : config.args) c.lines << line("confirm_argument", a);
    for (auto it = config.env.constBegin(); it != config.env.constEnd(); ++it)
        c.lines << ConfirmLine{QStringLiteral("confirm_env"), visibleControls(it.key(), true) + QStringLiteral("=") + kMask, true};
    QStringList full{QStringLiteral("mcp_connect"), QStringLiteral("name: ") + visibleControls(config.name, true),
                     QStringLiteral("command: ") + shown(config.command)};
    for (const QString &a : config.args) full << QStringLiteral("arg: ") + shown(a);
    for (auto it = config.env.constBegin(); it != config.env.constEnd(); ++it)
        full << QStringLiteral("env: ") + visibleControls(it.key(), true) + QStringLiteral("=") + kMask;
    c.fullText = full.join(QLatin1Char('\n'));
    return c;
}

}  // namespace qv

/*
 * Shows the configured MCP servers as rows with a status icon, a switch and a remove button, above
 * a footer with the tool count and the reconnect and add buttons. User actions start detached
 * coroutines on the store, and the rows are not edited directly: the change signals of the store
 * and its manager lead to redraw, which brings the rows in line with the stored configurations.
 * Adding a server passes through dialogs first, so those coroutines check that the section still
 * exists before they go on. Without a store the list is empty and the actions do nothing.
 */
#include "ui/shell/mcp_section.h"

#include "core/detach.h"
#include "i18n/tr.h"
#include "present/settings_rules.h"
#include "state/mcp_store.h"
#include "ui/shell/page_scaffold.h"
#include "ui/shell/settings_controls.h"
#include "ui/shell/shell_dialogs.h"
#include "ui/widgets/line_icons.h"
#include "ui/widgets/qv_theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace qv {

namespace {

// The status icon of a row.
class StatusIcon : public QWidget {
public:
    explicit StatusIcon(QWidget *parent) : QWidget(parent)
    {
        setFixedSize(16, 16);
        connect(&AppTheme::instance(), &AppTheme::changed, this, qOverload<>(&QWidget::update));
    }
    void setLook(McpRowLook::Icon icon)
    {
        m_icon = icon;
        update();
    }
    McpRowLook::Icon look() const { return m_icon; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        switch (m_icon) {
        case McpRowLook::Icon::connected: paintGlyph(p, Glyph::checkCircle, rect(), toQColor(rgb(0x2E7D32))); break;
        case McpRowLook::Icon::paused: paintGlyph(p, Glyph::pausedCircle, rect(), toQColor(AppTheme::qv().muted)); break;
        case McpRowLook::Icon::waiting: paintGlyph(p, Glyph::hourglass, rect(), toQColor(AppTheme::qv().muted)); break;
        }
    }

private:
    McpRowLook::Icon m_icon = McpRowLook::Icon::waiting;
};

// The environment's names with their values masked: " · GITHUB_TOKEN=••••".
QString maskedEnv(const McpServerConfig &config)
{
    QStringList parts;
    // Takes the key alone, so the value never reaches the screen; the mask has the same length
    // whatever the value is.
    for (auto it = config.env.cbegin(); it != config.env.cend(); ++it) parts.append(it.key() + QStringLiteral("=••••"));
    // Without variables the result is empty, so the caller can append it with no stray separator.
    // Keys A and B give "A=•••• B=••••" after the dot.
    return parts.isEmpty() ? QString() : QStringLiteral("  ·  ") + parts.join(QLatin1Char(' '));
}



}  // namespace

// Builds the fixed parts once and leaves their texts empty; redraw fills them in, which is why it
// runs last, when the widgets it touches exist.
McpSection::McpSection(AppContext context, std::shared_ptr<ShellDialogs> dialogs, QWidget *parent)
    : QWidget(parent), m_context(std::move(context)), m_dialogs(std::move(dialogs))
{
    setObjectName(QStringLiteral("mcp-section"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_description = mutedLine(QString(), this);
    column->addWidget(m_description);
    column->addSpacing(12);
    m_none = mutedLine(QString(), this);
    m_none->setObjectName(QStringLiteral("mcp-none"));
    column->addWidget(m_none);
    m_rows = new QVBoxLayout;
    m_rows->setSpacing(0);
    column->addLayout(m_rows);
    column->addSpacing(10);

    auto *footer = new QHBoxLayout;
    footer->setSpacing(0);
    m_ring = new ProgressRing(13, 2, this);
    footer->addWidget(m_ring);
    footer->addSpacing(8);
    m_footer = new ThemedLabel(QString(), this, ThemedLabel::Tone::muted);
    m_footer->setObjectName(QStringLiteral("mcp-footer"));
    m_footer->setFont(pageFont(12.5));
    footer->addWidget(m_footer);
    footer->addStretch(1);
    m_reconnect = new QPushButton(this);
    m_reconnect->setObjectName(QStringLiteral("mcp-reconnect"));
    m_reconnect->setFlat(true);
    m_reconnect->setAutoDefault(false);
    m_reconnect->setCursor(Qt::PointingHandCursor);
    m_reconnect->setIconSize(QSize(15, 15));
    footer->addWidget(m_reconnect);
    footer->addSpacing(6);
    m_add = new QPushButton(this);
    m_add->setObjectName(QStringLiteral("mcp-add"));
    m_add->setAutoDefault(false);
    m_add->setCursor(Qt::PointingHandCursor);
    m_add->setIconSize(QSize(16, 16));
    footer->addWidget(m_add);
    column->addLayout(footer);

    connect(m_reconnect, &QPushButton::clicked, this, [this] {
        if (m_context.mcp) detach(m_context.mcp->reconnect(), QStringLiteral("reconnecting the MCP servers"));
    });
    connect(m_add, &QPushButton::clicked, this, [this] { detach(addServer(), QStringLiteral("adding an MCP server")); });
    if (m_context.mcp) {
        connect(m_context.mcp, &McpStore::changed, this, &McpSection::redraw);
        // Connection states come from the manager, not from the stored configurations, so its
        // signal has to trigger a redraw as well.
        connect(&m_context.mcp->manager(), &McpManager::changed, this, &McpSection::redraw);
    }
    const auto restyle = [this] {
        const ThemeColors &t = AppTheme::colors();
        m_add->setStyleSheet(QStringLiteral("QPushButton { background: #2563EB; color: white; border: none; border-radius: 8px;"
                                            " padding: 7px 14px; font-weight: 600; }"));
        m_add->setIcon(glyphIcon(Glyph::plus, Qt::white, 16));
        m_reconnect->setStyleSheet(QStringLiteral("QPushButton { color: #2563EB; border: none; padding: 6px 8px; }"));
        m_reconnect->setIcon(glyphIcon(Glyph::refresh, toQColor(rgb(0x2563EB)), 15));
        Q_UNUSED(t);
    };
    connect(&AppTheme::instance(), &AppTheme::changed, this, restyle);
    restyle();
    redraw();
}

QWidget *McpSection::rowFor(const QString &name) const { return m_rowWidgets.value(name); }
QStringList McpSection::rowNames() const { return m_order; }
QString McpSection::footerText() const { return m_footer->text(); }
// Asks isHidden rather than isVisible, so the answer holds even while the section itself is not on
// screen.
QString McpSection::emptyLine() const { return m_none->isHidden() ? QString() : m_none->text(); }

void McpSection::changeEvent(QEvent *event)
{
    // The translated texts are set in redraw, so a language change needs no separate path.
    if (event->type() == QEvent::LanguageChange) redraw();
    QWidget::changeEvent(event);
}

// Matches rows to configurations by server name: a known name keeps its widget, a new one gets a
// fresh row, and what is left over is deleted. Reusing widgets means a status change does not
// rebuild the whole list.
void McpSection::redraw()
{
    McpStore *store = m_context.mcp;
    const QList<McpServerConfig> configs = store ? store->configs() : QList<McpServerConfig>();
    const bool connecting = store && store->connecting();
    m_description->setText(qv::tr(QStringLiteral("mcp_desc")));
    m_none->setText(qv::tr(QStringLiteral("mcp_none")));
    m_none->setVisible(configs.isEmpty());

    // Holds the rows not yet claimed in this pass. The loop takes out those still in use, so the
    // remainder belongs to servers that are gone.
    QHash<QString, QWidget *> old = m_rowWidgets;
    m_rowWidgets.clear();
    m_order.clear();
    while (QLayoutItem *item = m_rows->takeAt(0)) delete item;
    for (const McpServerConfig &config : configs) {
        // Names are the keys of the row map, so of two configurations with the same name the first
        // gets the row and the second is skipped.
        if (m_rowWidgets.contains(config.name)) continue;
        QWidget *row = old.take(config.name);
        if (!row) {
            row = new QWidget(this);
            row->setObjectName(QStringLiteral("mcp-server:") + config.name);
            auto *line = new QHBoxLayout(row);
            line->setContentsMargins(0, 6, 0, 6);
            line->setSpacing(0);
            // Must stay the first item of the row's layout, because the update below fetches the
            // icon by index 0.
            line->addWidget(new StatusIcon(row), 0, Qt::AlignVCenter);
            line->addSpacing(8);
            auto *texts = new QVBoxLayout;
            texts->setSpacing(2);
            auto *name = new ThemedLabel(QString(), row);
            name->setObjectName(QStringLiteral("mcp-name"));
            name->setFont(pageFont(13, 600));
            auto *detail = new ElidedLine(row, ThemedLabel::Tone::muted);
            detail->setObjectName(QStringLiteral("mcp-detail"));
            detail->setFont(pageMonoFont(11.5));
            // Keeps this line left to right even when the interface runs right to left.
            detail->setLayoutDirection(Qt::LeftToRight);
            detail->setMinimumWidth(0);
            // The Ignored policy keeps a long text from widening the row; the line takes the width
            // that is left over.
            detail->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
            texts->addWidget(name);
            texts->addWidget(detail);
            line->addLayout(texts, 1);
            line->addSpacing(8);
            auto *toggle = new ToggleSwitch(row);
            toggle->setObjectName(QStringLiteral("mcp-toggle"));
            line->addWidget(toggle, 0, Qt::AlignVCenter);
            line->addSpacing(4);
            auto *bin = new GlyphButton(Glyph::bin, 18, row);
            bin->setObjectName(QStringLiteral("mcp-remove"));
            line->addWidget(bin, 0, Qt::AlignVCenter);
            // A copy for the handlers, which outlive this loop. A row is reused solely for the
            // same name, so the captured name stays right.
            const QString serverName = config.name;
            connect(toggle, &QAbstractButton::toggled, this, [this, serverName](bool on) {
                if (m_context.mcp) detach(m_context.mcp->toggle(serverName, on), QStringLiteral("switching an MCP server"));
            });
            connect(bin, &QToolButton::clicked, this, [this, serverName] {
                if (m_context.mcp) detach(m_context.mcp->remove(serverName), QStringLiteral("removing an MCP server"));
            });
        }
        const auto status = store ? store->manager().status() : QMap<QString, QString>();
        // Keeps a server with no recorded status apart from one whose recorded status is an empty
        // text.
        const std::optional<QString> recorded =
            status.contains(config.name) ? std::optional<QString>(status.value(config.name)) : std::nullopt;
        const McpRowLook look = mcpRowLook(config, recorded);
        static_cast<StatusIcon *>(row->layout()->itemAt(0)->widget())->setLook(look.icon);
        row->findChild<ThemedLabel *>(QStringLiteral("mcp-name"))->setText(config.name);
        // The name "mcp-detail" is given to an ElidedLine when the row is built, which is what the
        // cast relies on.
        auto *detail = static_cast<ElidedLine *>(row->findChild<ThemedLabel *>(QStringLiteral("mcp-detail")));
        detail->setFullText(mcpRowDetail(config, look.status) + maskedEnv(config));
        auto *toggle = row->findChild<ToggleSwitch *>(QStringLiteral("mcp-toggle"));
        // setChecked emits toggled when the state differs, and that handler calls the store.
        // Blocking the signals until the end of this pass keeps a redraw from sending the store's
        // own state back as a user's switch.
        const QSignalBlocker block(toggle);
        toggle->setChecked(config.enabled);
        m_rowWidgets.insert(config.name, row);
        m_order.append(config.name);
        // The layout was emptied above without deleting the widgets, so adding rows here, reused
        // ones included, puts them in the order of the configurations.
        m_rows->addWidget(row);
        row->show();
    }
    qDeleteAll(old);

    m_ring->setVisible(connecting);
    m_footer->setText(connecting ? qv::tr(QStringLiteral("connecting"))
                                 : QString::number(store ? store->tools().size() : 0) + QLatin1Char(' ') +
                                       qv::tr(QStringLiteral("tools_available")));
    // Hidden while a connection attempt runs, when the ring takes its place as feedback, and when
    // there is no server to reconnect.
    m_reconnect->setVisible(!connecting && !configs.isEmpty());
    m_reconnect->setText(qv::tr(QStringLiteral("reconnect")));
    m_add->setText(qv::tr(QStringLiteral("add_server")));
}

QCoro::Task<void> McpSection::addServer()
{
    // The section may be destroyed while the dialog is open, so the pointer is tested after the
    // wait. The local copy of the dialogs keeps that object alive in the meantime.
    QPointer<McpSection> self(this);
    std::shared_ptr<ShellDialogs> dialogs = m_dialogs;
    const std::optional<QString> choice = co_await dialogs->chooseMcpServer(this, mcpPresets());
    if (!self || !choice) co_return;
    if (choice->startsWith(QLatin1String("preset:"))) {
        // The prefix "preset:" has 7 characters, so "preset:filesystem" passes on "filesystem". A
        // choice that is neither a preset nor "custom" does nothing.
        co_await addPreset(choice->mid(7));
    } else if (*choice == QLatin1String("custom")) {
        co_await addCustom();
    }
}

// The name is taken by value so that it lives in the coroutine's frame. A name that matches no
// preset ends the call without a change.
QCoro::Task<void> McpSection::addPreset(QString name)
{
    QPointer<McpSection> self(this);
    std::shared_ptr<ShellDialogs> dialogs = m_dialogs;
    const QList<McpPreset> &presets = mcpPresets();
    const auto preset = std::find_if(presets.begin(), presets.end(), [&name](const McpPreset &p) { return p.name == name; });
    if (preset == presets.end()) co_return;
    McpServerConfig config = preset->toConfig();
    if (preset->name == QLatin1String("filesystem")) {
        // The server reaches only the folder the user picks, never the working folder.
        const std::optional<QString> folder = co_await dialogs->pickFolder(
            this, qv::tr(QStringLiteral("mcp_fs_picker_title")), qv::tr(QStringLiteral("mcp_fs_pick")));
        // A cancelled picker or a blank path adds nothing; there is no fallback folder.
        if (!self || !folder || folder->trimmed().isEmpty()) co_return;
        // Picking a file system root would open the whole drive or tree to the server, so it takes
        // a second, explicit yes.
        if (isFileSystemRoot(*folder)) {
            PageQuestion ask{qv::tr(QStringLiteral("mcp_fs_root_q")),
                           qv::tr(QStringLiteral("mcp_fs_root_body"), {{QStringLiteral("folder"), *folder}}),
                           qv::tr(QStringLiteral("mcp_fs_root_yes")), true};
            const bool yes = co_await dialogs->confirm(this, ask);
            if (!self || !yes) co_return;
        }
        // Replaces the preset's general configuration with one bound to the chosen folder.
        config = filesystemServerFor(*preset, *folder);
    }
    // Members are read here after the last check of self, and nothing of the section is used once
    // add has been awaited.
    McpStore *store = m_context.mcp;
    if (store) co_await store->add(config);
}

QCoro::Task<void> McpSection::addCustom()
{
    QPointer<McpSection> self(this);
    std::shared_ptr<ShellDialogs> dialogs = m_dialogs;
    const std::optional<CustomMcpAnswer> answer = co_await dialogs->customMcpServer(this);
    if (!self || !answer) co_return;
    std::optional<McpServerConfig> config = customMcpServer(answer->name, answer->command, answer->args);
    const std::optional<QMap<QString, QString>> env = parseMcpEnv(answer->env);
    // Both the server fields and the environment text must parse before the store is touched, so a
    // half-valid answer never adds a server without its variables.
    if (!config || !env) co_return;
    config->env = *env;
    McpStore *store = m_context.mcp;
    if (store) co_await store->add(*config);
}

}  // namespace qv

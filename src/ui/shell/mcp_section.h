#pragma once
// The settings page's MCP servers: the configured servers with their connection
// status, a switch and a remove button each, the tool count or "Connecting…", and
// the buttons to reconnect all and to add a ready-made or a custom server. The
// servers, their processes and their stored list belong to the MCP store; this
// section shows the store and calls its operations.

#include "state/app_context.h"

#include <QCoroTask>
#include <QHash>
#include <QWidget>

#include <memory>

class QPushButton;
class QVBoxLayout;

namespace qv {

class ProgressRing;
class ShellDialogs;
class ThemedLabel;

class McpSection : public QWidget {
    Q_OBJECT
public:
    McpSection(AppContext context, std::shared_ptr<ShellDialogs> dialogs, QWidget *parent = nullptr);

    // The row of a configured server ("mcp-server:<name>"), or none.
    QWidget *rowFor(const QString &name) const;
    QStringList rowNames() const;
    QString footerText() const;
    QPushButton *addButton() const { return m_add; }
    QPushButton *reconnectButton() const { return m_reconnect; }
    QString emptyLine() const;

    // The add steps, as the "Add server" button runs them.
    QCoro::Task<void> addServer();

protected:
    void changeEvent(QEvent *event) override;

private:
    void redraw();
    QCoro::Task<void> addPreset(QString name);
    QCoro::Task<void> addCustom();

    AppContext m_context;
    std::shared_ptr<ShellDialogs> m_dialogs;
    ThemedLabel *m_description;
    ThemedLabel *m_none;
    QVBoxLayout *m_rows;
    QHash<QString, QWidget *> m_rowWidgets;
    QStringList m_order;
    ProgressRing *m_ring;
    ThemedLabel *m_footer;
    QPushButton *m_reconnect;
    QPushButton *m_add;
};

}  // namespace qv

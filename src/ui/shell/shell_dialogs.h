#pragma once
// The dialogs and pickers of the sidebar and the settings page, behind one
// interface: the window's own (widgetShellDialogs(), each opened with open() and
// awaited, never exec()), or a test's scripted answers. A dialog whose parent goes
// away answers as if cancelled.

#include "state/mcp_store.h"
#include "ui/widgets/dialog_runner.h"

#include <QCoroTask>
#include <QList>
#include <QMap>
#include <QString>

#include <memory>
#include <optional>

class QDialog;
class QWidget;

namespace qv {

// A question with two buttons: Cancel, and the confirming one.
struct PageQuestion {
    QString title;
    QString body;
    QString confirmLabel;
    bool destructive = false;  // the confirming button filled in red (#D32F2F, the same in both themes)
    // With destructive: filled in the theme's error colour instead, its label in the
    // theme's text on error.
    bool themeErrorColour = false;
};

// What the custom-server dialog gives back, as typed.
struct CustomMcpAnswer {
    QString name;
    QString command;
    QString args;
    QString env;  // "NAME=value" lines; the values are secrets
};

class ShellDialogs {
public:
    virtual ~ShellDialogs() = default;
    // The rename dialog: the text exactly as typed on Save; none on Cancel.
    virtual QCoro::Task<std::optional<QString>> renameChat(QWidget *parent, QString title) = 0;
    // True only for the confirming button.
    virtual QCoro::Task<bool> confirm(QWidget *parent, PageQuestion ask) = 0;
    // A folder chosen with the native picker, titled with what is being chosen and
    // its confirm button labelled as given; it opens in the home folder.
    virtual QCoro::Task<std::optional<QString>> pickFolder(QWidget *parent, QString title, QString confirmLabel) = 0;
    // The ready-made servers: "preset:<name>", "custom", or none when dismissed.
    virtual QCoro::Task<std::optional<QString>> chooseMcpServer(QWidget *parent, QList<McpPreset> presets) = 0;
    virtual QCoro::Task<std::optional<CustomMcpAnswer>> customMcpServer(QWidget *parent) = 0;
};

std::shared_ptr<ShellDialogs> widgetShellDialogs();

}  // namespace qv

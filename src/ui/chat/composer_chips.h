#pragma once
// The chips of the composer's toolbar and the palette above the composer:
// the mode chip with its menu (ask, auto, plan; the supervisor and logs
// switches), the workspace chip, the model chip with the model list, the
// resources chip, and the command palette. Each is a view over plain data that
// reports what the user chose through signals; ComposerControls ties them to the
// chat controller. Menus are popups opened with show(), never a nested loop.

#include "chat/composer_controls.h"
#include "ui/widgets/line_icons.h"

#include <QAbstractButton>
#include <QFrame>
#include <QJsonObject>
#include <QPointer>

#include <functional>
#include <optional>

class QVBoxLayout;

namespace qv {

class ChatController;

// A popup list under a chip: captions, choices, dividers, switches and notes.
class ChipMenu : public QFrame {
    Q_OBJECT
public:
    struct Choice {
        QString value;
        std::optional<Glyph> icon;
        QColor iconColour;
        QString title;
        QString subtitle;
        bool ticked = false;     // a check mark at the end and a light accent fill
        bool enabled = true;
        QString tooltip;
        int minHeight = 48;
        bool monoTitle = false;       // a command or a path: the monospaced face at 12.5
        bool subtitleOneLine = false;  // the subtitle on one line, cut with an ellipsis
        int iconSize = 17;
    };

    // The radius of the menu's corners.
    static constexpr int kCornerRadius = 5;

    // How far the menu's shadow reaches around it (its elevation).
    static constexpr int kElevation = 10;

    explicit ChipMenu(int width, QWidget *parent = nullptr);
    ~ChipMenu() override;
    void addCaption(const QString &text, qreal letterSpacing = 0.4);
    void addChoice(const Choice &choice);
    void addDivider(int height);
    void addSwitch(const QString &key, Glyph icon, const QString &title, const QString &subtitle, bool on);
    void addNote(const QString &text);
    // Shows the menu under the anchor (at its start edge).
    void popUnder(QWidget *anchor);

    // A row by its value or switch key (for tests and other code).
    QWidget *row(const QString &valueOrKey) const;
    // The shadow drawn on the anchor's window around the open menu (none while closed).
    QWidget *shadow() const { return m_shadow; }

Q_SIGNALS:
    // A choice was taken; the menu closes.
    void chosen(const QString &value);
    // A switch flipped; the menu stays open.
    void switched(const QString &key, bool on);

protected:
    void hideEvent(QHideEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void dropShadow();

    QVBoxLayout *m_rows;
    int m_width;
    QPointer<QWidget> m_shadow;
};

// The frame shared by the toolbar chips: an optional icon, a label, an optional
// count pill and a small down arrow, over a transparent fill with a thin border.
class ToolbarChip : public QAbstractButton {
    Q_OBJECT
public:
    // A colour of the theme, read each time the chip is drawn (so a theme switch
    // reaches a chip at once).
    using ThemeColour = std::function<QColor()>;
    explicit ToolbarChip(QWidget *parent = nullptr);
    void setIcon(Glyph glyph, ThemeColour colour, int size = 14);
    void setLabel(const QString &text, ThemeColour colour, QFont font);
    void setCount(int count);  // 0: no pill
    void setArrow(bool arrow) { m_arrow = arrow; update(); }
    QString label() const { return m_label; }
    int count() const { return m_count; }
    static constexpr int kLabelMax = 150;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;
    // Sets the label, tooltip and accessible name again in the current language.
    virtual void retranslate() {}

private:
    std::optional<Glyph> m_glyph;
    ThemeColour m_iconColour;
    int m_iconSize = 14;
    QString m_label;
    ThemeColour m_labelColour;
    QFont m_font;
    int m_count = 0;
    bool m_arrow = true;
};

// The mode chip: the mode's icon and title, the count of options switched on.
class ModeToggle : public ToolbarChip {
    Q_OBJECT
public:
    explicit ModeToggle(QWidget *parent = nullptr);
    void setValues(const QString &mode, bool supervisor, bool showLogs);
    ChipMenu *menu() const { return m_menu; }
    void open();

Q_SIGNALS:
    void modeChosen(const QString &mode);
    void supervisorChanged(bool on);
    void logsChanged(bool on);

private:
    void retranslate() override;
    QString m_mode = QStringLiteral("ask");
    bool m_supervisor = false;
    bool m_logs = true;
    QPointer<ChipMenu> m_menu;
};

// The workspace chip: Home or the folder's name; its menu picks home or a folder.
class WorkspaceChip : public ToolbarChip {
    Q_OBJECT
public:
    explicit WorkspaceChip(QWidget *parent = nullptr);
    void setWorkspace(const std::optional<QString> &workspace);
    ChipMenu *menu() const { return m_menu; }
    void open();

Q_SIGNALS:
    void homeChosen();
    void pickChosen();

private:
    void retranslate() override;
    std::optional<QString> m_workspace;
    QPointer<ChipMenu> m_menu;
};

// The model chip: Default or the pinned model's short name; its menu lists the
// appliance's models. Opening the menu asks for the list again.
class ModelChip : public ToolbarChip {
    Q_OBJECT
public:
    explicit ModelChip(QWidget *parent = nullptr);
    void setValues(const std::optional<QString> &pinned, const QList<QJsonObject> &models, bool loadFailed);
    ChipMenu *menu() const { return m_menu; }
    void open();

Q_SIGNALS:
    void modelPicked(const std::optional<QString> &model);
    void reloadRequested();

private:
    void retranslate() override;
    std::optional<QString> m_pinned;
    QList<QJsonObject> m_models;
    bool m_failed = false;
    QPointer<ChipMenu> m_menu;
};

// The resources chip: hidden while the list is empty.
class ResourcesChip : public ToolbarChip {
    Q_OBJECT
public:
    explicit ResourcesChip(QWidget *parent = nullptr);
    void setResources(const QList<QJsonObject> &resources);
    ChipMenu *menu() const { return m_menu; }
    void open();

Q_SIGNALS:
    void resourceChosen(const QString &name);

private:
    void retranslate() override;
    QList<QJsonObject> m_resources;
    QPointer<ChipMenu> m_menu;
};

// The suggestions above the composer: slash commands and file mentions.
class CommandPalette : public QFrame {
    Q_OBJECT
public:
    explicit CommandPalette(QWidget *parent = nullptr);
    // Rebuilt only when the items changed; hidden when there are none.
    void setItems(const QList<PaletteItem> &items);
    const QList<PaletteItem> &items() const { return m_items; }
    QWidget *itemRow(int index) const;

Q_SIGNALS:
    void itemChosen(const PaletteItem &item);

private:
    QList<PaletteItem> m_items;
    QVBoxLayout *m_rows;
};

// The toolbar chips and the palette tied to the chat controller: they follow its
// page state and the active conversation, and act through it.
class ComposerControls : public QObject {
    Q_OBJECT
public:
    // getText/setText reach the composer's input (the palette and resources edit it).
    ComposerControls(ChatController *controller, std::function<QString()> getText,
                     std::function<void(const QString &)> setText, QWidget *parent);

    ModeToggle *mode() const { return m_mode; }
    WorkspaceChip *workspace() const { return m_workspace; }
    ModelChip *model() const { return m_model; }
    ResourcesChip *resources() const { return m_resources; }
    CommandPalette *palette() const { return m_palette; }

    // Follows the page state and the active conversation (cheap; call on redraws).
    void sync();
    // Follows the input's text (the palette).
    void textChanged(const QString &text);

protected:
    // A language switch reaches the palette's descriptions.
    bool event(QEvent *event) override;

private:
    QPointer<ChatController> m_controller;
    std::function<QString()> m_getText;
    std::function<void(const QString &)> m_setText;
    ModeToggle *m_mode;
    WorkspaceChip *m_workspace;
    ModelChip *m_model;
    ResourcesChip *m_resources;
    CommandPalette *m_palette;
};

}  // namespace qv

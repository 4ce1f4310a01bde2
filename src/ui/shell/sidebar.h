#pragma once
// The signed-in window's left column, 258 px wide: the new-chat button, the
// searchable recent chats (pinned, then grouped by workspace, each row with its
// run-status dot, age and model, pin toggle and menu), the page tiles and the
// account tile with sign-out. Everything shown comes from the conversation and
// session stores and is computed again at each redraw; the sidebar keeps only the
// search text and the hover state of its rows.

#include "core/conversation.h"
#include "state/app_context.h"
#include "ui/shell/app_shell.h"

#include <QCoroTask>
#include <QHash>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QLineEdit;
class QMenu;
class QScrollArea;
class QVBoxLayout;

namespace qv {

class GlyphButton;
class ShellDialogs;
class ThemedLabel;

using NavigateAction = std::function<void(AppView)>;

// One conversation's row.
class ChatRow : public QWidget {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> onOpen;
        std::function<void()> onRename;
        std::function<void()> onDelete;
        std::function<bool()> canDelete;
        std::function<void()> onTogglePin;
    };
    ChatRow(QWidget *parent = nullptr);
    void setRow(const QString &title, qint64 updatedAt, std::optional<QString> answeredBy, bool pinned,
                std::optional<QString> status, bool active, Actions actions);

    QString title() const { return m_title; }
    // The subtitle as drawn: the age, then " · " and the model when one answered.
    QString subtitle() const;
    bool active() const { return m_active; }
    bool pinned() const { return m_pinned; }
    bool hover() const { return m_hover; }
    std::optional<QString> status() const { return m_status; }
    GlyphButton *pinButton() const { return m_pin; }
    GlyphButton *menuButton() const { return m_menuButton; }
    // Opens the row menu (Rename, Delete) beside the menu button; the menu deletes
    // itself when closed.
    QMenu *openMenu();

    void setNow(qint64 nowMs) { m_now = nowMs; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void placeButtons();
    void restyleButtons();

    QString m_title;
    qint64 m_updatedAt = 0;
    qint64 m_now = 0;
    std::optional<QString> m_answeredBy;
    bool m_pinned = false;
    std::optional<QString> m_status;
    bool m_active = false;
    bool m_hover = false;
    Actions m_actions;
    GlyphButton *m_pin;
    GlyphButton *m_menuButton;
};

// The search field and the list under it.
class RecentChats : public QWidget {
    Q_OBJECT
public:
    RecentChats(AppContext context, AppView view, NavigateAction go,
                std::function<void(QString id, QString title)> rename, std::function<void(QString id)> remove,
                QWidget *parent = nullptr);
    void setView(AppView view);
    QString query() const { return m_query; }
    QLineEdit *searchField() const { return m_search; }
    // The rows in the order shown, and the section labels' texts in order.
    QList<ChatRow *> rows() const;
    ChatRow *rowFor(const QString &id) const { return m_rows.value(id); }
    QStringList sectionLabels() const;
    // The line shown when no conversation is listed (empty while rows are shown).
    QString emptyText() const;

protected:
    void changeEvent(QEvent *event) override;

private:
    void redraw();

    AppContext m_context;
    AppView m_view;
    NavigateAction m_go;
    std::function<void(QString, QString)> m_rename;
    std::function<void(QString)> m_remove;
    QString m_query;
    QLineEdit *m_search;
    QScrollArea *m_scroll;
    QWidget *m_listHost;
    QVBoxLayout *m_list;
    ThemedLabel *m_empty;
    QHash<QString, ChatRow *> m_rows;
    QList<QWidget *> m_labels;
    QList<ChatRow *> m_order;
};

class Sidebar : public QWidget {
    Q_OBJECT
public:
    Sidebar(AppContext context, AppView view, NavigateAction go, std::shared_ptr<ShellDialogs> dialogs,
            QWidget *parent = nullptr);
    ~Sidebar() override;

    void setView(AppView view);
    RecentChats *recentChats() const { return m_recent; }
    // The page tiles shown, in order (their views).
    QList<AppView> tiles() const;

    static constexpr int kWidth = 258;

Q_SIGNALS:
    // A short notice for the window's notice place (a refused delete).
    void notice(const QString &text);
    // New chat was pressed and the chat page asked for: the window hands it the focus.
    void newChatStarted();

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void refreshTiles();
    void retranslate();
    QCoro::Task<void> renameTask(QString id, QString title);
    QCoro::Task<void> deleteTask(QString id);

    AppContext m_context;
    AppView m_view;
    NavigateAction m_go;
    std::shared_ptr<ShellDialogs> m_dialogs;
    RecentChats *m_recent;
    QWidget *m_newChat;
    QList<QWidget *> m_tiles;
    QWidget *m_account;
};

// Asks whether a conversation may be deleted (also on the appliance).
QCoro::Task<bool> confirmChatDelete(ShellDialogs &dialogs, QWidget *parent, QString title);

}  // namespace qv

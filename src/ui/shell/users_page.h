#pragma once
// User administration, over the chat view: the appliance's accounts with their
// role and lock state, and the changes an administrator makes to them (create,
// role, lock and unlock, a new password, delete). The appliance decides what is
// allowed; its refusals show as the list's error or as a notice. A change shows
// in the list only after the appliance confirmed it and the list was read again.

#include "core/models.h"
#include "state/app_context.h"

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QMenu;
class QPushButton;
class QVBoxLayout;

namespace qv {

class FormDialog;
class PageNotice;
class PageScaffold;
class ProgressRing;
class ShellDialogs;
class ThemedLabel;

class UsersPage : public QWidget {
    Q_OBJECT
public:
    UsersPage(AppContext context, std::function<void()> onClose, std::shared_ptr<ShellDialogs> dialogs,
              QWidget *parent = nullptr);

    const QList<AdminUser> &users() const { return m_users; }
    bool loading() const { return m_loading; }
    std::optional<QString> loadError() const { return m_loadError; }
    bool loaded() const { return m_loaded; }
    QString countText() const;
    // The notices shown, oldest first.
    const QStringList &notices() const { return m_notices; }
    // The row of an account ("user:<id>"), or none.
    QWidget *rowFor(const QString &id) const;
    // The row menu of an account, opened as its menu button does.
    QMenu *openMenu(const QString &id);
    QPushButton *addButton() const { return m_add; }

    void openAddUser();

protected:
    void changeEvent(QEvent *event) override;

private:
    QCoro::Task<void> load();
    // Runs one change: a notice with `done` and a new reading on success, the
    // refusal as the notice otherwise.
    QCoro::Task<void> guard(std::function<QCoro::Task<void>()> action, QString done);
    QCoro::Task<std::optional<QString>> guardInDialog(std::function<QCoro::Task<void>()> action, QString done);
    void toast(const QString &text);
    void redraw();
    void openReset(AdminUser user);
    QCoro::Task<void> confirmDelete(AdminUser user);

    AppContext m_context;
    std::shared_ptr<ShellDialogs> m_dialogs;
    QList<AdminUser> m_users;
    bool m_loading = true;
    std::optional<QString> m_loadError;
    bool m_loaded = false;
    QStringList m_notices;

    PageScaffold *m_scaffold;
    ThemedLabel *m_count;
    QPushButton *m_add;
    ProgressRing *m_ring;
    ThemedLabel *m_error;
    QWidget *m_panel;
    QVBoxLayout *m_rows;
    PageNotice *m_notice;
};

}  // namespace qv

#include "ui/shell/shell_dialogs.h"

#include "i18n/tr.h"
#include "ui/shell/page_scaffold.h"
#include "ui/widgets/qv_theme.h"

#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace qv {

namespace {

QPushButton *dialogButton(const QString &text, QWidget *parent)
{
    auto *b = new QPushButton(text, parent);
    b->setAutoDefault(false);
    b->setDefault(false);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

// The Cancel / confirm row of a dialog; Cancel rejects, the confirming button accepts.
QPushButton *buttonRow(QDialog *dialog, QVBoxLayout *layout, const QString &confirmLabel, bool destructive)
{
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    auto *cancel = dialogButton(qv::tr(QStringLiteral("cancel")), dialog);
    cancel->setObjectName(QStringLiteral("dialog-cancel"));
    auto *ok = dialogButton(confirmLabel, dialog);
    ok->setObjectName(QStringLiteral("dialog-confirm"));
    if (destructive) {
        const ThemeColors &t = AppTheme::colors();
        ok->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 8px;"
                                         " padding: 8px 16px; font-weight: 600; }")
                              .arg(toQColor(t.error).name(), toQColor(rgb(0xFFFFFF)).name()));
    }
    row->addWidget(cancel);
    row->addWidget(ok);
    layout->addSpacing(16);
    layout->addLayout(row);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    QObject::connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
    return ok;
}

QDialog *newDialog(QWidget *parent, const QString &title)
{
    auto *d = new QDialog(parent);
    d->setAttribute(Qt::WA_DeleteOnClose, false);
    d->setWindowTitle(title);
    d->setMinimumWidth(380);
    return d;
}

class WidgetShellDialogs final : public ShellDialogs {
public:
    QCoro::Task<std::optional<QString>> renameChat(QWidget *parent, QString title) override
    {
        QPointer<QDialog> d = newDialog(parent, qv::tr(QStringLiteral("rename_chat")));
        auto *layout = new QVBoxLayout(d);
        auto *field = new QLineEdit(title, d);
        field->setObjectName(QStringLiteral("rename-field"));
        layout->addWidget(field);
        buttonRow(d, layout, qv::tr(QStringLiteral("save")), false);
        field->setFocus();
        field->selectAll();
        const int result = co_await runDialog(d);
        std::optional<QString> text;
        if (d && result == QDialog::Accepted) text = field->text();
        if (d) d->deleteLater();
        co_return text;
    }

    QCoro::Task<bool> confirm(QWidget *parent, PageQuestion ask) override
    {
        QPointer<QDialog> d = newDialog(parent, ask.title);
        auto *layout = new QVBoxLayout(d);
        auto *title = new ThemedLabel(ask.title, d);
        title->setFont(pageFont(16, 700));
        title->setWordWrap(true);
        layout->addWidget(title);
        if (!ask.body.isEmpty()) layout->addWidget(mutedLine(ask.body, d, 13.5));
        buttonRow(d, layout, ask.confirmLabel, ask.destructive);
        const int result = co_await runDialog(d);
        if (d) d->deleteLater();
        co_return result == QDialog::Accepted;
    }

    QCoro::Task<std::optional<QString>> pickFolder(QWidget *parent, QString confirmLabel) override
    {
        QPointer<QFileDialog> d = new QFileDialog(parent);
        // Never the process's working folder: that is wherever the client was started from.
        d->setDirectory(QDir::homePath());
        d->setFileMode(QFileDialog::Directory);
        d->setOption(QFileDialog::ShowDirsOnly, true);
        d->setLabelText(QFileDialog::Accept, confirmLabel);
        const int result = co_await runDialog(d);
        std::optional<QString> folder;
        if (d && result == QDialog::Accepted && !d->selectedFiles().isEmpty()) folder = d->selectedFiles().first();
        if (d) d->deleteLater();
        co_return folder;
    }

    QCoro::Task<std::optional<QString>> chooseMcpServer(QWidget *parent, QList<McpPreset> presets) override
    {
        QPointer<QDialog> d = newDialog(parent, qv::tr(QStringLiteral("add_mcp_server")));
        auto *layout = new QVBoxLayout(d);
        auto *title = new ThemedLabel(qv::tr(QStringLiteral("add_mcp_server")), d);
        title->setFont(pageFont(16, 700));
        layout->addWidget(title);
        auto *list = new QListWidget(d);
        list->setObjectName(QStringLiteral("mcp-presets"));
        list->setFrameShape(QFrame::NoFrame);
        for (const McpPreset &p : presets) {
            auto *item = new QListWidgetItem(p.name + QLatin1Char('\n') + p.description, list);
            item->setData(Qt::UserRole, QStringLiteral("preset:") + p.name);
            item->setToolTip(p.description.toHtmlEscaped());
        }
        auto *custom = new QListWidgetItem(qv::tr(QStringLiteral("custom")), list);
        custom->setData(Qt::UserRole, QStringLiteral("custom"));
        layout->addWidget(list);
        auto choice = std::make_shared<std::optional<QString>>();
        QObject::connect(list, &QListWidget::itemClicked, d, [d, choice](QListWidgetItem *item) {
            *choice = item->data(Qt::UserRole).toString();
            d->accept();
        });
        const int result = co_await runDialog(d);
        if (d) d->deleteLater();
        co_return result == QDialog::Accepted ? *choice : std::nullopt;
    }

    QCoro::Task<std::optional<CustomMcpAnswer>> customMcpServer(QWidget *parent) override
    {
        QPointer<QDialog> d = newDialog(parent, qv::tr(QStringLiteral("custom_mcp_server")));
        auto *layout = new QVBoxLayout(d);
        layout->setSpacing(8);
        auto *title = new ThemedLabel(qv::tr(QStringLiteral("custom_mcp_server")), d);
        title->setFont(pageFont(16, 700));
        layout->addWidget(title);
        auto field = [&](const char *hint, const char *name) {
            auto *e = new QLineEdit(d);
            e->setObjectName(QString::fromLatin1(name));
            e->setPlaceholderText(qv::tr(QString::fromLatin1(hint)));
            e->setLayoutDirection(Qt::LeftToRight);
            layout->addWidget(e);
            return e;
        };
        QLineEdit *name = field("mcp_name_hint", "mcp-name");
        QLineEdit *command = field("mcp_command_hint", "mcp-command");
        QLineEdit *args = field("mcp_args_hint", "mcp-args");
        QLineEdit *env = field("mcp_env_hint", "mcp-env");
        env->setEchoMode(QLineEdit::Password);
        buttonRow(d, layout, qv::tr(QStringLiteral("add")), false);
        const int result = co_await runDialog(d);
        std::optional<CustomMcpAnswer> answer;
        if (d && result == QDialog::Accepted)
            answer = CustomMcpAnswer{name->text(), command->text(), args->text(), env->text()};
        if (d) {
            env->clear();
            d->deleteLater();
        }
        co_return answer;
    }
};

}  // namespace

std::shared_ptr<ShellDialogs> widgetShellDialogs() { return std::make_shared<WidgetShellDialogs>(); }

}  // namespace qv

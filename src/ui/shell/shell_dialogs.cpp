/*
 * Builds the modal questions of the shell as widgets and hands back their answers as coroutine
 * results. Each method of WidgetShellDialogs creates a dialog, fills it, suspends in runDialog()
 * until it ends, and then reads the result. The dialog is a child of the caller's widget and can
 * be destroyed while the coroutine waits, so it is held in a QPointer and tested before its fields
 * are read. Closing does not delete it; the coroutine does that with deleteLater() once the answer
 * is copied out. buttonRow() and newDialog() supply the parts that several dialogs share.
 */
#include "ui/shell/shell_dialogs.h"

#include "i18n/tr.h"
#include "ui/shell/page_scaffold.h"
#include "ui/widgets/line_icons.h"
#include "ui/widgets/qv_theme.h"

#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QAbstractButton>
#include <QEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace qv {

namespace {

QPushButton *dialogButton(const QString &text, QWidget *parent)
{
    // A push button inside a QDialog is auto-default unless told otherwise, and Enter in a line
    // edit would then click it. Both flags are cleared so that a dialog is answered only by a
    // deliberate press.
    auto *b = new QPushButton(text, parent);
    b->setAutoDefault(false);
    b->setDefault(false);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

// The Cancel / confirm row of a dialog; Cancel rejects, the confirming button accepts.
QPushButton *buttonRow(QDialog *dialog, QVBoxLayout *layout, const QString &confirmLabel, bool destructive,
                       bool themeErrorColour = false)
{
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    auto *cancel = dialogButton(qv::tr(QStringLiteral("cancel")), dialog);
    cancel->setObjectName(QStringLiteral("dialog-cancel"));
    auto *ok = dialogButton(confirmLabel, dialog);
    ok->setObjectName(QStringLiteral("dialog-confirm"));
    // themeErrorColour matters only inside this branch: with destructive false the confirming
    // button keeps its plain look, whatever the flag says.
    if (destructive) {
        // The fixed red of destructive buttons, or the theme's error colour with its
        // text on error, which follows a theme switch while the dialog is open.
        const auto paint = [ok, themeErrorColour] {
            const ThemeColors &t = AppTheme::colors();
            const QColor fill = themeErrorColour ? toQColor(t.error) : QColor(0xD3, 0x2F, 0x2F);
            const QColor ink = themeErrorColour ? toQColor(t.onError) : QColor(Qt::white);
            // name() yields #rrggbb without alpha, which is enough because both fills are meant to
            // be solid. For the fixed red, %1 becomes #d32f2f and %2 becomes #ffffff.
            ok->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 8px;"
                                             " padding: 8px 16px; font-weight: 600; }")
                                  .arg(fill.name(), ink.name()));
        };
        paint();
        // The button is the context object, so the connection ends with it and paint never runs on
        // a deleted button. The fixed red does not depend on the theme and needs no connection.
        if (themeErrorColour) QObject::connect(&AppTheme::instance(), &AppTheme::changed, ok, paint);
    }
    row->addWidget(cancel);
    row->addWidget(ok);
    layout->addSpacing(16);
    layout->addLayout(row);
    // accept() and reject() only end the dialog with a result code. Nothing is read from the
    // fields here; the waiting coroutine does that when it resumes.
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    QObject::connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
    // Returned so that a caller can style the button further, as renameChat() does; the other
    // callers ignore it.
    return ok;
}

// One entry of the add-server dialog: the whole row is the button, with a soft
// fill under the pointer.
class PresetEntry : public QAbstractButton {
public:
    PresetEntry(QString value, QWidget *parent) : QAbstractButton(parent), m_value(std::move(value))
    {
        // The value doubles as the object name. A caller may rename the object afterwards, as the
        // custom entry does, without changing value(), because m_value is a separate copy.
        setObjectName(m_value);
        setCursor(Qt::PointingHandCursor);
        // Makes Qt send HoverEnter and HoverLeave to this widget; event() turns them into
        // repaints, and without them the fill would not follow the pointer.
        setAttribute(Qt::WA_Hover);
        // With a fixed vertical policy the row is exactly as tall as its size hint, so spare
        // height in the dialog does not stretch the entries.
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }
    QString value() const { return m_value; }
    // The size comes from the layout that the caller installs on the entry, so the button grows
    // with the labels inside it. The base class answers until a layout exists.
    QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QAbstractButton::sizeHint(); }
    QSize minimumSizeHint() const override { return layout() ? layout()->minimumSize() : QAbstractButton::minimumSizeHint(); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        // Away from the pointer nothing is drawn, and the dialog's own background shows behind the
        // labels.
        if (!underMouse()) return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(toQColor(AppTheme::qv().fill));
        p.drawRoundedRect(QRectF(rect()), 8, 8);
    }
    bool event(QEvent *e) override
    {
        // Only asks for a repaint; the event still goes on to the base class, which does the
        // normal button handling.
        if (e->type() == QEvent::HoverEnter || e->type() == QEvent::HoverLeave) update();
        return QAbstractButton::event(e);
    }

private:
    QString m_value;
};

QDialog *newDialog(QWidget *parent, const QString &title)
{
    auto *d = new QDialog(parent);
    // The dialog must survive its own closing, because the coroutine reads its fields after it has
    // ended. Whoever calls newDialog() therefore has to delete it.
    d->setAttribute(Qt::WA_DeleteOnClose, false);
    d->setWindowTitle(title);
    d->setMinimumWidth(380);
    return d;
}

// Keeps no state between calls: each call builds its own dialog, so one instance can be shared by
// the sidebar and the pages.
class WidgetShellDialogs final : public ShellDialogs {
public:
    // The title is taken by value because a coroutine keeps its parameters in its frame; a
    // reference could dangle while the dialog is open.
    QCoro::Task<std::optional<QString>> renameChat(QWidget *parent, QString title) override
    {
        QPointer<QDialog> d = newDialog(parent, qv::tr(QStringLiteral("rename_chat")));
        auto *layout = new QVBoxLayout(d);
        layout->setSpacing(8);
        // The title heads the dialog, as in the client's other dialogs.
        auto *heading = new ThemedLabel(qv::tr(QStringLiteral("rename_chat")), d);
        heading->setObjectName(QStringLiteral("dialog-title"));
        heading->setFont(pageFont(16, 700));
        layout->addWidget(heading);
        auto *field = new QLineEdit(title, d);
        field->setObjectName(QStringLiteral("rename-field"));
        field->setAccessibleName(qv::tr(QStringLiteral("rename_chat")));
        layout->addWidget(field);
        QPushButton *save = buttonRow(d, layout, qv::tr(QStringLiteral("save")), false);
        const ThemeColors &theme = AppTheme::colors();
        save->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 8px;"
                                           " padding: 8px 16px; font-weight: 600; }")
                                .arg(toQColor(theme.primary).name(), toQColor(theme.onPrimary).name()));
        // Only Save saves: Enter in the field does nothing (no button is a default one).
        field->setFocus();
        // With the whole title selected, typing replaces it at once, while an arrow key keeps it
        // for a small edit.
        field->selectAll();
        // The coroutine sleeps here. Layout, labels and field belong to the dialog, so after this
        // line their pointers are valid only while d is not null.
        const int result = co_await runDialog(d);
        std::optional<QString> text;
        // An accepted but empty field gives an empty string, which is not the same as no value: no
        // value means cancelled, or that the dialog has gone.
        if (d && result == QDialog::Accepted) text = field->text();
        // Deferred deletion lets a signal handler of the dialog that is still running return
        // before the object disappears.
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
        // A question without a body gets no empty line between its title and the buttons.
        if (!ask.body.isEmpty()) layout->addWidget(mutedLine(ask.body, d, 13.5));
        buttonRow(d, layout, ask.confirmLabel, ask.destructive, ask.themeErrorColour);
        const int result = co_await runDialog(d);
        if (d) d->deleteLater();
        // Needs only the result code, not the dialog, so there is no test of d here. Every result
        // other than Accepted counts as no.
        co_return result == QDialog::Accepted;
    }

    QCoro::Task<std::optional<QString>> pickFolder(QWidget *parent, QString title, QString confirmLabel) override
    {
        QPointer<QFileDialog> d = new QFileDialog(parent, title);
        // Never the process's working folder: that is wherever the client was started from.
        d->setDirectory(QDir::homePath());
        // In Directory mode selectedFiles() holds the chosen folder rather than files, which the
        // read after the await relies on.
        d->setFileMode(QFileDialog::Directory);
        d->setOption(QFileDialog::ShowDirsOnly, true);
        d->setLabelText(QFileDialog::Accept, confirmLabel);
        const int result = co_await runDialog(d);
        std::optional<QString> folder;
        // first() must not be called on an empty list, so an accepted dialog without a selection
        // is treated like a cancelled one.
        if (d && result == QDialog::Accepted && !d->selectedFiles().isEmpty()) folder = d->selectedFiles().first();
        if (d) d->deleteLater();
        co_return folder;
    }

    QCoro::Task<std::optional<QString>> chooseMcpServer(QWidget *parent, QList<McpPreset> presets) override
    {
        QPointer<QDialog> d = newDialog(parent, qv::tr(QStringLiteral("add_mcp_server")));
        // A fixed width: a long description is cut to it, it never widens the dialog.
        d->setFixedWidth(440);
        auto *layout = new QVBoxLayout(d);
        auto *title = new ThemedLabel(qv::tr(QStringLiteral("add_mcp_server")), d);
        title->setFont(pageFont(16, 700));
        layout->addWidget(title);
        // Shared between the coroutine and the click handlers, whose copies live as long as their
        // connections. Neither side has to outlive the other.
        auto choice = std::make_shared<std::optional<QString>>();
        // The value is stored before accept(), since the coroutine may read it as soon as the
        // dialog has ended. Clicking an entry is itself the confirmation.
        const auto choose = [d, choice](const QString &value) {
            *choice = value;
            d->accept();
        };
        // Each ready-made server: its name as the title, its description as one line
        // under it, cut with an ellipsis.
        auto *list = new QWidget(d);
        list->setObjectName(QStringLiteral("mcp-presets"));
        auto *entries = new QVBoxLayout(list);
        entries->setContentsMargins(0, 0, 0, 0);
        entries->setSpacing(0);
        for (const McpPreset &p : presets) {
            // The prefix keeps ready-made servers apart from the custom entry: one that happened
            // to be named "custom" answers "preset:custom", while the last entry answers plain
            // "custom".
            auto *entry = new PresetEntry(QStringLiteral("preset:") + p.name, list);
            auto *lines = new QVBoxLayout(entry);
            lines->setContentsMargins(10, 6, 10, 6);
            lines->setSpacing(1);
            auto *name = new ThemedLabel(p.name, entry);
            name->setObjectName(QStringLiteral("mcp-preset-name"));
            name->setFont(pageFont(13.5, 600));
            lines->addWidget(name);
            auto *description = new ElidedLine(entry, ThemedLabel::Tone::muted);
            description->setObjectName(QStringLiteral("mcp-preset-description"));
            description->setFont(pageFont(12));
            description->setFullText(p.description);
            lines->addWidget(description);
            // The value is copied into the handler, and the dialog is the context object, so no
            // handler can run after the dialog is destroyed.
            QObject::connect(entry, &QAbstractButton::clicked, d, [choose, value = entry->value()] { choose(value); });
            entries->addWidget(entry);
        }
        layout->addWidget(list);
        auto *divider = new HairLine(d);
        divider->setObjectName(QStringLiteral("mcp-divider"));
        layout->addWidget(divider);
        auto *custom = new PresetEntry(QStringLiteral("custom"), d);
        custom->setObjectName(QStringLiteral("mcp-custom"));
        auto *customRow = new QHBoxLayout(custom);
        customRow->setContentsMargins(10, 8, 10, 8);
        customRow->setSpacing(10);
        auto *tune = new GlyphView(Glyph::tune, 18, {}, custom);
        tune->setObjectName(QStringLiteral("mcp-custom-icon"));
        customRow->addWidget(tune);
        auto *customText = new ThemedLabel(qv::tr(QStringLiteral("custom")), custom);
        customText->setFont(pageFont(13.5, 500));
        customRow->addWidget(customText, 1);
        QObject::connect(custom, &QAbstractButton::clicked, d, [choose] { choose(QStringLiteral("custom")); });
        layout->addWidget(custom);
        // Built by hand instead of with buttonRow(), because this dialog has no confirming button,
        // only Cancel.
        auto *row = new QHBoxLayout;
        row->addStretch(1);
        auto *cancel = dialogButton(qv::tr(QStringLiteral("cancel")), d);
        cancel->setObjectName(QStringLiteral("dialog-cancel"));
        QObject::connect(cancel, &QPushButton::clicked, d, &QDialog::reject);
        row->addWidget(cancel);
        layout->addSpacing(8);
        layout->addLayout(row);
        const int result = co_await runDialog(d);
        if (d) d->deleteLater();
        // Reads the shared choice and not the dialog, so it works even if d is gone. Cancel leaves
        // the choice unset and gives no value.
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
        // Adds one line edit below the previous ones, so the order of the calls is the order on
        // screen. hint is a translation key and name the object name. The lambda captures locals
        // by reference and is used only before the coroutine suspends.
        auto field = [&](const char *hint, const char *name) {
            auto *e = new QLineEdit(d);
            e->setObjectName(QString::fromLatin1(name));
            e->setPlaceholderText(qv::tr(QString::fromLatin1(hint)));
            // Commands, arguments and variables read left to right, also when the interface runs
            // right to left.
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
        // All four texts are passed on untrimmed and unchecked, so empty ones are possible;
        // judging them is left to the caller.
        if (d && result == QDialog::Accepted)
            answer = CustomMcpAnswer{name->text(), command->text(), args->text(), env->text()};
        if (d) {
            // The answer already has its own copy of the text. The field is emptied now because
            // deleteLater() leaves the widget alive until the event loop gets to it.
            env->clear();
            d->deleteLater();
        }
        co_return answer;
    }
};

}  // namespace

// Every call makes a new instance, returned as shared so that the sidebar, the page factories and
// running coroutines can each hold on to it.
std::shared_ptr<ShellDialogs> widgetShellDialogs() { return std::make_shared<WidgetShellDialogs>(); }

}  // namespace qv

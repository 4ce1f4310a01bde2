#include "ui/chat/chat_dialogs.h"

#include "i18n/tr.h"
#include "ui/shell/page_scaffold.h"
#include "ui/widgets/dialog_runner.h"
#include "ui/widgets/qv_theme.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace qv {

namespace {

QWidget *windowOf(const QPointer<QWidget> &parent) { return parent ? parent->window() : nullptr; }

// A dialog button; only the filled one is the theme's primary (or error) colour.
// No button is pressed by Enter unless the dialog says so.
QPushButton *dialogButton(const QString &text, const QString &name, QWidget *parent, bool filled, bool destructive)
{
    auto *b = new QPushButton(text, parent);
    b->setObjectName(name);
    b->setAutoDefault(false);
    b->setDefault(false);
    b->setCursor(Qt::PointingHandCursor);
    if (filled) {
        const ThemeColors &t = AppTheme::colors();
        const QColor ground = toQColor(destructive ? t.error : t.primary);
        const QColor ink = toQColor(destructive ? t.onError : t.onPrimary);
        b->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 8px;"
                                        " padding: 8px 16px; font-weight: 600; }")
                             .arg(ground.name(), ink.name()));
    }
    return b;
}

// The plain (rejecting) button, then the filled (accepting) one, at the end.
void addActions(QDialog *d, QVBoxLayout *layout, QPushButton *reject, QPushButton *accept)
{
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(reject);
    row->addWidget(accept);
    layout->addSpacing(16);
    layout->addLayout(row);
    QObject::connect(reject, &QPushButton::clicked, d, &QDialog::reject);
    QObject::connect(accept, &QPushButton::clicked, d, &QDialog::accept);
}

// A question that a press outside it, in the client's window, answers no: the
// press closes it and goes no further. A press in another program (or another
// window) leaves it open: it is still there when the user comes back. Drawn with
// its own border since no window frame surrounds it.
class OutsideClickDialog : public QDialog {
public:
    explicit OutsideClickDialog(QWidget *parent) : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint)
    {
        connect(&AppTheme::instance(), &AppTheme::changed, this, qOverload<>(&QWidget::update));
    }

    // Not modal: a modal dialog keeps the window's presses from the client, and
    // this one needs to see them.
    void setVisible(bool visible) override
    {
        if (visible) {
            setWindowModality(Qt::NonModal);
            qApp->installEventFilter(this);
        } else {
            qApp->removeEventFilter(this);
        }
        QDialog::setVisible(visible);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        const QEvent::Type type = event->type();
        if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonDblClick && type != QEvent::TouchBegin)
            return QDialog::eventFilter(watched, event);
        auto *target = qobject_cast<QWidget *>(watched);
        QWidget *owner = parentWidget() ? parentWidget()->window() : nullptr;
        if (!target || !owner || !isVisible() || target->window() != owner) return QDialog::eventFilter(watched, event);
        reject();
        return true;
    }
    void paintEvent(QPaintEvent *event) override
    {
        QDialog::paintEvent(event);
        QPainter p(this);
        p.setPen(QPen(toQColor(AppTheme::qv().border), 1));
        p.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    }
};

QDialog *newDialog(QWidget *parent, const QString &title, const QString &name, bool outsideClickCloses = false)
{
    QDialog *d = outsideClickCloses ? new OutsideClickDialog(parent) : new QDialog(parent);
    d->setObjectName(name);
    d->setWindowTitle(title);
    d->setMinimumWidth(400);
    return d;
}

// Titled with what is being chosen; opened in the folder given when it is there,
// else in the home folder (never the process's working folder: that is wherever
// the client was started from).
QFileDialog *newFileDialog(QWidget *parent, const QString &title, const std::optional<QString> &folder)
{
    auto *d = new QFileDialog(parent, title);
    const bool there = folder && !folder->isEmpty() && QFileInfo(*folder).isDir();
    d->setDirectory(there ? *folder : QDir::homePath());
    return d;
}

// The questions whose text is a command, a path or a server's command line.
bool isMachineText(const QString &key)
{
    return key == QLatin1String("confirm_tool") || key == QLatin1String("confirm_mcp_connect");
}

}  // namespace

DialogPrompts::DialogPrompts(QWidget *parent, ShowOffer showOffer) : m_parent(parent), m_showOffer(std::move(showOffer))
{
}

QCoro::Task<bool> DialogPrompts::confirm(ConfirmAsk ask)
{
    QPointer<QDialog> d =
        newDialog(windowOf(m_parent), ask.title, QStringLiteral("confirm-dialog"), ask.outsideClickDeclines);
    d->setProperty("qv_question", ask.key);
    auto *layout = new QVBoxLayout(d);
    layout->setSpacing(8);
    // The question itself heads the dialog ("Run read_file on your machine?").
    auto *question = new ThemedLabel(ask.title, d);
    question->setObjectName(QStringLiteral("dialog-question"));
    question->setFont(pageFont(16, 700));
    question->setWordWrap(true);
    layout->addWidget(question);
    if (!ask.text.isEmpty()) {
        auto *detail = new ThemedLabel(ask.text, d, ThemedLabel::Tone::muted);
        detail->setObjectName(QStringLiteral("dialog-detail"));
        detail->setWordWrap(true);
        detail->setTextInteractionFlags(Qt::TextSelectableByMouse);
        if (isMachineText(ask.key)) {
            detail->setFont(pageMonoFont(12.5));
            detail->setLayoutDirection(Qt::LeftToRight);
        } else {
            detail->setFont(pageFont(13.5));
        }
        layout->addWidget(detail);
    }
    QPushButton *reject = dialogButton(ask.rejectLabel, QStringLiteral("dialog-reject"), d, false, false);
    QPushButton *accept = dialogButton(ask.acceptLabel, QStringLiteral("dialog-accept"), d, true, ask.destructive);
    addActions(d, layout, reject, accept);
    reject->setFocus();
    const int result = co_await runDialog(d);
    if (d) d->deleteLater();
    co_return result == QDialog::Accepted;
}

QCoro::Task<std::optional<QString>> DialogPrompts::chooseFolder(FolderAsk ask)
{
    QPointer<QFileDialog> d = newFileDialog(windowOf(m_parent), ask.title, ask.startFolder);
    d->setObjectName(QStringLiteral("folder-dialog"));
    d->setFileMode(QFileDialog::Directory);
    d->setOption(QFileDialog::ShowDirsOnly);
    d->setLabelText(QFileDialog::Accept, ask.confirmLabel);
    const int result = co_await runDialog(d);
    std::optional<QString> chosen;
    if (d && result == QDialog::Accepted && !d->selectedFiles().isEmpty()) chosen = d->selectedFiles().constFirst();
    if (d) d->deleteLater();
    co_return chosen;
}

QCoro::Task<std::optional<QString>> DialogPrompts::password(QString prompt)
{
    QPointer<QDialog> d = newDialog(windowOf(m_parent), qv::tr(QStringLiteral("admin_password")),
                                    QStringLiteral("sudo-dialog"));
    auto *layout = new QVBoxLayout(d);
    layout->setSpacing(8);
    auto *title = new ThemedLabel(qv::tr(QStringLiteral("admin_password")), d);
    title->setFont(pageFont(16, 700));
    layout->addWidget(title);
    layout->addWidget(mutedLine(prompt, d, 13.5));
    layout->addSpacing(8);
    layout->addWidget(new FieldLabel(qv::tr(QStringLiteral("password")), d));
    auto *field = new QLineEdit(d);
    field->setObjectName(QStringLiteral("sudo-password"));
    field->setEchoMode(QLineEdit::Password);
    field->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 8226; }"));
    field->setAccessibleName(qv::tr(QStringLiteral("password")));
    layout->addWidget(field);
    auto *note = mutedLine(qv::tr(QStringLiteral("sudo_note")), d, 12);
    note->setObjectName(QStringLiteral("sudo-note"));
    layout->addWidget(note);
    QPushButton *cancel = dialogButton(qv::tr(QStringLiteral("cancel")), QStringLiteral("dialog-reject"), d, false, false);
    QPushButton *go = dialogButton(qv::tr(QStringLiteral("continue_action")), QStringLiteral("dialog-accept"), d, true,
                                   false);
    addActions(d, layout, cancel, go);
    QObject::connect(field, &QLineEdit::returnPressed, d, &QDialog::accept);
    field->setFocus();
    const int result = co_await runDialog(d);
    std::optional<QString> typed;
    if (d && result == QDialog::Accepted) typed = field->text();
    if (d) {
        // The password lives on only in what is handed back.
        field->clear();
        d->deleteLater();
    }
    if (typed && typed->isEmpty()) typed.reset();
    co_return typed;
}

void DialogPrompts::offer(OfferAsk ask, std::function<void()> action)
{
    if (m_showOffer) m_showOffer(ask, std::move(action));
}

QCoro::Task<std::optional<QStringList>> pickFilesWithDialog(QPointer<QWidget> parent, FilePick pick)
{
    QPointer<QFileDialog> d = newFileDialog(windowOf(parent), pick.title, pick.folder);
    d->setObjectName(QStringLiteral("files-dialog"));
    d->setFileMode(QFileDialog::ExistingFiles);
    if (!pick.extensions.isEmpty()) {
        QStringList patterns;
        for (const QString &e : pick.extensions) patterns.append(QStringLiteral("*.") + e);
        d->setNameFilter(pick.group + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QStringLiteral(")"));
    }
    const int result = co_await runDialog(d);
    std::optional<QStringList> chosen;
    if (d && result == QDialog::Accepted) chosen = d->selectedFiles();
    if (d) d->deleteLater();
    co_return chosen;
}

}  // namespace qv

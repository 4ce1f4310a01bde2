#include "ui/chat/chat_dialogs.h"

#include "i18n/tr.h"
#include "platform/clock.h"
#include "ui/shell/main_window.h"
#include "ui/shell/page_scaffold.h"
#include "ui/widgets/dialog_runner.h"
#include "ui/widgets/qv_theme.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTouchEvent>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>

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

// A question that a press outside it, in the client's content, answers no: the
// press closes it and goes no further. A press on the window's own frame (its title
// bar with the bar's buttons, the edges that resize it) is no answer: it moves,
// resizes or commands the window as always, and the question stays. A press in
// another program (or another window) leaves it open too: it is still there when
// the user comes back. It stands over the middle of the client's window and follows
// the window when it moves or is resized; while it is open, the window hands the
// keyboard back to it whenever it becomes active. Drawn with its own border since
// no window frame surrounds it.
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
            // Placed before it is shown, so it appears where it belongs.
            if (!testAttribute(Qt::WA_Resized)) adjustSize();
            follow();
        } else {
            qApp->removeEventFilter(this);
        }
        QDialog::setVisible(visible);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        const QEvent::Type type = event->type();
        QWidget *owner = parentWidget() ? parentWidget()->window() : nullptr;
        if (watched == owner && owner) {
            if (type == QEvent::Move || type == QEvent::Resize) {
                follow();
            } else if (type == QEvent::WindowActivate && isVisible()) {
                // From the event loop: the activation under way ends first.
                QMetaObject::invokeMethod(
                    this, [this] { if (isVisible() && !isActiveWindow()) activateWindow(); }, Qt::QueuedConnection);
            }
            return QDialog::eventFilter(watched, event);
        }
        if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonDblClick && type != QEvent::TouchBegin)
            return QDialog::eventFilter(watched, event);
        auto *target = qobject_cast<QWidget *>(watched);
        if (!target || !owner || !isVisible() || target->window() != owner) return QDialog::eventFilter(watched, event);
        if (MainWindow::isFramePress(target, pressPoint(event))) return QDialog::eventFilter(watched, event);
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
    void resizeEvent(QResizeEvent *event) override
    {
        QDialog::resizeEvent(event);
        if (isVisible()) follow();
    }

private:
    // Over the middle of the client's window.
    void follow()
    {
        QWidget *owner = parentWidget() ? parentWidget()->window() : nullptr;
        if (!owner) return;
        QRect placed(QPoint(0, 0), size());
        placed.moveCenter(owner->geometry().center());
        if (placed.topLeft() != pos()) move(placed.topLeft());
    }
    // Where on the screen a press or a touch began.
    static QPoint pressPoint(QEvent *event)
    {
        if (event->type() == QEvent::TouchBegin) {
            const auto *touch = static_cast<QTouchEvent *>(event);
            return touch->points().isEmpty() ? QPoint() : touch->points().constFirst().globalPosition().toPoint();
        }
        return static_cast<QMouseEvent *>(event)->globalPosition().toPoint();
    }
};

// Keeps a yes/no question for the user who has seen it. For kKeyHoldMs after the
// question takes the keyboard (shown, or its window active again) no key acts on
// it. It opens with the keyboard on none of its buttons, so a key presses a button
// only after a deliberate move onto it (Tab, the arrows): a Space or an Enter typed
// on into the question answers nothing. Until then what is typed goes on into the
// text field that had the keyboard when the question came (the composer, say), so
// typing that ran on past the question's arrival is kept there, not lost; other
// keys (Enter among them) are dropped. A held key's repeats are only ever typed.
class KeyHold : public QObject {
public:
    KeyHold(QDialog *dialog, Clock &clock, QWidget *typingField)
        : QObject(dialog), m_dialog(dialog), m_clock(clock), m_typing(typingField)
    {
        qApp->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        const QEvent::Type type = event->type();
        if (watched == m_dialog && (type == QEvent::Show || type == QEvent::WindowActivate)) {
            m_heldUntil = m_clock.monotonicMs() + DialogPrompts::kKeyHoldMs;
            // Coming back to the question is seeing it anew: the keyboard is on
            // neither answer until the user moves to one again.
            if (type == QEvent::WindowActivate) m_dialog->setFocus(Qt::OtherFocusReason);
            return false;
        }
        if (type != QEvent::KeyPress && type != QEvent::KeyRelease && type != QEvent::ShortcutOverride) return false;
        auto *target = qobject_cast<QWidget *>(watched);
        if (!target || target->window() != m_dialog) return false;
        auto *key = static_cast<QKeyEvent *>(event);
        const bool held = m_clock.monotonicMs() < m_heldUntil;
        QWidget *focus = QApplication::focusWidget();
        const bool onAButton = focus && focus != m_dialog && focus->window() == m_dialog;
        if (isTyping(*key) && (held || !onAButton || key->isAutoRepeat())) {
            if (type == QEvent::ShortcutOverride)
                event->accept();  // typed, never a shortcut
            else
                typeOn(*key);
            return true;
        }
        if (held || key->isAutoRepeat()) {
            if (type == QEvent::ShortcutOverride) event->accept();
            return true;
        }
        return false;
    }

private:
    // A key that types into a text field: a printable text (a space too), or the
    // keys that take text away; never with Control, Alt or Meta.
    static bool isTyping(const QKeyEvent &key)
    {
        if (key.modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return false;
        if (key.key() == Qt::Key_Backspace || key.key() == Qt::Key_Delete) return true;
        const QString text = key.text();
        if (text.isEmpty()) return false;
        return std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.isPrint(); });
    }
    // Into the field that had the keyboard, while it is there and takes text.
    void typeOn(const QKeyEvent &key)
    {
        QWidget *field = m_typing;
        if (!field || !field->isVisible() || !field->isEnabled() || !field->testAttribute(Qt::WA_InputMethodEnabled))
            return;
        QKeyEvent copy(key.type(), key.key(), key.modifiers(), key.nativeScanCode(), key.nativeVirtualKey(),
                       key.nativeModifiers(), key.text(), key.isAutoRepeat(), key.count());
        QCoreApplication::sendEvent(field, &copy);
    }

    QDialog *m_dialog;
    Clock &m_clock;
    QPointer<QWidget> m_typing;
    qint64 m_heldUntil = std::numeric_limits<qint64>::max();  // held until it is first shown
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

DialogPrompts::DialogPrompts(QWidget *parent, ShowOffer showOffer, Clock *clock)
    : m_parent(parent), m_showOffer(std::move(showOffer)), m_clock(clock ? clock : &qv::clock())
{
}

QCoro::Task<bool> DialogPrompts::confirm(ConfirmAsk ask)
{
    QWidget *window = windowOf(m_parent);
    // The field the user may be typing in as the question comes.
    QWidget *typing = window ? window->focusWidget() : nullptr;
    QPointer<QDialog> d = newDialog(window, ask.title, QStringLiteral("confirm-dialog"), ask.outsideClickDeclines);
    d->setProperty("qv_question", ask.key);
    auto *layout = new QVBoxLayout(d);
    layout->setSpacing(8);
    // The question itself heads the dialog ("Run read_file on your machine?").
    auto *question = new ThemedLabel(ask.title, d);
    question->setObjectName(QStringLiteral("dialog-question"));
    question->setFont(pageFont(16, 700));
    question->setWordWrap(true);
    layout->addWidget(question);
    if (!ask.origin.isEmpty()) {
        // Which conversation asks, in the page's words and direction.
        auto *origin = new ThemedLabel(ask.origin, d, ThemedLabel::Tone::muted);
        origin->setObjectName(QStringLiteral("dialog-origin"));
        origin->setTextFormat(Qt::PlainText);
        origin->setWordWrap(true);
        origin->setFont(pageFont(13.5, 600));
        layout->addWidget(origin);
    }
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
    // The keyboard starts on the question itself, on neither button.
    new KeyHold(d, *m_clock, typing);
    d->setFocus();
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

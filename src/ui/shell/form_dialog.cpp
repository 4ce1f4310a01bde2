/*
 * Runs a save step from a dialog and turns its outcome into closing, an error line or nothing.
 * save() guards against a second run and starts saveTask(), which waits for the step, turns an
 * exception into text through failureTextForm(), and then looks whether the dialog is still there
 * and open. restyle() derives all style sheets from the current theme and the destructive flag; it
 * runs at construction, on each show, on a theme change and when the flag is set, so it must give
 * the same result however often it is called.
 */
#include "ui/shell/form_dialog.h"

#include "core/api_client.h"
#include "core/detach.h"
#include "core/http_exchange.h"
#include "i18n/tr.h"
#include "ui/shell/page_scaffold.h"
#include "ui/widgets/qv_theme.h"

#include <QAbstractSpinBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

namespace qv {

// Rethrows the stored exception to sort it by type. An ApiException gives its own text; everything
// else goes on to failureDescription().
QString failureTextForm(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const ApiException &e) {
        return e.text();
    } catch (...) {
        return failureDescription(std::current_exception());
    }
}

// Only a NetworkFailure that reports a socket failure gets the translated text about the server;
// other network failures are described like any other error.
QString failureDescription(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const NetworkFailure &e) {
        if (e.isSocketFailure()) return qv::tr(QStringLiteral("server_unreachable"));
        return describeError(std::current_exception());
    } catch (...) {
        return describeError(std::current_exception());
    }
}

FormDialog::FormDialog(const QString &title, const QString &confirmLabel, QWidget *parent) : QDialog(parent)
{
    setWindowTitle(title);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(20, 18, 20, 16);
    outer->setSpacing(10);
    auto *heading = new ThemedLabel(title, this);
    heading->setFont(pageFont(16, 700));
    outer->addWidget(heading);
    m_content = new QVBoxLayout;
    m_content->setSpacing(10);
    outer->addLayout(m_content);
    m_error = new ThemedLabel(QString(), this, ThemedLabel::Tone::fixed);
    m_error->setObjectName(QStringLiteral("dialog-error"));
    m_error->setWordWrap(true);
    m_error->setFont(pageFont(12.5));
    setErrorTint(false);
    // Hidden, not just empty: errorText() goes by this flag, and a hidden label takes no room in
    // the layout.
    m_error->hide();
    outer->addWidget(m_error);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_cancel = new QPushButton(qv::tr(QStringLiteral("cancel")), this);
    m_cancel->setObjectName(QStringLiteral("dialog-cancel"));
    m_confirm = new QPushButton(confirmLabel, this);
    m_confirm->setObjectName(QStringLiteral("dialog-confirm"));
    for (QPushButton *b : {m_cancel, m_confirm}) {
        // Without this, Enter in a line edit would press one of the dialog's buttons, as push
        // buttons in a dialog are auto-default from the start.
        b->setAutoDefault(false);
        b->setDefault(false);
        b->setCursor(Qt::PointingHandCursor);
        buttons->addWidget(b);
    }
    outer->addLayout(buttons);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_confirm, &QPushButton::clicked, this, &FormDialog::save);
    restyle();
    connect(&AppTheme::instance(), &AppTheme::changed, this, &FormDialog::restyle);
}

void FormDialog::setDestructive(bool destructive)
{
    m_destructive = destructive;
    restyle();
}

void FormDialog::showEvent(QShowEvent *event)
{
    // The fields came in after the dialog was made.
    restyle();
    QDialog::showEvent(event);
}

void FormDialog::restyle()
{
    const ThemeColors &t = AppTheme::colors();
    const QColor ground = m_destructive ? QColor(0xD3, 0x2F, 0x2F) : toQColor(t.primary);
    const QColor ink = m_destructive ? QColor(Qt::white) : toQColor(t.onPrimary);
    const QString confirm =
        QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 8px; padding: 8px 16px;"
                       " font-weight: 600; }"
                       "QPushButton:disabled { background: %3; }")
            .arg(ground.name(), ink.name(), toQColor(lerpArgb(ground.rgba(), t.background, 0.45)).name());
    // Setting a style sheet makes Qt work out the widget's style anew, so here and below it is set
    // only when the text differs.
    if (m_confirm->styleSheet() != confirm) m_confirm->setStyleSheet(confirm);
    const QString fill = toQColor(t.fieldFill).name(QColor::HexArgb);
    const QString text = toQColor(t.text).name();
    const QString focus = toQColor(t.primary).name();
    // Focus adds a 1 px border and takes 1 px off the padding: 1 + 7 = 8 and 1 + 9 = 10, so the
    // text does not move. The text areas below do the same with 1 + 3 = 4.
    const QString field = QStringLiteral(
        "QLineEdit { background: %1; color: %2; border: none; border-radius: 8px; padding: 8px 10px;"
        " lineedit-password-character: 8226; }"
        "QLineEdit:focus { border: 1px solid %3; padding: 7px 9px; }")
        .arg(fill, text, focus);
    const QString area = QStringLiteral(
        "QPlainTextEdit, QTextEdit { background: %1; color: %2; border: none; border-radius: 8px; padding: 4px 6px; }"
        "QPlainTextEdit:focus, QTextEdit:focus { border: 1px solid %3; padding: 3px 5px; }")
        .arg(fill, text, focus);
    // The dialog's own fields only: not those of a picker opened over it.
    for (QLineEdit *e : findChildren<QLineEdit *>())
        if (e->window() == this && e->styleSheet() != field && !qobject_cast<QAbstractSpinBox *>(e->parentWidget()) &&
            !qobject_cast<QComboBox *>(e->parentWidget()))
            e->setStyleSheet(field);
    // QAbstractScrollArea is the common base of both text editors, so one search finds them; the
    // casts drop other scroll areas.
    for (QAbstractScrollArea *e : findChildren<QAbstractScrollArea *>())
        if (e->window() == this && (qobject_cast<QPlainTextEdit *>(e) || qobject_cast<QTextEdit *>(e)) &&
            e->styleSheet() != area)
            e->setStyleSheet(area);
}

void FormDialog::setErrorTint(bool amber)
{
    if (amber) {
        m_error->setFixedColour(toQColor(rgb(0xB45309)));
        // Qt reads eight digits as alpha first: 14 hex is 20 of 255, a tint of about 8 percent.
        m_error->setStyleSheet(QStringLiteral("background: #14F59E0B; border-radius: 8px; padding: 8px 10px;"));
    } else {
        m_error->setFixedColour(toQColor(rgb(0xD32F2F)));
        m_error->setStyleSheet(QString());
    }
}

QString FormDialog::errorText() const { return m_error->isHidden() ? QString() : m_error->text(); }

// The empty text hides the line again.
void FormDialog::showError(const QString &text)
{
    m_error->setText(text);
    m_error->setVisible(!text.isEmpty());
}

void FormDialog::save()
{
    if (m_saving || !m_save) return;
    detach(saveTask(), QStringLiteral("saving a dialog"));
}

// Runs the step once and acts on its answer. Everything after the wait has to allow for a dialog
// that was closed or destroyed in the meantime.
QCoro::Task<void> FormDialog::saveTask()
{
    QPointer<FormDialog> self(this);
    // The copy lives in this coroutine's frame. A step written as a coroutine lambda reads its
    // captures from the function object, which must therefore outlast the wait even if the dialog
    // and m_save are gone.
    SaveStep step = m_save;
    m_saving = true;
    m_confirm->setEnabled(false);
    std::optional<QString> problem;
    try {
        problem = co_await step();
    } catch (...) {
        // An exception becomes an ordinary problem text, so a failed save and a step that returns
        // a message end the same way.
        problem = failureTextForm(std::current_exception());
    }
    // Closed meanwhile (Cancel during the save): the answer is dropped.
    if (!self || !isVisible()) {
        // The dialog is closed but still exists: its state is put back so that it can save again
        // if it is reopened. When it has been destroyed, no member may be touched.
        if (self) {
            m_saving = false;
            m_confirm->setEnabled(true);
        }
        co_return;
    }
    m_saving = false;
    m_confirm->setEnabled(true);
    if (!problem) {
        accept();
        co_return;
    }
    // The empty text means the step did nothing, for example because a required field is blank:
    // the dialog stays open and the error line is not changed.
    if (!problem->isEmpty()) showError(*problem);
}

}  // namespace qv

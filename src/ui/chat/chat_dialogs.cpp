#include "ui/chat/chat_dialogs.h"

#include <QCoroSignal>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

namespace qv {

DialogPrompts::DialogPrompts(QWidget *parent, std::function<void(const QString &)> say)
    : m_parent(parent), m_say(std::move(say))
{
}

QCoro::Task<bool> DialogPrompts::confirm(ConfirmAsk ask)
{
    QPointer<QMessageBox> box = new QMessageBox(m_parent ? m_parent->window() : nullptr);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle(ask.title);
    box->setTextFormat(Qt::PlainText);
    box->setText(ask.text);
    QPushButton *accept = box->addButton(ask.acceptLabel, QMessageBox::AcceptRole);
    QPushButton *reject = box->addButton(ask.rejectLabel, QMessageBox::RejectRole);
    accept->setAutoDefault(false);
    reject->setAutoDefault(false);
    box->setDefaultButton(reject);
    QPointer<QPushButton> accepted(accept);
    box->open();
    bool yes = false;
    QObject::connect(accept, &QPushButton::clicked, box, [&yes] { yes = true; });
    co_await qCoro(box.data(), &QDialog::finished);
    co_return yes;
}

QCoro::Task<std::optional<QString>> DialogPrompts::chooseFolder(QString confirmLabel)
{
    QPointer<QFileDialog> dialog = new QFileDialog(m_parent ? m_parent->window() : nullptr);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    dialog->setLabelText(QFileDialog::Accept, confirmLabel);
    std::optional<QString> chosen;
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [&chosen](const QString &f) { chosen = f; });
    dialog->open();
    co_await qCoro(dialog.data(), &QDialog::finished);
    co_return chosen;
}

QCoro::Task<std::optional<QString>> DialogPrompts::password(QString prompt)
{
    QPointer<QInputDialog> dialog = new QInputDialog(m_parent ? m_parent->window() : nullptr);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setLabelText(prompt);
    dialog->setTextEchoMode(QLineEdit::Password);
    std::optional<QString> typed;
    QObject::connect(dialog, &QInputDialog::textValueSelected, dialog, [&typed](const QString &t) { typed = t; });
    dialog->open();
    co_await qCoro(dialog.data(), &QDialog::finished);
    co_return typed;
}

void DialogPrompts::offer(OfferAsk ask, std::function<void()>)
{
    if (m_say) m_say(ask.text);
}

QCoro::Task<std::optional<QStringList>> pickFilesWithDialog(QPointer<QWidget> parent, QString group,
                                                            QStringList extensions)
{
    QPointer<QFileDialog> dialog = new QFileDialog(parent ? parent->window() : nullptr);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFiles);
    if (!extensions.isEmpty()) {
        QStringList patterns;
        for (const QString &e : extensions) patterns.append(QStringLiteral("*.") + e);
        dialog->setNameFilter(group + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QStringLiteral(")"));
    }
    std::optional<QStringList> chosen;
    QObject::connect(dialog, &QFileDialog::filesSelected, dialog, [&chosen](const QStringList &f) { chosen = f; });
    dialog->open();
    co_await qCoro(dialog.data(), &QDialog::finished);
    co_return chosen;
}

}  // namespace qv

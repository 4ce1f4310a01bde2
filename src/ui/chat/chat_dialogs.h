#pragma once
// The chat page's questions to the user as windows opened without a nested event
// loop (open() and awaited): confirmations, the folder picker, the password field,
// the native file picker; and offers shown as a short notice.

#include "chat/chat_ports.h"

#include <QCoroTask>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

namespace qv {

class DialogPrompts final : public ChatPrompts {
public:
    // parent: the window the dialogs belong to; say: shows an offer's text.
    DialogPrompts(QWidget *parent, std::function<void(const QString &)> say);
    QCoro::Task<bool> confirm(ConfirmAsk ask) override;
    QCoro::Task<std::optional<QString>> chooseFolder(QString confirmLabel) override;
    QCoro::Task<std::optional<QString>> password(QString prompt) override;
    void offer(OfferAsk ask, std::function<void()> action) override;

private:
    QPointer<QWidget> m_parent;
    std::function<void(const QString &)> m_say;
};

// The native picker for several files; with extensions, one type group of them.
// None when cancelled.
QCoro::Task<std::optional<QStringList>> pickFilesWithDialog(QPointer<QWidget> parent, QString group,
                                                            QStringList extensions);

}  // namespace qv

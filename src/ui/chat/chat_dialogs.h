#pragma once
// The chat page's questions to the user as windows run through the client's one
// dialog runner (open() and awaited, no nested event loop): confirmations (a risky
// tool call, an MCP connection, a file-system root as workspace), the folder picker,
// the sudo password dialog, the file picker; and offers shown as a notice with
// their action button.

#include "chat/chat_ports.h"
#include "ui/chat/attachments.h"

#include <QCoroTask>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

namespace qv {

class Clock;

class DialogPrompts final : public ChatPrompts {
public:
    // How long a yes/no question takes no key after it takes the keyboard (shown,
    // or its window active again), so that keys meant for something else do not
    // answer it.
    static constexpr qint64 kKeyHoldMs = 500;

    // Shows an offer: its text, its action's label and how long it stays; the
    // action runs when the user takes it.
    using ShowOffer = std::function<void(const OfferAsk &ask, std::function<void()> action)>;
    // parent: the window the dialogs belong to. clock: the time of the key hold
    // (none: the process's clock).
    DialogPrompts(QWidget *parent, ShowOffer showOffer, Clock *clock = nullptr);
    QCoro::Task<bool> confirm(ConfirmAsk ask) override;
    QCoro::Task<std::optional<QString>> chooseFolder(FolderAsk ask) override;
    QCoro::Task<std::optional<QString>> password(QString prompt) override;
    void offer(OfferAsk ask, std::function<void()> action) override;

private:
    QPointer<QWidget> m_parent;
    ShowOffer m_showOffer;
    Clock *m_clock;
};

// The native picker for several files, titled and opened as the pick says; with
// extensions, one type group of them. None when cancelled.
QCoro::Task<std::optional<QStringList>> pickFilesWithDialog(QPointer<QWidget> parent, FilePick pick);

}  // namespace qv

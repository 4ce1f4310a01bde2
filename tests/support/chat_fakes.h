#pragma once
// Fakes for the chat controller's ports: timers that fire only when the test
// moves the virtual clock on through them, and prompts answered from a script
// (every question asked is logged by its key).

#include "chat/chat_ports.h"
#include "support/virtual_clock.h"

#include <QList>
#include <QStringList>

#include <functional>
#include <memory>

namespace qv::test {

class FakeTimers final : public TimerPort {
public:
    explicit FakeTimers(VirtualClock &clock) : m_clock(clock) {}
    std::unique_ptr<PeriodicTimer> every(qint64 ms, std::function<void()> tick) override;
    std::unique_ptr<PeriodicTimer> after(qint64 ms, std::function<void()> fire) override;

    // Moves the clock on by ms, firing every timer that falls due on the way, in order.
    void advance(qint64 ms);
    // Timers still running (each period counted once).
    int running() const;
    // The periods of the running timers.
    QList<qint64> periods() const;

private:
    struct Entry {
        qint64 due = 0;
        qint64 period = 0;  // 0: once
        std::function<void()> callback;
        bool cancelled = false;
    };
    class Handle;
    VirtualClock &m_clock;
    QList<std::shared_ptr<Entry>> m_entries;
};

class ScriptedPrompts final : public ChatPrompts {
public:
    QCoro::Task<bool> confirm(ConfirmAsk ask) override;
    QCoro::Task<std::optional<QString>> chooseFolder(FolderAsk ask) override;
    QCoro::Task<std::optional<QString>> password(QString prompt) override;
    void offer(OfferAsk ask, std::function<void()> action) override;

    // Answers: the next of each list (the last repeats; empty: decline).
    QList<bool> confirms;
    QList<std::optional<QString>> folders;
    QList<std::optional<QString>> passwords;
    // What was asked, in order: "confirm:<key>", "folder", "password", "offer:<key>".
    QStringList asked;
    QList<ConfirmAsk> confirmAsks;
    QList<FolderAsk> folderAsks;
    QList<OfferAsk> offers;
    QList<std::function<void()>> offerActions;
};

}  // namespace qv::test

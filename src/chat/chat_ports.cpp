/*
 * Supplies the stock implementations behind the chat ports: timers on the Qt event loop, prompts
 * that refuse, a thumbnailer that returns its input, and lookups on the running machine. The
 * prompts and the thumbnailer finish without suspending, so a controller can run on them with no
 * view attached. A timer lives exactly as long as the handle its caller holds.
 */
#include "chat/chat_ports.h"

#include "platform/paths.h"

#include <QDir>
#include <QTimer>

namespace qv {

// Defining these destructors out of line gives the interfaces' vtables one home instead of a copy
// in each includer.
PeriodicTimer::~PeriodicTimer() = default;
TimerPort::~TimerPort() = default;
ChatPrompts::~ChatPrompts() = default;
ImageThumbnailer::~ImageThumbnailer() = default;
ChatRoundHost::~ChatRoundHost() = default;

namespace {

class QtTimer final : public PeriodicTimer {
public:
    QtTimer(qint64 ms, bool once, std::function<void()> callback)
    {
        m_timer.setSingleShot(once);
        // QTimer's interval is an int, so the value is clamped rather than wrapped: -5 becomes 0,
        // and 3,000,000,000 becomes 2,147,483,647.
        m_timer.setInterval(int(std::clamp<qint64>(ms, 0, std::numeric_limits<int>::max())));
        QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [callback = std::move(callback)] { callback(); });
        m_timer.start();
    }

private:
    QTimer m_timer;
};

}  // namespace

std::unique_ptr<PeriodicTimer> QtTimerPort::every(qint64 ms, std::function<void()> tick)
{
    return std::make_unique<QtTimer>(ms, false, std::move(tick));
}

std::unique_ptr<PeriodicTimer> QtTimerPort::after(qint64 ms, std::function<void()> fire)
{
    return std::make_unique<QtTimer>(ms, true, std::move(fire));
}

QCoro::Task<bool> DecliningPrompts::confirm(ConfirmAsk) { co_return false; }

QCoro::Task<std::optional<QString>> DecliningPrompts::chooseFolder(FolderAsk) { co_return std::nullopt; }

QCoro::Task<std::optional<QString>> DecliningPrompts::password(QString) { co_return std::nullopt; }

// The action is dropped without being run, as if the user had ignored the offer.
void DecliningPrompts::offer(OfferAsk, std::function<void()>) {}

QCoro::Task<Thumbnail> KeepImages::thumbnail(QString dataUrl, int)
{
    co_return Thumbnail{Thumbnail::Outcome::same, std::move(dataUrl)};
}

ChatMachine ChatMachine::system()
{
    ChatMachine m;
    m.env = [](const QString &name) -> std::optional<QString> {
        const QString value = qEnvironmentVariable(name.toLocal8Bit().constData());
        // Whitespace alone counts as unset, but a real value is returned untrimmed, with its outer
        // spaces.
        if (value.trimmed().isEmpty()) return std::nullopt;
        return value;
    };
    m.platformHome = []() -> std::optional<QString> {
        const QString home = QDir::homePath();
        // Qt falls back to the root when it knows no home.
        if (home.isEmpty() || QDir(home).isRoot()) return std::nullopt;
        return home;
    };
    m.isRoot = [](const QString &folder) {
        const PathStyle style = hostPathStyle();
        const QString trimmed = folder.trimmed();
        if (trimmed.isEmpty()) return false;
        const QString root = paths::rootOf(trimmed, style);
        // A folder is a root when it equals its own root: "/" does, "/home" does not. A path
        // without a root, such as a relative one, answers false.
        return !root.isEmpty() && paths::equal(trimmed, root, style);
    };
    m.run = [](QString program, QStringList args, int timeoutMs) {
        return runProgram(std::move(program), std::move(args), timeoutMs);
    };
    return m;
}

}  // namespace qv

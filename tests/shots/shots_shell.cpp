// Screenshots of the sidebar with many chats, of the settings page with each of its
// cards, and of the users, scheduled tasks and calendar pages with the stand-in's
// sample data, in both themes and in Arabic. Written only when QV_SHOT_DIR names a folder.

#include "ui/shell_fixture.h"
#include "support/fake_plans.h"
#include "support/shot_frame.h"
#include "ui/shell/calendar_page.h"
#include "ui/shell/scheduled_page.h"
#include "ui/shell/users_page.h"
#include "ui/shell/form_dialog.h"
#include "ui/shell/settings_page.h"
#include "ui/shell/sidebar.h"
#include "ui/widgets/qv_theme.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QTest>

using namespace qv;
using test::FakeAnswer;

namespace {

// Has nothing to wait for and gives fixed numbers, so the settings picture does not change with
// the build.
QCoro::Task<std::optional<AppVersion>> version() { co_return AppVersion{QStringLiteral("0.1.0"), QStringLiteral("1")}; }

// Fills the chat store with one chat per table entry. A null pointer in an entry means that step
// is left out, so the sidebar gets chats with and without a folder, status, model or pin.
void fillChats(test::ShellFixture &fx)
{
    struct Spec {
        const char *title;
        const char *workspace;
        bool pinned;
        const char *status;
        const char *model;
    };
    const Spec specs[] = {
        {"Release checklist for 2.4", nullptr, true, nullptr, "gpt-4o"},
        {"Why does the build fail on CI?", "C:\\work\\quorvane\\", false, "running", nullptr},
        {"Refactor the stream reader", "C:\\work\\quorvane\\", false, "done", "Qwen2.5-Coder-7B-Instruct-Q4_K_M.gguf"},
        {"Write tests for the parser", "/home/sara/parser", false, "error", ""},
        {"مراجعة خطة الميزانية للربع القادم", nullptr, false, nullptr, "llama-3.1-8b-instruct.Q5_K_S.GGUF"},
        {"A very long conversation title that does not fit on one line at all", nullptr, false, nullptr, nullptr},
        {"Lunch ideas", nullptr, true, "done", "phi3.q4_0.gguf"},
        {"Database migration", "/home/sara/parser", false, nullptr, "mistral-7b"},
        {"Notes", nullptr, false, nullptr, nullptr},
    };
    int i = 0;
    for (const Spec &s : specs) {
        const Conversation c = fx.chats->newChat();
        fx.chats->renameChat(c.id, QString::fromUtf8(s.title));
        if (s.workspace) fx.chats->setWorkspace(c.id, QString::fromUtf8(s.workspace));
        // Null and empty differ here: a null model adds no message at all, while "" adds an answer
        // whose model name is empty.
        if (s.model) {
            MessageAssurance a;
            a.modelUsed = QString::fromUtf8(s.model);
            fx.chats->addMessageTo(c.id, QStringLiteral("assistant"), QStringLiteral("answer"), a);
        }
        if (s.pinned) fx.chats->togglePin(c.id);
        if (s.status) fx.chats->setStatus(c.id, QString::fromUtf8(s.status));
        ++i;
        // Moves the fixture's clock on after each chat so that their ages spread out. With i
        // already raised, the first step is 37 minutes and the sixth 222; from the seventh on the
        // factor 40 applies, so that step is 7 * 37 * 40 = 10360 minutes, about a week. The last
        // step follows the last chat, leaving even that one about nine days old.
        fx.vclock().advance(qint64(i) * 37 * 60 * 1000 * (i > 6 ? 40 : 1));
    }
}

}  // namespace

class TstShellShots : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void shots()
    {
        const QString dir = qEnvironmentVariable("QV_SHOT_DIR");
        // QSKIP leaves the function, so an ordinary test run writes no pictures.
        if (dir.isEmpty()) QSKIP("set QV_SHOT_DIR to write screenshots");
        for (const QString &lang : {QStringLiteral("en"), QStringLiteral("ar")}) {
            for (bool dark : {false, true}) {
                // A new fixture for each look keeps chats from piling up between passes. It is
                // declared before the pages that use its context, so it is destroyed after them.
                test::ShellFixture fx;
                QVERIFY(fx.start(QStringLiteral("sara"), QStringLiteral("admin")));
                // The answers must be in place before the settings page opens and asks for them.
                fx.box.on("GET", "/health", {FakeAnswer::json(200, R"({"status":"healthy","version":"2.4.1"})")});
                fx.box.on("GET", "/api/user/settings/auto-allowances",
                          {FakeAnswer::json(200, R"({"items":[{"id":"a","code":"read_only","workspace":"C:\\work\\quorvane"},
                                                             {"id":"b","label":"Run npm test","workspace":"/home/sara/parser"}]})")});
                McpServerConfig git;
                git.name = QStringLiteral("git");
                git.command = QStringLiteral("uvx");
                git.args = {QStringLiteral("mcp-server-git")};
                // Switched off, so the server list has a disabled row to show.
                git.enabled = false;
                test::run(fx.mcp->add(git));
                // Language, direction and colours are set before any widget is built, so the
                // widgets start out in the look being pictured.
                setCurrentLanguage(lang);
                fx.locale->setCode(lang);
                const Qt::LayoutDirection dir2 = lang == QLatin1String("ar") ? Qt::RightToLeft : Qt::LeftToRight;
                qApp->setLayoutDirection(dir2);
                const ThemeColors theme = dark ? buildDarkTheme() : buildLightTheme();
                AppTheme::instance().apply(theme, false);
                // Widgets that paint from the application's palette need it set as well as the
                // theme.
                qApp->setPalette(paletteFor(theme));
                fillChats(fx);
                // Part of each file name, so looks do not overwrite each other: the dark Arabic
                // sidebar goes to sidebar_ar_dark.png. Seven pictures in each of four looks make
                // 28 files.
                const QString suffix = lang + (dark ? QStringLiteral("_dark") : QStringLiteral("_light"));

                QWidget frame;
                test::fillWithThemeBackground(frame);
                auto *row = new QHBoxLayout(&frame);
                row->setContentsMargins(0, 0, 0, 0);
                auto *bar = new Sidebar(fx.context(), AppView::chat, [](AppView) {}, fx.dialogs);
                row->addWidget(bar);
                frame.resize(Sidebar::kWidth, 760);
                frame.show();
                // Runs the event loop for a moment so that layout and painting finish before the
                // grab.
                QTest::qWait(50);
                QVERIFY(frame.grab().save(dir + QStringLiteral("/sidebar_") + suffix + QStringLiteral(".png")));

                SettingsPage page(fx.context(), [] {}, fx.dialogs, [] { return version(); });
                // Tall enough to take the cards in one picture, without scrolling.
                page.resize(860, 2300);
                page.show();
                // A grab before the health answer arrives would show the check still under way.
                QTRY_VERIFY(!page.checkingHealth());
                QTest::qWait(100);
                QVERIFY(page.grab().save(dir + QStringLiteral("/settings_") + suffix + QStringLiteral(".png")));

                test::FakePlans plans(fx.box);
                plans.fillSample(QDateTime::currentDateTime());
                plans.sovereigntyMode = QStringLiteral("strict");
                UsersPage users(fx.context(), [] {}, fx.dialogs);
                users.resize(860, 560);
                users.show();
                QTRY_VERIFY(!users.loading());
                QTest::qWait(50);
                QVERIFY(users.grab().save(dir + QStringLiteral("/users_") + suffix + QStringLiteral(".png")));
                ScheduledPage tasks(fx.context(), [] {});
                // Set before the page is shown, so the list is not narrowed to active tasks.
                tasks.setActiveOnly(false);
                tasks.resize(860, 600);
                tasks.show();
                QTRY_VERIFY(!tasks.loading());
                QTest::qWait(50);
                QVERIFY(tasks.grab().save(dir + QStringLiteral("/scheduled_") + suffix + QStringLiteral(".png")));
                // Needs at least three tasks in the sample. The call returns with the dialog open,
                // so it can be grabbed and then rejected before the next page is built.
                FormDialog *editor = tasks.edit(plans.tasks[2]);
                QTest::qWait(50);
                QVERIFY(editor->grab().save(dir + QStringLiteral("/task_editor_") + suffix + QStringLiteral(".png")));
                editor->reject();
                CalendarPage days(fx.context(), [] {});
                days.resize(860, 600);
                days.show();
                QTRY_VERIFY(!days.loading());
                QTest::qWait(50);
                QVERIFY(days.grab().save(dir + QStringLiteral("/calendar_") + suffix + QStringLiteral(".png")));
                // Takes the first sample event, so the sample must hold at least one.
                FormDialog *event = days.edit(plans.events[0]);
                QTest::qWait(50);
                QVERIFY(event->grab().save(dir + QStringLiteral("/event_dialog_") + suffix + QStringLiteral(".png")));
                event->reject();
                // The direction belongs to the whole application, so it is put back rather than
                // left right-to-left after an Arabic pass.
                qApp->setLayoutDirection(Qt::LeftToRight);
            }
        }
    }
};

QTEST_MAIN(TstShellShots)
#include "shots_shell.moc"

/*
 * Drives the scheduled-tasks page, the calendar page and their edit dialogs as real widgets and
 * checks them against fake plan data. A test puts JSON into the fake, shows a page, waits for its
 * load and then clicks, types or calls into it. Checks run in both directions: the text and layout
 * the widgets show, and the requests the fixture's box has recorded, often byte for byte. Replies
 * come in through the event loop, so checks that depend on one wait for it up to a shared bound.
 * The fixture, the fake and the picker's answer are made anew around each test.
 */
#include "core/detach.h"
#include "present/plan_times.h"
#include "shell_fixture.h"
#include "support/fake_plans.h"
#include "support/wait_bound.h"
#include "ui/shell/calendar_page.h"
#include "ui/shell/form_dialog.h"
#include "ui/shell/page_scaffold.h"
#include "ui/shell/scheduled_page.h"
#include "ui/widgets/line_icons.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QImage>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include "support/scoped_zone.h"


using namespace qv;
using qv::test::kWaitBoundMs;

namespace {


// Input that isn't a JSON object gives an empty object and no error, so a slip in a test's literal
// shows up only as missing fields.
QJsonObject obj(const QByteArray &json) { return QJsonDocument::fromJson(json).object(); }

QString labelIn(QWidget *row, const char *name)
{
    auto *l = row ? row->findChild<QLabel *>(QString::fromLatin1(name)) : nullptr;
    return l ? l->text() : QStringLiteral("<none>");
}

}  // namespace

class TstPlanPages : public QObject {
    Q_OBJECT
    std::unique_ptr<test::ShellFixture> m_fx;
    // Built on m_fx->box, so it is made after the fixture and dropped before it.
    std::unique_ptr<test::FakePlans> m_plans;
    std::optional<QDateTime> m_picked;

    // Replaces the real picker with one that answers without asking. The lambda reads m_picked
    // when it is called, so a test can set the answer long after the page was built.
    DateTimePicker picker()
    {
        return [this](QWidget *, QDateTime, QDate, QDate) -> QCoro::Task<std::optional<QDateTime>> { co_return m_picked; };
    }
    // The page is really shown, because visibility, focus and cut-off text depend on a laid-out
    // window. At 900 pixels it is wider than the 720 that rows may take, so the row limit can be
    // tested.
    std::unique_ptr<ScheduledPage> scheduled()
    {
        auto page = std::make_unique<ScheduledPage>(m_fx->context(), [] {}, picker());
        page->resize(900, 700);
        page->show();
        return page;
    }
    std::unique_ptr<CalendarPage> calendar()
    {
        auto page = std::make_unique<CalendarPage>(m_fx->context(), [] {}, picker());
        page->resize(900, 700);
        page->show();
        return page;
    }
    // The body of the last request to path other than a GET, as it went on the wire.
    QByteArray lastRaw(const QByteArray &path)
    {
        const auto list = m_fx->box.requestsTo(path);
        // Goes from the newest request back and skips reads: a page loads its list again after a
        // save, so the latest request to the same path is often a GET. Returns empty bytes if
        // there is no other request.
        for (auto it = list.crbegin(); it != list.crend(); ++it)
            if (it->method != "GET") return it->body;
        return {};
    }
    // For compares where key order doesn't matter, since QJsonObject keeps its keys sorted. Use
    // lastRaw() where the order on the wire counts.
    QJsonObject lastBody(const QByteArray &path) { return QJsonDocument::fromJson(lastRaw(path)).object(); }

private Q_SLOTS:
    // Qt Test calls this before each test function and again for each data row, so refusals,
    // recorded requests and a picked date can't carry over from one to the next.
    void init()
    {
        m_fx = std::make_unique<test::ShellFixture>();
        QVERIFY(m_fx->start());
        m_plans = std::make_unique<test::FakePlans>(m_fx->box);
        m_picked.reset();
    }
    void cleanup()
    {
        m_plans.reset();
        m_fx.reset();
    }

    // --- scheduled tasks --------------------------------------------------------

    void filterAndRows()
    {
        // t1 is enabled and was refused on its last run; t2 is disabled, has no name and has a
        // repeat value the page doesn't know.
        m_plans->tasks = {obj(R"({"id":"t1","name":"Digest","enabled":true,"schedule":{"repeat":"daily"},"last_status":"refused","last_error":"policy says no"})"),
                          obj(R"({"id":"t2","enabled":false,"schedule":{"repeat":"weird"}})")};
        auto page = scheduled();
        // Read before any wait, while the first load is still under way.
        QCOMPARE(page->stateLine(), QStringLiteral("Loading…"));
        QTRY_VERIFY_WITH_TIMEOUT(!page->loading(), kWaitBoundMs);
        // The page starts with the Active filter on, so the disabled t2 is loaded but has no row.
        QCOMPARE(page->rows().size(), 1);
        QCOMPARE(labelIn(page->rowFor("t1"), "task-when"), QStringLiteral("Daily · No next run"));
        QCOMPARE(labelIn(page->rowFor("t1"), "task-mark"), QStringLiteral("Blocked by policy"));
        // The mark goes on the line right after its text, not at the row's far end.
        {
            QWidget *row = page->rowFor("t1");
            auto *when = row->findChild<QLabel *>(QStringLiteral("task-when"));
            auto *mark = row->findChild<QLabel *>(QStringLiteral("task-mark"));
            QTRY_VERIFY_WITH_TIMEOUT(when->isVisible() && mark->isVisible(), kWaitBoundMs);
            // Measures to the end of the drawn text and not to the label's right edge, because a
            // label may be wider than its words. The gap from there to the mark must be 0 to 23
            // pixels.
            const QPoint whenEnd = when->mapTo(row, QPoint(when->fontMetrics().horizontalAdvance(when->text()), 0));
            const int gap = mark->mapTo(row, QPoint(0, 0)).x() - whenEnd.x();
            QVERIFY2(gap >= 0 && gap < 24, qPrintable(QString::number(gap)));
        }
        page->setActiveOnly(false);
        // Compared with no wait: changing the filter works on the tasks already loaded.
        QCOMPARE(page->rows().size(), 2);
        QCOMPARE(labelIn(page->rowFor("t2"), "task-name"), QStringLiteral("Untitled task"));
        // An unknown repeat shows its text key, here "sch_repeat_" plus "weird", and a disabled
        // task says Paused where t1 spoke of its next run.
        QCOMPARE(labelIn(page->rowFor("t2"), "task-when"), QStringLiteral("sch_repeat_weird · Paused"));
        // Only the disabled t2 is left. With the Active filter on that leaves no rows, and the
        // page shows its empty line although a paused task exists.
        m_plans->tasks = {m_plans->tasks[1]};
        page->setActiveOnly(true);
        page->reload();
        QTRY_VERIFY_WITH_TIMEOUT(!page->loading(), kWaitBoundMs);
        QCOMPARE(page->stateLine(), QStringLiteral("Nothing scheduled yet."));
        QVERIFY(!page->strictNoteShown());
    }

    // What a row shows beside its words, and how long words end.
    void taskRowLooks()
    {
        // 42 characters repeated 8 times make 336, far too many for a row of at most 720 pixels.
        const QString longName = QStringLiteral("Check the prices of every flight to Paris ").repeated(8);
        m_plans->sovereigntyMode = QStringLiteral("strict");
        m_plans->tasks = {obj(QStringLiteral(R"({"id":"t1","name":"%1","enabled":true,"schedule":{"repeat":"monitoring","every_hours":6}})")
                                  .arg(longName).toUtf8()),
                          obj(R"({"id":"t2","name":"Digest","enabled":true,"schedule":{"repeat":"daily"}})")};
        auto page = scheduled();
        QTRY_VERIFY_WITH_TIMEOUT(!page->loading(), kWaitBoundMs);
        QTRY_VERIFY_WITH_TIMEOUT(page->strictNoteShown(), kWaitBoundMs);
        QCOMPARE(page->findChild<QWidget *>(QStringLiteral("strict-note"))->findChild<GlyphView *>()->glyph(), Glyph::shield);
        QWidget *watching = page->rowFor("t1");
        // The icon follows the repeat kind: an eye for monitoring, a clock for daily.
        QCOMPARE(watching->findChild<GlyphView *>(QStringLiteral("task-icon"))->glyph(), Glyph::eye);
        QCOMPARE(page->rowFor("t2")->findChild<GlyphView *>(QStringLiteral("task-icon"))->glyph(), Glyph::clock);
        // The long name ends in an ellipsis within the row; the row keeps the column's width.
        QTRY_VERIFY_WITH_TIMEOUT(labelIn(watching, "task-name").endsWith(QChar(0x2026)), kWaitBoundMs);
        auto *name = watching->findChild<QLabel *>(QStringLiteral("task-name"));
        QVERIFY(name->geometry().right() <= watching->width());
        // A row with a long name must be as wide as one with a short name; otherwise the text
        // would be stretching its row.
        QCOMPARE(watching->width(), page->rowFor("t2")->width());
        QVERIFY(watching->width() <= 720);
        QCOMPARE(labelIn(page->rowFor("t2"), "task-name"), QStringLiteral("Digest"));

        // Delete is written in red; the other entries are not.
        QPointer<QMenu> menu = page->openMenu("t1");
        QTRY_VERIFY_WITH_TIMEOUT(menu && menu->isVisible(), kWaitBoundMs);
        const QImage image = menu->grab().toImage();
        // Counts the clearly red pixels inside one entry of the grabbed menu. A colour such as
        // (200, 40, 40) counts; a grey such as (160, 160, 160) doesn't, because its green and blue
        // are too high.
        const auto redIn = [&image, &menu](QAction *a) {
            const QRect r = menu->actionGeometry(a);
            int red = 0;
            for (int y = r.top(); y <= r.bottom(); ++y)
                for (int x = r.left(); x <= r.right(); ++x) {
                    // actionGeometry() is in logical pixels and the image in device pixels. At a
                    // ratio of 2, point (10, 4) is read at (20, 8); without the factor the wrong
                    // entry would be sampled.
                    const QColor c = image.pixelColor(QPoint(x, y) * image.devicePixelRatio());
                    if (c.red() > 150 && c.green() < 100 && c.blue() < 100) ++red;
                }
            return red;
        };
        const QList<QAction *> actions = menu->actions();
        QCOMPARE(actions.size(), 3);
        QCOMPARE(actions[2]->data().toString(), QStringLiteral("delete"));
        // Asks for more than 10 pixels and not an exact count, since the number of red ones
        // depends on the font and its smoothing.
        QVERIFY(redIn(actions[2]) > 10);
        QCOMPARE(redIn(actions[0]), 0);
        QCOMPARE(redIn(actions[1]), 0);
        menu->close();
    }

    // Both rows carry the same detail text, so they show that 403 gets no wording of its own: only
    // the number in the line changes.
    void loadRefusals_data()
    {
        QTest::addColumn<int>("status");  // 0: no answer in time
        QTest::addColumn<QString>("line");
        QTest::newRow("403") << 403 << "ApiException(403): not yours";
        QTest::newRow("500") << 500 << "ApiException(500): not yours";
    }
    // Takes one page through a failed load, a good one and another failure. The box is strict from
    // the start, so whether the note shows depends only on whether a load has succeeded.
    void loadRefusals()
    {
        QFETCH(int, status);
        QFETCH(QString, line);
        m_plans->sovereigntyMode = QStringLiteral("strict");
        m_plans->refuse("GET", "/api/scheduled", status, QStringLiteral("not yours"));
        auto page = scheduled();
        QTRY_VERIFY_WITH_TIMEOUT(!page->loading(), kWaitBoundMs);
        QCOMPARE(page->stateLine(), line);
        QVERIFY(!page->strictNoteShown());  // never loaded: no mode known
        m_plans->clearRefusals();
        page->reload();
        QTRY_VERIFY_WITH_TIMEOUT(page->strictNoteShown(), kWaitBoundMs);
        m_plans->refuse("GET", "/api/scheduled", status, QStringLiteral("not yours"));
        page->reload();
        // The note is already up from the good load, so the test waits for the new error first;
        // checking at once would prove nothing about the failure.
        QTRY_VERIFY_WITH_TIMEOUT(page->error().has_value(), kWaitBoundMs);
        // The last good mode stays shown after a failure.
        QVERIFY(page->strictNoteShown());
    }

    void rowActions()
    {
        // The slash in the id is deliberate: it must go out as %2F, or the path would have one
        // segment too many.
        m_plans->tasks = {obj(R"({"id":"a/b","name":"Digest","enabled":true,"schedule":{"repeat":"daily"}})")};
        auto page = scheduled();
        QTRY_VERIFY_WITH_TIMEOUT(!page->loading(), kWaitBoundMs);
        // The last argument limits the refusal to one request: the first run is turned down and
        // the second goes through.
        m_plans->refuse("POST", "/api/scheduled/a%2Fb/run", 409, QStringLiteral("Already running"), 1);
        // Number of list reads so far. A refused run must leave it as it is, while an accepted one
        // adds one. The run request goes to a longer path and isn't counted here.
        const int reads = m_fx->box.requestsTo("/api/scheduled").size();
        page->openMenu("a/b")->actions()[0]->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(page->notices(), QStringList{"Already running"}, kWaitBoundMs);
        // Nothing signals that a reload did not happen, so this gives a mistaken one time to show
        // up.
        QTest::qWait(20);
        QCOMPARE(m_fx->box.requestsTo("/api/scheduled").size(), reads);
        page->openMenu("a/b")->actions()[0]->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(page->notices().size(), 2, kWaitBoundMs);
        QCOMPARE(page->notices().last(), QStringLiteral("Queued — it will run shortly."));
        QTRY_COMPARE_WITH_TIMEOUT(m_fx->box.requestsTo("/api/scheduled").size(), reads + 1, kWaitBoundMs);
        page->openMenu("a/b")->actions()[1]->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(!m_plans->tasks[0].value("enabled").toBool(), kWaitBoundMs);
        // Compares the whole object, so the pause must send the changed field and nothing else.
        QCOMPARE(lastBody("/api/scheduled/a%2Fb"), (QJsonObject{{"enabled", false}}));
        QTRY_VERIFY_WITH_TIMEOUT(page->rows().isEmpty(), kWaitBoundMs);  // paused: gone from the Active filter
        // The paused task has a row again only without the filter, and the delete steps below need
        // that row's menu.
        page->setActiveOnly(false);
        // A failed delete keeps the row and says why.
        m_plans->refuse("DELETE", "/api/scheduled/", 500, QStringLiteral("db locked"), 1);
        page->openMenu("a/b")->actions()[2]->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(page->notices().last(), QStringLiteral("ApiException(500): db locked"), kWaitBoundMs);
        // Waits until no load is under way, so that the row is looked for in a settled list.
        QTRY_VERIFY_WITH_TIMEOUT(!page->loading(), kWaitBoundMs);
        QVERIFY(page->rowFor("a/b"));
        page->openMenu("a/b")->actions()[2]->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(m_plans->tasks.isEmpty(), kWaitBoundMs);
        QTRY_VERIFY_WITH_TIMEOUT(!page->rowFor("a/b"), kWaitBoundMs);
    }

    void editorNewTask()
    {
        // Set before the page and the picked date are made, because both work in local time.
        test::ScopedZone z("Europe/Berlin");
        auto page = scheduled();
        QTRY_VERIFY_WITH_TIMEOUT(!page->loading(), kWaitBoundMs);
        FormDialog *dialog = page->edit(std::nullopt);
        auto *editor = dialog->findChild<TaskEditor *>();
        // The first typing goes to the task text.
        QTRY_COMPARE_WITH_TIMEOUT(dialog->focusWidget(), static_cast<QWidget *>(editor->promptField()), kWaitBoundMs);
        QTest::keyClicks(dialog->focusWidget(), QStringLiteral("x"));
        QCOMPARE(editor->promptField()->toPlainText(), QStringLiteral("x"));
        editor->promptField()->clear();
        // A new task starts as daily, in the morning and read-only. Day chips stay hidden until
        // the repeat is weekly.
        QVERIFY(editor->chip("repeat", "daily")->selected());
        QVERIFY(editor->chip("time", "morning")->selected());
        QVERIFY(editor->chip("class", "read_only")->selected());
        QVERIFY(!editor->chip("day", "mon")->isVisibleTo(dialog));
        QTest::mouseClick(editor->chip("repeat", "weekly"), Qt::LeftButton);
        QVERIFY(editor->chip("day", "mon")->isVisibleTo(dialog));
        // Weekly starts with Monday chosen, so clicking Friday adds a second day and doesn't
        // replace the first.
        QVERIFY(editor->chip("day", "mon")->selected());
        QTest::mouseClick(editor->chip("day", "fri"), Qt::LeftButton);
        // Empty prompt: nothing at all.
        dialog->save();
        QTest::qWait(20);
        // The one request is the page's first load; a save that went out would make it two.
        QVERIFY(m_fx->box.requestsTo("/api/scheduled").size() == 1);
        QVERIFY(dialog->errorText().isEmpty());
        editor->promptField()->setPlainText(QStringLiteral("  Check prices "));
        // Once without a time: the message, nothing sent.
        QTest::mouseClick(editor->chip("repeat", "once"), Qt::LeftButton);
        dialog->save();
        QTRY_COMPARE_WITH_TIMEOUT(dialog->errorText(), QStringLiteral("Pick a date and time"), kWaitBoundMs);
        // On this day Berlin moves to summer time, so 14:30 is two hours ahead of UTC and is sent
        // as 12:30Z. The winter offset would give 13:30Z. The 59 seconds are there to show that
        // the editor cuts them to 00.
        m_picked = QDateTime(QDate(2026, 3, 29), QTime(14, 30, 59), Qt::LocalTime);
        editor->pickAt();
        QTRY_COMPARE_WITH_TIMEOUT(editor->atButton()->text(), QStringLiteral("2026-03-29 14:30:00"), kWaitBoundMs);
        // A refusal keeps the dialog open with the message; then it saves.
        m_plans->refuse("POST", "/api/scheduled", 413, QStringLiteral("Too many tasks"), 1);
        dialog->save();
        QTRY_COMPARE_WITH_TIMEOUT(dialog->errorText(), QStringLiteral("Too many tasks"), kWaitBoundMs);
        QVERIFY(dialog->isVisible());
        // The dialog may be deleted once it closes, so the wait accepts either a null pointer or a
        // hidden dialog.
        QPointer<FormDialog> alive(dialog);
        dialog->save();
        QTRY_VERIFY_WITH_TIMEOUT(!alive || !alive->isVisible(), kWaitBoundMs);
        // Raw bytes, so key order is checked too. The prompt is trimmed, the empty name is left
        // out, and the days chosen earlier under weekly are not sent for a one-time task.
        QCOMPARE(lastRaw("/api/scheduled"),
                 QByteArray(R"({"prompt":"Check prices","action_class":"read_only",)"
                            R"("schedule":{"repeat":"once","at":"2026-03-29T12:30:00.000Z"}})"));
        // The page takes in the new task after the save without being told to reload.
        QTRY_COMPARE_WITH_TIMEOUT(page->tasks().size(), 1, kWaitBoundMs);

        // A named weekly task: the body and its schedule in the order the appliance reads them.
        dialog = page->edit(std::nullopt);
        editor = dialog->findChild<TaskEditor *>();
        editor->promptField()->setPlainText(QStringLiteral("Sum up the week"));
        editor->nameField()->setText(QStringLiteral(" Digest "));
        QTest::mouseClick(editor->chip("repeat", "weekly"), Qt::LeftButton);
        // This is a fresh editor with Monday chosen again, hence "mon" and "fri" in the body
        // below.
        QTest::mouseClick(editor->chip("day", "fri"), Qt::LeftButton);
        QTest::mouseClick(editor->chip("time", "evening"), Qt::LeftButton);
        QTest::mouseClick(editor->chip("class", "internal_write"), Qt::LeftButton);
        alive = dialog;
        dialog->save();
        QTRY_VERIFY_WITH_TIMEOUT(!alive || !alive->isVisible(), kWaitBoundMs);
        QCOMPARE(lastRaw("/api/scheduled"),
                 QByteArray(R"({"name":"Digest","prompt":"Sum up the week","action_class":"internal_write",)"
                            R"("schedule":{"repeat":"weekly","time":"evening","days":["mon","fri"]}})"));
    }

    // A stored value beyond the editor's own limit must survive a save that doesn't touch it,
    // while a value typed by the user is held to the limit. The limit is 168 hours, so 500 stands
    // for the first case and 200 for the second.
    void editorKeepsUnknownValues()
    {
        m_plans->tasks = {obj(R"({"id":"t9","name":"Old","prompt":"Watch","enabled":true,"action_class":"read_only",
                                  "schedule":{"repeat":"monitoring","every_hours":500}})")};
        auto page = scheduled();
        QTRY_VERIFY_WITH_TIMEOUT(!page->loading(), kWaitBoundMs);
        FormDialog *dialog = page->edit(m_plans->tasks[0]);
        auto *editor = dialog->findChild<TaskEditor *>();
        QCOMPARE(editor->hoursField()->text(), QStringLiteral("500"));
        // A cleared name is left out of the body, not sent as an empty string.
        editor->nameField()->clear();
        QPointer<FormDialog> alive(dialog);
        dialog->save();
        QTRY_VERIFY_WITH_TIMEOUT(!alive || !alive->isVisible(), kWaitBoundMs);
        QCOMPARE(lastRaw("/api/scheduled/t9"),
                 QByteArray(R"({"prompt":"Watch","action_class":"read_only","schedule":{"repeat":"monitoring","every_hours":500}})"));

        dialog = page->edit(m_plans->tasks[0]);
        editor = dialog->findChild<TaskEditor *>();
        editor->hoursField()->setText(QStringLiteral("200"));
        // The draft already holds the limited value while the field still shows what was typed.
        QCOMPARE(editor->draft().everyHours, 168);
        QCOMPARE(editor->hoursField()->text(), QStringLiteral("200"));
        // Switching the repeat away and back fills the field from the draft, so the typed 200 now
        // reads 168.
        QTest::mouseClick(editor->chip("repeat", "daily"), Qt::LeftButton);
        QTest::mouseClick(editor->chip("repeat", "monitoring"), Qt::LeftButton);
        QCOMPARE(editor->hoursField()->text(), QStringLiteral("168"));
        // A save that gets no answer in time keeps the dialog; Cancel closes it at once.
        m_plans->refuse("PATCH", "/api/scheduled/t9", 409, QStringLiteral("Changed elsewhere"), 1);
        dialog->save();
        QTRY_COMPARE_WITH_TIMEOUT(dialog->errorText(), QStringLiteral("Changed elsewhere"), kWaitBoundMs);
        QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
        QVERIFY(!dialog->isVisible());
    }

    // --- calendar -------------------------------------------------------------------

    void daysInZones_data()
    {
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<QStringList>("headings");
        QTest::addColumn<QString>("firstTime");
        // The first event starts on January 5 at 23:30 UTC. Berlin is one hour ahead, so it falls
        // on January 6 at 00:30; Kolkata is five and a half ahead, which gives 05:00. Both share
        // the 6th with the all-day event, so there are two headings.
        QTest::newRow("berlin") << QByteArray("Europe/Berlin") << QStringList{"TUE, JAN 6", "WED, JAN 7"} << "00:30";
        QTest::newRow("kolkata") << QByteArray("Asia/Kolkata") << QStringList{"TUE, JAN 6", "WED, JAN 7"} << "05:00";
        // Here the late event stays on the 5th and gets its own heading. Headings follow the order
        // in which events first reach a day, not the calendar: the 5th, the 7th, then the 6th from
        // the third event.
        QTest::newRow("utc") << QByteArray("UTC") << QStringList{"MON, JAN 5", "WED, JAN 7", "TUE, JAN 6"} << "23:30";
    }
    void daysInZones()
    {
        QFETCH(QByteArray, zone);
        QFETCH(QStringList, headings);
        QFETCH(QString, firstTime);
        test::ScopedZone z(zone);
        m_plans->events = {obj(R"({"id":"1","title":"Late call","start":"2026-01-05T23:30:00Z","all_day":false})"),
                           obj(R"({"id":"2","title":"Review","start":"2026-01-07T10:00:00Z","reminders":[2880,15],"attendees":["Sara","Omar"],"location":"Room 4"})"),
                           obj(R"({"id":"3","title":"Morning","start":"2026-01-06T09:00:00Z","all_day":true})"),
                           obj(R"({"id":"4","title":"Broken","start":"someday"})")};
        auto page = calendar();
        QTRY_VERIFY_WITH_TIMEOUT(!page->loading(), kWaitBoundMs);
        QCOMPARE(page->headings(), headings);
        QCOMPARE(labelIn(page->rowFor("1"), "event-time"), firstTime);
        QCOMPARE(labelIn(page->rowFor("3"), "event-time"), QStringLiteral("All day"));
        QCOMPARE(labelIn(page->rowFor("2"), "event-meta"), QStringLiteral("Room 4 · with Sara, Omar · 1 day before"));
        // An event whose start can't be read gets no row, and the other events still show.
        QVERIFY(!page->rowFor("4"));
    }

    // Title and detail line are cut separately, so the first event overfills both: a title of 312
    // characters and a location of about 300. The second event gives the normal row width to
    // compare with.
    void longEventWordsEndInAnEllipsis()
    {
        const QString longTitle = QStringLiteral("Quarterly budget review with the whole finance team ").repeated(6);
        m_plans->events = {obj(QStringLiteral(R"({"id":"1","title":"%1","start":"2026-01-05T10:00:00","location":"%2","attendees":["Sara","Omar"]})")
                                   .arg(longTitle, QStringLiteral("Room ").repeated(60)).toUtf8()),
                           obj(R"({"id":"2","title":"Short","start":"2026-01-05T11:00:00"})")};
        auto page = calendar();
        QTRY_VERIFY_WITH_TIMEOUT(page->rowFor("1"), kWaitBoundMs);
        QWidget *row = page->rowFor("1");
        // Waited for, since where the text is cut depends on the width the row gets from the
        // layout.
        QTRY_VERIFY_WITH_TIMEOUT(labelIn(row, "event-title").endsWith(QChar(0x2026)), kWaitBoundMs);
        QTRY_VERIFY_WITH_TIMEOUT(labelIn(row, "event-meta").endsWith(QChar(0x2026)), kWaitBoundMs);
        QCOMPARE(row->width(), page->rowFor("2")->width());
        QVERIFY(row->width() <= 720);
        QCOMPARE(labelIn(page->rowFor("2"), "event-title"), QStringLiteral("Short"));
    }

    void calendarFailuresAndDelete()
    {
        m_plans->events = {obj(R"({"id":"e1","title":"Sync","start":"2026-01-05T10:00:00"})")};
        m_plans->refuse("GET", "/api/calendar/events", 403, QStringLiteral("no calendar"), 1);
        auto page = calendar();
        QTRY_VERIFY_WITH_TIMEOUT(!page->loading(), kWaitBoundMs);
        QCOMPARE(page->stateLine(), QStringLiteral("ApiException(403): no calendar"));
        page->reload();
        QTRY_VERIFY_WITH_TIMEOUT(page->rowFor("e1"), kWaitBoundMs);
        m_plans->refuse("DELETE", "/api/calendar/events/e1", 500, QStringLiteral("nope"), 1);
        QStringList uncaught;
        // A failed delete on this page comes out at the detached error handler, while the
        // scheduled page adds a notice. Recording the calls lets the test see the failure.
        setDetachedErrorHandler([&uncaught](std::exception_ptr, const QString &where) { uncaught.append(where); });
        QTest::mouseClick(page->rowFor("e1")->findChild<QToolButton *>(QStringLiteral("event-delete")), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(uncaught.size(), 1, kWaitBoundMs);
        QVERIFY(page->rowFor("e1"));
        // The single refusal is used up, so the same click now deletes. The row is looked up again
        // and not kept from before, as the page may have rebuilt it.
        QTest::mouseClick(page->rowFor("e1")->findChild<QToolButton *>(QStringLiteral("event-delete")), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(m_plans->events.isEmpty(), kWaitBoundMs);
        QTRY_COMPARE_WITH_TIMEOUT(page->stateLine(), QStringLiteral("Nothing in the calendar yet."), kWaitBoundMs);
        setDetachedErrorHandler({});
    }

    void eventDialogRoundTrip()
    {
        test::ScopedZone z("Asia/Kolkata");
        // Holds no reminders and has an extra "custom" field, to show what the editor fills in and
        // what it sends.
        m_plans->events = {obj(R"({"id":"e1","title":"Sync","start":"2026-01-05T18:45:00Z","location":"Hall","notes":"bring notes",
                                   "attendees":["A","B"],"custom":"kept by the box"})")};
        auto page = calendar();
        QTRY_VERIFY_WITH_TIMEOUT(page->rowFor("e1"), kWaitBoundMs);
        FormDialog *dialog = page->edit(m_plans->events[0]);
        auto *editor = dialog->findChild<EventEditor *>();
        // 18:45 UTC plus five and a half hours is 00:15 on the next day.
        QCOMPARE(editor->whenButton()->text(), QStringLiteral("2026-01-06  00:15"));
        QVERIFY(editor->reminderChip(30)->selected());
        // Nothing touched: sent back as read.
        m_plans->refuse("PATCH", "/api/calendar/events/e1", 500, QStringLiteral("try later"), 1);
        dialog->save();
        QTRY_COMPARE_WITH_TIMEOUT(dialog->errorText(), QStringLiteral("ApiException(500): try later"), kWaitBoundMs);
        // The button must come back after a failure, or the user couldn't try again.
        QVERIFY(dialog->confirmButton()->isEnabled());
        QPointer<FormDialog> alive(dialog);
        dialog->save();
        QTRY_VERIFY_WITH_TIMEOUT(!alive || !alive->isVisible(), kWaitBoundMs);
        // The start goes back as the same moment, now with milliseconds. The preset 30-minute
        // reminder is sent although the event had none, and "custom" is not among the keys sent.
        QCOMPARE(lastRaw("/api/calendar/events/e1"),
                 QByteArray(R"({"title":"Sync","start":"2026-01-05T18:45:00.000Z","location":"Hall","notes":"bring notes",)"
                            R"("attendees":["A","B"],"reminders":[30]})"));

        // A new event: reminders chosen in order, a picked start sent in UTC.
        dialog = page->edit(std::nullopt);
        editor = dialog->findChild<EventEditor *>();
        QTRY_COMPARE_WITH_TIMEOUT(dialog->focusWidget(), static_cast<QWidget *>(editor->titleField()), kWaitBoundMs);
        // 30 is chosen from the start, so this click takes it off. The other two are sent in the
        // order clicked, [60,5], not sorted.
        QTest::mouseClick(editor->reminderChip(30), Qt::LeftButton);
        QTest::mouseClick(editor->reminderChip(60), Qt::LeftButton);
        QTest::mouseClick(editor->reminderChip(5), Qt::LeftButton);
        // 00:10 in Kolkata less five and a half hours is 18:40 UTC on January 5, so the date sent
        // differs from the one picked.
        m_picked = QDateTime(QDate(2026, 1, 6), QTime(0, 10), Qt::LocalTime);
        editor->pick();
        QTRY_COMPARE_WITH_TIMEOUT(editor->whenButton()->text(), QStringLiteral("2026-01-06  00:10"), kWaitBoundMs);
        // Split at the commas, trimmed and with empty parts dropped, this leaves just Sara and
        // Omar.
        editor->attendeesField()->setText(QStringLiteral(" Sara , ,Omar,"));
        dialog->save();  // no title: nothing happens
        QTest::qWait(20);
        QVERIFY(dialog->isVisible());
        editor->titleField()->setText(QStringLiteral(" Stand-up "));
        alive = dialog;
        dialog->save();
        QTRY_VERIFY_WITH_TIMEOUT(!alive || !alive->isVisible(), kWaitBoundMs);
        // Empty location and notes are sent as empty strings, unlike an empty task name, which is
        // left out.
        QCOMPARE(lastRaw("/api/calendar/events"),
                 QByteArray(R"({"title":"Stand-up","start":"2026-01-05T18:40:00.000Z","location":"","notes":"",)"
                            R"("attendees":["Sara","Omar"],"reminders":[60,5]})"));
        QTRY_COMPARE_WITH_TIMEOUT(page->events().size(), 2, kWaitBoundMs);
        // Only the first reminder is shown, so 60 gives "1 h before" and 5 doesn't appear. The
        // empty location leaves no stray separator in front.
        QCOMPARE(labelIn(page->rowFor(page->events()[1].value("id").toString()), "event-meta"),
                 QStringLiteral("with Sara, Omar · 1 h before"));
    }
};

// The Q_OBJECT class is defined in a .cpp, so its moc output has to be included after it; without
// that the test slots wouldn't be found and the program wouldn't link.
QTEST_MAIN(TstPlanPages)
#include "tst_plan_pages.moc"

// The window's own dialogs and pickers, driven as a person would: the dialog
// that opens is found under its parent, typed into and answered.

#include "i18n/tr.h"
#include "support/wait_bound.h"
#include "ui/shell/plan_controls.h"
#include "ui/shell/shell_dialogs.h"
#include "ui/shell/sidebar.h"
#include "ui/widgets/qv_theme.h"
#include "ui/widgets/line_icons.h"

#include <QCalendarWidget>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>
#include <QTimeEdit>

#include <memory>

using namespace qv;
using qv::test::kWaitBoundMs;

namespace {

// The one dialog open under parent, or none.
QDialog *openDialog(QWidget *parent)
{
    // The search covers all descendants of the parent, so a dialog nested under another child
    // counts too. Hidden dialogs are passed over, because an answered one may still exist as a
    // child for a while. Two visible dialogs give null, the same as none, so a caller waiting on
    // this function also waits until one dialog stands alone.
    QDialog *found = nullptr;
    for (QDialog *d : parent->findChildren<QDialog *>())
        if (d->isVisible()) {
            if (found) return nullptr;
            found = d;
        }
    return found;
}

// Gives null when the dialog has no push button of that object name. Most callers click the result
// directly, so the name has to match one the dialog really sets.
QPushButton *button(QDialog *d, const char *name) { return d->findChild<QPushButton *>(QString::fromLatin1(name)); }

// The confirm button of the one dialog open under owner, once it is shown and laid
// out; none when that never comes.
QPushButton *shownConfirm(QWidget *owner)
{
    // Looked up afresh on each poll, so the pointer belongs to the dialog open at that moment. The
    // width test waits for the layout: before it, a grab of the button would not show its final
    // shape, and fillOf() samples 10 pixels in from the left. On a timeout the pointer may still
    // hold a button that was never laid out, hence the null return.
    QPushButton *confirm = nullptr;
    const bool shown = QTest::qWaitFor([&] {
        QDialog *d = openDialog(owner);
        confirm = d ? button(d, "dialog-confirm") : nullptr;
        return confirm && confirm->isVisible() && confirm->width() > 40;
    }, kWaitBoundMs);
    return shown ? confirm : nullptr;
}

// A button's fill left of its label, inside the rounded corners.
QColor fillOf(const QPushButton *b, const QImage &image)
{
    // The point is in logical pixels while the image is in device pixels, so it is scaled: a
    // button 36 high at ratio 2 is sampled at (10, 18) * 2 = (20, 36).
    return image.pixelColor(QPoint(10, b->height() / 2) * image.devicePixelRatio());
}

// Runs the window's picker and keeps its answer.
struct PickRun {
    // Kept apart from the answer, because an empty answer is a valid result: without this flag a
    // cancelled picker would look the same as one still open.
    bool done = false;
    std::optional<QDateTime> chosen;
};

// The coroutine suspends while the dialogs are open, so its parameters are taken by value and live
// in its frame. Sharing the run lets both the test and the coroutine hold it, whichever ends
// first. The done flag is set last, so a test that sees it can read the answer.
QCoro::Task<void> pick(std::shared_ptr<PickRun> run, QWidget *parent, QDateTime initial, QDate first, QDate last)
{
    const DateTimePicker picker = widgetDateTimePicker();
    run->chosen = co_await picker(parent, initial, first, last);
    run->done = true;
}

// The first of the pair says the dialog has been answered, the second holds the answer. The
// dialogs object is a local of the coroutine and so stays alive while the question is open.
QCoro::Task<void> rename(std::shared_ptr<std::pair<bool, std::optional<QString>>> out, QWidget *parent, QString title)
{
    const std::shared_ptr<ShellDialogs> dialogs = widgetShellDialogs();
    out->second = co_await dialogs->renameChat(parent, title);
    out->first = true;
}

}  // namespace

class TstShellDialogs : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Several tests compare English texts such as "Rename chat" literally, so the language is
    // fixed before the first of them runs.
    void initTestCase() { setCurrentLanguage(QStringLiteral("en")); }

    // A day first, in a picker of its own; then the time, in another.
    void dayThenTime_data()
    {
        QTest::addColumn<QString>("answer");  // how the second picker is answered
        QTest::addColumn<QString>("chosen");
        // The picker starts from 14:30:12, yet the expected second is 00: choosing a time drops
        // the seconds of the initial value.
        QTest::newRow("both chosen") << "ok" << "2026-03-12 07:45:00";
        QTest::newRow("time typed, Enter") << "enter" << "2026-03-12 07:45:00";
        // "none" stands for an empty answer: cancelling the second picker throws away the day
        // chosen in the first as well.
        QTest::newRow("time cancelled") << "cancel" << "none";
        QTest::newRow("owner gone before the time") << "close owner" << "none";
    }
    void dayThenTime()
    {
        QFETCH(QString, answer);
        QFETCH(QString, chosen);
        // On the heap, so that the row where the owner goes away can give up ownership and let the
        // event loop delete it.
        auto owner = std::make_unique<QWidget>();
        owner->resize(600, 500);
        owner->show();
        auto run = std::make_shared<PickRun>();
        const QDateTime initial(QDate(2026, 3, 10), QTime(14, 30, 12), Qt::LocalTime);
        QCoro::Task<void> task = pick(run, owner.get(), initial, QDate(2026, 3, 1), QDate(2031, 1, 1));

        QTRY_VERIFY_WITH_TIMEOUT(openDialog(owner.get()), kWaitBoundMs);
        // A guarded pointer, since the day dialog may be deleted once it is answered. It then
        // reads as null instead of dangling, which the later comparison with the time dialog
        // relies on.
        QPointer<QDialog> dayDialog = openDialog(owner.get());
        auto *calendar = dayDialog->findChild<QCalendarWidget *>();
        QVERIFY(calendar);
        QVERIFY(!dayDialog->findChild<QTimeEdit *>());
        QCOMPARE(calendar->selectedDate(), QDate(2026, 3, 10));
        QCOMPARE(calendar->minimumDate(), QDate(2026, 3, 1));
        QCOMPARE(calendar->maximumDate(), QDate(2031, 1, 1));
        calendar->setSelectedDate(QDate(2026, 3, 12));
        if (answer == QLatin1String("close owner")) {
            // The day is chosen, then the owner goes away before the time is asked.
            QWidget *gone = owner.release();
            // The deletion is deferred because the dialog is a descendant of the owner: deleting
            // the owner directly in this slot would destroy the dialog while it is still emitting
            // its signal. The unique_ptr was released first, otherwise the owner would be deleted
            // twice.
            QObject::connect(dayDialog, &QDialog::accepted, gone, &QObject::deleteLater);
            QPointer<QWidget> watched(gone);
            button(dayDialog, "dialog-confirm")->click();
            // The picker has to finish by itself, with no answer, instead of waiting for a time
            // dialog whose parent no longer exists.
            QTRY_VERIFY_WITH_TIMEOUT(run->done, kWaitBoundMs);
            QVERIFY(!run->chosen);
            QTRY_VERIFY_WITH_TIMEOUT(!watched, kWaitBoundMs);
            return;
        }
        button(dayDialog, "dialog-confirm")->click();

        // The day dialog may stay visible for a moment after the click, so the wait asks for a
        // dialog that is a different one, not just for an open one.
        QTRY_VERIFY_WITH_TIMEOUT(openDialog(owner.get()) && openDialog(owner.get()) != dayDialog.data(), kWaitBoundMs);
        QDialog *timeDialog = openDialog(owner.get());
        auto *time = timeDialog->findChild<QTimeEdit *>();
        QVERIFY(time);
        QVERIFY(!timeDialog->findChild<QCalendarWidget *>());
        // The seconds of the initial 14:30:12 are already gone here: the comparison is exact, so
        // 14:30:12 would fail against 14:30:00.
        QCOMPARE(time->time(), QTime(14, 30));
        if (answer == QLatin1String("enter")) {
            timeDialog->activateWindow();
            time->setFocus();
            // The digits fill the hour section and then the minute section, 07 and 45. No button
            // is clicked on this path, so Return in the field must accept the dialog by itself.
            QTest::keyClicks(time, QStringLiteral("0745"));
            QTest::keyClick(time, Qt::Key_Return);
        } else {
            time->setTime(QTime(7, 45));
            button(timeDialog, answer == QLatin1String("ok") ? "dialog-confirm" : "dialog-cancel")->click();
        }
        QTRY_VERIFY_WITH_TIMEOUT(run->done, kWaitBoundMs);
        QCOMPARE(run->chosen ? run->chosen->toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) : QStringLiteral("none"), chosen);
        // The text compared above carries no time zone, so the local time spec is checked
        // separately.
        if (run->chosen) QCOMPARE(run->chosen->timeSpec(), Qt::LocalTime);
    }

    void cancelledDayAsksNoTime()
    {
        QWidget owner;
        owner.show();
        auto run = std::make_shared<PickRun>();
        QCoro::Task<void> task = pick(run, &owner, QDateTime::currentDateTime(), QDate::currentDate(),
                                      QDate::currentDate().addYears(5));
        QTRY_VERIFY_WITH_TIMEOUT(openDialog(&owner), kWaitBoundMs);
        button(openDialog(&owner), "dialog-cancel")->click();
        QTRY_VERIFY_WITH_TIMEOUT(run->done, kWaitBoundMs);
        QVERIFY(!run->chosen);
        // Once the coroutine is done it can open nothing more, so an open dialog here would be a
        // time picker shown in spite of the cancelled day.
        QVERIFY(!openDialog(&owner));
    }

    // The confirming button of a destructive question is filled in #D32F2F.
    void destructiveConfirmIsRed()
    {
        QWidget owner;
        owner.show();
        // The first is whether the question was answered, the second the answer. The answer starts
        // as false, so a true at the end must come from the confirm button.
        auto answer = std::make_shared<std::pair<bool, bool>>(false, false);
        // The lambda captures nothing: what the coroutine needs after suspending is passed by
        // value and so copied into its frame, while captures would live in the lambda object.
        auto ask = [](std::shared_ptr<std::pair<bool, bool>> out, QWidget *parent) -> QCoro::Task<void> {
            const std::shared_ptr<ShellDialogs> dialogs = widgetShellDialogs();
            out->second = co_await dialogs->confirm(parent, PageQuestion{QStringLiteral("Delete omar?"), QStringLiteral("Gone for good."),
                                                                        QStringLiteral("Delete"), true});
            out->first = true;
        };
        QCoro::Task<void> task = ask(answer, &owner);
        QPushButton *confirm = shownConfirm(&owner);
        QVERIFY(confirm);
        // Grabbed before the click, while the dialog is still open. QColor::name() writes its hex
        // digits in lower case, so the expected text does too.
        QCOMPARE(fillOf(confirm, confirm->grab().toImage()).name(), QStringLiteral("#d32f2f"));
        confirm->click();
        QTRY_VERIFY_WITH_TIMEOUT(answer->first, kWaitBoundMs);
        QVERIFY(answer->second);
    }

    // Deleting a chat asks with its Delete button filled in the theme's error colour,
    // labelled in the theme's text on error, in either theme (the fixed red above is
    // for the other destructive questions).
    void chatDeleteUsesTheThemesErrorColours_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    void chatDeleteUsesTheThemesErrorColours()
    {
        QFETCH(bool, dark);
        const ThemeColors theme = dark ? buildDarkTheme() : buildLightTheme();
        AppTheme::instance().apply(theme, false);
        // The theme belongs to the whole process. The guard puts the light one back even when a
        // failed check returns early, so later tests do not inherit the dark theme.
        const auto back = qScopeGuard([] { AppTheme::instance().apply(buildLightTheme(), false); });
        QWidget owner;
        owner.show();
        // The answer starts as true, the opposite of what cancelling must give, so the final check
        // cannot pass on the initial value.
        auto answer = std::make_shared<std::pair<bool, bool>>(false, true);
        auto ask = [](std::shared_ptr<std::pair<bool, bool>> out, QWidget *parent) -> QCoro::Task<void> {
            const std::shared_ptr<ShellDialogs> dialogs = widgetShellDialogs();
            out->second = co_await confirmChatDelete(*dialogs, parent, QStringLiteral("Trip plans"));
            out->first = true;
        };
        QCoro::Task<void> task = ask(answer, &owner);
        QPushButton *confirm = shownConfirm(&owner);
        QVERIFY(confirm);
        QDialog *d = openDialog(&owner);
        QCOMPARE(confirm->text(), qv::tr(QStringLiteral("delete")));
        const QImage image = confirm->grab().toImage();
        QCOMPARE(fillOf(confirm, image).name(), toQColor(theme.error).name());
        // Some pixel of the label is drawn in the text colour on error.
        const QColor ink = toQColor(theme.onError);
        // Smoothed glyph edges blend ink with fill, so a near match is accepted: the differences
        // of the three channels must add up to less than 24. With white ink, a pixel of (250, 250,
        // 250) differs by 15 and counts, while (245, 245, 245) differs by 30 and does not. Both
        // loops stop at the first hit.
        bool inked = false;
        for (int y = 0; y < image.height() && !inked; ++y)
            for (int x = 0; x < image.width() && !inked; ++x) {
                const QColor c = image.pixelColor(x, y);
                inked = qAbs(c.red() - ink.red()) + qAbs(c.green() - ink.green()) + qAbs(c.blue() - ink.blue()) < 24;
            }
        QVERIFY2(inked, qPrintable(ink.name()));
        button(d, "dialog-cancel")->click();
        QTRY_VERIFY_WITH_TIMEOUT(answer->first, kWaitBoundMs);
        QVERIFY(!answer->second);
    }

    // The ready-made servers, a divider, "Custom…" with its tune icon, and Cancel.
    void addServerDialog_data()
    {
        // The object name of the button to press, followed by the answer expected from it: a
        // ready-made server answers with "preset:" and its name, the custom entry with "custom",
        // and Cancel with nothing.
        QTest::addColumn<QString>("press");
        QTest::addColumn<QString>("result");
        QTest::newRow("a ready-made server") << "preset:github" << "preset:github";
        QTest::newRow("custom") << "mcp-custom" << "custom";
        QTest::newRow("cancel") << "dialog-cancel" << "none";
    }
    void addServerDialog()
    {
        QFETCH(QString, press);
        QFETCH(QString, result);
        QWidget owner;
        owner.show();
        // One description is repeated until it cannot fit on a line of the dialog, the other is
        // short enough to be shown whole, so both the cut and the uncut case are covered by one
        // dialog.
        const QList<McpPreset> presets{
            {QStringLiteral("github"), QStringLiteral("npx"), {},
             QStringLiteral("Issues, pull requests and code search across every repository the token can see, ").repeated(3)},
            {QStringLiteral("files"), QStringLiteral("npx"), {}, QStringLiteral("Read and write files")}};
        auto out = std::make_shared<std::pair<bool, std::optional<QString>>>(false, std::nullopt);
        auto choose = [](std::shared_ptr<std::pair<bool, std::optional<QString>>> out, QWidget *parent,
                         QList<McpPreset> presets) -> QCoro::Task<void> {
            const std::shared_ptr<ShellDialogs> dialogs = widgetShellDialogs();
            out->second = co_await dialogs->chooseMcpServer(parent, presets);
            out->first = true;
        };
        QCoro::Task<void> task = choose(out, &owner, presets);
        QTRY_VERIFY_WITH_TIMEOUT(openDialog(&owner), kWaitBoundMs);
        QDialog *d = openDialog(&owner);
        // Visible does not yet mean laid out. The position checks below need real geometry, so the
        // test waits until the custom entry has a height.
        QTRY_VERIFY_WITH_TIMEOUT(d->findChild<QWidget *>(QStringLiteral("mcp-custom"))->height() > 0, kWaitBoundMs);
        auto *github = d->findChild<QAbstractButton *>(QStringLiteral("preset:github"));
        auto *name = github->findChild<QLabel *>(QStringLiteral("mcp-preset-name"));
        auto *description = github->findChild<QLabel *>(QStringLiteral("mcp-preset-description"));
        QCOMPARE(name->text(), QStringLiteral("github"));
        // The long description is one line cut with an ellipsis, inside the dialog.
        QTRY_VERIFY_WITH_TIMEOUT(description->text().endsWith(QChar(0x2026)), kWaitBoundMs);
        // The label's right edge, mapped into the dialog's coordinates, must not pass the dialog's
        // own width. The next check makes sure this was not achieved by stretching the dialog to
        // the length of the text.
        QVERIFY(description->mapTo(d, QPoint(description->width(), 0)).x() <= d->width());
        QVERIFY(d->width() < 700);
        QCOMPARE(d->findChild<QAbstractButton *>(QStringLiteral("preset:files"))
                     ->findChild<QLabel *>(QStringLiteral("mcp-preset-description"))->text(),
                 QStringLiteral("Read and write files"));
        // Names and descriptions are told apart.
        QVERIFY(name->font().weight() > description->font().weight());
        QVERIFY(name->palette().color(QPalette::WindowText) != description->palette().color(QPalette::WindowText));
        // The divider comes after the last ready-made server and before "Custom…".
        auto *divider = d->findChild<QWidget *>(QStringLiteral("mcp-divider"));
        auto *custom = d->findChild<QAbstractButton *>(QStringLiteral("mcp-custom"));
        const int filesBottom = d->findChild<QWidget *>(QStringLiteral("preset:files"))->mapTo(d, QPoint(0, 0)).y();
        QVERIFY(divider->mapTo(d, QPoint(0, 0)).y() > filesBottom);
        QVERIFY(custom->mapTo(d, QPoint(0, 0)).y() > divider->mapTo(d, QPoint(0, 0)).y());
        QCOMPARE(custom->findChild<GlyphView *>(QStringLiteral("mcp-custom-icon"))->glyph(), std::optional<Glyph>(Glyph::tune));
        QTest::mouseClick(d->findChild<QAbstractButton *>(press), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(out->first, kWaitBoundMs);
        QCOMPARE(out->second.value_or(QStringLiteral("none")), result);
    }

    // Enter in the field (either key) saves nothing and leaves the dialog open; only
    // Save gives the text as typed, and Cancel gives nothing.
    void renameSavesOnlyWithSave_data()
    {
        // Zero means that no Enter key is pressed before the answer.
        QTest::addColumn<int>("enterKey");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("result");
        // The surrounding spaces are expected back: the dialog returns the text exactly as typed
        // and leaves any trimming to its caller.
        QTest::newRow("save") << 0 << "dialog-confirm" << " Trip plans ";
        QTest::newRow("return, then save") << int(Qt::Key_Return) << "dialog-confirm" << " Trip plans ";
        QTest::newRow("keypad enter, then save") << int(Qt::Key_Enter) << "dialog-confirm" << " Trip plans ";
        QTest::newRow("return, then cancel") << int(Qt::Key_Return) << "dialog-cancel" << "none";
        QTest::newRow("cancel") << 0 << "dialog-cancel" << "none";
    }
    void renameSavesOnlyWithSave()
    {
        QFETCH(int, enterKey);
        QFETCH(QString, answer);
        QFETCH(QString, result);
        QWidget owner;
        owner.show();
        auto out = std::make_shared<std::pair<bool, std::optional<QString>>>(false, std::nullopt);
        QCoro::Task<void> task = rename(out, &owner, QStringLiteral("Old title"));
        QTRY_VERIFY_WITH_TIMEOUT(openDialog(&owner), kWaitBoundMs);
        QDialog *d = openDialog(&owner);
        // Headed by its title, as the window title too; the field holds the old title.
        QCOMPARE(d->windowTitle(), QStringLiteral("Rename chat"));
        auto *heading = d->findChild<QLabel *>(QStringLiteral("dialog-title"));
        QVERIFY(heading && heading->isVisible());
        QCOMPARE(heading->text(), QStringLiteral("Rename chat"));
        auto *field = d->findChild<QLineEdit *>(QStringLiteral("rename-field"));
        QCOMPARE(field->text(), QStringLiteral("Old title"));
        // The field must have the focus from the start, so that a person can type at once. The
        // cast gives both sides of the comparison the same type.
        QCOMPARE(d->focusWidget(), static_cast<QWidget *>(field));
        field->clear();
        QTest::keyClicks(field, QStringLiteral(" Trip plans "));
        if (enterKey) {
            // The key reaches the dialog as a person's press would, through the field.
            QTest::keyClick(field, Qt::Key(enterKey));
            QVERIFY(d->isVisible());
            // An accepted dialog would have the result 1. The key event is delivered
            // synchronously, so an acceptance caused by it would already show here.
            QCOMPARE(d->result(), 0);
            QCOMPARE(field->text(), QStringLiteral(" Trip plans "));
        }
        QTest::mouseClick(button(d, answer.toLatin1().constData()), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(out->first, kWaitBoundMs);
        QCOMPARE(out->second.value_or(QStringLiteral("none")), result);
    }
};

// Supplies main() with a QApplication, which the widgets need. The moc output is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TstShellDialogs)
#include "tst_shell_dialogs.moc"

// What the assembled client shows fits where it is shown, and looks like its
// neighbours: the microphone menu is as high as its rows, the "Schedule a task"
// dialog is drawn as the client's other dialogs are, and the toolkit's file dialog
// shows its buttons' whole text in Arabic.

#include "i18n/tr.h"
#include "state/theme_controller.h"
#include "support/ui/client_window.h"
#include "support/wait_bound.h"
#include "ui/shell/main_window.h"
#include "ui/widgets/qv_theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

using namespace qv;
using namespace qv::test;

namespace {

bool near(QColor a, QColor b, int tolerance = 12)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// The colour shown at a point of a widget, as its window draws it.
QColor shownAt(QWidget *w, QPoint at)
{
    const QImage shot = w->window()->grab().toImage();
    return shot.pixelColor(w->mapTo(w->window(), at) * shot.devicePixelRatio());
}

}  // namespace

class TstWindowFits : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() { setCurrentLanguage(QStringLiteral("en")); }

    // The microphone menu with its warning line (no recorder or no microphone
    // here) is as high as its rows: nothing scrolls and the language row is whole
    // inside it, as the window has room above the control.
    void micMenuShowsEveryRow_data()
    {
        QTest::addColumn<QString>("language");
        QTest::newRow("english") << "en";
        QTest::newRow("arabic") << "ar";
    }
    void micMenuShowsEveryRow()
    {
        QFETCH(QString, language);
        ClientWindow client;
        client.prefs().setString(QStringLiteral("qv_locale"), language);
        QVERIFY2(client.start(), qPrintable(client.lastError()));
        QVERIFY2(client.signIn(), qPrintable(client.lastError()));
        QTRY_VERIFY_WITH_TIMEOUT(client.find(QStringLiteral("mic-chooser")), kWaitBoundMs);
        QVERIFY(client.click(client.find(QStringLiteral("mic-chooser"))));
        QTRY_VERIFY_WITH_TIMEOUT(client.find(QStringLiteral("mic-menu")), kWaitBoundMs);
        QWidget *panel = client.find(QStringLiteral("mic-menu"));
        // The warning line shows once the preview has failed to start.
        const auto warning = [panel]() -> QLabel * {
            for (QLabel *l : panel->findChildren<QLabel *>())
                if (l->isVisible() && l->wordWrap() && !l->text().isEmpty()) return l;
            return nullptr;
        };
        QTRY_VERIFY_WITH_TIMEOUT(warning(), kWaitBoundMs);
        QApplication::processEvents();
        QWidget *row = client.find(QStringLiteral("mic-language"));
        QVERIFY(row);
        auto *scroll = panel->findChild<QScrollArea *>();
        QVERIFY(scroll);
        const QRect shown(scroll->viewport()->mapTo(panel, QPoint(0, 0)), scroll->viewport()->size());
        const QRect rowRect(row->mapTo(panel, QPoint(0, 0)), row->size());
        QVERIFY2(shown.contains(rowRect), qPrintable(QStringLiteral("the language row (%1 to %2) is cut at %3")
                                                          .arg(rowRect.top()).arg(rowRect.bottom()).arg(shown.bottom())));
        QCOMPARE(scroll->verticalScrollBar()->maximum(), 0);
        QVERIFY(panel->geometry().bottom() < client.find(QStringLiteral("mic-chooser"))->mapTo(client.window(), QPoint(0, 0)).y());
    }

    // The "Schedule a task" dialog, in both themes: its fields are filled, with no
    // frame line, and Save is filled in the theme's primary colour.
    void scheduleDialogLooksLikeTheOthers_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    void scheduleDialogLooksLikeTheOthers()
    {
        QFETCH(bool, dark);
        ClientWindow client;
        QVERIFY2(client.start(), qPrintable(client.lastError()));
        QVERIFY2(client.signIn(), qPrintable(client.lastError()));
        client.stores().theme->setMode(dark ? ThemeMode::Dark : ThemeMode::Light);
        QTRY_VERIFY_WITH_TIMEOUT(AppTheme::isDark() == dark && !AppTheme::instance().animating(), kWaitBoundMs);
        QVERIFY(client.click(client.find(QStringLiteral("tile-scheduled"))));
        QTRY_VERIFY_WITH_TIMEOUT(client.find(QStringLiteral("add-task")), kWaitBoundMs);
        QVERIFY(client.click(client.find(QStringLiteral("add-task"))));
        QDialog *dialog = client.waitForDialog();
        QVERIFY(dialog);
        QCOMPARE(dialog->objectName(), QStringLiteral("task-editor"));
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        const ThemeColors &t = AppTheme::colors();
        // Each field is looked at while the other one has the keyboard (a focused
        // field is outlined in the primary colour).
        for (const char *name : {"task-prompt", "task-name"}) {
            auto *field = client.find(QString::fromLatin1(name));
            QVERIFY2(field, name);
            auto *other = client.find(QString::fromLatin1(name == QByteArray("task-name") ? "task-prompt" : "task-name"));
            QVERIFY(client.click(other));
            QTRY_VERIFY_WITH_TIMEOUT(other->hasFocus(), kWaitBoundMs);
            // The middle of its top edge is the field's ground, not a frame line.
            const QColor edge = shownAt(field, QPoint(field->width() / 2, 0));
            QVERIFY2(near(edge, toQColor(t.fieldFill)),
                     qPrintable(QStringLiteral("%1: %2 at its edge, the fill is %3")
                                    .arg(QString::fromLatin1(name), edge.name(), toQColor(t.fieldFill).name())));
        }
        auto *save = qobject_cast<QPushButton *>(client.find(QStringLiteral("dialog-confirm")));
        QVERIFY(save);
        QCOMPARE(save->text(), qv::tr(QStringLiteral("save")));
        const QColor ground = shownAt(save, QPoint(4, save->height() / 2));
        QVERIFY2(near(ground, toQColor(t.primary)), qPrintable(ground.name()));
        QVERIFY(client.press(dialog, qv::tr(QStringLiteral("cancel"))));
        QVERIFY(client.waitClosed(dialog));
    }

    // In Arabic the toolkit's folder dialog shows the whole text of each of its
    // buttons: each is at least as wide as its text with the button's margins.
    void arabicFileDialogButtonsShowTheirWholeText()
    {
        ClientWindow client;
        client.prefs().setString(QStringLiteral("qv_locale"), QStringLiteral("ar"));
        QVERIFY2(client.start(), qPrintable(client.lastError()));
        QVERIFY2(client.signIn(), qPrintable(client.lastError()));
        QVERIFY(client.click(client.find(QStringLiteral("workspace-chip"))));
        QTRY_VERIFY_WITH_TIMEOUT(client.find(QStringLiteral("menu:pick")), kWaitBoundMs);
        QVERIFY(client.click(client.find(QStringLiteral("menu:pick"))));
        auto *picker = qobject_cast<QFileDialog *>(client.waitForDialog());
        QVERIFY(picker);
        QVERIFY(QTest::qWaitForWindowExposed(picker));
        auto *box = picker->findChild<QDialogButtonBox *>();
        QVERIFY(box);
        int checked = 0;
        for (QAbstractButton *b : box->buttons()) {
            if (!b->isVisible()) continue;
            ++checked;
            const QString text = b->text();
            const int ink = b->fontMetrics().horizontalAdvance(text);
            // The text alone, centred: an icon beside it takes it off its place.
            QVERIFY2(b->icon().isNull(), qPrintable(text));
            QVERIFY2(b->width() >= b->sizeHint().width(), qPrintable(text));
            QVERIFY2(b->width() >= ink + 8, qPrintable(QStringLiteral("%1: %2 wide for %3").arg(text).arg(b->width()).arg(ink)));
        }
        QCOMPARE(checked, 2);
        picker->reject();
        QVERIFY(client.waitClosed(picker));
    }
};

QTEST_MAIN(TstWindowFits)
#include "tst_window_fits.moc"

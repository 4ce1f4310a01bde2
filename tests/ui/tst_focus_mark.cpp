// The keyboard focus in the assembled client: every control reached with Tab shows
// a mark in the theme's accent, in both themes, the hand-painted ones too; a click
// shows none. The question before a risky call shows which of its buttons has the
// keyboard.

#include "i18n/tr.h"
#include "platform/clock.h"
#include "state/chat_store.h"
#include "state/theme_controller.h"
#include "support/appliance_scenario.h"
#include "support/cap_signer.h"
#include "support/ui/client_window.h"
#include "support/wait_bound.h"
#include "ui/shell/main_window.h"
#include "ui/widgets/qv_theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QImage>
#include <QJsonObject>
#include <QPointer>
#include <QTest>

using namespace qv;
using namespace qv::test;

namespace {

// How a control looks in a picture of its window: the pixels of the band along its
// edge (where the mark is drawn), and how many of them are the accent.
struct Look {
    QRect rect;
    QImage band;
    int accent = 0;
};

bool nearColour(QColor a, QColor b)
{
    return std::abs(a.red() - b.red()) <= 40 && std::abs(a.green() - b.green()) <= 40 &&
           std::abs(a.blue() - b.blue()) <= 40;
}

constexpr int kBand = 3;

bool inBand(const QRect &r, int x, int y)
{
    return x < r.left() + kBand || x > r.right() - kBand || y < r.top() + kBand || y > r.bottom() - kBand;
}

Look lookOf(QWidget *w)
{
    Look look;
    QWidget *top = w->window();
    const QImage shot = top->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    look.rect = QRect(w->mapTo(top, QPoint(0, 0)), w->size()).intersected(shot.rect());
    look.band = shot.copy(look.rect);
    const QRect local(QPoint(0, 0), look.rect.size());
    const QColor accent = AppTheme::accent();
    for (int y = 0; y < look.band.height(); ++y)
        for (int x = 0; x < look.band.width(); ++x)
            if (inBand(local, x, y) && nearColour(look.band.pixelColor(x, y), accent)) ++look.accent;
    return look;
}

// Band pixels that differ clearly between two looks of the same rectangle.
int changed(const Look &a, const Look &b)
{
    if (a.rect != b.rect) return -1;
    const QRect local(QPoint(0, 0), a.rect.size());
    int n = 0;
    for (int y = 0; y < a.band.height(); ++y)
        for (int x = 0; x < a.band.width(); ++x) {
            if (!inBand(local, x, y)) continue;
            const QColor p = a.band.pixelColor(x, y);
            const QColor q = b.band.pixelColor(x, y);
            if (std::max({std::abs(p.red() - q.red()), std::abs(p.green() - q.green()), std::abs(p.blue() - q.blue())}) > 60)
                ++n;
        }
    return n;
}

// A visible mark: along the control's edge, a good part of a ring's worth of
// accent pixels, which its unfocused look does not have.
QString markProblem(QWidget *w, const Look &focused, const Look &unfocused)
{
    const int need = focused.rect.width() + focused.rect.height();
    const QString who = w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className()) : w->objectName();
    if (focused.accent < need)
        return QStringLiteral("%1: %2 accent pixels at its edge, %3 wanted").arg(who).arg(focused.accent).arg(need);
    const int diff = changed(focused, unfocused);
    if (diff >= 0 && diff < need)
        return QStringLiteral("%1: focused and unfocused differ in %2 pixels at its edge").arg(who).arg(diff);
    return {};
}

void useTheme(ClientWindow &client, bool dark)
{
    client.stores().theme->setMode(dark ? ThemeMode::Dark : ThemeMode::Light);
    QTRY_VERIFY_WITH_TIMEOUT(AppTheme::isDark() == dark && !AppTheme::instance().animating(), kWaitBoundMs);
}

void tab(Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QWidget *focus = QApplication::focusWidget();
    QVERIFY(focus);
    QTest::keyClick(focus, Qt::Key_Tab, modifiers);
}

}  // namespace

class TstFocusMark : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() { setCurrentLanguage(QStringLiteral("en")); }

    // From the composer, Tab goes round the window: each control it reaches
    // shows the mark while it has the keyboard and loses it when Tab moves on;
    // among them the composer's chips and buttons and the sidebar's.
    void tabShowsTheMarkOnEveryControl_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    void tabShowsTheMarkOnEveryControl()
    {
        QFETCH(bool, dark);
        ClientWindow client;
        QVERIFY2(client.start(), qPrintable(client.lastError()));
        QVERIFY2(client.signIn(), qPrintable(client.lastError()));
        useTheme(client, dark);
        // The microphone shows once the appliance's features have come.
        QTRY_VERIFY_WITH_TIMEOUT(client.find(QStringLiteral("mic-button")), kWaitBoundMs);
        QWidget *input = client.find(QStringLiteral("composer-input"));
        QVERIFY(input);
        QVERIFY(client.click(input));
        QTRY_VERIFY_WITH_TIMEOUT(input->hasFocus(), kWaitBoundMs);

        QStringList reached;
        QStringList problems;
        QPointer<QWidget> previous;
        Look previousLook;
        for (int step = 0; step < 60; ++step) {
            tab();
            QWidget *now = QApplication::focusWidget();
            QVERIFY(now);
            QApplication::processEvents();
            if (previous && previous != now) {
                const QString problem = markProblem(previous, previousLook, lookOf(previous));
                if (!problem.isEmpty()) problems << problem;
            }
            if (now == input) break;
            reached << now->objectName();
            previous = now;
            previousLook = lookOf(now);
        }
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(u'\n')));
        for (const char *name : {"composer-plus", "mic-button", "mic-chooser", "mode-toggle", "workspace-chip",
                                 "model-chip", "new-chat", "tile-settings"})
            QVERIFY2(reached.contains(QString::fromLatin1(name)),
                     qPrintable(QStringLiteral("Tab never reached %1; it reached: %2")
                                    .arg(QString::fromLatin1(name), reached.join(QStringLiteral(", ")))));
    }

    // A control the pointer gives the keyboard to shows no mark; Tab from there
    // shows it on the next one.
    void aClickShowsNoMark()
    {
        ClientWindow client;
        QVERIFY2(client.start(), qPrintable(client.lastError()));
        QVERIFY2(client.signIn(), qPrintable(client.lastError()));
        useTheme(client, false);
        auto *chip = client.find(QStringLiteral("workspace-chip"));
        QVERIFY(chip);
        const Look before = lookOf(chip);
        chip->setFocus(Qt::MouseFocusReason);
        QApplication::processEvents();
        const Look clicked = lookOf(chip);
        QVERIFY2(clicked.accent <= before.accent, qPrintable(QString::number(clicked.accent)));
        tab(Qt::ShiftModifier);
        QWidget *back = QApplication::focusWidget();
        QVERIFY(back && back != chip);
        QApplication::processEvents();
        const Look shown = lookOf(back);
        tab();
        QCOMPARE(QApplication::focusWidget(), chip);
        QApplication::processEvents();
        const QString problem = markProblem(back, shown, lookOf(back));
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }

    // The question before a risky call: Tab moves between its buttons, and the
    // one with the keyboard shows the mark, the filled one too, in both themes.
    void theConfirmationShowsItsFocusedButton_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    void theConfirmationShowsItsFocusedButton()
    {
        QFETCH(bool, dark);
        ClientWindow client;
        QVERIFY2(client.start(), qPrintable(client.lastError()));
        QVERIFY2(client.signIn(), qPrintable(client.lastError()));
        useTheme(client, dark);
        ChatStore *chats = client.stores().chats;
        chats->setWorkspace(chats->newChat().id, client.workspace());
        CapSigner signer(qv::clock());
        ApplianceScenario scenario(client.box(), signer);
        const QJsonObject args{{QStringLiteral("path"), QStringLiteral("asked.txt")}, {QStringLiteral("content"), QStringLiteral("x")}};
        scenario
            .streamFrames({ApplianceScenario::finalFrame(ApplianceScenario::clientTools(
                QStringLiteral("rq-1"), {scenario.call(QStringLiteral("rq-1"), QStringLiteral("c1"), QStringLiteral("write_file"), args)}))})
            .expectToolResult(QStringLiteral("rq-1"), {{QStringLiteral("c1"), QJsonObject{{QStringLiteral("success"), false}}}},
                              ApplianceScenario::finalPayload(QStringLiteral("Declined.")));
        QVERIFY(client.send(QStringLiteral("write a file")));
        QDialog *ask = client.waitForDialog();
        QVERIFY(ask);
        QAbstractButton *run = client.button(qv::tr(QStringLiteral("run")), ask);
        QAbstractButton *deny = client.button(qv::tr(QStringLiteral("deny")), ask);
        QVERIFY(run && deny);
        QTRY_VERIFY_WITH_TIMEOUT(ask->isActiveWindow() && QApplication::focusWidget(), kWaitBoundMs);
        // Round the dialog with Tab until each button had the keyboard and gave it
        // up once; each is compared with its own look once Tab moved on.
        QStringList problems;
        bool sawRun = false, sawDeny = false;
        QPointer<QWidget> previous;
        Look previousLook;
        for (int step = 0; step < 8 && !(sawRun && sawDeny); ++step) {
            QWidget *before = QApplication::focusWidget();
            // The question may let no key through for a moment after it shows.
            QTRY_VERIFY_WITH_TIMEOUT((tab(), QApplication::focusWidget() != before), kWaitBoundMs);
            QApplication::processEvents();
            QWidget *now = QApplication::focusWidget();
            if (previous && previous != now && (previous == run || previous == deny)) {
                const QString problem = markProblem(previous, previousLook, lookOf(previous));
                if (!problem.isEmpty()) problems << problem;
                (previous == run ? sawRun : sawDeny) = true;
            }
            previous = now;
            previousLook = lookOf(now);
        }
        QVERIFY2(sawRun && sawDeny, "Tab does not reach both buttons");
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(u'\n')));
        QVERIFY(client.press(ask, qv::tr(QStringLiteral("deny"))));
        QVERIFY(client.waitClosed(ask));
        QTRY_VERIFY_WITH_TIMEOUT(scenario.stepsLeft() == 0, kWaitBoundMs);
        QVERIFY(!QFile::exists(client.workspace() + QStringLiteral("/asked.txt")));
    }
};

QTEST_MAIN(TstFocusMark)
#include "tst_focus_mark.moc"

// The artifact panel: the collapsed strip and its badge, the tabs and their
// counts, the report's pills and copy, written-file rows that expand or open, the
// test cards. Screenshots when QV_SHOT_DIR names a folder.

#include "support/wait_bound.h"
#include "ui/chat/artifact_panel.h"

#include "chat/chat_controller.h"
#include "core/theme.h"
#include "i18n/tr.h"
#include "state/auth_store.h"
#include "state/chat_store.h"
#include "state/preference_store.h"
#include "support/chat_fakes.h"
#include "support/shot_frame.h"
#include "support/virtual_clock.h"
#include "ui/run/answer_markdown.h"
#include "ui/run/output_card.h"
#include "ui/widgets/qv_theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QTextEdit>

using namespace qv;
using namespace qv::test;

namespace {

// An entry without href, so a row made from it can expand but has nothing to open. A blank preview
// leaves the row with neither action.
QJsonObject written(const QString &path, const QString &tool, const QString &preview)
{
    return {{"path", path}, {"tool", tool}, {"preview", preview}};
}

// An entry with an href and no preview: tapping its row reports the link instead of expanding.
QJsonObject artifact(const QString &path, const QString &href)
{
    return {{"path", path}, {"tool", "create_document"}, {"href", href}};
}

// Target and observation are fixed, so two calls with the same arguments give cards with the same
// content. That lets a test pass an equal list built afresh and check that the panel recognises
// it.
RunCard card(CardKind kind, const QString &tool, bool ok = true)
{
    RunCard c;
    c.kind = kind;
    c.tool = tool;
    c.target = QStringLiteral("pytest -q");
    c.observation = QStringLiteral("3 passed");
    c.ok = ok;
    return c;
}

// The share of pixels a quarter or more apart in lightness (antialiasing aside).
double differingShare(const QImage &a, const QImage &b)
{
    // Both images are read at the same coordinates within the bounds of the first, so they must be
    // equally large, and not empty, or the share would be zero divided by zero. A lightness gap of
    // exactly 64 does not count. With 8 differing pixels in a 20 by 20 image the share is 8 / 400
    // = 0.02; the cast to double keeps the division from rounding that down to 0.
    int differing = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) differing += std::abs(qGray(a.pixel(x, y)) - qGray(b.pixel(x, y))) > 64;
    return double(differing) / (a.width() * a.height());
}

}  // namespace

// Qt Test runs each private slot as a test, and a slot named with the suffix _data fills the rows
// for the test of the same name. The tests drive the panel through its public calls and synthetic
// clicks, then read back what it shows. The last but one works on the controller instead, where
// the open flag is stored.
class TstArtifactPanel : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { AppTheme::instance().apply(buildLightTheme(), false); }
    // Runs after each test and each data row, also when a failed check has returned early, so an
    // Arabic row cannot leak into tests that compare English text. It does not touch the theme or
    // the layout direction; tests that change those set them back themselves.
    void cleanup() { setCurrentLanguage(QStringLiteral("en")); }

    void collapsedStripTogglesAndBadgesFiles()
    {
        ArtifactPanel panel(m_clock);
        // The clicks below land at y 300 and y 20 of these 400 pixels, so the strip has to react
        // near its top as well as far below it.
        panel.resize(ArtifactPanel::kCollapsedWidth, 400);
        panel.show();
        QCOMPARE(panel.width(), ArtifactPanel::kCollapsedWidth);
        // With no files the badge is empty and does not read "0".
        QVERIFY(panel.badgeText().isEmpty());
        // The signal is only counted; nothing here answers it by opening the panel. That is why
        // the test calls setOpen itself further down.
        QSignalSpy toggled(&panel, &ArtifactPanel::toggleRequested);
        QTest::mouseClick(&panel, Qt::LeftButton, {}, QPoint(20, 300));
        QCOMPARE(toggled.count(), 1);

        panel.setFiles({written("a.txt", "write_file", "x"), written("b.txt", "write_file", "y")});
        QCOMPARE(panel.badgeText(), QStringLiteral("2"));
        QTest::mouseClick(&panel, Qt::LeftButton, {}, QPoint(20, 20));
        QCOMPARE(toggled.count(), 2);

        panel.setOpen(true);
        QCOMPARE(panel.width(), ArtifactPanel::kOpenWidth);
        QCOMPARE(panel.collapseButton()->toolTip(), QStringLiteral("Collapse"));
        // The open panel toggles only through its collapse button.
        QTest::mouseClick(&panel, Qt::LeftButton, {}, QPoint(150, 390));
        QCOMPARE(toggled.count(), 2);
        // The cast is unchecked and holds only while the collapse button derives from
        // QAbstractButton; it is needed to reach click().
        static_cast<QAbstractButton *>(panel.collapseButton())->click();
        QCOMPARE(toggled.count(), 3);
    }

    void tabsCountFilesAndTestCardsOnly()
    {
        ArtifactPanel panel(m_clock);
        panel.setOpen(true);
        panel.show();
        // A tab with nothing to count shows its bare label, without a zero.
        QCOMPARE(panel.tabText(ArtifactPanel::files), QStringLiteral("Files"));
        QCOMPARE(panel.tabText(ArtifactPanel::tests), QStringLiteral("Tests"));
        panel.selectTab(ArtifactPanel::tests);
        // The empty title belongs to the selected tab, so the tests tab has to be chosen before it
        // is read.
        QCOMPARE(panel.emptyTitle(), QStringLiteral("No test runs"));

        // The entry with an href counts as a file like the two written ones, which gives 3.
        panel.setFiles({written("a", "t", ""), written("b", "t", ""), artifact("c.pdf", "/artifacts/c.pdf")});
        // Four cards, of which two are tests: the terminal and diff cards must not reach the tab,
        // and the failed test counts as much as the passed one, so the label ends in 2.
        panel.setCards({card(CardKind::terminal, "run_command"), card(CardKind::test, "run_tests"),
                        card(CardKind::diff, "write_file"), card(CardKind::test, "run_tests", false)});
        QCOMPARE(panel.tabText(ArtifactPanel::files), QStringLiteral("Files 3"));
        QCOMPARE(panel.tabText(ArtifactPanel::tests), QStringLiteral("Tests 2"));
        QCOMPARE(panel.tabText(ArtifactPanel::report), QStringLiteral("Report"));
        QCOMPARE(panel.testCards().size(), 2);
        for (OutputCard *c : panel.testCards()) QCOMPARE(c->card().kind, CardKind::test);
        // The views keep the order of the cards: the passed run first, the failed one second.
        QVERIFY(!panel.testCards()[1]->card().ok);
        QVERIFY(panel.emptyTitle().isEmpty());

        // Tapping a tab selects it; the same cards again keep the views.
        QTest::mouseClick(panel.tabButton(ArtifactPanel::files), Qt::LeftButton);
        QCOMPARE(panel.selectedTab(), int(ArtifactPanel::files));
        // The pointer is kept to tell a reused view from an equal new one. The next list lacks the
        // terminal and diff cards, but its test cards are equal to those shown, so the views must
        // stay.
        OutputCard *first = panel.testCards()[0];
        panel.setCards({card(CardKind::test, "run_tests"), card(CardKind::test, "run_tests", false)});
        QCOMPARE(panel.testCards()[0], first);
        panel.setCards({});
        QCOMPARE(panel.tabText(ArtifactPanel::tests), QStringLiteral("Tests"));
    }

    // The four tabs share the row equally in either language, whatever their
    // labels: a label too long for its share is cut with an ellipsis, its count
    // staying whole, and stays inside its tab; file names and folders stand at the
    // row's start side.
    void tabsShareTheRowEquallyAndRowsStartAtTheReadingSide_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<int>("tests");
        // With 0 tests the label carries no count; 12 gives a two-digit count, which takes more of
        // the tab's share and leaves less for the word.
        QTest::newRow("arabic") << "ar" << 0;
        QTest::newRow("arabic with counts") << "ar" << 12;
        QTest::newRow("english with counts") << "en" << 12;
    }
    void tabsShareTheRowEquallyAndRowsStartAtTheReadingSide()
    {
        QFETCH(QString, language);
        QFETCH(int, tests);
        // Set before the panel is built, so its labels are made in this language from the start.
        setCurrentLanguage(language);
        const bool arabic = language == QLatin1String("ar");
        QWidget frame;
        // The direction is given to the parent, and the panel inherits it as Qt child widgets do
        // when they have none of their own.
        frame.setLayoutDirection(arabic ? Qt::RightToLeft : Qt::LeftToRight);
        auto *layout = new QHBoxLayout(&frame);
        // Without margins the panel gets the whole width the frame is resized to, so the tabs are
        // measured at the real open width.
        layout->setContentsMargins(0, 0, 0, 0);
        auto *panel = new ArtifactPanel(m_clock, &frame);
        layout->addWidget(panel);
        panel->setOpen(true);
        panel->setFiles({written("/w/src/parser.py", "write_file", "x"), written("/w/b.py", "apply_patch", "y"),
                         written("/w/c.py", "write_file", "z")});
        QList<RunCard> cards;
        for (int i = 0; i < tests; ++i) cards << card(CardKind::test, "run_tests");
        panel->setCards(cards);
        frame.resize(ArtifactPanel::kOpenWidth, 500);
        frame.show();
        // Widths and positions are meaningful only once the window is shown and laid out.
        QVERIFY(QTest::qWaitForWindowExposed(&frame));
        QCOMPARE(panel->tabText(ArtifactPanel::files), arabic ? QStringLiteral("ملفات 3") : QStringLiteral("Files 3"));
        const QList<int> tabs{ArtifactPanel::report, ArtifactPanel::files, ArtifactPanel::tests, ArtifactPanel::audit};
        // Two different selections move the heavier weight from one label to another, which
        // changes the text widths but must not change the tabs.
        for (int selected : {ArtifactPanel::report, ArtifactPanel::tests}) {
            panel->selectTab(selected);
            // The heavier weight of the selected tab is drawn in the same share.
            QCoreApplication::processEvents();
            // The extremes start at opposite ends, so the first tab sets both.
            int least = INT_MAX, most = 0;
            for (int tab : tabs) {
                QWidget *button = panel->tabButton(tab);
                least = qMin(least, button->width());
                most = qMax(most, button->width());
                auto *label = button->findChild<QLabel *>();
                QVERIFY(label);
                // tabText gives the whole label while the QLabel holds what is drawn, possibly
                // cut; the checks below compare the two.
                const QString full = panel->tabText(tab);
                const QString shown = label->text();
                QVERIFY2(shown == full || shown.contains(QChar(0x2026)), qPrintable(shown));
                // A count stays whole at the label's end.
                const QString count = full.section(QLatin1Char(' '), -1);
                // For "Tests 12" the last section is "12", so a cut label has to end in " 12". A
                // label without a space would yield its whole word as the count, hence the
                // condition.
                if (full.contains(QLatin1Char(' '))) QVERIFY2(shown.endsWith(QLatin1Char(' ') + count), qPrintable(shown));
                QVERIFY2(label->fontMetrics().horizontalAdvance(shown) <= label->width(), qPrintable(shown));
                // The button's position is relative to its own parent, so it is mapped to the
                // panel before being compared with the panel's rectangle.
                const QRect inPanel(button->mapTo(panel, QPoint(0, 0)), button->size());
                QVERIFY(panel->rect().contains(inPanel));
            }
            // One pixel of difference is allowed because a width need not divide by four: 322
            // pixels, for instance, make tabs of 80 and 81.
            QVERIFY2(most - least <= 1, qPrintable(QStringLiteral("%1..%2").arg(least).arg(most)));
        }

        FileRow *row = panel->fileRows().first();
        const Qt::Alignment start = arabic ? Qt::AlignRight : Qt::AlignLeft;
        for (QLabel *name : row->findChildren<QLabel *>()) {
            if (name->isHidden()) continue;
            // The horizontal mask includes AlignAbsolute, so the flag itself is checked too.
            // Without it Qt would mirror AlignLeft and AlignRight in a right-to-left widget, and
            // the stated side would not be the side drawn.
            QCOMPARE(name->alignment() & Qt::AlignHorizontal_Mask, Qt::Alignment(start | Qt::AlignAbsolute));
        }
        // Turning the direction on a panel already shown checks that the rows recompute their
        // alignment. Absolute alignment does not mirror by itself, so a value set once at creation
        // would now be on the wrong side.
        frame.setLayoutDirection(arabic ? Qt::LeftToRight : Qt::RightToLeft);
        for (QLabel *name : row->findChildren<QLabel *>()) {
            if (name->isHidden()) continue;
            QCOMPARE(name->alignment() & Qt::AlignHorizontal_Mask,
                     Qt::Alignment((arabic ? Qt::AlignLeft : Qt::AlignRight) | Qt::AlignAbsolute));
        }
    }

    // The header follows the window's direction, whatever the application's: the
    // title at the start side, the collapse chevron at the end side pointing to it.
    void headerAndChevronFollowTheWindow_data()
    {
        QTest::addColumn<Qt::LayoutDirection>("application");
        QTest::newRow("left-to-right application") << Qt::LeftToRight;
        QTest::newRow("right-to-left application") << Qt::RightToLeft;
    }
    void headerAndChevronFollowTheWindow()
    {
        QFETCH(Qt::LayoutDirection, application);
        // The application's direction is the default for widgets; the direction set on the frame
        // later overrides it, and the results have to be the same in both rows.
        qApp->setLayoutDirection(application);
        QWidget frame;
        auto *layout = new QHBoxLayout(&frame);
        layout->setContentsMargins(0, 0, 0, 0);
        auto *panel = new ArtifactPanel(m_clock, &frame);
        layout->addWidget(panel);
        panel->setOpen(true);
        frame.resize(ArtifactPanel::kOpenWidth, 300);
        frame.show();
        QVERIFY(QTest::qWaitForWindowExposed(&frame));
        QLabel *title = nullptr;
        // The title is found by its translated text, as the panel gives no access to it here. The
        // qv:: prefix is required: inside a QObject class a plain tr would name QObject::tr.
        for (QLabel *label : panel->findChildren<QLabel *>())
            if (label->text() == qv::tr(QStringLiteral("artifacts"))) title = label;
        QVERIFY(title);

        // Turns the frame, lets the pending layout and paint events run, then reports whether the
        // chevron is at the end side, whether the title is at the start side, and a picture of the
        // button. Measuring before the events are processed could still give the old geometry.
        const auto shown = [&](Qt::LayoutDirection direction) {
            frame.setLayoutDirection(direction);
            QCoreApplication::processEvents();
            const int centre = panel->width() / 2;
            const QRect chevron(panel->collapseButton()->mapTo(panel, QPoint(0, 0)), panel->collapseButton()->size());
            const QRect text(title->mapTo(panel, QPoint(0, 0)), title->size());
            // The chevron must lie wholly in the end half, so its edge nearest the centre is
            // tested. The title only has to begin in the start half, since its label may stretch
            // past the centre.
            const bool endSide = direction == Qt::RightToLeft ? chevron.right() < centre : chevron.left() > centre;
            const bool startSide = direction == Qt::RightToLeft ? text.right() > centre : text.left() < centre;
            return std::tuple(endSide, startSide, panel->collapseButton()->grab().toImage());
        };
        const auto [ltrEnd, ltrStart, ltr] = shown(Qt::LeftToRight);
        const auto [rtlEnd, rtlStart, rtl] = shown(Qt::RightToLeft);
        // The application's direction is put back before the checks on the measurements, because a
        // failing check returns at once and would leave it changed for the tests that follow.
        qApp->setLayoutDirection(Qt::LeftToRight);
        QVERIFY(ltrEnd && ltrStart);
        QVERIFY(rtlEnd && rtlStart);
        // differingShare reads both images at the same coordinates and needs equal sizes.
        QCOMPARE(rtl.size(), ltr.size());
        // Two comparisons are needed. The plain one shows that the picture changes with the
        // direction; without it a symmetric or blank icon would pass the mirrored comparison as
        // well. The one percent leaves room for small drawing differences.
        QVERIFY2(differingShare(rtl, ltr) > 0.01, "the chevron points the same way in both directions");
        QVERIFY2(differingShare(rtl, ltr.mirrored(true, false)) < 0.01,
                 "the right-to-left chevron is not the mirror of the left-to-right one");
    }

    void reportPills_data()
    {
        QTest::addColumn<QString>("report");
        QTest::addColumn<QString>("model");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<QString>("words");
        QTest::addColumn<QString>("modelText");
        // The last two columns are not read in this row, since the test returns once no report is
        // shown.
        QTest::newRow("white space is none") << QStringLiteral("  \n\t") << QString() << false << QString() << QString();
        // Runs of white space separate words, so the double space and the newline in the report
        // still give a, b and c. The model loses its quantisation and file suffix, while the dot
        // inside "2.5" must not cut the name.
        QTest::newRow("three words, quantised model")
            << QStringLiteral("a  b\nc") << QStringLiteral("qwen2.5-coder-7b-instruct-Q4_K_M.gguf") << true
            << QStringLiteral("3 words") << QStringLiteral("qwen2.5-coder-7b-instruct");
        // The count of one keeps the plural word, and a missing model has a text of its own
        // instead of an empty pill.
        QTest::newRow("no model") << QStringLiteral("done") << QString() << true << QStringLiteral("1 words")
                                  << QStringLiteral("model not reported");
    }
    void reportPills()
    {
        QFETCH(QString, report);
        QFETCH(QString, model);
        QFETCH(bool, shown);
        QFETCH(QString, words);
        QFETCH(QString, modelText);
        ArtifactPanel panel(m_clock);
        panel.setOpen(true);
        panel.show();
        QVERIFY(!panel.reportShown());
        QCOMPARE(panel.emptyTitle(), QStringLiteral("No report yet"));
        panel.setReport(report);
        // A table cell cannot leave the model out, so an empty string there is turned into no
        // value.
        panel.setModel(model.isEmpty() ? std::nullopt : std::optional<QString>(model));
        QCOMPARE(panel.reportShown(), shown);
        if (!shown) {
            QCOMPARE(panel.emptyTitle(), QStringLiteral("No report yet"));
            return;
        }
        QCOMPARE(panel.wordsText(), words);
        QCOMPARE(panel.modelText(), modelText);
        // The view holds the report as it was given, with its double space and newline, although
        // the word count ignores them.
        QCOMPARE(panel.reportView()->data(), report);
    }

    void copyPutsTheUntrimmedReport()
    {
        ArtifactPanel panel(m_clock);
        panel.setOpen(true);
        panel.show();
        // The leading newline and indent, the Markdown marks and the trailing blanks are what a
        // trimmed or rendered copy would lose.
        const QString report = QStringLiteral("\n  # Done\n\nAll **green**.  \n");
        panel.setReport(report);
        QCOMPARE(panel.copyButton()->toolTip(), QStringLiteral("Copy report"));
        static_cast<QAbstractButton *>(panel.copyButton())->click();
        QCOMPARE(QGuiApplication::clipboard()->text(), report);
    }

    void reportLinksAreOpened()
    {
        ArtifactPanel panel(m_clock);
        panel.setOpen(true);
        panel.show();
        QSignalSpy opened(&panel, &ArtifactPanel::linkOpened);
        panel.setReport(QStringLiteral("See [the plan](/artifacts/plan.pdf) now."));
        // The bodies of the rendered report need not exist right after setReport, so the test
        // waits for the first one, up to the bound, before tapping a link in it.
        QTRY_VERIFY_WITH_TIMEOUT(!panel.reportView()->bodies().isEmpty(), kWaitBoundMs);
        panel.reportView()->bodies().first()->tapLink(0);
        QCOMPARE(opened.count(), 1);
        // The signal carries the address as written in the Markdown, not resolved against a
        // server, followed by the link's text.
        QCOMPARE(opened[0][0].toString(), QStringLiteral("/artifacts/plan.pdf"));
        QCOMPARE(opened[0][1].toString(), QStringLiteral("the plan"));
    }

    void fileRowTaps_data()
    {
        // Chevron and expansion agree in every row, but they are checked apart: one is what the
        // row promises, the other what a tap does.
        QTest::addColumn<QJsonObject>("entry");
        QTest::addColumn<bool>("chevron");
        QTest::addColumn<bool>("expands");
        QTest::addColumn<bool>("opens");
        QTest::newRow("preview") << written("src/a.py", "write_file", "print(1)\n") << true << true << false;
        QTest::newRow("blank preview") << written("src/a.py", "write_file", " \n ") << false << false << false;
        QTest::newRow("no preview") << QJsonObject{{"path", "a.py"}} << false << false << false;
        // The href wins over the preview: there is text that could be expanded, yet the row has no
        // chevron and a tap opens the link.
        QTest::newRow("artifact") << QJsonObject{{"path", "r.pdf"}, {"tool", "create_document"},
                                                 {"preview", "text"}, {"href", "/artifacts/r.pdf"}}
                                  << false << false << true;
    }
    void fileRowTaps()
    {
        QFETCH(QJsonObject, entry);
        QFETCH(bool, chevron);
        QFETCH(bool, expands);
        QFETCH(bool, opens);
        ArtifactPanel panel(m_clock);
        panel.setOpen(true);
        // The files tab must be the selected one, since isVisible on the preview further down is
        // true only if its parents are visible too.
        panel.selectTab(ArtifactPanel::files);
        panel.resize(ArtifactPanel::kOpenWidth, 600);
        panel.show();
        QSignalSpy opened(&panel, &ArtifactPanel::linkOpened);
        panel.setFiles({entry});
        QCOMPARE(panel.fileRows().size(), 1);
        FileRow *row = panel.fileRows().first();
        QCOMPARE(row->hasChevron(), chevron);
        // The point lies near the row's top edge, so the same click also hits the row's head, not
        // the preview, when it closes the expanded row below.
        QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(20, 12));
        QCOMPARE(row->expanded(), expands);
        QCOMPARE(row->previewView()->isVisible(), expands);
        QCOMPARE(opened.count(), opens ? 1 : 0);
        if (opens) {
            QCOMPARE(opened[0][0].toString(), entry.value("href").toString());
            // The entry's path is passed as the title that goes with the link.
            QCOMPARE(opened[0][1].toString(), entry.value("path").toString());
        }
        if (expands) {
            QCOMPARE(row->previewView()->toPlainText(), entry.value("preview").toString());
            QVERIFY(row->previewView()->textInteractionFlags() & Qt::TextSelectableByMouse);
            // The preview is limited in height, whatever the length of its text.
            QVERIFY(row->previewView()->height() <= ArtifactPanel::kPreviewMaxHeight);
            QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(20, 12));
            QVERIFY(!row->expanded());
        }
    }

    void fileRowsNewestFirstAndKept()
    {
        ArtifactPanel panel(m_clock);
        panel.setOpen(true);
        panel.selectTab(ArtifactPanel::files);
        panel.show();
        // A Windows path and a file directly under the root: the name must be split off at either
        // kind of separator, and a root folder is shown as no folder at all.
        const QJsonObject a = written("C:\\proj\\src\\old.py", "write_file", "a");
        const QJsonObject b = written("/new.md", "apply_patch", "b");
        panel.setFiles({a, b});
        QCOMPARE(panel.fileRows().size(), 2);
        // The entry given last comes first in the rows, so the panel expects its list oldest
        // first.
        FileRow *newest = panel.fileRows()[0];
        QCOMPARE(newest->baseText(), QStringLiteral("new.md"));
        QVERIFY(newest->folderText().isEmpty());
        // The tool's name is shown with a space in place of the underscore.
        QCOMPARE(newest->toolText(), QStringLiteral("apply patch"));
        FileRow *older = panel.fileRows()[1];
        QCOMPARE(older->baseText(), QStringLiteral("old.py"));
        QCOMPARE(older->folderText(), QStringLiteral("C:\\proj\\src"));
        // The older row is opened so that the updates below have a state to lose.
        older->tap();
        QVERIFY(older->expanded());

        // The same list again and a longer one keep the rows and their state.
        panel.setFiles({a, b});
        QCOMPARE(panel.fileRows()[1], older);
        // The new entry takes row 0 and moves the others down by one. Rows matched by their
        // position on screen would now pass the expanded state to the wrong file.
        panel.setFiles({a, b, written("c.txt", "write_file", "c")});
        QCOMPARE(panel.fileRows().size(), 3);
        QCOMPARE(panel.fileRows()[0]->baseText(), QStringLiteral("c.txt"));
        QCOMPARE(panel.fileRows()[1], newest);
        QCOMPARE(panel.fileRows()[2], older);
        QVERIFY(older->expanded());
        QVERIFY(!panel.fileRows()[0]->expanded());
    }

    // The open flag is stored on every toggle and read again by the next page.
    void openFlagSurvivesARestart()
    {
        // The preference store outlives both controllers and stands in for what is kept between
        // two runs.
        MemoryPreferenceStore prefs;
        ScopedVirtualClock clock;
        ChatStore chats;
        AuthStore auth;
        // Builds and starts a controller over the same stores each time. The context holds plain
        // pointers to these locals, so they are declared before the controllers and destroyed
        // after them.
        auto make = [&] {
            AppContext context;
            context.chats = &chats;
            context.auth = &auth;
            context.preferences = &prefs;
            context.clock = &clock.clock;
            ChatPorts ports;
            ports.timers = std::make_shared<FakeTimers>(clock.clock);
            auto controller = std::make_unique<ChatController>(context, ports);
            controller->start();
            return controller;
        };
        auto first = make();
        // With nothing stored the panel starts closed.
        QVERIFY(!first->state().panelOpen);
        first->togglePanel();
        QVERIFY(first->state().panelOpen);
        // Checked while the first controller still exists: the flag is written by the toggle
        // itself, not on shutdown.
        QCOMPARE(prefs.getBool(QStringLiteral("artifacts_panel_open")), std::optional<bool>(true));
        // The first controller is gone before the second is built, so the open state cannot come
        // from its memory.
        first.reset();
        auto second = make();
        QVERIFY(second->state().panelOpen);
        second->togglePanel();
        // Closing stores false and does not remove the key, which would give no value.
        QCOMPARE(prefs.getBool(QStringLiteral("artifacts_panel_open")), std::optional<bool>(false));
    }

    void shots()
    {
        const QString dir = qEnvironmentVariable("QV_SHOT_DIR");
        // Without the folder the test counts as skipped, not failed.
        if (dir.isEmpty()) QSKIP("set QV_SHOT_DIR to write screenshots");
        // Two lines repeated 30 times give 60, enough text to show a long preview in its limited
        // height.
        const QString longPreview = QStringLiteral("def main():\n    return 42\n").repeated(30);
        for (const QString &lang : {QStringLiteral("en"), QStringLiteral("ar")}) {
            for (bool dark : {false, true}) {
                // Language, direction and theme are set before the widgets of this pass are built,
                // so nothing in a picture comes from the previous combination.
                setCurrentLanguage(lang);
                qApp->setLayoutDirection(lang == QLatin1String("ar") ? Qt::RightToLeft : Qt::LeftToRight);
                AppTheme::instance().apply(dark ? buildDarkTheme() : buildLightTheme(), false);
                QWidget frame;
                test::fillWithThemeBackground(frame);
                auto *layout = new QHBoxLayout(&frame);
                layout->setContentsMargins(0, 0, 0, 0);
                layout->setSpacing(12);
                // The panels are made without a parent; adding them to the frame's layout hands
                // them to the frame, which deletes them at the end of the pass.
                auto *strip = new ArtifactPanel(m_clock);
                strip->setFiles({written("a", "t", "x")});
                auto *reportPanel = new ArtifactPanel(m_clock);
                reportPanel->setOpen(true);
                reportPanel->setReport(QStringLiteral("## Done\n\nAdded **tests** and fixed `parse()`.\n\n```python\nprint('ok')\n```\n\nSee [report](/artifacts/r.pdf)."));
                reportPanel->setModel(QStringLiteral("qwen2.5-coder-7b-instruct-Q4_K_M.gguf"));
                auto *filesPanel = new ArtifactPanel(m_clock);
                filesPanel->setOpen(true);
                filesPanel->selectTab(ArtifactPanel::files);
                filesPanel->setFiles({written("C:\\proj\\src\\parser.py", "write_file", longPreview),
                                      artifact("report.pdf", "/artifacts/report.pdf"),
                                      written("/README.md", "apply_patch", "# Read me")});
                auto *testsPanel = new ArtifactPanel(m_clock);
                testsPanel->setOpen(true);
                testsPanel->selectTab(ArtifactPanel::tests);
                testsPanel->setCards({card(CardKind::test, "run_tests"), card(CardKind::test, "run_tests", false)});
                auto *emptyPanel = new ArtifactPanel(m_clock);
                emptyPanel->setOpen(true);
                layout->addWidget(strip);
                layout->addWidget(reportPanel);
                layout->addWidget(filesPanel);
                layout->addWidget(testsPanel);
                layout->addWidget(emptyPanel);
                // One strip of 40, four open panels of 320 and the four gaps of 12 between them
                // make 1368. These numbers are written out, so a change of the panel's widths or
                // the spacing has to be repeated here.
                frame.resize(40 + 4 * 320 + 4 * 12, 560);
                frame.show();
                // Rows run newest first, so the last one is parser.py, the entry with the long
                // preview.
                filesPanel->fileRows().last()->tap();
                // Lets the events for the expanded row and the rendered report run before the
                // picture is taken.
                QTest::qWait(50);
                const QString file = QStringLiteral("%1/artifacts_%2_%3.png").arg(dir, lang, dark ? "dark" : "light");
                // Saving fails if the folder does not exist, and so does the test. Names look like
                // artifacts_ar_dark.png.
                QVERIFY(frame.grab().save(file));
            }
        }
        // Brings back the state that initTestCase and the other tests start from.
        setCurrentLanguage(QStringLiteral("en"));
        qApp->setLayoutDirection(Qt::LeftToRight);
        AppTheme::instance().apply(buildLightTheme(), false);
    }

private:
    // Shared by the panels of all tests here; as a member it outlives each of them.
    test::VirtualClock m_clock;
};

QTEST_MAIN(TstArtifactPanel)
#include "tst_artifact_panel.moc"

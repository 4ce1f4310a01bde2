// The question panel: replies made by taps and typing, what busy and a failed post
// show, and that new data keeps the picks, the typed text and the rows.
#include "i18n/tr.h"
#include "support/shot_frame.h"
#include "ui/run/question_panel.h"
#include "ui/widgets/panel_parts.h"
#include "ui/widgets/qv_theme.h"

#include <QAccessible>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

using namespace qv;

namespace {

// Builds the same question each time except for the request id and whether several picks are
// allowed. With the default id a second call describes the same request, r1, which is what lets
// tests call setInputs() as an update. Option B has an empty description, so rows with and without
// one are both covered.
PendingQuestion question(bool multi, const QString &id = QStringLiteral("r1"))
{
    PendingQuestion q;
    q.requestId = id;
    q.questionId = QStringLiteral("q1");
    q.question = QStringLiteral("Which database should the service use?");
    q.options = {{QStringLiteral("A"), QStringLiteral("Postgres, as today")},
                 {QStringLiteral("B"), QString()},
                 {QStringLiteral("C"), QStringLiteral("SQLite for tests only")}};
    q.multiSelect = multi;
    return q;
}

struct Fixture {
    // Puts the panel on screen with the given starting state. The window has to be active before a
    // test goes on, because hasFocus() is true only inside the active window and the keyboard
    // tests rely on it.
    explicit Fixture(bool multi, bool busy = false, std::optional<QString> error = std::nullopt,
                     std::optional<QuestionReply> kept = std::nullopt)
        : panel(question(multi), busy, std::move(error), std::move(kept))
    {
        QObject::connect(&panel, &QuestionPanel::answered, [this](const QuestionReply &r) { replies << r; });
        // heightForWidth() gives -1 when the layout has no width-dependent height; 400 is then
        // used instead.
        panel.resize(520, panel.heightForWidth(520) > 0 ? panel.heightForWidth(520) : 400);
        panel.show();
        panel.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&panel));
    }
    QuestionOptionRow *row(const QString &label) const
    {
        // Rows are looked up by object name, so label A finds "question-option:A". An unknown
        // label gives null, which tap() would pass on to the mouse click.
        return panel.findChild<QuestionOptionRow *>(QStringLiteral("question-option:") + label);
    }
    void tap(const QString &label) { QTest::mouseClick(row(label), Qt::LeftButton, {}, QPoint(30, 10)); }
    // Clicks even when the button is disabled. A disabled widget drops mouse events, so tests can
    // use this to show that nothing is sent.
    void send() { QTest::mouseClick(panel.sendButton(), Qt::LeftButton); }

    // Declared before the panel so that it is built first and destroyed last: the lambda connected
    // to the panel appends here.
    QList<QuestionReply> replies;
    QuestionPanel panel;
};

// A reply carries either labels or text. These two helpers leave the unused half as nullopt, not
// as an empty value.
QuestionReply choice(QStringList labels) { return QuestionReply{std::move(labels), std::nullopt}; }
QuestionReply other(QString text) { return QuestionReply{std::nullopt, std::move(text)}; }

}  // namespace

// The macro specialises a Qt template and must stand at global scope, hence its place after the
// unnamed namespace.
Q_DECLARE_METATYPE(qv::QuestionReply)

class TestQuestionPanel : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The language is process-wide and some tests switch it, so it is reset before and after each
    // test and data row.
    void init() { setCurrentLanguage(QStringLiteral("en")); }
    void cleanup() { setCurrentLanguage(QStringLiteral("en")); }

    void tapsMakeTheReply_data()
    {
        QTest::addColumn<bool>("multi");
        QTest::addColumn<QStringList>("taps");
        QTest::addColumn<QStringList>("picked");
        QTest::newRow("single: the last tap wins") << false << QStringList{"A", "B"} << QStringList{"B"};
        QTest::newRow("single: tapping the pick keeps it") << false << QStringList{"B", "B"} << QStringList{"B"};
        // A and C are picked, then the second tap on A removes it, leaving C.
        QTest::newRow("multi: a second tap unpicks") << true << QStringList{"A", "C", "A"} << QStringList{"C"};
        // C is tapped before A, yet the reply lists A first: labels come in the order of the
        // options, not of the taps.
        QTest::newRow("multi: options' order") << true << QStringList{"C", "A"} << QStringList{"A", "C"};
    }
    void tapsMakeTheReply()
    {
        QFETCH(bool, multi);
        QFETCH(QStringList, taps);
        QFETCH(QStringList, picked);
        Fixture f(multi);
        QVERIFY(!f.panel.sendButton()->isEnabled());
        for (const QString &t : taps) f.tap(t);
        for (QuestionOptionRow *r : f.panel.optionRows()) QCOMPARE(r->picked(), picked.contains(r->option().label));
        QVERIFY(f.panel.sendButton()->isEnabled());
        // The spy starts after the taps, while f.replies has been recording since construction.
        // The list comparison below would therefore also catch a reply emitted by a tap alone.
        QSignalSpy answered(&f.panel, &QuestionPanel::answered);
        f.send();
        QCOMPARE(f.replies, QList<QuestionReply>{choice(picked)});
        QCOMPARE(answered.size(), 1);
    }

    void typingAndPickingReplaceEachOther()
    {
        Fixture f(false);
        f.tap(QStringLiteral("A"));
        // Blanks alone neither make a reply nor clear the pick.
        QTest::keyClicks(f.panel.otherField(), QStringLiteral("   "));
        QVERIFY(f.row(QStringLiteral("A"))->picked());
        QCOMPARE(f.panel.currentReply(), std::optional<QuestionReply>(choice({"A"})));
        // Removes the three blanks typed above, so that the field holds just "maybe" after the
        // next step.
        f.panel.otherField()->clear();
        QTest::keyClicks(f.panel.otherField(), QStringLiteral("maybe"));
        QVERIFY(!f.row(QStringLiteral("A"))->picked());
        QVERIFY(f.panel.picked().isEmpty());
        f.send();
        QCOMPARE(f.replies, QList<QuestionReply>{other("maybe")});
        // The panel still takes input after a reply was emitted. Picking a row empties the field,
        // the mirror of typing clearing the pick.
        f.tap(QStringLiteral("A"));
        QCOMPARE(f.panel.otherText(), QString());
        QCOMPARE(f.panel.currentReply(), std::optional<QuestionReply>(choice({"A"})));
    }

    void blankFieldKeepsSendDisabled()
    {
        Fixture f(true);
        QTest::keyClicks(f.panel.otherField(), QStringLiteral(" \t "));
        QVERIFY(!f.panel.sendButton()->isEnabled());
        // The button and the Return key are separate ways to send, so both are tried against blank
        // text.
        f.send();
        QTest::keyClick(f.panel.otherField(), Qt::Key_Return);
        QVERIFY(f.replies.isEmpty());
    }

    void enterSendsShiftEnterBreaksTheLine()
    {
        Fixture f(false);
        f.panel.otherField()->setFocus();
        QTest::keyClicks(f.panel.otherField(), QStringLiteral("first"));
        QTest::keyClick(f.panel.otherField(), Qt::Key_Return, Qt::ShiftModifier);
        // The two trailing blanks are there to be trimmed: the reply ends at "second", while the
        // line break inside the text survives.
        QTest::keyClicks(f.panel.otherField(), QStringLiteral("second  "));
        QVERIFY(f.replies.isEmpty());
        QTest::keyClick(f.panel.otherField(), Qt::Key_Return);
        QCOMPARE(f.replies, QList<QuestionReply>{other("first\nsecond")});
    }

    void keyboardPicks()
    {
        Fixture f(false);
        QuestionOptionRow *a = f.row(QStringLiteral("A"));
        a->setFocus();
        QTest::keyClick(a, Qt::Key_Space);
        QVERIFY(a->picked());
        // Arrows move through the exclusive group and pick as they go.
        QTest::keyClick(a, Qt::Key_Down);
        QVERIFY(f.row(QStringLiteral("B"))->hasFocus());
        QVERIFY(f.row(QStringLiteral("B"))->picked());
        QVERIFY(!a->picked());
    }

    void accessibleRoles_data()
    {
        QTest::addColumn<bool>("multi");
        QTest::addColumn<int>("role");
        QTest::newRow("single") << false << int(QAccessible::RadioButton);
        QTest::newRow("multi") << true << int(QAccessible::CheckBox);
    }
    void accessibleRoles()
    {
        QFETCH(bool, multi);
        QFETCH(int, role);
        Fixture f(multi);
        f.tap(QStringLiteral("B"));
        // The interface belongs to Qt's accessibility cache, so the test must not delete it.
        QAccessibleInterface *b = QAccessible::queryAccessibleInterface(f.row(QStringLiteral("B")));
        QVERIFY(b);
        QCOMPARE(int(b->role()), role);
        QVERIFY(b->state().checked);
        QVERIFY(!QAccessible::queryAccessibleInterface(f.row(QStringLiteral("A")))->state().checked);
        // B has no description, so its accessible name is the bare label.
        QCOMPARE(b->text(QAccessible::Name), QStringLiteral("B"));
    }

    void keptReplyAndErrorAfterAFailedPost()
    {
        Fixture f(false, false, QStringLiteral("Could not reach the server"), choice({"B"}));
        QVERIFY(f.row(QStringLiteral("B"))->picked());
        QCOMPARE(f.panel.errorText(), QStringLiteral("Could not reach the server"));
        QVERIFY(f.panel.sendButton()->isEnabled());

        // An error made of blanks counts as no error, and a kept text reply goes back into the
        // field instead of picking a row.
        Fixture typed(false, false, QStringLiteral("  "), other("my own"));
        QCOMPARE(typed.panel.otherText(), QStringLiteral("my own"));
        QCOMPARE(typed.panel.errorText(), QString());
    }

    void busyIsReadOnly()
    {
        Fixture f(false, true, std::nullopt, choice({"A"}));
        QCOMPARE(f.panel.headerText(), QStringLiteral("Continuing with your answer…"));
        QVERIFY(!f.panel.otherField()->isEnabled());
        QVERIFY(!f.panel.sendButton()->isEnabled());
        QVERIFY(f.panel.sendButton()->busy());
        // The tap must change nothing while busy: A, restored from the kept reply, stays the only
        // pick.
        f.tap(QStringLiteral("B"));
        QCOMPARE(f.panel.picked(), QStringList{"A"});
        // Same request, no longer busy. No kept reply is passed here, so Send can be enabled only
        // because the panel held on to its own pick of A.
        f.panel.setInputs(question(false), false, std::nullopt);
        QCOMPARE(f.panel.headerText(), QStringLiteral("Waiting for your answer"));
        QVERIFY(!f.panel.sendButton()->busy());
        QVERIFY(f.panel.sendButton()->isEnabled());
    }

    void newDataKeepsInputAndRows()
    {
        Fixture f(true);
        f.tap(QStringLiteral("C"));
        QuestionOptionRow *c = f.row(QStringLiteral("C"));
        c->setFocus();
        // Still request r1, but with a new question text and a new description for A. Pick, focus
        // and row must survive this.
        PendingQuestion q = question(true);
        q.question = QStringLiteral("Which database, again?");
        q.options[0].description = QStringLiteral("changed");
        f.panel.setInputs(q, false, QStringLiteral("oops"));
        // Compares pointers: the row must be the same object, not a new one with the same label,
        // or focus would be lost.
        QCOMPARE(f.row(QStringLiteral("C")), c);
        QVERIFY(c->picked());
        QVERIFY(c->hasFocus());
        QCOMPARE(f.panel.errorText(), QStringLiteral("oops"));

        Fixture g(false);
        QTest::keyClicks(g.panel.otherField(), QStringLiteral("draft"));
        // Typing "draft" leaves the cursor at 5. Moving it to 0 makes it visible if going busy and
        // back pushed it to the end again.
        g.panel.otherField()->moveCursor(QTextCursor::Start);
        g.panel.setInputs(question(false), true, std::nullopt);
        g.panel.setInputs(question(false), false, std::nullopt);
        QCOMPARE(g.panel.otherText(), QStringLiteral("draft"));
        QCOMPARE(g.panel.otherField()->textCursor().position(), 0);
        QCOMPARE(g.panel.key(), QStringLiteral("question:r1"));
    }

    void arabicTexts()
    {
        setCurrentLanguage(QStringLiteral("ar"));
        Fixture f(false);
        QCOMPARE(f.panel.headerText(), qv::tr(QStringLiteral("question_waiting")));
        // Without this check the comparison above would also pass if tr() returned the English
        // text.
        QVERIFY(f.panel.headerText() != QStringLiteral("Waiting for your answer"));
        QCOMPARE(f.panel.otherField()->placeholderText(), qv::tr(QStringLiteral("question_other_placeholder")));
    }

    void screenshots()
    {
        // Runs only when the variable names a folder, then writes four images: two languages, each
        // in light and dark.
        const QString dir = qEnvironmentVariable("QV_SHOT_DIR");
        if (dir.isEmpty()) QSKIP("set QV_SHOT_DIR to write screenshots");
        for (const QString &lang : {QStringLiteral("en"), QStringLiteral("ar")}) {
            for (bool dark : {false, true}) {
                // Language and theme are process-wide and are set before the panels are built, so
                // each image starts from its own pair.
                setCurrentLanguage(lang);
                AppTheme::instance().apply(dark ? buildDarkTheme() : buildLightTheme(), false);
                QWidget frame;
                frame.setLayoutDirection(lang == u"ar" ? Qt::RightToLeft : Qt::LeftToRight);
                test::fillWithThemeBackground(frame);
                // The layout hands the panels to the frame as children, so they are deleted with
                // it at the end of each pass.
                auto *layout = new QVBoxLayout(&frame);
                PendingQuestion q = question(false);
                if (lang == u"ar") {
                    q.question = QStringLiteral("أي قاعدة بيانات تستخدم الخدمة؟");
                    q.options[0] = {QStringLiteral("بوستغريس"), QStringLiteral("كما هو الآن")};
                }
                // The kept pick is taken from the first option's label, since the Arabic pass has
                // just replaced that label.
                auto *single = new QuestionPanel(q, false, std::nullopt, choice({q.options[0].label}));
                layout->addWidget(single);
                // Shows busy, an error and two picks at once, under its own request id.
                auto *multi = new QuestionPanel(question(true, QStringLiteral("r2")), true,
                                                QStringLiteral("Could not reach the server"), choice({"A", "C"}));
                layout->addWidget(multi);
                layout->addStretch();
                frame.resize(560, 720);
                frame.show();
                QVERIFY(QTest::qWaitForWindowExposed(&frame));
                QTest::qWait(50);
                // Arabic in dark gives question_ar_dark.png. save() returns false when the file
                // can't be written, which fails the test.
                QVERIFY(frame.grab().save(
                    QStringLiteral("%1/question_%2_%3.png").arg(dir, lang, dark ? "dark" : "light")));
            }
        }
        AppTheme::instance().apply(buildLightTheme(), false);
    }
};

QTEST_MAIN(TestQuestionPanel)
#include "tst_question_panel.moc"

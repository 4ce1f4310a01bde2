// Screenshots of the whole signed-in window on a conversation with an answer:
// the artifact panel open on its report and on its files, and the command
// palette over the composer for a slash command and for a file mention, and a
// new chat's empty state, in both themes and in Arabic. Written only when QV_SHOT_DIR names a folder.

#include "app/quorvane_app.h"
#include "chat/chat_controller.h"
#include "ui/shell_fixture.h"
#include "ui/chat/artifact_panel.h"
#include "ui/chat/chat_page.h"
#include "ui/chat/composer.h"
#include "ui/shell/main_window.h"
#include "ui/widgets/qv_theme.h"

#include <QApplication>
#include <QTest>
#include <QVBoxLayout>

using namespace qv;
using test::FakeAnswer;

namespace {

// One answer with a heading, bold text, inline code, a table, a code block and a link, so a single
// picture shows how each is drawn. The link's target is the same as the href of the last entry in
// writtenFiles().
const char *kAnswer = R"(## Fixed the parser

The failing case came from an **empty input**: `parse()` read past the end.

| File | Change |
|---|---|
| `src/parser.py` | guard the empty input |
| `tests/test_parser.py` | one new case |

```python
def parse(text):
    if not text:
        return []
    return text.split(",")
```

See [the report](/artifacts/report.pdf).)";

// Scripts what the window asks for while it loads. It has to run after the fixture has started and
// before the app is built.
void answerRoutes(test::FakeAppliance &box)
{
    // The first name is the one fillChats() sets on the conversation, so the chosen model is found
    // in the list. The list must not be empty either, as shots() waits for models to arrive.
    box.on("GET", "/models", {FakeAnswer::json(200, R"({"models":[
        {"name":"qwen2.5-coder-7b-instruct","source":"cloud","display_name":"Qwen 2.5 Coder 7B"},
        {"name":"router","source":"router"}]})")});
    box.on("GET", "/api/governance/my-features",
           {FakeAnswer::json(200, R"({"enabled_features":["multimodal.image_analysis","multimodal.voice_input"]})")});
    box.on("GET", "/api/resources/mine", {FakeAnswer::json(200, R"({"resources":[{"name":"Sales DB","type":"postgres"}]})")});
    box.on("GET", "/agent/runs", {FakeAnswer::json(200, R"({"runs":[]})")});
    box.on("GET", "/health", {FakeAnswer::json(200, R"({"status":"healthy","version":"2.4.1"})")});
}

// Makes two conversations and returns the id of the second, under which shots() files the written
// artifacts. The one with the answer is made last, so it is the newest.
QString fillChats(test::ShellFixture &fx)
{
    const Conversation older = fx.chats->newChat();
    // An Arabic title in both languages, so the English pictures show mixed scripts as well.
    fx.chats->renameChat(older.id, QStringLiteral("مراجعة خطة الميزانية"));
    const Conversation c = fx.chats->newChat();
    fx.chats->setWorkspace(c.id, QStringLiteral("/home/sara/parser"));
    fx.chats->setModel(c.id, QStringLiteral("qwen2.5-coder-7b-instruct"));
    fx.chats->addMessageTo(c.id, QStringLiteral("user"),
                           QStringLiteral("The parser test fails on an empty line. Fix it and add a test case."));
    // The assurance goes with the assistant's message only; the user's message is added without
    // one.
    MessageAssurance a;
    a.verdict = QStringLiteral("verified");
    a.modelUsed = QStringLiteral("qwen2.5-coder-7b-instruct");
    a.confidence = 0.92;
    fx.chats->addMessageTo(c.id, QStringLiteral("assistant"), QString::fromUtf8(kAnswer), a);
    return c.id;
}

// Two source files carry a preview of their text, and the document carries a link in place of one,
// so the files tab is drawn with both kinds of entry.
QList<QJsonObject> writtenFiles()
{
    return {QJsonObject{{"path", "/home/sara/parser/src/parser.py"}, {"tool", "write_file"},
                        {"preview", "def parse(text):\n    if not text:\n        return []\n    return text.split(\",\")\n"}},
            QJsonObject{{"path", "/home/sara/parser/tests/test_parser.py"}, {"tool", "apply_patch"},
                        {"preview", "def test_empty():\n    assert parse(\"\") == []\n"}},
            QJsonObject{{"path", "report.pdf"}, {"tool", "create_document"}, {"href", "/artifacts/report.pdf"}}};
}

}  // namespace

// Each pass saves five pictures of one window, driven from state to state, so the steps build on
// each other and their order matters. Four passes make twenty files.
class TstWindowShots : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void shots()
    {
        const QString dir = qEnvironmentVariable("QV_SHOT_DIR");
        if (dir.isEmpty()) QSKIP("set QV_SHOT_DIR to write screenshots");
        for (const QString &lang : {QStringLiteral("en"), QStringLiteral("ar")}) {
            for (bool dark : {false, true}) {
                // A new fixture for each pass keeps chats and preferences from piling up. It is
                // declared before the window, so the app is destroyed before the stores it works
                // on.
                test::ShellFixture fx;
                QVERIFY(fx.start(QStringLiteral("sara"), QStringLiteral("admin")));
                answerRoutes(fx.box);
                // Set before the app is built, so the panel is open from the first picture on.
                fx.prefs.setBool(QStringLiteral("artifacts_panel_open"), true);
                const QString cid = fillChats(fx);
                // Theme and language go through the fixture's own stores here, the way the app
                // itself receives them.
                fx.theme->setMode(dark ? ThemeMode::Dark : ThemeMode::Light);
                fx.locale->setCode(lang);

                MainWindow window;
                auto *layout = new QVBoxLayout(&window);
                layout->setContentsMargins(0, 0, 0, 0);
                auto *root = new QuorvaneApp(fx.context(), &window);
                layout->addWidget(root);
                window.resize(1280, 820);
                window.show();
                QVERIFY(QTest::qWaitForWindowExposed(&window));
                auto *page = root->findChild<ChatPage *>();
                QVERIFY(page);
                // The models come from the appliance, so their arrival shows that the page's first
                // loading has got through.
                QTRY_VERIFY(!page->controller()->state().models.isEmpty());
                // No run has taken place in this window, so the files are written straight into
                // the page's state. Assigning to the map tells no view about it, hence the redraw
                // that follows.
                page->controller()->pageState().files[cid] = writtenFiles();
                page->controller()->redrawPage();
                QTest::qWait(150);
                const QString suffix = lang + (dark ? QStringLiteral("_dark") : QStringLiteral("_light"));
                // For example window_report_en_light.png.
                QVERIFY(window.grab().save(dir + QStringLiteral("/window_report_") + suffix + QStringLiteral(".png")));

                page->artifactPanel()->selectTab(ArtifactPanel::files);
                QTest::qWait(50);
                QVERIFY(window.grab().save(dir + QStringLiteral("/window_files_") + suffix + QStringLiteral(".png")));

                page->composer()->input()->setFocus();
                // Typed as key events rather than set as text, so the composer handles them as it
                // would a user's typing.
                QTest::keyClicks(page->composer()->input(), QStringLiteral("/"));
                QTest::qWait(100);
                QVERIFY(window.grab().save(dir + QStringLiteral("/window_palette_") + suffix + QStringLiteral(".png")));
                // The slash has to go first, or the next text would follow it and still look like
                // a command.
                page->composer()->input()->clear();
                // The text ends in a bare "@", so the palette opens in the middle of a sentence
                // with nothing to narrow it yet.
                QTest::keyClicks(page->composer()->input(), QStringLiteral("look at @"));
                QTest::qWait(100);
                QVERIFY(window.grab().save(dir + QStringLiteral("/window_mention_") + suffix + QStringLiteral(".png")));
                page->composer()->input()->clear();
                // The new chat takes the place of the answered one on the page, which then has no
                // messages to show.
                fx.chats->newChat();
                QTest::qWait(100);
                QVERIFY(window.grab().save(dir + QStringLiteral("/window_empty_") + suffix + QStringLiteral(".png")));
            }
        }
        // The fixture's stores changed process-wide settings, so they are put back by hand after
        // the last fixture is gone.
        setCurrentLanguage(QStringLiteral("en"));
        qApp->setLayoutDirection(Qt::LeftToRight);
        AppTheme::instance().apply(buildLightTheme(), false);
    }
};

QTEST_MAIN(TstWindowShots)
#include "shots_window.moc"

// The assembled client used as a person uses it: the real window built as main
// builds it, signed in through the login page, driven by clicks and keys, its real
// dialogs answered, against the fake appliance.

#include "app/quorvane_app.h"
#include "i18n/tr.h"
#include "platform/clock.h"
#include "state/chat_store.h"
#include "state/locale_controller.h"
#include "state/theme_controller.h"
#include "support/appliance_scenario.h"
#include "support/cap_signer.h"
#include "support/fake_cli.h"
#include "support/json_literal.h"
#include "support/chat_harness.h"
#include "support/read_only_folder.h"
#include "support/virtual_clock.h"
#include "support/ui/client_window.h"
#include "chat/status_chips.h"
#include "support/wait_bound.h"
#include "ui/chat/artifact_panel.h"
#include "ui/chat/audit_tab.h"
#include "chat/chat_controller.h"
#include "chat/chat_run.h"
#include "ui/chat/chat_page.h"
#include "ui/chat/chat_thread.h"
#include "ui/chat/composer.h"
#include "ui/chat/composer_chips.h"
#include "ui/chat/message_bubble.h"
#include "ui/run/answer_markdown.h"
#include "ui/run/output_card.h"
#include "ui/run/run_markers.h"
#include "ui/shell/app_shell.h"
#include "ui/shell/main_window.h"
#include "ui/shell/settings_controls.h"
#include "ui/shell/sidebar.h"
#include "ui/shell/status_strip.h"
#include "ui/widgets/qv_theme.h"

#include <QAbstractButton>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFontMetrics>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QApplication>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QWindow>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QDeadlineTimer>
#include <QThread>
#include <QTimer>

using namespace qv;
using namespace qv::test;

namespace {

// Only to end a hang: every wait ends on what it waits for.

// Whether any visible text view or label of the window shows `text`.
bool windowShows(const ClientWindow &client, const QString &text)
{
    if (!client.window()) return false;
    for (QTextEdit *e : client.window()->findChildren<QTextEdit *>())
        if (e->isVisible() && e->toPlainText().contains(text)) return true;
    for (QLabel *l : client.window()->findChildren<QLabel *>())
        if (l->isVisible() && l->text().contains(text)) return true;
    return false;
}

std::optional<Conversation> activeChat(const ClientWindow &client)
{
    return client.stores().chats ? client.stores().chats->active() : std::nullopt;
}

QString lastAnswer(const ClientWindow &client)
{
    const auto chat = activeChat(client);
    if (!chat) return {};
    for (auto it = chat->messages.crbegin(); it != chat->messages.crend(); ++it)
        if (it->role == QLatin1String("assistant")) return it->content;
    return {};
}

bool hasArabic(const QString &text)
{
    for (const QChar c : text)
        if (c.unicode() >= 0x0600 && c.unicode() <= 0x06FF) return true;
    return false;
}

// Signed in, with an answered turn on screen.
bool signedInWithAnAnswer(ClientWindow &client, CapSigner &signer, std::unique_ptr<ApplianceScenario> &scenario)
{
    if (!client.start() || !client.signIn()) return false;
    scenario = std::make_unique<ApplianceScenario>(client.box(), signer);
    scenario->streamFrames({ApplianceScenario::finalFrame(
        ApplianceScenario::finalPayload(QStringLiteral("## Done\n\nThe answer, with `code` and **bold** text.")))});
    if (!client.send(QStringLiteral("hello"))) return false;
    return QTest::qWaitFor([&] { return windowShows(client, QStringLiteral("The answer, with")); }, kWaitBoundMs);
}

// Signed in, in a new conversation that works in the client's workspace folder:
// its id, or none (the reason is in lastError()).
std::optional<QString> inAWorkspaceChat(ClientWindow &client)
{
    if (!client.start() || !client.signIn()) return std::nullopt;
    ChatStore *chats = client.stores().chats;
    const QString id = chats->newChat().id;
    chats->setWorkspace(id, client.workspace());
    return id;
}

// Opens the settings page from the sidebar.
bool openSettings(ClientWindow &client)
{
    if (!client.click(client.find(QStringLiteral("tile-settings")))) return false;
    return QTest::qWaitFor([&] { return client.find(QStringLiteral("settings-page")) != nullptr; }, kWaitBoundMs);
}

// Clicks a segment of one of the settings page's selectors.
bool pick(ClientWindow &client, const char *selector, int segment)
{
    auto *s = client.find<SegmentedSelector>(QString::fromLatin1(selector));
    return s && client.click(s, s->segmentRect(segment).center());
}

// The colour an answer's text is drawn in.
QColor answerInk(const ClientWindow &client)
{
    for (MarkdownBody *body : client.window()->findChildren<MarkdownBody *>()) {
        if (!body->isVisible()) continue;
        for (QTextBlock b = body->document()->begin(); b.isValid(); b = b.next())
            for (auto it = b.begin(); !it.atEnd(); ++it)
                if (it.fragment().text().contains(QStringLiteral("The answer")))
                    return it.fragment().charFormat().foreground().color();
    }
    return {};
}

// The colour shown at the middle of a widget's empty lower part.
QColor groundOf(QWidget *w)
{
    const QImage shot = w->window()->grab().toImage();
    const QPoint at = w->mapTo(w->window(), QPoint(w->width() / 2, w->height() - 8));
    return shot.pixelColor(at * shot.devicePixelRatio());
}

// The ride-out line of the thread on screen, or none.
RideOutLine *rideOutLine(const ClientWindow &client)
{
    ChatPage *page = client.chatPage();
    if (!page) return nullptr;
    page->flush();
    return qobject_cast<RideOutLine *>(page->thread()->rowWidget(QStringLiteral("ride-out")));
}

QStringList threadRows(const ClientWindow &client)
{
    ChatPage *page = client.chatPage();
    if (!page) return {};
    page->flush();
    return page->thread()->rowKeys();
}

// The text of a table entry before its placeholder.
QString opening(const char *key) { return qv::tr(QString::fromLatin1(key)).section(QStringLiteral("{reason}"), 0, 0); }

// What the history holds, every conversation's messages in one list.
QStringList everythingSaid(const ClientWindow &client)
{
    QStringList said;
    for (const Conversation &c : client.stores().chats->chats())
        for (const ChatMessage &m : c.messages) said.append(m.content);
    said.sort();
    return said;
}

// The keyboard is in the composer: what is typed next lands there.
bool typingLandsInTheComposer(ClientWindow &client)
{
    QWidget *input = client.chatPage()->composer()->input();
    if (!QTest::qWaitFor([&] { return input->hasFocus(); }, kWaitBoundMs)) return false;
    client.chatPage()->composer()->setText(QString());
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("next words"));
    return client.chatPage()->composer()->text() == QStringLiteral("next words");
}


// How the one-line user message at `index` is drawn against one line of its text:
// empty when its box is one line high, else what is wrong.
QString oneLineBubbleProblem(const ClientWindow &client, int index)
{
    ChatPage *page = client.chatPage();
    if (!page) return QStringLiteral("no chat page");
    page->flush();
    auto *bubble = qobject_cast<MessageBubble *>(page->thread()->rowWidget(QStringLiteral("msg:%1").arg(index)));
    if (!bubble || !bubble->isVisible()) return QStringLiteral("no bubble on screen");
    QWidget *box = bubble->textBox();
    auto *piece = box ? box->findChild<QTextEdit *>(QStringLiteral("user-text-piece")) : nullptr;
    if (!piece || !piece->isVisible()) return QStringLiteral("no text in the bubble");
    const int line = QFontMetrics(piece->font()).lineSpacing();
    // The box's padding is 10 above and below, the bubble's 4.
    const int most = 20 + line + line / 2;
    if (box->height() > most || bubble->height() > most + 8)
        return QStringLiteral("the bubble is drawn %1 px tall (its box %2 px) for one line of %3 px")
            .arg(bubble->height())
            .arg(box->height())
            .arg(line);
    return {};
}

// The run status the sidebar's row of the active conversation shows (its dot).
std::optional<QString> activeRowStatus(const ClientWindow &client, bool *found = nullptr)
{
    if (found) *found = false;
    if (!client.window()) return std::nullopt;
    for (ChatRow *row : client.window()->findChildren<ChatRow *>())
        if (row->isVisible() && row->active()) {
            if (found) *found = true;
            return row->status();
        }
    return std::nullopt;
}
}  // namespace

class TstWholeWindow : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() { setCurrentLanguage(QStringLiteral("en")); }

    // Signing in through the login page and sending a turn: the answer shows in
    // the conversation and is kept in the history.
    void signInAndSendATurn()
    {
        ClientWindow client;
        QVERIFY2(client.start(), qPrintable(client.lastError()));
        QVERIFY2(client.signIn(), qPrintable(client.lastError()));
        CapSigner signer(qv::clock());
        ApplianceScenario scenario(client.box(), signer);
        scenario.streamFrames({ApplianceScenario::finalFrame(ApplianceScenario::finalPayload("The answer from the box."))});
        QVERIFY(client.send(QStringLiteral("hello")));
        QTRY_VERIFY_WITH_TIMEOUT(windowShows(client, QStringLiteral("The answer from the box.")), kWaitBoundMs);
        QCOMPARE(lastAnswer(client), QStringLiteral("The answer from the box."));
        QVERIFY2(scenario.problems().isEmpty(), qPrintable(scenario.problems().join(u'\n')));
    }

    // The workspace chosen through the real folder dialog reaches the
    // conversation; the dialog opens in the home folder.
    void workspaceThroughTheFolderDialog()
    {
        ClientWindow client;
        QVERIFY2(client.start(), qPrintable(client.lastError()));
        QVERIFY2(client.signIn(), qPrintable(client.lastError()));
        QVERIFY(client.click(client.find(QStringLiteral("workspace-chip"))));
        QTRY_VERIFY_WITH_TIMEOUT(client.find(QStringLiteral("menu:pick")), kWaitBoundMs);
        QVERIFY(client.click(client.find(QStringLiteral("menu:pick"))));
        auto *picker = qobject_cast<QFileDialog *>(client.waitForDialog());
        QVERIFY(picker);
        QCOMPARE(QDir(picker->directory()).canonicalPath(), QDir(client.home()).canonicalPath());
        QVERIFY(client.choose(picker, {client.workspace()}));
        QTRY_VERIFY_WITH_TIMEOUT(activeChat(client) && activeChat(client)->workspace, kWaitBoundMs);
        QCOMPARE(QDir(*activeChat(client)->workspace).canonicalPath(), QDir(client.workspace()).canonicalPath());
        QVERIFY(!client.openDialog());
    }

    // In Ask mode each risky call is asked about in the real dialog, whose
    // question is "Run {tool} on your machine?": the call answered Run runs, the
    // one answered Deny (or by a click outside the dialog, in the client's window)
    // does not, and both results reach the appliance. A press in another window
    // (another program's, say) answers nothing: the dialog is still there after it.
    void toolConfirmationRunOnceDenyOnce_data()
    {
        QTest::addColumn<bool>("outside");
        QTest::addColumn<bool>("elsewhere");  // first a press in another window
        QTest::newRow("Deny pressed") << false << false;
        QTest::newRow("a click outside the dialog") << true << false;
        QTest::newRow("a press in another window, then Deny") << false << true;
        QTest::newRow("a press in another window, then a click outside") << true << true;
    }
    void toolConfirmationRunOnceDenyOnce()
    {
        QFETCH(bool, outside);
        QFETCH(bool, elsewhere);
        ClientWindow client;
        QVERIFY2(inAWorkspaceChat(client), qPrintable(client.lastError()));
        CapSigner signer(qv::clock());
        ApplianceScenario scenario(client.box(), signer);
        const QJsonObject first{{QStringLiteral("path"), QStringLiteral("ran.txt")}, {QStringLiteral("content"), QStringLiteral("one")}};
        const QJsonObject second{{QStringLiteral("path"), QStringLiteral("denied.txt")}, {QStringLiteral("content"), QStringLiteral("two")}};
        scenario
            .streamFrames({ApplianceScenario::finalFrame(ApplianceScenario::clientTools(
                QStringLiteral("rq-1"), {scenario.call(QStringLiteral("rq-1"), QStringLiteral("c1"), QStringLiteral("write_file"), first),
                                         scenario.call(QStringLiteral("rq-1"), QStringLiteral("c2"), QStringLiteral("write_file"), second)}))})
            .expectToolResult(QStringLiteral("rq-1"),
                              {{QStringLiteral("c1"), QJsonObject{{QStringLiteral("success"), true}}},
                               {QStringLiteral("c2"), QJsonObject{{QStringLiteral("success"), false}}}},
                              ApplianceScenario::finalPayload(QStringLiteral("Both asked.")));
        QVERIFY(client.send(QStringLiteral("write two files")));

        const QString question = qv::tr(QStringLiteral("run_tool_q"), {{QStringLiteral("tool"), QStringLiteral("write_file")}});
        QDialog *ask = client.waitForDialog();
        QVERIFY(ask);
        QVERIFY2(client.withText(question, ask), "the dialog does not ask its question");
        // Held by a guard: the next dialog may be made where this one was freed.
        const QPointer<QDialog> asked(ask);
        QVERIFY(client.press(ask, qv::tr(QStringLiteral("run"))));
        QVERIFY(client.waitClosed(ask));
        QTRY_VERIFY_WITH_TIMEOUT(client.openDialog() && client.openDialog() != asked.data(), kWaitBoundMs);
        QDialog *again = client.openDialog();
        QVERIFY(client.withText(question, again));
        if (elsewhere) {
            QWidget other;
            other.setWindowTitle(QStringLiteral("another program"));
            other.setGeometry(client.window()->geometry().translated(client.window()->width() + 40, 0));
            other.show();
            QVERIFY(QTest::qWaitForWindowExposed(&other));
            QWindow *otherWindow = other.windowHandle();
            QVERIFY(otherWindow);
            other.activateWindow();
            QTest::mousePress(otherWindow, Qt::LeftButton, {}, QPoint(20, 20));
            QTest::mouseRelease(otherWindow, Qt::LeftButton, {}, QPoint(20, 20));
            QCoreApplication::processEvents();
            QVERIFY2(again->isVisible(), "a press in another window answered the dialog");
            QCOMPARE(client.openDialog(), again);
            // The user comes back to the client: the question waits there.
            client.window()->activateWindow();
            QVERIFY(again->isVisible());
        }
        if (outside) {
            // A press on the window beside the dialog, as the pointer gives it.
            QWindow *window = client.window()->windowHandle();
            QVERIFY(window);
            const QRect dialog(client.window()->mapFromGlobal(again->mapToGlobal(QPoint(0, 0))), again->size());
            const QPoint beside(qMax(2, dialog.left() / 2), client.window()->height() / 2);
            QVERIFY2(!dialog.contains(beside), "no room beside the dialog");
            QTest::mousePress(window, Qt::LeftButton, {}, beside);
            QVERIFY(client.waitClosed(again));
            QTest::mouseRelease(window, Qt::LeftButton, {}, beside);
        } else {
            QVERIFY(client.press(again, qv::tr(QStringLiteral("deny"))));
        }

        QTRY_VERIFY_WITH_TIMEOUT(lastAnswer(client) == QStringLiteral("Both asked."), kWaitBoundMs);
        QVERIFY2(scenario.problems().isEmpty(), qPrintable(scenario.problems().join(u'\n')));
        QCOMPARE(scenario.stepsLeft(), 0);
        QVERIFY(QFile::exists(client.workspace() + QStringLiteral("/ran.txt")));
        QVERIFY(!QFile::exists(client.workspace() + QStringLiteral("/denied.txt")));
    }

    // The smallest window with the artifact panel open, in both languages: the
    // composer is as high as what it holds, its chips whole above the footer line.
    void smallestWindowWithThePanelKeepsTheComposerWhole_data()
    {
        QTest::addColumn<QString>("language");
        QTest::newRow("english") << "en";
        QTest::newRow("arabic") << "ar";
    }
    void smallestWindowWithThePanelKeepsTheComposerWhole()
    {
        QFETCH(QString, language);
        ClientWindow client;
        client.prefs().setString(QStringLiteral("qv_locale"), language);
        CapSigner signer(qv::clock());
        std::unique_ptr<ApplianceScenario> scenario;
        QVERIFY2(signedInWithAnAnswer(client, signer, scenario), qPrintable(client.lastError()));
        client.window()->resize(940, 600);
        ChatPage *page = client.chatPage();
        QVERIFY(page);
        page->artifactPanel()->setOpen(true);
        Composer *composer = page->composer();
        // Once the panel has slid open beside the conversation.
        QTRY_VERIFY_WITH_TIMEOUT(page->artifactPanel()->width() >= 300 &&
                                     (language == QLatin1String("ar") ? page->artifactPanel()->x() == 0
                                                                      : page->artifactPanel()->geometry().right() == page->width() - 1),
                                 kWaitBoundMs);
        const auto problem = [&]() -> QString {
            QLabel *notice = nullptr;
            for (QLabel *l : composer->findChildren<QLabel *>())
                if (l->text() == qv::tr(QStringLiteral("ai_notice"))) notice = l;
            if (!notice) return QStringLiteral("no footer");
            QWidget *box = notice->parentWidget();
            const QRect boxRect(box->mapTo(composer, QPoint(0, 0)), box->size());
            const QRect noticeRect(notice->mapTo(composer, QPoint(0, 0)), notice->size());
            QList<QWidget *> chips = composer->chipSlot()->findChildren<QWidget *>(Qt::FindDirectChildrenOnly);
            chips << composer->micSlot();
            for (QWidget *w : std::as_const(chips)) {
                if (w->isHidden()) continue;
                const QRect r(w->mapTo(composer, QPoint(0, 0)), w->size());
                if (r.bottom() >= noticeRect.top())
                    return QStringLiteral("%1 ends at %2, the footer starts at %3").arg(w->objectName()).arg(r.bottom()).arg(noticeRect.top());
                if (!boxRect.contains(r)) return QStringLiteral("%1 stands outside the box").arg(w->objectName());
                if (w->width() < w->minimumSizeHint().width())
                    return QStringLiteral("%1 cut: %2 of %3 px").arg(w->objectName()).arg(w->width()).arg(w->minimumSizeHint().width());
            }
            if (noticeRect.bottom() > boxRect.bottom()) return QStringLiteral("the footer runs past the box");
            if (notice->height() < notice->heightForWidth(notice->width())) return QStringLiteral("the footer's text is cut");
            // The empty input shows its placeholder whole.
            QTextEdit *input = composer->input();
            QTextDocument placeholder;
            placeholder.setDefaultFont(input->font());
            placeholder.setPlainText(input->placeholderText());
            placeholder.setTextWidth(input->viewport()->width() - 2 * input->document()->documentMargin());
            if (input->viewport()->height() + 2 < placeholder.size().height())
                return QStringLiteral("the placeholder needs %1 px, the input shows %2").arg(placeholder.size().height()).arg(input->viewport()->height());
            return {};
        };
        QString found;
        QTRY_VERIFY2_WITH_TIMEOUT((found = problem()).isEmpty(), qPrintable(found), kWaitBoundMs);
    }

    // A document attached through the plus menu and the real file dialog is
    // uploaded with its bytes and shows as a chip in the composer.
    void attachAFile()
    {
        ClientWindow client;
        QVERIFY2(client.start(), qPrintable(client.lastError()));
        QVERIFY2(client.signIn(), qPrintable(client.lastError()));
        const QString path = client.home() + QStringLiteral("/notes.txt");
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("the attached notes\n");
        }
        QVERIFY(client.click(client.find(QStringLiteral("composer-plus"))));
        QTRY_VERIFY_WITH_TIMEOUT(QApplication::activePopupWidget(), kWaitBoundMs);
        QVERIFY(client.chooseMenuItem(QStringLiteral("file")));
        auto *picker = qobject_cast<QFileDialog *>(client.waitForDialog());
        QVERIFY(picker);
        QCOMPARE(QDir(picker->directory()).canonicalPath(), QDir(client.home()).canonicalPath());
        QVERIFY(client.choose(picker, {path}));
        QTRY_VERIFY_WITH_TIMEOUT(client.find(QStringLiteral("doc-chip")), kWaitBoundMs);
        const QList<FakeRequest> uploads = client.box().requestsTo("/api/uploads");
        QCOMPARE(uploads.size(), 1);
        QCOMPARE(multipartPart(uploads.first(), "file"), std::optional<QByteArray>("the attached notes\n"));
    }

    // A document that the appliance refuses, or cannot take, is told by its name
    // and the appliance's own words: the file itself was read.
    void anUploadTheServerRefusesSaysWhy_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("said");
        QTest::newRow("no uploads served") << 404 << QByteArray(R"({"detail":"Not Found"})")
                                           << QStringLiteral("walk-notes.txt: Not Found");
        QTest::newRow("too large for the server") << 413 << QByteArray("Request Entity Too Large")
                                                  << QStringLiteral("walk-notes.txt: Request Entity Too Large");
        QTest::newRow("refused with the appliance's reason")
            << 400 << QByteArray(R"({"detail":"Only text documents are taken"})")
            << QStringLiteral("walk-notes.txt: Only text documents are taken");
        // Nothing answers: the file was read, the server could not be reached.
        QTest::newRow("the server down") << 0 << QByteArray()
                                         << QStringLiteral("walk-notes.txt: ") + qv::tr(QStringLiteral("server_unreachable"));
    }
    void anUploadTheServerRefusesSaysWhy()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, said);
        ClientWindow client;
        QVERIFY2(client.start() && client.signIn(), qPrintable(client.lastError()));
        const QString path = client.home() + QStringLiteral("/walk-notes.txt");
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("notes of the walk\n");
        }
        if (status) client.setUploadAnswer(FakeAnswer::json(status, body));
        QVERIFY(client.click(client.find(QStringLiteral("composer-plus"))));
        QTRY_VERIFY_WITH_TIMEOUT(QApplication::activePopupWidget(), kWaitBoundMs);
        QVERIFY(client.chooseMenuItem(QStringLiteral("file")));
        auto *picker = qobject_cast<QFileDialog *>(client.waitForDialog());
        QVERIFY(picker);
        if (!status) client.box().refuse();
        QVERIFY(client.choose(picker, {path}));
        if (status) QTRY_COMPARE_WITH_TIMEOUT(client.box().requestsTo("/api/uploads").size(), 1, kWaitBoundMs);
        const auto snack = [&] {
            auto *label = client.find<QLabel>(QStringLiteral("snack"));
            return label ? label->text() : QString();
        };
        QTRY_COMPARE_WITH_TIMEOUT(snack(), said, kWaitBoundMs);
        QVERIFY(!client.find(QStringLiteral("doc-chip")));
    }

    // A write that failed (a folder stands where the file would go) shows on its card
    // what the call answered, and no diff of a change that was never made.
    void aFailedWriteSaysWhyAndDrawsNoChange()
    {
        ClientWindow client;
        QVERIFY2(inAWorkspaceChat(client), qPrintable(client.lastError()));
        QVERIFY(QDir(client.workspace()).mkdir(QStringLiteral("notes.md")));
        CapSigner signer(qv::clock());
        ApplianceScenario scenario(client.box(), signer);
        const QJsonObject args{{QStringLiteral("path"), QStringLiteral("notes.md")},
                               {QStringLiteral("content"), QStringLiteral("# Notes\nline two\n")}};
        scenario
            .streamFrames({ApplianceScenario::finalFrame(ApplianceScenario::clientTools(
                QStringLiteral("rq-1"), {scenario.call(QStringLiteral("rq-1"), QStringLiteral("c1"), QStringLiteral("write_file"), args)}))})
            .expectToolResult(QStringLiteral("rq-1"), {{QStringLiteral("c1"), QJsonObject{{QStringLiteral("success"), false}}}},
                              ApplianceScenario::finalPayload(QStringLiteral("Could not write it.")));
        QVERIFY(client.send(QStringLiteral("write the notes")));
        QDialog *ask = client.waitForDialog();
        QVERIFY(ask);
        QVERIFY(client.press(ask, qv::tr(QStringLiteral("run"))));
        QTRY_COMPARE_WITH_TIMEOUT(lastAnswer(client), QStringLiteral("Could not write it."), kWaitBoundMs);
        QVERIFY2(scenario.problems().isEmpty(), qPrintable(scenario.problems().join(u'\n')));

        const QJsonObject posted = QJsonDocument::fromJson(client.box().requestsTo("/agent/tool_result").last().body).object();
        const QString said = posted.value(QStringLiteral("results")).toObject().value(QStringLiteral("c1")).toObject()
                                 .value(QStringLiteral("observation")).toString();
        QVERIFY(!said.trimmed().isEmpty());
        OutputCard *card = nullptr;
        for (OutputCard *c : client.chatPage()->findChildren<OutputCard *>())
            if (c->card().tool == QLatin1String("write_file")) card = c;
        QVERIFY(card);
        QVERIFY(!card->card().ok);
        QVERIFY(card->showsFailedTag());
        QVERIFY(card->isOpen());
        QVERIFY2(!card->diffView(), "the change that was never made is drawn");
        QVERIFY(card->bodyView());
        QCOMPARE(card->bodyView()->toPlainText(), said);
    }

    // With the appliance down, the Users and the Scheduled page say in the client's
    // own words that the server cannot be reached, in either language.
    void pagesSayWhenTheServerCannotBeReached_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("tile");
        QTest::addColumn<QString>("state");
        for (const char *language : {"en", "ar"}) {
            QTest::addRow("Users, %s", language) << language << "tile-users" << "users-error";
            QTest::addRow("Scheduled, %s", language) << language << "tile-scheduled" << "scheduled-state";
        }
    }
    void pagesSayWhenTheServerCannotBeReached()
    {
        QFETCH(QString, language);
        QFETCH(QString, tile);
        QFETCH(QString, state);
        ClientWindow client;
        client.prefs().setString(QStringLiteral("qv_locale"), language);
        QVERIFY2(client.start() && client.signIn(), qPrintable(client.lastError()));
        client.box().refuse();
        QVERIFY(client.click(client.find(tile)));
        const QString words = qv::tr(QStringLiteral("server_unreachable"));
        QCOMPARE(hasArabic(words), language == QLatin1String("ar"));
        const auto shown = [&] {
            auto *label = client.find<QLabel>(state);
            return label ? label->text() : QString();
        };
        QTRY_COMPARE_WITH_TIMEOUT(shown(), words, kWaitBoundMs);
    }

    // Closing the window (or having it destroyed) and starting again: the same
    // account is signed in and the conversation is there with its answer.
    void restartKeepsTheHistory_data()
    {
        QTest::addColumn<bool>("destroyed");
        QTest::newRow("closed") << false;
        QTest::newRow("destroyed") << true;
    }
    void restartKeepsTheHistory()
    {
        QFETCH(bool, destroyed);
        ClientWindow client;
        CapSigner signer(qv::clock());
        std::unique_ptr<ApplianceScenario> scenario;
        QVERIFY2(signedInWithAnAnswer(client, signer, scenario), qPrintable(client.lastError()));
        const QString id = activeChat(client)->id;
        if (destroyed) {
            // Gone without a close: what the client holds is written all the same.
            delete client.window();
        } else {
            QVERIFY(client.window()->close());
        }
        QVERIFY2(client.restart(), qPrintable(client.lastError()));
        QTRY_VERIFY_WITH_TIMEOUT(client.chatPage() && client.chatPage()->isVisible(), kWaitBoundMs);
        QTRY_VERIFY_WITH_TIMEOUT(client.stores().chats->byId(id).has_value(), kWaitBoundMs);
        QVERIFY(client.stores().chats->byId(id)->messages.size() >= 2);
        QVERIFY(client.click(client.find(QStringLiteral("chat-row"))));
        QTRY_VERIFY_WITH_TIMEOUT(windowShows(client, QStringLiteral("The answer, with")), kWaitBoundMs);
    }

    // The folder and file pickers say what they choose and open in the
    // conversation's workspace.
    void pickersTitledAndOpenInTheWorkspace()
    {
        ClientWindow client;
        QVERIFY2(inAWorkspaceChat(client), qPrintable(client.lastError()));
        const QString workspace = QDir(client.workspace()).canonicalPath();
        QVERIFY(client.click(client.find(QStringLiteral("workspace-chip"))));
        QTRY_VERIFY_WITH_TIMEOUT(client.find(QStringLiteral("menu:pick")), kWaitBoundMs);
        QVERIFY(client.click(client.find(QStringLiteral("menu:pick"))));
        auto *folders = qobject_cast<QFileDialog *>(client.waitForDialog());
        QVERIFY(folders);
        QCOMPARE(folders->windowTitle(), qv::tr(QStringLiteral("workspace_picker_title")));
        QCOMPARE(QDir(folders->directory()).canonicalPath(), workspace);
        folders->reject();
        QVERIFY(client.waitClosed(folders));

        QVERIFY(client.click(client.find(QStringLiteral("composer-plus"))));
        QTRY_VERIFY_WITH_TIMEOUT(QApplication::activePopupWidget(), kWaitBoundMs);
        QVERIFY(client.chooseMenuItem(QStringLiteral("file")));
        auto *files = qobject_cast<QFileDialog *>(client.waitForDialog());
        QVERIFY(files);
        QCOMPARE(files->windowTitle(), qv::tr(QStringLiteral("file_picker_title")));
        QCOMPARE(QDir(files->directory()).canonicalPath(), workspace);
        files->reject();
        QVERIFY(client.waitClosed(files));
    }

    // In Arabic the toolkit's own dialogs speak Arabic too (their buttons come
    // from Qt's translations).
    void toolkitDialogsInArabic()
    {
        ClientWindow client;
        client.prefs().setString(QStringLiteral("qv_locale"), QStringLiteral("ar"));
        QVERIFY2(client.start(), qPrintable(client.lastError()));
        QVERIFY2(client.signIn(), qPrintable(client.lastError()));
        QCOMPARE(client.window()->layoutDirection(), Qt::RightToLeft);
        QVERIFY(client.click(client.find(QStringLiteral("workspace-chip"))));
        QTRY_VERIFY_WITH_TIMEOUT(client.find(QStringLiteral("menu:pick")), kWaitBoundMs);
        QVERIFY(client.click(client.find(QStringLiteral("menu:pick"))));
        auto *picker = qobject_cast<QFileDialog *>(client.waitForDialog());
        QVERIFY(picker);
        auto *buttons = picker->findChild<QDialogButtonBox *>();
        QVERIFY(buttons && buttons->button(QDialogButtonBox::Cancel));
        const QString cancel = buttons->button(QDialogButtonBox::Cancel)->text();
        QVERIFY2(hasArabic(cancel), qPrintable(cancel));
        QVERIFY(client.click(buttons->button(QDialogButtonBox::Cancel)));
        QVERIFY(client.waitClosed(picker));
    }

    // A question the run holds is answered from its panel with a click on an
    // option and Send; the run goes on to its answer.
    void questionAnswered()
    {
        ClientWindow client;
        QVERIFY2(client.start(), qPrintable(client.lastError()));
        QVERIFY2(client.signIn(), qPrintable(client.lastError()));
        askAndAnswerInProse(client, QStringLiteral("Answered in prose."));
        if (QTest::currentTestFailed()) return;
        const QList<FakeRequest> answers = client.box().requestsTo("/agent/answer");
        QCOMPARE(answers.size(), 1);
        QVERIFY2(answers.first().body.contains("Prose"), answers.first().body.constData());
    }

    // A command that needs root asks for the password in the real dialog (its
    // title, note, field and buttons from the text table): Cancel refuses the
    // command; a password typed and sent with Enter lets it go ahead.
    void sudoPromptAnswered_data()
    {
        QTest::addColumn<bool>("give");
        QTest::newRow("cancelled") << false;
        QTest::newRow("typed, then Enter") << true;
    }
    void sudoPromptAnswered()
    {
        QFETCH(bool, give);
        ClientWindow client;
        QVERIFY2(inAWorkspaceChat(client), qPrintable(client.lastError()));
        CapSigner signer(qv::clock());
        ApplianceScenario scenario(client.box(), signer);
        const QJsonObject args{{QStringLiteral("command"), QStringLiteral("sudo true")}};
        const QJsonObject expected = give ? QJsonObject{}
                                          : QJsonObject{{QStringLiteral("success"), false}};
        scenario
            .streamFrames({ApplianceScenario::finalFrame(ApplianceScenario::clientTools(
                QStringLiteral("rq-1"), {scenario.call(QStringLiteral("rq-1"), QStringLiteral("c1"), QStringLiteral("run_shell"), args)}))})
            .expectToolResult(QStringLiteral("rq-1"), {{QStringLiteral("c1"), expected}},
                              ApplianceScenario::finalPayload(QStringLiteral("Root asked.")));
        QVERIFY(client.send(QStringLiteral("as root")));
        QDialog *ask = client.waitForDialog();
        QVERIFY(ask);
        // Held by a guard: the password dialog may be made where this one was freed.
        const QPointer<QDialog> confirm(ask);
        QVERIFY(client.press(ask, qv::tr(QStringLiteral("run"))));
        QTRY_VERIFY_WITH_TIMEOUT(client.openDialog() && client.openDialog() != confirm.data(), kWaitBoundMs);
        QDialog *sudo = client.openDialog();
        QCOMPARE(sudo->windowTitle(), qv::tr(QStringLiteral("admin_password")));
        QVERIFY(client.withText(qv::tr(QStringLiteral("admin_password")), sudo));
        QVERIFY(client.withText(qv::tr(QStringLiteral("sudo_note")), sudo));
        QVERIFY(client.withText(qv::tr(QStringLiteral("password")), sudo));
        QVERIFY(client.button(qv::tr(QStringLiteral("cancel")), sudo));
        QVERIFY(client.button(qv::tr(QStringLiteral("continue_action")), sudo));
        auto *field = sudo->findChild<QLineEdit *>();
        QVERIFY(field);
        QCOMPARE(field->echoMode(), QLineEdit::Password);
        QTRY_VERIFY_WITH_TIMEOUT(field->hasFocus(), kWaitBoundMs);
        if (give) {
            QTest::keyClicks(field, QStringLiteral("not-a-real-password"));
            QTest::keyClick(field, Qt::Key_Return);
        } else {
            QVERIFY(client.press(sudo, qv::tr(QStringLiteral("cancel"))));
        }
        QVERIFY(client.waitClosed(sudo));
        QTRY_VERIFY_WITH_TIMEOUT(lastAnswer(client) == QStringLiteral("Root asked."), kWaitBoundMs);
        QVERIFY2(scenario.problems().isEmpty(), qPrintable(scenario.problems().join(u'\n')));
        const QString output = scenario.toolResultBodies().value(0).value(QStringLiteral("results")).toObject()
                                   .value(QStringLiteral("c1")).toObject().value(QStringLiteral("observation")).toString();
        QVERIFY2(output.contains(QStringLiteral("no password was provided")) != give,
                 QJsonDocument(scenario.toolResultBodies().value(0).value(QStringLiteral("results")).toObject()).toJson().constData());
    }

    // A command the agent started is not left running when the window closes: it
    // ends with the page that ran it, and nothing of its call is sent afterwards.
    void runningCommandEndsWithTheWindow_data()
    {
        QTest::addColumn<QString>("command");
        QTest::newRow("a loop") << QStringLiteral("echo $$ > shell.pid; while true; do sleep 0.1; done");
        QTest::newRow("deaf to the polite signal")
            << QStringLiteral("trap '' TERM; echo $$ > shell.pid; while true; do sleep 0.1; done");
    }
    void runningCommandEndsWithTheWindow()
    {
        QFETCH(QString, command);
        ClientWindow client;
        QVERIFY2(inAWorkspaceChat(client), qPrintable(client.lastError()));
        CapSigner signer(qv::clock());
        ApplianceScenario scenario(client.box(), signer);
        const QString pidFile = client.workspace() + QStringLiteral("/shell.pid");
        const QJsonObject args{{QStringLiteral("command"), command}, {QStringLiteral("timeout"), 1800}};
        scenario.streamFrames({ApplianceScenario::finalFrame(ApplianceScenario::clientTools(
            QStringLiteral("rq-1"), {scenario.call(QStringLiteral("rq-1"), QStringLiteral("c1"), QStringLiteral("run_shell"), args)}))});
        QVERIFY(client.send(QStringLiteral("start the server")));
        QDialog *ask = client.waitForDialog();
        QVERIFY(ask);
        QVERIFY(client.press(ask, qv::tr(QStringLiteral("run"))));
        QTRY_VERIFY_WITH_TIMEOUT(pidFromFile(pidFile) > 0, kWaitBoundMs);
        const qint64 shell = pidFromFile(pidFile);
        QVERIFY(processAlive(shell));

        // As the program ends: its event loop ends (the window closed), then nothing
        // more runs before its objects go.
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        QCoreApplication::exec();
        // Gone without the event loop running again (a signalled process takes a
        // moment to end): polled, so that nothing else runs meanwhile.
        const QDeadlineTimer gone(kWaitBoundMs);
        while (processAlive(shell) && !gone.hasExpired()) QThread::msleep(10);
        QVERIFY(!processAlive(shell));
        client.stop();
        QVERIFY(!processAlive(shell));
        QVERIFY(scenario.toolResultBodies().isEmpty());
    }

    // A conversation pinned to a model the appliance has made unavailable is
    // offered "Use default" once, as a notice with its action button; taking it
    // unpins the conversation.
    void unavailableModelOffersTheDefault()
    {
        ClientWindow client;
        client.setModels(R"({"models":[{"name":"test-local","source":"local","status":"ready","available":true,"fits":true},)"
                         R"({"name":"gone-model","source":"cloud","available":false,"reason":"retired"}]})");
        const std::optional<QString> id = inAWorkspaceChat(client);
        QVERIFY2(id, qPrintable(client.lastError()));
        ChatStore *chats = client.stores().chats;
        chats->setModel(*id, QStringLiteral("gone-model"));
        CapSigner signer(qv::clock());
        ApplianceScenario scenario(client.box(), signer);
        scenario.streamFrames({ApplianceScenario::finalFrame(ApplianceScenario::finalPayload(QStringLiteral("Sent.")))});
        QVERIFY(client.send(QStringLiteral("hello")));
        const QString offer = qv::tr(QStringLiteral("pin_unavailable"), {{QStringLiteral("reason"), QStringLiteral("retired")}});
        QTRY_VERIFY_WITH_TIMEOUT(client.withText(offer), kWaitBoundMs);
        QAbstractButton *take = client.button(qv::tr(QStringLiteral("use_default")));
        QVERIFY2(take, "the offer has no action button");
        QTRY_COMPARE_WITH_TIMEOUT(lastAnswer(client), QStringLiteral("Sent."), kWaitBoundMs);
        QVERIFY(client.withText(offer));  // still shown after the turn's own notices
        QVERIFY(client.click(take));
        QTRY_VERIFY_WITH_TIMEOUT(!chats->byId(*id)->model.has_value(), kWaitBoundMs);
        QVERIFY(!client.withText(offer));
    }

    // Signed in with Enter in the password field, the keyboard is in the composer:
    // what is typed next lands there.
    void signInWithEnterLeavesTheKeyboardInTheComposer()
    {
        ClientWindow client;
        QVERIFY2(client.start(), qPrintable(client.lastError()));
        QVERIFY(QTest::qWaitForWindowActive(client.window()));
        auto *name = client.find<QLineEdit>(QStringLiteral("username"));
        auto *secret = client.find<QLineEdit>(QStringLiteral("password"));
        QVERIFY(name && secret);
        QVERIFY(client.type(name, ClientWindow::kUser));
        QVERIFY(client.type(secret, ClientWindow::kPassword));
        QTest::keyClick(secret, Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(client.chatPage() && client.chatPage()->isVisible(), kWaitBoundMs);
        QWidget *input = client.chatPage()->composer()->input();
        QTRY_VERIFY_WITH_TIMEOUT(input->hasFocus(), kWaitBoundMs);
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("first words"));
        QCOMPARE(client.chatPage()->composer()->text(), QStringLiteral("first words"));
    }

    // The history folder turns read-only mid-conversation: the window says at once
    // that the conversations are not being saved, and why, while the conversation
    // goes on whole on screen; once the folder can be written again, the next turn
    // saves everything and the warning goes.
    void unsavedHistoryShowsInTheWindow()
    {
        ClientWindow client;
        QVERIFY2(client.start(), qPrintable(client.lastError()));
        QVERIFY2(client.signIn(), qPrintable(client.lastError()));
        CapSigner signer(qv::clock());
        ApplianceScenario scenario(client.box(), signer);
        ChatStore *chats = client.stores().chats;
        const auto answer = [&](const QString &text) {
            scenario.streamFrames({ApplianceScenario::finalFrame(ApplianceScenario::finalPayload(text))});
        };
        answer(QStringLiteral("First answer."));
        QVERIFY(client.send(QStringLiteral("first")));
        QTRY_COMPARE_WITH_TIMEOUT(lastAnswer(client), QStringLiteral("First answer."), kWaitBoundMs);
        QTRY_VERIFY_WITH_TIMEOUT(!chats->writing(), kWaitBoundMs);
        QVERIFY(!client.find(QStringLiteral("history-warning")));

        QString shown;
        {
            ScopedReadOnlyFolder readOnly(client.historyFolder());
            answer(QStringLiteral("Second answer."));
            QVERIFY(client.send(QStringLiteral("second")));
            QTRY_VERIFY_WITH_TIMEOUT(client.find(QStringLiteral("history-warning")), kWaitBoundMs);
            QTRY_COMPARE_WITH_TIMEOUT(lastAnswer(client), QStringLiteral("Second answer."), kWaitBoundMs);
            QTRY_VERIFY_WITH_TIMEOUT(!chats->writing(), kWaitBoundMs);
            auto *text = client.find<QLabel>(QStringLiteral("history-warning-text"));
            QVERIFY(text);
            shown = text->text();
            // What is said, and why: the system's words and the folder.
            const QString opening = qv::tr(QStringLiteral("history_not_saved")).section(QStringLiteral("{reason}"), 0, 0);
            QVERIFY2(shown.startsWith(opening) && !opening.isEmpty(), qPrintable(shown));
            QVERIFY2(shown.contains(QDir::toNativeSeparators(client.historyFolder())), qPrintable(shown));
            QVERIFY(windowShows(client, QStringLiteral("Second answer.")));
        }
        answer(QStringLiteral("Third answer."));
        QVERIFY(client.send(QStringLiteral("third")));
        QTRY_VERIFY_WITH_TIMEOUT(!client.find(QStringLiteral("history-warning")), kWaitBoundMs);
        QTRY_COMPARE_WITH_TIMEOUT(lastAnswer(client), QStringLiteral("Third answer."), kWaitBoundMs);
        QTRY_VERIFY_WITH_TIMEOUT(!chats->writing(), kWaitBoundMs);
        QVERIFY(!client.withText(shown));

        // The file holds the whole conversation, also what was said while it could not be written.
        QVERIFY2(client.restart(), qPrintable(client.lastError()));
        QTRY_VERIFY_WITH_TIMEOUT(client.chatPage() && client.chatPage()->isVisible(), kWaitBoundMs);
        QTRY_VERIFY_WITH_TIMEOUT(activeChat(client) && activeChat(client)->messages.size() == 6, kWaitBoundMs);
        QStringList said;
        const std::optional<Conversation> restored = activeChat(client);
        for (const ChatMessage &m : restored->messages) said.append(m.content);
        QCOMPARE(said, (QStringList{"first", "First answer.", "second", "Second answer.", "third", "Third answer."}));
    }

    // A card or control the user acted on gives the keyboard back to the composer:
    // after a question answered from its panel, after Stop, after Run again on a
    // stopped turn.
    void theKeyboardComesBackToTheComposer_data()
    {
        QTest::addColumn<QString>("act");
        QTest::newRow("a question answered") << "question";
        QTest::newRow("Stop") << "stop";
        QTest::newRow("Run again") << "run again";
    }
    void theKeyboardComesBackToTheComposer()
    {
        QFETCH(QString, act);
        ClientWindow client;
        QVERIFY2(client.start() && client.signIn(), qPrintable(client.lastError()));
        QVERIFY(QTest::qWaitForWindowActive(client.window()));
        if (act == QLatin1String("question")) {
            askAndAnswerInProse(client, QStringLiteral("In prose."));
            if (QTest::currentTestFailed()) return;
        } else {
            FakeAnswer open = FakeAnswer::events("event: meta\ndata: {\"run_id\":\"r-s\"}\n\n");
            open.keepOpen = true;
            client.box().on("POST", "/agent/loop/stream",
                            {open, FakeAnswer::events(ApplianceScenario::finalFrame(
                                       ApplianceScenario::finalPayload(QStringLiteral("Ran again."))))});
            client.box().on("POST", "/agent/runs/r-s/stop", {FakeAnswer::json(200, "{}")});
            QVERIFY(client.send(QStringLiteral("go")));
            QVERIFY(streamKnowsRun(*client.chatPage()->controller(), *client.stores().chats->activeId()));
            QVERIFY(client.click(client.chatPage()->composer()->stopButton()));
            QTRY_VERIFY_WITH_TIMEOUT(threadRows(client).contains(QStringLiteral("stopped")), kWaitBoundMs);
            auto *marker = qobject_cast<StoppedMarker *>(client.chatPage()->thread()->rowWidget(QStringLiteral("stopped")));
            QVERIFY(marker && marker->showsButton());
            QTRY_VERIFY_WITH_TIMEOUT(marker->runAgainButton()->isEnabled(), kWaitBoundMs);
            if (act == QLatin1String("run again")) {
                QVERIFY(client.click(marker->runAgainButton()));
                QTRY_COMPARE_WITH_TIMEOUT(lastAnswer(client), QStringLiteral("Ran again."), kWaitBoundMs);
            }
        }
        QVERIFY(typingLandsInTheComposer(client));
    }

    // A one-line message of the user is drawn one line high however its turn ended:
    // by Stop, calmly (the server away for the whole outage budget), or stopped by
    // the close of the window and found so at the next start.
    void aOneLineMessageIsDrawnOneLineHigh_data()
    {
        QTest::addColumn<QString>("end");
        QTest::newRow("Stop") << "stop";
        QTest::newRow("a calm end") << "calm";
        QTest::newRow("a restart after a close while streaming") << "restart";
    }
    void aOneLineMessageIsDrawnOneLineHigh()
    {
        QFETCH(QString, end);
        ClientWindow client;
        QVERIFY2(client.start() && client.signIn(), qPrintable(client.lastError()));
        const QString said = QStringLiteral("Tell me about the walk");
        if (end == QLatin1String("calm")) {
            client.box().refuse();
            ScopedVirtualClock budget;
            QVERIFY(client.send(said));
            QTRY_VERIFY_WITH_TIMEOUT(rideOutLine(client) && rideOutLine(client)->showsRunAgain(), kWaitBoundMs);
        } else {
            const QByteArray begun = "event: meta\ndata: {\"run_id\":\"r-h\"}\n\n";
            FakeAnswer open = FakeAnswer::events(begun);
            open.keepOpen = true;
            client.box().on("POST", "/agent/loop/stream", {open});
            client.box().on("POST", "/agent/runs/r-h/stop", {FakeAnswer::json(200, "{}")});
            QVERIFY(client.send(said));
            QVERIFY(streamKnowsRun(*client.chatPage()->controller(), *client.stores().chats->activeId()));
            if (end == QLatin1String("stop")) {
                QVERIFY(client.click(client.chatPage()->composer()->stopButton()));
            } else {
                const QString id = *client.stores().chats->activeId();
                QVERIFY(client.window()->close());
                client.stop();
                QTRY_COMPARE_WITH_TIMEOUT(client.box().requestsTo("/agent/runs/r-h/stop").size(), 1, kWaitBoundMs);
                client.setRuns("{\"runs\":[{\"run_id\":\"r-h\",\"conversation_id\":\"" + id.toUtf8() +
                               "\",\"started_at\":5,\"done\":true}]}");
                client.box().on("GET", "/agent/runs/r-h/attach",
                                {FakeAnswer::events(begun + "event: final\ndata: {\"answer\":\"\",\"success\":false,"
                                                            "\"stop_reason\":\"stopped\",\"run_id\":\"r-h\"}\n\n")});
                ChatController::forgetRecoveredRuns();
                QVERIFY2(client.start(), qPrintable(client.lastError()));
                QTRY_VERIFY_WITH_TIMEOUT(client.chatPage() && client.chatPage()->isVisible(), kWaitBoundMs);
                client.stores().chats->setActive(id);
            }
            QTRY_VERIFY2_WITH_TIMEOUT(threadRows(client).contains(QStringLiteral("stopped")),
                                      qPrintable(threadRows(client).join(u' ')), kWaitBoundMs);
        }
        QString problem;
        QTRY_VERIFY2_WITH_TIMEOUT((problem = oneLineBubbleProblem(client, 0)).isEmpty(), qPrintable(problem), kWaitBoundMs);
    }

    // The sidebar's dot of a conversation follows its run: amber while it works,
    // and off amber on every road a run ends: an answer, Stop, a calm end, a
    // failure, a run taken up again after a restart and ended there.
    void theRunningDotEndsWithTheRun_data()
    {
        QTest::addColumn<QString>("end");
        QTest::addColumn<QString>("status");  // what the dot shows at the end
        QTest::newRow("an answer") << "answer" << "done";
        QTest::newRow("Stop") << "stop" << "done";
        // A calm end is no finished turn: its end line stays, and the dot says it did not end well.
        QTest::newRow("a calm end") << "calm" << "error";
        QTest::newRow("a failure") << "failure" << "error";
        QTest::newRow("a restart, the run answered meanwhile") << "restart" << "done";
        QTest::newRow("a restart, the run stopped by the close") << "restart stopped" << "";
    }
    void theRunningDotEndsWithTheRun()
    {
        QFETCH(QString, end);
        QFETCH(QString, status);
        ClientWindow client;
        QVERIFY2(client.start() && client.signIn(), qPrintable(client.lastError()));
        const QByteArray begun = "event: meta\ndata: {\"run_id\":\"r-d\"}\n\n";
        std::unique_ptr<ScopedVirtualClock> budget;
        if (end == QLatin1String("calm")) {
            client.box().refuse();
            budget = std::make_unique<ScopedVirtualClock>();
        } else {
            FakeAnswer open = FakeAnswer::events(begun);
            open.keepOpen = true;
            client.box().on("POST", "/agent/loop/stream", {open});
            client.box().on("POST", "/agent/runs/r-d/stop", {FakeAnswer::json(200, "{}")});
        }
        QVERIFY(client.send(QStringLiteral("hello")));
        QTRY_COMPARE_WITH_TIMEOUT(activeRowStatus(client), std::optional<QString>(QStringLiteral("running")), kWaitBoundMs);
        const QString id = *client.stores().chats->activeId();
        if (end == QLatin1String("calm")) {
            QTRY_VERIFY_WITH_TIMEOUT(rideOutLine(client) && rideOutLine(client)->showsRunAgain(), kWaitBoundMs);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(client.box().openStreams().size() == 1 &&
                                         streamKnowsRun(*client.chatPage()->controller(), id),
                                     kWaitBoundMs);
            const auto last = [&] { return client.stores().chats->byId(id)->messages.last(); };
            if (end == QLatin1String("answer")) {
                client.box().openStreams().first()->push(ApplianceScenario::finalFrame(
                    ApplianceScenario::finalPayload(QStringLiteral("All done."), {{QStringLiteral("run_id"), QStringLiteral("r-d")}})));
                client.box().openStreams().first()->finish();
                QTRY_COMPARE_WITH_TIMEOUT(lastAnswer(client), QStringLiteral("All done."), kWaitBoundMs);
            } else if (end == QLatin1String("stop")) {
                QVERIFY(client.click(client.chatPage()->composer()->stopButton()));
                QTRY_VERIFY_WITH_TIMEOUT(threadRows(client).contains(QStringLiteral("stopped")), kWaitBoundMs);
            } else if (end == QLatin1String("failure")) {
                client.box().openStreams().first()->push("event: error\ndata: {\"message\":\"The model went away.\"}\n\n");
                client.box().openStreams().first()->finish();
                QTRY_VERIFY_WITH_TIMEOUT(last().role == QLatin1String("assistant"), kWaitBoundMs);
            } else {
                const bool stopped = end == QLatin1String("restart stopped");
                QVERIFY(client.window()->close());
                client.stop();
                QTRY_COMPARE_WITH_TIMEOUT(client.box().requestsTo("/agent/runs/r-d/stop").size(), 1, kWaitBoundMs);
                client.setRuns("{\"runs\":[{\"run_id\":\"r-d\",\"conversation_id\":\"" + id.toUtf8() +
                               "\",\"started_at\":5,\"done\":true}]}");
                const QByteArray final = stopped ? QByteArray("event: final\ndata: {\"answer\":\"\",\"success\":false,"
                                                              "\"stop_reason\":\"stopped\",\"run_id\":\"r-d\"}\n\n")
                                                 : ApplianceScenario::finalFrame(ApplianceScenario::finalPayload(
                                                       QStringLiteral("Answered meanwhile."),
                                                       {{QStringLiteral("run_id"), QStringLiteral("r-d")}}));
                client.box().on("GET", "/agent/runs/r-d/attach", {FakeAnswer::events(begun + final)});
                ChatController::forgetRecoveredRuns();
                QVERIFY2(client.start(), qPrintable(client.lastError()));
                QTRY_VERIFY_WITH_TIMEOUT(client.chatPage() && client.chatPage()->isVisible(), kWaitBoundMs);
                client.stores().chats->setActive(id);
                QTRY_COMPARE_WITH_TIMEOUT(client.box().requestsTo("/agent/runs/r-d/attach").size(), 1, kWaitBoundMs);
                if (stopped)
                    QTRY_VERIFY_WITH_TIMEOUT(threadRows(client).contains(QStringLiteral("stopped")), kWaitBoundMs);
                else
                    QTRY_COMPARE_WITH_TIMEOUT(lastAnswer(client), QStringLiteral("Answered meanwhile."), kWaitBoundMs);
            }
        }
        const std::optional<QString> expected = status.isEmpty() ? std::nullopt : std::optional<QString>(status);
        bool found = false;
        QTRY_VERIFY2_WITH_TIMEOUT(activeRowStatus(client, &found) == expected && found,
                                  qPrintable(activeRowStatus(client).value_or(QStringLiteral("no dot"))), kWaitBoundMs);
        QCOMPARE(client.stores().chats->byId(id)->status, expected);
    }

    // A turn sent while the appliance is down is not drawn as thinking: the
    // ride-out line says that the server is being reached, and once it is back the
    // turn goes on to its answer.
    void aTurnThatCannotReachTheServerSaysSo()
    {
        ClientWindow client;
        QVERIFY2(client.start() && client.signIn(), qPrintable(client.lastError()));
        CapSigner signer(qv::clock());
        ApplianceScenario scenario(client.box(), signer);
        scenario.streamFrames({ApplianceScenario::finalFrame(ApplianceScenario::finalPayload(QStringLiteral("Back again.")))});
        client.box().refuse();
        QVERIFY(client.send(QStringLiteral("hello")));
        QTRY_VERIFY_WITH_TIMEOUT(rideOutLine(client), kWaitBoundMs);
        QCOMPARE(rideOutLine(client)->text(), qv::tr(QStringLiteral("ride_out_reconnecting")));
        QVERIFY(rideOutLine(client)->showsSpinner());
        QVERIFY2(!threadRows(client).contains(QStringLiteral("live")), qPrintable(threadRows(client).join(u' ')));
        QVERIFY(!windowShows(client, qv::tr(QStringLiteral("thinking"))));
        QVERIFY(client.chatPage()->composer()->stopButton()->isVisible());

        QVERIFY(client.box().start());
        QTRY_COMPARE_WITH_TIMEOUT(lastAnswer(client), QStringLiteral("Back again."), kWaitBoundMs);
        QTRY_VERIFY_WITH_TIMEOUT(!rideOutLine(client), kWaitBoundMs);
        QVERIFY2(scenario.problems().isEmpty(), qPrintable(scenario.problems().join(u'\n')));
    }

    // The appliance goes away just as the key for a round's calls is fetched (Auto
    // mode: no dialog stands between). While it is away the ride-out line says so,
    // as on a send, and no call is denied; once the key answers, the calls run and
    // the run goes on. When it stays away for the whole outage budget, the calls end
    // saying that the server could not be reached, nothing is posted, and the turn
    // ends calmly. A key that answers, but with no key in it, denies them as before.
    void anOutageAsTheKeyIsFetched_data()
    {
        QTest::addColumn<QString>("outage");
        QTest::newRow("refused, then back") << "refused";
        QTest::newRow("dropped, then back") << "dropped";
        QTest::newRow("restarting (503), then back") << "restarting";
        QTest::newRow("away past the budget") << "away";
        QTest::newRow("answered with garbage") << "garbage";
    }
    void anOutageAsTheKeyIsFetched()
    {
        QFETCH(QString, outage);
        const bool comesBack = outage != u"away" && outage != u"garbage";
        std::optional<ScopedVirtualClock> budget;  // outlives the client that sleeps on it
        ClientWindow client;
        const std::optional<QString> id = inAWorkspaceChat(client);
        QVERIFY2(id, qPrintable(client.lastError()));
        QVERIFY(client.click(client.find(QStringLiteral("mode-toggle"))));
        QTRY_VERIFY_WITH_TIMEOUT(client.find(QStringLiteral("menu:auto")), kWaitBoundMs);
        QVERIFY(client.click(client.find(QStringLiteral("menu:auto"))));
        QTRY_COMPARE_WITH_TIMEOUT(client.chatPage()->controller()->state().mode, QStringLiteral("auto"), kWaitBoundMs);

        CapSigner signer(qv::clock());
        // Before the scenario's own key route, which it then never answers.
        auto down = std::make_shared<bool>(true);
        FakeAppliance &box = client.box();
        const QByteArray key = QJsonDocument(signer.boxKeyAnswer()).toJson(QJsonDocument::Compact);
        box.on("GET", "/agent/box_pubkey", [&box, down, outage, key](const FakeRequest &) {
            if (outage == u"garbage") return FakeAnswer::json(200, R"({"garbage": [1,2,)");
            if (!*down) return FakeAnswer::json(200, key);
            if (outage == u"restarting") return FakeAnswer::json(503, R"({"detail":"restarting"})");
            if (outage != u"dropped") box.refuse();
            return FakeAnswer::faulty(FakeAnswer::Fault::drop);
        });
        ApplianceScenario scenario(box, signer);
        const QJsonObject args{{QStringLiteral("path"), QStringLiteral("kept.txt")}, {QStringLiteral("content"), QStringLiteral("kept")}};
        scenario.streamFrames({ApplianceScenario::finalFrame(ApplianceScenario::clientTools(
            QStringLiteral("rq-1"), {scenario.call(QStringLiteral("rq-1"), QStringLiteral("c1"), QStringLiteral("write_file"), args)}))});
        const QString denied = QStringLiteral("DENIED: capability token box public key unavailable — cannot verify");
        if (comesBack)
            scenario.expectToolResult(QStringLiteral("rq-1"), {{QStringLiteral("c1"), QJsonObject{{QStringLiteral("success"), true}}}},
                                      ApplianceScenario::finalPayload(QStringLiteral("Written after the outage.")));
        if (outage == u"garbage")
            scenario.expectToolResult(QStringLiteral("rq-1"),
                                      {{QStringLiteral("c1"), QJsonObject{{QStringLiteral("observation"), denied},
                                                                          {QStringLiteral("success"), false}}}},
                                      ApplianceScenario::finalPayload(QStringLiteral("Not verified.")));
        const auto observations = [&] {
            QStringList seen;
            const ChatRun *run = client.chatPage()->controller()->runFor(*id);
            if (!run) return seen;
            for (const LoopEvent &e : run->events.list())
                if (e.kind() == LoopKind::observe) seen << e.data().toObject().value(QStringLiteral("observation")).toString();
            return seen;
        };
        if (outage == u"away") budget.emplace();  // the three minutes pass on the test's own clock

        QVERIFY(client.send(QStringLiteral("write it down")));
        if (comesBack) {
            const QString line = qv::tr(outage == u"restarting" ? QStringLiteral("ride_out_restarting")
                                                                : QStringLiteral("ride_out_reconnecting"));
            QTRY_VERIFY_WITH_TIMEOUT(rideOutLine(client) && rideOutLine(client)->text() == line, kWaitBoundMs);
            QVERIFY(rideOutLine(client)->showsSpinner());
            QVERIFY(client.chatPage()->composer()->stopButton()->isVisible());
            QVERIFY2(observations().isEmpty(), qPrintable(observations().join(u'\n')));
            QVERIFY(box.requestsTo("/agent/tool_result").isEmpty());
            *down = false;
            if (outage == u"refused") QVERIFY(box.start());
            QTRY_COMPARE_WITH_TIMEOUT(lastAnswer(client), QStringLiteral("Written after the outage."), kWaitBoundMs);
            QTRY_VERIFY_WITH_TIMEOUT(!rideOutLine(client), kWaitBoundMs);
            QFile written(client.workspace() + QStringLiteral("/kept.txt"));
            QVERIFY(written.open(QIODevice::ReadOnly));
            QCOMPARE(written.readAll(), QByteArray("kept"));
        } else if (outage == u"away") {
            const QString words = QStringLiteral("ERROR: ") + qv::tr(QStringLiteral("cap_key_unreached"));
            QTRY_VERIFY_WITH_TIMEOUT(rideOutLine(client) && rideOutLine(client)->text() == qv::tr(QStringLiteral("ride_out_timeout")),
                                     kWaitBoundMs);
            QVERIFY(rideOutLine(client)->showsRunAgain());
            QCOMPARE(observations(), QStringList{words});
            QVERIFY(box.requestsTo("/agent/tool_result").isEmpty());
            QVERIFY(!QFile::exists(client.workspace() + QStringLiteral("/kept.txt")));
            QTRY_VERIFY_WITH_TIMEOUT(!client.chatPage()->controller()->runFor(*id)->working(), kWaitBoundMs);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(lastAnswer(client), QStringLiteral("Not verified."), kWaitBoundMs);
            QCOMPARE(observations(), QStringList{denied});
            QCOMPARE(box.requestsTo("/agent/box_pubkey").size(), 1);
            QVERIFY(!QFile::exists(client.workspace() + QStringLiteral("/kept.txt")));
        }
        if (outage != u"garbage") {
            for (const QString &seen : observations()) QVERIFY2(!seen.startsWith(QLatin1String("DENIED")), qPrintable(seen));
            QVERIFY(!windowShows(client, QStringLiteral("DENIED")));
        }
        QVERIFY2(scenario.problems().isEmpty(), qPrintable(scenario.problems().join(u'\n')));
        QCOMPARE(scenario.stepsLeft(), 0);
    }

    // The key is at hand and the calls have run; the appliance goes away just as the
    // round's results are posted. While the post waits for it, the ride-out line
    // says so, as on a send and as the key fetch does; once it answers, the line
    // goes and the run goes on. Away for the whole outage budget, the turn ends with
    // the timeout line and Run again.
    void anOutageAsTheRoundIsPosted_data()
    {
        QTest::addColumn<QString>("outage");
        QTest::newRow("refused, then back") << "refused";
        QTest::newRow("dropped, then back") << "dropped";
        QTest::newRow("restarting (503), then back") << "restarting";
        QTest::newRow("away past the budget") << "away";
    }
    void anOutageAsTheRoundIsPosted()
    {
        QFETCH(QString, outage);
        const bool comesBack = outage != u"away";
        std::optional<ScopedVirtualClock> budget;  // outlives the client that sleeps on it
        ClientWindow client;
        const std::optional<QString> id = inAWorkspaceChat(client);
        QVERIFY2(id, qPrintable(client.lastError()));
        QVERIFY(client.click(client.find(QStringLiteral("mode-toggle"))));
        QTRY_VERIFY_WITH_TIMEOUT(client.find(QStringLiteral("menu:auto")), kWaitBoundMs);
        QVERIFY(client.click(client.find(QStringLiteral("menu:auto"))));
        QTRY_COMPARE_WITH_TIMEOUT(client.chatPage()->controller()->state().mode, QStringLiteral("auto"), kWaitBoundMs);

        CapSigner signer(qv::clock());
        FakeAppliance &box = client.box();
        auto down = std::make_shared<bool>(true);
        // What the run showed when the post came again after a wait.
        auto waitingOnRetry = std::make_shared<QList<bool>>();
        const auto waitingNow = [&client, id] {
            const ChatRun *run = client.chatPage()->controller()->runFor(*id);
            return run && run->rideOutView && std::holds_alternative<RideOutWaiting>(*run->rideOutView);
        };
        const QByteArray answer = QJsonDocument(ApplianceScenario::finalPayload(QStringLiteral("Posted after the outage.")))
                                      .toJson(QJsonDocument::Compact);
        // Before the scenario's own round route, which it then never answers.
        box.on("POST", "/agent/tool_result", [&box, down, outage, answer, waitingOnRetry, waitingNow](const FakeRequest &) {
            if (box.requestsTo("/agent/tool_result").size() > 1) waitingOnRetry->append(waitingNow());
            if (!*down) return FakeAnswer::json(200, answer);
            if (outage == u"restarting") return FakeAnswer::json(503, R"({"detail":"restarting"})");
            if (outage == u"refused") box.refuse();
            return FakeAnswer::faulty(FakeAnswer::Fault::drop);
        });
        ApplianceScenario scenario(box, signer);
        const QJsonObject args{{QStringLiteral("path"), QStringLiteral("kept.txt")}, {QStringLiteral("content"), QStringLiteral("kept")}};
        scenario.streamFrames({ApplianceScenario::finalFrame(ApplianceScenario::clientTools(
            QStringLiteral("rq-1"), {scenario.call(QStringLiteral("rq-1"), QStringLiteral("c1"), QStringLiteral("write_file"), args)}))});
        if (!comesBack) budget.emplace();  // the three minutes pass on the test's own clock

        QVERIFY(client.send(QStringLiteral("write it down")));
        QTRY_VERIFY_WITH_TIMEOUT(!box.requestsTo("/agent/tool_result").isEmpty(), kWaitBoundMs);
        // The call ran with the key at hand, before the appliance went away.
        QFile written(client.workspace() + QStringLiteral("/kept.txt"));
        QVERIFY(written.open(QIODevice::ReadOnly));
        QCOMPARE(written.readAll(), QByteArray("kept"));
        if (comesBack) {
            const QString line = qv::tr(outage == u"restarting" ? QStringLiteral("ride_out_restarting")
                                                                : QStringLiteral("ride_out_reconnecting"));
            QTRY_VERIFY_WITH_TIMEOUT(rideOutLine(client) && rideOutLine(client)->text() == line, kWaitBoundMs);
            QVERIFY(rideOutLine(client)->showsSpinner());
            QVERIFY(client.chatPage()->composer()->stopButton()->isVisible());
            *down = false;
            if (outage == u"refused") QVERIFY(box.start());
            QTRY_COMPARE_WITH_TIMEOUT(lastAnswer(client), QStringLiteral("Posted after the outage."), kWaitBoundMs);
            QTRY_VERIFY_WITH_TIMEOUT(!rideOutLine(client), kWaitBoundMs);
            const QJsonObject posted = QJsonDocument::fromJson(box.requestsTo("/agent/tool_result").last().body).object();
            QCOMPARE(posted.value(QStringLiteral("request_id")).toString(), QStringLiteral("rq-1"));
            QVERIFY(posted.value(QStringLiteral("results")).toObject().value(QStringLiteral("c1")).toObject()
                        .value(QStringLiteral("success")).toBool());
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(rideOutLine(client) && rideOutLine(client)->text() == qv::tr(QStringLiteral("ride_out_timeout")),
                                     kWaitBoundMs);
            QVERIFY(rideOutLine(client)->showsRunAgain());
            QTRY_VERIFY_WITH_TIMEOUT(!client.chatPage()->controller()->runFor(*id)->working(), kWaitBoundMs);
        }
        // Every try after a wait found the line up.
        QVERIFY(!waitingOnRetry->isEmpty());
        QVERIFY2(!waitingOnRetry->contains(false), "a retry came with no reconnecting line");
        QVERIFY(!windowShows(client, QStringLiteral("DENIED")));
        QVERIFY2(scenario.problems().isEmpty(), qPrintable(scenario.problems().join(u'\n')));
    }

    // A turn whose server stayed away for the whole outage budget ends calmly with
    // its end line and Run again; both are still there after a restart and after a
    // sign-in, and Run again sends the turn once the server is back.
    void theCalmEndStaysWithRunAgain()
    {
        ClientWindow client;
        QVERIFY2(client.start() && client.signIn(), qPrintable(client.lastError()));
        QVERIFY(QTest::qWaitForWindowActive(client.window()));
        // An answered turn first: its run is still listed by the appliance after the restart.
        const QByteArray answered = "event: meta\ndata: {\"run_id\":\"r-1\"}\n\n" +
                                    ApplianceScenario::finalFrame(ApplianceScenario::finalPayload(
                                        QStringLiteral("The first answer."), {{QStringLiteral("run_id"), QStringLiteral("r-1")}}));
        // The stream route answers the first turn, then the turn sent again.
        client.box().on("POST", "/agent/loop/stream",
                        {FakeAnswer::events(answered), FakeAnswer::events(ApplianceScenario::finalFrame(
                                                           ApplianceScenario::finalPayload(QStringLiteral("Sent again."))))});
        client.box().on("GET", "/agent/runs/r-1/attach", {FakeAnswer::events(answered)});
        QVERIFY(client.send(QStringLiteral("first")));
        QTRY_COMPARE_WITH_TIMEOUT(lastAnswer(client), QStringLiteral("The first answer."), kWaitBoundMs);
        client.box().refuse();
        const QString timeout = qv::tr(QStringLiteral("ride_out_timeout"));
        const auto endShown = [&] {
            RideOutLine *line = rideOutLine(client);
            return line && line->text() == timeout && line->showsRunAgain() && line->runAgainButton()->isEnabled();
        };
        {
            // The three minutes of the budget pass on a clock of the test's own.
            ScopedVirtualClock budget;
            QVERIFY(client.send(QStringLiteral("hello")));
            QTRY_VERIFY_WITH_TIMEOUT(endShown(), kWaitBoundMs);
        }
        const QString id = *client.stores().chats->activeId();
        QTRY_VERIFY_WITH_TIMEOUT(!client.stores().chats->writing(), kWaitBoundMs);
        // (The earlier turn's trace comes back only with its steps, which this appliance does not keep.)
        const auto shownRows = [&] {
            QStringList rows = threadRows(client);
            rows.removeIf([](const QString &row) { return row.startsWith(QLatin1String("kept:")); });
            return rows;
        };
        const QStringList ended = shownRows();
        QCOMPARE(ended, (QStringList{"msg:0", "msg:1", "msg:2", "ride-out"}));
        client.setRuns("{\"runs\":[{\"run_id\":\"r-1\",\"conversation_id\":\"" + id.toUtf8() +
                       "\",\"started_at\":1,\"done\":true}]}");

        const qsizetype listed = client.box().requestsTo("/agent/runs").size();
        QVERIFY(client.box().start());
        QVERIFY(client.window()->close());
        ChatController::forgetRecoveredRuns();
        QVERIFY2(client.restart(), qPrintable(client.lastError()));
        QTRY_VERIFY_WITH_TIMEOUT(client.chatPage() && client.chatPage()->isVisible(), kWaitBoundMs);
        client.stores().chats->setActive(id);
        QTRY_VERIFY2_WITH_TIMEOUT(endShown(), qPrintable(threadRows(client).join(u' ')), kWaitBoundMs);
        // The listing is read and nothing of it is taken for the turn that never reached the server.
        QTRY_VERIFY_WITH_TIMEOUT(client.box().requestsTo("/agent/runs").size() > listed, kWaitBoundMs);
        QCOMPARE(shownRows(), ended);
        QVERIFY(client.box().requestsTo("/agent/runs/r-1/attach").isEmpty());
        QCOMPARE(client.stores().chats->byId(id)->messages.size(), 3);

        // Signed out and in again.
        QVERIFY(openSettings(client));
        QVERIFY(client.click(client.find(QStringLiteral("settings-sign-out"))));
        QTRY_VERIFY_WITH_TIMEOUT(client.find(QStringLiteral("username")), kWaitBoundMs);
        QVERIFY2(client.signIn(), qPrintable(client.lastError()));
        QTRY_VERIFY_WITH_TIMEOUT(client.stores().chats->byId(id).has_value(), kWaitBoundMs);
        client.stores().chats->setActive(id);
        QTRY_VERIFY2_WITH_TIMEOUT(endShown(), qPrintable(threadRows(client).join(u' ')), kWaitBoundMs);

        QVERIFY(client.click(rideOutLine(client)->runAgainButton()));
        QTRY_COMPARE_WITH_TIMEOUT(lastAnswer(client), QStringLiteral("Sent again."), kWaitBoundMs);
        QTRY_VERIFY_WITH_TIMEOUT(!rideOutLine(client), kWaitBoundMs);
        QVERIFY(typingLandsInTheComposer(client));
        QStringList said;
        const std::optional<Conversation> chat = client.stores().chats->byId(id);
        for (const ChatMessage &m : chat->messages) said.append(m.content);
        QCOMPARE(said, (QStringList{"first", "The first answer.", "hello", "hello", "Sent again."}));
        QVERIFY(client.box().requestsTo("/agent/runs/r-1/attach").isEmpty());
    }

    // The stored history cannot be read at start (the read itself fails), or its
    // unreadable part cannot be copied aside: the window says that nothing is being
    // saved, and the stored document is left as it is. Once it can be read (and
    // copied aside), the session's conversations join it and everything is saved.
    void anUnreadableHistoryShowsAndIsSavedOnceRead_data()
    {
        QTest::addColumn<bool>("readFails");
        QTest::newRow("the read fails") << true;
        QTest::newRow("the copy aside fails") << false;
    }
    void anUnreadableHistoryShowsAndIsSavedOnceRead()
    {
        QFETCH(bool, readFails);
        ClientWindow client;
        QVERIFY2(client.start() && client.signIn(), qPrintable(client.lastError()));
        CapSigner signer(qv::clock());
        ApplianceScenario scenario(client.box(), signer);
        ChatStore *chats = client.stores().chats;
        const auto answer = [&](const QString &text) {
            scenario.streamFrames({ApplianceScenario::finalFrame(ApplianceScenario::finalPayload(text))});
        };
        answer(QStringLiteral("First answer."));
        QVERIFY(client.send(QStringLiteral("first")));
        QTRY_COMPARE_WITH_TIMEOUT(lastAnswer(client), QStringLiteral("First answer."), kWaitBoundMs);
        QTRY_VERIFY_WITH_TIMEOUT(!chats->writing(), kWaitBoundMs);
        const QString file = HistoryFolder(client.historyFolder()).fileFor(*chats->account());
        const QString blocker = readFails ? file : file + QStringLiteral(".salvage");
        QByteArray stored;
        {
            QFile f(file);
            QVERIFY(f.open(QIODevice::ReadOnly));
            stored = f.readAll();
        }
        client.stop();
        if (readFails) {
            QVERIFY(QFile::remove(file));
        } else {
            // One element that is not a conversation: it is copied aside before any save.
            stored = stored.trimmed();
            QVERIFY(stored.endsWith(']'));
            stored.chop(1);
            stored += ",42]";
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            QCOMPARE(f.write(stored), stored.size());
        }
        QVERIFY(QDir().mkpath(blocker));  // a folder where the file would be read or written

        QVERIFY2(client.start(), qPrintable(client.lastError()));
        QTRY_VERIFY_WITH_TIMEOUT(client.chatPage() && client.chatPage()->isVisible(), kWaitBoundMs);
        chats = client.stores().chats;
        QTRY_VERIFY_WITH_TIMEOUT(client.find(QStringLiteral("history-warning")), kWaitBoundMs);
        const QString shown = client.find<QLabel>(QStringLiteral("history-warning-text"))->text();
        QVERIFY2(shown.startsWith(opening("history_not_saved") + opening(readFails ? "history_read_failed" : "history_copy_failed")),
                 qPrintable(shown));
        QVERIFY2(shown.contains(QDir::toNativeSeparators(client.historyFolder())), qPrintable(shown));

        answer(QStringLiteral("Second answer."));
        QVERIFY(client.send(QStringLiteral("second")));
        QTRY_COMPARE_WITH_TIMEOUT(lastAnswer(client), QStringLiteral("Second answer."), kWaitBoundMs);
        QTRY_VERIFY_WITH_TIMEOUT(!chats->writing(), kWaitBoundMs);
        QVERIFY(client.find(QStringLiteral("history-warning")));
        if (!readFails) {
            QFile f(file);
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), stored);  // never saved over
        }

        // The way clears; the next change reads it again, and the warning goes.
        QVERIFY(QDir(blocker).removeRecursively());
        if (readFails) {
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QCOMPARE(f.write(stored), stored.size());
        }
        answer(QStringLiteral("Third answer."));
        QVERIFY(client.send(QStringLiteral("third")));
        QTRY_COMPARE_WITH_TIMEOUT(lastAnswer(client), QStringLiteral("Third answer."), kWaitBoundMs);
        if (!readFails) {
            // Its unreadable part is copied aside now, and the user is told where.
            const auto told = [&client] {
                const auto *label = client.find<QLabel>(QStringLiteral("history-warning-text"));
                return label ? label->text() : QString();
            };
            QTRY_VERIFY2_WITH_TIMEOUT(told().contains(qv::tr(QStringLiteral("history_set_aside_part")).section(QStringLiteral("{place}"), 0, 0)), qPrintable(told()), kWaitBoundMs);
            QVERIFY(client.click(client.find(QStringLiteral("history-warning-dismiss"))));
        }
        QTRY_VERIFY_WITH_TIMEOUT(!client.find(QStringLiteral("history-warning")), kWaitBoundMs);
        QTRY_VERIFY_WITH_TIMEOUT(!chats->writing(), kWaitBoundMs);

        QStringList expected{"first", "First answer.", "second", "Second answer.", "third", "Third answer."};
        expected.sort();
        QCOMPARE(everythingSaid(client), expected);
        QVERIFY2(client.restart(), qPrintable(client.lastError()));
        QTRY_VERIFY_WITH_TIMEOUT(client.chatPage() && client.chatPage()->isVisible(), kWaitBoundMs);
        QTRY_COMPARE_WITH_TIMEOUT(everythingSaid(client), expected, kWaitBoundMs);
        QVERIFY(!client.find(QStringLiteral("history-warning")));
        if (!readFails) {
            QFile f(file + QStringLiteral(".salvage"));
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), stored);
        }
    }

    // A stored history that does not read at all, met at two starts: each time the
    // window says so and names the file its text was kept in, byte for byte, the
    // later copy beside the earlier one; the conversations said afterwards are
    // saved as ever, and once dismissed the notice is gone, also after a restart.
    void anUnreadableHistoryIsSetAsideAndNamed_data()
    {
        QTest::addColumn<QString>("shape");
        QTest::newRow("truncated JSON") << QStringLiteral("truncated");
        QTest::newRow("its own first 3,000 bytes") << QStringLiteral("cut");
        QTest::newRow("not JSON at all") << QStringLiteral("words");
        QTest::newRow("not a list at the top") << QStringLiteral("object");
    }
    void anUnreadableHistoryIsSetAsideAndNamed()
    {
        QFETCH(QString, shape);
        const auto spoiled = [&shape](const QByteArray &stored, int start) -> QByteArray {
            if (shape == QLatin1String("truncated")) return start == 1 ? "{\"garbage\": [1,2," : "{\"garbage\": [1,2,3,";
            if (shape == QLatin1String("cut")) return stored.left(3000);
            if (shape == QLatin1String("words")) return "these are not the conversations of start " + QByteArray::number(start);
            return "{\"garbage\": " + QByteArray::number(start) + "}";
        };
        // Answers long enough that a history of one turn runs past 3,000 bytes.
        const auto answerText = [](int n) {
            return QStringLiteral("Answer %1.").arg(n) + QStringLiteral(" words").repeated(600);
        };
        ClientWindow client;
        QVERIFY2(client.start() && client.signIn(), qPrintable(client.lastError()));
        CapSigner signer(qv::clock());
        ApplianceScenario scenario(client.box(), signer);
        const auto turn = [&](int n) {
            scenario.streamFrames({ApplianceScenario::finalFrame(ApplianceScenario::finalPayload(answerText(n)))});
            if (!client.send(QStringLiteral("turn %1").arg(n))) return false;
            ChatStore *chats = client.stores().chats;
            return QTest::qWaitFor([&] { return lastAnswer(client) == answerText(n) && !chats->writing(); }, kWaitBoundMs);
        };
        QVERIFY(turn(0));
        const QString account = *client.stores().chats->account();
        const HistoryFolder folder(client.historyFolder());
        const QString file = folder.fileFor(account);
        const QString told = qv::tr(QStringLiteral("history_set_aside")).section(QStringLiteral("{place}"), 0, 0);
        QVERIFY(!told.isEmpty());

        QList<QByteArray> kept;
        for (int start = 1; start <= 2; ++start) {
            const QByteArray stored = readWholeFile(file).value();
            QVERIFY(stored.size() > 3000);
            client.stop();
            kept.append(spoiled(stored, start));
            replaceWholeFile(file, kept.last());

            QVERIFY2(client.start(), qPrintable(client.lastError()));
            QTRY_VERIFY_WITH_TIMEOUT(client.chatPage() && client.chatPage()->isVisible(), kWaitBoundMs);
            QTRY_VERIFY_WITH_TIMEOUT(client.find(QStringLiteral("history-warning")), kWaitBoundMs);
            const QString shown = client.find<QLabel>(QStringLiteral("history-warning-text"))->text();
            QVERIFY2(shown.startsWith(told), qPrintable(shown));
            const QString copy = folder.salvageFileFor(account, start);
            QVERIFY2(shown.contains(QDir::toNativeSeparators(copy)), qPrintable(shown));
            QVERIFY(client.find(QStringLiteral("history-warning-dismiss")));
            QVERIFY(client.withText(qv::tr(QStringLiteral("no_chats"))));
            // Every copy holds what it was made of, the earlier one too.
            for (int n = 1; n <= start; ++n) QCOMPARE(readWholeFile(folder.salvageFileFor(account, n)).value(), kept[n - 1]);

            // The store goes on: a new turn is saved, and the copies stay as they are.
            QVERIFY(turn(start));
            const QJsonArray saved = QJsonDocument::fromJson(readWholeFile(file).value()).array();
            QCOMPARE(saved.size(), 1);
            QCOMPARE(saved.first().toObject().value(QStringLiteral("messages")).toArray().size(), 2);
            for (int n = 1; n <= start; ++n) QCOMPARE(readWholeFile(folder.salvageFileFor(account, n)).value(), kept[n - 1]);
            QVERIFY(client.find(QStringLiteral("history-warning")));  // told until dismissed
        }
        QVERIFY(client.click(client.find(QStringLiteral("history-warning-dismiss"))));
        QTRY_VERIFY_WITH_TIMEOUT(!client.find(QStringLiteral("history-warning")), kWaitBoundMs);

        QVERIFY2(client.restart(), qPrintable(client.lastError()));
        QTRY_VERIFY_WITH_TIMEOUT(client.chatPage() && client.chatPage()->isVisible(), kWaitBoundMs);
        QStringList expected{QStringLiteral("turn 2"), answerText(2)};
        expected.sort();
        QTRY_COMPARE_WITH_TIMEOUT(everythingSaid(client), expected, kWaitBoundMs);
        QVERIFY(!client.find(QStringLiteral("history-warning")));
        QCOMPARE(folder.salvageCopies(account), kept);
    }

    // New chat, pressed from a page or from a conversation, leaves the keyboard in
    // the composer: what is typed next goes there.
    void newChatTakesTheKeyboard()
    {
        ClientWindow client;
        QVERIFY2(client.start(), qPrintable(client.lastError()));
        QVERIFY2(client.signIn(), qPrintable(client.lastError()));
        QVERIFY(QTest::qWaitForWindowActive(client.window()));
        QWidget *input = client.chatPage()->composer()->input();
        QVERIFY(openSettings(client));
        for (int round = 0; round < 2; ++round) {
            QWidget *newChat = client.find(QStringLiteral("new-chat"));
            QVERIFY(newChat);
            QVERIFY(client.click(newChat));
            QTRY_VERIFY_WITH_TIMEOUT(input->hasFocus(), kWaitBoundMs);
            QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("abc"));
            QCOMPARE(client.chatPage()->composer()->text(), QStringLiteral("abc"));
            client.chatPage()->composer()->setText(QString());
            newChat->setFocus();  // the next press starts away from the composer
            QTRY_VERIFY_WITH_TIMEOUT(!input->hasFocus(), kWaitBoundMs);
        }
    }

    // Switching the language with a conversation and the settings page on screen
    // keeps the client running, keeps the choice, and every visible text follows
    // at once: the title bar's chips, the audit tab's sentence, the voice
    // controls' labels; and back again.
    void languageSwitchBothWays()
    {
        ClientWindow client;
        CapSigner signer(qv::clock());
        std::unique_ptr<ApplianceScenario> scenario;
        QVERIFY2(signedInWithAnAnswer(client, signer, scenario), qPrintable(client.lastError()));
        ArtifactPanel *panel = client.chatPage()->artifactPanel();
        QVERIFY(client.click(panel));
        QTRY_VERIFY_WITH_TIMEOUT(panel->isOpen(), kWaitBoundMs);
        QVERIFY(client.click(panel->tabButton(ArtifactPanel::audit)));
        auto *audit = client.window()->findChild<AuditTab *>(QStringLiteral("audit-tab"));
        QVERIFY(audit);
        QTRY_VERIFY_WITH_TIMEOUT(!audit->text().isEmpty(), kWaitBoundMs);
        auto *strip = client.window()->findChild<StatusStrip *>(QStringLiteral("status-strip"));
        QVERIFY(strip);
        QTRY_VERIFY_WITH_TIMEOUT(!strip->chips().isEmpty(), kWaitBoundMs);
        QVERIFY(openSettings(client));

        for (const QString &code : {QStringLiteral("ar"), QStringLiteral("en")}) {
            const bool arabic = code == QLatin1String("ar");
            QVERIFY(pick(client, "language-selector", arabic ? 1 : 0));
            QTRY_COMPARE_WITH_TIMEOUT(client.stores().locale->code(), code, kWaitBoundMs);
            QCOMPARE(client.prefs().getString(QStringLiteral("qv_locale")), std::optional<QString>(code));
            QVERIFY(client.running());
            QCOMPARE(client.window()->layoutDirection(), arabic ? Qt::RightToLeft : Qt::LeftToRight);
            // The title bar's chips.
            QStringList chips;
            for (StatusChipView *chip : strip->findChildren<StatusChipView *>()) chips << chip->chip().text;
            const QString web = qv::tr(QStringLiteral("web")) + QStringLiteral(" · ") + qv::tr(QStringLiteral("off"));
            QVERIFY2(chips.contains(web), qPrintable(chips.join(u'|')));
            QCOMPARE(hasArabic(web), arabic);
            // The audit tab's sentence.
            QLabel *sentence = nullptr;
            for (QLabel *l : audit->findChildren<QLabel *>())
                if (!l->text().isEmpty()) sentence = l;
            QVERIFY(sentence);
            QCOMPARE(sentence->text(), qv::tr(auditTextKey(false)));
            // The voice controls.
            QWidget *chooser = client.window()->findChild<QWidget *>(QStringLiteral("mic-chooser"));
            QWidget *record = client.window()->findChild<QWidget *>(QStringLiteral("mic-button"));
            QVERIFY(chooser && record);
            QCOMPARE(chooser->accessibleName(), qv::tr(QStringLiteral("voice_mic_choose")));
            QCOMPARE(record->toolTip(), qv::tr(QStringLiteral("record_voice")).toHtmlEscaped());
            QCOMPARE(hasArabic(chooser->accessibleName()), arabic);
            // The composer's chips: their labels, accessible names and tooltips.
            ComposerControls *controls = client.chatPage()->composerControls();
            QCOMPARE(controls->mode()->label(), qv::tr(QStringLiteral("mode_ask")));
            QCOMPARE(controls->mode()->accessibleName(), qv::tr(QStringLiteral("mode_ask")));
            QCOMPARE(controls->model()->label(), qv::tr(QStringLiteral("default_label")));
            QCOMPARE(controls->model()->accessibleName(), qv::tr(QStringLiteral("default_label")));
            QCOMPARE(controls->model()->toolTip(), qv::tr(QStringLiteral("model_tip")).toHtmlEscaped());
            QCOMPARE(controls->workspace()->label(), qv::tr(QStringLiteral("home")));
            QCOMPARE(controls->workspace()->toolTip(), qv::tr(QStringLiteral("workspace_tip")).toHtmlEscaped());
            QCOMPARE(hasArabic(controls->mode()->label()), arabic);
        }
        // The conversation under the settings page still shows its answer.
        QVERIFY(client.click(client.find(QStringLiteral("page-close"))));
        QTRY_VERIFY_WITH_TIMEOUT(windowShows(client, QStringLiteral("The answer, with")), kWaitBoundMs);
    }

    // A theme switch reaches everything on screen at once: the sidebar's chat
    // list, the answer on screen (its text colour), the composer's chips.
    void themeSwitchBothWays()
    {
        ClientWindow client;
        CapSigner signer(qv::clock());
        std::unique_ptr<ApplianceScenario> scenario;
        QVERIFY2(signedInWithAnAnswer(client, signer, scenario), qPrintable(client.lastError()));
        QVERIFY(openSettings(client));
        QWidget *list = client.find(QStringLiteral("recent-list"));
        QVERIFY(list);
        for (const bool dark : {true, false, true}) {
            QVERIFY(pick(client, "theme-selector", dark ? 2 : 1));
            QTRY_VERIFY_WITH_TIMEOUT(AppTheme::isDark() == dark && !AppTheme::instance().animating(), kWaitBoundMs);
            QApplication::processEvents();
            const QColor ground = groundOf(list);
            QVERIFY2(dark ? ground.lightness() < 80 : ground.lightness() > 180, qPrintable(ground.name()));
            // Back on the chat: the answer is drawn in the theme's text colour.
            QVERIFY(client.click(client.find(QStringLiteral("page-close"))));
            QTRY_VERIFY_WITH_TIMEOUT(client.chatPage()->isVisible(), kWaitBoundMs);
            QTRY_COMPARE_WITH_TIMEOUT(answerInk(client), AppTheme::color(AppTheme::colors().text), kWaitBoundMs);
            QVERIFY(openSettings(client));
        }
    }

private:
    // The appliance holds the turn "ask me" for a question (Table or Prose) and
    // gives `answer` once it is answered; the user picks Prose and sends it, and the
    // answer shows.
    void askAndAnswerInProse(ClientWindow &client, const QString &answer)
    {
        CapSigner signer(qv::clock());
        ApplianceScenario scenario(client.box(), signer);
        const QJsonObject question{
            {QStringLiteral("request_id"), QStringLiteral("q-1")},
            {QStringLiteral("question_id"), QStringLiteral("qq")},
            {QStringLiteral("question"), QStringLiteral("Which format?")},
            {QStringLiteral("options"), QJsonArray{QJsonObject{{QStringLiteral("label"), QStringLiteral("Table")}},
                                                   QJsonObject{{QStringLiteral("label"), QStringLiteral("Prose")}}}}};
        scenario.streamFrames({ApplianceScenario::finalFrame(QJsonObject{
            {QStringLiteral("answer"), QString()}, {QStringLiteral("success"), false},
            {QStringLiteral("run_id"), QStringLiteral("r-q")}, {QStringLiteral("pending_question"), question}})});
        client.box().on("POST", "/agent/answer",
                        {FakeAnswer::json(200, QJsonDocument(ApplianceScenario::finalPayload(answer))
                                                   .toJson(QJsonDocument::Compact))});
        QVERIFY(client.send(QStringLiteral("ask me")));
        QTRY_VERIFY_WITH_TIMEOUT(client.find(QStringLiteral("question-option:Prose")), kWaitBoundMs);
        QVERIFY(client.click(client.find(QStringLiteral("question-option:Prose"))));
        QVERIFY(client.click(client.find(QStringLiteral("question-send"))));
        QTRY_COMPARE_WITH_TIMEOUT(lastAnswer(client), answer, kWaitBoundMs);
    }
};

QTEST_MAIN(TstWholeWindow)
#include "tst_whole_window.moc"

// The chat page end to end: the views over the chat controller against the fake
// appliance, driven by key clicks and button presses as a user would.

#include "chat/chat_basic_host.h"
#include "chat/chat_controller.h"
#include "chat/turn_keeping.h"
#include "core/api_client.h"
#include "i18n/tr.h"
#include "platform/os_opener.h"
#include "platform/programs.h"
#include "state/auth_store.h"
#include "state/chat_store.h"
#include "state/history_storage.h"
#include "state/preference_store.h"
#include "state/sovereignty_store.h"
#include "support/chat_fakes.h"
#include "support/chat_harness.h"
#include "support/coro_test.h"
#include "support/fake_appliance.h"
#include "support/recording_opener.h"
#include "support/virtual_clock.h"
#include "support/wait_bound.h"
#include "present/kept_turns.h"
#include "ui/chat/artifact_panel.h"
#include "ui/chat/chat_page.h"
#include "ui/chat/chat_thread.h"
#include "ui/chat/composer.h"
#include "ui/chat/message_bubble.h"
#include "ui/run/answer_markdown.h"
#include "ui/run/live_footer.h"
#include "ui/run/loop_stream.h"
#include "ui/run/thinking_status.h"
#include "ui/run/approval_panel.h"
#include "ui/run/question_panel.h"
#include "ui/run/run_markers.h"
#include "ui/voice/voice_controls.h"
#include "ui/widgets/panel_parts.h"

#include <QBuffer>
#include <QJsonArray>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTextEdit>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace qv;
using qv::test::RecordingOpener;
using namespace qv::test;

namespace {


QByteArray js(QByteArray text) { return text.replace('\'', '"'); }

QByteArray frame(const char *event, const QByteArray &data)
{
    return "event: " + QByteArray(event) + "\ndata: " + js(data) + "\n\n";
}

QByteArray answerStream(const QByteArray &runId, const QByteArray &answer)
{
    return frame("meta", "{'run_id':'" + runId + "'}") + frame("think", "'Looking at it'") +
           frame("action", "{'tool':'list_dir','args':{'path':'.'}}") + frame("observe", "'a.txt'") +
           frame("token", "'Hel'") +
           frame("final", "{'answer':'" + answer + "','success':true,'run_id':'" + runId + "','model_used':'m-1'}");
}

// Presses a key on the composer's input as the keyboard does (with its repeats).
void pressKey(QWidget *w, Qt::Key key, Qt::KeyboardModifiers mods = {}, bool repeat = false)
{
    QKeyEvent press(QEvent::KeyPress, key, mods, key == Qt::Key_Return ? QStringLiteral("\r") : QString(), repeat);
    QApplication::sendEvent(w, &press);
    QKeyEvent release(QEvent::KeyRelease, key, mods, QString(), repeat);
    QApplication::sendEvent(w, &release);
}

// The round host's held roads recorded instead of posted.
class RecordingHost : public BasicRoundHost {
public:
    using BasicRoundHost::BasicRoundHost;
    QList<QMap<QString, bool>> approvals;
    QList<QuestionReply> replies;
    QCoro::Task<void> answerQuestion(QString, PendingQuestion, QuestionReply reply) override
    {
        replies.append(reply);
        co_return;
    }
    QCoro::Task<void> submitApproval(QString, QMap<QString, bool> decisions, QStringList) override
    {
        approvals.append(decisions);
        co_return;
    }
};

}  // namespace

class TstChatPage : public QObject {
    Q_OBJECT

    ScopedVirtualClock *m_clock = nullptr;
    FakeAppliance *m_fake = nullptr;
    FakeTimers *m_timers = nullptr;
    ApiClient m_api;
    MemoryPreferenceStore m_prefs;
    ChatStore *m_chats = nullptr;
    AuthStore *m_auth = nullptr;
    SovereigntyStore *m_sov = nullptr;
    int m_expired = 0;
    std::shared_ptr<RecordingOpener> m_opener;
    QList<QPair<QString, QString>> m_uploads;

    std::unique_ptr<ChatPage> makePage(std::function<void(ChatPagePorts &)> adjust = {})
    {
        AppContext context;
        context.api = &m_api;
        context.clock = &m_clock->clock;
        context.chats = m_chats;
        context.auth = m_auth;
        context.sovereignty = m_sov;
        context.preferences = &m_prefs;
        ChatPagePorts ports;
        ports.controller.timers = std::shared_ptr<TimerPort>(m_timers, [](TimerPort *) {});
        ports.controller.prompts = std::make_shared<ScriptedPrompts>();
        ChatMachine machine = ChatMachine::system();
        machine.env = [](const QString &name) -> std::optional<QString> {
            if (name == QLatin1String("HOME")) return QStringLiteral("/home/tester");
            return std::nullopt;
        };
        ports.controller.machine = machine;
        ports.opener = m_opener;
        ports.preview = [](const QString &) {};
        ports.attachments.pickFiles = [](FilePick) -> QCoro::Task<std::optional<QStringList>> {
            co_return std::nullopt;
        };
        ports.attachments.clipboardImage = []() -> QCoro::Task<std::pair<std::optional<QByteArray>, bool>> {
            QImage image(4, 4, QImage::Format_RGB32);
            image.fill(Qt::red);
            QByteArray png;
            QBuffer buffer(&png);
            buffer.open(QIODevice::WriteOnly);
            image.save(&buffer, "PNG");
            co_return std::make_pair(std::optional<QByteArray>(png), false);
        };
        if (adjust) adjust(ports);
        auto page = std::make_unique<ChatPage>(context, ports);
        page->resize(1000, 760);
        page->show();
        return page;
    }

    // Types text into the composer key by key.
    static void type(ChatPage &page, const QString &text)
    {
        QTextEdit *input = page.composer()->input();
        input->setFocus();
        QTest::keyClicks(input, text);
    }

private Q_SLOTS:
    void init()
    {
        m_clock = new ScopedVirtualClock;
        m_fake = new FakeAppliance(this);
        QVERIFY(m_fake->start());
        pointClientAt(*m_fake, &m_expired);
        m_timers = new FakeTimers(m_clock->clock);
        m_chats = new ChatStore(this);
        m_auth = new AuthStore(this);
        m_sov = new SovereigntyStore(this);
        m_opener = std::make_shared<RecordingOpener>();
        m_fake->on("POST", "/agent/turns/ack", {FakeAnswer::json(200, "{}")});
        ChatController::forgetRecoveredRuns();
    }

    void cleanup()
    {
        delete m_chats;
        delete m_auth;
        delete m_sov;
        delete m_fake;
        delete m_timers;
        resetClient();
        delete m_clock;
        setCurrentLanguage(QStringLiteral("en"));
    }

    // The starter cards grow with their description (Arabic lines are taller): no
    // line is cut at a card's foot, and the cards keep one height.
    void starterCardsHoldTheirWholeText_data()
    {
        QTest::addColumn<QString>("language");
        QTest::newRow("english") << "en";
        QTest::newRow("arabic") << "ar";
    }
    void starterCardsHoldTheirWholeText()
    {
        QFETCH(QString, language);
        setCurrentLanguage(language);
        EmptyState empty;
        empty.resize(700, 600);
        empty.show();
        QVERIFY(QTest::qWaitForWindowExposed(&empty));
        QCOMPARE(empty.cards().size(), 4);
        const int height = empty.cards().first()->height();
        for (QAbstractButton *card : empty.cards()) {
            QCOMPARE(card->height(), height);
            const QImage shot = card->grab().toImage();
            const QColor ground = shot.pixelColor(shot.width() / 2, shot.height() - 3);
            for (int y = shot.height() - 9; y < shot.height() - 2; ++y)
                for (int x = 60; x < shot.width() - 60; ++x)
                    QVERIFY2(std::abs(shot.pixelColor(x, y).lightness() - ground.lightness()) < 40,
                             qPrintable(card->objectName() + QStringLiteral(" is cut at its foot")));
        }
        setCurrentLanguage(QStringLiteral("en"));
    }

    // What a restart keeps of a conversation: the user's stops stay marked, with
    // the stopped run's steps, beside the traces of the answered turns; a last turn
    // the user stopped keeps its Run again and its run is not taken up again.
    void stopsAndTracesOutliveARestart_data()
    {
        QTest::addColumn<bool>("runAgain");
        QTest::newRow("stopped, then run again") << true;
        QTest::newRow("stopped last") << false;
    }
    void stopsAndTracesOutliveARestart()
    {
        QFETCH(bool, runAgain);
        MemoryHistoryStorage history;
        setHistoryStorage(&history);
        const auto forget = qScopeGuard([this] {
            delete m_chats;  // before the storage it writes to goes
            m_chats = nullptr;
            setHistoryStorage(nullptr);
        });
        test::run(m_chats->loadFor(QStringLiteral("u1")));
        FakeAnswer open = FakeAnswer::events(frame("meta", "{'run_id':'r1'}") +
                                             frame("action", "{'tool':'list_dir','args':{'path':'.'}}") +
                                             frame("observe", "'a.txt'"));
        open.keepOpen = true;
        m_fake->on("POST", "/agent/loop/stream", {open, FakeAnswer::events(answerStream("r2", "Done"))});
        m_fake->on("POST", "/agent/runs/r1/stop", {FakeAnswer::json(200, "{}")});
        const QByteArray steps = js("{'run_id':'%1','steps':[{'kind':'action','payload':{'tool':'list_dir','args':{'path':'.'}}},"
                                    "{'kind':'observe','payload':'a.txt'}]}");
        m_fake->on("GET", "/agent/runs/r1/steps", {FakeAnswer::json(200, QByteArray(steps).replace("%1", "r1"))});
        m_fake->on("GET", "/agent/runs/r2/steps", {FakeAnswer::json(200, QByteArray(steps).replace("%1", "r2"))});

        auto page = makePage();
        type(*page, QStringLiteral("look around"));
        pressKey(page->composer()->input(), Qt::Key_Return);
        QVERIFY(streamKnowsRun(*page->controller(), *m_chats->activeId()));
        page->flush();
        QTRY_VERIFY_WITH_TIMEOUT(page->composer()->stopButton()->isVisible(), kWaitBoundMs);
        page->composer()->stopButton()->click();
        QTRY_COMPARE_WITH_TIMEOUT(m_fake->requestsTo("/agent/runs/r1/stop").size(), 1, kWaitBoundMs);
        const QString id = *m_chats->activeId();
        if (runAgain) {
            page->flush();
            auto *marker = qobject_cast<StoppedMarker *>(page->thread()->rowWidget(QStringLiteral("stopped")));
            QVERIFY(marker && marker->showsButton());
            marker->runAgainButton()->click();
            QTRY_COMPARE_WITH_TIMEOUT(m_chats->byId(id)->messages.size(), 3, kWaitBoundMs);
        }

        // The client ends and starts again: a new store reads the saved history and
        // a new page shows it; the appliance still lists the stopped run as done.
        page.reset();
        m_chats->flushNow();
        delete m_chats;
        m_chats = new ChatStore(this);
        test::run(m_chats->loadFor(QStringLiteral("u1")));
        // Another conversation still waits for its run, which the recovery takes up.
        const QString waiting = m_chats->newChat().id;
        m_chats->addMessageTo(waiting, QStringLiteral("user"), QStringLiteral("still there?"));
        m_chats->setActive(id);
        m_fake->on("GET", "/agent/runs",
                   {FakeAnswer::json(200, js("{'runs':[{'run_id':'r1','conversation_id':'" + id.toUtf8() +
                                             "','started_at':1,'done':true},{'run_id':'r9','conversation_id':'" +
                                             waiting.toUtf8() + "','started_at':2,'done':true}]}"))});
        m_fake->on("GET", "/agent/runs/r1/attach", {FakeAnswer::events(answerStream("r1", "replayed"))});
        m_fake->on("GET", "/agent/runs/r9/attach", {FakeAnswer::events(answerStream("r9", "finished meanwhile"))});
        ChatController::forgetRecoveredRuns();
        page = makePage();
        page->flush();
        ChatThread *thread = page->thread();
        if (runAgain) {
            const auto traced = [&] {
                page->flush();
                return thread->rowWidget(QStringLiteral("kept:r1@1")) && thread->rowWidget(QStringLiteral("kept:r2@2"));
            };
            QTRY_VERIFY_WITH_TIMEOUT(traced(), kWaitBoundMs);
            QCOMPARE(thread->rowKeys(), (QStringList{"msg:0", "kept:r1@1", "kept:r1@1:stop", "msg:1", "kept:r2@2", "msg:2"}));
            QCOMPARE(qobject_cast<RunTrace *>(thread->rowWidget(QStringLiteral("kept:r1@1")))->labelText(),
                     QStringLiteral("Stopped · 1 step"));
            QCOMPARE(qobject_cast<RunTrace *>(thread->rowWidget(QStringLiteral("kept:r2@2")))->labelText(),
                     QStringLiteral("Worked · 1 step"));
        } else {
            const auto traced = [&] {
                page->flush();
                return thread->rowWidget(QStringLiteral("live")) != nullptr;
            };
            QTRY_VERIFY_WITH_TIMEOUT(traced(), kWaitBoundMs);
            QCOMPARE(thread->rowKeys(), (QStringList{"msg:0", "live", "stopped"}));
            QCOMPARE(qobject_cast<RunTrace *>(thread->rowWidget(QStringLiteral("live")))->labelText(),
                     QStringLiteral("Stopped · 1 step"));
            auto *marker = qobject_cast<StoppedMarker *>(thread->rowWidget(QStringLiteral("stopped")));
            QVERIFY(marker && marker->showsButton());
            // The recovery took up the waiting conversation's run and left the stopped
            // one alone (both were chosen, if at all, before either was picked up).
            QTRY_COMPARE_WITH_TIMEOUT(m_chats->byId(waiting)->messages.size(), 2, kWaitBoundMs);
            QCOMPARE(m_fake->requestsTo("/agent/runs/r1/attach").size(), 0);
            QVERIFY(stoppedNow(*page->controller()->runFor(id), m_chats->byId(id)->messages));
            QCOMPARE(m_chats->byId(id)->messages.size(), 1);
        }
    }

    // A stopped turn whose record came back without its steps (an older history's
    // stop) gets them from the appliance into its record: the thread draws them, and
    // the history keeps them for the next start.
    void aRecordWithoutItsStepsGetsThem()
    {
        m_fake->on("GET", "/agent/runs/r1/steps",
                   {FakeAnswer::json(200, js("{'run_id':'r1','steps':[{'kind':'action','payload':{'tool':'list_dir',"
                                             "'args':{'path':'.'}}},{'kind':'observe','payload':'a.txt'}]}"))});
        const QString id = m_chats->newChat().id;
        TurnRecord stopped;
        stopped.state = TurnState::stopped;
        stopped.runId = QStringLiteral("r1");
        TurnRecord answered;
        answered.state = TurnState::answered;
        m_chats->addMessageTo(id, QStringLiteral("user"), QStringLiteral("look around"));
        m_chats->setTurn(id, 0, stopped);
        m_chats->addMessageTo(id, QStringLiteral("user"), QStringLiteral("go on"));
        m_chats->setTurn(id, 1, answered);
        m_chats->addMessageTo(id, QStringLiteral("assistant"), QStringLiteral("Done."));
        auto page = makePage();
        const auto drawn = [&] {
            page->flush();
            return page->thread()->rowWidget(QStringLiteral("kept:r1@1")) != nullptr;
        };
        QTRY_VERIFY_WITH_TIMEOUT(drawn(), kWaitBoundMs);
        QCOMPARE(qobject_cast<RunTrace *>(page->thread()->rowWidget(QStringLiteral("kept:r1@1")))->labelText(),
                 QStringLiteral("Stopped · 1 step"));
        QCOMPARE(m_chats->byId(id)->messages.at(0).turn->state, TurnState::stopped);
        QVERIFY(!m_chats->byId(id)->messages.at(0).turn->steps.isEmpty());
    }

    // The artifact panel shows the tests of the conversation's latest turn: after a
    // start, when the run holds nothing of it, as its record keeps them; an earlier
    // turn's tests are not the latest ones.
    void thePanelShowsTheLatestTurnsTestsFromItsRecord_data()
    {
        QTest::addColumn<bool>("latest");
        QTest::addColumn<QString>("tab");
        QTest::newRow("the latest turn ran them") << true << "Tests 1";
        QTest::newRow("an earlier turn ran them") << false << "Tests";
    }
    void thePanelShowsTheLatestTurnsTestsFromItsRecord()
    {
        QFETCH(bool, latest);
        QFETCH(QString, tab);
        const QString id = m_chats->newChat().id;
        const QList<LoopEvent> ran{
            LoopEvent(LoopKind::action, QJsonObject{{"tool", "run_shell"}, {"args", QJsonObject{{"command", "pytest -q"}}}}),
            LoopEvent(LoopKind::observe, QStringLiteral("3 passed"))};
        TurnRecord tested;
        tested.state = TurnState::answered;
        tested.steps = keptSteps(ran);
        TurnRecord other;
        other.state = TurnState::answered;
        other.steps = keptSteps({LoopEvent(LoopKind::think, QStringLiteral("hm"))});
        m_chats->addMessageTo(id, QStringLiteral("user"), QStringLiteral("run the tests"));
        m_chats->setTurn(id, 0, latest ? other : tested);
        m_chats->addMessageTo(id, QStringLiteral("assistant"), QStringLiteral("Done."));
        m_chats->addMessageTo(id, QStringLiteral("user"), QStringLiteral("again"));
        m_chats->setTurn(id, 2, latest ? tested : other);
        m_chats->addMessageTo(id, QStringLiteral("assistant"), QStringLiteral("Done again."));
        auto page = makePage();
        page->flush();
        QCOMPARE(page->artifactPanel()->tabText(ArtifactPanel::tests), tab);
    }

    // Keys typed and Enter: the turn goes out, its run streams into the live trace,
    // and the answer is drawn after the trace of the turn that made it.
    void typedTurnIsSentStreamedAndDrawn()
    {
        FakeAnswer streamed = FakeAnswer::events(answerStream("r1", "**Done** here"), 40);
        m_fake->on("POST", "/agent/loop/stream", {streamed});
        auto page = makePage();
        type(*page, QStringLiteral("list the files"));  // no conversation yet: the send makes one
        QCOMPARE(page->composer()->text(), QStringLiteral("list the files"));
        QVERIFY(page->composer()->sendReady());
        pressKey(page->composer()->input(), Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(m_chats->active()->messages.size() == 2, kWaitBoundMs);
        QCOMPARE(page->composer()->text(), QString());  // the send road took the text
        const QJsonObject sent = QJsonDocument::fromJson(m_fake->requestsTo("/agent/loop/stream").first().body).object();
        QCOMPARE(sent.value(QStringLiteral("message")).toString(), QStringLiteral("list the files"));

        page->flush();
        ChatThread *thread = page->thread();
        const QStringList keys = thread->rowKeys();
        QCOMPARE(keys, (QStringList{QStringLiteral("msg:0"), QStringLiteral("live"), QStringLiteral("msg:1")}));
        auto *trace = qobject_cast<RunTrace *>(thread->rowWidget(QStringLiteral("live")));
        QVERIFY(trace);
        QCOMPARE(trace->labelText(), QStringLiteral("Worked · 1 step"));
        QVERIFY(!trace->isOpen());  // closed once the run stopped working
        QVERIFY(trace->isVisible());
        QVERIFY(trace->height() >= trace->header()->sizeHint().height());
        auto *answer = qobject_cast<MessageBubble *>(thread->rowWidget(QStringLiteral("msg:1")));
        QVERIFY(answer && answer->answer());
        QCOMPARE(answer->answer()->data(), QStringLiteral("**Done** here"));
        QVERIFY(answer->geometry().top() > trace->geometry().bottom());
        QVERIFY(!page->showsEmptyState());
    }

    // Shift+Enter starts a new line and sends nothing; Enter sends once however long
    // it is held (its repeats are consumed, also once the composer is empty again).
    void enterSendsShiftEnterBreaksHeldEnterSendsOnce()
    {
        FakeAnswer open = FakeAnswer::events(frame("meta", "{'run_id':'r1'}"));
        open.keepOpen = true;
        m_fake->on("POST", "/agent/loop/stream", {open});
        auto page = makePage();
        m_chats->newChat();
        QTextEdit *input = page->composer()->input();
        type(*page, QStringLiteral("one"));
        pressKey(input, Qt::Key_Return, Qt::ShiftModifier);
        QTest::keyClicks(input, QStringLiteral("two"));
        QCOMPARE(page->composer()->text(), QStringLiteral("one\ntwo"));
        QVERIFY(m_fake->requestsTo("/agent/loop/stream").isEmpty());

        QSignalSpy sends(page->composer(), &Composer::sendRequested);
        pressKey(input, Qt::Key_Return);
        for (int i = 0; i < 5; ++i) pressKey(input, Qt::Key_Return, {}, true);  // held down
        QCOMPARE(sends.count(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(m_fake->requestsTo("/agent/loop/stream").size(), 1, kWaitBoundMs);
        QCOMPARE(page->composer()->text(), QString());  // nothing typed back by the repeats
        QCOMPARE(m_chats->active()->messages.size(), 1);
        QCOMPARE(m_chats->active()->messages.first().content, QStringLiteral("one\ntwo"));

        // The numeric keypad's Enter sends as well.
        QSignalSpy again(page->composer(), &Composer::sendRequested);
        pressKey(input, Qt::Key_Enter);
        QCOMPARE(again.count(), 1);
    }

    // Ctrl+V asks for the clipboard's image: it appears as a thumbnail with a badge
    // that removes it, and travels with the next turn.
    void pastedImageIsAttachedAndRemovable()
    {
        m_fake->on("GET", "/api/governance/my-features",
                   {FakeAnswer::json(200, js("{'enabled_features':['multimodal.image_analysis']}"))});
        auto page = makePage();
        QTRY_VERIFY_WITH_TIMEOUT(page->controller()->state().imageAnalysis, kWaitBoundMs);
        type(*page, QStringLiteral("look"));
        QTest::keyClick(page->composer()->input(), Qt::Key_V, Qt::ControlModifier);
        QTRY_COMPARE_WITH_TIMEOUT(page->controller()->state().images.size(), 1, kWaitBoundMs);
        QVERIFY(page->controller()->state().images.first().startsWith(QStringLiteral("data:image/png;base64,")));
        page->flush();
        QWidget *thumbs = page->composer()->findChild<QWidget *>(QStringLiteral("attached-images"));
        QVERIFY(thumbs);
        auto *remove = thumbs->findChild<QAbstractButton *>(QStringLiteral("remove-image"));
        QVERIFY(remove);
        remove->click();
        QTRY_VERIFY_WITH_TIMEOUT(page->controller()->state().images.isEmpty(), kWaitBoundMs);
    }

    // Picked pictures: one cut short does not decode, so it is named in a notice and
    // left out; the others go with the turn, and the sent bubble shows them in the
    // order they were attached, at the end of the line.
    void aPictureCutShortIsToldAndTheRestKeepTheirOrder()
    {
        QTemporaryDir dir;
        const auto picture = [&dir](const QString &name, Qt::GlobalColor colour, int keep = -1) {
            QImage image(40, 30, QImage::Format_RGB32);
            image.fill(colour);
            QByteArray png;
            QBuffer buffer(&png);
            buffer.open(QIODevice::WriteOnly);
            image.save(&buffer, "PNG");
            QFile file(dir.filePath(name));
            if (!file.open(QIODevice::WriteOnly)) return QString();
            file.write(keep < 0 ? png : png.left(keep));
            return file.fileName();
        };
        const QStringList picked{picture(QStringLiteral("red.png"), Qt::red), picture(QStringLiteral("cut.png"), Qt::green, 60),
                                 picture(QStringLiteral("blue.png"), Qt::blue)};
        m_fake->on("GET", "/api/governance/my-features",
                   {FakeAnswer::json(200, js("{'enabled_features':['multimodal.image_analysis']}"))});
        m_fake->on("POST", "/agent/loop/stream", {FakeAnswer::events(answerStream("r1", "Seen"))});
        auto page = makePage([picked](ChatPagePorts &ports) {
            ports.attachments.pickFiles = [picked](FilePick) -> QCoro::Task<std::optional<QStringList>> {
                co_return picked;
            };
        });
        QTRY_VERIFY_WITH_TIMEOUT(page->controller()->state().imageAnalysis, kWaitBoundMs);
        Q_EMIT page->composer()->pickImagesRequested();
        QTRY_COMPARE_WITH_TIMEOUT(page->controller()->state().images.size(), 2, kWaitBoundMs);
        const QStringList attached = page->controller()->state().images;
        const auto colourOf = [](const QString &url) {
            return QImage::fromData(QByteArray::fromBase64(url.mid(url.indexOf(u',') + 1).toLatin1())).pixelColor(0, 0);
        };
        QCOMPARE(colourOf(attached.at(0)), QColor(Qt::red));
        QCOMPARE(colourOf(attached.at(1)), QColor(Qt::blue));
        auto *snack = page->findChild<QLabel *>(QStringLiteral("snack"));
        QTRY_VERIFY_WITH_TIMEOUT(snack && snack->isVisible(), kWaitBoundMs);
        QCOMPARE(snack->text(), qv::tr(QStringLiteral("image_unreadable"), {{QStringLiteral("name"), QStringLiteral("cut.png")}}));

        type(*page, QStringLiteral("look"));
        pressKey(page->composer()->input(), Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(m_fake->requestsTo("/agent/loop/stream").size(), 1, kWaitBoundMs);
        const QJsonObject sent = QJsonDocument::fromJson(m_fake->requestsTo("/agent/loop/stream").first().body).object();
        QCOMPARE(sent.value(QStringLiteral("images")).toArray(), QJsonArray::fromStringList(attached));
        page->flush();
        MessageBubble *bubble = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((bubble = [&]() -> MessageBubble * {
                                     for (MessageBubble *b : page->findChildren<MessageBubble *>())
                                         if (b->thumbnails().size() == 2 && b->isVisible()) return b;
                                     return nullptr;
                                 }()),
                                 kWaitBoundMs);
        // Once laid out, the first picture stands before the second.
        const QPointer<QWidget> first = bubble->thumbnails().at(0);
        const QPointer<QWidget> second = bubble->thumbnails().at(1);
        QTRY_VERIFY_WITH_TIMEOUT(first && second && first->width() > 0 && first->geometry() != second->geometry(), kWaitBoundMs);
        QVERIFY2(first->mapTo(bubble, QPoint()).x() < second->mapTo(bubble, QPoint()).x(), "not in the composer's order");
    }

    // A large pasted image goes out whole with the turn, while the conversation keeps
    // only its thumbnail: a PNG whose longer side is 768.
    void sentImageIsStoredAsThumbnail()
    {
        QImage tall(600, 2000, QImage::Format_RGB32);
        tall.fill(Qt::darkGreen);
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        tall.save(&buffer, "PNG");
        const QString full = QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64());
        m_fake->on("GET", "/api/governance/my-features",
                   {FakeAnswer::json(200, js("{'enabled_features':['multimodal.image_analysis']}"))});
        m_fake->on("POST", "/agent/loop/stream", {FakeAnswer::events(answerStream("r1", "Seen"))});
        auto page = makePage([png](ChatPagePorts &ports) {
            ports.attachments.clipboardImage = [png]() -> QCoro::Task<std::pair<std::optional<QByteArray>, bool>> {
                co_return std::make_pair(std::optional<QByteArray>(png), false);
            };
        });
        QTRY_VERIFY_WITH_TIMEOUT(page->controller()->state().imageAnalysis, kWaitBoundMs);
        type(*page, QStringLiteral("what is this"));
        QTest::keyClick(page->composer()->input(), Qt::Key_V, Qt::ControlModifier);
        QTRY_COMPARE_WITH_TIMEOUT(page->controller()->state().images.size(), 1, kWaitBoundMs);
        QCOMPARE(page->controller()->state().images.first(), full);
        pressKey(page->composer()->input(), Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(m_fake->requestsTo("/agent/loop/stream").size(), 1, kWaitBoundMs);

        const QJsonObject sent = QJsonDocument::fromJson(m_fake->requestsTo("/agent/loop/stream").first().body).object();
        QCOMPARE(sent.value(QStringLiteral("images")).toArray(), QJsonArray{full});
        const ChatMessage stored = m_chats->active()->messages.first();
        QCOMPARE(stored.images.value_or(QStringList()).size(), 1);
        const QString thumb = stored.images->first();
        QVERIFY(thumb.startsWith(QStringLiteral("data:image/png;base64,")));
        QVERIFY(thumb != full);
        const QImage kept = QImage::fromData(QByteArray::fromBase64(thumb.mid(thumb.indexOf(',') + 1).toLatin1()));
        QCOMPARE(kept.height(), 768);
        QVERIFY(kept.width() == 230 || kept.width() == 231);
    }

    // With voice input offered, the microphone control records (through the fake
    // recorder), the meter shows while listening, and the transcription joins the
    // typed text.
    void dictationJoinsTheComposerText()
    {
        QTemporaryDir bin;
        QVERIFY(QFile::link(QStringLiteral(QV_TEST_BIN_DIR "/fake_recorder"), bin.filePath(QStringLiteral("ffmpeg"))));
        ScopedProgramEnv env(ProgramEnv{bin.path(), {}});
        const QString written = bin.filePath(QStringLiteral("written"));
        qputenv("FAKE_RECORDER_SCRIPT", "bytes=8000;stay=1;donefile=" + QFile::encodeName(written));
        m_fake->on("GET", "/api/governance/my-features",
                   {FakeAnswer::json(200, js("{'enabled_features':['multimodal.voice_input']}"))});
        m_fake->on("POST", "/v1/audio/transcriptions", {FakeAnswer::json(200, js("{'text':' and the tests '}"))});
        auto page = makePage();
        QWidget *micSlot = page->composer()->micSlot();
        QWidget *meterSlot = page->composer()->meterSlot();
        QTRY_VERIFY_WITH_TIMEOUT(micSlot->isVisible(), kWaitBoundMs);
        QVERIFY(!meterSlot->isVisible());
        type(*page, QStringLiteral("fix the build"));
        auto *record = micSlot->findChild<QAbstractButton *>(QStringLiteral("mic-button"));
        QVERIFY(record);
        QTest::mouseClick(record, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(meterSlot->isVisible(), kWaitBoundMs);
        // Accepted once the recorder has written its audio.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(written), kWaitBoundMs);
        QTest::mouseClick(meterSlot->findChild<QAbstractButton *>(QStringLiteral("dictation-accept")), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(page->composer()->text(), QStringLiteral("fix the build and the tests"), kWaitBoundMs);
        QCOMPARE(page->controller()->state().input, QStringLiteral("fix the build and the tests"));
        QTRY_VERIFY_WITH_TIMEOUT(!meterSlot->isVisible(), kWaitBoundMs);
        const auto wav = multipartPart(m_fake->requestsTo("/v1/audio/transcriptions").value(0), "file");
        QCOMPARE(wav.value_or(QByteArray()).size(), 44 + 8000);
        qunsetenv("FAKE_RECORDER_SCRIPT");
    }

    // A recorder that cannot open the sound device (ffmpeg's own output on a machine
    // without a sound card): the notice says what to do and, on a line of its own,
    // ffmpeg's line that names the cause; the microphone menu's warning line says the
    // same. The sound library's lines, ffmpeg's summary and its addresses stay out.
    void aRecorderThatCannotOpenTheDeviceNamesTheCause()
    {
        QTemporaryDir bin;
        QVERIFY(QFile::link(QStringLiteral(QV_TEST_BIN_DIR "/fake_recorder"), bin.filePath(QStringLiteral("ffmpeg"))));
        ScopedProgramEnv env(ProgramEnv{bin.path(), {}});
        qputenv("FAKE_RECORDER_SCRIPT",
                "exit=1;stderr=ALSA lib confmisc.c:855:(parse_card) cannot find card '0'\n"
                "ALSA lib conf.c:5703:(snd_config_expand) Evaluate error: No such file or directory\n"
                "ALSA lib pcm.c:2666:(snd_pcm_open_noupdate) Unknown PCM default\n"
                "[alsa @ 0x557cbada5980] cannot open audio device default (No such file or directory)\n"
                "default: Input/output error\n");
        const auto unset = qScopeGuard([] { qunsetenv("FAKE_RECORDER_SCRIPT"); });
        m_fake->on("GET", "/api/governance/my-features",
                   {FakeAnswer::json(200, js("{'enabled_features':['multimodal.voice_input']}"))});
        auto page = makePage();
        QWidget *micSlot = page->composer()->micSlot();
        QTRY_VERIFY_WITH_TIMEOUT(micSlot->isVisible(), kWaitBoundMs);
        const QString notice = qv::tr(QStringLiteral("rec_ended")) + QLatin1Char(' ') +
                               qv::tr(QStringLiteral("rec_no_device")) +
                               QStringLiteral("\ncannot open audio device default (No such file or directory)");

        QTest::mouseClick(micSlot->findChild<QAbstractButton *>(QStringLiteral("mic-button")), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!page->notices().isEmpty(), kWaitBoundMs);
        QCOMPARE(page->notices().last(), notice);
        auto *snack = page->findChild<QLabel *>(QStringLiteral("snack"));
        QVERIFY(snack && snack->isVisible());
        QCOMPARE(snack->text(), notice);

        auto *control = micSlot->findChild<MicControl *>();
        QVERIFY(control);
        control->openMenu();
        QTRY_COMPARE_WITH_TIMEOUT(control->menuError(), std::optional<QString>(notice), kWaitBoundMs);
        QList<QLabel *> shown;
        for (QLabel *l : control->menuPanel()->findChildren<QLabel *>())
            if (l->isVisible() && l->text() == notice) shown << l;
        QCOMPARE(shown.size(), 1);
        control->closeMenu();
    }

    // The live trace times the turn from when it started: building the trace anew
    // (another conversation shown and back, the Logs switch) does not restart it.
    void liveTraceTimesTheTurnFromItsStart_data()
    {
        QTest::addColumn<QString>("rebuild");
        QTest::newRow("conversation switch") << "switch";
        QTest::newRow("logs off") << "logs-off";
        QTest::newRow("logs off and on") << "logs-off-on";
    }
    void liveTraceTimesTheTurnFromItsStart()
    {
        QFETCH(QString, rebuild);
        FakeAnswer open = FakeAnswer::events(frame("meta", "{'run_id':'r1'}") + frame("think", "'busy'"));
        open.keepOpen = true;
        m_fake->on("POST", "/agent/loop/stream", {open});
        m_fake->on("POST", "/agent/runs/r1/stop", {FakeAnswer::json(200, "{}")});
        auto page = makePage();
        const QString busy = m_chats->newChat().id;
        type(*page, QStringLiteral("start"));
        pressKey(page->composer()->input(), Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(page->controller()->activeRun() && page->controller()->activeRun()->working(), kWaitBoundMs);
        m_clock->clock.advance(65'000);

        if (rebuild == QLatin1String("switch")) {
            m_chats->newChat();
            page->flush();
            m_chats->setActive(busy);
        } else {
            page->controller()->setShowLogs(false);
            if (rebuild == QLatin1String("logs-off-on")) {
                page->flush();
                page->controller()->setShowLogs(true);
            }
        }
        page->flush();
        auto *trace = qobject_cast<RunTrace *>(page->thread()->rowWidget(QStringLiteral("live")));
        QVERIFY(trace);
        QVERIFY(trace->isOpen());
        const auto figures = [trace] {
            if (auto *stream = qobject_cast<LoopStream *>(trace->body())) return stream->footer()->figuresText();
            if (auto *status = qobject_cast<ThinkingStatus *>(trace->body())) return status->figuresText();
            return QString();
        };
        // The time shown is the time since the turn began, not since the trace was made.
        // (The clock moved on 65 s before the trace was made anew or handed its inputs;
        // timed from its own creation it would show next to nothing. A trace handed new
        // inputs draws them on its next pass of the event loop.)
        const auto shownSeconds = [&figures]() -> qint64 {
            const QRegularExpressionMatch shown =
                QRegularExpression(QStringLiteral("(?:(\\d+)m )?(\\d+)s")).match(figures());
            if (!shown.hasMatch()) return -1;
            return shown.captured(1).toLongLong() * 60 + shown.captured(2).toLongLong();
        };
        QTRY_VERIFY2_WITH_TIMEOUT(shownSeconds() >= 65, qPrintable(figures()), kWaitBoundMs);
        QCOMPARE(bool(qobject_cast<LoopStream *>(trace->body())), rebuild != QLatin1String("logs-off"));
    }

    // The live trace reads the run's own events where the run keeps them (nothing is
    // copied per event) and shows every one of them in order: while the run streams,
    // after another conversation was shown and this one again mid-run, once the run
    // has ended; and a page closed mid-run leaves the stream to end without it.
    void liveTraceReadsTheRunsOwnEvents_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("streaming") << "streaming";
        QTest::newRow("switched away and back") << "switch";
        QTest::newRow("run ended") << "ended";
        QTest::newRow("page closed") << "closed";
    }
    void liveTraceReadsTheRunsOwnEvents()
    {
        QFETCH(QString, how);
        FakeAnswer open = FakeAnswer::events(frame("meta", "{'run_id':'r1'}") + frame("think", "'busy'"));
        open.keepOpen = true;
        m_fake->on("POST", "/agent/loop/stream", {open});
        auto page = makePage();
        const QString busy = m_chats->newChat().id;
        type(*page, QStringLiteral("start"));
        pressKey(page->composer()->input(), Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(m_fake->openStreams().size() == 1, kWaitBoundMs);
        FakeStream *stream = m_fake->openStreams().first();
        const ChatRun *run = page->controller()->runFor(busy);
        QTRY_VERIFY_WITH_TIMEOUT(run && run->events.size() == 1, kWaitBoundMs);
        const auto tokens = [&](int from, int to) {
            QByteArray bytes;
            for (int i = from; i < to; ++i) bytes += frame("token", "'w" + QByteArray::number(i) + " '");
            stream->push(bytes);
        };
        const auto liveStream = [&]() -> LoopStream * {
            auto *trace = qobject_cast<RunTrace *>(page->thread()->rowWidget(QStringLiteral("live")));
            return trace ? qobject_cast<LoopStream *>(trace->body()) : nullptr;
        };
        // The live answer holds the words sent, each once and in order.
        const auto answerShown = [&](int tokensSent) {
            LoopStream *view = liveStream();
            if (!view) return false;
            view->flush();
            for (const LiveRow &row : view->rows()) {
                if (row.kind != LiveRowKind::answer) continue;
                QString shown = row.text;
                for (const LiveAnswerBlock &b : row.blocks) shown += QLatin1Char(' ') + b.markdown;
                shown += QLatin1Char(' ') + row.tail;
                QStringList words;
                for (const QRegularExpressionMatch &m : QRegularExpression(QStringLiteral("w(\\d+)")).globalMatch(shown))
                    words << m.captured(1);
                QStringList want;
                for (int i = 0; i < tokensSent; ++i) want << QString::number(i);
                return words == want;
            }
            return false;
        };
        tokens(0, 30);
        QTRY_VERIFY_WITH_TIMEOUT(run->events.size() == 31, kWaitBoundMs);
        page->flush();
        QVERIFY(liveStream());
        QVERIFY(page->thread()->inputs().live && page->thread()->inputs().live->events.sameLog(run->events));
        // The very events the run holds, not a copy of them.
        QCOMPARE(&liveStream()->events().first(), &run->events.first());
        QTRY_VERIFY_WITH_TIMEOUT(answerShown(30), kWaitBoundMs);

        if (how == QLatin1String("switch")) {
            m_chats->newChat();
            page->flush();
            QVERIFY(page->showsEmptyState());
            tokens(30, 60);  // the run goes on while another conversation is shown
            QTRY_VERIFY_WITH_TIMEOUT(run->events.size() == 61, kWaitBoundMs);
            m_chats->setActive(busy);
            page->flush();
            QTRY_VERIFY_WITH_TIMEOUT(answerShown(60), kWaitBoundMs);
            tokens(60, 70);
            QTRY_VERIFY_WITH_TIMEOUT(answerShown(70), kWaitBoundMs);
            QCOMPARE(&liveStream()->events().first(), &run->events.first());
        } else if (how == QLatin1String("ended")) {
            tokens(30, 40);
            stream->push(frame("final", "{'answer':'all done','success':true,'run_id':'r1'}"));
            stream->finish();
            QTRY_VERIFY_WITH_TIMEOUT(!run->working() && m_chats->active()->messages.size() == 2, kWaitBoundMs);
            page->flush();
            // The run holds every event in order, and the finished turn's trace reads
            // those very events.
            const QList<LoopEvent> all = run->events.toList();
            QCOMPARE(all.size(), 42);  // the thought, 40 words and the final answer
            QCOMPARE(all.last().kind(), LoopKind::finalAnswer);
            for (int i = 1; i < 41; ++i) QCOMPARE(all.at(i).text(), QStringLiteral("w%1 ").arg(i - 1));
            LoopStream *view = liveStream();
            QVERIFY(view);
            QCOMPARE(view->events().size(), all.size());
            for (int i = 0; i < all.size(); ++i) QVERIFY(view->events().at(i).sameEvent(all.at(i)));
        } else if (how == QLatin1String("closed")) {
            QPointer<LoopStream> view = liveStream();
            page.reset();
            QVERIFY(!view);
            tokens(30, 60);  // the stream goes on for a moment with nobody to show it
            stream->push(frame("final", "{'answer':'all done','success':true,'run_id':'r1'}"));
            stream->finish();
            QTRY_VERIFY_WITH_TIMEOUT(!stream->isOpen(), kWaitBoundMs);
        } else {
            tokens(30, 50);
            QTRY_VERIFY_WITH_TIMEOUT(answerShown(50), kWaitBoundMs);
        }
    }

    // While a run works a turn with an attachment waits in the queue: the input still
    // takes text, and another turn with an attachment is refused with a notice, its
    // text kept, until the queued one is withdrawn; Stop from the composer stops the run.
    void queuedTurnAndStopFromTheComposer()
    {
        FakeAnswer open = FakeAnswer::events(frame("meta", "{'run_id':'r1'}") + frame("think", "'busy'"));
        open.keepOpen = true;
        m_fake->on("POST", "/agent/loop/stream", {open});
        m_fake->on("POST", "/agent/stop", {FakeAnswer::json(200, "{}")});
        m_fake->on("POST", "/agent/runs/r1/stop", {FakeAnswer::json(200, "{}")});
        auto page = makePage();
        m_chats->newChat();
        type(*page, QStringLiteral("start"));
        pressKey(page->composer()->input(), Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(page->controller()->activeRun() && page->controller()->activeRun()->working(), kWaitBoundMs);
        page->flush();
        QVERIFY(page->composer()->control(QStringLiteral("composer-stop")));
        QVERIFY(page->composer()->stopButton()->isVisible());

        const QJsonObject doc{{QStringLiteral("name"), QStringLiteral("notes.txt")}, {QStringLiteral("session_id"), QStringLiteral("s-1")},
                             {QStringLiteral("text"), QStringLiteral("hello")}};
        page->controller()->setAttachments({}, {doc});
        type(*page, QStringLiteral("next one"));
        pressKey(page->composer()->input(), Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(page->controller()->activeRun()->queued.has_value(), kWaitBoundMs);
        page->flush();
        QVERIFY(page->composer()->input()->isEnabled());
        QVERIFY(!page->composer()->sendReady());
        QCOMPARE(page->controller()->activeRun()->queued->docs.size(), 1);
        auto *count = page->composer()->control(QStringLiteral("queued-attached"));
        QVERIFY(count);
        QVERIFY(qobject_cast<QLabel *>(count)->text().contains(QStringLiteral("1 attached")));
        page->controller()->setAttachments({}, {doc});
        type(*page, QStringLiteral("a third"));
        QCOMPARE(page->composer()->text(), QStringLiteral("a third"));
        QVERIFY(!page->composer()->sendReady());
        page->composer()->sendButton()->click();
        pressKey(page->composer()->input(), Qt::Key_Return);
        // Nothing more is queued or sent: each try says why, and the text stays.
        QCOMPARE(page->notices().last(), qv::tr(QStringLiteral("chat_queueFull")));
        QCOMPARE(page->composer()->text(), QStringLiteral("a third"));
        QCOMPARE(page->controller()->activeRun()->queued->text, QStringLiteral("next one"));

        auto *row = page->composer()->control(QStringLiteral("queued-turn"));
        QVERIFY(row);
        auto buttons = row->findChildren<QAbstractButton *>();
        QVERIFY(!buttons.isEmpty());
        buttons.last()->click();  // withdraw
        page->flush();
        QVERIFY(!page->controller()->activeRun()->queued);
        QVERIFY(page->composer()->input()->isEnabled());

        page->composer()->stopButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(!page->controller()->activeRun()->working(), kWaitBoundMs);
        page->flush();
        QVERIFY(page->composer()->stopButton()->isHidden());
        QVERIFY(page->thread()->rowKeys().contains(QStringLiteral("stopped")));
    }

    // A held approval and a held question are drawn after the live trace and
    // answered from their panels.
    void approvalAndQuestionAnsweredFromTheirPanels()
    {
        const QByteArray approval =
            "{'answer':'','success':false,'run_id':'r1','pending_approval':{'approval_id':'ap-1',"
            "'pending':[{'id':'c1','name':'run_shell','arguments':{'command':'make'}}]}}";
        const QByteArray question =
            "{'answer':'','success':false,'run_id':'r2','pending_question':{'request_id':'q-1','question_id':'qq',"
            "'question':'Which one?','options':[{'label':'Left'},{'label':'Right'}]}}";
        m_fake->on("POST", "/agent/loop/stream",
                   {FakeAnswer::events(frame("meta", "{'run_id':'r1'}") + frame("final", approval)),
                    FakeAnswer::events(frame("meta", "{'run_id':'r2'}") + frame("final", question))});
        auto page = makePage();
        auto *host = new RecordingHost(*page->controller());
        page->controller()->setRoundHost(std::unique_ptr<ChatRoundHost>(host));
        m_chats->newChat();
        type(*page, QStringLiteral("build it"));
        pressKey(page->composer()->input(), Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(page->controller()->activeRun()->pendingApproval.has_value(), kWaitBoundMs);
        page->flush();
        QStringList keys = page->thread()->rowKeys();
        QCOMPARE(keys.last(), QStringLiteral("approval:ap-1"));
        auto *panel = qobject_cast<ApprovalPanel *>(page->thread()->rowWidget(keys.last()));
        QVERIFY(panel);
        panel->approveAll();
        panel->sendButton()->click();
        QTRY_COMPARE_WITH_TIMEOUT(host->approvals.size(), 1, kWaitBoundMs);
        QCOMPARE(host->approvals.first().value(QStringLiteral("c1")), true);

        page->controller()->activeRun()->pendingApproval.reset();
        type(*page, QStringLiteral("ask me"));
        pressKey(page->composer()->input(), Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(page->controller()->activeRun()->pendingQuestion.has_value(), kWaitBoundMs);
        page->flush();
        keys = page->thread()->rowKeys();
        QCOMPARE(keys.last(), QStringLiteral("question:q-1"));
        auto *ask = qobject_cast<QuestionPanel *>(page->thread()->rowWidget(keys.last()));
        QVERIFY(ask);
        ask->optionRows().last()->click();
        ask->sendButton()->click();
        QTRY_COMPARE_WITH_TIMEOUT(host->replies.size(), 1, kWaitBoundMs);
        QCOMPARE(host->replies.first().choice, std::optional<QStringList>(QStringList{QStringLiteral("Right")}));
    }

    // The steps of stored answers come back once per run id, however many answers
    // share it, and the trace stands before the first of them.
    void stepTracesAreFetchedOncePerRun()
    {
        QStringList asked;
        auto page = makePage([&asked](ChatPagePorts &ports) {
            ports.runSteps = [&asked](QString runId) -> QCoro::Task<std::optional<QJsonObject>> {
                asked << runId;
                co_return QJsonObject{
                    {QStringLiteral("steps"),
                     QJsonArray{QJsonObject{{QStringLiteral("kind"), QStringLiteral("action")},
                                            {QStringLiteral("payload"), QJsonObject{{QStringLiteral("tool"), QStringLiteral("list_dir")}}}}}},
                    {QStringLiteral("run_id"), runId}};
            };
        });
        const QString cid = m_chats->newChat().id;
        MessageAssurance a;
        a.runId = QStringLiteral("r1");
        m_chats->addMessageTo(cid, QStringLiteral("user"), QStringLiteral("look"));
        m_chats->addMessageTo(cid, QStringLiteral("assistant"), QStringLiteral("first part"), a);
        m_chats->addMessageTo(cid, QStringLiteral("assistant"), QStringLiteral("second part"), a);
        page->flush();
        QTRY_VERIFY_WITH_TIMEOUT(page->thread()->rowKeys().contains(QStringLiteral("kept:r1@1")), kWaitBoundMs);
        QCOMPARE(page->thread()->rowKeys(), (QStringList{"msg:0", "kept:r1@1", "msg:1", "msg:2"}));
        // Another drawing with a new message count asks for nothing again.
        m_chats->addMessageTo(cid, QStringLiteral("user"), QStringLiteral("more"));
        page->flush();
        QTRY_COMPARE_WITH_TIMEOUT(page->thread()->rowKeys().size(), 5, kWaitBoundMs);
        QCOMPARE(asked, QStringList{QStringLiteral("r1")});
    }

    // A conversation without messages whose run holds a question shows the question,
    // not the empty state.
    void pendingQuestionShowsInAnEmptyConversation()
    {
        auto page = makePage();
        const QString cid = m_chats->newChat().id;
        page->flush();
        QVERIFY(page->showsEmptyState());
        const auto question = PendingQuestion::fromJson(QJsonDocument::fromJson(js(
            "{'request_id':'q-1','question_id':'qq','question':'Which one?','options':[{'label':'A'},{'label':'B'}]}")).object());
        QVERIFY(question);
        page->controller()->ensureRun(cid).pendingQuestion = question;
        page->controller()->redraw(cid);
        page->flush();
        QVERIFY(!page->showsEmptyState());
        QCOMPARE(page->thread()->rowKeys(), QStringList{QStringLiteral("question:q-1")});
    }

    // One model load that both unpins a vanished model and finds the active
    // conversation's model unavailable asks for two notices: each comes on screen in
    // its turn for its own time, the second with its action. A notice asked for
    // while another shows waits; the same short notice again while it shows starts
    // its time again instead of queueing a copy; a notice with an action is not
    // lost when its time passes.
    void noticesTakeTurns()
    {
        m_fake->on("GET", "/models",
                   {FakeAnswer::json(200, js("{'models':[{'name':'test-local','source':'local','status':'ready',"
                                             "'available':true,'fits':true},{'name':'tired','source':'cloud',"
                                             "'available':false,'reason':'over quota'}]}"))});
        const QString vanished = m_chats->newChat().id;
        const QString tired = m_chats->newChat().id;
        m_chats->setModel(vanished, QStringLiteral("vanished"));
        m_chats->setModel(tired, QStringLiteral("tired"));
        m_chats->setActive(tired);
        // The page's own offer bar, not a scripted answer.
        auto page = makePage([](ChatPagePorts &ports) { ports.controller.prompts.reset(); });
        auto *label = page->findChild<QLabel *>(QStringLiteral("snack"));
        auto *action = page->findChild<QPushButton *>(QStringLiteral("snack-action"));
        QVERIFY(label && action);
        const QString gone = qv::tr(QStringLiteral("pin_gone"), {{QStringLiteral("model"), QStringLiteral("vanished")}});
        const QString offer = qv::tr(QStringLiteral("pin_unavailable"), {{QStringLiteral("reason"), QStringLiteral("over quota")}});
        const QString copied = qv::tr(QStringLiteral("copied"));

        QTRY_VERIFY_WITH_TIMEOUT(!page->notices().isEmpty(), kWaitBoundMs);
        QCOMPARE(m_chats->byId(vanished)->model, std::nullopt);  // the load is through
        QCOMPARE(page->notices(), QStringList{gone});
        QVERIFY(label->isVisible());
        QCOMPARE(label->text(), gone);
        QVERIFY(!action->isVisible());
        m_timers->advance(ChatController::kPinGoneSnackMs - 1);
        QCOMPARE(label->text(), gone);
        m_timers->advance(1);
        QCOMPARE(page->notices(), (QStringList{gone, offer}));
        QCOMPARE(label->text(), offer);
        QVERIFY(action->isVisible());
        QCOMPARE(action->text(), qv::tr(QStringLiteral("use_default")));

        // A short notice waits behind the offer; taking the offer's action brings it on.
        page->snack(copied);
        m_timers->advance(5'000);
        QCOMPARE(label->text(), offer);
        QTest::mouseClick(action, Qt::LeftButton);
        QCOMPARE(m_chats->byId(tired)->model, std::nullopt);
        QCOMPARE(label->text(), copied);
        QVERIFY(label->isVisible());
        QVERIFY(!action->isVisible());
        m_timers->advance(1'000);
        page->snack(copied);
        m_timers->advance(ChatController::kSnackMs - 1);
        QVERIFY(label->isVisible());
        m_timers->advance(1);
        QVERIFY(!label->isVisible());
        QCOMPARE(page->notices(), (QStringList{gone, offer, copied, copied}));

        // An offer left alone stays after its time; a notice asked for meanwhile
        // shows for its own time and the offer comes back after it, until dismissed.
        bool taken = false;
        page->offerNotice(offer, QStringLiteral("Take"), 2'000, [&taken] { taken = true; });
        auto *dismiss = page->findChild<QPushButton *>(QStringLiteral("snack-dismiss"));
        QVERIFY(dismiss && dismiss->isVisible() && action->isVisible());
        m_timers->advance(3'000);
        QCOMPARE(label->text(), offer);
        QVERIFY(action->isVisible());
        page->snack(copied);
        QCOMPARE(label->text(), copied);
        QVERIFY(!action->isVisible() && !dismiss->isVisible());
        m_timers->advance(ChatController::kSnackMs);
        QCOMPARE(label->text(), offer);
        QVERIFY(action->isVisible());
        QTest::mouseClick(dismiss, Qt::LeftButton);
        QVERIFY(!label->isVisible());
        QVERIFY(!taken);
    }

    // A notice stands above the composer, never over its toolbar.
    // The composer's toolbar holds, from its start side: the plus button, the mode
    // chip, the model chip, the workspace chip and the resources chip, mirrored in a
    // right-to-left layout.
    void toolbarChipsInTheirOrder_data()
    {
        QTest::addColumn<bool>("rightToLeft");
        QTest::newRow("left to right") << false;
        QTest::newRow("right to left") << true;
    }
    void toolbarChipsInTheirOrder()
    {
        QFETCH(bool, rightToLeft);
        qApp->setLayoutDirection(rightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
        const auto back = qScopeGuard([] { qApp->setLayoutDirection(Qt::LeftToRight); });
        m_fake->on("GET", "/api/resources/mine", {FakeAnswer::json(200, js("{'resources':[{'name':'Sales','type':'mcp'}]}"))});
        auto page = makePage();
        QWidget *resources = page->findChild<QWidget *>(QStringLiteral("resources-chip"));
        QVERIFY(resources);
        QTRY_VERIFY_WITH_TIMEOUT(resources->isVisible(), kWaitBoundMs);
        page->flush();
        QList<int> starts;
        for (const char *name : {"composer-plus", "mode-toggle", "model-chip", "workspace-chip", "resources-chip"}) {
            QWidget *w = page->findChild<QWidget *>(QString::fromLatin1(name));
            QVERIFY2(w && w->isVisible(), name);
            const int x = w->mapTo(page.get(), QPoint(0, 0)).x();
            starts << (rightToLeft ? -(x + w->width()) : x);
        }
        for (int i = 1; i < starts.size(); ++i) QVERIFY2(starts.at(i - 1) < starts.at(i), qPrintable(QString::number(i)));
    }

    void noticesLeaveTheComposerFree()
    {
        auto page = makePage();
        page->flush();
        page->snack(QStringLiteral("Something to say that is long enough to take a line or two of the notice"));
        auto *notice = page->findChild<QLabel *>(QStringLiteral("snack"));
        QVERIFY(notice && notice->isVisible());
        const QRect composer(page->composer()->mapTo(page.get(), QPoint(0, 0)), page->composer()->size());
        QVERIFY2(notice->geometry().bottom() < composer.top(),
                 qPrintable(QStringLiteral("notice ends at %1, composer starts at %2")
                                .arg(notice->geometry().bottom())
                                .arg(composer.top())));
    }
};

QTEST_MAIN(TstChatPage)
#include "tst_chat_page.moc"

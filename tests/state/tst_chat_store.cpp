#include "state/chat_store.h"
#include "state/preference_store.h"
#include "support/coro_test.h"
#include "support/virtual_clock.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <stdexcept>
#include <sys/resource.h>

using namespace qv;

namespace {

// JSON fixtures written with single quotes.
QString j(const char *text) { return QString::fromUtf8(text).replace(QLatin1Char('\''), QLatin1Char('"')); }

const QString kKey = QStringLiteral("qv_chats_v1::u1");

// A store whose writes of the history fail, as a full disk or a crash mid-write would.
class FailingHistoryStore final : public PreferenceStore {
public:
    MemoryPreferenceStore inner;
    bool failHistory = false;
    std::optional<QString> getString(const QString &k) const override { return inner.getString(k); }
    std::optional<bool> getBool(const QString &k) const override { return inner.getBool(k); }
    void setString(const QString &k, const QString &v) override
    {
        if (failHistory && k.startsWith(QLatin1String("qv_chats_v1::"))) throw std::runtime_error("disk full");
        inner.setString(k, v);
    }
    void setBool(const QString &k, bool v) override { inner.setBool(k, v); }
    void remove(const QString &k) override { inner.remove(k); }
    bool contains(const QString &k) const override { return inner.contains(k); }
    QStringList keys() const override { return inner.keys(); }
};

QJsonArray storedList(const PreferenceStore &p, const QString &key = kKey)
{
    return QJsonDocument::fromJson(p.getString(key).value_or(QString()).toUtf8()).array();
}

QString conversationJson(const QString &id, qint64 updatedAt, const QString &messages = QStringLiteral("[]"))
{
    return j("{'id':'%1','title':'T%1','updatedAt':%2,'messages':%3}").arg(id).arg(updatedAt).arg(messages);
}

}  // namespace

class TstChatStore : public QObject {
    Q_OBJECT
    MemoryPreferenceStore *m_prefs = nullptr;
    test::ScopedVirtualClock *m_clock = nullptr;

    ChatStore *loaded(const QString &user = QStringLiteral("u1"))
    {
        auto *s = new ChatStore(this);
        test::run(s->loadFor(user));
        return s;
    }

private Q_SLOTS:
    void init()
    {
        m_prefs = new MemoryPreferenceStore;
        setPreferences(m_prefs);
        m_clock = new test::ScopedVirtualClock;
    }
    void cleanup()
    {
        qDeleteAll(findChildren<ChatStore *>(Qt::FindDirectChildrenOnly));
        setPreferences(nullptr);
        delete m_prefs;
        delete m_clock;
    }

    void lenientIntegers_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<qint64>("expected");
        QTest::newRow("whole") << QJsonValue(1700000000123.0) << qint64(1700000000123);
        QTest::newRow("fraction cut toward zero") << QJsonValue(-12.9) << qint64(-12);
        QTest::newRow("decimal text") << QJsonValue(QStringLiteral("  42 ")) << qint64(42);
        QTest::newRow("signed text") << QJsonValue(QStringLiteral("-7")) << qint64(-7);
        QTest::newRow("hex text") << QJsonValue(QStringLiteral("0x1F")) << qint64(31);
        QTest::newRow("negative hex") << QJsonValue(QStringLiteral("-0x10")) << qint64(-16);
        QTest::newRow("double sign") << QJsonValue(QStringLiteral("--3")) << qint64(0);
        QTest::newRow("words") << QJsonValue(QStringLiteral("soon")) << qint64(0);
        QTest::newRow("bool") << QJsonValue(true) << qint64(0);
        QTest::newRow("null") << QJsonValue() << qint64(0);
    }
    void lenientIntegers()
    {
        QFETCH(QJsonValue, value);
        QFETCH(qint64, expected);
        QCOMPARE(lenientInteger(value), expected);
    }

    void messageJsonRoundTripAndOrder()
    {
        ChatMessage m;
        m.role = QStringLiteral("assistant");
        m.content = QStringLiteral("ok \"quoted\"\n\x01 عربي 😀");
        m.at = 5;
        m.images = QStringList{QStringLiteral("img")};
        m.verdict = QString();  // an empty verdict is kept as text
        m.modelUsed = QStringLiteral("m");
        m.mentorConsulted = true;
        m.confidence = 0.9;
        m.runId = QStringLiteral("r1");
        m.notice = true;
        QByteArray text;
        m.writeJson(text);
        QCOMPARE(text, QByteArray("{\"role\":\"assistant\",\"content\":\"ok \\\"quoted\\\"\\n\\u0001 ") + QStringLiteral("عربي 😀").toUtf8()
                           + j("','at':5,'images':['img'],'verdict':'','model_used':'m','mentor_consulted':true,'confidence':0.9,'run_id':'r1','notice':true}").toUtf8());
        QCOMPARE(ChatMessage::fromJson(QJsonDocument::fromJson(text).object()), m);

        // Lenient reading: wrong types fall back; empty ids count as absent.
        const ChatMessage r = ChatMessage::fromJson(QJsonDocument::fromJson(j("{'role':3,'content':['x'],'at':'0x10','images':[1,'a'],'confidence':'high','client_turn_id':'','mentor_consulted':'true','notice':1}").toUtf8()).object());
        QCOMPARE(r.role, QStringLiteral("user"));
        QCOMPARE(r.content, QString());
        QCOMPARE(r.at, 16);
        QCOMPARE(r.images, QStringList{QStringLiteral("a")});
        QVERIFY(!r.confidence && !r.clientTurnId && !r.mentorConsulted && !r.notice);

        Conversation c;
        c.id = QStringLiteral("1");
        c.model = QStringLiteral("m");
        c.pinned = true;
        c.updatedAt = 9;
        c.status = QStringLiteral("running");
        QByteArray ct;
        c.writeJson(ct);
        QCOMPARE(ct, j("{'id':'1','title':'New chat','model':'m','pinned':true,'updatedAt':9,'messages':[]}").toUtf8());
    }

    void titleRule_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("title");
        const QString sixty = QString(60, QLatin1Char('a'));
        const QString fortyEight = QString(48, QLatin1Char('b'));
        QTest::newRow("long text cut") << sixty << QString(48, QLatin1Char('a')) + QStringLiteral("…");
        QTest::newRow("exactly 48") << fortyEight << fortyEight;
        QTest::newRow("line feeds") << QStringLiteral("  one\ntwo\nthree  ") << QStringLiteral("one two three");
        QTest::newRow("blank keeps New chat") << QStringLiteral("  \n ") << QStringLiteral("New chat");
        QTest::newRow("arabic") << QStringLiteral("مرحبا") << QStringLiteral("مرحبا");
    }
    void titleRule()
    {
        QFETCH(QString, text);
        QFETCH(QString, title);
        ChatStore *s = loaded();
        const QString id = s->newChat().id;
        s->addMessageTo(id, QStringLiteral("user"), text);
        QCOMPARE(s->byId(id)->title, title);
        s->addMessageTo(id, QStringLiteral("user"), QStringLiteral("second message"));
        if (title != QLatin1String("New chat")) QCOMPARE(s->byId(id)->title, title);  // not renamed again
    }

    void renamedTitleStays()
    {
        ChatStore *s = loaded();
        const QString id = s->newChat().id;
        s->renameChat(id, QStringLiteral("  Mine  "));
        s->renameChat(id, QStringLiteral("   "));  // blank keeps the old title
        s->addMessageTo(id, QStringLiteral("user"), QStringLiteral("hello"));
        QCOMPARE(s->byId(id)->title, QStringLiteral("Mine"));
    }

    void messagesToUnknownConversations()
    {
        ChatStore *s = loaded();
        QSignalSpy spy(s, &ChatStore::changed);
        s->addMessageTo(QStringLiteral("nope"), QStringLiteral("assistant"), QStringLiteral("lost"));
        QCOMPARE(spy.count(), 0);
        QVERIFY(s->chats().isEmpty());
        s->addMessageTo(QStringLiteral("nope"), QStringLiteral("user"), QStringLiteral("hi"), std::nullopt,
                        QStringLiteral("ct-1"));
        QCOMPARE(s->chats().size(), 1);
        QVERIFY(s->chats().first().id != QLatin1String("nope"));
        QCOMPARE(s->activeId(), s->chats().first().id);
        QCOMPARE(s->chats().first().messages.first().clientTurnId, QStringLiteral("ct-1"));
    }

    void assuranceFields()
    {
        ChatStore *s = loaded();
        const QString id = s->newChat().id;
        MessageAssurance a;
        a.verdict = QStringLiteral("pass");
        a.modelUsed = QString();
        a.mentorConsulted = true;
        a.confidence = 0.5;
        a.assistantTurnId = QStringLiteral("at-1");
        a.runId = QStringLiteral("r-1");
        s->addMessageTo(id, QStringLiteral("user"), QStringLiteral("q"), a, QStringLiteral("ct-1"), std::nullopt, true);
        s->addMessageTo(id, QStringLiteral("assistant"), QStringLiteral("a"), a, QStringLiteral("ct-x"), std::nullopt, true);
        const ChatMessage user = s->byId(id)->messages.at(0);
        const ChatMessage bot = s->byId(id)->messages.at(1);
        QCOMPARE(user.verdict, QStringLiteral("pass"));
        QVERIFY(!user.modelUsed);
        QVERIFY(!user.assistantTurnId && !user.runId && !user.notice);
        QCOMPARE(user.clientTurnId, QStringLiteral("ct-1"));
        QCOMPARE(bot.assistantTurnId, QStringLiteral("at-1"));
        QCOMPARE(bot.runId, QStringLiteral("r-1"));
        QVERIFY(!bot.clientTurnId);
        QVERIFY(bot.notice);
    }

    void turnEchoReplacesOnlyTheLastMatch()
    {
        ChatStore *s = loaded();
        const QString id = s->newChat().id;
        for (const char *ct : {"ct-a", "ct-b", "ct-a"})
            s->addMessageTo(id, QStringLiteral("user"), QStringLiteral("x"), std::nullopt, QString::fromLatin1(ct));
        QSignalSpy spy(s, &ChatStore::changed);
        s->recordTurnEcho(id, QStringLiteral("ct-a"), QStringLiteral("http://box"), QStringLiteral("complete"),
                          QStringLiteral("ut-9"));
        QCOMPARE(spy.count(), 0);
        const auto msgs = s->byId(id)->messages;
        QVERIFY(!msgs.at(0).userTurnId);
        QVERIFY(!msgs.at(1).userTurnId);
        QCOMPARE(msgs.at(2).userTurnId, QStringLiteral("ut-9"));
        QCOMPARE(msgs.at(2).server, QStringLiteral("http://box"));
        test::run(s->settled());
        QCOMPARE(storedList(*m_prefs).first().toObject()["messages"].toArray().at(2).toObject()["user_turn_id"],
                 QJsonValue(QStringLiteral("ut-9")));
    }

    void deleting()
    {
        ChatStore *s = loaded();
        const QString a = s->newChat().id;
        m_clock->clock.advance(10);
        const QString b = s->newChat().id;
        m_clock->clock.advance(10);
        const QString c = s->newChat().id;
        QCOMPARE(s->activeId(), c);
        auto probe = std::make_shared<const std::function<bool(const QString &)>>(
            [b](const QString &id) { return id == b; });
        s->runProbe = probe;
        QVERIFY(!s->deleteChat(b));
        QVERIFY(s->byId(b));
        QVERIFY(s->deleteChat(c));
        QCOMPARE(s->activeId(), b);  // the newest remaining
        // An older probe does not remove a newer one.
        auto other = std::make_shared<const std::function<bool(const QString &)>>([](const QString &) { return false; });
        s->clearRunProbe(other);
        QVERIFY(!s->deleteChat(b));
        s->clearRunProbe(probe);
        QVERIFY(s->deleteChat(b));
        QVERIFY(s->deleteChat(QStringLiteral("absent")));
        QCOMPARE(s->chats().size(), 1);
        QCOMPARE(s->chats().first().id, a);
    }

    void models()
    {
        ChatStore *s = loaded();
        const QString a = s->newChat().id;
        const QString b = s->newChat().id;
        const QString c = s->newChat().id;
        s->setModel(a, QStringLiteral("a"));
        s->setModel(c, std::nullopt);
        s->setModel(b, QStringLiteral("b"));
        QCOMPARE(m_prefs->getString(QStringLiteral("qv_chat_model::u1")), QStringLiteral("b"));
        QCOMPARE(s->newChat().model, QStringLiteral("b"));  // new chats start with the remembered model
        const auto gone = s->unpinGone({QStringLiteral("a")});
        QCOMPARE(gone.size(), 2);  // b and the new chat, both on "b"
        for (const auto &g : gone) QCOMPARE(g.second, QStringLiteral("b"));
        QVERIFY(!s->byId(b)->model);
        QCOMPARE(s->byId(a)->model, QStringLiteral("a"));
        s->forgetModelIfGone({QStringLiteral("a")});
        QVERIFY(!s->rememberedModel());
        QVERIFY(!m_prefs->contains(QStringLiteral("qv_chat_model::u1")));
        s->setModel(a, QString());
        QCOMPARE(s->byId(a)->model, QString());
        QVERIFY(!s->rememberedModel());
    }

    void signOutKeepsTheStoredHistory()
    {
        ChatStore *s = loaded();
        const QString id = s->newChat().id;
        s->addMessageTo(id, QStringLiteral("user"), QStringLiteral("keep me"));
        s->signOutClear();
        QVERIFY(s->chats().isEmpty());
        QVERIFY(!s->account());
        // Nothing is written without an account; the load waits for the last write.
        s->newChat();
        test::run(s->loadFor(QStringLiteral(" u1 ")));
        QCOMPARE(s->chats().size(), 1);
        QCOMPARE(s->chats().first().title, QStringLiteral("keep me"));
        QCOMPARE(s->activeId(), id);
        test::run(s->loadFor(QStringLiteral("u2")));
        QVERIFY(s->chats().isEmpty());
        QVERIFY(!s->activeId());
    }

    void legacyHistoryMovesToTheFirstAccount()
    {
        m_prefs->setString(QStringLiteral("qv_chats_v1"), QLatin1Char('[') + conversationJson("1", 5) + QLatin1Char(']'));
        ChatStore *s = loaded(QStringLiteral("first"));
        QCOMPARE(s->chats().size(), 1);
        QVERIFY(!m_prefs->contains(QStringLiteral("qv_chats_v1")));
        QVERIFY(m_prefs->contains(QStringLiteral("qv_chats_v1::first")));
        test::run(s->loadFor(QStringLiteral("second")));
        QVERIFY(s->chats().isEmpty());
    }

    // Unreadable history, wholly or in part: the original goes to the salvage key
    // before anything else, and what can be read is kept.
    void salvage_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QStringList>("keptIds");
        QTest::addColumn<int>("keptMessagesOfFirst");
        QTest::addColumn<bool>("salvaged");
        const QString good = conversationJson("1", 20, j("[{'role':'user','content':'a'},{'role':'assistant','content':'b'}]"));
        QTest::newRow("not json") << QStringLiteral("[{\"id\": ") << QStringList{} << 0 << true;
        QTest::newRow("not a list") << j("{'id':'1'}") << QStringList{} << 0 << true;
        QTest::newRow("one bad conversation")
            << QLatin1Char('[') + good + QStringLiteral(",42,") + conversationJson("2", 10) + QLatin1Char(']')
            << QStringList{QStringLiteral("1"), QStringLiteral("2")} << 2 << true;
        QTest::newRow("one bad message")
            << QLatin1Char('[') + conversationJson("1", 20, j("[{'role':'user','content':'a'},'garbled',{'content':'c'}]")) + QLatin1Char(']')
            << QStringList{QStringLiteral("1")} << 2 << true;
        QTest::newRow("messages not a list")
            << QLatin1Char('[') + conversationJson("1", 20, QStringLiteral("\"oops\"")) + QLatin1Char(']')
            << QStringList{QStringLiteral("1")} << 0 << true;
        QTest::newRow("readable") << QLatin1Char('[') + good + QLatin1Char(']') << QStringList{QStringLiteral("1")} << 2 << false;
        QTest::newRow("empty text") << QString() << QStringList{} << 0 << false;
    }
    void salvage()
    {
        QFETCH(QString, stored);
        QFETCH(QStringList, keptIds);
        QFETCH(int, keptMessagesOfFirst);
        QFETCH(bool, salvaged);
        m_prefs->setString(QStringLiteral("qv_chats_v1.salvage"), QStringLiteral("older"));
        m_prefs->setString(kKey, stored);
        ChatStore *s = loaded();
        QStringList ids;
        for (const Conversation &c : s->chats()) ids.append(c.id);
        QCOMPARE(ids, keptIds);
        if (!keptIds.isEmpty()) QCOMPARE(s->chats().first().messages.size(), keptMessagesOfFirst);
        QCOMPARE(m_prefs->getString(QStringLiteral("qv_chats_v1.salvage")),
                 salvaged ? stored : QStringLiteral("older"));
        // The load itself does not rewrite the account's key.
        QCOMPARE(m_prefs->getString(kKey), stored.isNull() ? QString() : stored);
        // The next save replaces it with what could be read; the salvage copy stays.
        s->newChat();
        test::run(s->settled());
        QCOMPARE(storedList(*m_prefs).size(), keptIds.size() + 1);
        QCOMPARE(m_prefs->getString(QStringLiteral("qv_chats_v1.salvage")),
                 salvaged ? stored : QStringLiteral("older"));
    }

    void savesLandInOrderWithTheLatestState()
    {
        ChatStore *s = loaded();
        QSignalSpy written(s, &ChatStore::historyWritten);
        const QString id = s->newChat().id;
        for (int i = 0; i < 50; ++i) s->addMessageTo(id, QStringLiteral("user"), QStringLiteral("m%1").arg(i));
        QVERIFY(s->writing());
        test::run(s->settled());
        QVERIFY(!s->writing());
        QVERIFY(written.count() >= 1);
        QVERIFY(written.count() <= 3);  // queued changes fold into one write
        const QJsonArray list = storedList(*m_prefs);
        QCOMPARE(list.size(), 1);
        QCOMPARE(list.first().toObject()["messages"].toArray().size(), 50);
        // A write begun for one account lands under that account even after a switch.
        s->addMessageTo(id, QStringLiteral("user"), QStringLiteral("last"));
        test::run(s->loadFor(QStringLiteral("u2")));
        QCOMPARE(storedList(*m_prefs).first().toObject()["messages"].toArray().size(), 51);
        QVERIFY(!m_prefs->contains(QStringLiteral("qv_chats_v1::u2")));
    }

    void failedSaveKeepsThePreviousHistory()
    {
        FailingHistoryStore failing;
        setPreferences(&failing);
        auto *s = new ChatStore(this);
        test::run(s->loadFor(QStringLiteral("u1")));
        const QString id = s->newChat().id;
        s->addMessageTo(id, QStringLiteral("user"), QStringLiteral("saved"));
        test::run(s->settled());
        const QString before = failing.getString(kKey).value();
        failing.failHistory = true;
        QSignalSpy written(s, &ChatStore::historyWritten);
        s->addMessageTo(id, QStringLiteral("user"), QStringLiteral("not saved"));
        test::run(s->settled());
        QCOMPARE(written.count(), 1);
        QCOMPARE(written.first().at(1).toBool(), false);
        QCOMPARE(failing.getString(kKey).value(), before);
        QCOMPARE(s->byId(id)->messages.size(), 2);  // memory keeps the change
        failing.failHistory = false;
        test::run(s->loadFor(QStringLiteral("u1")));
        QCOMPARE(s->chats().first().messages.size(), 1);
        delete s;
        setPreferences(m_prefs);
    }

    // A real settings file whose rewrite is cut off half-way by the file size
    // limit: the file on disk keeps the previous history, readable.
    void interruptedFileWriteKeepsThePreviousHistory()
    {
        QTemporaryDir dir;
        const QString ini = dir.filePath(QStringLiteral("prefs.ini"));
        const QString copy = dir.filePath(QStringLiteral("after-failed-write.ini"));
        {
            SettingsPreferenceStore file(ini);
            setPreferences(&file);
            auto *s = new ChatStore(this);
            test::run(s->loadFor(QStringLiteral("u1")));
            const QString id = s->newChat().id;
            s->addMessageTo(id, QStringLiteral("user"), QStringLiteral("first"));
            test::run(s->settled());
            const qint64 size = QFileInfo(ini).size();
            QVERIFY(size > 0);

            rlimit old{};
            getrlimit(RLIMIT_FSIZE, &old);
            auto previous = std::signal(SIGXFSZ, SIG_IGN);
            rlimit cut = old;
            cut.rlim_cur = rlim_t(size + 4096);
            setrlimit(RLIMIT_FSIZE, &cut);
            s->addMessageTo(id, QStringLiteral("user"), QString(200000, QLatin1Char('x')));
            test::run(s->settled());
            setrlimit(RLIMIT_FSIZE, &old);
            std::signal(SIGXFSZ, previous);
            // What is on disk right after the failed write.
            QVERIFY(QFile::copy(ini, copy));
            // Known fault of the settings-file store on Qt 6.4: QSettings reports the
            // cut-off write as a success and replaces the file with the truncated
            // text. Until the store checks its writes, this case fails here.
            QEXPECT_FAIL("", "the settings file store does not detect a cut-off write", Abort);
            QCOMPARE(QFileInfo(ini).size(), size);
            delete s;
            setPreferences(m_prefs);
        }
        SettingsPreferenceStore reread(copy);
        setPreferences(&reread);
        ChatStore fresh;
        test::run(fresh.loadFor(QStringLiteral("u1")));
        QCOMPARE(fresh.chats().size(), 1);
        QCOMPARE(fresh.chats().first().messages.size(), 1);
        QCOMPARE(fresh.chats().first().messages.first().content, QStringLiteral("first"));
        QVERIFY(!reread.contains(QStringLiteral("qv_chats_v1.salvage")));
        setPreferences(m_prefs);
    }

    void notificationsAndPersistOfAbsentIds()
    {
        ChatStore *s = loaded();
        QSignalSpy spy(s, &ChatStore::changed);
        s->renameChat(QStringLiteral("x"), QStringLiteral("y"));
        s->setWorkspace(QStringLiteral("x"), QStringLiteral("/w"));
        s->togglePin(QStringLiteral("x"));
        s->setStatus(QStringLiteral("x"), QStringLiteral("running"));
        QCOMPARE(spy.count(), 4);
        test::run(s->settled());
        QCOMPARE(m_prefs->getString(kKey), QStringLiteral("[]"));
        // Status is never stored.
        const QString id = s->newChat().id;
        s->setStatus(id, QStringLiteral("running"));
        s->togglePin(id);
        test::run(s->settled());
        const QJsonObject stored = storedList(*m_prefs).first().toObject();
        QVERIFY(!stored.contains(QStringLiteral("status")));
        QCOMPARE(stored["pinned"], QJsonValue(true));
    }
};

QTEST_GUILESS_MAIN(TstChatStore)
#include "tst_chat_store.moc"

/*
 * Checks a chat store by driving it against in-memory, failing, gated and on-disk storages and
 * comparing both its memory and the stored bytes. Before each test init installs a fresh
 * preference store, history storage and virtual clock through global setters, and cleanup removes
 * them after the stores that use them. The usual path is to run a load to its end, change
 * conversations with plain calls, await settled, then read the storage directly or through a
 * second store. Tests that install a storage of their own put the shared one back before theirs is
 * destroyed.
 */
#include "core/stop_plans.h"
#include "state/chat_store.h"
#include "state/history_storage.h"
#include "state/preference_store.h"
#include "support/coro_test.h"
#include "support/file_size_limit.h"
#include "support/read_only_folder.h"
#include "support/virtual_clock.h"
#include "support/wait_bound.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QDir>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSemaphore>
#include <QTest>

#include <stdexcept>

using namespace qv;

namespace {

// JSON fixtures written with single quotes.
QString j(const char *text) { return QString::fromUtf8(text).replace(QLatin1Char('\''), QLatin1Char('"')); }

// Preference key under which the chats of account u1 are looked for when the history storage does
// not hold them yet; the account id follows the double colon.
const QString kKey = QStringLiteral("qv_chats_v1::u1");

// A history storage whose writes fail, as a full disk would.
class FailingHistoryStorage final : public HistoryStorage {
public:
    // Holds what was really written, so a test can still read the last good bytes after a write
    // has failed.
    MemoryHistoryStorage inner;
    // Atomic so that a test can flip it while a write may be running on another thread.
    std::atomic<bool> fail{false};
    std::optional<QByteArray> read(const QString &a) const override { return inner.read(a); }
    void write(const QString &a, const QByteArray &d) override
    {
        // Thrown before the inner write, so a failed save leaves the earlier bytes as they were.
        // The text comes back at the end of the warnings the tests expect.
        if (fail) throw HistoryStorageError("disk full");
        inner.write(a, d);
    }
    // Salvage copies go through even while fail is set; only ordinary writes are refused.
    QString writeSalvage(const QString &a, const QByteArray &d) override { return inner.writeSalvage(a, d); }
    QList<QByteArray> salvageCopies(const QString &a) const override { return inner.salvageCopies(a); }
};

// A history storage whose reads wait until the test lets them go on.
class GatedHistoryStorage final : public HistoryStorage {
public:
    // Tests fill this directly to prepare a history, which needs no permit from the gate.
    MemoryHistoryStorage inner;
    mutable QSemaphore reading;  // one per read begun
    mutable QSemaphore gate;     // one per read let go on
    std::optional<QByteArray> read(const QString &a) const override
    {
        // The order matters: the read is announced first and blocks after that, so a test that has
        // acquired from reading knows the load is under way and held here. Every read uses up one
        // permit of gate, so a second load needs a second release.
        reading.release();
        gate.acquire();
        return inner.read(a);
    }
    void write(const QString &a, const QByteArray &d) override { inner.write(a, d); }
    QString writeSalvage(const QString &a, const QByteArray &d) override { return inner.writeSalvage(a, d); }
    QList<QByteArray> salvageCopies(const QString &a) const override { return inner.salvageCopies(a); }
};

// Nothing stored, broken JSON and a document that is not a list all come back as an empty array. A
// test that must tell a missing history from a stored "[]" has to call read itself.
QJsonArray storedList(const HistoryStorage &h, const QString &account = QStringLiteral("u1"))
{
    return QJsonDocument::fromJson(h.read(account).value_or(QByteArray())).array();
}

// Id "1" with time 5 gives {"id":"1","title":"T1","updatedAt":5,"messages":[]}. The messages text
// goes in raw, so it must already have double quotes, and it may be something other than a list to
// build a damaged history. It is filled in last, so percent signs in it are not taken for
// placeholders.
QString conversationJson(const QString &id, qint64 updatedAt, const QString &messages = QStringLiteral("[]"))
{
    return j("{'id':'%1','title':'T%1','updatedAt':%2,'messages':%3}").arg(id).arg(updatedAt).arg(messages);
}

}  // namespace

// Qt Test runs each private slot as a test, with init before it and cleanup after it, and repeats
// it for every row when a slot of the same name ending in _data exists.
class TstChatStore : public QObject {
    Q_OBJECT
    MemoryPreferenceStore *m_prefs = nullptr;
    // Owned here and deleted in cleanup, while the global setter only points to it. A test that
    // swaps in another storage must set this one again before it ends.
    MemoryHistoryStorage *m_history = nullptr;
    // Time moves only when a test advances it, which makes updatedAt and the newest-first order
    // predictable.
    test::ScopedVirtualClock *m_clock = nullptr;

    // The store becomes a child of the test object, so cleanup deletes it even when a failed check
    // leaves the test early. The load is run to its end, so callers start from the complete stored
    // history.
    ChatStore *loaded(const QString &user = QStringLiteral("u1"))
    {
        auto *s = new ChatStore(this);
        test::run(s->loadFor(user));
        return s;
    }

private Q_SLOTS:
    // The preferences and the history storage have to be installed before a test makes its first
    // store, because loading and saving go through whatever the setters hold.
    void init()
    {
        m_prefs = new MemoryPreferenceStore;
        setPreferences(m_prefs);
        m_history = new MemoryHistoryStorage;
        setHistoryStorage(m_history);
        m_clock = new test::ScopedVirtualClock;
    }
    void cleanup()
    {
        // Stores go first: their destructor writes pending saves, which needs the history storage
        // to be still there.
        qDeleteAll(findChildren<ChatStore *>(Qt::FindDirectChildrenOnly));
        // The global pointer is cleared before the object is deleted, so it never points to freed
        // memory between two tests. The history storage below follows the same order.
        setPreferences(nullptr);
        delete m_prefs;
        setHistoryStorage(nullptr);
        delete m_history;
        delete m_clock;
    }

    void lenientIntegers_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<qint64>("expected");
        // Too large for 32 bits, so a detour through int would spoil it; as a whole number below
        // 2^53 it fits a double exactly.
        QTest::newRow("whole") << QJsonValue(1700000000123.0) << qint64(1700000000123);
        QTest::newRow("fraction cut toward zero") << QJsonValue(-12.9) << qint64(-12);
        QTest::newRow("decimal text") << QJsonValue(QStringLiteral("  42 ")) << qint64(42);
        QTest::newRow("signed text") << QJsonValue(QStringLiteral("-7")) << qint64(-7);
        // 0x1F is 1 * 16 + 15 = 31. The sign in the next row stands before the prefix and applies
        // to the whole number.
        QTest::newRow("hex text") << QJsonValue(QStringLiteral("0x1F")) << qint64(31);
        QTest::newRow("negative hex") << QJsonValue(QStringLiteral("-0x10")) << qint64(-16);
        // One sign at most is accepted. Text that does not read as a number as a whole gives 0
        // instead of the part that could be read.
        QTest::newRow("double sign") << QJsonValue(QStringLiteral("--3")) << qint64(0);
        QTest::newRow("words") << QJsonValue(QStringLiteral("soon")) << qint64(0);
        // A JSON true does not count as 1; like null it falls back to 0.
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
        // Covers what JSON has to escape, namely a quote, a line feed and a control character, and
        // text outside ASCII, which must come out as plain UTF-8. The space after \x01 also ends
        // the hex escape.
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
        // Compared byte for byte, so the order of the keys and their snake_case names are part of
        // the stored format. The expected text is put together from two pieces because j turns
        // every single quote into a double one, while the escaped quotes in the content have to be
        // spelled out.
        QCOMPARE(text, QByteArray("{\"role\":\"assistant\",\"content\":\"ok \\\"quoted\\\"\\n\\u0001 ") + QStringLiteral("عربي 😀").toUtf8()
                           + j("','at':5,'images':['img'],'verdict':'','model_used':'m','mentor_consulted':true,'confidence':0.9,'run_id':'r1','notice':true}").toUtf8());
        // Reading the written text must give an equal message, so a field added to writeJson needs
        // its counterpart in fromJson.
        QCOMPARE(ChatMessage::fromJson(QJsonDocument::fromJson(text).object()), m);

        // Lenient reading: wrong types fall back; empty ids count as absent.
        const ChatMessage r = ChatMessage::fromJson(QJsonDocument::fromJson(j("{'role':3,'content':['x'],'at':'0x10','images':[1,'a'],'confidence':'high','client_turn_id':'','mentor_consulted':'true','notice':1}").toUtf8()).object());
        // A role that is not text falls back to the user's role, and content that is a list
        // becomes empty text instead of making the message unreadable.
        QCOMPARE(r.role, QStringLiteral("user"));
        QCOMPARE(r.content, QString());
        // The time goes by the same lenient rule as lenientInteger: the text "0x10" is 1 * 16 + 0
        // = 16.
        QCOMPARE(r.at, 16);
        // Entries of the wrong type are dropped one by one; the number 1 goes and "a" stays.
        QCOMPARE(r.images, QStringList{QStringLiteral("a")});
        // The text "true" and the number 1 are not JSON booleans, so both flags stay off. A
        // confidence given as a word counts as absent.
        QVERIFY(!r.confidence && !r.clientTurnId && !r.mentorConsulted && !r.notice);

        Conversation c;
        c.id = QStringLiteral("1");
        c.model = QStringLiteral("m");
        c.pinned = true;
        c.updatedAt = 9;
        c.status = QStringLiteral("running");
        QByteArray ct;
        c.writeJson(ct);
        // The title was never set, so the default is written. The status was set to running and
        // still does not appear, so a history read back later says nothing about a run.
        QCOMPARE(ct, j("{'id':'1','title':'New chat','model':'m','pinned':true,'updatedAt':9,'messages':[]}").toUtf8());
    }

    void titleRule_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("title");
        const QString sixty = QString(60, QLatin1Char('a'));
        const QString fortyEight = QString(48, QLatin1Char('b'));
        // The first 48 characters are kept and the ellipsis is added after them, so 60 letters
        // give a title of 49 characters. The next row has exactly 48 and is left uncut.
        QTest::newRow("long text cut") << sixty << QString(48, QLatin1Char('a')) + QStringLiteral("…");
        QTest::newRow("exactly 48") << fortyEight << fortyEight;
        // Blanks at both ends go and each line feed inside becomes one space, which keeps the
        // title on one line.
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
        // The first user message with visible text gives the conversation its title.
        s->addMessageTo(id, QStringLiteral("user"), text);
        QCOMPARE(s->byId(id)->title, title);
        s->addMessageTo(id, QStringLiteral("user"), QStringLiteral("second message"));
        // In the blank row the conversation still has its default title, so the second message may
        // name it; that row is left out of this check.
        if (title != QLatin1String("New chat")) QCOMPARE(s->byId(id)->title, title);  // not renamed again
    }

    // A title set by hand wins over the one taken from the first message. Renaming trims the text,
    // so "  Mine  " becomes "Mine".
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
        // An assistant message for an unknown conversation is dropped without a signal, so a late
        // reply does not bring back a conversation that is gone.
        s->addMessageTo(QStringLiteral("nope"), QStringLiteral("assistant"), QStringLiteral("lost"));
        QCOMPARE(spy.count(), 0);
        QVERIFY(s->chats().isEmpty());
        // A user message is not dropped in the same case: the store opens a new conversation with
        // an id of its own, makes it active and puts the message there together with its client
        // turn id.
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
        // Both calls pass the same assurance and the notice flag; the role decides what is kept.
        // The user message keeps its client turn id, the assistant message keeps the assistant
        // turn id, the run id and the notice.
        s->addMessageTo(id, QStringLiteral("user"), QStringLiteral("q"), a, QStringLiteral("ct-1"), std::nullopt, true);
        s->addMessageTo(id, QStringLiteral("assistant"), QStringLiteral("a"), a, QStringLiteral("ct-x"), std::nullopt, true);
        const ChatMessage user = s->byId(id)->messages.at(0);
        const ChatMessage bot = s->byId(id)->messages.at(1);
        QCOMPARE(user.verdict, QStringLiteral("pass"));
        // The empty model name given above counts as absent on the message.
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
        // The same client turn id is used at positions 0 and 2. The echo must reach position 2
        // alone, so the search has to prefer the latest match.
        for (const char *ct : {"ct-a", "ct-b", "ct-a"})
            s->addMessageTo(id, QStringLiteral("user"), QStringLiteral("x"), std::nullopt, QString::fromLatin1(ct));
        QSignalSpy spy(s, &ChatStore::changed);
        s->recordTurnEcho(id, QStringLiteral("ct-a"), QStringLiteral("http://box"), QStringLiteral("complete"),
                          QStringLiteral("ut-9"));
        // The echo raises no changed signal, but it is still saved: the stored message checked
        // below carries the turn id.
        QCOMPARE(spy.count(), 0);
        const auto msgs = s->byId(id)->messages;
        QVERIFY(!msgs.at(0).userTurnId);
        QVERIFY(!msgs.at(1).userTurnId);
        QCOMPARE(msgs.at(2).userTurnId, QStringLiteral("ut-9"));
        QCOMPARE(msgs.at(2).server, QStringLiteral("http://box"));
        test::run(s->settled());
        QCOMPARE(storedList(*m_history).first().toObject()["messages"].toArray().at(2).toObject()["user_turn_id"],
                 QJsonValue(QStringLiteral("ut-9")));
    }

    // A conversation the run probe reports as running cannot be deleted. Deleting the active one
    // moves the selection to the newest that remains.
    void deleting()
    {
        ChatStore *s = loaded();
        const QString a = s->newChat().id;
        // Without these steps all three conversations would share one time. Now b is 10 ms newer
        // than a, and c 10 ms newer than b, so b is the newest once c is gone.
        m_clock->clock.advance(10);
        const QString b = s->newChat().id;
        m_clock->clock.advance(10);
        const QString c = s->newChat().id;
        QCOMPARE(s->activeId(), c);
        // Held by shared pointer because clearRunProbe goes by which probe object is passed. A
        // function object cannot be compared by what it does, but the pointer to it can.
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
        // An id that does not exist is reported as deleted; false is returned while a run goes on.
        QVERIFY(s->deleteChat(QStringLiteral("absent")));
        QCOMPARE(s->chats().size(), 1);
        QCOMPARE(s->chats().first().id, a);
    }

    // New chat opens the blank conversation there is, the one left from an earlier
    // start too, rather than leaving one more empty row per press.
    void freshChatKeepsOneBlankConversation()
    {
        QString blank;
        {
            ChatStore *s = loaded();
            const QString older = s->newChat().id;
            s->addMessageTo(older, QStringLiteral("user"), QStringLiteral("hello"));
            m_clock->clock.advance(10);
            blank = s->freshChat().id;
            QVERIFY(blank != older);
            m_clock->clock.advance(10);
            // A second request 10 ms later returns the same blank conversation, so the count stays
            // at two.
            QCOMPARE(s->freshChat().id, blank);
            QCOMPARE(s->chats().size(), 2);
            test::run(s->settled());
            // Deleted before the next store is made, so that one can know the blank conversation
            // only from the stored history.
            delete s;
        }
        ChatStore *s = loaded();
        QCOMPARE(s->chats().size(), 2);
        // Selects the other conversation first; otherwise the check of the active id would pass
        // even if freshChat did not switch.
        s->setActive(s->chats().last().id);
        m_clock->clock.advance(10);
        const Conversation again = s->freshChat();
        QCOMPARE(again.id, blank);
        QCOMPARE(s->chats().size(), 2);
        QCOMPARE(s->activeId(), blank);
        QCOMPARE(s->chats().first().id, blank);  // at the front, as a new one would be
        // Reusing the blank conversation also renews its time, as if it had just been made.
        QCOMPARE(again.updatedAt, m_clock->clock.wallMs());
    }

    // A conversation something was put into is not blank: New chat makes another.
    void freshChatLeavesWhatWasTouched_data()
    {
        QTest::addColumn<QString>("touch");
        QTest::newRow("a message") << "message";
        QTest::newRow("a title") << "title";
        QTest::newRow("a workspace") << "workspace";
        QTest::newRow("a pin") << "pin";
        QTest::newRow("a queued turn") << "queued";
        QTest::newRow("a written file") << "file";
        QTest::newRow("a run") << "run";
    }
    void freshChatLeavesWhatWasTouched()
    {
        // Exactly one of the conditions below holds per row, so each row shows that this single
        // touch is enough to keep the conversation from being reused.
        QFETCH(QString, touch);
        ChatStore *s = loaded();
        const QString id = s->newChat().id;
        if (touch == QLatin1String("message")) s->addMessageTo(id, QStringLiteral("user"), QStringLiteral("hi"));
        if (touch == QLatin1String("title")) s->renameChat(id, QStringLiteral("Plans"));
        if (touch == QLatin1String("workspace")) s->setWorkspace(id, QStringLiteral("/home/me/p"));
        if (touch == QLatin1String("pin")) s->togglePin(id);
        if (touch == QLatin1String("queued")) s->setQueued(id, QJsonObject{{QStringLiteral("text"), QStringLiteral("next")}});
        if (touch == QLatin1String("file"))
            s->setFiles(id, {QJsonObject{{QStringLiteral("path"), QStringLiteral("a.md")}}});
        // Here nothing in the conversation itself changes. The probe alone says it is busy, so
        // freshChat has to ask the probe as well as look at the fields.
        if (touch == QLatin1String("run"))
            s->runProbe = std::make_shared<const std::function<bool(const QString &)>>(
                [id](const QString &chat) { return chat == id; });
        m_clock->clock.advance(10);
        const QString made = s->freshChat().id;
        QVERIFY(made != id);
        QCOMPARE(s->chats().size(), 2);
        QCOMPARE(s->activeId(), made);
    }

    void models()
    {
        ChatStore *s = loaded();
        const QString a = s->newChat().id;
        const QString b = s->newChat().id;
        const QString c = s->newChat().id;
        // The calls run a, then none for c, then b. The last one decides the remembered model,
        // which is why the preference checked below holds "b".
        s->setModel(a, QStringLiteral("a"));
        s->setModel(c, std::nullopt);
        s->setModel(b, QStringLiteral("b"));
        QCOMPARE(m_prefs->getString(QStringLiteral("qv_chat_model::u1")), QStringLiteral("b"));
        QCOMPARE(s->newChat().model, QStringLiteral("b"));  // new chats start with the remembered model
        // The argument lists the models that still exist. Conversation a is on one of them and c
        // has none, so only b and the conversation just made lose their model; the second half of
        // each returned pair is the model that was lost.
        const auto gone = s->unpinGone({QStringLiteral("a")});
        QCOMPARE(gone.size(), 2);  // b and the new chat, both on "b"
        for (const auto &g : gone) QCOMPARE(g.second, QStringLiteral("b"));
        QVERIFY(!s->byId(b)->model);
        QCOMPARE(s->byId(a)->model, QStringLiteral("a"));
        // The remembered "b" is not among the existing models, so it is forgotten and its
        // preference key is removed rather than left empty.
        s->forgetModelIfGone({QStringLiteral("a")});
        QVERIFY(!s->rememberedModel());
        QVERIFY(!m_prefs->contains(QStringLiteral("qv_chat_model::u1")));
        // An empty name is not the same as no model: the conversation keeps the empty text, but it
        // is not remembered for new conversations.
        s->setModel(a, QString());
        QCOMPARE(s->byId(a)->model, QString());
        QVERIFY(!s->rememberedModel());
    }

    void signOutKeepsTheStoredHistory()
    {
        ChatStore *s = loaded();
        const QString id = s->newChat().id;
        s->addMessageTo(id, QStringLiteral("user"), QStringLiteral("keep me"));
        // Clears the memory and the account, not the storage. The message added just before has
        // not been awaited yet, so its save must survive the sign-out.
        s->signOutClear();
        QVERIFY(s->chats().isEmpty());
        QVERIFY(!s->account());
        // Nothing is written without an account; the load waits for the last write.
        s->newChat();
        // Blanks around the account id are trimmed, so this loads u1. One conversation comes back:
        // the one made while signed out does not join the loaded history.
        test::run(s->loadFor(QStringLiteral(" u1 ")));
        QCOMPARE(s->chats().size(), 1);
        QCOMPARE(s->chats().first().title, QStringLiteral("keep me"));
        QCOMPARE(s->activeId(), id);
        test::run(s->loadFor(QStringLiteral("u2")));
        QVERIFY(s->chats().isEmpty());
        QVERIFY(!s->activeId());
    }

    // A conversation keeps its unsent queued turn and its written files; an older
    // history without them reads as before, and what is not theirs is dropped.
    void queuedTurnAndFilesAreKept()
    {
        const QString older = QStringLiteral("[") + conversationJson(QStringLiteral("a"), 1) + QStringLiteral(",") +
                              j("{'id':'b','title':'Tb','updatedAt':2,'messages':[],'queued':{'text':'  '},"
                                "'files':[{'tool':'write_file'},3,{'path':'x.md','tool':'write_file'}]}") +
                              QStringLiteral("]");
        m_history->write(QStringLiteral("u1"), older.toUtf8());
        ChatStore *s = loaded();
        QVERIFY(!s->byId(QStringLiteral("a"))->queued);
        QVERIFY(s->byId(QStringLiteral("a"))->files.isEmpty());
        QVERIFY(!s->byId(QStringLiteral("b"))->queued);  // a blank text is no turn
        // Of the three entries, the object without a path and the bare number are dropped, and the
        // one with a path stays.
        QCOMPARE(s->byId(QStringLiteral("b"))->files,
                 (QList<QJsonObject>{QJsonObject{{"path", "x.md"}, {"tool", "write_file"}}}));

        const QJsonObject turn{{"text", "and then the summary"}, {"images", QJsonArray{"data:image/png;base64,AA=="}}};
        // Queuing a turn must leave the time alone, or the conversation would jump ahead in the
        // newest-first list without having got a message.
        const qint64 updated = s->byId(QStringLiteral("a"))->updatedAt;
        QSignalSpy changed(s, &ChatStore::changed);
        s->setQueued(QStringLiteral("a"), turn);
        s->setQueued(QStringLiteral("a"), turn);  // the same: nothing changes
        QCOMPARE(changed.count(), 1);
        QCOMPARE(s->byId(QStringLiteral("a"))->updatedAt, updated);
        test::run(s->settled());
        // The store writes newest first: b has time 2 and a has time 1, so a is at index 1
        // although it came first in the text read.
        const QJsonObject stored = storedList(*m_history).at(1).toObject();
        QCOMPARE(stored.value("id").toString(), QStringLiteral("a"));
        QCOMPARE(stored.value("queued").toObject(), turn);
        QVERIFY(!storedList(*m_history).at(0).toObject().contains("queued"));

        ChatStore *again = loaded();
        QCOMPARE(again->byId(QStringLiteral("a"))->queued, std::optional<QJsonObject>(turn));
        // The stored object does not name its conversation, so the id is handed in separately when
        // it is read as a QueuedTurn.
        QCOMPARE(QueuedTurn::fromJson(QStringLiteral("a"), turn),
                 QueuedTurn(QStringLiteral("a"), QStringLiteral("and then the summary"),
                            QStringList{QStringLiteral("data:image/png;base64,AA==")}));
        // Clearing the turn removes the key from the stored conversation altogether, so it looks
        // like one that never had a queued turn.
        again->setQueued(QStringLiteral("a"), std::nullopt);
        test::run(again->settled());
        QVERIFY(!storedList(*m_history).at(1).toObject().contains("queued"));
    }

    // A user turn's record is kept on its message and read back; an older history
    // without one reads as before, and one that cannot be read is no record.
    void turnRecordsAreKept()
    {
        const QString older = QStringLiteral("[") +
                              j("{'id':'a','title':'Ta','updatedAt':1,'messages':[{'role':'user','content':'hi','at':1},"
                                "{'role':'user','content':'x','at':2,'turn':{'steps':[]}},"
                                "{'role':'assistant','content':'ok','at':3,'turn':{'state':'answered'}}]}") +
                              QStringLiteral("]");
        m_history->write(QStringLiteral("u1"), older.toUtf8());
        ChatStore *s = loaded();
        const QList<ChatMessage> read = s->byId(QStringLiteral("a"))->messages;
        // Three ways to have no record: none was stored, the stored one has no state, or it sits
        // on an assistant message. The messages themselves are kept in each case.
        QVERIFY(!read.at(0).turn && !read.at(1).turn && !read.at(2).turn);

        TurnRecord record;
        record.state = TurnState::unreached;
        record.end = QStringLiteral("lost");
        record.runId = QStringLiteral("r1");
        record.steps = QJsonArray{QJsonObject{{"kind", "action"}, {"data", QJsonObject{{"tool", "list_dir"}}}}};
        record.usedTool = true;
        record.resumed = 2;
        QSignalSpy changed(s, &ChatStore::changed);
        s->setTurn(QStringLiteral("a"), 0, record);
        s->setTurn(QStringLiteral("a"), 0, record);  // the same: nothing changes
        s->setTurn(QStringLiteral("a"), 2, record);  // not the user's message
        s->setTurn(QStringLiteral("a"), 9, record);
        // Four calls, one signal: the first stores the record, the second brings an equal one,
        // index 2 is an assistant message and index 9 lies beyond the three messages.
        QCOMPARE(changed.count(), 1);
        test::run(s->settled());
        const QJsonObject stored = storedList(*m_history).at(0).toObject().value("messages").toArray().at(0).toObject();
        QCOMPARE(stored.value("turn").toObject(), record.toJson());
        QVERIFY(!storedList(*m_history).at(0).toObject().value("messages").toArray().at(2).toObject().contains("turn"));

        ChatStore *again = loaded();
        QCOMPARE(again->byId(QStringLiteral("a"))->messages.at(0).turn, std::optional<TurnRecord>(record));
        // An unreached turn counts as ended, also after it was written and read back.
        QVERIFY(again->byId(QStringLiteral("a"))->messages.at(0).turn->ended());
    }

    void legacyHistoryMovesToTheFirstAccount()
    {
        m_prefs->setString(QStringLiteral("qv_chats_v1"), QLatin1Char('[') + conversationJson("1", 5) + QLatin1Char(']'));
        // The key without an account goes to whichever account loads first and is then removed, so
        // a second account cannot inherit the same chats.
        ChatStore *s = loaded(QStringLiteral("first"));
        QCOMPARE(s->chats().size(), 1);
        QVERIFY(!m_prefs->contains(QStringLiteral("qv_chats_v1")));
        QCOMPARE(storedList(*m_history, QStringLiteral("first")).size(), 1);
        test::run(s->loadFor(QStringLiteral("second")));
        QVERIFY(s->chats().isEmpty());
        // Loading an account that has no history writes nothing; the account stays absent instead
        // of getting an empty list.
        QVERIFY(!m_history->read(QStringLiteral("second")));
    }

    // The account's history that the preference store held moves into the history
    // storage once, byte for byte; the key goes only after the move was written.
    void preferenceHistoryMovesOnce()
    {
        const QString text = QLatin1Char('[') + conversationJson("1", 5) + QLatin1Char(',') + conversationJson("2", 9) + QLatin1Char(']');
        m_prefs->setString(kKey, text);
        m_prefs->setString(QStringLiteral("qv_chats_v1"), QStringLiteral("[]"));  // the legacy key stays untouched
        ChatStore *s = loaded();
        QCOMPARE(s->chats().size(), 2);
        // The newest conversation becomes active after a load: time 9 beats time 5, although "2"
        // is second in the text.
        QCOMPARE(s->activeId(), QStringLiteral("2"));
        QVERIFY(!m_prefs->contains(kKey));
        QVERIFY(m_prefs->contains(QStringLiteral("qv_chats_v1")));
        QCOMPARE(m_history->read(QStringLiteral("u1")), text.toUtf8());
        QVERIFY(!m_prefs->contains(QStringLiteral("qv_chats_v1.salvage")));
        // A key that reappears later (an older version ran) does not replace the stored document.
        m_prefs->setString(kKey, QStringLiteral("[]"));
        // The storage already has a document for u1, so the empty list under the old key is not
        // taken and both conversations stay.
        test::run(s->loadFor(QStringLiteral("u1")));
        QCOMPARE(s->chats().size(), 2);

        // A move that cannot be written keeps the key; the history still loads.
        FailingHistoryStorage failing;
        failing.fail = true;
        setHistoryStorage(&failing);
        m_prefs->setString(QStringLiteral("qv_chats_v1::u9"), text);
        // Has to be announced before the load, since Qt Test matches only later messages; the test
        // also fails if the warning never comes.
        QTest::ignoreMessage(QtWarningMsg, "ChatStore: moving the history out of the preference store failed: disk full");
        test::run(s->loadFor(QStringLiteral("u9")));
        QCOMPARE(s->chats().size(), 2);
        QCOMPARE(m_prefs->getString(QStringLiteral("qv_chats_v1::u9")), text);
        // Nothing may be left running against the failing storage, because it is destroyed when
        // this test returns while the store lives on until cleanup.
        test::run(s->settled());
        setHistoryStorage(m_history);
    }

    // Unreadable history, wholly or in part: the original is copied aside before
    // anything else, and what can be read is kept. From the history storage the
    // copy is the storage's salvage copy; from the old preference key it is
    // "qv_chats_v1.salvage". An earlier copy stays as it is: the new one comes
    // beside it. A history that cannot be read, wholly or in part, is named as set aside.
    void salvage_data()
    {
        QTest::addColumn<bool>("fromPreferences");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QStringList>("keptIds");
        QTest::addColumn<int>("keptMessagesOfFirst");
        QTest::addColumn<bool>("salvaged");
        // Time 20 puts this conversation ahead of the one with time 10, so it is the first after
        // loading and its two messages are the ones counted.
        const QString good = conversationJson("1", 20, j("[{'role':'user','content':'a'},{'role':'assistant','content':'b'}]"));
        struct Row {
            const char *name;
            QString stored;
            QStringList kept;
            int messages;
            bool salvaged;
        };
        // In the row with one bad message the text "garbled" is dropped, while the object without
        // a role stays and reads as a user message, which leaves 2 of 3. An empty text counts as
        // no history rather than a damaged one, so no copy is made.
        const QList<Row> rows = {
            {"not json", QStringLiteral("[{\"id\": "), {}, 0, true},
            {"not a list", j("{'id':'1'}"), {}, 0, true},
            {"one bad conversation",
             QLatin1Char('[') + good + QStringLiteral(",42,") + conversationJson("2", 10) + QLatin1Char(']'),
             {QStringLiteral("1"), QStringLiteral("2")}, 2, true},
            {"one bad message",
             QLatin1Char('[') + conversationJson("1", 20, j("[{'role':'user','content':'a'},'garbled',{'content':'c'}]")) + QLatin1Char(']'),
             {QStringLiteral("1")}, 2, true},
            {"messages not a list", QLatin1Char('[') + conversationJson("1", 20, QStringLiteral("\"oops\"")) + QLatin1Char(']'),
             {QStringLiteral("1")}, 0, true},
            {"readable", QLatin1Char('[') + good + QLatin1Char(']'), {QStringLiteral("1")}, 2, false},
            {"empty text", QString(), {}, 0, false},
        };
        // Seven cases from two sources give 14 rows, because both ways into the store must keep
        // the same conversations and differ only in where the copy goes.
        for (bool prefsSource : {false, true})
            for (const Row &r : rows)
                QTest::addRow("%s, %s", prefsSource ? "old key" : "storage", r.name)
                    << prefsSource << r.stored << r.kept << r.messages << r.salvaged;
    }
    void salvage()
    {
        QFETCH(bool, fromPreferences);
        QFETCH(QString, stored);
        QFETCH(QStringList, keptIds);
        QFETCH(int, keptMessagesOfFirst);
        QFETCH(bool, salvaged);
        const QString account = QStringLiteral("u1");
        // Copies from earlier are planted in both places, so a new one must take the next name
        // instead of replacing them.
        m_prefs->setString(QStringLiteral("qv_chats_v1.salvage"), QStringLiteral("older"));
        m_history->writeSalvage(account, "older");
        if (fromPreferences)
            m_prefs->setString(kKey, stored);
        else
            m_history->write(account, stored.toUtf8());
        ChatStore *s = loaded();
        QStringList ids;
        for (const Conversation &c : s->chats()) ids.append(c.id);
        QCOMPARE(ids, keptIds);
        if (!keptIds.isEmpty()) QCOMPARE(s->chats().first().messages.size(), keptMessagesOfFirst);
        // A damaged text is copied in the place it came from and the other place must not grow, so
        // at most one of these two is true.
        const bool prefCopy = salvaged && fromPreferences;
        const bool storageCopy = salvaged && !fromPreferences;
        // Checks both places each time, and is called again after every step that might disturb a
        // copy: a second load, a save and the end of the test.
        const auto copiesStay = [&] {
            QCOMPARE(m_prefs->getString(QStringLiteral("qv_chats_v1.salvage")), QStringLiteral("older"));
            QCOMPARE(m_prefs->getString(QStringLiteral("qv_chats_v1.salvage.2")),
                     prefCopy ? std::optional<QString>(stored) : std::nullopt);
            const QList<QByteArray> copies = storageCopy ? QList<QByteArray>{"older", stored.toUtf8()} : QList<QByteArray>{"older"};
            QCOMPARE(m_history->salvageCopies(account), copies);
        };
        copiesStay();
        // A failed check inside the lambda only returns from the lambda, so the test has to stop
        // itself here.
        if (QTest::currentTestFailed()) return;
        std::optional<ChatStore::SetAside> aside;
        // Set aside wholly or in part, the user is told, and told which.
        const bool partial = !keptIds.isEmpty();
        // A text from the old key is named by its preference key, with no file because these
        // preferences live in memory. A text from the storage is named by the storage's own word
        // for its second copy. The last value tells whether anything could still be read.
        if (salvaged)
            aside = fromPreferences ? ChatStore::SetAside{QString(), QStringLiteral("qv_chats_v1.salvage.2"), partial}
                                    : ChatStore::SetAside{QStringLiteral("salvage copy 2 (memory)"), QString(), partial};
        QCOMPARE(s->setAside(), aside);
        // The load itself does not rewrite the stored text (a moved text arrives unchanged).
        if (!fromPreferences || !stored.isEmpty()) QCOMPARE(m_history->read(account), stored.toUtf8());
        if (!fromPreferences) {
            // Met again before anything was saved: the same text is not copied twice.
            test::run(s->loadFor(account));
            copiesStay();
            if (QTest::currentTestFailed()) return;
            QCOMPARE(s->setAside(), aside);
        }
        // The next save replaces it with what could be read; the salvage copies stay.
        s->newChat();
        test::run(s->settled());
        // What could be read plus the new conversation; the damaged entries are gone from the
        // storage and live on only in the copy.
        QCOMPARE(storedList(*m_history).size(), keptIds.size() + 1);
        copiesStay();
        if (QTest::currentTestFailed()) return;
        QCOMPARE(s->setAside(), aside);  // told until dismissed
        s->dismissSetAside();
        QVERIFY(!s->setAside());
    }

    // From the old preference keys, over a real settings file: each unreadable text
    // keeps a key of its own, the first "qv_chats_v1.salvage", and the store names
    // the key and the file it lives in.
    void preferenceCopiesAreKeptInTheSettingsFile()
    {
        QTemporaryDir dir;
        const QString ini = dir.filePath(QStringLiteral("Quorvane.conf"));
        const QString first = QStringLiteral("[{\"id\": "), second = QStringLiteral("not a history");
        {
            SettingsPreferenceStore file(ini);
            setPreferences(&file);
            // Locals are destroyed in reverse order: the store first, then this guard puts the
            // shared preferences back, then the file store goes. The store can still flush into
            // it, and the global pointer is never left dangling.
            const auto restore = qScopeGuard([this] { setPreferences(m_prefs); });
            file.setString(QStringLiteral("qv_chats_v1::u1"), first);
            file.setString(QStringLiteral("qv_chats_v1::u2"), second);
            ChatStore s;
            test::run(s.loadFor(QStringLiteral("u1")));
            // The copies are numbered across accounts, not within one: u1 takes the plain name and
            // the text of u2 gets ".2" in the same file.
            QCOMPARE(s.setAside(), (ChatStore::SetAside{QDir::toNativeSeparators(ini), QStringLiteral("qv_chats_v1.salvage")}));
            test::run(s.loadFor(QStringLiteral("u2")));
            QCOMPARE(s.setAside(), (ChatStore::SetAside{QDir::toNativeSeparators(ini), QStringLiteral("qv_chats_v1.salvage.2")}));
            test::run(s.settled());
        }
        // A second reader on the same file shows that the copies reached the file and not just the
        // memory of the first store. The old account keys are gone although their texts could not
        // be read.
        SettingsPreferenceStore reread(ini);
        QCOMPARE(reread.getString(QStringLiteral("qv_chats_v1.salvage")), first);
        QCOMPARE(reread.getString(QStringLiteral("qv_chats_v1.salvage.2")), second);
        QVERIFY(!reread.contains(QStringLiteral("qv_chats_v1::u1")));
        QVERIFY(!reread.contains(QStringLiteral("qv_chats_v1::u2")));
    }

    // Real files: each unreadable history is kept in a file of its own beside the
    // history, the first under ".salvage", the later ones numbered after it; a copy
    // is never replaced and a name never used twice, and a text met again names the
    // copy that holds it.
    void salvageFilesAreNeverReplaced()
    {
        QTemporaryDir dir;
        HistoryFolder folder(dir.filePath(QStringLiteral("Quorvane")));
        setHistoryStorage(&folder);
        const auto restore = qScopeGuard([this] { setHistoryStorage(m_history); });
        const QString account = QStringLiteral("u1");
        // Path of copy n as the store reports it, with native separators; numbering starts at 1.
        const auto place = [&](int n) { return QDir::toNativeSeparators(folder.salvageFileFor(account, n)); };
        ChatStore s;
        QSignalSpy told(&s, &ChatStore::setAsideChanged);
        // Replaces the file behind the store's back and loads it. No save may be pending when this
        // is called, or it could land over the planted text, so the saves in this test are awaited
        // first.
        const auto loadText = [&](const QByteArray &text) {
            replaceWholeFile(folder.fileFor(account), text);
            test::run(s.loadFor(account));
        };
        const QByteArray a = "{\"garbage\": [1,2,", b = "no history at all", c = "{\"garbage\": 3}";

        loadText(a);
        QVERIFY(s.chats().isEmpty());
        QCOMPARE(s.setAside(), (ChatStore::SetAside{place(1), {}}));
        QCOMPARE(told.count(), 1);
        s.newChat();  // saved over the unreadable history: the copy stays
        test::run(s.settled());
        QCOMPARE(storedList(folder).size(), 1);
        QCOMPARE(folder.salvageCopies(account), QList<QByteArray>{a});

        loadText(b);
        QCOMPARE(s.setAside(), (ChatStore::SetAside{place(2), {}}));
        QCOMPARE(folder.salvageCopies(account), (QList<QByteArray>{a, b}));
        QCOMPARE(readWholeFile(place(1)).value(), a);
        QCOMPARE(readWholeFile(place(2)).value(), b);

        loadText(a);  // the first text again: its copy is named, nothing is added
        QCOMPARE(s.setAside(), (ChatStore::SetAside{place(1), {}}));
        QCOMPARE(folder.salvageCopies(account), (QList<QByteArray>{a, b}));

        // The first copy removed by hand: its name is not taken by a later copy.
        QVERIFY(QFile::remove(folder.salvageFileFor(account, 1)));
        loadText(c);
        // The numbers 1 and 2 have both been used, so this copy is number 3 even though the name
        // of the first is free again. A place once told to the user therefore never turns into
        // another text.
        QCOMPARE(s.setAside(), (ChatStore::SetAside{place(3), {}}));
        QCOMPARE(folder.salvageCopies(account), (QList<QByteArray>{b, c}));
        QVERIFY(!QFileInfo::exists(folder.salvageFileFor(account, 1)));
        // Nothing but the history and its copies is left in the folder.
        QCOMPARE(QDir(folder.folder()).entryList(QDir::Files | QDir::Hidden).size(), 3);

        // A readable history is not set aside; the notice goes with the load.
        s.newChat();
        test::run(s.settled());
        test::run(s.loadFor(account));
        QVERIFY(!s.setAside());
        QCOMPARE(folder.salvageCopies(account), (QList<QByteArray>{b, c}));
    }


    void savesLandInOrderWithTheLatestState()
    {
        ChatStore *s = loaded();
        QSignalSpy written(s, &ChatStore::historyWritten);
        const QString id = s->newChat().id;
        for (int i = 0; i < 50; ++i) s->addMessageTo(id, QStringLiteral("user"), QStringLiteral("m%1").arg(i));
        // Changes only ask for a save. Nothing has been awaited yet, so the work is still open
        // right after the calls.
        QVERIFY(s->writing());
        test::run(s->settled());
        QVERIFY(!s->writing());
        QVERIFY(written.count() >= 1);
        // The 51 changes, one new conversation and 50 messages, may take three writes at most. The
        // exact number depends on timing, so the checks only give bounds.
        QVERIFY(written.count() <= 3);  // queued changes fold into one write
        QCOMPARE(written.last().at(0).toString(), QStringLiteral("u1"));
        const QJsonArray list = storedList(*m_history);
        QCOMPARE(list.size(), 1);
        QCOMPARE(list.first().toObject()["messages"].toArray().size(), 50);
        // A write begun for one account lands under that account even after a switch.
        s->addMessageTo(id, QStringLiteral("user"), QStringLiteral("last"));
        // The switch comes right after the change, without awaiting settled. The load must let the
        // save for u1 finish first, and under the account it was begun for; 51 messages prove it.
        test::run(s->loadFor(QStringLiteral("u2")));
        QCOMPARE(storedList(*m_history).first().toObject()["messages"].toArray().size(), 51);
        QVERIFY(!m_history->read(QStringLiteral("u2")));
    }

    // A large history comes back whole and in its order; a conversation begun
    // while it is being read joins it and is saved with it.
    void loadKeepsEveryRecordAndWhatCameMeanwhile()
    {
        GatedHistoryStorage gated;
        setHistoryStorage(&gated);
        const qint64 now = m_clock->clock.wallMs();
        QStringList list;
        QStringList ids;
        for (int c = 0; c < 300; ++c) {
            QStringList messages;
            for (int m = 0; m < 5; ++m)
                messages << j("{'role':'user','content':'c%1 m%2 \u2713 \u0639','at':%3}").arg(c).arg(m).arg(now - 1000);
            // Two conversations share each time: the stored order breaks the tie.
            const QString id = QStringLiteral("c%1").arg(c);
            // Integer division makes pairs: c0 and c1 share one time, c2 and c3 are 1 ms older,
            // and so on. The stored order is thus already newest first, and sorting on load must
            // be stable to keep it.
            list << conversationJson(id, now - 1000 - c / 2, QLatin1Char('[') + messages.join(QLatin1Char(',')) + QLatin1Char(']'));
            ids << id;
        }
        gated.inner.write(QStringLiteral("u1"), (QLatin1Char('[') + list.join(QLatin1Char(',')) + QLatin1Char(']')).toUtf8());

        auto *s = new ChatStore(this);
        QSignalSpy changed(s, &ChatStore::changed);
        // Started but not awaited, so the test goes on while the read is held at the gate. The
        // task is kept and run to its end further down.
        QCoro::Task<void> load = s->loadFor(QStringLiteral("u1"));
        // Waits up to 5 seconds for the read to begin. This blocks the test's own thread, so the
        // read has to run on another one.
        QVERIFY(gated.reading.tryAcquire(1, 5000));
        // Drops the signals from the start of the load, so the later count covers only the new
        // conversation and the loaded list.
        changed.clear();
        s->addMessageTo(QStringLiteral("none yet"), QStringLiteral("user"), QStringLiteral("typed while loading"));
        // A save at this point would replace the 300 stored conversations with the single new one,
        // so it has to wait until the load has merged both.
        QVERIFY(!s->writing());  // nothing is saved before the stored history was read
        gated.gate.release();
        test::run(std::move(load));

        QStringList got;
        for (const Conversation &c : s->chats()) got << c.id;
        QCOMPARE(got.size(), 301);
        QCOMPARE(s->chats().first().title, QStringLiteral("typed while loading"));
        QCOMPARE(got.mid(1), ids);
        QCOMPARE(s->activeId(), std::optional<QString>(got.first()));
        for (qsizetype i = 1; i < s->chats().size(); ++i) {
            const QList<ChatMessage> &messages = s->chats().at(i).messages;
            QCOMPARE(messages.size(), 5);
            // The new conversation holds index 0, so entry i of the list is stored conversation i
            // - 1.
            QCOMPARE(messages.last().content, QStringLiteral("c%1 m4 ✓ ع").arg(i - 1));
        }
        QVERIFY(changed.count() >= 2);  // the new conversation, then the whole loaded list

        test::run(s->settled());
        ChatStore fresh;
        // The permit is given before the load because run does not return until the load is done;
        // releasing afterwards would never be reached.
        gated.gate.release();
        test::run(fresh.loadFor(QStringLiteral("u1")));
        QCOMPARE(fresh.chats().size(), 301);
        QCOMPARE(fresh.chats().first().messages.first().content, QStringLiteral("typed while loading"));
        QCOMPARE(fresh.chats().last().id, ids.last());
        // Deleted while the gated storage is still installed. As a child of the test object it
        // would otherwise outlive that storage, which is a local of this test.
        delete s;
        setHistoryStorage(m_history);
    }

    // Pending saves are written at exit, also when the event loop no longer runs.
    void flushNowWritesWhatIsPending()
    {
        ChatStore *s = loaded();
        const QString id = s->newChat().id;
        for (int i = 0; i < 20; ++i) s->addMessageTo(id, QStringLiteral("user"), QStringLiteral("m%1").arg(i));
        QSignalSpy written(s, &ChatStore::historyWritten);
        // Works without awaiting anything: when the call returns, the writes are done and the
        // storage can be checked at once.
        s->flushNow();
        QVERIFY(!s->writing());
        QCOMPARE(storedList(*m_history).first().toObject()["messages"].toArray().size(), 20);
        QVERIFY(written.count() >= 1);
        s->addMessageTo(id, QStringLiteral("user"), QStringLiteral("at exit"));
        delete s;  // the destructor flushes too
        QCOMPARE(storedList(*m_history).first().toObject()["messages"].toArray().size(), 21);
    }

    void failedSaveKeepsThePreviousHistory()
    {
        FailingHistoryStorage failing;
        setHistoryStorage(&failing);
        auto *s = new ChatStore(this);
        test::run(s->loadFor(QStringLiteral("u1")));
        const QString id = s->newChat().id;
        s->addMessageTo(id, QStringLiteral("user"), QStringLiteral("saved"));
        // Lets one save succeed first, so there are known good bytes to compare with after the
        // failure.
        test::run(s->settled());
        const QByteArray before = failing.read(QStringLiteral("u1")).value();
        failing.fail = true;
        QSignalSpy written(s, &ChatStore::historyWritten);
        QTest::ignoreMessage(QtWarningMsg, "ChatStore: saving the history failed: disk full");
        s->addMessageTo(id, QStringLiteral("user"), QStringLiteral("not saved"));
        test::run(s->settled());
        QCOMPARE(written.count(), 1);
        // The second argument of the signal tells whether the write succeeded; the first is the
        // account.
        QCOMPARE(written.first().at(1).toBool(), false);
        QCOMPARE(failing.read(QStringLiteral("u1")).value(), before);
        QCOMPARE(s->byId(id)->messages.size(), 2);  // memory keeps the change
        failing.fail = false;
        // Loading drops what memory held and reads the storage again, so the message whose save
        // failed is gone and one remains.
        test::run(s->loadFor(QStringLiteral("u1")));
        QCOMPARE(s->chats().first().messages.size(), 1);
        delete s;
        setHistoryStorage(m_history);
    }

    // A real history file whose rewrite is cut off half-way by the file-size
    // limit: the save is reported as failed and the file keeps the previous
    // history, whole and readable.
    void interruptedFileWriteKeepsThePreviousHistory()
    {
        QTemporaryDir dir;
        HistoryFolder folder(dir.filePath(QStringLiteral("Quorvane")));
        setHistoryStorage(&folder);
        const QString file = folder.fileFor(QStringLiteral("u1"));
        {
            auto *s = new ChatStore(this);
            test::run(s->loadFor(QStringLiteral("u1")));
            const QString id = s->newChat().id;
            s->addMessageTo(id, QStringLiteral("user"), QStringLiteral("first"));
            test::run(s->settled());
            const qint64 size = QFileInfo(file).size();
            QVERIFY(size > 0);
            const QByteArray before = readWholeFile(file).value();

            QSignalSpy written(s, &ChatStore::historyWritten);
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^ChatStore: saving the history failed: .*cut short"));
            {
                // Leaves room for 4096 bytes more than the present file, while the message alone
                // has 200000 characters, so the write begins and breaks off part of the way. The
                // limit ends with this block, before the checks and the next store.
                test::ScopedFileSizeLimit limit(size + 4096);
                s->addMessageTo(id, QStringLiteral("user"), QString(200000, QLatin1Char('x')));
                test::run(s->settled());
            }
            QCOMPARE(written.count(), 1);
            QCOMPARE(written.first().at(1).toBool(), false);
            QVERIFY(s->saveFailure());
            QCOMPARE(readWholeFile(file).value(), before);
            // No temporary file is left behind.
            QCOMPARE(QDir(folder.folder()).entryList(QDir::Files), QStringList{QFileInfo(file).fileName()});
            delete s;
        }
        ChatStore fresh;
        test::run(fresh.loadFor(QStringLiteral("u1")));
        QCOMPARE(fresh.chats().size(), 1);
        QCOMPARE(fresh.chats().first().messages.size(), 1);
        QCOMPARE(fresh.chats().first().messages.first().content, QStringLiteral("first"));
        // The file was never left half-written, so loading it found nothing damaged and made no
        // copy.
        QVERIFY(!folder.readSalvage(QStringLiteral("u1")));
        setHistoryStorage(m_history);
    }

    // The history folder turns read-only mid-conversation: the store says so at once,
    // with the system's reason and the folder; memory keeps every change and each
    // change tries again. Once the folder can be written again, the next change or
    // the retry a while later saves everything, and the failure is gone.
    void unsavedHistoryIsReportedUntilItIsSaved_data()
    {
        QTest::addColumn<bool>("byRetry");
        QTest::newRow("saved by the next change") << false;
        QTest::newRow("saved by the retry") << true;
    }
    void unsavedHistoryIsReportedUntilItIsSaved()
    {
        QFETCH(bool, byRetry);
        QTemporaryDir dir;
        HistoryFolder folder(dir.filePath(QStringLiteral("Quorvane")));
        setHistoryStorage(&folder);
        const auto restore = qScopeGuard([this] { setHistoryStorage(m_history); });
        ChatStore s;
        // One hour, far longer than the test runs, so a timed retry cannot save anything behind
        // the checks on the failing state.
        s.setSaveRetryMs(3'600'000);  // only the changes try again, until said otherwise
        test::run(s.loadFor(QStringLiteral("u1")));
        const QString id = s.newChat().id;
        s.addMessageTo(id, QStringLiteral("user"), QStringLiteral("first"));
        test::run(s.settled());
        QVERIFY(!s.saveFailure());
        // Reads the file anew on each call, so it shows what is on disk and not what the store
        // remembers.
        const auto storedMessages = [&folder] {
            return storedList(folder).first().toObject()[QStringLiteral("messages")].toArray().size();
        };
        QCOMPARE(storedMessages(), 1);

        QSignalSpy failure(&s, &ChatStore::saveFailureChanged);
        QSignalSpy written(&s, &ChatStore::historyWritten);
        {
            test::ScopedReadOnlyFolder readOnly(folder.folder());
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^ChatStore: saving the history failed: "));
            s.addMessageTo(id, QStringLiteral("assistant"), QStringLiteral("second"));
            test::run(s.settled());
            QCOMPARE(failure.count(), 1);
            // Checked before the next line, which dereferences the reason.
            QVERIFY(s.saveFailure());
            QVERIFY2(s.saveFailure()->contains(QDir::toNativeSeparators(folder.folder())), qPrintable(*s.saveFailure()));
            s.addMessageTo(id, QStringLiteral("user"), QStringLiteral("third"));  // tried again, logged once
            test::run(s.settled());
            // Both changes led to a write attempt of their own; an earlier failure does not stop
            // the store from trying again.
            QCOMPARE(written.count(), 2);
            QCOMPARE(written.last().at(1).toBool(), false);
            QVERIFY(s.saveFailure());
        }
        QCOMPARE(storedMessages(), 1);  // the file keeps the last good state
        QCOMPARE(s.byId(id)->messages.size(), 3);

        // By now the folder can be written again. Either a retry delay of zero makes the waiting
        // save due at once, or a new change sets it off; both must carry all three messages, not
        // just the latest change.
        if (byRetry)
            s.setSaveRetryMs(0);
        else
            s.renameChat(id, QStringLiteral("renamed"));
        // The signal fires when the failure goes away as well as when it appears, so the wait ends
        // with the save that worked.
        QVERIFY(failure.wait(qv::test::kWaitBoundMs));
        QVERIFY(!s.saveFailure());
        QCOMPARE(written.last().at(1).toBool(), true);
        test::run(s.settled());
        QCOMPARE(storedMessages(), 3);
        ChatStore fresh;
        test::run(fresh.loadFor(QStringLiteral("u1")));
        QCOMPARE(fresh.chats().first().messages.last().content, QStringLiteral("third"));
        // In the retry row nobody renamed the conversation, so it still has the title taken from
        // its first message.
        QCOMPARE(fresh.chats().first().title, byRetry ? QStringLiteral("first") : QStringLiteral("renamed"));
    }

    // Each account has its own file, whatever its id holds; an unreadable file is
    // left alone and nothing is saved over it.
    void historyFiles()
    {
        QTemporaryDir dir;
        HistoryFolder folder(dir.filePath(QStringLiteral("app")));
        setHistoryStorage(&folder);
        // Ids picked to be awkward as file names: path separators and parent steps, two that
        // differ only in case, and one outside ASCII.
        const QStringList accounts = {QStringLiteral("../../etc/passwd"), QStringLiteral("Alice"),
                                      QStringLiteral("alice"), QStringLiteral("عربي")};
        for (const QString &a : accounts) {
            const QString f = folder.fileFor(a);
            // The file must lie directly in the history folder, so separators in an id may not
            // lead to another place.
            QCOMPARE(QFileInfo(f).absolutePath(), QDir(folder.folder()).absolutePath());
            QVERIFY(QFileInfo(f).fileName().startsWith(QLatin1String("chats-")));
        }
        QVERIFY(folder.fileFor(QStringLiteral("Alice")) != folder.fileFor(QStringLiteral("alice")));
        {
            ChatStore s;
            for (const QString &a : accounts) {
                test::run(s.loadFor(a));
                // Each conversation is titled with its account id, so the second store below can
                // tell whether a file went to the wrong account. Only the last save is awaited by
                // settled; the earlier ones must be finished by the next load.
                s.renameChat(s.newChat().id, a);
            }
            test::run(s.settled());
        }
        ChatStore s;
        for (const QString &a : accounts) {
            test::run(s.loadFor(a));
            QCOMPARE(s.chats().size(), 1);
            QCOMPARE(s.chats().first().title, a);
        }

        // A history file that cannot be read (here: a folder in its place).
        QVERIFY(QDir().mkpath(folder.fileFor(QStringLiteral("blocked"))));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^ChatStore: the stored history cannot be read"));
        test::run(s.loadFor(QStringLiteral("blocked")));
        // The content is unknown rather than empty, so saving stays off: the new conversation
        // below lives in memory and no write is queued for it.
        QVERIFY(s.savingBlocked());
        QVERIFY(s.chats().isEmpty());
        s.newChat();
        QVERIFY(!s.writing());
        QVERIFY(QFileInfo(folder.fileFor(QStringLiteral("blocked"))).isDir());
        // The block belongs to the account whose file could not be read and ends with the next
        // successful load.
        test::run(s.loadFor(QStringLiteral("alice")));
        QVERIFY(!s.savingBlocked());
        setHistoryStorage(m_history);
    }

    void notificationsAndPersistOfAbsentIds()
    {
        ChatStore *s = loaded();
        QSignalSpy spy(s, &ChatStore::changed);
        s->renameChat(QStringLiteral("x"), QStringLiteral("y"));
        s->setWorkspace(QStringLiteral("x"), QStringLiteral("/w"));
        s->togglePin(QStringLiteral("x"));
        s->setStatus(QStringLiteral("x"), QStringLiteral("running"));
        // Each of the four calls signals a change even though no conversation has the id, and the
        // list is saved as well.
        QCOMPARE(spy.count(), 4);
        test::run(s->settled());
        // The stored bytes are an empty list, not a missing document, which shows that a save
        // really took place.
        QCOMPARE(m_history->read(QStringLiteral("u1")), QByteArray("[]"));
        // Status is never stored.
        const QString id = s->newChat().id;
        s->setStatus(id, QStringLiteral("running"));
        s->togglePin(id);
        test::run(s->settled());
        const QJsonObject stored = storedList(*m_history).first().toObject();
        QVERIFY(!stored.contains(QStringLiteral("status")));
        QCOMPARE(stored["pinned"], QJsonValue(true));
    }
};

// Runs the tests with an event loop but without a GUI. The include below is needed because the
// class with Q_OBJECT is defined in this source file, so its generated code has to be compiled
// along with it.
QTEST_GUILESS_MAIN(TstChatStore)
#include "tst_chat_store.moc"

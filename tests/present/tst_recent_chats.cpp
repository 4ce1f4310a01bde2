/*
 * Checks the recent-chats list: how conversations are filtered, sorted and cut into labelled
 * sections, and how folder, age and model texts are shortened. Test conversations come from small
 * builders, and a section list is flattened into one line of text, so a row can state labels,
 * order and ids together. Ages are measured from a time passed in, not from the clock.
 */
#include "i18n/tr.h"
#include "present/recent_chats.h"

#include <QDateTime>
#include <QTest>

using namespace qv;

namespace {

// The section tests use at as a plain sort key, so small numbers are enough: a larger one means
// newer.
Conversation chat(const QString &id, const QString &title, qint64 at, std::optional<QString> ws = std::nullopt,
                  bool pinned = false)
{
    Conversation c;
    c.id = id;
    c.title = title;
    c.updatedAt = at;
    c.workspace = ws;
    c.pinned = pinned;
    return c;
}

ChatMessage message(const QString &role, std::optional<QString> model = std::nullopt)
{
    ChatMessage m;
    m.role = role;
    m.modelUsed = model;
    return m;
}

// "LABEL:id,id|LABEL:id" for a list of sections ("-" for no label).
QString shape(const QList<RecentSection> &sections)
{
    QStringList parts;
    for (const RecentSection &s : sections) {
        QStringList ids;
        for (const Conversation &c : s.rows) ids.append(c.id);
        parts.append((s.label == RecentSection::Label::none ? QStringLiteral("-") : s.labelText()) + QLatin1Char(':') +
                     ids.join(QLatin1Char(',')));
    }
    return parts.join(QLatin1Char('|'));
}

}  // namespace

class TstRecentChats : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { setCurrentLanguage(QStringLiteral("en")); }
    // Runs after each data row too, which matters because ages switches the language and a failed
    // check leaves it early.
    void cleanup() { setCurrentLanguage(QStringLiteral("en")); }

    void sections_data()
    {
        QTest::addColumn<QList<Conversation>>("chats");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("expected");
        const QList<Conversation> plain{chat("a", "Alpha", 10), chat("b", "Beta", 30), chat("c", "API notes", 20)};
        // Newest first by updatedAt: 30, 20, 10 gives b, c, a.
        QTest::newRow("no workspace, none pinned: no label") << plain << QString() << "-:b,c,a";
        QList<Conversation> onePinned = plain;
        onePinned[0].pinned = true;
        // The unpinned rest gets a label once there is a pinned section to tell it from.
        QTest::newRow("one pinned: pinned then chats") << onePinned << QString() << "PINNED:a|CHATS:b,c";
        // The query is trimmed and compared without regard to case, so it finds API notes.
        QTest::newRow("query any case") << plain << QStringLiteral("  aPi ") << "-:c";
        QTest::newRow("spaces only filter nothing") << plain << QStringLiteral("   ") << "-:b,c,a";
        QTest::newRow("nothing matches") << plain << QStringLiteral("zzz") << "";
        QTest::newRow("no conversations") << QList<Conversation>{} << QString() << "";
        // Chats 1 and 3 share the exact same workspace text and form one section, with time 7
        // before 5. Chat 2 has the same folder name but another path, so it gets a second PROJ
        // section. Chat 4 has no workspace and lands in CHATS.
        const QList<Conversation> grouped{chat("1", "x", 5, QStringLiteral("C:\\work\\proj\\")),
                                          chat("2", "x", 50, QStringLiteral("D:/other/proj")),
                                          chat("3", "x", 7, QStringLiteral("C:\\work\\proj\\")),
                                          chat("4", "x", 1), chat("5", "x", 9, QStringLiteral("\\"))};
        // Group order follows first appearance, not the newest conversation.
        QTest::newRow("groups by exact workspace text") << grouped << QString() << "PROJ:3,1|PROJ:2|CHATS:4|\\:5";
        // Chat p2 belongs to /w but is listed under PINNED alone, so the W section holds just w.
        const QList<Conversation> pins{chat("p1", "x", 1, std::nullopt, true), chat("p2", "x", 9, QStringLiteral("/w"), true),
                                       chat("w", "x", 3, QStringLiteral("/w"))};
        QTest::newRow("pinned newest first across workspaces") << pins << QString() << "PINNED:p2,p1|W:w";
        // The title is not trimmed before matching.
        QTest::newRow("untrimmed title") << QList<Conversation>{chat("t", " ab", 1)} << QStringLiteral(" a") << "-:t";
    }
    void sections()
    {
        QFETCH(QList<Conversation>, chats);
        QFETCH(QString, query);
        QFETCH(QString, expected);
        QCOMPARE(shape(recentChatSections(chats, query)), expected);
    }

    void emptyKey()
    {
        // Spaces count as no query here, as in the filter, so a search of spaces reports no chats
        // instead of no matches.
        QCOMPARE(emptyRecentKey(QString()), QStringLiteral("no_chats"));
        QCOMPARE(emptyRecentKey(QStringLiteral("   ")), QStringLiteral("no_chats"));
        QCOMPARE(emptyRecentKey(QStringLiteral("x")), QStringLiteral("no_matches"));
    }

    void folderName_data()
    {
        QTest::addColumn<QString>("workspace");
        QTest::addColumn<QString>("name");
        QTest::newRow("windows trailing") << "C:\\work\\proj\\" << "proj";
        QTest::newRow("posix") << "/home/sara/app" << "app";
        QTest::newRow("mixed") << "D:/a\\b" << "b";
        // With nothing but separators there is no folder name to cut out, so the text is returned
        // whole.
        QTest::newRow("single backslash") << "\\" << "\\";
        QTest::newRow("slashes only") << "//" << "//";
    }
    void folderName()
    {
        QFETCH(QString, workspace);
        QFETCH(QString, name);
        QCOMPARE(workspaceFolderName(workspace), name);
    }

    void ages_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("future") << "en" << qint64(-30) << "now";
        QTest::newRow("59 s") << "en" << qint64(59) << "now";
        QTest::newRow("60 s") << "en" << qint64(60) << "1m";
        QTest::newRow("3599 s") << "en" << qint64(3599) << "59m";
        QTest::newRow("3600 s") << "en" << qint64(3600) << "1h";
        QTest::newRow("86399 s") << "en" << qint64(86399) << "23h";
        QTest::newRow("86400 s") << "en" << qint64(86400) << "1d";
        QTest::newRow("604799 s") << "en" << qint64(604799) << "6d";
        // The forms are fixed: an Arabic window shows them as they are.
        QTest::newRow("arabic now") << "ar" << qint64(59) << "now";
        QTest::newRow("arabic minutes") << "ar" << qint64(120) << "2m";
        QTest::newRow("arabic hours") << "ar" << qint64(3 * 3600) << "3h";
        QTest::newRow("arabic days") << "ar" << qint64(6 * 86400) << "6d";
    }
    void ages()
    {
        QFETCH(QString, language);
        QFETCH(qint64, seconds);
        QFETCH(QString, text);
        setCurrentLanguage(language);
        const qint64 now = 1'800'000'000'000;
        // Whole seconds, rounded down.
        QCOMPARE(timeAgo(now - seconds * 1000 - 999, now), text);
        // The check above is 999 ms older, and both must read the same: 59.999 s is still now.
        QCOMPARE(timeAgo(now - seconds * 1000, now), text);
    }
    void weekOldShowsMonthAndDay()
    {
        const QDateTime march7(QDate(2026, 3, 7), QTime(12, 0), Qt::LocalTime);
        const qint64 at = march7.toMSecsSinceEpoch();
        // The switch comes at exactly seven days, one second after the 6d row, and shows the
        // chat's own date without leading zeros or year.
        QCOMPARE(timeAgo(at, at + 604'800'000), QStringLiteral("3/7"));
        QCOMPARE(timeAgo(at, at + 90LL * 86'400'000), QStringLiteral("3/7"));
    }

    void shortModels_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("shortName");
        QTest::newRow("gguf and quant") << "Qwen2.5-Coder-7B-Instruct-Q4_K_M.gguf" << "Qwen2.5-Coder-7B-Instruct";
        // The gguf ending is matched in upper or lower case and the tag may follow a dot, but the
        // tag's Q must be a capital, as the next row shows.
        QTest::newRow("upper GGUF dot quant") << "llama-3.1-8b-instruct.Q5_K_S.GGUF" << "llama-3.1-8b-instruct";
        QTest::newRow("small q kept") << "phi3.q4_0.gguf" << "phi3.q4_0";
        QTest::newRow("unchanged") << "gpt-4o" << "gpt-4o";
        QTest::newRow("gguf only at the end") << "a.gguf.bin" << "a.gguf.bin";
        // The cut is made at the first tag, and what follows goes with it: _Q8 and then -x-Q4.
        QTest::newRow("first quant match") << "m_Q8-x-Q4" << "m";
    }
    void shortModels()
    {
        QFETCH(QString, name);
        QFETCH(QString, shortName);
        QCOMPARE(shortModel(name), shortName);
        QCOMPARE(shortModel(std::nullopt), QString());
    }

    void lastAssistantAnswers()
    {
        Conversation c = chat("a", "t", 1);
        // Without an assistant message the result is nullopt, while an assistant message without a
        // model gives an empty string, so the two cases stay distinct.
        QCOMPARE(answeredBy(c), std::optional<QString>());
        c.messages = {message("user")};
        QCOMPARE(answeredBy(c), std::optional<QString>());
        c.messages = {message("assistant", QStringLiteral("old-model")), message("user"), message("assistant")};
        // The model of an earlier answer is never used when the last has none.
        QCOMPARE(answeredBy(c), std::optional<QString>(QString()));
        // A user message at the end does not hide the answer: index 2 is still the last assistant
        // message.
        c.messages.append(message("user"));
        c.messages[2].modelUsed = QStringLiteral("new");
        QCOMPARE(answeredBy(c), std::optional<QString>(QStringLiteral("new")));
    }
};

QTEST_MAIN(TstRecentChats)
#include "tst_recent_chats.moc"

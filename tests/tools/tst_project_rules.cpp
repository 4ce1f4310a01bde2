/*
 * Checks how a project's rules text is looked up, bounded and decoded, through the coroutine
 * readProjectRules and its immediate form readProjectRulesNow. init() gives each test an empty
 * workspace; the test then fills it with put() or with links and compares the text that comes
 * back. Within a test the files pile up, so the order of the writes is part of what is checked.
 */
#include "support/fake_cli.h"
#include "support/workspace_files.h"
#include "tools/project_rules.h"

#include "support/coro_test.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace qv;

class TestProjectRules : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir{qv::test::nonTempFolder() + QStringLiteral("/rules-XXXXXX")};
    // A subfolder of m_dir, so a test can place a file beside the workspace, outside it, and still
    // have it removed with m_dir.
    QString ws() const { return m_dir.filePath(QStringLiteral("ws")); }

    // A failed QVERIFY here returns from put() alone: the failure is recorded, but the calling
    // test goes on.
    void put(const QString &rel, const QByteArray &bytes)
    {
        QVERIFY(test::writeFile(ws() + u'/' + rel, bytes));
    }

private Q_SLOTS:
    void initTestCase() { QV_SKIP_WITHOUT_NON_TEMP_FOLDER(); }
    // Files left by one test would win the lookup in the next, so the workspace is emptied before
    // each.
    void init()
    {
        QDir(ws()).removeRecursively();
        QVERIFY(QDir().mkpath(ws()));
    }

    void noWorkspace()
    {
        QCOMPARE(test::run(readProjectRules(std::nullopt)), std::optional<QString>());
        QCOMPARE(test::run(readProjectRules(QString())), std::optional<QString>());
        QCOMPARE(test::run(readProjectRules(QStringLiteral("  \t"))), std::optional<QString>());
        QCOMPARE(readProjectRulesNow(QStringLiteral("/no/such/folder")), std::optional<QString>());
    }

    void lookupOrder()
    {
        // Written from the lowest rank to the highest with the earlier files left in place, so
        // each comparison shows the new file winning over those already there.
        put(QStringLiteral(".orlendix/rules.md"), "orlendix");
        QCOMPARE(readProjectRulesNow(ws()), std::optional<QString>(QStringLiteral("orlendix")));
        put(QStringLiteral(".quorvane/rules.md"), "quorvane dir");
        QCOMPARE(readProjectRulesNow(ws()), std::optional<QString>(QStringLiteral("quorvane dir")));
        // The spaces and line breaks around the text must come back too: the reader does not trim.
        put(QStringLiteral("AGENTS.md"), "\n  agents  \n");
        QCOMPARE(readProjectRulesNow(ws()), std::optional<QString>(QStringLiteral("\n  agents  \n")));
        put(QStringLiteral("QUORVANE.md"), " \n\t\n");  // blank: moves on
        QCOMPARE(readProjectRulesNow(ws()), std::optional<QString>(QStringLiteral("\n  agents  \n")));
        put(QStringLiteral("QUORVANE.md"), "top");
        QCOMPARE(readProjectRulesNow(ws()), std::optional<QString>(QStringLiteral("top")));
    }

    void folderNamedLikeRules()
    {
        QVERIFY(QDir().mkpath(ws() + QStringLiteral("/QUORVANE.md")));
        // Without a second candidate the test could not tell a skipped folder from a lookup that
        // stopped at it.
        put(QStringLiteral("AGENTS.md"), "agents");
        QCOMPARE(readProjectRulesNow(ws()), std::optional<QString>(QStringLiteral("agents")));
    }

    void limits()
    {
        put(QStringLiteral("QUORVANE.md"), QByteArray(100'000, 'r'));
        QCOMPARE(readProjectRulesNow(ws())->size(), 6000);
        // 8,000 two-byte characters: the first 6,000.
        QByteArray arabic;
        // These are 16,000 bytes, below the 24,000 that are read, so here it is the 6,000
        // character limit that cuts.
        for (int i = 0; i < 8000; ++i) arabic += "\xd8\xb9";
        put(QStringLiteral("QUORVANE.md"), arabic);
        QCOMPARE(*readProjectRulesNow(ws()), QString(6000, QChar(0x0639)));
        // An emoji counts once: 7,000 emoji are 28,000 bytes; the first 24,000 hold 6,000.
        QByteArray emoji;
        for (int i = 0; i < 7000; ++i) emoji += "\xf0\x9f\x98\x80";
        put(QStringLiteral("QUORVANE.md"), emoji);
        const QString e = *readProjectRulesNow(ws());
        // Each emoji takes two UTF-16 units in a QString, so 6,000 of them have size 12,000.
        QCOMPARE(e.size(), 12000);
        // The cut must not leave half a surrogate pair at the end.
        QVERIFY(e.endsWith(QString::fromUtf8("\xf0\x9f\x98\x80")));
        // Malformed bytes are replaced, not refused.
        put(QStringLiteral("QUORVANE.md"), "ok \xff\xfe end");
        QCOMPARE(*readProjectRulesNow(ws()), QStringLiteral("ok \uFFFD\uFFFD end"));
        // Only the first 24,000 bytes are read: a file blank there is blank.
        put(QStringLiteral("QUORVANE.md"), QByteArray(24'000, ' ') + "AFTER");
        put(QStringLiteral("AGENTS.md"), "agents");
        QCOMPARE(*readProjectRulesNow(ws()), QStringLiteral("agents"));
    }

    void rulesLinkingOutsideAreSkipped()
    {
        const QString outside = m_dir.filePath(QStringLiteral("secret.md"));
        QFile f(outside);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("not the project's");
        f.close();
        QVERIFY(QFile::link(outside, ws() + QStringLiteral("/QUORVANE.md")));
        QCOMPARE(readProjectRulesNow(ws()), std::optional<QString>());
        QVERIFY(QDir().mkpath(ws() + QStringLiteral("/docs")));
        put(QStringLiteral("docs/rules.txt"), "inside");
        // A link as such is no reason to skip a file: this one's target lies inside the workspace,
        // so it is read.
        QVERIFY(QFile::link(ws() + QStringLiteral("/docs/rules.txt"), ws() + QStringLiteral("/AGENTS.md")));
        QCOMPARE(readProjectRulesNow(ws()), std::optional<QString>(QStringLiteral("inside")));
        QVERIFY(QFile::link(m_dir.path(), ws() + QStringLiteral("/.quorvane")));
        // AGENTS.md ranks above .quorvane/rules.md and would hide what the linked folder does.
        QFile::remove(ws() + QStringLiteral("/AGENTS.md"));
        QCOMPARE(readProjectRulesNow(ws()), std::optional<QString>());
    }
};

QTEST_GUILESS_MAIN(TestProjectRules)
#include "tst_project_rules.moc"

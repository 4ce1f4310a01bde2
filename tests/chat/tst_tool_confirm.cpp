/*
 * Checks the text a user sees before a risky tool call or server connection is allowed, and the
 * list kept of files that tools have written. Most cases build a PendingCall from short JSON, pass
 * it through toolConfirmation, and compare the resulting lines as one flat string, so a change in
 * content or order fails. Other checks read fullText, the longer form, because a secret masked in
 * the lines must not reappear there. The written-files case calls noteWrittenFile repeatedly on
 * one list, so each of its steps depends on the entries left by those before.
 */
#include "chat/tool_confirm.h"
#include "chat/written_files.h"

#include <QJsonDocument>
#include <QTest>

using namespace qv;

namespace {

// Builds a call as if a model had sent it, keeping both the raw argument text and the object
// parsed from it. Because each apostrophe becomes a double quote, a test value cannot itself
// contain one.
PendingCall callOf(const QString &tool, const QByteArray &args)
{
    PendingCall c;
    c.id = QStringLiteral("c1");
    c.name = tool;
    // Arguments written with single quotes, read as the appliance's text is.
    c.argumentsText = QByteArray(args).replace('\'', '"');
    // Text that does not parse gives an empty object here, not an error, so a typing slip in a row
    // shows up as lines absent from the comparison.
    c.arguments = QJsonDocument::fromJson(c.argumentsText).object();
    return c;
}

// Flattens the lines to key=value joined by bars, in display order. A line with a caption but no
// value still shows, ending in its equals sign, as confirm_sudo= does.
QString linesText(const ToolConfirmation &c)
{
    QStringList out;
    for (const ConfirmLine &l : c.lines) out << l.captionKey + QLatin1Char('=') + l.value;
    return out.join(QLatin1Char('|'));
}

}  // namespace

class TstToolConfirm : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // What each risky tool will do is on the confirmation, per tool.
    void showsWhatRuns_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QByteArray>("args");
        QTest::addColumn<QString>("lines");
        QTest::newRow("shell") << "run_shell" << QByteArray("{'command':'rm -rf build'}")
                               << "confirm_command=rm -rf build|confirm_folder=/ws";
        // The sudo warning is an extra line with an empty value, placed after command and folder.
        // Its presence in the expected text also decides what the sudo flag must be.
        QTest::newRow("shell with sudo") << "run_shell" << QByteArray("{'command':'sudo apt-get install x'}")
                                         << "confirm_command=sudo apt-get install x|confirm_folder=/ws|confirm_sudo=";
        QTest::newRow("tests") << "run_tests" << QByteArray("{'command':'ctest'}")
                               << "confirm_command=ctest|confirm_folder=/ws";
        // Only the password part of the address is masked: the user bob and host db stay readable,
        // so the user can still tell which database the DELETE will reach.
        QTest::newRow("db uri") << "db_query"
                                << QByteArray("{'kind':'postgres','connection':'postgres://bob:s3cret@db/app','sql':'DELETE FROM t'}")
                                << "confirm_connection=postgres://bob:••••@db/app|confirm_kind=postgres|confirm_query=DELETE FROM t";
        // The password holds an @, which must not end the masking early: everything from the
        // equals sign to the semicolon is replaced. With no kind given, no kind line appears.
        QTest::newRow("db key-value") << "db_query"
                                      << QByteArray("{'connection':'Server=x;User Id=sa;Password=p@ss;','sql':'SELECT 1'}")
                                      << "confirm_connection=Server=x;User Id=sa;Password=••••;|confirm_query=SELECT 1";
        // In the user/password@name form the secret sits between the slash and the @, with no
        // scheme or key to announce it.
        QTest::newRow("db oracle") << "db_query" << QByteArray("{'connection':'scott/tiger@orcl','sql':'SELECT 1'}")
                                   << "confirm_connection=scott/••••@orcl|confirm_query=SELECT 1";
        QTest::newRow("move") << "move_file" << QByteArray("{'path':'a.txt','to':'../b.txt'}")
                              << "confirm_from=a.txt|confirm_to=../b.txt";
        // Leaving add_all out means all files, so the wider effect is what the user is told; the
        // staged line needs an explicit false, as in the next row.
        QTest::newRow("commit all") << "git_commit" << QByteArray("{'message':'wip'}")
                                    << "confirm_message=wip|confirm_files_all=/ws";
        QTest::newRow("commit staged") << "git_commit" << QByteArray("{'message':'wip','add_all':false}")
                                       << "confirm_message=wip|confirm_files_staged=/ws";
        QTest::newRow("save document") << "save_document" << QByteArray("{'url':'http://h/x.pdf','path':'d/x.pdf'}")
                                       << "confirm_address=http://h/x.pdf|confirm_target=d/x.pdf";
        QTest::newRow("net") << "net_command" << QByteArray("{'host':'10.0.0.5','port':23,'message':'reboot'}")
                             << "confirm_host=10.0.0.5:23|confirm_message=reboot";
        // The port the tool will refuse is shown as it was written, not as 9876.
        QTest::newRow("net, port with a fraction") << "net_command"
                                                   << QByteArray("{'host':'10.0.0.5','port':9876.0,'message':'x'}")
                                                   << "confirm_host=10.0.0.5:9876.0|confirm_message=x";
        QTest::newRow("file") << "write_file" << QByteArray("{'path':'src/x.c','content':'int x;'}")
                              << "confirm_path=src/x.c";
        QTest::newRow("delete") << "delete_file" << QByteArray("{'path':'x'}") << "confirm_path=x";
        // An absent argument produces no line at all, rather than a caption with an empty value.
        QTest::newRow("nothing") << "write_file" << QByteArray("{}") << "";
    }
    void showsWhatRuns()
    {
        QFETCH(QString, tool);
        QFETCH(QByteArray, args);
        QFETCH(QString, lines);
        const ToolConfirmation c = toolConfirmation(callOf(tool, args), QStringLiteral("/ws"));
        QCOMPARE(linesText(c), lines);
        // Once parsed, 9876.0 and 9876 are the same number, so the fraction can only come from the
        // raw argument text. This checks that the full text keeps it as well.
        if (tool == u"net_command" && args.contains("9876.0")) QVERIFY(c.fullText.contains(QStringLiteral("port: 9876.0")));
        QCOMPARE(c.sudo, lines.contains(QLatin1String("confirm_sudo")));
        QVERIFY(c.title.contains(tool));
    }

    // Nothing is hidden: control characters and direction marks are visible, the
    // whole call is reachable, the database password never appears.
    void nothingHidden()
    {
        // The doubled backslashes leave JSON escapes in the text, which parsing turns into a real
        // U+202E mark and a real carriage return. The confirmation therefore meets the characters
        // themselves, not their spelling.
        const ToolConfirmation shell =
            toolConfirmation(callOf(QStringLiteral("run_shell"), "{'command':'echo ok\\u202e; rm -rf ~\\r','extra':'x'}"),
                             QStringLiteral("/ws"));
        QVERIFY(!shell.lines.first().value.contains(QChar(0x202E)));
        // The mark is replaced by its code written out, so the text after it can no longer be
        // displayed in reversed order.
        QVERIFY(shell.lines.first().value.contains(QStringLiteral("U+202E")));
        QVERIFY(shell.lines.first().value.contains(QChar(0x240D)));  // the carriage return
        // An argument that run_shell has no caption for must still be found in the full text.
        QVERIFY(shell.fullText.contains(QStringLiteral("extra: x")));

        const ToolConfirmation db = toolConfirmation(
            callOf(QStringLiteral("db_query"), "{'connection':'mysql://root:hunter2@h/db','sql':'x'}"), QStringLiteral("/ws"));
        // The full text repeats the arguments, so masking the connection line alone would not be
        // enough.
        QVERIFY(!db.fullText.contains(QStringLiteral("hunter2")));
        QVERIFY(db.fullText.contains(QStringLiteral("root:••••@h")));
    }

    // A git change names the hooks git will run for it, marking those that differ
    // from the last commit; an empty list says none runs; other calls show none.
    void namesTheHooksThatRun()
    {
        // One hook for each standing used here, with its name, full path, path to show and how it
        // compares with the last commit.
        const QList<GitHook> hooks{
            {QStringLiteral("pre-commit"), QStringLiteral("/ws/.husky/_/pre-commit"), QStringLiteral(".husky/_/pre-commit"),
             GitHook::Standing::notCommitted},
            {QStringLiteral("commit-msg"), QStringLiteral("/ws/.githooks/commit-msg"), QStringLiteral(".githooks/commit-msg"),
             GitHook::Standing::changed},
            {QStringLiteral("post-commit"), QStringLiteral("/ws/.githooks/post-commit"), QStringLiteral(".githooks/post-commit"),
             GitHook::Standing::asCommitted},
            {QStringLiteral("post-checkout"), QStringLiteral("/ws/.git/hooks/post-checkout"), QStringLiteral(".git/hooks/post-checkout"),
             GitHook::Standing::beyondTools},
        };
        const ToolConfirmation c = toolConfirmation(callOf(QStringLiteral("git_commit"), "{'message':'wip'}"), QStringLiteral("/ws"), {}, hooks);
        // Hooks follow the call's own lines in the order given. Only notCommitted and changed add
        // a remark; asCommitted and beyondTools show the bare path.
        QCOMPARE(linesText(c), QStringLiteral("confirm_message=wip|confirm_files_all=/ws|"
                                              "confirm_hook=.husky/_/pre-commit (not in the last commit)|"
                                              "confirm_hook=.githooks/commit-msg (changed since the last commit)|"
                                              "confirm_hook=.githooks/post-commit|confirm_hook=.git/hooks/post-checkout"));
        QVERIFY(c.fullText.contains(QStringLiteral("hook: .husky/_/pre-commit (not in the last commit)")));
        // An empty list differs from no list: this one yields confirm_no_hooks, while the commit
        // rows of the table above, which pass no hooks, expect no hook line.
        const ToolConfirmation none =
            toolConfirmation(callOf(QStringLiteral("git_checkout"), "{'ref':'main'}"), QStringLiteral("/ws"), {}, QList<GitHook>{});
        // The ref has no caption key, so its line starts with the equals sign and carries the
        // argument's name inside the value.
        QCOMPARE(linesText(none), QStringLiteral("=ref: main|confirm_folder=/ws|confirm_no_hooks="));
    }

    void listsOutsidePaths()
    {
        // The folders outside the workspace are handed in by the caller. Each is expected as a
        // line and again in outsidePaths, which keeps them as data.
        const ToolConfirmation c = toolConfirmation(callOf(QStringLiteral("read_file"), "{'path':'/etc/hosts'}"),
                                                    QStringLiteral("/ws"), {QStringLiteral("/etc")});
        QCOMPARE(linesText(c), QStringLiteral("confirm_path=/etc/hosts|confirm_outside=/etc"));
        QCOMPARE(c.outsidePaths, QStringList{QStringLiteral("/etc")});
    }

    void mcpServerShowsCommandAndMasksEnvironment()
    {
        McpServerConfig config{QStringLiteral("mem"), QStringLiteral("npx"),
                               {QStringLiteral("-y"), QStringLiteral("@x/server")},
                               {{QStringLiteral("API_KEY"), QStringLiteral("sk-123")}}, false};
        const ToolConfirmation c = mcpConnectConfirmation(config);
        // Arguments appear twice: joined in the command line, then one per line, which shows where
        // each begins and ends even if one holds a space. The environment keeps its names and
        // masks its values.
        QCOMPARE(linesText(c), QStringLiteral("confirm_command=npx -y @x/server|confirm_argument=-y|"
                                              "confirm_argument=@x/server|confirm_env=API_KEY=••••"));
        QVERIFY(!c.fullText.contains(QStringLiteral("sk-123")));
        QVERIFY(c.title.contains(QStringLiteral("mem")));
    }

    // Follows one list through additions, refusals, a repeated path and overflow; the return value
    // says whether the call was noted.
    void writtenFiles()
    {
        QList<QJsonObject> files;
        // Longer than the preview limit, so the stored text has to be cut to exactly
        // kWrittenPreviewMax.
        const QString long20k(20'005, QLatin1Char('x'));
        QVERIFY(noteWrittenFile(files, QStringLiteral("write_file"), {{"path", "a"}, {"content", long20k}}, true));
        QCOMPARE(files.last().value("preview").toString().size(), kWrittenPreviewMax);
        QVERIFY(!noteWrittenFile(files, QStringLiteral("write_file"), {{"path", "b"}}, false));     // failed
        QVERIFY(!noteWrittenFile(files, QStringLiteral("read_file"), {{"path", "b"}}, true));       // not a write
        QVERIFY(!noteWrittenFile(files, QStringLiteral("write_file"), {{"content", "x"}}, true));   // no path
        // The path is also accepted under file_path. Without content there is no preview key,
        // rather than an empty one.
        QVERIFY(noteWrittenFile(files, QStringLiteral("str_replace"), {{"file_path", "b"}}, true));
        QVERIFY(!files.last().contains("preview"));
        // Writing a again moves its entry to the end and replaces its preview: the list goes from
        // a, b to b, a and stays at two.
        QVERIFY(noteWrittenFile(files, QStringLiteral("edit_file"), {{"path", "a"}, {"content", "new"}}, true));
        QCOMPARE(files.size(), 2);
        QCOMPARE(files.last().value("path").toString(), QStringLiteral("a"));  // the newest again
        QCOMPARE(files.last().value("preview").toString(), QStringLiteral("new"));
        // Sixty new paths follow b and a, 62 in all. The oldest are dropped first, so b, a and f0
        // to f9 go and f10 to f59 remain, fifty entries.
        for (int i = 0; i < 60; ++i)
            noteWrittenFile(files, QStringLiteral("create_file"), {{"path", QStringLiteral("f%1").arg(i)}}, true);
        QCOMPARE(files.size(), kMaxWrittenFiles);
        QCOMPARE(files.first().value("path").toString(), QStringLiteral("f10"));
    }
};

QTEST_GUILESS_MAIN(TstToolConfirm)
#include "tst_tool_confirm.moc"

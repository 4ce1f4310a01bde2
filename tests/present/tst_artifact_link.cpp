/*
 * Checks how artifact links turn into file names, request paths and lists of entries, by feeding
 * fixed strings to the functions under test and comparing the results exactly. Most cases are
 * table driven: a slot ending in _data fills rows, and the slot of the same name without the
 * suffix runs once per row and fetches the columns by name. Column names and types must therefore
 * agree between the two.
 */
#include "present/artifact_link.h"

#include <QTest>

using namespace qv;

// Qt Test finds the tests through the meta-object: private slots run as tests, except that those
// ending in _data supply rows.
class TestArtifactLink : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The rows fix the order of choice: a label with an extension, then the last path segment,
    // then a label without one, then "document".
    void fileName_data()
    {
        QTest::addColumn<QString>("href");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("name");
        QTest::newRow("segment") << "/api/artifacts/s1/report.pdf" << "Report" << "report.pdf";
        QTest::newRow("label with extension wins") << "/api/artifacts/a1b2c3" << "Q3 summary.xlsx" << "Q3 summary.xlsx";
        QTest::newRow("decoded segment") << "/api/artifacts/x/final%20report.pdf" << "the report" << "final report.pdf";
        QTest::newRow("query and fragment left out") << "http://box:8000/api/artifacts/x/a.csv?sig=1#top" << "" << "a.csv";
        QTest::newRow("empty label, trailing slash") << "/api/artifacts/x/" << "" << "document";
        QTest::newRow("unsafe characters") << "/api/artifacts/x/" << "a:b?c.txt" << "abc.txt";
        QTest::newRow("dots without extension") << "/api/artifacts/x/seg.md" << "notes. . ." << "seg.md";
        QTest::newRow("label folders dropped") << "/api/artifacts/x/" << "..\\..\\evil\\run.bat" << "run.bat";
        // Decoding gives a/../b.txt, and the cut to the last component must come after it; cutting
        // first would leave slashes in the name.
        QTest::newRow("encoded slashes in segment") << "/api/artifacts/x/a%2F..%2Fb.txt" << "" << "b.txt";
        QTest::newRow("dot dot segment") << "/api/artifacts/x/.." << "" << "document";
        QTest::newRow("label without extension") << "/api/artifacts/x/" << "Monthly" << "Monthly";
        // A port that is not a number makes the whole address invalid, so even the segment a.txt
        // with its extension is not used.
        QTest::newRow("invalid port falls back to label") << "http://h:port/api/artifacts/a.txt" << "Lbl" << "Lbl";
        // U+202E makes the text after it display right to left, so this name would read as
        // invoiceexe.pdf although it ends in .exe.
        QTest::newRow("bidi override removed") << "/api/artifacts/x/" << QStringLiteral("invoice\u202Efdp.exe") << "invoicefdp.exe";
        QTest::newRow("isolates and marks removed")
            << QStringLiteral("/api/artifacts/x/\u2066a\u200Fb\u061C\u2069.txt") << "" << "ab.txt";
        QTest::newRow("delete removed") << "/api/artifacts/x/" << QStringLiteral("a\u007Fb.txt") << "ab.txt";
        // Windows reserves device names whatever extension follows, so the underscore has to
        // change the part before the dot.
        QTest::newRow("reserved name") << "/api/artifacts/x/CON.txt" << "" << "_CON.txt";
        // The part compared ends at the first dot: nul, not nul.tar.
        QTest::newRow("reserved lower case, two dots") << "/api/artifacts/x/" << "nul.tar.gz" << "_nul.tar.gz";
        QTest::newRow("reserved port") << "/api/artifacts/x/" << "com7.log" << "_com7.log";
        QTest::newRow("reserved bare") << "/api/artifacts/x/LPT0" << "" << "_LPT0";
        QTest::newRow("not reserved") << "/api/artifacts/x/" << "console.txt" << "console.txt";
        QTest::newRow("com without digit") << "/api/artifacts/x/" << "COMX.txt" << "COMX.txt";
        // Windows also takes superscript one, two and three as port digits; superscript four, in a
        // later row, is left alone.
        QTest::newRow("superscript port") << "/api/artifacts/x/" << QStringLiteral("COM\u00B9.txt") << QStringLiteral("_COM\u00B9.txt");
        QTest::newRow("superscript printer") << QStringLiteral("/api/artifacts/x/lpt\u00B2") << "" << QStringLiteral("_lpt\u00B2");
        QTest::newRow("superscript three") << "/api/artifacts/x/" << QStringLiteral("Com\u00B3.log") << QStringLiteral("_Com\u00B3.log");
        QTest::newRow("console input") << "/api/artifacts/x/CONIN$" << "" << "_CONIN$";
        QTest::newRow("console output") << "/api/artifacts/x/" << "conout$.txt" << "_conout$.txt";
        QTest::newRow("other superscript") << "/api/artifacts/x/" << QStringLiteral("COM\u2074.txt") << QStringLiteral("COM\u2074.txt");
        // Shells and sessions look these files up by exact name at start-up, so a prefix is enough
        // to keep a saved file from being run.
        QTest::newRow("bash profile") << "/api/artifacts/x/.bash_profile" << "" << "_.bash_profile";
        QTest::newRow("bash login by label") << "/api/artifacts/x/" << ".bash_login" << "_.bash_login";
        QTest::newRow("bashrc by label") << "/api/artifacts/x/" << ".bashrc" << "_.bashrc";
        QTest::newRow("profile") << "/api/artifacts/x/.profile" << "" << "_.profile";
        QTest::newRow("zshrc upper case") << "/api/artifacts/x/.ZSHRC" << "" << "_.ZSHRC";
        QTest::newRow("xsessionrc") << "/api/artifacts/x/%2Exsessionrc" << "" << "_.xsessionrc";
        QTest::newRow("not a start-up file") << "/api/artifacts/x/.bashrc.txt" << "" << ".bashrc.txt";
    }
    void fileName()
    {
        QFETCH(QString, href);
        QFETCH(QString, label);
        QFETCH(QString, name);
        QCOMPARE(artifactFileName(href, label), name);
    }

    void startupPaths_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("startup");
        QTest::newRow("bashrc") << "/home/u/.bashrc" << true;
        QTest::newRow("autostart entry") << "/home/u/.config/autostart/x.desktop" << true;
        QTest::newRow("autostart, any name") << "/home/u/.config/autostart/notes.txt" << true;
        QTest::newRow("autostart, Windows separators") << "C:\\u\\.config\\Autostart\\a.txt" << true;
        QTest::newRow("session environment") << "/home/u/.config/environment.d/10-x.conf" << true;
        QTest::newRow("system autostart") << "/etc/xdg/autostart/x.desktop" << true;
        QTest::newRow("plain file in home") << "/home/u/report.pdf" << false;
        QTest::newRow("other config folder") << "/home/u/.config/app/x.txt" << false;
        QTest::newRow("autostart elsewhere") << "/home/u/work/autostart/x.txt" << false;
    }
    void startupPaths()
    {
        QFETCH(QString, path);
        QFETCH(bool, startup);
        QCOMPARE(isStartupPath(path), startup);
    }

    // The label has 197 + 3 = 200 characters and must shrink to 120 without losing its extension.
    void longNameKeepsEnd()
    {
        const QString label = QString(197, 'x') + ".md";
        const QString name = artifactFileName("/api/artifacts/a", label);
        QCOMPARE(name.size(), 120);
        QVERIFY(name.endsWith(".md"));
    }

    void requestPath_data()
    {
        QTest::addColumn<QString>("href");
        QTest::addColumn<QString>("path");  // "<none>" for no path
        QTest::newRow("relative") << "/api/artifacts/s1/report.pdf" << "/api/artifacts/s1/report.pdf";
        QTest::newRow("absolute") << "https://box:8000/api/artifacts/a/b.png" << "/api/artifacts/a/b.png";
        QTest::newRow("not an artifact") << "/docs/guide.html" << "/docs/guide.html";
        QTest::newRow("query kept, fragment dropped") << "/api/artifacts/a?x=1#f" << "/api/artifacts/a?x=1";
        QTest::newRow("encoded again") << "/api/artifacts/final%20report.pdf" << "/api/artifacts/final%20report.pdf";
        QTest::newRow("inner dot segments") << "/api/artifacts/a/./b/../c" << "/api/artifacts/a/c";
        // Resolves to /api/admin/users, outside the artifact folder, so there is no path at all.
        QTest::newRow("climbs out") << "/api/artifacts/../admin/users" << "<none>";
        QTest::newRow("climbs out encoded") << "/api/artifacts/%2e%2e/%2E%2E/secret" << "<none>";
        // %2f has to count as a separator when dot segments are resolved, otherwise ..%2f.. would
        // pass as part of one ordinary segment.
        QTest::newRow("climbs out by encoded slash") << "/api/artifacts/..%2f..%2fsessions" << "<none>";
        QTest::newRow("stays at the marker") << "/api/artifacts/a/.." << "/api/artifacts/";
    }
    void requestPath()
    {
        QFETCH(QString, href);
        QFETCH(QString, path);
        QCOMPARE(artifactRequestPath(href).value_or("<none>"), path);
        // The marker in the raw text decides here, so the result is true even for the rows that
        // climb out; a caller still needs the missing path to refuse those.
        QCOMPARE(isArtifactHref(href), href.contains("/api/artifacts/"));
    }

    void scan()
    {
        const QString answer =
            "See [Report](/api/artifacts/s1/report.pdf) and [guide](/docs/guide.html).\n"
            "[data.csv](/api/artifacts/a/1) [data.csv](/api/artifacts/b/2) "
            "[titled](/api/artifacts/t.txt \"Title\") [](http://box/api/artifacts/z/notes.md)";
        const QList<ArtifactEntry> got = scanArtifactLinks(answer);
        // Entries keep the order of the text. The second data.csv is dropped because its name
        // repeats, though its href differs; the link with a title is left out; the empty label
        // takes its name from the href.
        const QList<ArtifactEntry> want{
            {"/api/artifacts/s1/report.pdf", "report.pdf"},
            {"/api/artifacts/a/1", "data.csv"},
            {"http://box/api/artifacts/z/notes.md", "notes.md"},
        };
        QCOMPARE(got, want);
        QVERIFY(scanArtifactLinks("no links").isEmpty());
    }
};

// Runs on a QCoreApplication, so no display is needed. The moc file is included below because the
// Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestArtifactLink)
#include "tst_artifact_link.moc"

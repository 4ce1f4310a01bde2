// The markdown parser is loaded on its first use: the client comes up to its login
// page without it, the first answer rendered loads it, and a missing or incomplete
// library is named with the loader's reason.
#include "platform/markdown_library.h"
#include "support/ui/client_window.h"
#include "ui/shell/main_window.h"
#include "ui/run/markdown_document.h"

#include <QFile>
#include <QTest>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextTable>

using namespace qv;

namespace {

// Whether a library whose file name starts with `name` is mapped into this process.
bool mapped(const QByteArray &name)
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly)) return false;
    for (const QByteArray &line : maps.readAll().split('\n'))
        if (line.mid(line.lastIndexOf('/') + 1).startsWith(name)) return true;
    return false;
}

int tables(QTextDocument &doc)
{
    int n = 0;
    for (QTextFrame *frame : doc.rootFrame()->childFrames())
        if (qobject_cast<QTextTable *>(frame)) ++n;
    return n;
}

}  // namespace

class TstMarkdownLibrary : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void loadedWithTheFirstAnswer()
    {
        if (!QFile::exists(QStringLiteral("/proc/self/maps"))) QSKIP("needs /proc/self/maps");
        {
            test::ClientWindow client;
            QVERIFY2(client.start(), qPrintable(client.lastError()));
            QVERIFY(!mapped("libcmark-gfm"));
        }
        QVERIFY(!mapped("libcmark-gfm"));

        QTextDocument doc;
        const MarkdownDecorations found = buildMarkdownDocument(
            &doc, QStringLiteral("# Title\n\n| a | b |\n|---|---|\n| 1 | ~~2~~ |\n\n- [x] done\n\n[site](https://example.com)"),
            qvMarkdownStyle(), {}, std::nullopt);
        QVERIFY(mapped("libcmark-gfm."));
        QVERIFY(mapped("libcmark-gfm-extensions."));
        // The extensions are there: the table became a table, the link an anchor.
        QCOMPARE(tables(doc), 1);
        QCOMPARE(found.links.size(), 1);
        QCOMPARE(found.links.first().href, QStringLiteral("https://example.com"));
        QVERIFY(doc.toPlainText().contains(QStringLiteral("Title")));
    }

    void problemNamesWhatIsMissing_data()
    {
        QTest::addColumn<QString>("core");
        QTest::addColumn<QString>("extensions");
        QTest::addColumn<QString>("named");
        const QString core = markdownCoreLibrary(), ext = markdownExtensionsLibrary();
        QTest::newRow("both there") << core << ext << QString();
        QTest::newRow("no parser") << QStringLiteral("qv-no-such-markdown") << ext
                                   << QStringLiteral("cannot load qv-no-such-markdown");
        QTest::newRow("no extensions") << core << QStringLiteral("qv-no-such-extensions")
                                       << QStringLiteral("cannot load qv-no-such-extensions");
        // A library that loads but is not the parser.
        QTest::newRow("not the parser") << QStringLiteral("z") << QStringLiteral("z")
                                        << QStringLiteral("z lacks cmark_arena_reset");
    }
    void problemNamesWhatIsMissing()
    {
        QFETCH(QString, core);
        QFETCH(QString, extensions);
        QFETCH(QString, named);
        const QString version = core == QLatin1String("z") ? QStringLiteral("1") : markdownLibraryVersion();
        const QString problem = markdownLibraryProblem(core, extensions, version);
        if (named.isEmpty()) QVERIFY2(problem.isEmpty(), qPrintable(problem));
        else QVERIFY2(problem.startsWith(named), qPrintable(problem));
    }
};

QTEST_MAIN(TstMarkdownLibrary)
#include "tst_markdown_library.moc"

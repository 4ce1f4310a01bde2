/*
 * Checks the text helpers that turn reports, model names, file paths and tool names into what is
 * shown. Each slot ending in _data fills a table, and QtTest calls the slot of the same name once
 * per row; the label checks need no table. The helpers take and return plain values, so the rows
 * share no state and can be read one by one.
 */
#include "chat/artifacts.h"

#include <QTest>

using namespace qv;

class TstArtifacts : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void wordCount_data()
    {
        QTest::addColumn<QString>("report");
        QTest::addColumn<int>("words");
        QTest::newRow("empty") << QString() << 0;
        // Splitting on white space and counting empty pieces would give more than 0 here.
        QTest::newRow("only white space") << QStringLiteral(" \n\t ") << 0;
        QTest::newRow("runs of space and a line") << QStringLiteral("a  b\nc") << 3;
        QTest::newRow("padded") << QStringLiteral("\n  one two\t\tthree four  \n") << 4;
        QTest::newRow("one word") << QStringLiteral("done.") << 1;
    }
    void wordCount()
    {
        QFETCH(QString, report);
        QFETCH(int, words);
        QCOMPARE(reportWordCount(report), words);
    }

    void modelName_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("shortName");
        QTest::newRow("quantised gguf") << QStringLiteral("qwen2.5-coder-7b-instruct-Q4_K_M.gguf")
                                        << QStringLiteral("qwen2.5-coder-7b-instruct");
        // Extension and suffix both go: the extension matches in either case, and the suffix may
        // be joined by a dot as well as by a hyphen or an underscore.
        QTest::newRow("upper-case extension") << QStringLiteral("llama-3-8b.Q8_0.GGUF") << QStringLiteral("llama-3-8b");
        QTest::newRow("underscore suffix") << QStringLiteral("mistral_Q5_K") << QStringLiteral("mistral");
        QTest::newRow("small q is kept") << QStringLiteral("model-q4_k") << QStringLiteral("model-q4_k");
        QTest::newRow("Q without digit is kept") << QStringLiteral("phi-Qwen") << QStringLiteral("phi-Qwen");
        QTest::newRow("gguf only at the end") << QStringLiteral("a.gguf.bin") << QStringLiteral("a.gguf.bin");
        QTest::newRow("plain") << QStringLiteral("gpt-4o") << QStringLiteral("gpt-4o");
        // The name is cut at the first suffix that fits, -Q4, and everything after it goes too.
        // Cutting at the last one would leave "m-Q4-x".
        QTest::newRow("first suffix cuts") << QStringLiteral("m-Q4-x.Q8") << QStringLiteral("m");
    }
    void modelName()
    {
        QFETCH(QString, model);
        QFETCH(QString, shortName);
        QCOMPARE(modelShortName(model), shortName);
    }

    void pathParts_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("folder");
        QTest::newRow("posix") << QStringLiteral("src/app/main.cpp") << QStringLiteral("main.cpp")
                               << QStringLiteral("src/app");
        QTest::newRow("windows") << QStringLiteral("C:\\work\\proj\\notes.md") << QStringLiteral("notes.md")
                                 << QStringLiteral("C:\\work\\proj");
        // The last separator of either kind splits the path, so the earlier backslash stays inside
        // the folder part.
        QTest::newRow("mixed") << QStringLiteral("a\\b/c.txt") << QStringLiteral("c.txt") << QStringLiteral("a\\b");
        // A separator at the very start leaves no folder, so the result is empty and not "/". In
        // "/etc/hosts" below the split is at the second slash, and the first one stays in "/etc".
        QTest::newRow("single leading slash") << QStringLiteral("/readme.md") << QStringLiteral("readme.md")
                                              << QString();
        QTest::newRow("absolute") << QStringLiteral("/etc/hosts") << QStringLiteral("hosts") << QStringLiteral("/etc");
        QTest::newRow("bare name") << QStringLiteral("todo.txt") << QStringLiteral("todo.txt") << QString();
        QTest::newRow("empty") << QString() << QString() << QString();
    }
    void pathParts()
    {
        QFETCH(QString, path);
        QFETCH(QString, base);
        QFETCH(QString, folder);
        QCOMPARE(fileBaseName(path), base);
        QCOMPARE(fileFolderPart(path), folder);
    }

    void labels()
    {
        QCOMPARE(toolLabel(QStringLiteral("write_file_now")), QStringLiteral("write file now"));
        // A count of 0 is left out, so the label does not read "Files 0".
        QCOMPARE(countedLabel(QStringLiteral("Files"), 0), QStringLiteral("Files"));
        QCOMPARE(countedLabel(QStringLiteral("Files"), 3), QStringLiteral("Files 3"));
    }
};

QTEST_APPLESS_MAIN(TstArtifacts)
#include "tst_artifacts.moc"

/*
 * Checks how markdownBlocks cuts a text into blocks: blank lines, including lines of spaces or
 * tabs, end a block, except inside a code fence, where they stay part of it. Each row pairs a text
 * with the list it must give.
 */
#include "present/markdown_blocks.h"

#include <QTest>

using namespace qv;

class TestMarkdownBlocks : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void blocks_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("blocks");
        QTest::newRow("two paragraphs") << "a\n\nb" << QStringList{"a", "b"};
        QTest::newRow("blank lines dropped") << "\n\na\n  \n\t\nb\n\n" << QStringList{"a", "b"};
        QTest::newRow("fence keeps blank line") << "x\n```\n1\n\n2\n```\ny" << QStringList{"x\n```\n1\n\n2\n```\ny"};
        QTest::newRow("tilde fence closed only by tilde")
            << "  ~~~\n```\n\n~~~\n\nz" << QStringList{"  ~~~\n```\n\n~~~", "z"};
        // A fence mark with text behind it still closes an open fence, so the blank line after it
        // splits again.
        QTest::newRow("closing line opens nothing") << "```\na\n```js\n\nb" << QStringList{"```\na\n```js", "b"};
        QTest::newRow("unclosed fence") << "```\na\n\nb" << QStringList{"```\na\n\nb"};
        QTest::newRow("lines kept unchanged") << "  a  \nb" << QStringList{"  a  \nb"};
        QTest::newRow("empty") << "" << QStringList{};
    }
    void blocks()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, blocks);
        QCOMPARE(markdownBlocks(text), blocks);
    }
};

QTEST_GUILESS_MAIN(TestMarkdownBlocks)
#include "tst_markdown_blocks.moc"

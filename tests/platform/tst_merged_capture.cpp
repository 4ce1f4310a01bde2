// A child's merged output kept as its head and tail only: the text kept, its
// whole size and the decoding error are what decoding the whole output at once
// gives, wherever the chunks and the limits cut a sequence.

#include "platform/process_tree.h"
#include "support/coro_test.h"
#include "support/fake_cli.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace qv;

namespace {

// About `bytes` of text of every width: ASCII, Arabic (2 bytes a letter), CJK
// (3 bytes) and emoji (4 bytes, two UTF-16 units), in lines of varying length so
// the pipe's chunks end inside sequences.
QByteArray mixedText(qsizetype bytes, const QByteArray &insert = {})
{
    const QByteArray pieces[] = {"plain words ", "\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85 ", "\xe4\xb8\xad\xe6\x96\x87 ",
                                 "\xf0\x9f\x98\x80", "\xe2\x9a\xa0\xef\xb8\x8f "};
    QByteArray out;
    for (int i = 0; out.size() < bytes; ++i) {
        out += pieces[i % 5];
        if (i % 7 == 6) out += '\n';
        if (!insert.isEmpty() && out.size() >= bytes / 2 && !out.contains(insert)) out += insert;
    }
    return out;
}

}  // namespace

class TestMergedCapture : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir{qv::test::nonTempFolder() + QStringLiteral("/merged-XXXXXX")};

private Q_SLOTS:
    void initTestCase() { QV_SKIP_WITHOUT_NON_TEMP_FOLDER(); }
    void headAndTailAsTheWholeText_data()
    {
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<int>("headMax");  // -1: the whole text is kept
        QTest::addColumn<int>("tailMax");
        QTest::addColumn<bool>("strict");
        const QByteArray emoji = "a" + QByteArray("\xf0\x9f\x98\x80").repeated(40'000);
        QTest::newRow("head and tail inside an emoji") << emoji << 2 << 3 << false;
        QTest::newRow("head and tail at an emoji's end") << emoji << 3 << 2 << false;
        QTest::newRow("the run_shell limits") << mixedText(3'000'000) << 20'000 << 1'500 << false;
        QTest::newRow("one unit each") << mixedText(400'000) << 1 << 1 << false;
        QTest::newRow("tail longer than a chunk") << mixedText(3'000'000) << 5 << 300'000 << false;
        QTest::newRow("no tail") << mixedText(400'000) << 7 << 0 << false;
        QTest::newRow("head beyond the text") << mixedText(1'000) << 5'000 << 5'000 << false;
        QTest::newRow("whole text") << mixedText(400'000) << -1 << 0 << false;
        QTest::newRow("strict, malformed in the middle") << mixedText(400'000, "\xff\xfe") << 100 << 100 << true;
        QTest::newRow("strict, well formed") << mixedText(400'000) << 100 << 100 << true;
        QTest::newRow("system, malformed") << mixedText(400'000, "\xc3(") << 100 << 100 << false;
    }
    void headAndTailAsTheWholeText()
    {
        QFETCH(QByteArray, output);
        QFETCH(int, headMax);
        QFETCH(int, tailMax);
        QFETCH(bool, strict);
        const QString path = m_dir.filePath(QStringLiteral("%1.out").arg(QTest::currentDataTag()));
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QCOMPARE(f.write(output), output.size());
        }
        ChildSpec spec;
        spec.program = QStringLiteral("cat");
        spec.arguments = {path};
        spec.capture = OutputCapture::Merged;
        spec.decoding = strict ? OutputDecoding::StrictUtf8 : OutputDecoding::SystemCodePage;
        if (headMax >= 0) spec.mergedHeadMax = headMax;
        spec.mergedTailMax = tailMax;
        const ChildOutcome outcome = test::run(runChild(spec));
        QCOMPARE(outcome.end, ChildOutcome::End::Exited);
        QCOMPARE(outcome.exitCode, 0);

        bool error = false;
        const QString whole = decodeOutput(output, spec.decoding, &error);
        QCOMPARE(outcome.bytesRead, qint64(output.size()));
        QCOMPARE(outcome.mergedSize, whole.size());
        QCOMPARE(outcome.decodeError, error);
        if (headMax < 0) {
            QCOMPARE(outcome.merged, whole);
            return;
        }
        QCOMPARE(outcome.merged, whole.left(headMax));
        QCOMPARE(outcome.mergedTail, tailMax > 0 ? whole.right(tailMax) : QString());
    }
};

QTEST_GUILESS_MAIN(TestMergedCapture)
#include "tst_merged_capture.moc"

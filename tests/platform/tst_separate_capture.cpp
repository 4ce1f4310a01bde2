// A child's standard output and error, kept apart, cost a bounded amount whatever
// the child prints: the first bytes of each (or the last ones) are kept, never a
// broken UTF-8 sequence at the cut, and the rest is read and dropped.

#include "platform/process_tree.h"
#include "support/coro_test.h"
#include "support/fake_cli.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace qv;

// One temporary directory serves the whole run: every row writes its input file there, and
// QTemporaryDir removes it when the test object is destroyed.
class TestSeparateCapture : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir{qv::test::nonTempFolder() + QStringLiteral("/separate-XXXXXX")};

private Q_SLOTS:
    void initTestCase() { QV_SKIP_WITHOUT_NON_TEMP_FOLDER(); }

    void keptWithinTheBound_data()
    {
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<int>("kept");  // 0: the default
        QTest::addColumn<bool>("last");
        QTest::addColumn<bool>("toStderr");
        // Each character takes three bytes, 1,200,000 in all. A bound of 1,000 is 333 characters
        // and one byte, and 70,001 is 23,333 characters and two bytes, so both cuts land inside a
        // sequence.
        const QByteArray cjk = QByteArray("\xe4\xb8\xad").repeated(400'000);
        QTest::newRow("more than the default") << QByteArray(40'000'000, 'x') << 0 << false << false;
        QTest::newRow("standard error too") << QByteArray(40'000'000, 'x') << 0 << false << true;
        QTest::newRow("head inside a sequence") << cjk << 1'000 << false << false;
        QTest::newRow("tail inside a sequence") << cjk << 1'000 << true << false;
        QTest::newRow("tail of standard error") << cjk << 70'001 << true << true;
        QTest::newRow("within the bound") << cjk << 2'000'000 << false << false;
    }
    void keptWithinTheBound()
    {
        QFETCH(QByteArray, output);
        QFETCH(int, kept);
        QFETCH(bool, last);
        QFETCH(bool, toStderr);
        const QString path = m_dir.filePath(QStringLiteral("%1.out").arg(QTest::currentDataTag()));
        {
            // The inner scope closes the file, and so flushes it, before the child opens it.
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QCOMPARE(f.write(output), output.size());
        }
        ChildSpec spec;
        spec.program = QStringLiteral("sh");
        // The path travels as $1, with the extra "sh" filling $0. Row names put spaces into it,
        // which the quotes around $1 keep together.
        spec.arguments = {QStringLiteral("-c"), toStderr ? QStringLiteral("cat \"$1\" >&2") : QStringLiteral("cat \"$1\""),
                          QStringLiteral("sh"), path};
        spec.capture = OutputCapture::Separate;
        if (kept > 0) spec.keptBytes = kept;
        spec.keepLast = last;
        const qsizetype bound = kept > 0 ? kept : kChildKeptBytes;
        const ChildOutcome outcome = test::run(runChild(spec));
        QCOMPARE(outcome.end, ChildOutcome::End::Exited);
        QCOMPARE(outcome.exitCode, 0);
        // Counts dropped bytes too, so it shows that the pipe was read to its end and not just up
        // to the bound.
        QCOMPARE(outcome.bytesRead, qint64(output.size()));

        const QByteArray got = toStderr ? outcome.err : outcome.out;
        QVERIFY((toStderr ? outcome.out : outcome.err).isEmpty());
        const bool cut = output.size() > bound;
        QCOMPARE(toStderr ? outcome.errCut : outcome.outCut, cut);
        QVERIFY2(got.size() <= bound, qPrintable(QString::number(got.size())));
        if (!cut) {
            QCOMPARE(got, output);
            return;
        }
        // As much as fits, short of a split sequence at most.
        QVERIFY(got.size() > bound - 4);
        // With a bound of 1,000 the sizes 997 to 1,000 get this far, but only 999 is a whole
        // number of three-byte characters, so the strict decoding below accepts no other.
        QCOMPARE(got, last ? output.right(got.size()) : output.left(got.size()));
        bool error = false;
        decodeOutput(got, OutputDecoding::StrictUtf8, &error);
        QVERIFY(!error);
    }
};

QTEST_GUILESS_MAIN(TestSeparateCapture)
#include "tst_separate_capture.moc"

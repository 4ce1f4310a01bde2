#include "support/coro_test.h"
#include "support/helper_process.h"
#include "tools/clipboard_image.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <csignal>
#include <unistd.h>

using namespace qv;

namespace {

// A probe that runs a shell line; "{OUT}" is handed to it as $1.
ClipboardImageProbe shellProbe(const QString &line, bool writesFile)
{
    QStringList args{QStringLiteral("-c"), line, QStringLiteral("probe")};
    if (writesFile) args.append(QStringLiteral("{OUT}"));
    return {QStringLiteral("sh"), args, writesFile};
}

const QString kPng9 = QStringLiteral("printf '\\211PNG\\r\\n\\032\\n\\000'");  // 9 bytes
const QString kPng8 = QStringLiteral("printf '\\211PNG\\r\\n\\032\\n'");       // 8 bytes

}  // namespace

class TestClipboardImage : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void probes_data()
    {
        QTest::addColumn<QList<ClipboardImageProbe>>("probes");
        QTest::addColumn<int>("bytes");  // -1: none
        QTest::addColumn<bool>("toolMissing");
        const ClipboardImageProbe missing{QStringLiteral("/nonexistent/quorvane-probe"), {}, false};
        QTest::newRow("no program at all") << QList<ClipboardImageProbe>{missing, missing} << -1 << true;
        QTest::newRow("text only: exit 1") << QList<ClipboardImageProbe>{shellProbe("exit 1", false)} << -1 << false;
        QTest::newRow("exit 0 without a file") << QList<ClipboardImageProbe>{shellProbe("exit 0", true)} << -1 << false;
        QTest::newRow("8 bytes rejected") << QList<ClipboardImageProbe>{shellProbe(kPng8, false)} << -1 << false;
        QTest::newRow("9 bytes accepted") << QList<ClipboardImageProbe>{shellProbe(kPng9, false)} << 9 << false;
        QTest::newRow("not a PNG") << QList<ClipboardImageProbe>{shellProbe("printf 'GIF89a-----'", false)} << -1 << false;
        QTest::newRow("into the file")
            << QList<ClipboardImageProbe>{shellProbe(kPng9 + QStringLiteral(" > \"$1\""), true)} << 9 << false;
        QTest::newRow("missing first, then one that works")
            << QList<ClipboardImageProbe>{missing, shellProbe(kPng9, false)} << 9 << false;
        QTest::newRow("crash then missing") << QList<ClipboardImageProbe>{shellProbe("kill -9 $$", false), missing} << -1 << false;
    }
    void probes()
    {
        QFETCH(QList<ClipboardImageProbe>, probes);
        QFETCH(int, bytes);
        QFETCH(bool, toolMissing);
        const ClipboardImageResult r = test::run(readClipboardImage(probes));
        QCOMPARE(r.bytes.has_value(), bytes >= 0);
        if (bytes >= 0) QCOMPARE(r.bytes->size(), bytes);
        QCOMPARE(r.toolMissing, toolMissing);
    }

    void outputFilesArePrivateAndRemoved()
    {
        // The probe records the name it was given; two pastes get different names,
        // and neither is left behind.
        QTemporaryDir record;
        const QString log = record.filePath("names");
        const ClipboardImageProbe probe = shellProbe(QStringLiteral("echo \"$1\" >> '%1'; %2 > \"$1\"").arg(log, kPng9), true);
        QVERIFY(test::run(readClipboardImage({probe})).bytes);
        QVERIFY(test::run(readClipboardImage({probe})).bytes);
        QFile f(log);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QStringList names = QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(names.size(), 2);
        QVERIFY(names[0] != names[1]);
        for (const QString &n : names) {
            QVERIFY(!QFile::exists(n));
            QVERIFY(!QFileInfo::exists(QFileInfo(n).path()));
        }
    }

    void windowsProbeRow()
    {
        const ClipboardImageProbe p = powershellClipboardProbe();
        QCOMPARE(p.program, QString("powershell"));
        QCOMPARE(p.args.mid(0, 3), (QStringList{"-NoProfile", "-STA", "-Command"}));
        QVERIFY(p.args[3].contains("$i.Save(\"{OUT}\",[System.Drawing.Imaging.ImageFormat]::Png); exit 0} else {exit 1}"));
        QVERIFY(p.writesFile);
    }

    // The helpers of the test above end with the test process, also when it is
    // killed mid-test. Shown on a copy of this test that starts a helper and is
    // then killed.
    void helpersEndWithAKilledTest()
    {
        const QString pidFile = qEnvironmentVariable("QV_HELPER_PID_FILE");
        if (!pidFile.isEmpty()) {
            QProcess helper;
            test::endWithThisProcess(helper);
            helper.start(QStringLiteral("sleep"), {QStringLiteral("60")});
            QVERIFY(helper.waitForStarted(5000));
            QFile out(pidFile);
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write(QByteArray::number(helper.processId()));
            out.close();
            ::kill(::getpid(), SIGKILL);
        }
        QTemporaryDir dir;
        QProcess copy;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QV_HELPER_PID_FILE"), dir.filePath("pid"));
        copy.setProcessEnvironment(env);
        copy.start(QCoreApplication::applicationFilePath(), {QStringLiteral("helpersEndWithAKilledTest")});
        QVERIFY(copy.waitForFinished(20000));
        QCOMPARE(copy.exitStatus(), QProcess::CrashExit);
        QFile in(dir.filePath("pid"));
        QVERIFY(in.open(QIODevice::ReadOnly));
        const pid_t helper = in.readAll().toInt();
        QVERIFY(helper > 0);
        bool gone = false;
        for (int i = 0; i < 100 && !gone; ++i) {
            // Gone, or ended and waiting for a parent to collect it.
            QFile stat(QStringLiteral("/proc/%1/stat").arg(helper));
            gone = ::kill(helper, 0) != 0 || (stat.open(QIODevice::ReadOnly) && stat.readAll().contains(") Z "));
            if (!gone) QThread::msleep(50);
        }
        if (!gone) ::kill(helper, SIGKILL);
        QVERIFY2(gone, "the helper outlived the killed test");
    }

    void realClipboardUnderXvfb()
    {
        const QString xvfb = QStandardPaths::findExecutable("Xvfb");
        const QString xclip = QStandardPaths::findExecutable("xclip");
        if (xvfb.isEmpty() || xclip.isEmpty()) QSKIP("Xvfb and xclip are needed");
        const QString display = QStringLiteral(":%1").arg(90 + QCoreApplication::applicationPid() % 500);
        QProcess server;
        test::endWithThisProcess(server);
        server.start(xvfb, {display, "-nolisten", "tcp"});
        QVERIFY(server.waitForStarted(5000));
        const QByteArray oldDisplay = qgetenv("DISPLAY");
        qputenv("DISPLAY", display.toLatin1());
        auto restore = qScopeGuard([&] {
            qputenv("DISPLAY", oldDisplay);
            server.kill();
            server.waitForFinished(5000);
        });
        // Wait until the server answers.
        bool up = false;
        for (int i = 0; i < 50 && !up; ++i) {
            QThread::msleep(100);
            up = QProcess::execute("xdpyinfo", {"-display", display}) == 0 ||
                 (QStandardPaths::findExecutable("xdpyinfo").isEmpty() && i > 10);
        }
        QVERIFY2(up, "Xvfb did not come up");

        QCOMPARE(test::run(readClipboardImage()).bytes.has_value(), false);  // nothing there yet

        QTemporaryDir dir;
        QByteArray png("\x89PNG\r\n\x1a\n", 8);
        png.append(QByteArray(64, 'x'));
        QFile file(dir.filePath("img.png"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(png);
        file.close();
        QProcess owner;  // xclip keeps serving the selection until it is taken over
        test::endWithThisProcess(owner);
        owner.start(xclip, {"-selection", "clipboard", "-t", "image/png", "-i", file.fileName()});
        QVERIFY(owner.waitForStarted(5000));
        // xclip takes the selection a moment after it starts.
        ClipboardImageResult r;
        for (int i = 0; i < 40 && !r.bytes; ++i) {
            QThread::msleep(100);
            r = test::run(readClipboardImage());
        }
        owner.kill();
        owner.waitForFinished(5000);
        QVERIFY(r.bytes);
        QCOMPARE(*r.bytes, png);
        QVERIFY(!r.toolMissing);
    }
};

QTEST_GUILESS_MAIN(TestClipboardImage)
#include "tst_clipboard_image.moc"

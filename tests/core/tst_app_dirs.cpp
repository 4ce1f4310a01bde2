/*
 * Checks how the application's support folder is chosen from two environment variables and a
 * standard data folder. The table test passes all inputs as arguments, so Windows and POSIX rules
 * are both covered on whichever system runs it. The other test changes the real process
 * environment, then puts the saved values back.
 */
#include "platform/app_dirs.h"

#include <QStandardPaths>
#include <QTest>

using namespace qv;

class TestAppDirs : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void rule_data()
    {
        QTest::addColumn<QString>("appData");
        QTest::addColumn<QString>("localAppData");
        QTest::addColumn<QString>("standard");
        QTest::addColumn<bool>("windows");
        QTest::addColumn<QString>("expected");  // "-" for none
        QTest::newRow("windows APPDATA") << R"(C:\Users\ana\AppData\Roaming)" << R"(C:\Users\ana\AppData\Local)" << "" << true << R"(C:\Users\ana\AppData\Roaming\Quorvane)";
        QTest::newRow("windows LOCALAPPDATA") << "" << R"(C:\Users\ana\AppData\Local)" << "" << true << R"(C:\Users\ana\AppData\Local\Quorvane)";
        QTest::newRow("windows trailing backslash") << R"(D:\data\)" << "" << "" << true << R"(D:\data\Quorvane)";
        QTest::newRow("windows neither") << "" << "" << "/home/x/.local/share" << true << "-";
        QTest::newRow("posix APPDATA honoured") << "/tmp/ad" << "" << "/home/x/.local/share" << false << "/tmp/ad/Quorvane";
        QTest::newRow("posix LOCALAPPDATA") << "" << "/tmp/lad/" << "/home/x/.local/share" << false << "/tmp/lad/Quorvane";
        QTest::newRow("posix standard folder") << "" << "" << "/home/x/.local/share" << false << "/home/x/.local/share/Quorvane";
        QTest::newRow("posix nothing") << "" << "" << "" << false << "-";
    }
    void rule()
    {
        QFETCH(QString, appData);
        QFETCH(QString, localAppData);
        QFETCH(QString, standard);
        QFETCH(bool, windows);
        QFETCH(QString, expected);
        const auto got = appSupportDirFrom(appData, localAppData, standard, windows ? PathStyle::Windows : PathStyle::Posix);
        QCOMPARE(got.value_or(QStringLiteral("-")), expected);
    }

    void fromEnvironment()
    {
        // qgetenv() returns a null array for an unset variable and an empty one for a variable set
        // to nothing; the restore step relies on that difference.
        const QByteArray a = qgetenv("APPDATA");
        const QByteArray l = qgetenv("LOCALAPPDATA");
        qputenv("APPDATA", "/tmp/qv-appdata");
        QCOMPARE(appSupportDir(), std::optional<QString>(QStringLiteral("/tmp/qv-appdata/Quorvane")));
        QCOMPARE(appSupportFile(QStringLiteral("pending-reports.jsonl")),
                 std::optional<QString>(QStringLiteral("/tmp/qv-appdata/Quorvane/pending-reports.jsonl")));
        // Both must be gone, since either one would take precedence over the standard folder.
        qunsetenv("APPDATA");
        qunsetenv("LOCALAPPDATA");
        const QString standard = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
        // An empty location would make the expected path below just "/Quorvane".
        QVERIFY(!standard.isEmpty());
        QCOMPARE(appSupportDir(), std::optional<QString>(standard + QStringLiteral("/Quorvane")));
        if (!a.isNull()) qputenv("APPDATA", a);
        if (!l.isNull()) qputenv("LOCALAPPDATA", l);
    }
};

QTEST_GUILESS_MAIN(TestAppDirs)
#include "tst_app_dirs.moc"

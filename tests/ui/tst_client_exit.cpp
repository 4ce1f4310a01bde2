// The client program itself, started and ended the way a user does: it draws its
// login page, its window is closed, and it ends cleanly every time; idle on that
// page it runs no helper threads of the painter.

#include "support/wait_bound.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

QProcessEnvironment clientEnvironment(const QTemporaryDir &home, const QString &testing)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("QV_TESTING"), testing);
    // Its own settings and data, nothing of the user's; no credential store answers.
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath("config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath("data"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath("cache"));
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=") + home.filePath("no-bus"));
    return env;
}

class TstClientExit : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Drawing the login page needs no large blended fills (a scroll bar drawn for
    // a card that fits was one), which start the painter's pool of threads.
    void loginPageStartsNoPainterThreads()
    {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        QProcess client;
        client.setProcessEnvironment(clientEnvironment(home, QStringLiteral("1")));
        client.start(QStringLiteral(QV_CLIENT_PATH), {});
        QVERIFY(client.waitForStarted(qv::test::kWaitBoundMs));
        QByteArray out;
        while (!out.contains("login page drawn") && client.state() == QProcess::Running &&
               client.waitForReadyRead(qv::test::kWaitBoundMs))
            out += client.readAllStandardOutput();
        out += client.readAllStandardOutput();
        QTest::qWait(300);
        QStringList names;
        const QDir tasks(QStringLiteral("/proc/%1/task").arg(client.processId()));
        for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
            if (comm.open(QIODevice::ReadOnly)) names << QString::fromLocal8Bit(comm.readAll()).trimmed();
        }
        client.kill();
        client.waitForFinished(5000);
        QVERIFY2(out.contains("login page drawn"), "the login page was not drawn");
        QVERIFY2(!names.contains(QStringLiteral("Thread (pooled)")), qPrintable(names.join(u',')));
    }

    void closingTheWindowEndsCleanly()
    {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        QProcessEnvironment env = clientEnvironment(home, QStringLiteral("quit"));
        // Memory faults at exit end the program with an abort rather than pass unseen.
        env.insert(QStringLiteral("MALLOC_CHECK_"), QStringLiteral("3"));
        env.insert(QStringLiteral("MALLOC_PERTURB_"), QStringLiteral("165"));
        for (int round = 0; round < 8; ++round) {
            QProcess client;
            client.setProcessEnvironment(env);
            client.start(QStringLiteral(QV_CLIENT_PATH), {});
            QVERIFY(client.waitForStarted(qv::test::kWaitBoundMs));
            const bool ended = client.waitForFinished(qv::test::kWaitBoundMs);
            if (!ended) client.kill();
            const QByteArray out = client.readAllStandardOutput();
            const QByteArray err = client.readAllStandardError();
            QVERIFY2(ended, "the client did not end after its window was closed");
            QVERIFY2(out.contains("qv-testing: login page drawn"), err.constData());
            QVERIFY2(client.exitStatus() == QProcess::NormalExit,
                     qPrintable(QStringLiteral("round %1 crashed: %2").arg(round).arg(QString::fromLocal8Bit(err))));
            QCOMPARE(client.exitCode(), 0);
        }
    }
};

QTEST_GUILESS_MAIN(TstClientExit)
#include "tst_client_exit.moc"

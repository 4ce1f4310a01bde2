// The client program on a real display server: its window destroyed by another
// program (as a window manager's forced close does) ends the client as a close
// does, with a normal exit, instead of leaving it running without a window.

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

// A display server of its own on a free display; stopped when this goes.
class VirtualDisplay {
public:
    bool start()
    {
        // Passing 1 to -displayfd makes the server pick a free display itself and write the number
        // to its standard output, which QProcess captures, so no fixed display can clash with one
        // already in use.
        m_server.setProgram(QStandardPaths::findExecutable(QStringLiteral("Xvfb")));
        m_server.setArguments({QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                               QStringLiteral("0"), QStringLiteral("1280x900x24"), QStringLiteral("-nolisten"),
                               QStringLiteral("tcp")});
        m_server.start();
        if (!m_server.waitForStarted(10000)) return false;
        QByteArray out;
        // The server writes its display number once it accepts clients.
        while (!out.contains('\n') && m_server.state() == QProcess::Running && m_server.waitForReadyRead(30000))
            out += m_server.readAllStandardOutput();
        // The newline shows the number arrived whole: "99\n" becomes ":99". If the server exits or
        // stays silent for 30 seconds the loop ends without one, and start() returns false.
        m_display = QStringLiteral(":") + QString::fromLatin1(out.trimmed());
        return out.contains('\n');
    }
    QString display() const { return m_display; }
    ~VirtualDisplay()
    {
        m_server.terminate();
        if (!m_server.waitForFinished(5000)) m_server.kill();
    }

private:
    QProcess m_server;
    QString m_display;
};

}  // namespace

class TstWindowEnd : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void destroyedWindowEndsTheClient()
    {
        const QString xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
        if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty() || xdotool.isEmpty())
            QSKIP("needs Xvfb and xdotool");
        // Declared before the client, so it is destroyed after it: when a failed check returns
        // early, the client process goes first and its display outlives it.
        VirtualDisplay display;
        QVERIFY(display.start());
        QTemporaryDir home;
        QVERIFY(home.isValid());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The xcb platform, with WAYLAND_DISPLAY removed below, puts the window on the virtual
        // display, where xdotool can reach it.
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("DISPLAY"), display.display());
        env.insert(QStringLiteral("QV_TESTING"), QStringLiteral("1"));
        // The home and XDG folders lie in the temporary directory, so the user's own settings are
        // neither read nor changed.
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath("config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath("data"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath("cache"));
        // Nothing creates this socket, so the client cannot join the desktop's session bus.
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=") + home.filePath("no-bus"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));

        QProcess client;
        client.setProcessEnvironment(env);
        client.start(QStringLiteral(QV_CLIENT_PATH), {});
        QVERIFY(client.waitForStarted(10000));
        QByteArray out;
        // The window has to exist before the search below. The 60 seconds bound each wait for
        // output, not the whole loop.
        while (!out.contains("login page drawn") && client.state() == QProcess::Running && client.waitForReadyRead(60000))
            out += client.readAllStandardOutput();
        QVERIFY2(out.contains("login page drawn"), client.readAllStandardError().constData());

        // Another program destroys the client's window.
        QProcess find;
        find.setProcessEnvironment(env);
        find.start(xdotool, {QStringLiteral("search"), QStringLiteral("--pid"), QString::number(client.processId()),
                             QStringLiteral("--name"), QStringLiteral("Quorvane")});
        QVERIFY(find.waitForFinished(30000));
        const QStringList windows = QString::fromLatin1(find.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
        QVERIFY2(!windows.isEmpty(), "the client's window was not found");
        // The search prints one window id per line and may find several. windowclose destroys a
        // window outright instead of asking the client to close it, which is the case under test.
        for (const QString &w : windows) {
            QProcess close;
            close.setProcessEnvironment(env);
            close.start(xdotool, {QStringLiteral("windowclose"), w});
            QVERIFY(close.waitForFinished(30000));
        }

        const bool ended = client.waitForFinished(60000);
        // A failed QVERIFY2 returns at once, so a client that is still running is killed before
        // the check.
        if (!ended) client.kill();
        QVERIFY2(ended, "the client kept running without its window");
        // Checked before the exit code, which means nothing after a crash.
        QCOMPARE(client.exitStatus(), QProcess::NormalExit);
        QCOMPARE(client.exitCode(), 0);
    }
};

QTEST_MAIN(TstWindowEnd)
#include "tst_window_end.moc"

// Start-up of the client to its login page drawn, and its resident memory and
// threads when idle there, beside a bare Qt window of the same size started the
// same way, both under Xvfb (medians of paired runs, the ratio printed). A plain
// form of the same size (the login page's kinds of widgets and texts in the
// toolkit's default style, no network) is measured too: what drawing text fields
// costs the toolkit itself; and a bare window frameless and translucent as the
// client's is, what its first showing costs the display server.
#include "support/helper_process.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// The reference: a plain window of the client's first size, reporting its first paint.
class BareWindow : public QWidget {
public:
    using QWidget::QWidget;

protected:
    // The base class handles the event first, so the paint is done before the line is scheduled.
    // measure() looks for this line on stdout to stop its clock.
    bool event(QEvent *e) override
    {
        const bool handled = QWidget::event(e);
        if (e->type() == QEvent::Paint && !m_drawn) {
            m_drawn = true;
            // A zero timer runs once control is back in the event loop, so the line is printed
            // after the paint event has been fully delivered, not from inside it.
            QTimer::singleShot(0, this, [] {
                std::fputs("qv-testing: login page drawn\n", stdout);
                // Stdout is a pipe here and therefore block buffered; without the flush the line
                // would stay in the buffer and measure() would wait until its deadline.
                std::fflush(stdout);
            });
        }
        return handled;
    }

private:
    // Later repaints must not print the line again.
    bool m_drawn = false;
};

// Body of the re-launched child process, in one of three looks. It stays in the event loop after
// drawing, so that its memory can be read, until measure() kills it.
int bareWindow(int argc, char **argv, bool form, bool likeTheClient = false)
{
    QApplication app(argc, argv);
    // The client's window is frameless and translucent (it paints its own ground):
    // under Xvfb the display server composites such a window off screen, and its
    // first showing waits for that.
    BareWindow w(nullptr, likeTheClient ? Qt::Window | Qt::FramelessWindowHint : Qt::WindowFlags(Qt::Window));
    // Must be set before show(), because the native window is created with or without an alpha
    // channel.
    if (likeTheClient) w.setAttribute(Qt::WA_TranslucentBackground);
    w.resize(1240, 840);
    w.setWindowTitle(QStringLiteral("bare"));
    if (form) {
        auto *column = new QVBoxLayout(&w);
        column->addStretch(1);
        auto *title = new QLabel(QStringLiteral("Quorvane"), &w);
        QFont big = title->font();
        big.setPixelSize(28);
        big.setBold(true);
        title->setFont(big);
        column->addWidget(title, 0, Qt::AlignHCenter);
        column->addWidget(new QLabel(QStringLiteral("Secure on-prem coding agent"), &w), 0, Qt::AlignHCenter);
        for (const QString &field : {QStringLiteral("Quorvane server"), QStringLiteral("Username"), QStringLiteral("Password")}) {
            column->addWidget(new QLabel(field, &w));
            auto *edit = new QLineEdit(&w);
            edit->setFixedWidth(324);
            // The three fields differ only here: the password is masked, the user name stays empty
            // and the server field holds an address, so there is text to draw.
            if (field == QLatin1String("Password")) edit->setEchoMode(QLineEdit::Password);
            else edit->setText(field == QLatin1String("Username") ? QString() : QStringLiteral("http://127.0.0.1:8000"));
            column->addWidget(edit, 0, Qt::AlignHCenter);
        }
        auto *domains = new QComboBox(&w);
        domains->addItem(QStringLiteral("Local account"));
        column->addWidget(domains, 0, Qt::AlignHCenter);
        column->addWidget(new QPushButton(QStringLiteral("Log in"), &w), 0, Qt::AlignHCenter);
        column->addStretch(1);
    }
    w.show();
    return app.exec();
}

// What the resident pages of an idle process belong to, in the order printed.
const QStringList kMappingKinds = {QStringLiteral("program"), QStringLiteral("heap"), QStringLiteral("Qt"),
                                   QStringLiteral("network"), QStringLiteral("fonts"), QStringLiteral("text"),
                                   QStringLiteral("display"), QStringLiteral("other")};

// Sorts a mapping by its file name, and the first match wins, so the order of the tests matters:
// libQt6Network must be caught by the network list before the general libQt6 test, while libQt6Gui
// falls through to Qt. A path without a slash, such as [heap], is kept whole as the name.
QString mappingKind(const QByteArray &path, const QByteArray &program)
{
    const QByteArray name = path.mid(path.lastIndexOf('/') + 1);
    if (path == program) return QStringLiteral("program");
    // Anonymous mappings have no path; they count as heap together with the stack.
    if (path.isEmpty() || path == "[heap]" || path == "[stack]") return QStringLiteral("heap");
    for (const char *lib : {"libQt6Network", "libQCoro6Network", "libcrypto", "libssl", "libkrb5", "libgssapi", "libk5crypto",
                            "libproxy", "libresolv", "libkeyutils", "libcom_err", "libqopensslbackend"})
        if (name.startsWith(lib)) return QStringLiteral("network");
    if (name.startsWith("libQt6")) return QStringLiteral("Qt");
    if (name.endsWith(".ttf") || name.endsWith(".otf") || name.endsWith(".ttc") || name.contains(".cache-"))
        return QStringLiteral("fonts");
    for (const char *lib : {"libharfbuzz", "libfreetype", "libfontconfig", "libicu", "libpng", "libgraphite", "libbrotli"})
        if (name.startsWith(lib)) return QStringLiteral("text");
    for (const char *lib : {"memfd:xorg", "libX", "libxcb", "libxkb", "libGL", "libEGL", "libOpenGL"})
        if (name.startsWith(lib)) return QStringLiteral("display");
    return QStringLiteral("other");
}

// Resident megabytes of the process by kind of mapping.
QMap<QString, double> residentByKind(qint64 pid, const QString &program)
{
    // If the process is gone or its map can't be read, the result is empty, and the caller's
    // value() lookups then give 0.
    QMap<QString, double> kb;
    QFile smaps(QStringLiteral("/proc/%1/smaps").arg(pid));
    if (!smaps.open(QIODevice::ReadOnly)) return kb;
    // The kernel lists the resolved path, so a program started through a symbolic link would
    // otherwise not match and would land in "other".
    const QByteArray self = QFileInfo(program).canonicalFilePath().toUtf8();
    // Carried from a mapping's first line to the Rss line that follows it.
    QString kind;
    for (const QByteArray &line : smaps.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        // Tells first lines from attribute lines. "7f10a000-7f10c000 r--p 00000000 08:01 1234
        // /usr/lib/libX11.so.6" has six fields and a dash in the first. "Rss: 12 kB" has too few,
        // and "VmFlags: rd ex mr mw me" has enough but begins with a label ending in a colon. An
        // anonymous mapping has just five.
        if (fields.size() >= 5 && fields[0].contains('-') && !fields[0].endsWith(':')) {
            // A mapping's first line: address range, permissions, offset, device, inode, path.
            kind = mappingKind(fields.size() > 5 ? fields.mid(5).join(' ') : QByteArray(), self);
        } else if (line.startsWith("Rss:")) {
            // Adds up, since one library has several mappings. "Rss:   12 kB" yields 12; pages
            // shared with other processes count in full.
            kb[kind] += line.mid(4).trimmed().split(' ').first().toDouble();
        }
    }
    for (auto it = kb.begin(); it != kb.end(); ++it) it.value() /= 1024.0;
    return kb;
}

// The defaults stand for a failed run: drawnMs stays -1 if the line never came, which the caller's
// check for more than 0 catches.
struct Run {
    qint64 drawnMs = -1;
    double rssMb = 0;
    int threads = 0;
    QMap<QString, double> byKind;
};

// Starts the program, waits for its drawn line, lets it idle and reads its memory.
Run measure(const QString &program, const QStringList &args, const QProcessEnvironment &env)
{
    Run run;
    QProcess p;
    p.setProcessEnvironment(env);
    qv::test::endWithThisProcess(p);
    // Started before the process is, so that creating and loading it counts towards the drawn
    // time.
    QElapsedTimer t;
    t.start();
    p.start(program, args);
    if (!p.waitForStarted(10000)) return run;
    QByteArray out;
    // Output is gathered across reads because the line may arrive in pieces. The 50 ms is only the
    // longest single wait; arriving data ends it sooner. After 30 s the run counts as not drawn.
    while (t.elapsed() < 30000 && !out.contains("login page drawn")) {
        p.waitForReadyRead(50);
        out += p.readAllStandardOutput();
    }
    if (out.contains("login page drawn")) run.drawnMs = t.elapsed();
    QThread::msleep(1500);  // idle on its first page
    QFile status(QStringLiteral("/proc/%1/status").arg(p.processId()));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : status.readAll().split('\n')) {
            // The figure is in kB: "VmRSS: 102400 kB" becomes 100.0 MB.
            if (line.startsWith("VmRSS:")) run.rssMb = line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
            if (line.startsWith("Threads:")) run.threads = line.mid(8).trimmed().toInt();
        }
    }
    // Must come before the kill, as the /proc entry goes away with the process.
    run.byKind = residentByKind(p.processId(), program);
    p.kill();
    p.waitForFinished(5000);
    return run;
}

// An empty list gives a zero value instead of reading out of range. Seven rounds give v[3].
template <typename T>
T median(QList<T> v)
{
    std::sort(v.begin(), v.end());
    return v.isEmpty() ? T() : v[v.size() / 2];
}

}  // namespace

class BenchStartUp : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void loginPageBesideABareWindow()
    {
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        if (xvfb.isEmpty()) QSKIP("Xvfb is needed");
        // Picks a display from :300 to :699 by process id, so that runs side by side seldom meet
        // and the usual low numbers stay free: process 12345 takes :645.
        const QString display = QStringLiteral(":%1").arg(300 + QCoreApplication::applicationPid() % 400);
        QProcess server;
        qv::test::endWithThisProcess(server);
        server.start(xvfb, {display, QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("1600x1000x24"),
                            QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        QVERIFY(server.waitForStarted(5000));
        // waitForStarted() only says that the process was launched; the server still needs time
        // before it accepts connections.
        QThread::msleep(1000);

        QTemporaryDir home;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // An inherited value such as offscreen would keep the windows away from the Xvfb display.
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        env.insert(QStringLiteral("DISPLAY"), display);
        env.insert(QStringLiteral("QV_TESTING"), QStringLiteral("1"));
        // Home, settings and data go to a temporary folder, so the user's own files don't
        // influence the figures. All rounds share it.
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath("config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath("data"));
        // No socket exists at this path, so the children can't reach the real session bus.
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=") + home.filePath("no-bus"));

        QList<qint64> clientMs, bareMs, formMs, translucentMs;
        QList<double> clientMb, bareMb, formMb;
        QList<int> clientThreads, bareThreads;
        QMap<QString, QList<double>> clientKinds, formKinds, bareKinds;
        // The four programs run one after another, never together, so they don't compete for the
        // processor, and each round holds one sample of each.
        for (int round = 0; round < 7; ++round) {
            const Run bare = measure(QCoreApplication::applicationFilePath(), {QStringLiteral("--bare-window")}, env);
            const Run client = measure(QStringLiteral(QV_CLIENT_PATH), {}, env);
            const Run form = measure(QCoreApplication::applicationFilePath(), {QStringLiteral("--plain-form")}, env);
            const Run translucent =
                measure(QCoreApplication::applicationFilePath(), {QStringLiteral("--translucent-window")}, env);
            // Ends the test at the first window that was not drawn, so the medians below rest on
            // complete rounds only.
            QVERIFY2(bare.drawnMs > 0 && client.drawnMs > 0 && form.drawnMs > 0 && translucent.drawnMs > 0,
                     "a window was not drawn");
            translucentMs << translucent.drawnMs;
            bareMs << bare.drawnMs;
            clientMs << client.drawnMs;
            formMs << form.drawnMs;
            bareMb << bare.rssMb;
            clientMb << client.rssMb;
            formMb << form.rssMb;
            bareThreads << bare.threads;
            clientThreads << client.threads;
            for (const QString &kind : kMappingKinds) {
                // A kind that a process doesn't have adds 0, which keeps each list at one entry a
                // round.
                clientKinds[kind] << client.byKind.value(kind);
                formKinds[kind] << form.byKind.value(kind);
                bareKinds[kind] << bare.byKind.value(kind);
            }
        }
        server.kill();
        server.waitForFinished(5000);
        const qint64 cMs = median(clientMs), bMs = median(bareMs);
        const double cMb = median(clientMb), bMb = median(bareMb);
        // A ratio of the two medians, not a median of the rounds' ratios: 300 ms against 120 ms
        // prints 2.50.
        qInfo("start to login page drawn: %lld ms; bare window %lld ms; ratio %.2f", cMs, bMs, double(cMs) / double(bMs));
        qInfo("idle memory: %.1f MB, %d threads; bare window %.1f MB, %d threads; ratio %.2f", cMb, median(clientThreads),
              bMb, median(bareThreads), cMb / bMb);
        QStringList kinds;
        // Each kind gets its own median, possibly from different rounds, so a column need not add
        // up to the total printed above.
        for (const QString &kind : kMappingKinds)
            kinds << QStringLiteral("%1 %2 | %3 | %4")
                         .arg(kind)
                         .arg(median(clientKinds[kind]), 0, 'f', 1)
                         .arg(median(formKinds[kind]), 0, 'f', 1)
                         .arg(median(bareKinds[kind]), 0, 'f', 1);
        qInfo("idle memory by mapping, MB (client | plain form | bare window): %s",
              qPrintable(kinds.join(QStringLiteral(", "))));
        const qint64 fMs = median(formMs);
        const double fMb = median(formMb);
        qInfo("plain form of the same widgets: %lld ms (ratio to the bare window %.2f), %.1f MB (ratio %.2f)", fMs,
              double(fMs) / double(bMs), fMb, fMb / bMb);
        // The last ratio compares the client with a window that has the same flags, which leaves
        // out what the frameless, translucent showing itself costs.
        const qint64 tMs = median(translucentMs);
        qInfo("bare window frameless and translucent as the client's: %lld ms (ratio to the bare window %.2f); "
              "client to it: ratio %.2f",
              tMs, double(tMs) / double(bMs), double(cMs) / double(tMs));
    }
};

int main(int argc, char **argv)
{
    // Checked before any application object exists, since bareWindow() builds its own QApplication
    // and a process may hold only one. Without a mode argument the program is the test, which
    // starts itself again with these arguments.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--bare-window") == 0) return bareWindow(argc, argv, false);
        else if (std::strcmp(argv[i], "--plain-form") == 0) return bareWindow(argc, argv, true);
        else if (std::strcmp(argv[i], "--translucent-window") == 0) return bareWindow(argc, argv, false, true);
    QCoreApplication app(argc, argv);
    BenchStartUp bench;
    return QTest::qExec(&bench, argc, argv);
}

#include "bench_start_up.moc"

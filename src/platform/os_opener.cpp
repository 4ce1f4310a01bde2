/*
 * Hands files and web addresses to the system's own opener, and tells by name or permissions which
 * files would run as programs. On Windows each request is one shell call that answers at once;
 * elsewhere it goes through launch(), a coroutine that starts a helper command and waits in two
 * stages for it to report. isExecutableKind() stands apart: open() does not consult it, so that
 * check has to come before the call. The opener itself keeps no state between requests.
 */
#include "platform/os_opener.h"

#include "platform/own_program.h"
#include "platform/programs.h"
#include "platform/wake_watch.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSet>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#include <shellapi.h>
#endif

namespace qv {

namespace {

// Looked up by exact match with an extension already in lower case and without its dot, so a new
// entry has to be written that way or it will not be found.
const QSet<QString> &windowsProgramKinds()
{
    static const QSet<QString> kinds{
        // Programs and installers.
        QStringLiteral("exe"), QStringLiteral("com"), QStringLiteral("pif"), QStringLiteral("scr"),
        QStringLiteral("cpl"), QStringLiteral("msi"), QStringLiteral("msp"), QStringLiteral("mst"),
        QStringLiteral("msu"), QStringLiteral("msc"), QStringLiteral("xll"), QStringLiteral("jar"),
        QStringLiteral("appx"), QStringLiteral("appxbundle"), QStringLiteral("msix"), QStringLiteral("msixbundle"),
        QStringLiteral("application"), QStringLiteral("appref-ms"), QStringLiteral("xbap"), QStringLiteral("gadget"),
        QStringLiteral("appinstaller"),
        // Scripts and the hosts that run them.
        QStringLiteral("bat"), QStringLiteral("cmd"), QStringLiteral("ps1"), QStringLiteral("psm1"),
        QStringLiteral("psd1"), QStringLiteral("ps1xml"), QStringLiteral("psc1"), QStringLiteral("vbs"), QStringLiteral("vbe"),
        QStringLiteral("js"), QStringLiteral("jse"), QStringLiteral("wsf"), QStringLiteral("wsh"),
        QStringLiteral("wsc"), QStringLiteral("ws"), QStringLiteral("sct"), QStringLiteral("hta"),
        QStringLiteral("chm"), QStringLiteral("jnlp"), QStringLiteral("inf"), QStringLiteral("reg"),
        // Shortcuts and shell commands.
        QStringLiteral("lnk"), QStringLiteral("url"), QStringLiteral("scf"), QStringLiteral("settingcontent-ms"),
        QStringLiteral("library-ms"), QStringLiteral("searchconnector-ms"), QStringLiteral("website"),
        QStringLiteral("diagcab"),
        // Disk images, which open as a drive whose programs are one click away.
        QStringLiteral("iso"), QStringLiteral("img"), QStringLiteral("vhd"), QStringLiteral("vhdx")};
    return kinds;
}

QString lastSegment(const QString &path, PathStyle style)
{
    // With no separator lastIndexOf() gives -1, and mid(0) is then the whole path. In Windows
    // style the later of the two separators counts: for "a\b/c.exe" they stand at 1 and 3, which
    // leaves "c.exe".
    qsizetype cut = path.lastIndexOf(QLatin1Char('/'));
    if (style == PathStyle::Windows) cut = std::max(cut, path.lastIndexOf(QLatin1Char('\\')));
    return path.mid(cut + 1);
}

#ifndef Q_OS_WIN
// Starts the system's opener with the target as its one argument and waits for it to
// report, at most kLaunchWaitMs; a launcher still running then is left to finish.
QCoro::Task<bool> launch(QString name, QStringList args)
{
    // Found on PATH as every program the client starts is, and given the same PATH.
    const std::optional<QString> found = findProgram(name);
    if (!found) co_return false;
    // Has no parent, so each way out of the coroutine from here on has to arrange its deletion.
    auto *program = new OwnProgram;
    QProcess *process = program->io();
    useProgramEnvironment(*process);
    process->setProgram(*found);
    process->setArguments(args);
    // Nothing here feeds the launcher or reads from it: with the null device it finds its input at
    // an end and its messages are dropped.
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    // Connected before start(), which can emit failed() before it returns.
    WakeWatch watch;
    watch.wakeOn(program, &OwnProgram::started);
    watch.wakeOn(program, &OwnProgram::failed);
    watch.wakeOn(program, &OwnProgram::finished);
    program->start();
    // The first wait covers only the start. A launcher that starts and ends quickly also satisfies
    // it, and the second wait then has nothing left to wait for. Together the two take at most
    // about five seconds.
    co_await watch.until(1000, [program] { return program->state() != QProcess::Starting; });
    if (program->state() == QProcess::Starting || program->failedToStart()) {
        program->deleteLater();
        co_return false;
    }
    co_await watch.until(SystemOpener::kLaunchWaitMs,
                         [program] { return program->state() == QProcess::NotRunning; });
    // No co_await lies between this test and the connection below, so the program's end cannot be
    // delivered in between and leave the object undeleted.
    if (program->state() != QProcess::NotRunning) {
        // Still launching: counted as success, left to finish on its own.
        QObject::connect(program, &OwnProgram::finished, program, &QObject::deleteLater);
        co_return true;
    }
    // Both parts count: a launcher ended by a signal fails whatever its code, and one that ends
    // normally with code 3, say, fails too.
    const bool ok = program->exitStatus() == QProcess::NormalExit && program->exitCode() == 0;
    program->deleteLater();
    co_return ok;
}
#endif

class PlatformOpener : public SystemOpener {
public:
    QCoro::Task<bool> open(QString target) override
    {
#ifdef Q_OS_WIN
        const auto result = reinterpret_cast<qintptr>(ShellExecuteW(
            nullptr, L"open", reinterpret_cast<LPCWSTR>(QDir::toNativeSeparators(target).utf16()), nullptr, nullptr,
            SW_SHOWNORMAL));
        // ShellExecuteW reports success as a value above 32; the smaller ones are error codes, not
        // handles.
        co_return result > 32;
#elif defined(Q_OS_MACOS)
        const QStringList args{target};
        co_return co_await launch(QStringLiteral("open"), args);
#else
        const QStringList args{target};
        co_return co_await launch(QStringLiteral("xdg-open"), args);
#endif
    }

    QCoro::Task<bool> showInFolder(QString path) override
    {
#ifdef Q_OS_WIN
        // Explorer takes the switch and the path as one piece of text, such as /select,"C:\my
        // files\a.txt". The quotes keep a path with spaces or commas together.
        const QString args = QStringLiteral("/select,\"%1\"").arg(QDir::toNativeSeparators(path));
        const auto result = reinterpret_cast<qintptr>(ShellExecuteW(
            nullptr, L"open", L"explorer.exe", reinterpret_cast<LPCWSTR>(args.utf16()), nullptr, SW_SHOWNORMAL));
        // Tells that Explorer was started, not that it found and selected the file.
        co_return result > 32;
#else
        // Only the folder is passed on, so the file itself is not opened: "/a/b.txt" opens "/a".
        co_return co_await open(QFileInfo(path).absolutePath());
#endif
    }
};

}  // namespace

bool isExecutableKind(const QString &path, PathStyle style)
{
    QString name = lastSegment(path, style);
    // Windows ignores trailing dots and spaces: "run.exe. " still runs.
    while (name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' '))) name.chop(1);
    // Taken after the trimming above, and only from the last dot: "report.pdf.EXE. " gives "exe",
    // "a.tar.gz" gives "gz". A name without a dot has an empty extension, which is in neither
    // list.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString ext = dot < 0 ? QString() : name.mid(dot + 1).toLower();
    if (windowsProgramKinds().contains(ext)) return true;
    // In Windows style the name alone decides, so the answer is the same whether or not the file
    // exists.
    if (style == PathStyle::Windows) return false;
    if (ext == QLatin1String("desktop") || ext == QLatin1String("sh") || ext == QLatin1String("appimage"))
        return true;
    // Asks the disk about the path as given, not the trimmed name. Folders carry execute bits too,
    // as the right to enter them, and isFile() keeps them out; a missing file also gives false.
    const QFileInfo info(path);
    return info.isFile() && (info.permissions() & (QFile::ExeUser | QFile::ExeGroup | QFile::ExeOther | QFile::ExeOwner));
}

std::unique_ptr<SystemOpener> makeSystemOpener() { return std::make_unique<PlatformOpener>(); }

}  // namespace qv

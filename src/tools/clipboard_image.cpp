/*
 * Gets a PNG from the system clipboard by running outside programs one after another until one
 * delivers. readClipboardImage runs each probe, collects the bytes from its standard output or
 * from a file in a temporary folder, and accepts them only if looksLikePng does. A probe that
 * fails is passed over, and an empty result also tells whether a program could be started.
 */
#include "tools/clipboard_image.h"

#include "platform/bounded_read.h"
#include "platform/process_tree.h"
#include "platform/run_program.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <memory>

namespace qv {

ClipboardImageProbe powershellClipboardProbe()
{
    // Windows Forms needs a single-threaded apartment for clipboard access, hence -STA. Exit code
    // 1 reports that the clipboard gave no image.
    return {QStringLiteral("powershell"),
            {QStringLiteral("-NoProfile"), QStringLiteral("-STA"), QStringLiteral("-Command"),
             QStringLiteral("Add-Type -Assembly System.Windows.Forms; Add-Type -Assembly System.Drawing; "
                            "$i=[Windows.Forms.Clipboard]::GetImage(); if($i){$i.Save(\"{OUT}\","
                            "[System.Drawing.Imaging.ImageFormat]::Png); exit 0} else {exit 1}")},
            true};
}

QList<ClipboardImageProbe> clipboardImageProbes()
{
#ifdef Q_OS_WIN
    return {powershellClipboardProbe()};
#else
    return {
        {QStringLiteral("xclip"),
         {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-t"), QStringLiteral("image/png"),
          QStringLiteral("-o")},
         false},
        {QStringLiteral("wl-paste"), {QStringLiteral("--no-newline"), QStringLiteral("--type"), QStringLiteral("image/png")}, false},
    };
#endif
}

bool looksLikePng(const QByteArray &bytes)
{
    // The size test comes first so that the indexing stays in range. The cast matters where char
    // is signed: there the byte 0x89 would read as -119.
    return bytes.size() > 8 && static_cast<unsigned char>(bytes[0]) == 0x89 && bytes[1] == 'P' && bytes[2] == 'N' &&
           bytes[3] == 'G';
}

QCoro::Task<ClipboardImageResult> readClipboardImage() { co_return co_await readClipboardImage(clipboardImageProbes()); }

// The list is taken by value so that it lives in the coroutine's frame across each co_await.
QCoro::Task<ClipboardImageResult> readClipboardImage(QList<ClipboardImageProbe> probes)
{
    bool started = false;
    for (const ClipboardImageProbe &probe : probes) {
        // A private folder of our own, so the output file's name can't be guessed or
        // taken over by another user of the machine.
        std::unique_ptr<QTemporaryDir> folder;
        QString outPath;
        QStringList args = probe.args;
        if (probe.writesFile) {
            folder = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/quorvane_paste_XXXXXX"));
            if (!folder->isValid()) continue;
            outPath = QDir::toNativeSeparators(folder->filePath(QStringLiteral("paste.png")));
            for (QString &a : args) a.replace(QStringLiteral("{OUT}"), outPath);
        }
        const ProgramOutput run = co_await runProgram(probe.program, args);
        if (!run.started) continue;  // the folder goes with `folder`
        started = true;
        // A picture larger than what is kept of a program's output is not taken cut.
        if (!run.finished || run.exitCode != 0 || run.cut) continue;
        QByteArray bytes;
        if (probe.writesFile) {
            // The file must be read before this pass of the loop ends, as `folder` then removes
            // the directory with the file in it.
            bytes = readRegularFile(folder->filePath(QStringLiteral("paste.png")), kChildKeptBytes).bytes;
        } else {
            bytes = run.stdOut;
        }
        if (looksLikePng(bytes)) co_return ClipboardImageResult{bytes, false};
    }
    co_return ClipboardImageResult{std::nullopt, !started};
}

}  // namespace qv

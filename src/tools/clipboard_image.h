#pragma once
// Reading an image from the system clipboard for a paste into the composer.
// Probes are outside programs that write the clipboard image as PNG, either into
// a file named by the "{OUT}" placeholder of their arguments or to standard output.

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace qv {

struct ClipboardImageProbe {
    QString program;
    QStringList args;  // "{OUT}" stands for the temporary output file
    bool writesFile = false;
};

struct ClipboardImageResult {
    std::optional<QByteArray> bytes;  // the PNG, or none
    bool toolMissing = false;         // true only when no probe could be started at all
};

// The probe table of this platform: PowerShell on Windows; xclip, then wl-paste on Linux.
QList<ClipboardImageProbe> clipboardImageProbes();
// The Windows row, whatever platform this is.
ClipboardImageProbe powershellClipboardProbe();

// True for more than 8 bytes that start like a PNG signature.
bool looksLikePng(const QByteArray &bytes);

// Tries the probes in order; never fails.
QCoro::Task<ClipboardImageResult> readClipboardImage();
QCoro::Task<ClipboardImageResult> readClipboardImage(QList<ClipboardImageProbe> probes);

}  // namespace qv

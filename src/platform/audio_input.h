#pragma once
// How the outside recorder (ffmpeg) reads a microphone on each platform, and how
// the platform's own tools list the microphones.
//
// Windows: ffmpeg's DirectShow input ("audio=<device name>"), the devices listed by
// ffmpeg itself ("-list_devices true -f dshow -i dummy").
// Linux: a PulseAudio server (PipeWire's included) through ffmpeg's "pulse" input,
// its sources listed by `pactl list short sources`; without one, ALSA through
// ffmpeg's "alsa" input, its capture devices listed by `arecord -L`. An empty
// device means the system's default source on Linux.

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace qv {

// One microphone: the device name handed to the recorder and what the menu shows.
struct MicChoice {
    QString id;
    QString label;
    bool operator==(const MicChoice &other) const = default;
};

enum class MicPlatform { directShow, pulse, alsa };

// The recorder's input arguments for a device (trimmed of surrounding blanks).
QStringList recorderInput(MicPlatform platform, const QString &device);

// The recorder's whole argument list around the given input arguments: quiet
// logging, the input, then 16 kHz mono signed 16-bit little-endian PCM flushed to
// standard output.
QStringList recorderArgsAround(const QStringList &input);
inline QStringList recorderArgs(MicPlatform platform, const QString &device)
{
    return recorderArgsAround(recorderInput(platform, device));
}

struct ListingCommand {
    QString program;
    QStringList arguments;
};

// The program that lists the microphones. DirectShow: the recorder itself, when its
// base name is "ffmpeg" (none for any other recorder). Pulse/ALSA: the given tool
// (pactl or arecord).
std::optional<ListingCommand> microphoneListing(MicPlatform platform, const QString &program);

// The microphones in a listing's text, each id once, in the order listed.
QList<MicChoice> microphonesFrom(const QString &text, MicPlatform platform);

// The three forms, each on its own.
QList<MicChoice> microphonesFromDirectShow(const QString &text);
QList<MicChoice> microphonesFromPulse(const QString &text);
QList<MicChoice> microphonesFromAlsa(const QString &text);

}  // namespace qv

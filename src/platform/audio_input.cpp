/*
 * Builds the recorder's command lines and turns the text of device listings into microphone
 * choices. It starts no program itself: a caller runs the command from microphoneListing(), passes
 * its output to microphonesFrom() with the same platform, and later hands a chosen id to
 * recorderInput(). The three parsers share linesOf() and collect through ChoiceList, so they treat
 * line ends and repeated ids alike.
 */
#include "platform/audio_input.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

namespace qv {

namespace {

// Device class of DirectShow audio capture sources, carried by their alternative names.
constexpr QLatin1String kAudioClassId("33D9A762-90C8-11D0-BD43-00A0C911CE86");

QStringList linesOf(const QString &text)
{
    // "\r\n" stands first so that a Windows line end counts as one break: "a\r\nb" gives two
    // lines, not three with an empty one between.
    static const QRegularExpression breaks(QStringLiteral("\r\n|\r|\n"));
    return text.split(breaks);
}

// Collects choices in the order they are added. The first entry for an id wins, and a later one is
// dropped even when its label differs; an entry with an empty id or label is dropped too.
class ChoiceList {
public:
    void add(const QString &id, const QString &label)
    {
        if (id.isEmpty() || label.isEmpty() || m_seen.contains(id)) return;
        m_seen.insert(id);
        m_list.append(MicChoice{id, label});
    }
    // Moves the list out, so it is called once, as the last use of the object.
    QList<MicChoice> take() { return std::move(m_list); }

private:
    QSet<QString> m_seen;
    QList<MicChoice> m_list;
};

}  // namespace

QStringList recorderInput(MicPlatform platform, const QString &device)
{
    // A device of blanks only becomes empty here, and so selects "default" for Pulse and ALSA.
    const QString id = device.trimmed();
    switch (platform) {
    case MicPlatform::directShow:
        return {QStringLiteral("-f"), QStringLiteral("dshow"), QStringLiteral("-i"), QStringLiteral("audio=") + id};
    case MicPlatform::pulse:
        return {QStringLiteral("-f"), QStringLiteral("pulse"), QStringLiteral("-i"),
                id.isEmpty() ? QStringLiteral("default") : id};
    case MicPlatform::alsa:
        return {QStringLiteral("-f"), QStringLiteral("alsa"), QStringLiteral("-i"),
                id.isEmpty() ? QStringLiteral("default") : id};
    }
    return {};
}

QStringList recorderArgsAround(const QStringList &input)
{
    QStringList args{QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error")};
    args += input;
    // ffmpeg applies options to the next file named, so these must follow the input to describe
    // the output. The stream carries 16000 samples of 2 bytes, 32000 bytes a second.
    args += QStringList{QStringLiteral("-ar"), QStringLiteral("16000"), QStringLiteral("-ac"), QStringLiteral("1"),
                        QStringLiteral("-f"), QStringLiteral("s16le"), QStringLiteral("-flush_packets"),
                        QStringLiteral("1"), QStringLiteral("-")};
    return args;
}

std::optional<ListingCommand> microphoneListing(MicPlatform platform, const QString &program)
{
    switch (platform) {
    case MicPlatform::directShow:
        // Folder, last suffix and letter case don't matter: "C:/tools/FFmpeg.exe" passes, while
        // "ffmpeg.old.exe" has the base name "ffmpeg.old" and gets no listing.
        if (QFileInfo(program).completeBaseName().compare(QLatin1String("ffmpeg"), Qt::CaseInsensitive) != 0)
            return std::nullopt;
        return ListingCommand{program,
                              {QStringLiteral("-hide_banner"), QStringLiteral("-list_devices"), QStringLiteral("true"),
                               QStringLiteral("-f"), QStringLiteral("dshow"), QStringLiteral("-i"),
                               QStringLiteral("dummy")}};
    case MicPlatform::pulse:
        return ListingCommand{program, {QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sources")}};
    case MicPlatform::alsa:
        return ListingCommand{program, {QStringLiteral("-L")}};
    }
    return std::nullopt;
}

QList<MicChoice> microphonesFrom(const QString &text, MicPlatform platform)
{
    switch (platform) {
    case MicPlatform::directShow: return microphonesFromDirectShow(text);
    case MicPlatform::pulse: return microphonesFromPulse(text);
    case MicPlatform::alsa: return microphonesFromAlsa(text);
    }
    return {};
}

QList<MicChoice> microphonesFromDirectShow(const QString &text)
{
    static const QRegularExpression quoted(QStringLiteral("\"([^\"]+)\""));
    ChoiceList found;
    // The last quoted name seen, held until an "Alternative name" line tells its class. After
    // "Mic" in quotes, an alternative name with the audio class id adds Mic; one with another
    // class drops it. Clearing it either way keeps a name from being matched with a later device's
    // line.
    QString pending;
    for (const QString &line : linesOf(text)) {
        if (line.contains(QLatin1String("Alternative name"))) {
            if (line.contains(kAudioClassId, Qt::CaseInsensitive) && !pending.isEmpty()) found.add(pending, pending);
            pending.clear();
            continue;
        }
        const QRegularExpressionMatch m = quoted.match(line);
        if (m.hasMatch()) pending = m.captured(1).trimmed();
    }
    return found.take();
}

QList<MicChoice> microphonesFromPulse(const QString &text)
{
    // "<index>\t<name>\t<driver>\t<sample spec>\t<state>"; the monitors of outputs
    // are not microphones.
    ChoiceList found;
    for (const QString &line : linesOf(text)) {
        const QStringList fields = line.split(QLatin1Char('\t'));
        if (fields.size() < 2) continue;
        // A line whose first field is not a number, such as a message mixed into the output, is
        // not a source.
        bool numbered = false;
        fields.at(0).trimmed().toUInt(&numbered);
        if (!numbered) continue;
        const QString name = fields.at(1).trimmed();
        if (name.endsWith(QLatin1String(".monitor"))) continue;
        found.add(name, name);
    }
    return found.take();
}

QList<MicChoice> microphonesFromAlsa(const QString &text)
{
    // A device name at the start of a line, its description on the indented lines
    // below it (the first of them is the label). "null" discards everything.
    ChoiceList found;
    QString name;
    QString label;
    // A device is complete only when the next name or the end of the text is reached, so this runs
    // at both. Without a description the name serves as the label.
    const auto flush = [&] {
        if (!name.isEmpty() && name != QLatin1String("null")) found.add(name, label.isEmpty() ? name : label);
        name.clear();
        label.clear();
    };
    for (const QString &line : linesOf(text)) {
        // Skipping blank lines first also ensures that front() below has a character to look at.
        if (line.trimmed().isEmpty()) continue;
        if (!line.front().isSpace()) {
            flush();
            name = line.trimmed();
        } else if (!name.isEmpty() && label.isEmpty()) {
            label = line.trimmed();
        }
    }
    flush();
    return found.take();
}

}  // namespace qv

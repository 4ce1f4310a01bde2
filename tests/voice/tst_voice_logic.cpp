// The pure rules of voice input: levels, WAV framing, language hints, joining the
// transcription to the composer text, and the recorder's arguments and listings.

#include "i18n/tr.h"
#include "platform/audio_input.h"
#include "voice/sound.h"
#include "voice/voice_logic.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <cmath>
#include <limits>

using namespace qv;

namespace {

// Checks the voice rules that work on plain values: samples, text and settings go in, and the
// result is compared with a table. Where a test has rows, a _data slot fills the table and the
// slot of the same name fetches one row and compares, so a new case is a new row. The helpers at
// the top build sample lists and turn them into the 16-bit little-endian bytes that the level
// rules read. The WAV test also asks python3 to read the result, and skips that part where it is
// not installed.
QByteArray pcmOf(const QList<qint16> &samples)
{
    // Sized in full beforehand, two bytes a sample, because the loop writes through a raw pointer
    // that cannot grow the array.
    QByteArray out(samples.size() * 2, '\0');
    for (int i = 0; i < samples.size(); ++i) qToLittleEndian<qint16>(samples[i], out.data() + 2 * i);
    return out;
}

// Cycles through the values until there are count samples: {32767, -32768} with 160 gives 80 of
// each. The cycle must not be empty unless count is 0, as the index is taken modulo its size.
QList<qint16> repeated(std::initializer_list<qint16> cycle, int count)
{
    QList<qint16> out;
    const QList<qint16> c(cycle);
    for (int i = 0; i < count; ++i) out.append(c[i % c.size()]);
    return out;
}

}  // namespace

// The tables below hold these types as columns, and QTest stores and fetches columns by metatype.
// The macro specialises a Qt template, so it stands outside the unnamed namespace.
Q_DECLARE_METATYPE(QList<qint16>)
Q_DECLARE_METATYPE(QList<MicChoice>)
Q_DECLARE_METATYPE(MicPlatform)

class VoiceLogicTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void levelOfSamples_data()
    {
        QTest::addColumn<QList<qint16>>("samples");
        QTest::addColumn<double>("level");
        // No samples means level 0; a mean over them would divide by zero.
        QTest::newRow("none") << QList<qint16>{} << 0.0;
        QTest::newRow("silence") << repeated({0}, 160) << 0.0;
        // The rms is almost 1 and ×4 makes it almost 4, so this row rests on the cap at 1.
        QTest::newRow("full-scale square") << repeated({32767, -32768}, 160) << 1.0;
        // rms of ±4096 is 0.125 of full scale; ×4 = 0.5
        QTest::newRow("eighth-scale square") << repeated({4096, -4096}, 100) << 0.5;
        // 1024 / 32768 is 0.03125, and ×4 gives 0.125. The sign is lost in the squaring.
        QTest::newRow("one quiet sample") << QList<qint16>{-1024} << 0.125;
        // Half of full scale ×4 is 2, which is cut to 1: speech needs only a quarter of full scale
        // to fill the meter.
        QTest::newRow("loud is capped") << repeated({16384}, 10) << 1.0;
    }
    void levelOfSamples()
    {
        QFETCH(QList<qint16>, samples);
        QFETCH(double, level);
        // QCOMPARE allows doubles a tiny relative difference, so rounding in the root does no
        // harm. Against 0.0 that leeway vanishes and the result must be exactly zero.
        QCOMPARE(levelOf(samples), level);
    }

    // The same level rule, but from raw bytes and over the last 160 samples only, which is 10 ms
    // at 16000 Hz. One sample of 32767 among 159 zeros still gives about 0.316, since its square
    // is averaged over the whole window.
    void latestLevelOfBytes_data()
    {
        QTest::addColumn<QByteArray>("pcm");
        QTest::addColumn<double>("level");
        QTest::newRow("empty") << QByteArray() << 0.0;
        // Half a sample counts as no sample, so this gives the same 0 as empty input.
        QTest::newRow("single byte") << QByteArray(1, '\x7f') << 0.0;
        QTest::newRow("silence") << pcmOf(repeated({0}, 320)) << 0.0;
        QTest::newRow("full-scale square") << pcmOf(repeated({32767, -32768}, 320)) << 1.0;
        // Only the last 160 samples count: loud audio before them does not.
        QTest::newRow("loud then 160 quiet") << pcmOf(repeated({32767}, 200) + repeated({4096, -4096}, 160)) << 0.5;
        // 159 quiet samples after a loud one: the loud one is within the last 160.
        QTest::newRow("loud within the window")
            << pcmOf(QList<qint16>{32767} + repeated({0}, 159)) << std::min(1.0, 4.0 * std::sqrt((32767.0 / 32768) * (32767.0 / 32768) / 160));
        // Little-endian, signed: bytes 00 F0 are -4096.
        QTest::newRow("signed little-endian") << QByteArray("\x00\xf0\x00\x10", 4) << 0.5;
        // A trailing odd byte is not a sample.
        QTest::newRow("odd length") << QByteArray("\x00\xf0\x00\x10\x7f", 5) << 0.5;
    }
    void latestLevelOfBytes()
    {
        QFETCH(QByteArray, pcm);
        QFETCH(double, level);
        QCOMPARE(latestLevel(pcm), level);
    }

    // dataBytes is what must remain of pcmBytes: an odd last byte is half a sample and is dropped,
    // or the data size would not be a whole number of frames.
    void wavHeader_data()
    {
        QTest::addColumn<int>("pcmBytes");
        QTest::addColumn<int>("dataBytes");
        QTest::newRow("empty") << 0 << 0;
        QTest::newRow("3,200") << 3200 << 3200;
        QTest::newRow("odd 3,201 is cut to 3,200") << 3201 << 3200;
        // 16000 samples of two bytes each.
        QTest::newRow("one second") << 32000 << 32000;
    }
    void wavHeader()
    {
        QFETCH(int, pcmBytes);
        QFETCH(int, dataBytes);
        QByteArray pcm(pcmBytes, '\0');
        // Varied bytes, so that a shifted or swapped payload fails the last comparison. With zeros
        // it would pass. The step of 7 runs through all 256 byte values before it repeats.
        for (int i = 0; i < pcmBytes; ++i) pcm[i] = char(i * 7);
        const QByteArray wav = wavOf(pcm);
        // The header is 12 bytes of RIFF, 24 of the format chunk and 8 to open the data chunk.
        // This check comes first because the readers below take raw offsets and would run past a
        // shorter array.
        QCOMPARE(wav.size(), 44 + dataBytes);
        const auto u32 = [&](int at) { return qFromLittleEndian<quint32>(wav.constData() + at); };
        const auto u16 = [&](int at) { return qFromLittleEndian<quint16>(wav.constData() + at); };
        QCOMPARE(wav.left(4), QByteArray("RIFF"));
        // The RIFF size leaves out its own first 8 bytes: 44 + 3200 - 8 is 3236 for the 3,200 row.
        QCOMPARE(u32(4), quint32(dataBytes + 36));
        QCOMPARE(wav.mid(8, 8), QByteArray("WAVEfmt "));
        // From here the format chunk: its length, 1 for plain PCM, then one channel.
        QCOMPARE(u32(16), 16u);
        QCOMPARE(u16(20), 1);
        QCOMPARE(u16(22), 1);
        QCOMPARE(u32(24), 16000u);
        // Bytes per second, 16000 × 1 channel × 2 bytes. It must agree with the rate, the frame
        // size of 2 and the 16 bits checked around it, as players may use any of them.
        QCOMPARE(u32(28), 32000u);
        QCOMPARE(u16(32), 2);
        QCOMPARE(u16(34), 16);
        QCOMPARE(wav.mid(36, 4), QByteArray("data"));
        QCOMPARE(u32(40), quint32(dataBytes));
        QCOMPARE(wav.mid(44), pcm.left(dataBytes));

        // An independent reader agrees.
        const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
        // The header checks above have already run by now, so a skipped row has still tested
        // those.
        if (python.isEmpty()) QSKIP("python3 is not installed");
        QTemporaryDir dir;
        QFile f(dir.filePath(QStringLiteral("a.wav")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(wav);
        // Closed before python starts, so that no bytes are still waiting in the file's buffer
        // when it reads.
        f.close();
        QProcess p;
        p.start(python, {QStringLiteral("-c"),
                         QStringLiteral("import sys, wave\n"
                                        "w = wave.open(sys.argv[1], 'rb')\n"
                                        "frames = w.readframes(w.getnframes())\n"
                                        "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes(), "
                                        "w.getcomptype(), len(frames))\n"),
                         f.fileName()});
        // False if python did not start or took over 20 seconds, so the exit code below is read
        // only from a process that ended.
        QVERIFY(p.waitForFinished(20000));
        QCOMPARE(p.exitCode(), 0);
        // For 3,200 bytes this is "1 2 16000 1600 NONE 3200": channels, bytes per sample, rate,
        // frames, compression and bytes read. Trimmed because print ends the line.
        QCOMPARE(QString::fromUtf8(p.readAllStandardOutput()).trimmed(),
                 QStringLiteral("1 2 16000 %1 NONE %2").arg(dataBytes / 2).arg(dataBytes));
    }

    void levelsKeepTheLast28()
    {
        QList<double> levels;
        // 29 levels, 0.00 to 0.28, are one more than is kept, so 0.00 falls out at the front and
        // 0.01 becomes the first. The result is assigned back because withLevel returns the new
        // list.
        for (int i = 0; i < 29; ++i) levels = withLevel(levels, i / 100.0);
        QCOMPARE(levels.size(), 28);
        QCOMPARE(levels.first(), 0.01);
        QCOMPARE(levels.last(), 0.28);
    }

    void levelsAreCleaned_data()
    {
        QTest::addColumn<double>("level");
        QTest::addColumn<double>("stored");
        QTest::newRow("in range") << 0.4 << 0.4;
        QTest::newRow("above one") << 1.7 << 1.0;
        QTest::newRow("negative") << -0.2 << 0.0;
        QTest::newRow("NaN") << std::numeric_limits<double>::quiet_NaN() << 0.0;
        // Infinity becomes 0, not 1 as 1.7 does: a value that is not finite counts as no level and
        // is not clamped.
        QTest::newRow("infinite") << std::numeric_limits<double>::infinity() << 0.0;
    }
    void levelsAreCleaned()
    {
        QFETCH(double, level);
        QFETCH(double, stored);
        // The 0.5 already in the list must stay in front, unchanged, whatever is added.
        QCOMPARE(withLevel({0.5}, level), (QList<double>{0.5, stored}));
    }

    // Two answers come from the saved choice and the app's language: the hint to send and the
    // choice to show. They can differ, because a hint may be another language's code while the
    // rows show only en, ar or auto. So "fil-PH" hints "fil" but shows "en".
    void languageHints_data()
    {
        QTest::addColumn<QString>("saved");
        QTest::addColumn<QString>("app");
        QTest::addColumn<QString>("hint");  // "-" for none
        QTest::addColumn<QString>("shown");
        QTest::newRow("app English") << "" << "en" << "en" << "en";
        QTest::newRow("app Arabic with region") << "" << "ar-EG" << "ar" << "ar";
        // Blanks are trimmed, the part from the underscore on is dropped and the rest is lowered,
        // leaving "zh".
        QTest::newRow("script part, upper case") << "" << " ZH_Hant " << "zh" << "en";
        QTest::newRow("three letters") << "" << "fil-PH" << "fil" << "en";
        // This row and the next two fix what counts as a code: two or three letters. "e", "engl"
        // and "e1" give no hint at all, not a guess.
        QTest::newRow("one letter") << "" << "e" << "-" << "en";
        QTest::newRow("four letters") << "" << "engl" << "-" << "en";
        QTest::newRow("digits") << "" << "e1" << "-" << "en";
        QTest::newRow("empty app code") << "" << "" << "-" << "en";
        QTest::newRow("saved en in Arabic app") << "en" << "ar" << "en" << "en";
        QTest::newRow("saved ar") << "ar" << "en" << "ar" << "ar";
        // The user's choice of auto wins over the app's language, so no hint is given even in an
        // Arabic app.
        QTest::newRow("auto never hints") << "auto" << "ar" << "-" << "auto";
        // A saved value that is not one of the choices is treated as not saved, and the app's
        // language decides.
        QTest::newRow("unknown saved value") << "fr" << "ar" << "ar" << "ar";
    }
    void languageHints()
    {
        QFETCH(QString, saved);
        QFETCH(QString, app);
        QFETCH(QString, hint);
        QFETCH(QString, shown);
        QCOMPARE(spokenLanguage(saved, app).value_or(QStringLiteral("-")), hint);
        QCOMPARE(languageShown(saved, app), shown);
    }

    // The transcription is trimmed, and one blank goes between it and the composer text only where
    // that text does not already end in white space. A line break counts as white space, so "next"
    // starts its line without a blank before it.
    void joiningTheTranscription_data()
    {
        QTest::addColumn<QString>("composer");
        QTest::addColumn<QString>("spoken");
        QTest::addColumn<QString>("joined");
        QTest::newRow("empty composer") << "" << " hello " << "hello";
        QTest::newRow("ends in a letter") << "Please" << "fix it" << "Please fix it";
        QTest::newRow("ends in a blank") << "Please " << "fix it" << "Please fix it";
        QTest::newRow("ends in a line break") << "Line\n" << "next" << "Line\nnext";
        // Nothing was said, so the composer stays as it was, without even a blank added at its
        // end.
        QTest::newRow("empty transcription") << "keep me" << "  " << "keep me";
        QTest::newRow("Arabic") << "مرحبا" << "بالعالم" << "مرحبا بالعالم";
    }
    void joiningTheTranscription()
    {
        QFETCH(QString, composer);
        QFETCH(QString, spoken);
        QFETCH(QString, joined);
        QCOMPARE(withDictation(composer, spoken), joined);
    }

    void recorderArguments_data()
    {
        QTest::addColumn<MicPlatform>("platform");
        QTest::addColumn<QString>("device");
        QTest::addColumn<QStringList>("input");
        // Only the outer blanks go. Those inside the name stay in one argument, which needs no
        // quotes because the arguments are a list and not a command line.
        QTest::newRow("DirectShow, trimmed") << MicPlatform::directShow << "  Microphone (USB Audio)  "
                                             << QStringList{"-f", "dshow", "-i", "audio=Microphone (USB Audio)"};
        // An empty device name means "default"; the ALSA row below shows that a blank one does
        // too.
        QTest::newRow("pulse default") << MicPlatform::pulse << "" << QStringList{"-f", "pulse", "-i", "default"};
        QTest::newRow("pulse source") << MicPlatform::pulse << "alsa_input.usb-mic.mono"
                                      << QStringList{"-f", "pulse", "-i", "alsa_input.usb-mic.mono"};
        QTest::newRow("ALSA default") << MicPlatform::alsa << " " << QStringList{"-f", "alsa", "-i", "default"};
    }
    void recorderArguments()
    {
        QFETCH(MicPlatform, platform);
        QFETCH(QString, device);
        QFETCH(QStringList, input);
        const QStringList args = recorderArgs(platform, device);
        // The order matters to ffmpeg, which applies options to the file named after them: the
        // rate, channel and format options must follow the input to describe the output. The last
        // "-" sends the audio to standard output, in the same 16-bit mono form that the WAV header
        // declares.
        const QStringList expected = QStringList{"-hide_banner", "-loglevel", "error"} + input +
                                     QStringList{"-ar", "16000", "-ac", "1", "-f", "s16le", "-flush_packets", "1", "-"};
        QCOMPARE(args, expected);
        // 3 + 4 + 9: a device name with blanks still takes a single place.
        if (platform == MicPlatform::directShow) QCOMPARE(args.size(), 16);
    }

    void listingCommands()
    {
        const auto dshow = microphoneListing(MicPlatform::directShow, QStringLiteral("C:/tools/FFmpeg.exe"));
        QVERIFY(dshow);
        QCOMPARE(dshow->program, QStringLiteral("C:/tools/FFmpeg.exe"));
        // ffmpeg wants some input name even when it only lists devices, and "dummy" fills that
        // place.
        QCOMPARE(dshow->arguments, (QStringList{"-hide_banner", "-list_devices", "true", "-f", "dshow", "-i", "dummy"}));
        // Only ffmpeg can make this listing, so another program gives no command. The call above
        // shows that ffmpeg is recognised whatever the case of its name and with .exe.
        QVERIFY(!microphoneListing(MicPlatform::directShow, QStringLiteral("/usr/bin/sox")));
        QCOMPARE(microphoneListing(MicPlatform::pulse, QStringLiteral("/usr/bin/pactl"))->arguments,
                 (QStringList{"list", "short", "sources"}));
    }

    void listings_data()
    {
        QTest::addColumn<MicPlatform>("platform");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QList<MicChoice>>("mics");
        const QString audioAlt =
            QStringLiteral("[dshow @ 0000] \"Alternative name \"@device_cm_{33D9A762-90C8-11D0-BD43-00A0C911CE86}\\wave_{1}\"");
        const QString videoAlt =
            QStringLiteral("[dshow @ 0000] \"Alternative name \"@device_pnp_\\\\?\\usb#vid{65E8773D-8F56-11D0-A3B9-00A0C9223196}\"");
        // The camera is left out. The parentheses inside the microphone's name must not be
        // mistaken for the "(audio)" that ends the line and tells its kind.
        QTest::newRow("DirectShow audio and video")
            << MicPlatform::directShow
            << QStringLiteral("[dshow @ 0000] \"Integrated Camera\" (video)\r\n") + videoAlt +
                   QStringLiteral("\r\n[dshow @ 0000] \"Microphone Array (Realtek(R) Audio)\" (audio)\r\n") + audioAlt +
                   QStringLiteral("\r\ndummy: Immediate exit requested\r\n")
            << QList<MicChoice>{{"Microphone Array (Realtek(R) Audio)", "Microphone Array (Realtek(R) Audio)"}};
        // "USB Mic" still counts although a note stands between it and its alternative name, and
        // although that note ends in a lone carriage return. The second "Headset" adds no second
        // entry.
        QTest::newRow("DirectShow name listed twice, pending survives a plain line")
            << MicPlatform::directShow
            << QStringLiteral("[dshow] \"Headset\" (audio)\n") + audioAlt + QStringLiteral("\n[dshow] \"USB Mic\" (audio)\n") +
                   QStringLiteral("[dshow] some note without quotes\r") + audioAlt +
                   QStringLiteral("\n[dshow] \"Headset\" (audio)\n") + audioAlt
            << QList<MicChoice>{{"Headset", "Headset"}, {"USB Mic", "USB Mic"}};
        // An alternative name with no device line before it gives nothing, and neither does a name
        // made of blanks.
        QTest::newRow("DirectShow alternative name without a pending name")
            << MicPlatform::directShow << audioAlt + QStringLiteral("\n\"  \" (audio)\n") + audioAlt
            << QList<MicChoice>{};
        // The name is the second of the tab-separated columns, and a line without tabs is passed
        // over. A monitor source records what an output plays, so it is no microphone. Sources 52
        // and 53 share one name, which is listed once.
        QTest::newRow("pulse sources, monitors left out")
            << MicPlatform::pulse
            << QStringLiteral("0\talsa_output.pci-0000_00_1f.3.analog-stereo.monitor\tmodule-alsa-card.c\ts16le 2ch 44100Hz\tSUSPENDED\n"
                              "1\talsa_input.pci-0000_00_1f.3.analog-stereo\tmodule-alsa-card.c\ts16le 2ch 44100Hz\tRUNNING\n"
                              "Connection failure: nonsense line\n"
                              "52\tbluez_input.00_1B_66.0\tPipeWire\tfloat32le 1ch 16000Hz\tIDLE\n"
                              "53\tbluez_input.00_1B_66.0\tPipeWire\tfloat32le 1ch 16000Hz\tIDLE\n")
            << QList<MicChoice>{{"alsa_input.pci-0000_00_1f.3.analog-stereo", "alsa_input.pci-0000_00_1f.3.analog-stereo"},
                                {"bluez_input.00_1B_66.0", "bluez_input.00_1B_66.0"}};
        QTest::newRow("pulse, no server") << MicPlatform::pulse
                                          << QStringLiteral("Connection failure: Connection refused\n")
                                          << QList<MicChoice>{};
        // A name starts its line and its description is indented below. Only the first description
        // line becomes the label, so "Default Audio Device" is not used, and a name with no
        // description is its own label. "null" is left out because it yields only silence.
        QTest::newRow("ALSA capture devices")
            << MicPlatform::alsa
            << QStringLiteral("null\n    Discard all samples (playback) or generate zero samples (capture)\n"
                              "default\n    Default ALSA Output (currently PipeWire Media Server)\n"
                              "sysdefault:CARD=PCH\n    HDA Intel PCH, ALC257 Analog\n    Default Audio Device\n"
                              "hw:CARD=Mic,DEV=0\n")
            << QList<MicChoice>{{"default", "Default ALSA Output (currently PipeWire Media Server)"},
                                {"sysdefault:CARD=PCH", "HDA Intel PCH, ALC257 Analog"},
                                {"hw:CARD=Mic,DEV=0", "hw:CARD=Mic,DEV=0"}};
    }
    void listings()
    {
        QFETCH(MicPlatform, platform);
        QFETCH(QString, text);
        QFETCH(QList<MicChoice>, mics);
        QCOMPARE(microphonesFrom(text, platform), mics);
    }

    // What the recorder said when it stopped, as the user reads it.
    void recorderWords_data()
    {
        QTest::addColumn<QString>("tail");
        QTest::addColumn<bool>("cutOff");
        QTest::addColumn<QString>("kept");
        QTest::addColumn<QString>("advice");
        // The text begins inside a line, so everything up to the first line break is dropped. What
        // is left names the missing device.
        QTest::newRow("cut mid-line: from the next whole line")
            << "turned error: No such file or directory\nALSA lib conf.c:5703:(snd_config_expand) Unknown PCM default\n"
               "[alsa @ 0x55e2d39b5940] cannot open audio device default (No such file or directory)\n"
            << true
            << "ALSA lib conf.c:5703:(snd_config_expand) Unknown PCM default\n"
               "[alsa @ 0x55e2d39b5940] cannot open audio device default (No such file or directory)\n"
            << "rec_no_device";
        QTest::newRow("whole output kept") << "first line\nsecond: Device or resource busy\n" << false
                                           << "first line\nsecond: Device or resource busy\n" << "rec_device_busy";
        // With no line break to cut at, dropping the broken line would leave nothing, so it is
        // kept whole.
        QTest::newRow("one long line cut stays") << "bbbbbb: Permission denied" << true << "bbbbbb: Permission denied"
                                                 << "rec_permission";
        // The only line break is at the very end, and cutting there would also leave nothing to
        // show or to base advice on.
        QTest::newRow("only a line end after the cut") << "tail of a line: Access is denied.\r\n" << true
                                                       << "tail of a line: Access is denied.\r\n" << "rec_permission";
        // Here the refusal comes from the sound server and not from a permission, so the advice is
        // about a missing device.
        QTest::newRow("pulse not running") << "pa_context_connect() failed: Connection refused\n" << false
                                           << "pa_context_connect() failed: Connection refused\n" << "rec_no_device";
        // Words that match no known cause still get advice, the general one.
        QTest::newRow("nothing known") << "the recorder ended (1)" << false << "the recorder ended (1)" << "rec_check_mic";
    }
    void recorderWords()
    {
        QFETCH(QString, tail);
        QFETCH(bool, cutOff);
        QFETCH(QString, kept);
        QFETCH(QString, advice);
        QCOMPARE(wholeLinesOf(tail, cutOff), kept);
        // The advice is taken from the kept text and not from the tail, so half a line that was
        // dropped cannot decide it.
        QCOMPARE(recorderAdviceKey(kept), advice);
    }

    // The recorder's one line that names the cause, from what ffmpeg really writes:
    // the first of its messages that carries its context, without the context; the
    // sound library's lines and ffmpeg's summaries after the cause are left out.
    void recorderLine_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("line");
        // ffmpeg 5.1 on Linux without a sound card, its whole output.
        QTest::newRow("alsa, no card")
            << "ALSA lib confmisc.c:855:(parse_card) cannot find card '0'\n"
               "ALSA lib conf.c:5180:(_snd_config_evaluate) function snd_func_card_inum returned error: No such file or directory\n"
               "ALSA lib confmisc.c:422:(snd_func_concat) error evaluating strings\n"
               "ALSA lib conf.c:5180:(_snd_config_evaluate) function snd_func_concat returned error: No such file or directory\n"
               "ALSA lib confmisc.c:1334:(snd_func_refer) error evaluating name\n"
               "ALSA lib conf.c:5180:(_snd_config_evaluate) function snd_func_refer returned error: No such file or directory\n"
               "ALSA lib conf.c:5703:(snd_config_expand) Evaluate error: No such file or directory\n"
               "ALSA lib pcm.c:2666:(snd_pcm_open_noupdate) Unknown PCM default\n"
               "[alsa @ 0x557cbada5980] cannot open audio device default (No such file or directory)\n"
               "default: Input/output error\n"
            << "cannot open audio device default (No such file or directory)";
        // The summary names the same card but only says "Input/output error"; the line with the
        // context gives the real cause.
        QTest::newRow("alsa, a card that is gone")
            << "ALSA lib confmisc.c:165:(snd_config_get_card) Cannot get card index for Foo\n"
               "[alsa @ 0x5650fd8ac980] cannot open audio device plughw:CARD=Foo (No such device)\n"
               "plughw:CARD=Foo: Input/output error\n"
            << "cannot open audio device plughw:CARD=Foo (No such device)";
        QTest::newRow("oss") << "[oss @ 0x55d5da181980] /dev/dsp: No such file or directory\n/dev/dsp: Input/output error\n"
                             << "/dev/dsp: No such file or directory";
        // Newer versions add their own layers' lines after the cause.
        QTest::newRow("newer ffmpeg's summaries")
            << "[alsa @ 0x5603e1f2a4c0] cannot open audio device default (No such file or directory)\n"
               "[in#0 @ 0x5603e1f29b80] Error opening input: Input/output error\n"
               "Error opening input file default.\n"
               "Error opening input files: Input/output error\n"
            << "cannot open audio device default (No such file or directory)";
        // Windows: the context's address has no 0x, and lines end in CR LF.
        QTest::newRow("directshow, no such device")
            << "[dshow @ 000001f4a5c3e2c0] Could not find audio only device with name [USB Mic] among source devices of type audio.\r\n"
               "[dshow @ 000001f4a5c3e2c0] Searching for audio device within video devices for USB Mic\r\n"
               "[dshow @ 000001f4a5c3e2c0] Could not find audio only device with name [USB Mic] among source devices of type video.\r\n"
               "audio=USB Mic: I/O error\r\n"
            << "Could not find audio only device with name [USB Mic] among source devices of type audio.";
        QTest::newRow("directshow, in use")
            << "[dshow @ 0000022c1e8d5f40] Could not run graph (sometimes caused by a device already in use by other application)\r\n"
               "audio=Mikrofon (Realtek(R) Audio): I/O error\r\n"
            << "Could not run graph (sometimes caused by a device already in use by other application)";
        // Without a context on any line: the last line.
        QTest::newRow("pulse not running") << "default: No such process\n" << "default: No such process";
        QTest::newRow("no such input format") << "Unknown input format: 'dshow'\n" << "Unknown input format: 'dshow'";
        QTest::newRow("exit code only") << "the recorder ended (1)" << "the recorder ended (1)";
        QTest::newRow("nothing") << "" << "";
        // Lines of nothing but white space do not count as a last line, so the result is empty.
        QTest::newRow("blank lines") << "\n  \n\r\n" << "";
        // A long line is cut with an ellipsis, never inside a character.
        QTest::newRow("long line") << "[alsa @ 0x1] " + QString(250, QLatin1Char('x')) << QString(199, QLatin1Char('x')) + "…";
        // A full cut keeps 199 units and the ellipsis. Here the 199th would be the first half of
        // the emoji's surrogate pair, so the cut moves back to 198.
        QTest::newRow("emoji at the cut") << QString(198, QLatin1Char('x')) + "🎤🎤 " + QString(10, QLatin1Char('y'))
                                          << QString(198, QLatin1Char('x')) + "…";
        // The limit counts UTF-16 units and not bytes: 199 Arabic letters fit just as 199 Latin
        // ones do.
        QTest::newRow("arabic") << "[dshow @ 0000] " + QString(300, QChar(0x0645)) << QString(199, QChar(0x0645)) + "…";
    }
    void recorderLine()
    {
        QFETCH(QString, output);
        QFETCH(QString, line);
        const QString shown = recorderErrorLine(output);
        QCOMPARE(shown, line);
        // The ellipsis counts towards the limit as well.
        QVERIFY(shown.size() <= kRecorderLineChars);
        // A string ending in a high surrogate would be a character cut in half. The empty case is
        // tested first because back() needs at least one character.
        QVERIFY(shown.isEmpty() || !shown.back().isHighSurrogate());
    }

    // The advice on what to install names the one recorder the client runs.
    void noRecorderNamesWhatIsNeeded()
    {
        // The searches below look for words of the English text, so the language must be set
        // before tr is called.
        setCurrentLanguage(QStringLiteral("en"));
        const QString text = qv::tr(QStringLiteral("no_recorder"));
        const qsizetype linux = text.indexOf(QLatin1String("Linux"));
        QVERIFY(linux >= 0);
        // Takes the text from "Linux" up to the next semicolon, so that an ffmpeg named only in
        // the Windows part does not satisfy the check. This relies on the sentence keeping a
        // semicolon after its Linux part.
        const QString linuxPart = text.mid(linux, text.indexOf(QLatin1Char(';'), linux) - linux);
        QVERIFY2(linuxPart.contains(QLatin1String("ffmpeg")), qPrintable(linuxPart));
        QVERIFY(text.contains(QLatin1String("Windows")));
        // trIn is given the language, so the current one stays as set. Counting the name does not
        // depend on where the parts of a sentence stand, so one check serves both languages.
        for (const QString &lang : {QStringLiteral("en"), QStringLiteral("ar")})
            QVERIFY(trIn(lang, QStringLiteral("no_recorder")).count(QLatin1String("ffmpeg")) >= 2);
    }
};

QTEST_GUILESS_MAIN(VoiceLogicTest)
#include "tst_voice_logic.moc"

// A stand-in for the audio recorder (ffmpeg) in tests. It takes the recorder's
// arguments and reads its script from the value after "-i", as ';'-separated
// key=value pairs:
//   bytes=N      write N bytes of the known PCM pattern (fakePcm below), then
//   exit=C       exit with code C (0 by default) ...
//   stay=1       ... or keep running until a signal ends it
//   ignoreterm=1 ignore the terminate signal (only the kill signal ends it)
//   flood=1      write the pattern without end, as fast as the pipe takes it
//   chunk=N      bytes per write (3200)      delay=MS  pause between writes
//   stderr=TEXT  written to standard error before exiting
//   pidfile=P    its process id written to P   argsfile=P  its arguments, one a line, to P
//   donefile=P   made once all the bytes are written (they are in the pipe by then)
// An input without a script (a device name) reads it from FAKE_RECORDER_SCRIPT.
// With "-list_devices" among its arguments it prints the text of the environment
// variable FAKE_RECORDER_LISTING to standard error and exits with 1, as ffmpeg does.
// The pattern: sample k is ((k * 37) % 2000) - 1000, little-endian 16-bit.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Writes the file under another name and renames it into place: a test that sees
// the file sees all of it, even when this program is killed right after.
void writeWhole(const std::string &path, const std::string &text)
{
    const std::string part = path + ".part";
    FILE *f = std::fopen(part.c_str(), "w");
    if (!f) return;
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (std::fclose(f) == 0 && written) std::rename(part.c_str(), path.c_str());
}

std::map<std::string, std::string> scriptOf(int argc, char **argv)
{
    std::map<std::string, std::string> script;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "-i") != 0) continue;
        std::string s = argv[i + 1];
        size_t at = 0;
        while (at <= s.size()) {
            size_t end = s.find(';', at);
            if (end == std::string::npos) end = s.size();
            const std::string pair = s.substr(at, end - at);
            const size_t eq = pair.find('=');
            if (eq != std::string::npos) script[pair.substr(0, eq)] = pair.substr(eq + 1);
            at = end + 1;
        }
    }
    return script;
}

unsigned char patternByte(long long index)
{
    const long long k = index / 2;
    const int sample = int((k * 37) % 2000) - 1000;
    const unsigned short u = static_cast<unsigned short>(static_cast<short>(sample));
    return index % 2 == 0 ? static_cast<unsigned char>(u & 0xff) : static_cast<unsigned char>(u >> 8);
}

bool writeAll(const unsigned char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(1, data, size);
        if (n <= 0) return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-list_devices") == 0) {
            if (const char *listing = std::getenv("FAKE_RECORDER_LISTING")) std::fputs(listing, stderr);
            return 1;
        }
    }
    auto script = scriptOf(argc, argv);
    // An input that is no script (a device name) takes the script from the environment.
    if (script.empty()) {
        if (const char *text = std::getenv("FAKE_RECORDER_SCRIPT")) {
            const std::string arg = text;
            char flag[] = "-i";
            char *fake[] = {argv[0], flag, const_cast<char *>(arg.c_str())};
            script = scriptOf(3, fake);
        }
    }
    const auto num = [&](const char *key, long long fallback) {
        auto it = script.find(key);
        return it == script.end() ? fallback : std::atoll(it->second.c_str());
    };
    if (num("ignoreterm", 0)) std::signal(SIGTERM, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    if (auto it = script.find("pidfile"); it != script.end()) {
        writeWhole(it->second, std::to_string(::getpid()) + "\n");
    }
    if (auto it = script.find("argsfile"); it != script.end()) {
        std::string lines;
        for (int i = 0; i < argc; ++i) lines += std::string(argv[i]) + "\n";
        writeWhole(it->second, lines);
    }
    const long long total = num("bytes", 0);
    const long long chunk = std::max(1LL, num("chunk", 3200));
    const long long delayMs = num("delay", 0);
    const bool flood = num("flood", 0) != 0;
    std::vector<unsigned char> buffer;
    long long written = 0;
    while (flood || written < total) {
        const long long n = flood ? chunk : std::min(chunk, total - written);
        buffer.resize(size_t(n));
        for (long long i = 0; i < n; ++i) buffer[size_t(i)] = patternByte(written + i);
        if (!writeAll(buffer.data(), buffer.size())) return 3;
        written += n;
        if (delayMs > 0) ::usleep(useconds_t(delayMs * 1000));
    }
    if (auto it = script.find("donefile"); it != script.end()) {
        if (FILE *f = std::fopen(it->second.c_str(), "w")) std::fclose(f);
    }
    if (auto it = script.find("stderr"); it != script.end()) {
        std::fputs(it->second.c_str(), stderr);
        std::fflush(stderr);
    }
    if (num("stay", 0)) {
        for (;;) ::pause();
    }
    return int(num("exit", 0));
}

// Fuzzes the run stream's frame splitter and frame parser.
//
// Build and run by hand (clang):
//   CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DQV_FUZZ=ON -DQV_CORE_ONLY=ON
//   cmake --build build-fuzz --target fuzz_stream_frames
//   mkdir -p /tmp/corpus-frames && build-fuzz/fuzz/fuzz_stream_frames -max_total_time=60 /tmp/corpus-frames
// The first byte chooses the chunk size (1 to 16 bytes); the rest is the body. The
// frames found must not depend on how the body was cut.

#include "core/run_events.h"
#include "core/stream.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

QStringList framesOf(const QByteArray &body, qsizetype step, bool &failed)
{
    qv::FrameSplitter splitter;
    QStringList frames;
    failed = false;
    try {
        for (qsizetype i = 0; i < body.size(); i += step) frames += splitter.feed(body.mid(i, step));
    } catch (const qv::StreamDecodeError &) {
        failed = true;
    }
    return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    const qsizetype step = 1 + (data[0] % 16);
    const QByteArray body(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    bool failedWhole = false;
    bool failedCut = false;
    const QStringList whole = framesOf(body, body.size() + 1, failedWhole);
    const QStringList cut = framesOf(body, step, failedCut);
    if (failedWhole != failedCut) std::abort();
    if (!failedWhole && whole != cut) std::abort();
    for (const QString &frame : cut) {
        if (const auto f = qv::parseFrame(frame)) {
            const qv::LoopEvent e = qv::loopEventFrom(f->event, f->data);
            (void)e.text();
            (void)e.toolName();
            (void)e.errorId();
            (void)e.thinkMs();
        }
    }
    (void)qv::streamFailure(QString::fromUtf8(body));
    return 0;
}

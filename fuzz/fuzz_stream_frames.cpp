// Fuzzes the run stream's frame splitter and frame parser.
//
// Built and run by scripts/fuzz.sh.
// The first byte chooses the chunk size (1 to 16 bytes); the rest is the body. The
// frames found, and whether the body was bad UTF-8, must not depend on how the
// body was cut (the frames before bad bytes still come out).

#include "core/run_events.h"
#include "core/sse_frames.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

QByteArrayList framesOf(const QByteArray &body, qsizetype step, bool &failed)
{
    qv::FrameSplitter splitter;
    QByteArrayList frames;
    for (qsizetype i = 0; i < body.size(); i += step) frames += splitter.feed(QByteArrayView(body).sliced(i, std::min(step, body.size() - i)));
    failed = splitter.failed();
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
    const QByteArrayList whole = framesOf(body, body.size() + 1, failedWhole);
    const QByteArrayList cut = framesOf(body, step, failedCut);
    if (failedWhole != failedCut) std::abort();
    if (whole != cut) std::abort();
    for (const QByteArray &frame : cut) {
        if (!QByteArrayView(frame).isValidUtf8()) std::abort();
        (void)qv::isBlankFrame(frame);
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

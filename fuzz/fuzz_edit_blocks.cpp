// Fuzzes the SEARCH/REPLACE parser and applier: any input must either apply or
// fail with an EditError, never crash, hang or corrupt memory. The input is split
// at the first NUL byte into a file text and a patch text.

#include "tools/edit_blocks.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const qsizetype split = bytes.indexOf('\0');
    const QString text = QString::fromUtf8(split < 0 ? QByteArray() : bytes.left(split));
    const QString patch = QString::fromUtf8(split < 0 ? bytes : bytes.mid(split + 1));

    try {
        const QList<qv::EditBlock> blocks = qv::parseEditBlocks(patch);
        if (blocks.isEmpty()) std::abort();  // the parser promises at least one block
    } catch (const qv::EditError &) {
    }
    try {
        const qv::EditResult r = qv::applyEditBlocks(text, patch);
        if (r.edits < 1) std::abort();
        // Applying the same blocks again to an unchanged file gives the same result.
        const qv::EditResult again = qv::applyEditBlocks(text, patch);
        if (again.text != r.text || again.edits != r.edits) std::abort();
    } catch (const qv::EditError &) {
    }
    return 0;
}

// Fuzzes the readers of a round's final payload and the text of error answers.
//
// Build and run by hand (clang):
//   CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DQV_FUZZ=ON -DQV_CORE_ONLY=ON
//   cmake --build build-fuzz --target fuzz_final_payload
//   mkdir -p /tmp/corpus-final && build-fuzz/fuzz/fuzz_final_payload -max_total_time=60 /tmp/corpus-final
// The input is any bytes: parsed as JSON for the payload reader, and used as the
// body of an error answer for the message building.

#include "core/api_client.h"
#include "core/json_util.h"
#include "core/models.h"

#include <QCoreApplication>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    if (const auto value = qv::json::parseAny(bytes)) {
        if (value->isObject()) {
            try {
                const qv::FinalPayload p = qv::FinalPayload::fromJson(value->toObject());
                (void)p.announcementEvents();
                if (p.pendingApproval) (void)p.pendingApproval->localRuleOffersAlways();
            } catch (const qv::json::JsonTypeError &) {
                // a strict member of the wrong type: the expected failure
            }
            (void)qv::detailText(value->toObject().value(QStringLiteral("detail")));
        }
        (void)qv::detailText(*value);
    }
    const QString text = QString::fromUtf8(bytes);
    for (int status : {400, 422, 500, 503}) (void)qv::errorMessage(status, text);
    (void)qv::tokenExpMs(text);
    return 0;
}

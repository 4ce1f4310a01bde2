// Fuzzes the readers of a round's final payload and the text of error answers.
//
// Built and run by scripts/fuzz.sh.
// The input is any bytes: parsed as JSON for the payload reader, and used as the
// body of an error answer for the message building.

#include "core/api_text.h"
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

/*
 * Trims the typed text and parses it strictly; text without a scheme or a host is refused,
 * whatever else it holds.
 */
#include "core/server_address.h"

#include <QUrl>

namespace qv {

bool isServerAddress(const QString &address)
{
    const QString trimmed = address.trimmed();
    if (trimmed.isEmpty()) return false;
    const QUrl url(trimmed, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return false;
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

}  // namespace qv

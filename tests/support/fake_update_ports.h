#pragma once
// The update check's ports over nothing real: the latest-version request answers
// with the given body and counts itself, and links "opened" are only written down.

#include "chat/update_road.h"

#include <QByteArray>
#include <QList>
#include <QUrl>

namespace qv::test {

struct UpdateSeen {
    QList<QUrl> opened;
    int checks = 0;
};

inline UpdatePorts fakeUpdatePorts(UpdateSeen &seen, QByteArray answer)
{
    UpdatePorts p;
    p.baseAddress = [] { return QStringLiteral("http://box:8000"); };
    p.appVersion = [] { return QStringLiteral("1.0.0"); };
    p.platform = [] { return QStringLiteral("linux"); };
    p.getLatest = [&seen, answer](QUrl) -> QCoro::Task<HttpAnswer> {
        ++seen.checks;
        HttpAnswer a;
        a.status = 200;
        a.body = answer;
        co_return a;
    };
    p.openInBrowser = [&seen](QUrl u) -> QCoro::Task<bool> {
        seen.opened.append(u);
        co_return true;
    };
    return p;
}

// An appliance that offers version 1.2.0.
inline const QByteArray kUpdateOffer = R"({"available":true,"version":"1.2.0","url":"/download/client"})";

}  // namespace qv::test

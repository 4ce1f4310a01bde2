#pragma once
// What a tap on a link in an answer does. An artifact link (one the appliance
// produced) is fetched into the conversation's workspace folder, unless a file of
// that name is there already, and opened with the system's program for it; a file
// of a program's kind is never opened, its folder is shown instead. A web address
// (http or https only) goes to the browser. Every other link does nothing. Each
// outcome that the user should know of is one short notice.

#include "core/api_client.h"

#include <QCoroTask>
#include <QString>

#include <functional>
#include <optional>

namespace qv {

class SystemOpener;

// Fetches an artifact link's bytes from the appliance: the body on 200, else none and
// the status (0: no answer).
using ArtifactFetch = std::function<QCoro::Task<BytesStatus>(QString link)>;
// Shows a short notice; may be empty (nothing is shown, the steps still run).
using Say = std::function<void(const QString &text)>;

struct LinkPorts {
    ArtifactFetch fetch;
    SystemOpener *opener = nullptr;
    Say say;
};

QCoro::Task<void> openTappedLink(QString href, QString label, LinkPorts ports, std::optional<QString> workspace);

}  // namespace qv

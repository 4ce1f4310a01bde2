#pragma once
// Whether a typed appliance address can be used at all: an http or https address
// with a host (a port, a path below it and trailing slashes are fine).

#include <QString>

namespace qv {

bool isServerAddress(const QString &address);

}  // namespace qv

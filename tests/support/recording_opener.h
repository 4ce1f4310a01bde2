#pragma once
// A system opener for tests: records what it was asked to open or show in its
// folder instead of handing it to the desktop. `result` is what opening answers.

#include "platform/os_opener.h"

#include <QCoroTask>
#include <QStringList>

namespace qv::test {

class RecordingOpener : public SystemOpener {
public:
    QStringList opened, shown;
    bool result = true;
    QCoro::Task<bool> open(QString target) override
    {
        opened.append(target);
        co_return result;
    }
    QCoro::Task<bool> showInFolder(QString path) override
    {
        shown.append(path);
        co_return true;
    }
};

}  // namespace qv::test

#pragma once
// Running a short outside program to its end and taking its standard output:
// the building block of the machine probes (clipboard, drives, connections,
// machine id) and of the file listing and search helpers. Programs start from an
// argument list, never through a shell; a bare name is looked up on PATH only.
// A thin form of runChild (platform/process_tree.h): the program runs in a group
// of its own, standard error goes nowhere, and a limit kills it outright.

#include <QByteArray>
#include <QByteArrayView>
#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <functional>

namespace qv {

struct ProgramOutput {
    bool started = false;   // false: the program could not be started at all
    bool finished = false;  // false: it crashed or ran past its limit (and was killed)
    int exitCode = -1;
    QByteArray stdOut;
    // The caller's `enough` said the output read was enough: the program was
    // stopped then (so it did not finish, unless it had ended already).
    bool stoppedEarly = false;
    // More came than is kept (see ChildSpec::keptBytes): stdOut holds its start.
    bool cut = false;

    bool ranToEnd() const { return started && finished; }
    bool ok() const { return ranToEnd() && exitCode == 0; }
};

// Runs the program (in workDir when one is given); timeoutMs 0 means no limit of its own.
// With `enough`, called with each chunk of standard output: once it says true,
// the program is stopped and the output read so far is the output.
QCoro::Task<ProgramOutput> runProgram(QString program, QStringList args, int timeoutMs = 0, QString workDir = {},
                                      std::function<bool(QByteArrayView chunk)> enough = {});

}  // namespace qv

#pragma once
// Running a short outside program to its end and taking its standard output:
// the building block of the machine probes (clipboard, drives, connections,
// machine id). Programs start from an argument list, never through a shell.

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QStringList>

namespace qv {

struct ProgramOutput {
    bool started = false;   // false: the program could not be started at all
    bool finished = false;  // false: it crashed or ran past its limit (and was killed)
    int exitCode = -1;
    QByteArray stdOut;

    bool ok() const { return started && finished && exitCode == 0; }
};

// Runs the program; timeoutMs 0 means no limit of its own.
QCoro::Task<ProgramOutput> runProgram(QString program, QStringList args, int timeoutMs = 0);

}  // namespace qv

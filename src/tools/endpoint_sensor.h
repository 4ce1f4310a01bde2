#pragma once
// The endpoint sensor: which programs on this machine hold TCP connections to
// known AI providers, and the machine identity that both governance sensors report.

#include "platform/run_program.h"

#include <QCoroTask>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>
#include <optional>

namespace qv {

struct NetstatRow {
    QString local;  // addresses without brackets and zone suffix
    QString peer;
    QString pid;
    QString image;  // the owning program, empty until something names it
    bool operator==(const NetstatRow &) const = default;
};

class EndpointSensor {
public:
    // Name lookup of any address family: the addresses found, empty on failure.
    using Resolver = std::function<QCoro::Task<QStringList>(QString host)>;
    // Runs an outside program (program, arguments).
    using Runner = std::function<QCoro::Task<ProgramOutput>(QString program, QStringList args)>;

    // The report of connections to AI providers, or none when there is nothing to
    // report or anything fails. Never fails.
    static QCoro::Task<std::optional<QJsonObject>> scan();

    // (domain key, provider label), in table order.
    static const QList<QPair<QString, QString>> &providerTable();
    // The label of the first row whose key occurs in the lower-cased peer text.
    static std::optional<QString> providerFor(const QString &peer);

    // Parsers of program output.
    static QList<NetstatRow> parseNetstatRows(const QString &text);   // Windows netstat -no / -noab
    static QList<NetstatRow> parseSsRows(const QString &text);        // Linux ss -tnpH
    static QHash<QString, QString> parsePidNames(const QString &text); // Windows tasklist /fo csv /nh
    static QString parseMachineGuid(const QString &regOutput);        // Windows reg query; empty when none

    // Machine identity, kept for the life of the process once computed.
    static QCoro::Task<QString> machineId();
    static bool machineIdStrong();
    static QCoro::Task<QString> localIp();

    // Builds the report from the connections of the scan (exposed for tests).
    // Each entry carries "local" on the way in; it is removed.
    static QCoro::Task<QJsonObject> buildReport(QList<QJsonObject> connections);

    // Seams for tests.
    static void setResolver(Resolver resolver);
    static void setRunner(Runner runner);
    static void setMachineIdSource(std::function<QString()> source);  // the platform's install id
    static void setLocalIpSource(std::function<QString()> source);
    static void setOwnPid(QString pid);
    static void resetForTests();

    static QString stripAddress(QString address);
};

// The machine's host name.
QString machineHostName();

}  // namespace qv

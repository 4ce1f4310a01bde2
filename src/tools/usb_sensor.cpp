/*
 * Finds removable drives that appeared since the last good poll and builds the report for one of
 * them. A platform query lists the volumes as text, a parser turns that into devices, and
 * newlyAttached compares their keys with a stored baseline. The baseline and the query runner live
 * in one process-wide state shared by the static methods. A failed query yields no listing and
 * leaves the baseline alone, which keeps it apart from a good listing without drives.
 */
#include "tools/usb_sensor.h"

#include "core/json_util.h"
#include "platform/clock.h"
#include "tools/endpoint_sensor.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>

namespace qv {

namespace {

constexpr int kQueryLimitMs = 8000;
const QString kNoLabel = QStringLiteral("removable drive");

QCoro::Task<ProgramOutput> platformQuery()
{
#ifdef Q_OS_WIN
    // DriveType 2 selects removable disks. Each is printed as one line, such as
    // "E:|BACKUP|1A2B3C4D", which parseVolumeLines splits again.
    const QStringList args{QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"), QStringLiteral("-Command"),
                           QStringLiteral("Get-CimInstance Win32_LogicalDisk -Filter 'DriveType=2' | ForEach-Object { "
                                          "$_.DeviceID + '|' + $_.VolumeName + '|' + $_.VolumeSerialNumber }")};
    co_return co_await runProgram(QStringLiteral("powershell"), args, kQueryLimitMs);
#else
    // -J asks for JSON, in which lsblk writes the column names in lower case; collectRemovable
    // looks them up that way.
    const QStringList args{QStringLiteral("-J"), QStringLiteral("-o"), QStringLiteral("PATH,LABEL,UUID,MOUNTPOINT,RM,HOTPLUG,TYPE")};
    co_return co_await runProgram(QStringLiteral("lsblk"), args, kQueryLimitMs);
#endif
}

struct State {
    UsbSensor::QueryRunner runner = platformQuery;
    // Unset means no good listing yet; an empty set means a good listing without drives, after
    // which the next drive counts as new.
    std::optional<QSet<QString>> baseline;
};

State &state()
{
    static State s;
    return s;
}

// lsblk writes its yes/no columns as true/false, or as "1"/"0" in older versions.
bool lsblkYes(const QJsonValue &v)
{
    if (v.isBool()) return v.toBool();
    if (v.isString()) return v.toString() == QLatin1String("1");
    if (v.isDouble()) return v.toInt() == 1;
    return false;
}

// Walks the device tree and lists only its leaves. The removable mark is handed down, since a
// partition need not carry it itself: a removable disk sdb with a partition sdb1 adds sdb1 and not
// sdb.
void collectRemovable(const QJsonArray &devices, bool parentRemovable, QList<UsbDevice> &out)
{
    for (const QJsonValue &value : devices) {
        const QJsonObject d = value.toObject();
        const bool removable = parentRemovable || lsblkYes(d.value(QStringLiteral("rm"))) || lsblkYes(d.value(QStringLiteral("hotplug")));
        const QJsonArray children = d.value(QStringLiteral("children")).toArray();
        const QString type = json::str(d, QStringLiteral("type"));
        // A device with children stands for its partitions, so listing it too would report one
        // stick twice.
        if (!children.isEmpty()) {
            collectRemovable(children, removable, out);
            continue;
        }
        // Volumes only: optical drives and loop devices are not removable drives.
        if (!removable || (type != QLatin1String("part") && type != QLatin1String("disk"))) continue;
        const QString path = json::str(d, QStringLiteral("path"));
        const QString mountPoint = json::str(d, QStringLiteral("mountpoint"));
        const QString label = json::str(d, QStringLiteral("label"));
        // An unmounted volume is given its device path, such as /dev/sdb1, in place of a mount
        // point.
        out.append({label.isEmpty() ? kNoLabel : label, json::str(d, QStringLiteral("uuid")),
                    mountPoint.isEmpty() ? path : mountPoint});
    }
}

}  // namespace

QList<UsbDevice> UsbSensor::parseVolumeLines(const QString &text)
{
    QList<UsbDevice> out;
    for (const QString &raw : text.split(QRegularExpression(QStringLiteral("\\r?\\n")))) {
        const QString line = raw.trimmed();
        if (line.isEmpty()) continue;
        const QStringList parts = line.split(QLatin1Char('|'));
        UsbDevice d;
        d.mount = parts.value(0);
        d.label = parts.size() > 1 && !parts[1].isEmpty() ? parts[1] : kNoLabel;
        d.serial = parts.size() > 2 ? parts[2] : QString();
        out.append(d);
    }
    return out;
}

// Text that is not a JSON object with a blockdevices array is a failed listing; an empty array is
// a good one with no drives.
std::optional<QList<UsbDevice>> UsbSensor::parseLsblk(const QByteArray &json)
{
    const QJsonDocument doc = QJsonDocument::fromJson(json);
    if (!doc.isObject() || !doc.object().value(QStringLiteral("blockdevices")).isArray()) return std::nullopt;
    QList<UsbDevice> out;
    collectRemovable(doc.object().value(QStringLiteral("blockdevices")).toArray(), false, out);
    return out;
}

QCoro::Task<std::optional<QList<UsbDevice>>> UsbSensor::listRemovable()
{
    const ProgramOutput run = co_await state().runner();
    // A query that failed (exit code other than 0) is no listing either: taking its
    // empty output as one would make the next good poll report every drive as new.
    if (!run.ok()) co_return std::nullopt;
#ifdef Q_OS_WIN
    co_return parseVolumeLines(QString::fromLocal8Bit(run.stdOut));
#else
    co_return parseLsblk(run.stdOut);
#endif
}

// With baseline {A}, a listing of A and B returns B. If the next listing holds only B, A is
// forgotten and counts as new when plugged in again.
QCoro::Task<QList<UsbDevice>> UsbSensor::newlyAttached()
{
    std::optional<QList<UsbDevice>> listing;
    // Any exception from the query is treated like a failed query, so a poll loop is not ended by
    // it.
    try {
        listing = co_await listRemovable();
    } catch (...) {
        listing.reset();
    }
    // Returns before the baseline is touched, so a drive plugged in during a failed poll is still
    // reported by the next good one.
    if (!listing) co_return QList<UsbDevice>();
    QSet<QString> keys;
    for (const UsbDevice &d : *listing) keys.insert(d.key());
    QList<UsbDevice> fresh;
    // On the first good listing there is nothing to compare with, so drives already plugged in are
    // not reported.
    if (state().baseline) {
        for (const UsbDevice &d : *listing)
            if (!state().baseline->contains(d.key())) fresh.append(d);
    }
    state().baseline = keys;
    co_return fresh;
}

QString UsbSensor::isoStamp(qint64 wallMs)
{
    // The pattern writes no zone, so the Z is added by hand; it holds because the time is taken in
    // UTC. 0 gives 1970-01-01T00:00:00.000Z.
    return QDateTime::fromMSecsSinceEpoch(wallMs, Qt::UTC).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) +
           QLatin1Char('Z');
}

// The device is taken by value because the coroutine suspends before it is read.
QCoro::Task<QJsonObject> UsbSensor::report(UsbDevice device)
{
    const QString id = co_await EndpointSensor::machineId();
    const bool strong = EndpointSensor::machineIdStrong();
    const QString ip = co_await EndpointSensor::localIp();
    QJsonObject o;
    o.insert(QStringLiteral("machine_id"), id);
    o.insert(QStringLiteral("machine_id_strong"), strong);
    o.insert(QStringLiteral("hostname"), machineHostName());
    o.insert(QStringLiteral("ip"), ip);
    o.insert(QStringLiteral("device"), QJsonObject{{QStringLiteral("label"), device.label},
                                                   {QStringLiteral("serial"), device.serial},
                                                   {QStringLiteral("mount"), device.mount}});
    // Taken after the waits above, so it is the time of the report and not of the plugging in.
    o.insert(QStringLiteral("at"), isoStamp(clock().wallMs()));
    co_return o;
}

// An empty function is replaced by the platform query, so listRemovable can call the runner
// without a check.
void UsbSensor::setQueryRunner(QueryRunner runner) { state().runner = runner ? std::move(runner) : QueryRunner(platformQuery); }

void UsbSensor::resetForTests() { state() = State(); }

}  // namespace qv

#pragma once
// The USB sensor: removable drives plugged in while the client runs.

#include "platform/run_program.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace qv {

struct UsbDevice {
    QString label;   // "removable drive" when the volume has no name
    QString serial;  // empty when none was listed
    QString mount;
    QString key() const { return serial.isEmpty() ? label + QLatin1Char('@') + mount : serial; }
    bool operator==(const UsbDevice &) const = default;
};

class UsbSensor {
public:
    // Runs the removable-volume query of this platform.
    using QueryRunner = std::function<QCoro::Task<ProgramOutput>()>;

    // The removable volumes, or none when the query could not run, ran out of
    // time or failed.
    static QCoro::Task<std::optional<QList<UsbDevice>>> listRemovable();
    // The volumes that were not in the last good listing. Never fails; the first
    // good listing only sets the baseline.
    static QCoro::Task<QList<UsbDevice>> newlyAttached();
    // The usb-event report of one device.
    static QCoro::Task<QJsonObject> report(UsbDevice device);

    // Parsers of the query output: "drive|name|serial" lines (Windows), lsblk's JSON (Linux).
    static QList<UsbDevice> parseVolumeLines(const QString &text);
    static std::optional<QList<UsbDevice>> parseLsblk(const QByteArray &json);

    // The report's time stamp: UTC ISO-8601 with milliseconds and a "Z".
    static QString isoStamp(qint64 wallMs);

    static void setQueryRunner(QueryRunner runner);  // nullptr restores the platform query
    static void resetForTests();                     // forgets the baseline and the runner
};

}  // namespace qv

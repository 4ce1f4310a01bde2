#pragma once
// Reporting the client's own uncaught errors to the appliance's diagnostics
// endpoint. A report is redacted (credentials, tokens, secret query parameters and
// user names in paths are masked), cut to fixed lengths, de-duplicated for 60 s and
// posted with the session's bearer token. Without a session, or when the appliance
// answers 401 or a server error, it goes to the spool "pending-reports.jsonl" in the
// application-data folder instead (identical reports merged), which is sent again
// when a session begins. A post that gets no answer at all drops the report.
//
// Every change of the spool file is one read-change-write step on the event-loop
// thread with no wait inside, so overlapping reports and flushes never lose a line.
// Nothing here throws to its caller.

#include <QCoroTask>
#include <QJsonObject>
#include <QString>

#include <exception>
#include <optional>

namespace qv {

// The type name and the text of an error.
struct ReportedError {
    QString type;
    QString text;
    static ReportedError from(std::exception_ptr error);
};

// The redaction rules, in order.
QString redactText(const QString &text);
// The same, after every occurrence of the session's token is masked.
QString redactText(const QString &text, const QString &sessionToken);

// Start-up: learns the application version and the spool file (creating its folder).
QCoro::Task<void> initReporting();

// Installs the runtime hooks: std::set_terminate (the report is spooled at once, as
// the process is about to end, then the previous handler runs) and the handler of
// failures of detached work (reported with severity "critical"). The toolkit's hook
// is GuardedApplication (src/app/guarded_application.h).
void installGlobalErrorReporting();

// The component names of the hooks.
inline constexpr char kToolkitComponent[] = "toolkit";
inline constexpr char kRuntimeComponent[] = "runtime";

// Reports one error: the appliance's error id, or none (dropped, spooled or failed).
QCoro::Task<std::optional<QString>> reportError(ReportedError error, QString component, std::optional<QString> op,
                                                QString stack, QString severity = QStringLiteral("error"));
QCoro::Task<std::optional<QString>> reportError(std::exception_ptr error, QString component, std::optional<QString> op,
                                                QString stack, QString severity = QStringLiteral("error"));

// Sends the spooled reports, one after another: the number delivered.
QCoro::Task<int> flushPendingReports();

// --- for tests and start-up ---------------------------------------------------
// The spool file, when there is one.
std::optional<QString> reportSpoolFile();
// Forgets the version, the spool file, the sending flag and the recent reports.
void resetReporting();
// The report object of an error as it would be posted (members in wire order).
QByteArray reportBody(const QJsonObject &report);

}  // namespace qv

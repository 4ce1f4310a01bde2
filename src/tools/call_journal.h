#pragma once
// The call journal: every client tool call is recorded before it runs (an intent
// record, written and flushed to disk first) and after it finished (a done record
// with its result). A call the appliance hands over again is answered from these
// records instead of running a second time. Records are kept for one hour, in
// memory and in "call-journal.jsonl" in the application-data folder (one compact
// JSON object a line: "t", "at", "scope", "rq", "call", "tool", "key" and, for done
// records, "result").
//
// Appends are whole lines, written to the file at once (so a process that is
// killed leaves them there); they reach the disk through one sync at the points
// that need it: an intent record before its call runs (a read-only tool's intent
// changes no answer and waits), and the done records before the round's results
// are posted (sync()). One sync thus takes all the lines written before it.
// The oldest records leave memory once they are stale or more than kMaxRecords are
// held; their lines stay in the file until kPruneBatch of them are there, and
// then one rewrite through "<file>.tmp" and a rename drops them all (so a
// journal at its cap rewrites once per kPruneBatch records, not per record).
// Loading keeps the newest kMaxRecords fresh lines, which are the records the
// journal held when it stopped, and drops what it cannot read, a torn last line
// included; it rewrites when it dropped any. File failures never reach the
// caller: the journal goes on in memory.

#include "tools/tool_result.h"

#include <QCoroTask>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace qv {

class Clock;

enum class JournalOutcome {
    ran,       // the call ran now
    answered,  // the result came from the journal; the call did not run
    declined,  // the user refused the call; it did not run
};

// What the journal needs of a requested call.
struct JournalCall {
    QString id;  // empty when the call has none
    QString name;
    QJsonObject arguments;
    bool redelivery = false;  // the appliance handed it over again after a restart
};

// Lower-case hexadecimal SHA-256 of the tool name, one "\n" and the canonical
// bytes of the arguments (their compact JSON when the encoding refuses them).
QString callKey(const QString &toolName, const QJsonObject &arguments);

class CallJournal {
public:
    static constexpr qint64 kFreshMs = 3'600'000;
    static constexpr qsizetype kMaxRecords = 2'000;
    // Lines of records no longer held that the file gathers before a rewrite.
    static constexpr qsizetype kPruneBatch = 500;

    // A journal on that file, or in memory only without one, that dates its records
    // and judges their age on clock. Empty until load().
    explicit CallJournal(Clock &clock, std::optional<QString> file = std::nullopt);
    // A journal on "call-journal.jsonl" in the application-data folder, or without
    // file when there is no such folder.
    static std::shared_ptr<CallJournal> forThisMachine(Clock &clock);

    // Reads the file (creating its folder). Never fails: a journal that cannot read
    // its file drops it and goes on in memory.
    QCoro::Task<void> load();

    // The result to answer the call with, or none when the call is to run. Only the
    // records made in the same conversation (`scope`) count.
    std::optional<ToolExecResult> answerFor(const QString &scope, const QString &requestId, const JournalCall &call) const;

    // Records that the call is about to run / has run with `result`. The record is
    // in memory and written to the file at once; an intent is on disk when this
    // returns unless the tool only reads, a done record once sync() returns.
    void recordIntent(const QString &scope, const QString &requestId, const JournalCall &call);
    void recordDone(const QString &scope, const QString &requestId, const JournalCall &call, const QJsonObject &result);
    // Puts every line written so far on the disk; before results are posted.
    void sync();
    // Whether every line written is on the disk (no file: always).
    bool synced() const { return !m_unsynced; }

    const std::optional<QString> &file() const { return m_file; }
    const QList<QJsonObject> &records() const { return m_records; }

private:
    void record(const QString &kind, const QString &scope, const QString &requestId, const JournalCall &call,
                const std::optional<QJsonObject> &result, bool sync);
    void append(const QByteArray &line, bool sync);
    void add(QJsonObject record, QByteArray line);
    void prune(qint64 nowMs);  // drops the oldest records while stale or over the cap
    bool rewrite();
    bool isFresh(const QJsonObject &record, qint64 nowMs) const;

    Clock &m_clock;
    std::optional<QString> m_file;
    QList<QJsonObject> m_records;  // oldest first
    QList<QByteArray> m_lines;     // the line of each record, without "\n"
    // Records by call id and key (see answerFor): the places of the records that
    // may match, oldest first; a place is m_firstPlace + the record's index.
    QHash<QString, QList<qint64>> m_byCall;
    qint64 m_firstPlace = 0;
    qsizetype m_fileLines = 0;     // record lines in the file, held or not
    bool m_unsynced = false;       // lines were written that may not be on the disk yet
};

using JournalConfirm = std::function<QCoro::Task<bool>()>;
using JournalRun = std::function<QCoro::Task<ToolExecResult>()>;

// Runs one call through the journal: answered from it when it knows the call;
// else asks `confirm` (when given; anything but true declines), records the
// intent, awaits `run`, records the result. A failure raised by `run` passes to
// the caller and leaves the intent record only. `scope` is the conversation id.
// The caller calls the journal's sync() before it posts the result.
QCoro::Task<std::pair<ToolExecResult, JournalOutcome>> journaledCall(std::shared_ptr<CallJournal> journal, JournalCall call,
                                                                      JournalConfirm confirm, QString requestId,
                                                                      JournalRun run, QString scope);

// The process-wide journal, on the process clock: without file until
// initCallJournal() replaces it.
std::shared_ptr<CallJournal> callJournal();
// Puts a journal in place (nullptr: a fresh journal without file). For start-up and tests.
void setCallJournal(std::shared_ptr<CallJournal> journal);
// Start-up: forThisMachine(), load(), then it becomes the process-wide journal.
QCoro::Task<void> initCallJournal();

}  // namespace qv

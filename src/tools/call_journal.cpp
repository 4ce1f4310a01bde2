#include "tools/call_journal.h"

#include "core/json_util.h"
#include "platform/app_dirs.h"
#include "platform/clock.h"
#include "tools/canonical.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>

#include <filesystem>
#include <system_error>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qv {

namespace {

const QString kIntent = QStringLiteral("intent");
const QString kDone = QStringLiteral("done");

bool isReadOnlyTool(const QString &name)
{
    static const QStringList readOnly = {
        QStringLiteral("read_file"),  QStringLiteral("list_dir"),   QStringLiteral("search_files"),
        QStringLiteral("find_files"), QStringLiteral("git_status"), QStringLiteral("git_diff"),
        QStringLiteral("git_log"),
    };
    return readOnly.contains(name);
}

// Flushes Qt's buffer and the operating system's to the disk.
bool syncToDisk(QFile &file)
{
    if (!file.flush()) return false;
#ifdef Q_OS_WIN
    return _commit(file.handle()) == 0;
#else
    return ::fsync(file.handle()) == 0;
#endif
}

std::filesystem::path nativePath(const QString &path) { return std::filesystem::path(path.toStdU16String()); }

enum class JournalOpen { opened, absent, notAFile, failed };

// Opens the journal file itself: a link (or anything but a plain file) standing in its
// place is never read or written through.
JournalOpen openJournalFile(QFile &f, const QString &path, bool write)
{
#ifdef Q_OS_WIN
    const QFileInfo info(path);
    if (info.isSymLink() || info.isJunction() || (info.exists() && !info.isFile())) return JournalOpen::notAFile;
    f.setFileName(path);
    if (!write && !info.exists()) return JournalOpen::absent;
    return f.open(write ? QIODevice::ReadWrite : QIODevice::ReadOnly) ? JournalOpen::opened : JournalOpen::failed;
#else
    const int flags = (write ? O_RDWR | O_CREAT : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    const int fd = ::open(QFile::encodeName(path).constData(), flags, 0600);
    if (fd < 0) {
        if (errno == ELOOP) return JournalOpen::notAFile;
        return errno == ENOENT ? JournalOpen::absent : JournalOpen::failed;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return JournalOpen::notAFile;
    }
    if (!f.open(fd, write ? QIODevice::ReadWrite : QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return JournalOpen::failed;
    }
    return JournalOpen::opened;
#endif
}

void warnNotAFile(const QString &path)
{
    qWarning("call journal: %s is a link or not a plain file; it is replaced by a new journal and what it points to "
             "is left untouched",
             qPrintable(path));
}

ToolExecResult resultFrom(const QJsonObject &o)
{
    return {json::anyText(o, QStringLiteral("observation")), json::flag(o, QStringLiteral("success"))};
}

QString outcomeUnknownText()
{
    return QStringLiteral("OUTCOME UNKNOWN — this machine stopped while this call ran; check its effect before repeating it");
}

QString notRunAgainText()
{
    return QStringLiteral(
        "NOT RUN AGAIN — the appliance handed this call back after a restart, and this machine has no record of "
        "running it (its record is kept for an hour). It may have run: check its effect before asking for it again");
}

// What a record is found by: its call id and its key.
QString lookupKey(const QString &callId, const QString &key) { return callId + QLatin1Char('\n') + key; }

// The same for a record read back, when both are text and the id is not empty (a
// record without them matches no call).
std::optional<QString> lookupKey(const QJsonObject &record)
{
    const QJsonValue call = record.value(QLatin1String("call"));
    const QJsonValue key = record.value(QLatin1String("key"));
    if (!call.isString() || !key.isString() || call.toString().isEmpty()) return std::nullopt;
    return lookupKey(call.toString(), key.toString());
}

std::shared_ptr<CallJournal> &processJournal()
{
    static std::shared_ptr<CallJournal> journal = std::make_shared<CallJournal>(clock());
    return journal;
}

}  // namespace

QString callKey(const QString &toolName, const QJsonObject &arguments)
{
    QByteArray bytes = toolName.toUtf8();
    bytes.append('\n');
    try {
        bytes.append(canonicalBytes(arguments));
    } catch (const CanonicalError &) {
        bytes.append(json::compact(arguments));
    }
    return sha256Hex(bytes);
}

CallJournal::CallJournal(Clock &clock, std::optional<QString> file) : m_clock(clock), m_file(std::move(file)) {}

std::shared_ptr<CallJournal> CallJournal::forThisMachine(Clock &clock)
{
    return std::make_shared<CallJournal>(clock, appSupportFile(QStringLiteral("call-journal.jsonl")));
}

bool CallJournal::isFresh(const QJsonObject &record, qint64 nowMs) const
{
    const auto at = json::wholeOf(record.value(QLatin1String("at")));
    return at && nowMs - *at < kFreshMs;
}

QCoro::Task<void> CallJournal::load()
{
    if (!m_file) co_return;
    const QString path = *m_file;
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath())) {
        m_file.reset();
        co_return;
    }
    QFile f;
    const JournalOpen opened = openJournalFile(f, path, false);
    if (opened == JournalOpen::absent) co_return;
    if (opened == JournalOpen::notAFile) {
        // The rename of a new file replaces the link itself.
        warnNotAFile(path);
        if (!rewrite()) m_file.reset();
        co_return;
    }
    if (opened != JournalOpen::opened) {
        m_file.reset();
        co_return;
    }
    const QByteArray all = f.readAll();
    if (f.error() != QFileDevice::NoError) {
        m_file.reset();
        co_return;
    }
    f.close();

    const qint64 now = m_clock.wallMs();
    bool dropped = false;
    for (const QByteArray &raw : all.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.isEmpty()) continue;
        QJsonParseError err{};
        const QJsonDocument doc = QJsonDocument::fromJson(line, &err);
        if (err.error != QJsonParseError::NoError || !doc.isObject() || !isFresh(doc.object(), now)) {
            dropped = true;  // a torn line, a foreign one or a stale record
            continue;
        }
        add(doc.object(), line);
        ++m_fileLines;
    }
    // Lines of records that had left the journal's memory before it stopped.
    if (m_records.size() > kMaxRecords) dropped = true;
    prune(now);
    if (dropped && !rewrite()) m_file.reset();
}

std::optional<ToolExecResult> CallJournal::answerFor(const QString &scope, const QString &requestId,
                                                     const JournalCall &call) const
{
    QList<const QJsonObject *> mine;
    if (!call.id.isEmpty()) {
        const qint64 now = m_clock.wallMs();
        const QString key = callKey(call.name, call.arguments);
        // Only records made in this conversation speak for its calls: request and
        // call ids are the appliance's, and another conversation (or an appliance
        // that numbers afresh) can hand out the same ones. A record without a
        // conversation of its own belongs to none it could be shown to.
        QList<const QJsonObject *> same;
        if (!scope.isEmpty()) {
            for (const qint64 place : m_byCall.value(lookupKey(call.id, key))) {
                const QJsonObject &r = m_records.at(place - m_firstPlace);
                if (isFresh(r, now) && r.value(QLatin1String("scope")) == QJsonValue(scope)) same.append(&r);
            }
        }
        for (const QJsonObject *r : same)
            if (r->value(QLatin1String("rq")) == QJsonValue(requestId)) mine.append(r);
        // A redelivered call may come under a new request id.
        if (mine.isEmpty() && call.redelivery) mine = same;
    }

    const QJsonObject *lastDone = nullptr;
    bool intent = false;
    for (const QJsonObject *r : mine) {
        const QJsonValue t = r->value(QLatin1String("t"));
        if (t == QJsonValue(kDone)) lastDone = r;
        else if (t == QJsonValue(kIntent)) intent = true;
    }
    if (lastDone) {
        const QJsonValue result = lastDone->value(QLatin1String("result"));
        if (result.isObject()) return resultFrom(result.toObject());
    }
    if (isReadOnlyTool(call.name)) return std::nullopt;
    if (intent) return ToolExecResult::fail(outcomeUnknownText());
    if (call.redelivery) return ToolExecResult::fail(notRunAgainText());
    return std::nullopt;
}

void CallJournal::recordIntent(const QString &scope, const QString &requestId, const JournalCall &call)
{
    // A call that changes something must find its intent on the disk after a crash
    // (answered "outcome unknown" then); a read-only one runs again anyway.
    record(kIntent, scope, requestId, call, std::nullopt, !isReadOnlyTool(call.name));
}

void CallJournal::recordDone(const QString &scope, const QString &requestId, const JournalCall &call,
                             const QJsonObject &result)
{
    record(kDone, scope, requestId, call, result, false);
}

void CallJournal::record(const QString &kind, const QString &scope, const QString &requestId, const JournalCall &call,
                         const std::optional<QJsonObject> &result, bool sync)
{
    json::OrderedObject o;
    o.insert(QStringLiteral("t"), kind)
        .insert(QStringLiteral("at"), m_clock.wallMs())
        .insert(QStringLiteral("scope"), scope)
        .insert(QStringLiteral("rq"), requestId)
        .insert(QStringLiteral("call"), call.id)
        .insert(QStringLiteral("tool"), call.name)
        .insert(QStringLiteral("key"), callKey(call.name, call.arguments));
    if (result) o.insert(QStringLiteral("result"), *result);
    const QByteArray line = o.toJson();
    add(o.toObject(), line);
    prune(m_clock.wallMs());
    if (!m_file) return;
    // The lines of records no longer held are dropped a batch at a time. A rewrite
    // that failed left the file as it was: the record still goes to disk.
    if (m_fileLines - (m_records.size() - 1) >= kPruneBatch && rewrite()) return;
    append(line, sync);
}

void CallJournal::add(QJsonObject record, QByteArray line)
{
    if (const auto key = lookupKey(record)) m_byCall[*key].append(m_firstPlace + m_records.size());
    m_records.append(std::move(record));
    m_lines.append(std::move(line));
}

void CallJournal::prune(qint64 nowMs)
{
    qsizetype drop = 0;
    const qsizetype held = m_records.size();
    while (drop < held && (held - drop > kMaxRecords || !isFresh(m_records.at(drop), nowMs))) {
        if (const auto key = lookupKey(m_records.at(drop))) {
            const auto it = m_byCall.find(*key);
            if (it != m_byCall.end()) {
                it->removeFirst();  // the oldest place under the key is this record's
                if (it->isEmpty()) m_byCall.erase(it);
            }
        }
        ++drop;
    }
    if (drop == 0) return;
    m_records.remove(0, drop);
    m_lines.remove(0, drop);
    m_firstPlace += drop;
}

void CallJournal::sync()
{
    if (!m_file || !m_unsynced) return;
    QFile f;
    if (openJournalFile(f, *m_file, true) == JournalOpen::opened && syncToDisk(f)) m_unsynced = false;
}

void CallJournal::append(const QByteArray &line, bool sync)
{
    if (!m_file) return;
    QFile f;
    if (const JournalOpen opened = openJournalFile(f, *m_file, true); opened != JournalOpen::opened) {
        // A link planted since: a new file in its place, with every line (this one too).
        if (opened == JournalOpen::notAFile) {
            warnNotAFile(*m_file);
            rewrite();
        }
        return;
    }
    // A line cut short by an earlier crash or failed write stays a line of its own
    // (dropped on the next load) instead of swallowing this one.
    QByteArray out;
    const qint64 size = f.size();
    if (size > 0) {
        char last = '\n';
        if (!f.seek(size - 1) || !f.getChar(&last)) return;
        if (last != '\n') out.append('\n');
    }
    out.append(line).append('\n');
    if (!f.seek(size)) return;
    if (f.write(out) != out.size() || !f.flush()) return;
    ++m_fileLines;
    m_unsynced = true;
    // The sync takes every line written before this one too.
    if (sync && syncToDisk(f)) m_unsynced = false;
}

bool CallJournal::rewrite()
{
    if (!m_file) return true;
    const QString tmpPath = *m_file + QStringLiteral(".tmp");
    {
        // Made new (exclusively) in the journal's own folder: a file left by a crash,
        // or a link planted there, is removed as it is and never written through.
        QFile tmp(tmpPath);
        if (!tmp.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            if (!QFileInfo(tmpPath).isSymLink() && !QFileInfo(tmpPath).isFile()) return false;
            if (!QFile::remove(tmpPath) || !tmp.open(QIODevice::WriteOnly | QIODevice::NewOnly)) return false;
        }
        QByteArray out;
        qsizetype total = 0;
        for (const QByteArray &l : m_lines) total += l.size() + 1;
        out.reserve(total);
        for (const QByteArray &l : m_lines) out.append(l).append('\n');
        if (tmp.write(out) != out.size() || !syncToDisk(tmp)) {
            tmp.close();
            tmp.remove();
            return false;
        }
    }
    std::error_code ec;
    std::filesystem::rename(nativePath(tmpPath), nativePath(*m_file), ec);
    if (ec) {
        QFile::remove(tmpPath);
        return false;
    }
    m_unsynced = false;  // every line went to the disk in the new file
    m_fileLines = m_lines.size();
    return true;
}

QCoro::Task<std::pair<ToolExecResult, JournalOutcome>> journaledCall(std::shared_ptr<CallJournal> journal, JournalCall call,
                                                                      JournalConfirm confirm, QString requestId,
                                                                      JournalRun run, QString scope)
{
    if (auto known = journal->answerFor(scope, requestId, call)) co_return std::pair{*known, JournalOutcome::answered};
    if (confirm) {
        const bool yes = co_await confirm();
        if (!yes)
            co_return std::pair{ToolExecResult::fail(QStringLiteral("BLOCKED: you declined ") + call.name),
                                JournalOutcome::declined};
    }
    journal->recordIntent(scope, requestId, call);
    const ToolExecResult result = co_await run();
    journal->recordDone(scope, requestId, call, result.toJson());
    co_return std::pair{result, JournalOutcome::ran};
}

std::shared_ptr<CallJournal> callJournal() { return processJournal(); }

void setCallJournal(std::shared_ptr<CallJournal> journal)
{
    processJournal() = journal ? std::move(journal) : std::make_shared<CallJournal>(clock());
}

QCoro::Task<void> initCallJournal()
{
    std::shared_ptr<CallJournal> journal = CallJournal::forThisMachine(clock());
    co_await journal->load();
    setCallJournal(std::move(journal));
}

}  // namespace qv

#include "core/report.h"

#include "core/answer_bounds.h"
#include "core/api_client.h"
#include "core/detach.h"
#include "core/json_util.h"
#include "platform/app_dirs.h"
#include "platform/clock.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStringDecoder>
#include <QStringList>

#include <typeinfo>

#if defined(__GNUG__)
#include <cxxabi.h>
#include <cstdlib>
#endif

namespace qv {

namespace {

constexpr qint64 kDedupMs = 60'000;
constexpr qsizetype kRecentLimit = 200;
constexpr qsizetype kMaxMessage = 4'000;
constexpr qsizetype kMaxStack = 20'000;
constexpr qsizetype kSpoolMaxLines = 50;
constexpr qsizetype kSpoolMaxChars = 1'048'576;
constexpr qint64 kPostLimitMs = 15'000;

struct State {
    QString version;
    std::optional<QString> spoolFile;
    bool sending = false;
    QHash<QString, qint64> recent;  // de-duplication key → when it was recorded (monotonic ms)
};

State &state()
{
    static State s;
    return s;
}

// --- redaction -------------------------------------------------------------

struct Rule {
    QRegularExpression pattern;
    QString replacement;  // with \1 for the first group
};

const QList<Rule> &rules()
{
    using RE = QRegularExpression;
    static const QList<Rule> list = {
        // 1. Credentials in a URL: the scheme stays, user name and password go.
        {RE(QStringLiteral(R"(([a-zA-Z][a-zA-Z0-9+.\-]*://)[^/\s:@]+:[^/\s@]+@)")), QStringLiteral("\\1«redacted»@")},
        // 2. Bearer tokens.
        {RE(QStringLiteral(R"((Bearer\s+)[A-Za-z0-9._~+/\-]{8,}=*)"), RE::CaseInsensitiveOption), QStringLiteral("\\1«redacted»")},
        // 2b. Anything shaped like a signed token: three base64url parts joined by dots.
        {RE(QStringLiteral(R"((?<![A-Za-z0-9_\-])eyJ[A-Za-z0-9_\-]{4,}\.[A-Za-z0-9_\-]{4,}\.[A-Za-z0-9_\-]{8,}={0,2})")),
         QStringLiteral("«redacted»")},
        // 3. Vendor API tokens by their well-known prefixes.
        {RE(QStringLiteral(R"(\b(?:sk-ant-|sk-proj-|sk-|sk_live_|sk_test_|rk_live_|pk_live_|ghp_|gho_|ghu_|ghs_|ghr_|)"
                           R"(github_pat_|glpat-|xoxb-|xoxp-|xoxa-|xoxs-|xapp-|AKIA|ASIA|AIza|hf_|npm_|pypi-|)"
                           R"(SG\.|dop_v1_|shpat_)[A-Za-z0-9_\-]{10,})")),
         QStringLiteral("«redacted»")},
        // 4. Secret query parameters: the name stays, the value goes.
        {RE(QStringLiteral(R"(([?&](?:api[_-]?key|access[_-]?token|token|secret|password|pwd)=)[^&\s]+)"),
            RE::CaseInsensitiveOption),
         QStringLiteral("\\1«redacted»")},
        // 5. User names in POSIX home folders.
        {RE(QStringLiteral(R"((/home/|/Users/)[^/\\\s"',:;]+)")), QStringLiteral("\\1~")},
        // 6. User names in Windows profile folders.
        {RE(QStringLiteral(R"(([A-Za-z]:[\\/]{1,2}Users[\\/]{1,2})[^\\/\s"',:;]+)"), RE::CaseInsensitiveOption),
         QStringLiteral("\\1~")},
    };
    return list;
}

// The first n UTF-16 units, without leaving half a surrogate pair at the end.
QString cut(const QString &text, qsizetype n)
{
    if (text.size() <= n) return text;
    qsizetype end = n;
    if (end > 0 && text.at(end - 1).isHighSurrogate() && text.at(end).isLowSurrogate()) --end;
    return text.left(end);
}

QString digitsFolded(const QString &text)
{
    static const QRegularExpression digits(QStringLiteral("[0-9]+"));
    return QString(text).replace(digits, QStringLiteral("0"));
}

bool seenRecently(const QString &key)
{
    State &s = state();
    const qint64 now = clock().monotonicMs();
    if (s.recent.size() > kRecentLimit) {
        for (auto it = s.recent.begin(); it != s.recent.end();) {
            if (now - it.value() > kDedupMs) it = s.recent.erase(it);
            else ++it;
        }
        if (s.recent.size() > kRecentLimit) s.recent.clear();
    }
    const auto it = s.recent.constFind(key);
    if (it != s.recent.constEnd() && now - it.value() < kDedupMs) return true;
    s.recent.insert(key, now);
    return false;
}

QString clientOs()
{
#ifdef Q_OS_WIN
    return QStringLiteral("windows");
#else
    return QStringLiteral("linux");
#endif
}

const QStringList &reportKeys()
{
    static const QStringList keys = {
        QStringLiteral("app"),      QStringLiteral("app_version"), QStringLiteral("os"),
        QStringLiteral("component"), QStringLiteral("op"),         QStringLiteral("exc_type"),
        QStringLiteral("message"),  QStringLiteral("stack"),       QStringLiteral("severity"),
        QStringLiteral("ctx"),
    };
    return keys;
}

// Members in the order given, then any others in their sorted order.
json::OrderedObject ordered(const QJsonObject &o, const QStringList &order)
{
    json::OrderedObject out;
    for (const QString &k : order)
        if (o.contains(k)) out.insert(k, o.value(k));
    for (auto it = o.constBegin(); it != o.constEnd(); ++it)
        if (!order.contains(it.key())) out.insert(it.key(), it.value());
    return out;
}

QString spoolKey(const QJsonObject &report)
{
    return QStringLiteral("desktop|") + json::anyText(report, QStringLiteral("exc_type")) + QLatin1Char('|') +
           json::anyText(report, QStringLiteral("op")) + QLatin1Char('|') +
           digitsFolded(json::anyText(report, QStringLiteral("stack")));
}

QString spoolLine(const QJsonObject &line)
{
    json::OrderedObject out;
    if (line.contains(QStringLiteral("__key"))) out.insert(QStringLiteral("__key"), line.value(QStringLiteral("__key")));
    if (line.contains(QStringLiteral("payload"))) {
        const QJsonValue payload = line.value(QStringLiteral("payload"));
        if (payload.isObject()) out.insert(QStringLiteral("payload"), ordered(payload.toObject(), reportKeys()));
        else out.insert(QStringLiteral("payload"), payload);
    }
    for (auto it = line.constBegin(); it != line.constEnd(); ++it)
        if (it.key() != QLatin1String("__key") && it.key() != QLatin1String("payload")) out.insert(it.key(), it.value());
    return QString::fromUtf8(out.toJson());
}

std::optional<QJsonObject> lineObject(const QString &line)
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(line.toUtf8(), &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    return doc.object();
}

// --- the spool file ------------------------------------------------------------

QStringList readSpool()
{
    const auto &file = state().spoolFile;
    if (!file) return {};
    QFile f(*file);
    if (!f.exists() || !f.open(QIODevice::ReadOnly)) return {};
    const QByteArray bytes = f.readAll();
    QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decode(bytes);
    if (decode.hasError()) return {};
    QStringList lines;
    for (QString line : text.split(QLatin1Char('\n'))) {
        if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
        if (!line.trimmed().isEmpty()) lines.append(line);
    }
    return lines;
}

void writeSpool(QStringList lines)
{
    const auto &file = state().spoolFile;
    if (!file) return;
    if (lines.size() > kSpoolMaxLines) lines = lines.mid(lines.size() - kSpoolMaxLines);
    qsizetype total = 0;
    for (const QString &l : lines) total += l.size();
    while (lines.size() >= 2 && total > kSpoolMaxChars) {
        total -= lines.first().size();
        lines.removeFirst();
    }
    QSaveFile f(*file);
    if (!f.open(QIODevice::WriteOnly)) return;
    QByteArray out;
    for (const QString &l : lines) out.append(l.toUtf8()).append('\n');
    if (f.write(out) != out.size()) {
        f.cancelWriting();
        return;
    }
    f.commit();
}

// One change of the spool: read, change, write back, with no wait in between, so
// the steps of overlapping reports and flushes form one queue.
template <typename Change>
void changeSpool(Change change)
{
    if (!state().spoolFile) return;
    try {
        QStringList lines = readSpool();
        if (!change(lines)) return;
        writeSpool(std::move(lines));
    } catch (...) {
    }
}

void spool(const QJsonObject &report)
{
    const QString key = spoolKey(report);
    changeSpool([&](QStringList &lines) {
        for (QString &line : lines) {
            const auto o = lineObject(line);
            if (!o || o->value(QStringLiteral("__key")) != QJsonValue(key)) continue;
            QJsonObject updated = *o;
            const qint64 count = json::integer(updated, QStringLiteral("repeat_count"), 1);
            updated.insert(QStringLiteral("repeat_count"), count + 1);
            line = spoolLine(updated);
            return true;
        }
        lines.append(spoolLine(QJsonObject{{QStringLiteral("__key"), key}, {QStringLiteral("payload"), report}}));
        return true;
    });
}

bool hasSession() { return !backendBase().isEmpty() && !bearerToken().value_or(QString()).isEmpty(); }

QCoro::Task<HttpAnswer> postReport(QByteArray body)
{
    // Sent only with a session (hasSession): the request carries its token.
    const QNetworkRequest request = applianceRequest(QStringLiteral("/api/diagnostics/client"));
    auto sent = exchange(sharedNetwork(), QByteArrayLiteral("POST"), request, std::move(body), kPostLimitMs);
    co_return co_await std::move(sent);
}

QJsonObject buildReport(const ReportedError &error, const QString &component, const std::optional<QString> &op,
                        const QString &stack, const QString &severity, QString *dedupKey)
{
    const QString token = bearerToken().value_or(QString());
    const QString message = cut(redactText(error.text, token), kMaxMessage);
    const QString redactedStack = cut(redactText(stack, token), kMaxStack);
    if (dedupKey) *dedupKey = error.type + QLatin1Char('|') + op.value_or(QString()) + QLatin1Char('|') + digitsFolded(cut(redactedStack, 300));
    QJsonObject report;
    report.insert(QStringLiteral("app"), QStringLiteral("desktop"));
    report.insert(QStringLiteral("app_version"), state().version);
    report.insert(QStringLiteral("os"), clientOs());
    report.insert(QStringLiteral("component"), component);
    report.insert(QStringLiteral("op"), op ? QJsonValue(*op) : QJsonValue(QJsonValue::Null));
    report.insert(QStringLiteral("exc_type"), error.type);
    report.insert(QStringLiteral("message"), message);
    report.insert(QStringLiteral("stack"), redactedStack);
    report.insert(QStringLiteral("severity"), severity);
    report.insert(QStringLiteral("ctx"), QJsonObject{});
    return report;
}

// Clears the sending flag however the post ends.
struct SendingFlag {
    SendingFlag() { state().sending = true; }
    ~SendingFlag() { state().sending = false; }
};

std::terminate_handler g_previousTerminate = nullptr;

[[noreturn]] void onTerminate()
{
    static bool entered = false;
    if (!entered) {
        entered = true;
        try {
            // The process is ending: no post can finish, so the report is spooled at
            // once and sent at the next sign-in.
            const ReportedError error = ReportedError::from(std::current_exception());
            QString key;
            const QJsonObject report = buildReport(error, QString::fromLatin1(kRuntimeComponent), QStringLiteral("uncaught"),
                                                   QString(), QStringLiteral("critical"), &key);
            if (!seenRecently(key)) spool(report);
        } catch (...) {
        }
    }
    if (g_previousTerminate) g_previousTerminate();
    std::abort();
}

// (Arguments of a co_await call are locals first: GCC 12 can destroy the
// temporaries of a co_await expression twice.)
QCoro::Task<void> reportDetached(std::exception_ptr error, QString where)
{
    ReportedError described = ReportedError::from(error);
    QString component = QString::fromLatin1(kRuntimeComponent);
    std::optional<QString> op = QStringLiteral("uncaught");
    QString stack = where.isEmpty() ? QString() : QStringLiteral("at ") + where;
    QString severity = QStringLiteral("critical");
    auto task = reportError(std::move(described), std::move(component), std::move(op), std::move(stack), std::move(severity));
    co_await std::move(task);
}

}  // namespace

ReportedError ReportedError::from(std::exception_ptr error)
{
    if (!error) return {QStringLiteral("unknown"), QString()};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        QString type;
#if defined(__GNUG__)
        int status = 0;
        char *name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
        type = QString::fromLatin1(status == 0 && name ? name : typeid(e).name());
        std::free(name);
#else
        type = QString::fromLatin1(typeid(e).name());
#endif
        if (type.startsWith(QLatin1String("qv::"))) type = type.mid(4);
        return {type, describeError(error)};
    } catch (...) {
        return {QStringLiteral("unknown"), QStringLiteral("unknown failure")};
    }
}

QString redactText(const QString &text)
{
    QString out = text;
    for (const Rule &rule : rules()) out.replace(rule.pattern, rule.replacement);
    return out;
}

QString redactText(const QString &text, const QString &sessionToken)
{
    QString out = text;
    // The session's own token, wherever it stands (a short value would mask ordinary text).
    if (sessionToken.size() >= 8) out.replace(sessionToken, QStringLiteral("«redacted»"));
    return redactText(out);
}

QCoro::Task<void> initReporting()
{
    State &s = state();
    s.version = QCoreApplication::applicationVersion();
    if (s.version.isEmpty()) s.version = QStringLiteral(QV_APP_VERSION);
    s.spoolFile.reset();
    if (const auto dir = appSupportDir()) {
        if (QDir().mkpath(*dir)) s.spoolFile = appSupportFile(QStringLiteral("pending-reports.jsonl"));
    }
    co_return;
}

void installGlobalErrorReporting()
{
    const std::terminate_handler previous = std::set_terminate(onTerminate);
    if (previous != onTerminate) g_previousTerminate = previous;
    setDetachedErrorHandler([](std::exception_ptr error, const QString &where) {
        // What the handler did before: the failure goes to the log.
        qWarning().noquote() << "unhandled failure in" << where << ":" << describeError(error);
        detach(reportDetached(error, where), QStringLiteral("error report"));
    });
}

QCoro::Task<std::optional<QString>> reportError(std::exception_ptr error, QString component, std::optional<QString> op,
                                                QString stack, QString severity)
{
    return reportError(ReportedError::from(error), std::move(component), std::move(op), std::move(stack),
                       std::move(severity));
}

QCoro::Task<std::optional<QString>> reportError(ReportedError error, QString component, std::optional<QString> op,
                                                QString stack, QString severity)
{
    try {
        if (state().sending) co_return std::nullopt;
        QString key;
        const QJsonObject report = buildReport(error, component, op, stack, severity, &key);
        if (seenRecently(key)) co_return std::nullopt;

        if (!hasSession()) {
            spool(report);
            co_return std::nullopt;
        }
        HttpAnswer answer;
        {
            SendingFlag flag;
            try {
                QByteArray body = reportBody(report);
                auto post = postReport(std::move(body));
                answer = co_await std::move(post);
            } catch (...) {
                co_return std::nullopt;  // no answer: the report never reached the appliance
            }
        }
        if (answer.status >= 200 && answer.status <= 299) {
            const auto body = parsedAnswerTextIfAny(answer.body);
            if (!body || !body->isObject()) co_return std::nullopt;
            const QJsonValue id = body->toObject().value(QStringLiteral("error_id"));
            if (id.isString()) co_return id.toString();
            co_return std::nullopt;
        }
        if (answer.status == 401 || answer.status >= 500) spool(report);
        co_return std::nullopt;
    } catch (...) {
        co_return std::nullopt;
    }
}

QCoro::Task<int> flushPendingReports()
{
    try {
        if (!hasSession() || !state().spoolFile) co_return 0;
        const QStringList lines = readSpool();
        if (lines.isEmpty()) co_return 0;
        QStringList gone;  // delivered or unreadable, by their text at the time of reading
        int delivered = 0;
        for (const QString &line : lines) {
            const auto o = lineObject(line);
            const QJsonValue payload = o ? o->value(QStringLiteral("payload")) : QJsonValue();
            if (!o || !json::isPresent(payload)) {
                gone.append(line);
                continue;
            }
            QByteArray body = payload.isObject() ? reportBody(payload.toObject()) : json::compact(payload);
            try {
                auto post = postReport(std::move(body));
                const HttpAnswer answer = co_await std::move(post);
                if (answer.status >= 200 && answer.status <= 299) {
                    gone.append(line);
                    ++delivered;
                }
            } catch (...) {
                // No answer: the line stays for the next time.
            }
        }
        // Lines spooled or merged while the posts ran are kept: only the lines
        // handled here, as they were read, leave the spool.
        changeSpool([&](QStringList &current) {
            for (const QString &g : gone) current.removeOne(g);
            return true;
        });
        co_return delivered;
    } catch (...) {
        co_return 0;
    }
}

std::optional<QString> reportSpoolFile() { return state().spoolFile; }

void resetReporting()
{
    State &s = state();
    s.version.clear();
    s.spoolFile.reset();
    s.sending = false;
    s.recent.clear();
}

QByteArray reportBody(const QJsonObject &report) { return ordered(report, reportKeys()).toJson(); }

}  // namespace qv

#include "tools/endpoint_sensor.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QFile>
#include <QHostAddress>
#include <QHostInfo>
#include <QJsonArray>
#include <QNetworkInterface>
#include <QPointer>
#include <QRegularExpression>

#include <memory>

namespace qv {

namespace {

// Waits for one name lookup.
class LookupWaiter : public QObject {
    Q_OBJECT
public:
    QStringList addresses;
    bool finished = false;
    void finish(const QHostInfo &info)
    {
        if (info.error() == QHostInfo::NoError)
            for (const QHostAddress &a : info.addresses()) addresses.append(a.toString());
        finished = true;
        Q_EMIT done();
    }
Q_SIGNALS:
    void done();
};

QCoro::Task<QStringList> systemResolve(QString host)
{
    auto waiter = std::make_unique<LookupWaiter>();
    LookupWaiter *w = waiter.get();
    QHostInfo::lookupHost(host, w, [w](const QHostInfo &info) { w->finish(info); });
    if (!w->finished) co_await qCoro(w, &LookupWaiter::done);
    co_return w->addresses;
}

QCoro::Task<ProgramOutput> systemRun(QString program, QStringList args)
{
    co_return co_await runProgram(program, args);
}

QString platformInstallId()
{
#ifdef Q_OS_WIN
    return {};  // read through "reg" by machineId()
#else
    for (const char *path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        QFile f(QString::fromLatin1(path));
        if (f.open(QIODevice::ReadOnly)) {
            const QString id = QString::fromLatin1(f.readAll()).trimmed();
            if (!id.isEmpty()) return id;
        }
    }
    return {};
#endif
}

QString systemLocalIp()
{
    for (const QNetworkInterface &iface : QNetworkInterface::allInterfaces()) {
        for (const QNetworkAddressEntry &entry : iface.addressEntries()) {
            const QHostAddress a = entry.ip();
            if (a.isLoopback() || a.isLinkLocal() || a.isNull()) continue;
            return a.toString();
        }
    }
    return {};
}

struct State {
    EndpointSensor::Resolver resolver = systemResolve;
    EndpointSensor::Runner runner = systemRun;
    std::function<QString()> installId = platformInstallId;
    std::function<QString()> localIp = systemLocalIp;
    QString ownPid = QString::number(QCoreApplication::applicationPid());
    std::optional<QString> machineId;
    bool strong = false;
};

State &state()
{
    static State s;
    return s;
}

QString decodeConsole(const QByteArray &bytes) { return QString::fromLocal8Bit(bytes); }

QCoro::Task<QString> runText(QString program, QStringList args)
{
    const ProgramOutput out = co_await state().runner(program, args);
    co_return out.started ? decodeConsole(out.stdOut) : QString();
}

QCoro::Task<QString> osInstallUuid()
{
#ifdef Q_OS_WIN
    const QStringList base = {QStringLiteral("query"), QStringLiteral("HKLM\\SOFTWARE\\Microsoft\\Cryptography"),
                              QStringLiteral("/v"), QStringLiteral("MachineGuid")};
    const QList<QStringList> attempts{base + QStringList{QStringLiteral("/reg:64")}, base};
    for (const QStringList &args : attempts) {
        const ProgramOutput out = co_await state().runner(QStringLiteral("reg"), args);
        if (!out.started) continue;
        const QString id = EndpointSensor::parseMachineGuid(decodeConsole(out.stdOut));
        if (!id.isEmpty()) co_return id;
    }
    co_return QString();
#else
    co_return state().installId();
#endif
}

QCoro::Task<QList<NetstatRow>> connectionRows()
{
#ifdef Q_OS_WIN
    // g++ 12 cannot take a braced list inside a co_await expression: name the arguments first.
    const QStringList withPrograms{QStringLiteral("-noab")};
    const QStringList plain{QStringLiteral("-no")};
    QList<NetstatRow> rows = EndpointSensor::parseNetstatRows(co_await runText(QStringLiteral("netstat"), withPrograms));
    if (rows.isEmpty()) rows = EndpointSensor::parseNetstatRows(co_await runText(QStringLiteral("netstat"), plain));
    co_return rows;
#else
    const QStringList args{QStringLiteral("-tnpH")};
    co_return EndpointSensor::parseSsRows(co_await runText(QStringLiteral("ss"), args));
#endif
}

QCoro::Task<QHash<QString, QString>> pidNames()
{
#ifdef Q_OS_WIN
    const QStringList args{QStringLiteral("/fo"), QStringLiteral("csv"), QStringLiteral("/nh")};
    co_return EndpointSensor::parsePidNames(co_await runText(QStringLiteral("tasklist"), args));
#else
    // ss names the programs itself; for the rest, /proc tells the names of our own user's processes.
    co_return QHash<QString, QString>();
#endif
}

QString procName(const QString &pid)
{
#ifdef Q_OS_WIN
    Q_UNUSED(pid);
    return {};
#else
    if (pid.isEmpty()) return {};
    QFile f(QStringLiteral("/proc/%1/comm").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromLocal8Bit(f.readAll()).trimmed();
#endif
}

}  // namespace

const QList<QPair<QString, QString>> &EndpointSensor::providerTable()
{
    static const QList<QPair<QString, QString>> table = {
        {QStringLiteral("openai.com"), QStringLiteral("OpenAI")},
        {QStringLiteral("anthropic.com"), QStringLiteral("Anthropic")},
        {QStringLiteral("claude.ai"), QStringLiteral("Anthropic")},
        {QStringLiteral("generativelanguage.googleapis.com"), QStringLiteral("Google")},
        {QStringLiteral("mistral.ai"), QStringLiteral("Mistral")},
        {QStringLiteral("cohere.ai"), QStringLiteral("Cohere")},
        {QStringLiteral("groq.com"), QStringLiteral("Groq")},
        {QStringLiteral("deepseek.com"), QStringLiteral("DeepSeek")},
        {QStringLiteral("x.ai"), QStringLiteral("xAI")},
        {QStringLiteral("together.xyz"), QStringLiteral("Together")},
        {QStringLiteral("openrouter.ai"), QStringLiteral("OpenRouter")},
        {QStringLiteral("perplexity.ai"), QStringLiteral("Perplexity")},
        {QStringLiteral("huggingface.co"), QStringLiteral("HuggingFace")},
    };
    return table;
}

std::optional<QString> EndpointSensor::providerFor(const QString &peer)
{
    const QString lower = peer.toLower();
    for (const auto &row : providerTable())
        if (lower.contains(row.first)) return row.second;
    return std::nullopt;
}

QString EndpointSensor::stripAddress(QString address)
{
    if (address.startsWith(QLatin1Char('[')) && address.endsWith(QLatin1Char(']'))) address = address.mid(1, address.size() - 2);
    address.remove(QLatin1Char('['));
    address.remove(QLatin1Char(']'));
    const qsizetype zone = address.indexOf(QLatin1Char('%'));
    if (zone >= 0) address.truncate(zone);
    return address;
}

QList<NetstatRow> EndpointSensor::parseNetstatRows(const QString &text)
{
    static const QRegularExpression row(QStringLiteral("\\ATCP\\s+(\\S+):\\d+\\s+(\\S+):(\\d+)\\s+\\S+\\s+(\\d+)\\z"));
    QList<NetstatRow> rows;
    qsizetype remembered = -1;
    for (const QString &raw : text.split(QRegularExpression(QStringLiteral("\\r?\\n|\\r")))) {
        const QString line = raw.trimmed();
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            if (remembered >= 0) rows[remembered].image = line.mid(1, line.size() - 2);
            remembered = -1;
            continue;
        }
        const QRegularExpressionMatch m = row.match(line);
        if (!m.hasMatch()) continue;
        if (m.captured(4) == QLatin1String("0") || m.captured(3) == QLatin1String("0")) {
            remembered = -1;
            continue;
        }
        rows.append({stripAddress(m.captured(1)), stripAddress(m.captured(2)), m.captured(4), QString()});
        remembered = rows.size() - 1;
    }
    return rows;
}

QList<NetstatRow> EndpointSensor::parseSsRows(const QString &text)
{
    // State Recv-Q Send-Q Local:Port Peer:Port [users:(("name",pid=N,fd=M),...)]
    static const QRegularExpression hostPort(QStringLiteral("\\A(.+):(\\d+|\\*)\\z"));
    static const QRegularExpression user(QStringLiteral("\\(\\(\"((?:[^\"\\\\]|\\\\.)*)\",pid=(\\d+)"));
    QList<NetstatRow> rows;
    for (const QString &raw : text.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        const QStringList cols = line.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
        if (cols.size() < 5) continue;
        if (cols[0] == QLatin1String("LISTEN") || cols[0] == QLatin1String("State")) continue;
        const QRegularExpressionMatch local = hostPort.match(cols[3]);
        const QRegularExpressionMatch peer = hostPort.match(cols[4]);
        if (!local.hasMatch() || !peer.hasMatch()) continue;
        if (peer.captured(2) == QLatin1String("0") || peer.captured(2) == QLatin1String("*")) continue;
        NetstatRow r{stripAddress(local.captured(1)), stripAddress(peer.captured(1)), QString(), QString()};
        const QRegularExpressionMatch u = user.match(line);
        if (u.hasMatch()) {
            r.image = u.captured(1);
            r.pid = u.captured(2);
        }
        rows.append(r);
    }
    return rows;
}

QHash<QString, QString> EndpointSensor::parsePidNames(const QString &text)
{
    static const QRegularExpression row(QStringLiteral("\\A\"([^\"]+)\",\"(\\d+)\""));
    QHash<QString, QString> names;
    for (const QString &raw : text.split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch m = row.match(raw.trimmed());
        if (m.hasMatch()) names.insert(m.captured(2), m.captured(1));
    }
    return names;
}

QString EndpointSensor::parseMachineGuid(const QString &regOutput)
{
    static const QRegularExpression guid(QStringLiteral("MachineGuid\\s+REG_SZ\\s+([0-9A-Fa-f-]{8,})"));
    const QRegularExpressionMatch m = guid.match(regOutput);
    return m.hasMatch() ? m.captured(1) : QString();
}

QCoro::Task<QString> EndpointSensor::machineId()
{
    // co_return of a stored lvalue would move it out of the cache: return copies.
    State &s = state();
    if (s.machineId) co_return QString(*s.machineId);
    QString id = (co_await osInstallUuid()).trimmed();
    if (s.machineId) co_return QString(*s.machineId);  // a concurrent caller got there first
    s.strong = !id.isEmpty();
    if (id.isEmpty()) id = machineHostName();
    s.machineId = id.toLower();
    co_return QString(*s.machineId);
}

bool EndpointSensor::machineIdStrong() { return state().strong; }

QCoro::Task<QString> EndpointSensor::localIp() { co_return state().localIp(); }

QCoro::Task<QJsonObject> EndpointSensor::buildReport(QList<QJsonObject> connections)
{
    QHash<QString, int> counts;
    QStringList order;
    QJsonArray entries;
    for (QJsonObject c : connections) {
        const QString local = c.take(QStringLiteral("local")).toString();
        if (!local.isEmpty() && !local.startsWith(QLatin1String("127.")) && !local.startsWith(QLatin1String("::1"))) {
            if (!counts.contains(local)) order.append(local);
            counts[local] += 1;
        }
        entries.append(c);
    }
    QString best;
    int bestCount = 0;
    for (const QString &a : order) {
        if (counts.value(a) > bestCount) {
            best = a;
            bestCount = counts.value(a);
        }
    }
    if (best.isEmpty()) best = co_await localIp();
    const QString id = co_await machineId();
    QJsonObject report;
    report.insert(QStringLiteral("machine_id"), id);
    report.insert(QStringLiteral("machine_id_strong"), machineIdStrong());
    report.insert(QStringLiteral("hostname"), machineHostName());
    report.insert(QStringLiteral("client"), QStringLiteral("desktop"));
    report.insert(QStringLiteral("local_ip"), best);
    report.insert(QStringLiteral("connections"), entries);
    co_return report;
}

QCoro::Task<std::optional<QJsonObject>> EndpointSensor::scan()
{
    try {
        QHash<QString, QString> resolved;
        for (const auto &row : providerTable()) {
            for (const QString &name : {row.first, QStringLiteral("api.") + row.first}) {
                const QStringList addresses = co_await state().resolver(name);
                for (const QString &a : addresses) resolved.insert(stripAddress(a), row.second);
            }
        }
        const QList<NetstatRow> rows = co_await connectionRows();
        if (rows.isEmpty()) co_return std::nullopt;
        const QHash<QString, QString> names = co_await pidNames();
        QList<QJsonObject> connections;
        for (const NetstatRow &r : rows) {
            std::optional<QString> provider;
            if (resolved.contains(r.peer)) provider = resolved.value(r.peer);
            else provider = providerFor(r.peer);
            if (!provider) continue;
            QString process = r.image;
            if (process.isEmpty()) process = names.value(r.pid);
            if (process.isEmpty()) process = procName(r.pid);
            if (process.isEmpty()) process = QStringLiteral("?");
            QJsonObject c;
            c.insert(QStringLiteral("process"), process);
            c.insert(QStringLiteral("pid"), r.pid);
            c.insert(QStringLiteral("provider"), *provider);
            c.insert(QStringLiteral("peer"), r.peer);
            c.insert(QStringLiteral("local"), r.local);
            c.insert(QStringLiteral("sanctioned"), !r.pid.isEmpty() && r.pid == state().ownPid);
            connections.append(c);
        }
        if (connections.isEmpty()) co_return std::nullopt;
        co_return co_await buildReport(connections);
    } catch (...) {
        co_return std::nullopt;
    }
}

void EndpointSensor::setResolver(Resolver resolver) { state().resolver = resolver ? std::move(resolver) : Resolver(systemResolve); }
void EndpointSensor::setRunner(Runner runner) { state().runner = runner ? std::move(runner) : Runner(systemRun); }
void EndpointSensor::setMachineIdSource(std::function<QString()> source) { state().installId = source ? std::move(source) : platformInstallId; }
void EndpointSensor::setLocalIpSource(std::function<QString()> source) { state().localIp = source ? std::move(source) : systemLocalIp; }
void EndpointSensor::setOwnPid(QString pid) { state().ownPid = std::move(pid); }

void EndpointSensor::resetForTests() { state() = State(); }

QString machineHostName() { return QSysInfo::machineHostName(); }

}  // namespace qv

#include "endpoint_sensor.moc"

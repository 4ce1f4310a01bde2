/*
 * Feeds EndpointSensor and UsbSensor scripted program output and checks the rows, devices and
 * reports they make of it. The parsers are tested on plain text, the sensors as a whole with
 * runners, resolvers and identity sources put in place of the real ones. Those replacements, the
 * machine id and the drive baseline are static state, so cleanup() resets both sensors after each
 * test. The last test runs the real tools of the machine.
 */
#include "support/coro_test.h"
#include "support/virtual_clock.h"
#include "tools/endpoint_sensor.h"
#include "tools/usb_sensor.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTest>

using namespace qv;

namespace {

// Puts a whole list into one string, "local>peer#pid[image]" joined by semicolons, so a comparison
// covers number, order and content at once. An empty pid or image shows as nothing between its
// signs.
QString rowsText(const QList<NetstatRow> &rows)
{
    QStringList out;
    for (const NetstatRow &r : rows) out.append(QStringLiteral("%1>%2#%3[%4]").arg(r.local, r.peer, r.pid, r.image));
    return out.join(QLatin1Char(';'));
}

// The same idea for drives, as "mount|label|serial".
QString devicesText(const QList<UsbDevice> &devices)
{
    QStringList out;
    for (const UsbDevice &d : devices) out.append(d.mount + QLatin1Char('|') + d.label + QLatin1Char('|') + d.serial);
    return out.join(QLatin1Char(';'));
}

// Output of a program that ran to its end. A default ProgramOutput{} stands for one that could not
// be started.
ProgramOutput answered(const QByteArray &out, int exitCode = 0)
{
    ProgramOutput p;
    p.started = true;
    p.finished = true;
    p.exitCode = exitCode;
    p.stdOut = out;
    return p;
}

// A scripted query: each poll takes the next answer.
struct ScriptedQuery {
    // Used up from the front, one per poll, so the list must follow the order of the calls in the
    // test.
    QList<ProgramOutput> answers;
    // The runner points back at this object, which therefore has to outlive the polls; the tests
    // keep it as a local until their last call.
    UsbSensor::QueryRunner runner()
    {
        return [this]() -> QCoro::Task<ProgramOutput> {
            // Once the script has run out, a poll gets the output of a program that never started.
            ProgramOutput next = answers.isEmpty() ? ProgramOutput{} : answers.takeFirst();
            co_return next;
        };
    }
};

// A listing with an internal disk sda, whose root partition must not be reported, and a removable
// disk sdb that holds the given partitions, joined by commas. They sit under sdb whatever their
// own name is.
QByteArray lsblk(const QString &partitions)
{
    return QStringLiteral("{\"blockdevices\":[{\"path\":\"/dev/sda\",\"label\":null,\"uuid\":null,\"mountpoint\":null,"
                          "\"rm\":false,\"hotplug\":false,\"type\":\"disk\",\"children\":[{\"path\":\"/dev/sda1\",\"label\":\"root\","
                          "\"uuid\":\"aaaa\",\"mountpoint\":\"/\",\"rm\":false,\"hotplug\":false,\"type\":\"part\"}]},"
                          "{\"path\":\"/dev/sdb\",\"label\":null,\"uuid\":null,\"mountpoint\":null,\"rm\":true,\"hotplug\":true,"
                          "\"type\":\"disk\",\"children\":[%1]}]}")
        .arg(partitions)
        .toUtf8();
}

// Here rm and hotplug are the string "1", while the disks in lsblk() use true and false, so the
// parser has to read both forms. An empty label or uuid becomes a JSON null.
QString part(const QString &dev, const QString &label, const QString &uuid)
{
    return QStringLiteral("{\"path\":\"/dev/%1\",\"label\":%2,\"uuid\":%3,\"mountpoint\":null,\"rm\":\"1\",\"hotplug\":\"1\",\"type\":\"part\"}")
        .arg(dev, label.isEmpty() ? QStringLiteral("null") : QLatin1Char('"') + label + QLatin1Char('"'),
             uuid.isEmpty() ? QStringLiteral("null") : QLatin1Char('"') + uuid + QLatin1Char('"'));
}

}  // namespace

class TestSensors : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Without this the next test would find the kept machine id, the old baseline and a runner
    // that points at a finished test's locals.
    void cleanup()
    {
        UsbSensor::resetForTests();
        EndpointSensor::resetForTests();
    }

    void netstatRows_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("rows");
        // Just the established TCP row is kept: the header, the UDP row and the ports do not reach
        // the result.
        QTest::newRow("plain rows with header")
            << "\r\nActive Connections\r\n\r\n  Proto  Local Address          Foreign Address        State           PID\r\n"
               "  TCP    10.0.0.5:52100         104.18.1.1:443         ESTABLISHED     4242\r\n"
               "  UDP    0.0.0.0:5353           *:*                                    900\r\n"
            << "10.0.0.5>104.18.1.1#4242[]";
        // The program stands in brackets on a line after its connection, so the parser has to
        // remember the last row.
        QTest::newRow("bracket names the row before it")
            << "  TCP    10.0.0.5:52100         104.18.1.1:443         ESTABLISHED     4242\n [chrome.exe]\n"
            << "10.0.0.5>104.18.1.1#4242[chrome.exe]";
        // A service name between the two does not break that link.
        QTest::newRow("service line between row and program")
            << "  TCP    10.0.0.5:5000   52.1.1.1:443   ESTABLISHED   812\n  CryptSvc\n [svchost.exe]\n"
            << "10.0.0.5>52.1.1.1#812[svchost.exe]";
        // The listening row is dropped but still takes the place of the row before it. Otherwise
        // svchost.exe would be given to pid 812, which it does not belong to.
        QTest::newRow("bracket after a listening row names nothing")
            << "  TCP    10.0.0.5:5000   52.1.1.1:443   ESTABLISHED   812\n"
               "  TCP    0.0.0.0:135    0.0.0.0:0      LISTENING     600\n [svchost.exe]\n"
            << "10.0.0.5>52.1.1.1#812[]";
        // A row with pid 0 works the same way: not reported, yet the name after it is not given to
        // pid 812.
        QTest::newRow("pid 0 skipped and forgets")
            << "  TCP    10.0.0.5:5000   52.1.1.1:443   ESTABLISHED   812\n"
               "  TCP    10.0.0.5:5001   52.1.1.2:443   TIME_WAIT     0\n [x.exe]\n"
            << "10.0.0.5>52.1.1.1#812[]";
        // The brackets, the port and the zone go, so [fe80::1%12]:52100 becomes fe80::1 and can be
        // compared with a plain address.
        QTest::newRow("IPv6 with brackets and zone")
            << "  TCP    [fe80::1%12]:52100   [2606:4700::6810:1]:443   ESTABLISHED   77\n"
            << "fe80::1>2606:4700::6810:1#77[]";
        // The notice is neither a row nor a name, so the bracket after it still belongs to pid
        // 812.
        QTest::newRow("owner unknown notice keeps the row")
            << "  TCP    10.0.0.5:5000   52.1.1.1:443   ESTABLISHED   812\n Can not obtain ownership information\n [a.exe]\n"
            << "10.0.0.5>52.1.1.1#812[a.exe]";
        QTest::newRow("empty") << "" << "";
        QTest::newRow("garbled") << "\x01\x02 TCP TCP : : 1 2\n[]" << "";
    }
    void netstatRows()
    {
        QFETCH(QString, text);
        QFETCH(QString, rows);
        QCOMPARE(rowsText(EndpointSensor::parseNetstatRows(text)), rows);
    }

    void ssRows_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("rows");
        QTest::newRow("with program")
            << "ESTAB 0 0 10.0.0.5:52100 104.18.1.1:443 users:((\"curl\",pid=4242,fd=5))\n"
            << "10.0.0.5>104.18.1.1#4242[curl]";
        // The row stays even without an owner; pid and image are then empty, which gives "#[]".
        QTest::newRow("without program")
            << "ESTAB 0 0 10.0.0.5:52100 104.18.1.1:443\n" << "10.0.0.5>104.18.1.1#[]";
        // Two processes share this socket, and the first one listed, pid 9, stands for it.
        QTest::newRow("IPv6 and zone")
            << "ESTAB 0 0 [fe80::1%eth0]:40000 [2606:4700::1]:443 users:((\"node\",pid=9,fd=1),(\"node\",pid=10,fd=1))\n"
            << "fe80::1>2606:4700::1#9[node]";
        QTest::newRow("listening skipped") << "LISTEN 0 128 0.0.0.0:22 0.0.0.0:*\n" << "";
        QTest::newRow("garbled") << "nonsense line\n\n" << "";
    }
    void ssRows()
    {
        QFETCH(QString, text);
        QFETCH(QString, rows);
        QCOMPARE(rowsText(EndpointSensor::parseSsRows(text)), rows);
    }

    void tasklistAndReg()
    {
        // "90,000 K" has a comma inside its quotes, so splitting at each comma would be wrong. The
        // last line is no record and adds no entry, which leaves two.
        const auto names = EndpointSensor::parsePidNames(
            "\"System Idle Process\",\"0\",\"Services\",\"0\",\"8 K\"\r\n\"chrome.exe\",\"4242\",\"Console\",\"1\",\"90,000 K\"\r\ngarbage\r\n");
        QCOMPARE(names.value("4242"), QString("chrome.exe"));
        QCOMPARE(names.value("0"), QString("System Idle Process"));
        QCOMPARE(names.size(), 2);
        // The value after REG_SZ is returned with its case kept; machineId() is what lowers it.
        QCOMPARE(EndpointSensor::parseMachineGuid("\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n"
                                                  "    MachineGuid    REG_SZ    1A2B3C4D-0000-1111-2222-333344445555\r\n"),
                 QString("1A2B3C4D-0000-1111-2222-333344445555"));
        QCOMPARE(EndpointSensor::parseMachineGuid("ERROR: The system was unable to find the specified registry key"), QString());
    }

    void machineIdFallsBackToHostName()
    {
        // Spaces around the id are cut off and its letters lowered, so one machine gives one
        // spelling.
        EndpointSensor::setMachineIdSource([] { return QStringLiteral("  ABCDEF0123  "); });
        QCOMPARE(test::run(EndpointSensor::machineId()), QString("abcdef0123"));
        QVERIFY(EndpointSensor::machineIdStrong());
        // A new source has no effect once an id is known: it is asked again after resetForTests()
        // has forgotten the first answer.
        EndpointSensor::setMachineIdSource([] { return QStringLiteral("other"); });
        QCOMPARE(test::run(EndpointSensor::machineId()), QString("abcdef0123"));  // kept for the process

        EndpointSensor::resetForTests();
        // With no id from the source the host name serves instead, and machineIdStrong() tells the
        // two cases apart.
        EndpointSensor::setMachineIdSource([] { return QString(); });
        QCOMPARE(test::run(EndpointSensor::machineId()), machineHostName().toLower());
        QVERIFY(!EndpointSensor::machineIdStrong());
    }

    void scanBuildsReport()
    {
        // Connections are matched by address, so the provider names come from what these hosts
        // resolve to. The hosts not named here resolve to nothing.
        EndpointSensor::setResolver([](QString host) -> QCoro::Task<QStringList> {
            if (host == QLatin1String("api.openai.com")) co_return QStringList{"104.18.1.1"};
            if (host == QLatin1String("anthropic.com")) co_return QStringList{"160.79.104.10", "2607:6bc0::10"};
            co_return QStringList{};
        });
        // The pid of the second row below, which makes that connection the program's own and thus
        // sanctioned.
        EndpointSensor::setOwnPid("777");
        EndpointSensor::setMachineIdSource([] { return QStringLiteral("id-1"); });
        // Answers for ss alone; another program looks as if it were not installed.
        EndpointSensor::setRunner([](QString program, QStringList) -> QCoro::Task<ProgramOutput> {
            if (program == QLatin1String("ss"))
                co_return answered("ESTAB 0 0 10.0.0.5:1 104.18.1.1:443 users:((\"curl\",pid=42,fd=3))\n"
                                   "ESTAB 0 0 10.0.0.5:2 160.79.104.10:443 users:((\"quorvane\",pid=777,fd=9))\n"
                                   "ESTAB 0 0 192.168.1.9:3 8.8.8.8:443 users:((\"dns\",pid=5,fd=1))\n"
                                   "ESTAB 0 0 192.168.1.9:4 [2607:6bc0::10]:443\n");
            co_return ProgramOutput{};
        });
        const auto report = test::run(EndpointSensor::scan());
        QVERIFY(report);
        QCOMPARE(report->value("machine_id").toString(), QString("id-1"));
        QCOMPARE(report->value("client").toString(), QString("desktop"));
        QCOMPARE(report->value("local_ip").toString(), QString("10.0.0.5"));  // two against one
        const QJsonArray c = report->value("connections").toArray();
        QCOMPARE(c.size(), 3);
        QCOMPARE(c[0].toObject().value("provider").toString(), QString("OpenAI"));
        QCOMPARE(c[0].toObject().value("process").toString(), QString("curl"));
        QVERIFY(!c[0].toObject().value("sanctioned").toBool());
        QVERIFY(c[1].toObject().value("sanctioned").toBool());
        // The last row names no owner, and the report shows "?" instead of leaving the process
        // empty.
        QCOMPARE(c[2].toObject().value("process").toString(), QString("?"));
        QCOMPARE(c[2].toObject().value("peer").toString(), QString("2607:6bc0::10"));
        // The local address serves to choose local_ip and is not passed on in the connections.
        QVERIFY(!c[0].toObject().contains("local"));
    }

    void localIpMostFrequentFirstMet()
    {
        EndpointSensor::setMachineIdSource([] { return QStringLiteral("m"); });
        EndpointSensor::setLocalIpSource([] { return QStringLiteral("172.16.0.1"); });
        QList<QJsonObject> conns;
        for (const char *local : {"127.0.0.1", "10.0.0.5", "192.168.1.9", "10.0.0.5", "192.168.1.9", "10.0.0.5", "192.168.1.9", "::1"})
            conns.append(QJsonObject{{"local", local}, {"pid", "1"}});
        QCOMPARE(test::run(EndpointSensor::buildReport(conns)).value("local_ip").toString(), QString("10.0.0.5"));
        // With nothing but loopback to go by, the address comes from the source set above.
        QCOMPARE(test::run(EndpointSensor::buildReport({QJsonObject{{"local", "127.0.0.1"}}})).value("local_ip").toString(),
                 QString("172.16.0.1"));
    }

    void scanWithoutMatchesIsNone()
    {
        EndpointSensor::setResolver([](QString) -> QCoro::Task<QStringList> { co_return QStringList{}; });
        EndpointSensor::setRunner([](QString, QStringList) -> QCoro::Task<ProgramOutput> {
            // A connection is found, but with no provider addresses it matches nothing, so there
            // is no report at all rather than one with an empty list.
            co_return answered("ESTAB 0 0 10.0.0.5:1 1.1.1.1:443\n");
        });
        QVERIFY(!test::run(EndpointSensor::scan()));
        EndpointSensor::setRunner([](QString, QStringList) -> QCoro::Task<ProgramOutput> { co_return ProgramOutput{}; });
        QVERIFY(!test::run(EndpointSensor::scan()));  // the program is missing
    }

    void volumeLines_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("devices");
        // The second drive has neither label nor serial: it gets the name "removable drive", and
        // its serial stays empty.
        QTest::newRow("two drives") << "E:|STICK|1234ABCD\r\nF:||\r\n" << "E:|STICK|1234ABCD;F:|removable drive|";
        QTest::newRow("no serial column") << "G:|Backup\n" << "G:|Backup|";
        // The line is split at the bars and the fourth part dropped, so B is taken as the serial.
        QTest::newRow("name with a bar keeps the rest out") << "H:|A|B|C\n" << "H:|A|B";
        QTest::newRow("blank lines") << "\n  \r\n" << "";
    }
    void volumeLines()
    {
        QFETCH(QString, text);
        QFETCH(QString, devices);
        QCOMPARE(devicesText(UsbSensor::parseVolumeLines(text)), devices);
    }

    void lsblkListing()
    {
        // Neither partition is mounted, so the device path stands in as the mount.
        const auto devices = UsbSensor::parseLsblk(lsblk(part("sdb1", "STICK", "12-34") + "," + part("sdb2", "", "")));
        QVERIFY(devices);
        QCOMPARE(devicesText(*devices), QString("/dev/sdb1|STICK|12-34;/dev/sdb2|removable drive|"));
        // Unreadable output gives no value, while a valid listing without disks gives an empty
        // list. The difference matters to newlyAttached(), which must not take a failed query for
        // all drives being gone.
        QVERIFY(!UsbSensor::parseLsblk("not json"));
        QVERIFY(!UsbSensor::parseLsblk("{\"other\":1}"));
        QCOMPARE(UsbSensor::parseLsblk("{\"blockdevices\":[]}")->size(), 0);
    }

    void newlyAttachedAgainstBaseline()
    {
        ScriptedQuery q;
        // Seven answers for the seven calls below, one each.
        q.answers = {
            answered(lsblk(part("sdb1", "E", "e1") + "," + part("sdb2", "F", "f1"))),  // first: baseline only
            answered(lsblk(part("sdb1", "E", "e1") + "," + part("sdb2", "F", "f1") + "," + part("sdc1", "G", "g1"))),
            ProgramOutput{true, false, -1, {}},  // ran out of time
            answered({}, 32),                     // failed query
            answered(lsblk(part("sdb1", "E", "e1") + "," + part("sdb2", "F", "f1") + "," + part("sdc1", "G", "g1"))),
            answered(lsblk(part("sdb1", "E", "e1"))),
            answered(lsblk(part("sdb1", "E", "e1") + "," + part("sdb2", "F", "f1"))),
        };
        UsbSensor::setQueryRunner(q.runner());
        // E and F were there before the first poll, so they form the baseline and are not
        // reported.
        QCOMPARE(devicesText(test::run(UsbSensor::newlyAttached())), QString());
        QCOMPARE(devicesText(test::run(UsbSensor::newlyAttached())), QString("/dev/sdc1|G|g1"));
        QCOMPARE(devicesText(test::run(UsbSensor::newlyAttached())), QString());
        QCOMPARE(devicesText(test::run(UsbSensor::newlyAttached())), QString());
        // The bad polls left the baseline alone: nothing is new.
        QCOMPARE(devicesText(test::run(UsbSensor::newlyAttached())), QString());
        // The sixth poll finds just E. The baseline shrinks with it, which is why F counts as new
        // when it returns in the seventh.
        QCOMPARE(devicesText(test::run(UsbSensor::newlyAttached())), QString());
        QCOMPARE(devicesText(test::run(UsbSensor::newlyAttached())), QString("/dev/sdb2|F|f1"));  // gone once, back again
    }

    void sharedSerialAndKeys()
    {
        // The serial alone is the key where there is one; without it, label and mount together
        // have to do.
        QCOMPARE((UsbDevice{"STICK", "", "E:"}).key(), QString("STICK@E:"));
        QCOMPARE((UsbDevice{"STICK", "99", "E:"}).key(), QString("99"));
        // The first poll knows s0. The second brings two drives that share s1, and both are
        // reported. In the third sdb1 has changed from s0 to s1, but that key is already known, so
        // nothing is new.
        ScriptedQuery q;
        q.answers = {answered(lsblk(part("sdb1", "A", "s0"))),
                     answered(lsblk(part("sdb1", "A", "s0") + "," + part("sdc1", "B", "s1") + "," + part("sdd1", "C", "s1"))),
                     answered(lsblk(part("sdb1", "A", "s1") + "," + part("sdc1", "B", "s1")))};
        UsbSensor::setQueryRunner(q.runner());
        test::run(UsbSensor::newlyAttached());
        QCOMPARE(test::run(UsbSensor::newlyAttached()).size(), 2);  // both holders of the new key
        QCOMPARE(test::run(UsbSensor::newlyAttached()).size(), 0);
    }

    void usbReport()
    {
        // Time stands under the test's control, so the stamp in the report can be compared exactly
        // with the clock below.
        test::ScopedVirtualClock vc;
        EndpointSensor::setMachineIdSource([] { return QStringLiteral("MID"); });
        EndpointSensor::setLocalIpSource([] { return QStringLiteral("10.1.1.1"); });
        const QJsonObject r = test::run(UsbSensor::report({"STICK", "12", "E:"}));
        QCOMPARE(r.value("machine_id").toString(), QString("mid"));
        QVERIFY(r.value("machine_id_strong").toBool());
        QCOMPARE(r.value("ip").toString(), QString("10.1.1.1"));
        QCOMPARE(r.value("device").toObject(), (QJsonObject{{"label", "STICK"}, {"serial", "12"}, {"mount", "E:"}}));
        QCOMPARE(r.value("at").toString(), UsbSensor::isoStamp(vc.clock.wallMs()));
        // The stamp is in UTC and keeps the milliseconds: the last three digits, 123, come out as
        // .123.
        QCOMPARE(UsbSensor::isoStamp(1750000000123), QString("2025-06-15T15:06:40.123Z"));
    }

    void realMachineTools()
    {
        // The real queries of this machine answer and parse (whatever they list).
        const auto listing = test::run(UsbSensor::listRemovable());
        // Checked after the query has run, so a machine without lsblk still goes through the path
        // of a missing program before the test is skipped.
        if (QStandardPaths::findExecutable("lsblk").isEmpty()) QSKIP("lsblk is not installed");
        QVERIFY(listing.has_value());
        if (!QStandardPaths::findExecutable("ss").isEmpty()) {
            // TCP sockets with numeric addresses, their processes and no header line, which is the
            // layout ssRows() uses. The content depends on the machine, so the rows are parsed but
            // not compared.
            const ProgramOutput out = test::run(runProgram("ss", {"-tnpH"}, 8000));
            QVERIFY(out.ok());
            EndpointSensor::parseSsRows(QString::fromLocal8Bit(out.stdOut));
        }
    }
};

QTEST_GUILESS_MAIN(TestSensors)
#include "tst_sensors.moc"

/*
 * Sends an event to an object whose handler throws, then follows the failure from the
 * application's catch to the report spooled on disk. The event goes through sendEvent, which hands
 * it to the application object, so main() builds a GuardedApplication itself instead of using
 * QTEST_MAIN.
 */
#include "app/guarded_application.h"
#include "core/api_client.h"
#include "core/report.h"
#include "support/coro_test.h"
#include "support/wait_bound.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <stdexcept>

using namespace qv;
using qv::test::kWaitBoundMs;

namespace {

class Thrower : public QObject {
    Q_OBJECT
public:
    int handled = 0;
    bool event(QEvent *e) override
    {
        // Thrown before the count, so handled shows only events that got through. The message
        // holds a home path to show what the report makes of it.
        if (e->type() == QEvent::User) throw std::runtime_error("handler failed for /home/zed/x");
        ++handled;
        return QObject::event(e);
    }
};

}  // namespace

class TestGuardedApplication : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // An event handler that throws is caught by the application, reported with the
    // toolkit's component name, and the application goes on delivering events.
    void handlerFailureReported()
    {
        QTemporaryDir dir;
        // Set before reporting starts, because the spooled file is looked for under this
        // directory.
        qputenv("APPDATA", dir.path().toUtf8());
        setBearerToken(std::nullopt);  // no session: the report is spooled
        resetReporting();
        test::run(initReporting());
        Thrower t;
        QEvent user(QEvent::User);
        QCOMPARE(QCoreApplication::sendEvent(&t, &user), false);
        QEvent other(QEvent::Type(QEvent::User + 1));
        QCoreApplication::sendEvent(&t, &other);
        QCOMPARE(t.handled, 1);

        QFile f(dir.filePath(QStringLiteral("Quorvane/pending-reports.jsonl")));
        QTRY_VERIFY_WITH_TIMEOUT(f.exists(), kWaitBoundMs);
        QVERIFY(f.open(QIODevice::ReadOnly));
        // The parse succeeds only if the file holds a single report: a second line would make the
        // document invalid and leave the fields compared below empty.
        const QJsonObject p = QJsonDocument::fromJson(f.readAll().trimmed()).object().value(QStringLiteral("payload")).toObject();
        QCOMPARE(p.value(QStringLiteral("component")).toString(), QString::fromLatin1(kToolkitComponent));
        QCOMPARE(p.value(QStringLiteral("op")).toString(), QStringLiteral("User to Thrower"));
        // The user's part of the path has become ~, while the rest of the message is kept.
        QCOMPARE(p.value(QStringLiteral("message")).toString(), QStringLiteral("handler failed for /home/~/x"));
        QCOMPARE(p.value(QStringLiteral("severity")).toString(), QStringLiteral("error"));
    }
};

int main(int argc, char **argv)
{
    GuardedApplication app(argc, argv);
    TestGuardedApplication test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_guarded_application.moc"

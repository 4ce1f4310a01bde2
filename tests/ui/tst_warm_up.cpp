// The start-up warm-up threads end on their own terms: the font warm-up let go
// before the application object exists reads the font configuration only and never
// touches the toolkit's font database (which needs the application object; asking
// it earlier ends the process); the session bus warm-up ends when there is no bus.
#include "app/bus_warm_up.h"
#include "app/font_warm_up.h"

#include <QCoreApplication>
#include <QTest>

using namespace qv;

class TstWarmUp : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void endsWithoutTheApplication()
    {
        {
            FontWarmUp fonts;
        }
        {
            FontWarmUp fonts;
            fonts.finish();
            fonts.finish();  // and again at destruction
        }
    }

    void busWarmUpEndsWithoutABus()
    {
        const QByteArray saved = qgetenv("DBUS_SESSION_BUS_ADDRESS");
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvane-test-bus");
        {
            BusWarmUp bus;
            bus.finish();
        }
        qputenv("DBUS_SESSION_BUS_ADDRESS", saved);
    }
};

QTEST_GUILESS_MAIN(TstWarmUp)
#include "tst_warm_up.moc"

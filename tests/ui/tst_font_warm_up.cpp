// The font warm-up thread before the application object exists: it reads the
// font configuration only, and ends when it is let go without ever touching the
// toolkit's font database (which needs the application object; asking it earlier
// ends the process).
#include "app/font_warm_up.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>

using namespace qv;

class TstFontWarmUp : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void endsWithoutTheApplication()
    {
        QElapsedTimer timer;
        timer.start();
        {
            FontWarmUp fonts;
        }
        {
            FontWarmUp fonts;
            fonts.finish();
            fonts.finish();  // and again at destruction
        }
        QVERIFY(timer.elapsed() < 5000);
    }
};

QTEST_GUILESS_MAIN(TstFontWarmUp)
#include "tst_font_warm_up.moc"

/*
 * Switches the toolkit's own translation and reads back one of its texts through
 * QCoreApplication::translate. The loaded translation belongs to the whole application, so both
 * tests load Arabic and then finish on a code that loads nothing, which leaves English for
 * whatever runs next.
 */
#include "i18n/tr.h"

#include <QCoreApplication>
#include <QTest>

using namespace qv;

namespace {

// The text the toolkit shows on its own Cancel buttons.
QString toolkitCancel()
{
    return QCoreApplication::translate("QPlatformTheme", "Cancel");
}

bool hasArabicLetter(const QString &text)
{
    for (QChar c : text)
        if (c.script() == QChar::Script_Arabic && c.isLetter())
            return true;
    return false;
}

}  // namespace

class TestToolkitTranslations : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void switchesAndReplaces()
    {
        QCOMPARE(toolkitCancel(), QString("Cancel"));
        QVERIFY(loadToolkitTranslations("ar"));
        QVERIFY2(hasArabicLetter(toolkitCancel()), qPrintable(toolkitCancel()));
        // Loading again replaces the earlier translation instead of stacking another.
        QVERIFY(loadToolkitTranslations("ar"));
        // False reports that nothing was loaded, yet the Arabic translation must be gone
        // afterwards.
        QVERIFY(!loadToolkitTranslations("en"));
        QCOMPARE(toolkitCancel(), QString("Cancel"));
    }

    void unknownLanguageLeavesEnglish()
    {
        QVERIFY(loadToolkitTranslations("ar"));
        QVERIFY(!loadToolkitTranslations("xx-not-a-language"));
        QCOMPARE(toolkitCancel(), QString("Cancel"));
    }
};

QTEST_GUILESS_MAIN(TestToolkitTranslations)
#include "tst_toolkit_translations.moc"

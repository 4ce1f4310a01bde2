// Labels in either direction stay inside their boxes: the new-chat button's icon
// and label sit together in its middle, and a status chip's text keeps clear of
// the chip's edge whatever the direction of the chip and of its text.

#include "i18n/tr.h"
#include "shell_fixture.h"
#include "ui/shell/sidebar.h"
#include "ui/shell/status_strip.h"

#include <QApplication>
#include <QPushButton>
#include <QTest>

using namespace qv;

namespace {

// The first and last columns holding ink darker than `below` (lightness).
std::pair<int, int> inkColumns(QWidget *w, int below)
{
    const QImage shot = w->grab().toImage();
    // With no dark pixel at all the result is {width, -1}, so the callers' `last > first` check
    // fails instead of measuring an empty shot.
    int first = shot.width(), last = -1;
    // The alpha test matters because a fully transparent pixel also reads as black and would
    // otherwise count as ink.
    for (int x = 0; x < shot.width(); ++x)
        for (int y = 0; y < shot.height(); ++y)
            if (shot.pixelColor(x, y).lightness() < below && shot.pixelColor(x, y).alpha() > 128) {
                first = std::min(first, x);
                last = std::max(last, x);
            }
    return {first, last};
}

}  // namespace

class TstRtlLabels : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cleanup()
    {
        // Language and layout direction belong to the whole process, so an Arabic row would
        // otherwise leak into the next test.
        setCurrentLanguage(QStringLiteral("en"));
        QApplication::setLayoutDirection(Qt::LeftToRight);
    }

    void newChatLabelStaysCentred_data()
    {
        QTest::addColumn<QString>("language");
        QTest::newRow("english") << "en";
        QTest::newRow("arabic") << "ar";
    }
    void newChatLabelStaysCentred()
    {
        QFETCH(QString, language);
        setCurrentLanguage(language);
        QApplication::setLayoutDirection(language == QLatin1String("ar") ? Qt::RightToLeft : Qt::LeftToRight);
        test::ShellFixture fx;
        QVERIFY(fx.start(QStringLiteral("lina"), QStringLiteral("user")));
        Sidebar bar(fx.context(), AppView::chat, [](AppView) {}, fx.dialogs);
        bar.resize(Sidebar::kWidth, 600);
        bar.show();
        QVERIFY(QTest::qWaitForWindowExposed(&bar));
        auto *button = bar.findChild<QPushButton *>(QStringLiteral("new-chat"));
        QVERIFY(button);
        QCOMPARE(button->text(), qv::tr(QStringLiteral("new_chat")));
        const auto [first, last] = inkColumns(button, 100);
        QVERIFY(last > first);
        // `last` is an inclusive column, hence the extra 1: in a 200 wide button, ink from 60 to
        // 139 leaves 60 before and 200 - 1 - 139 = 60 after. The floor of 16 catches ink pushed to
        // an edge, the difference of 6 catches a group that is off centre.
        const int before = first, after = button->width() - 1 - last;
        QVERIFY2(before >= 16 && after >= 16 && std::abs(before - after) <= 6,
                 qPrintable(QStringLiteral("ink from %1 to %2 in %3").arg(first).arg(last).arg(button->width())));
    }

    void chipTextKeepsClearOfTheEdge_data()
    {
        QTest::addColumn<bool>("rtlChip");
        QTest::addColumn<QString>("text");
        const QString arabic = QStringLiteral("التدقيق · معطل");
        QTest::newRow("arabic in a left-to-right strip") << false << arabic;
        QTest::newRow("arabic in a right-to-left strip") << true << arabic;
        QTest::newRow("english in a right-to-left strip") << true << QStringLiteral("Audit · Off");
        QTest::newRow("english in a left-to-right strip") << false << QStringLiteral("Audit · Off");
    }
    void chipTextKeepsClearOfTheEdge()
    {
        QFETCH(bool, rtlChip);
        QFETCH(QString, text);
        QWidget holder;
        // The direction is set on the parent alone, and the chip view inherits it as a child
        // widget.
        holder.setLayoutDirection(rtlChip ? Qt::RightToLeft : Qt::LeftToRight);
        StatusChip chip;
        chip.tone = ChipTone::warn;
        chip.text = text;
        auto *view = new StatusChipView(chip, &holder);
        // At its own size hint the chip has no spare room, so the margins measured are the ones it
        // reserves itself.
        view->resize(view->sizeHint());
        holder.show();
        QVERIFY(QTest::qWaitForWindowExposed(&holder));
        const auto [first, last] = inkColumns(view, 160);
        QVERIFY(last > first);
        // Both sides ask for five free columns: in a chip 80 wide, ink may start at column 5 and
        // must end by column 74, leaving 75 to 79 clear.
        QVERIFY2(first >= 5 && last <= view->width() - 6,
                 qPrintable(QStringLiteral("ink from %1 to %2 in %3").arg(first).arg(last).arg(view->width())));
    }
};

QTEST_MAIN(TstRtlLabels)
#include "tst_rtl_labels.moc"

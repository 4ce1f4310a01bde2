// The one dialog runner: the await returns the dialog's answer, also when the
// dialog closes itself on close, and once only when it finishes and is destroyed
// before the awaiting code resumed.

#include "core/detach.h"
#include "support/wait_bound.h"
#include "ui/widgets/dialog_runner.h"

#include <QDialog>
#include <QPointer>
#include <QTest>

using namespace qv;
using qv::test::kWaitBoundMs;

namespace {

QCoro::Task<void> awaitInto(QDialog *dialog, int *result, int *resumed)
{
    *result = co_await runDialog(dialog);
    ++*resumed;
}

}  // namespace

class TstDialogRunner : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // How the dialog ends, and whether it is destroyed before the await resumed.
    void answerArrivesOnce_data()
    {
        QTest::addColumn<bool>("accept");
        QTest::addColumn<bool>("deleteOnClose");
        QTest::addColumn<bool>("destroyAfterEnd");
        QTest::addColumn<int>("expected");
        QTest::newRow("accepted") << true << false << false << int(QDialog::Accepted);
        QTest::newRow("rejected") << false << false << false << int(QDialog::Rejected);
        QTest::newRow("accepted, deleted on close") << true << true << false << int(QDialog::Accepted);
        QTest::newRow("accepted, then destroyed at once") << true << false << true << int(QDialog::Accepted);
        QTest::newRow("rejected, then destroyed at once") << false << false << true << int(QDialog::Rejected);
    }
    void answerArrivesOnce()
    {
        QFETCH(bool, accept);
        QFETCH(bool, deleteOnClose);
        QFETCH(bool, destroyAfterEnd);
        QFETCH(int, expected);
        QPointer<QDialog> dialog = new QDialog;
        dialog->setAttribute(Qt::WA_DeleteOnClose, deleteOnClose);
        int result = -1;
        int resumed = 0;
        detach(awaitInto(dialog, &result, &resumed));
        QTRY_VERIFY_WITH_TIMEOUT(dialog->isVisible(), kWaitBoundMs);
        if (accept) dialog->accept();
        else dialog->reject();
        // Gone before the event loop ran the awaiting code (its window closed).
        if (destroyAfterEnd) delete dialog.data();
        QTRY_COMPARE_WITH_TIMEOUT(resumed, 1, kWaitBoundMs);
        QCOMPARE(result, expected);
        QVERIFY(dialog || destroyAfterEnd);
        // Nothing more arrives afterwards.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        QCOMPARE(resumed, 1);
        delete dialog.data();
    }

    // A dialog destroyed while open answers Rejected.
    void destroyedWhileOpen()
    {
        auto *dialog = new QDialog;
        int result = -1;
        int resumed = 0;
        detach(awaitInto(dialog, &result, &resumed));
        QTRY_VERIFY_WITH_TIMEOUT(dialog->isVisible(), kWaitBoundMs);
        delete dialog;
        QTRY_COMPARE_WITH_TIMEOUT(resumed, 1, kWaitBoundMs);
        QCOMPARE(result, int(QDialog::Rejected));
    }
};

QTEST_MAIN(TstDialogRunner)
#include "tst_dialog_runner.moc"

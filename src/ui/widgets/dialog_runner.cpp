#include "ui/widgets/dialog_runner.h"

#include <QCoroSignal>
#include <QDialog>

namespace qv {

namespace {

// Relays a dialog's end, also when it is destroyed before it finished. It outlives
// the dialog, so the queued resume of the await is never dropped with it.
class DialogRelay : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void done(int result);
};

}  // namespace

QCoro::Task<int> runDialog(QDialog *dialog)
{
    if (!dialog) co_return QDialog::Rejected;
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    auto *relay = new DialogRelay;
    QObject::connect(dialog, &QDialog::finished, relay, &DialogRelay::done);
    QObject::connect(dialog, &QObject::destroyed, relay, [relay] { Q_EMIT relay->done(QDialog::Rejected); });
    dialog->open();
    const int result = co_await qCoro(relay, &DialogRelay::done);
    relay->deleteLater();
    co_return result;
}

}  // namespace qv

#include "dialog_runner.moc"

#include "ui/widgets/dialog_runner.h"

#include <QCoroSignal>
#include <QDialog>

namespace qv {

namespace {

// Relays a dialog's end, also when it is destroyed before it finished. It outlives
// the dialog, so the queued resume of the await is never dropped with it, and it
// tells only once: a dialog that finished and was then destroyed before the
// queued resume ran would otherwise queue a second resume into an await that has
// already returned.
class DialogRelay : public QObject {
    Q_OBJECT
public:
    void end(int result)
    {
        if (m_ended) return;
        m_ended = true;
        Q_EMIT done(result);
    }
Q_SIGNALS:
    void done(int result);

private:
    bool m_ended = false;
};

}  // namespace

QCoro::Task<int> runDialog(QDialog *dialog)
{
    if (!dialog) co_return QDialog::Rejected;
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    auto *relay = new DialogRelay;
    QObject::connect(dialog, &QDialog::finished, relay, &DialogRelay::end);
    QObject::connect(dialog, &QObject::destroyed, relay, [relay] { relay->end(QDialog::Rejected); });
    dialog->open();
    const int result = co_await qCoro(relay, &DialogRelay::done);
    relay->deleteLater();
    co_return result;
}

}  // namespace qv

#include "dialog_runner.moc"

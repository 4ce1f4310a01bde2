#pragma once
// The one way the client runs a dialog: opened with open() (never exec(), so no
// nested event loop) and awaited until it finishes.
//
//     QPointer<QDialog> d = new QDialog(parent);
//     ... fill it ...
//     const int result = co_await runDialog(d);
//     if (d && result == QDialog::Accepted) read the answer from d's fields;
//     if (d) d->deleteLater();
//
// The dialog is kept alive until the await has returned: runDialog turns
// Qt::WA_DeleteOnClose off (a dialog deleted on close is gone before the awaiting
// code resumes, and the answer never arrives), so the caller reads its answer and
// then calls deleteLater(). A dialog destroyed while open (its parent went away)
// answers QDialog::Rejected.

#include <QCoroTask>

class QDialog;

namespace qv {

QCoro::Task<int> runDialog(QDialog *dialog);

}  // namespace qv

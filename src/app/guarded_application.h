#pragma once
// The application object whose event delivery catches what an event handler
// throws: the error is written to the log (what Qt itself would print) and handed
// to the error reporter with the toolkit's component name, instead of ending the
// process.

#include <QApplication>

namespace qv {

class GuardedApplication : public QApplication {
    Q_OBJECT
public:
    GuardedApplication(int &argc, char **argv);
    bool notify(QObject *receiver, QEvent *event) override;
};

}  // namespace qv

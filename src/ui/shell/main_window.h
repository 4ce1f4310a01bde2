#pragma once
// The client's one frameless top-level window.

#include <QWidget>

namespace qv {

class MainWindow : public QWidget {
    Q_OBJECT
public:
    explicit MainWindow(QWidget *parent = nullptr);
};

}  // namespace qv

#include "ui/shell/main_window.h"

#include <QLabel>
#include <QVBoxLayout>

namespace qv {

MainWindow::MainWindow(QWidget *parent) : QWidget(parent)
{
    setWindowTitle(QStringLiteral("Quorvane"));
    setWindowFlag(Qt::FramelessWindowHint, true);
    setMinimumSize(940, 600);
    resize(1240, 840);

    auto *layout = new QVBoxLayout(this);
    auto *brand = new QLabel(QStringLiteral("Quorvane"), this);
    brand->setTextFormat(Qt::PlainText);
    QFont f = brand->font();
    f.setPointSize(20);
    f.setWeight(QFont::DemiBold);
    brand->setFont(f);
    brand->setAlignment(Qt::AlignCenter);
    layout->addWidget(brand);
}

}  // namespace qv

#include "ui/shell/app_shell.h"

#include "ui/shell/brand_wordmark.h"
#include "ui/shell/window_title_bar.h"

#include <QVBoxLayout>

namespace qv {

AppShell::AppShell(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("app-shell"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(new WindowTitleBar(new BrandWordmark(22, this), nullptr, this));
    m_body = new QWidget(this);
    m_body->setObjectName(QStringLiteral("shell-body"));
    column->addWidget(m_body, 1);
}

}  // namespace qv

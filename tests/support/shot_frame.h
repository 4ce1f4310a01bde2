#pragma once
// Screenshots of views: the frame they sit in gets the theme's background.

#include "ui/widgets/qv_theme.h"

#include <QPalette>
#include <QWidget>

namespace qv::test {

inline void fillWithThemeBackground(QWidget &frame)
{
    frame.setAutoFillBackground(true);
    QPalette pal = frame.palette();
    pal.setColor(QPalette::Window, toQColor(AppTheme::colors().background));
    frame.setPalette(pal);
}

}  // namespace qv::test

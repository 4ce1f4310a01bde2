#pragma once
// The card above the composer that offers a newer client: "Update available",
// the version or the road's status line, a progress ring while busy, and a close
// button. A click on the card takes the offer (the signed road, or the browser).
// It asks the appliance once, when first shown; its state lives as long as the
// banner (one check per life of the chat page).

#include "chat/update_road.h"

#include <QWidget>

class QLabel;
class QToolButton;

namespace qv {

class UpdateBanner : public QWidget {
    Q_OBJECT
public:
    explicit UpdateBanner(UpdatePorts ports, QWidget *parent = nullptr);

    UpdateBannerState *state() const { return m_state; }

protected:
    void showEvent(QShowEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void sync();

    UpdateBannerState *m_state;
    QWidget *m_badge;
    QLabel *m_title;
    QLabel *m_line;
    QWidget *m_trailing;
    QToolButton *m_close;
    bool m_checked = false;
};

}  // namespace qv

#pragma once
// The chips at the end of the title bar: the appliance's sovereignty mode, web
// access, the audit trail, the current run's sovereignty verdict and the mentor.
// The feature list and the mentor status are read once, when the strip is first
// shown; the run shield follows the sovereignty store.

#include "chat/status_chips.h"

#include <QCoroTask>
#include <QWidget>

class QHBoxLayout;

namespace qv {

class ApiClient;
class SovereigntyStore;

class StatusStrip : public QWidget {
    Q_OBJECT
public:
    StatusStrip(ApiClient *api, SovereigntyStore *sovereignty, QWidget *parent = nullptr);
    const QList<StatusChip> &chips() const { return m_chips; }

protected:
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    QCoro::Task<void> load();
    void rebuild();

    ApiClient *m_api;
    SovereigntyStore *m_sovereignty;
    std::optional<QJsonObject> m_features;
    std::optional<QJsonObject> m_mentor;
    QList<StatusChip> m_chips;
    QHBoxLayout *m_row;
    bool m_loaded = false;
};

// One chip of the strip: a dot and a short text in the tone's colour on its tint.
class StatusChipView : public QWidget {
    Q_OBJECT
public:
    StatusChipView(StatusChip chip, QWidget *parent = nullptr);
    const StatusChip &chip() const { return m_chip; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    StatusChip m_chip;
};

// The colour of a chip tone.
QColor toneColour(ChipTone tone);

}  // namespace qv

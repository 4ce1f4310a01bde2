#pragma once
// The audit tab of the artifact panel: one sentence on whether the appliance
// signs its audit trail, read from the feature list each time the tab is shown.

#include <QCoroTask>
#include <QWidget>

#include <optional>

class QLabel;

namespace qv {

class ApiClient;
class GlyphView;

class AuditTab : public QWidget {
    Q_OBJECT
public:
    explicit AuditTab(ApiClient *api, QWidget *parent = nullptr);
    bool loaded() const { return m_loaded; }
    const std::optional<bool> &audit() const { return m_audit; }
    QString text() const;

protected:
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    QCoro::Task<void> load();
    void sync();

    ApiClient *m_api;
    bool m_loaded = false;
    std::optional<bool> m_audit;
    QLabel *m_text;
    GlyphView *m_icon;
    QWidget *m_panel;
    int m_generation = 0;
};

}  // namespace qv

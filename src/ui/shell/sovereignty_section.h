#pragma once
// Two sections of the settings page: the sovereignty settings (verifying the
// capability tokens, the unsigned-development allowance and the pinned box key
// id) kept in the sovereignty store, and the always-allow rules that the appliance
// keeps for the user, with their removal one by one.

#include "state/app_context.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QWidget>

#include <memory>
#include <optional>

class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace qv {

class ProgressRing;
class ShellDialogs;
class SwitchRow;
class ThemedLabel;
class FieldLabel;

class SovereigntySection : public QWidget {
    Q_OBJECT
public:
    SovereigntySection(AppContext context, std::shared_ptr<ShellDialogs> dialogs, QWidget *parent = nullptr);
    SwitchRow *enforceRow() const { return m_enforce; }
    SwitchRow *unsignedRow() const { return m_unsigned; }
    QLineEdit *pinField() const { return m_pin; }
    // The line under the field when the typed id was not saved (empty otherwise).
    QString pinProblem() const;

protected:
    void changeEvent(QEvent *event) override;

private:
    void retranslate();
    void refresh();
    void pinEdited(const QString &text);
    QCoro::Task<void> confirmClear();

    AppContext m_context;
    std::shared_ptr<ShellDialogs> m_dialogs;
    SwitchRow *m_enforce;
    SwitchRow *m_unsigned;
    FieldLabel *m_pinLabel;
    QLineEdit *m_pin;
    ThemedLabel *m_pinNote;
    ThemedLabel *m_pinBad;
    bool m_asking = false;
};

class AutoAllowancesSection : public QWidget {
    Q_OBJECT
public:
    explicit AutoAllowancesSection(AppContext context, QWidget *parent = nullptr);

    const std::optional<QList<QJsonObject>> &items() const { return m_items; }
    const std::optional<QString> &error() const { return m_error; }
    const QSet<QString> &removing() const { return m_removing; }
    // The row of a rule ("auto-allowance:<id>"), or none.
    QWidget *rowFor(const QString &id) const;
    bool loading() const;
    QString emptyLine() const;

protected:
    void changeEvent(QEvent *event) override;

private:
    QCoro::Task<void> load();
    QCoro::Task<void> remove(QString id);
    void redraw();

    AppContext m_context;
    std::optional<QList<QJsonObject>> m_items;
    std::optional<QString> m_error;
    QSet<QString> m_removing;
    ThemedLabel *m_description;
    ThemedLabel *m_errorLine;
    ProgressRing *m_ring;
    ThemedLabel *m_none;
    QVBoxLayout *m_rows;
    QList<QWidget *> m_rowWidgets;
};

// The text of a failure for the error lines: an appliance refusal's message, else
// the failure's description.
QString failureWhy(std::exception_ptr failure);

}  // namespace qv

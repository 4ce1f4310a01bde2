#pragma once
// The scheduled tasks, over the chat view: the tasks the appliance runs for the
// user, filtered to the active ones or all, with their repeat and next run, and
// the editor that writes a task's prompt, name, schedule and allowed actions.

#include "present/task_schedule.h"
#include "state/app_context.h"
#include "ui/shell/plan_controls.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QWidget>

#include <functional>
#include <optional>

class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;

namespace qv {

class Chip;
class FormDialog;

// The task editor: closes with Accepted after a successful save.
class TaskEditor : public QWidget {
    Q_OBJECT
public:
    TaskEditor(ApiClient *api, std::optional<QJsonObject> task, DateTimePicker picker, FormDialog *dialog);
    const TaskDraft &draft() const { return m_draft; }
    QPlainTextEdit *promptField() const { return m_prompt; }
    QLineEdit *nameField() const { return m_name; }
    QLineEdit *hoursField() const { return m_hours; }
    QPushButton *atButton() const { return m_atButton; }
    // The chip of a value in a group ("repeat", "time", "day", "class"), or none.
    Chip *chip(const QString &group, const QString &value) const;
    void pickAt();

private:
    QCoro::Task<std::optional<QString>> save();
    QCoro::Task<void> pickAtTask();
    void redraw();
    QWidget *chipRow(const QString &group, const QStringList &values, const QString &prefix);

    ApiClient *m_api;
    std::optional<QJsonObject> m_task;
    DateTimePicker m_picker;
    FormDialog *m_dialog;
    TaskDraft m_draft;
    QPlainTextEdit *m_prompt;
    QLineEdit *m_name;
    QHash<QString, Chip *> m_chips;  // "group:value"
    QWidget *m_monitoring;
    QLineEdit *m_hours;
    QWidget *m_once;
    QPushButton *m_atButton;
    QWidget *m_times;
    QWidget *m_days;
};

class ScheduledPage : public PlanFrame {
    Q_OBJECT
public:
    ScheduledPage(AppContext context, std::function<void()> onClose, DateTimePicker picker = widgetDateTimePicker(),
                  QWidget *parent = nullptr);

    const QList<QJsonObject> &tasks() const { return m_tasks; }
    bool activeOnly() const { return m_activeOnly; }
    void setActiveOnly(bool activeOnly);
    // The rows shown ("task:<id>"), in order.
    QList<QWidget *> rows() const;
    QWidget *rowFor(const QString &id) const;
    bool strictNoteShown() const;
    QMenu *openMenu(const QString &id);
    // Opens the editor (none: a new task); returns it for tests.
    FormDialog *edit(std::optional<QJsonObject> task);

    void reload();

private:
    QCoro::Task<void> act(QJsonObject task, QString action);
    void redraw() override;

    AppContext m_context;
    DateTimePicker m_picker;
    QList<QJsonObject> m_tasks;
    QString m_sovereigntyMode;
    bool m_activeOnly = true;

    Chip *m_activeChip;
    Chip *m_allChip;
    QWidget *m_strict;
};

}  // namespace qv

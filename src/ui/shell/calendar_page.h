#pragma once
// The calendar, over the chat view: the appliance's events for the user grouped
// by their local day, and the dialog that adds or changes an event (title,
// start, location, attendees that are only recorded, notes and reminders).

#include "present/calendar_days.h"
#include "state/app_context.h"
#include "ui/shell/plan_controls.h"

#include <QCoroTask>
#include <QHash>
#include <QJsonObject>

#include <functional>
#include <optional>

class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace qv {

class Chip;
class FormDialog;

class EventEditor : public QWidget {
    Q_OBJECT
public:
    EventEditor(ApiClient *api, std::optional<QJsonObject> event, DateTimePicker picker, FormDialog *dialog);
    const EventDraft &draft() const { return m_draft; }
    QLineEdit *titleField() const { return m_title; }
    QLineEdit *locationField() const { return m_location; }
    QLineEdit *attendeesField() const { return m_attendees; }
    QPlainTextEdit *notesField() const { return m_notes; }
    QPushButton *whenButton() const { return m_when; }
    Chip *reminderChip(qint64 minutes) const { return m_chips.value(minutes); }
    void pick();

private:
    QCoro::Task<std::optional<QString>> save();
    QCoro::Task<void> pickTask();
    void redraw();

    ApiClient *m_api;
    std::optional<QJsonObject> m_event;
    DateTimePicker m_picker;
    EventDraft m_draft;
    QLineEdit *m_title;
    QPushButton *m_when;
    QLineEdit *m_location;
    QLineEdit *m_attendees;
    QPlainTextEdit *m_notes;
    QHash<qint64, Chip *> m_chips;
};

class CalendarPage : public PlanFrame {
    Q_OBJECT
public:
    CalendarPage(AppContext context, std::function<void()> onClose, DateTimePicker picker = widgetDateTimePicker(),
                 QWidget *parent = nullptr);

    const QList<QJsonObject> &events() const { return m_events; }
    // The day headings shown and the event rows ("event:<id>"), in order.
    QStringList headings() const;
    QWidget *rowFor(const QString &id) const;
    FormDialog *edit(std::optional<QJsonObject> event);
    void reload();

private:
    QCoro::Task<void> remove(QString id);
    void redraw() override;

    AppContext m_context;
    DateTimePicker m_picker;
    QList<QJsonObject> m_events;
};

}  // namespace qv

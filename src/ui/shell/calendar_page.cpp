/*
 * Lists the user's events under day headings and edits one in a dialog. CalendarPage reads the
 * events into m_events and redraw() builds the rows from them; adding, changing and deleting go to
 * the appliance first, and the list is then read again instead of being patched locally.
 * EventEditor keeps an EventDraft: the start and the reminders are written to it as they are
 * chosen, the text fields only when saving. Network calls and the picker are coroutines, so code
 * that touches a widget after a co_await first checks a QPointer to it.
 */
#include "ui/shell/calendar_page.h"

#include "core/api_client.h"
#include "core/detach.h"
#include "core/json_util.h"
#include "i18n/tr.h"
#include "ui/shell/form_dialog.h"
#include "ui/run/wrap_layout.h"
#include "ui/shell/page_scaffold.h"
#include "ui/widgets/line_icons.h"
#include "ui/widgets/qv_theme.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace qv {

// --- EventEditor -----------------------------------------------------------------

EventEditor::EventEditor(ApiClient *api, std::optional<QJsonObject> event, DateTimePicker picker, FormDialog *dialog)
    : QWidget(dialog), m_api(api), m_event(std::move(event)), m_picker(std::move(picker))
{
    // The draft comes first because the fields below are filled from it. The current time is
    // passed along for the draft to be built with, also when there is no event.
    m_draft = draftFromEvent(m_event, QDateTime::currentDateTime());
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(10);
    m_title = new QLineEdit(m_draft.title, this);
    m_title->setObjectName(QStringLiteral("event-title"));
    m_title->setPlaceholderText(qv::tr(QStringLiteral("cal_title_hint")));
    col->addWidget(m_title);
    auto *row = new QHBoxLayout;
    m_when = new QPushButton(this);
    m_when->setObjectName(QStringLiteral("event-when"));
    // Inside a dialog a push button is an auto-default one, and Enter in a text field would press
    // it and open the picker.
    m_when->setAutoDefault(false);
    m_when->setIcon(glyphIcon(Glyph::calendar, toQColor(AppTheme::colors().text), 16));
    m_when->setLayoutDirection(Qt::LeftToRight);
    row->addWidget(m_when);
    m_location = new QLineEdit(m_draft.location, this);
    m_location->setObjectName(QStringLiteral("event-location"));
    m_location->setPlaceholderText(qv::tr(QStringLiteral("cal_location_hint")));
    row->addWidget(m_location, 1);
    col->addLayout(row);
    m_attendees = new QLineEdit(m_draft.attendees, this);
    m_attendees->setObjectName(QStringLiteral("event-attendees"));
    m_attendees->setPlaceholderText(qv::tr(QStringLiteral("cal_attendees_hint")));
    col->addWidget(m_attendees);
    col->addWidget(mutedLine(qv::tr(QStringLiteral("cal_attendees_note")), this, 12));
    m_notes = new QPlainTextEdit(m_draft.notes, this);
    m_notes->setObjectName(QStringLiteral("event-notes"));
    m_notes->setPlaceholderText(qv::tr(QStringLiteral("cal_notes_hint")));
    m_notes->setFixedHeight(70);
    // Tab moves on to the next control instead of typing a tab into the notes.
    m_notes->setTabChangesFocus(true);
    col->addWidget(m_notes);
    col->addWidget(mutedLine(qv::tr(QStringLiteral("cal_remind_me")), this));
    auto *chipBox = new QWidget(this);
    auto *chips = new WrapLayout(chipBox, 6, 6);
    chips->setContentsMargins(0, 0, 0, 0);
    for (qint64 m : reminderChoices()) {
        auto *chip = new Chip(reminderLabel(m), chipBox);
        // The name carries the minutes, the same number that keys m_chips and is looked up in the
        // draft's reminders.
        chip->setObjectName(QStringLiteral("reminder:") + QString::number(m));
        m_chips.insert(m, chip);
        chips->addWidget(chip);
        // A click changes only the draft; redraw() then sets the look of all chips from it, so the
        // chips hold no state of their own that could differ.
        connect(chip, &QAbstractButton::clicked, this, [this, m] {
            m_draft.reminders = toggledReminder(m_draft.reminders, m);
            redraw();
        });
    }
    col->addWidget(chipBox);
    connect(m_when, &QPushButton::clicked, this, &EventEditor::pick);
    QPointer<EventEditor> self(this);
    // The dialog keeps this step and may run it at a time when the editor is gone. It then gets
    // the empty text, which FormDialog takes as nothing done: no closing and no error.
    dialog->setSaveStep([self]() -> QCoro::Task<std::optional<QString>> {
        if (!self) co_return QString();
        co_return co_await self->save();
    });
    redraw();
    setFocusProxy(m_title);
}

// Brings the start button and the chips in line with the draft. The text fields are left alone,
// since what is typed there reaches the draft only in save().
void EventEditor::redraw()
{
    m_when->setText(whenButtonText(m_draft.when));
    for (auto it = m_chips.cbegin(); it != m_chips.cend(); ++it) it.value()->setSelected(m_draft.reminders.contains(it.key()));
}

void EventEditor::pick() { detach(pickTask(), QStringLiteral("picking the start")); }

// Asks for a new start and stores it in the draft; without a picker, or when the picker returns
// nothing, the draft keeps its start.
QCoro::Task<void> EventEditor::pickTask()
{
    QPointer<EventEditor> self(this);
    // A copy in the coroutine's own frame, which stays valid if the editor is destroyed while the
    // picker is open.
    DateTimePicker picker = m_picker;
    if (!picker) co_return;
    const QDate today = QDate::currentDate();
    // Offers days from 365 before today to 1825 after it.
    const std::optional<QDateTime> chosen = co_await picker(this, m_draft.when, today.addDays(-365), today.addDays(1825));
    if (!self || !chosen) co_return;
    // Rebuilt from hour and minute only, so seconds are dropped: 14:35:20 becomes 14:35:00, in
    // local time.
    m_draft.when = QDateTime(chosen->date(), QTime(chosen->time().hour(), chosen->time().minute()), Qt::LocalTime);
    redraw();
}

// Returns the answer FormDialog::saveTask() expects: no value closes the dialog, the empty text
// leaves it open silently. A refused or failed call is not caught here; the exception travels up
// to saveTask(), which shows its text.
QCoro::Task<std::optional<QString>> EventEditor::save()
{
    m_draft.title = m_title->text();
    m_draft.location = m_location->text();
    m_draft.attendees = m_attendees->text();
    m_draft.notes = m_notes->toPlainText();
    // A title of nothing but spaces counts as missing, and no request is sent. Trimming serves
    // this test only; the draft keeps the title as typed.
    if (m_draft.title.trimmed().isEmpty()) co_return QString();
    json::OrderedObject body = eventBody(m_draft);
    ApiClient *api = m_api;
    // The event given at construction decides: with one its id is updated, without one a new event
    // is created. No member is read after the wait, so the editor may go away during the request.
    if (m_event)
        co_await api->updateEvent(json::textForm(m_event->value(QLatin1String("id"))), std::move(body));
    else
        co_await api->createEvent(std::move(body));
    co_return std::nullopt;
}

// --- CalendarPage -----------------------------------------------------------------

CalendarPage::CalendarPage(AppContext context, std::function<void()> onClose, DateTimePicker picker, QWidget *parent)
    : PlanFrame(qv::tr(QStringLiteral("calendar")), std::move(onClose), parent),
      m_context(std::move(context)),
      m_picker(std::move(picker))
{
    setObjectName(QStringLiteral("calendar-page"));
    PageScaffold *s = scaffold();
    s->addChild(mutedLine(qv::tr(QStringLiteral("cal_subtitle")), nullptr, 13.5));
    auto *add = new AddRow(qv::tr(QStringLiteral("cal_add_event")));
    add->setObjectName(QStringLiteral("add-event"));
    s->addChild(add);
    addList(QStringLiteral("calendar-state"));
    // No event means a blank form, which edit() titles as a new event.
    connect(add, &QAbstractButton::clicked, this, [this] { edit(std::nullopt); });
    connect(refreshButton(), &QToolButton::clicked, this, &CalendarPage::reload);
    redraw();
    reload();
}

// Starts reading the events. m_events is replaced only once the whole answer is there, so a failed
// reading leaves the former events in place.
void CalendarPage::reload()
{
    ApiClient *api = m_context.api;
    QPointer<CalendarPage> self(this);
    readList(QStringLiteral("listing the events"), [api, self]() -> QCoro::Task<void> {
        QList<QJsonObject> events = co_await api->listEvents();
        if (self) self->m_events = std::move(events);
    });
}

QStringList CalendarPage::headings() const
{
    QStringList out;
    // The cast relies on redraw() giving this object name to labels only. The texts come back as
    // drawn, in upper case.
    for (QWidget *w : listItems(QStringLiteral("day-heading"))) out.append(static_cast<QLabel *>(w)->text());
    return out;
}

// Finds a row by the object name redraw() gave it: the id "7" is looked up as "event:7".
QWidget *CalendarPage::rowFor(const QString &id) const { return listItem(QStringLiteral("event:") + id); }

// Deletes one event, then reads the list again. The id is taken by value because the coroutine
// outlives the click that started it, and the reading may remove the row it came from.
QCoro::Task<void> CalendarPage::remove(QString id)
{
    QPointer<CalendarPage> self(this);
    ApiClient *api = m_context.api;
    // A failure goes to the reporting of uncaught errors; the row stays until a
    // reading after a confirmed delete.
    co_await api->deleteEvent(id);
    if (self) reload();
}

void CalendarPage::redraw()
{
    // A false answer from resetList() means there are no rows to draw now, so the day loop is
    // skipped.
    if (!resetList(qv::tr(QStringLiteral("cal_loading")), m_events.isEmpty(), qv::tr(QStringLiteral("cal_empty")))) return;
    QWidget *list = listArea();
    for (const CalendarDay &day : eventsByDay(m_events)) {
        auto *heading = new ThemedLabel(day.label.toUpper(), list, ThemedLabel::Tone::muted);
        heading->setObjectName(QStringLiteral("day-heading"));
        QFont f = pageFont(11, 700);
        f.setLetterSpacing(QFont::AbsoluteSpacing, 0.8);
        heading->setFont(f);
        heading->setContentsMargins(0, 14, 0, 4);
        addToList(heading);
        for (const QJsonObject &e : day.events) {
            // The same text form names the row and is sent with the delete, so rowFor() and
            // remove() agree on the id.
            const QString id = json::textForm(e.value(QLatin1String("id")));
            auto *row = new QWidget(list);
            row->setObjectName(QStringLiteral("event:") + id);
            auto *line = new QHBoxLayout(row);
            line->setContentsMargins(0, 8, 0, 8);
            line->setSpacing(8);
            const bool allDay = json::isTrue(e.value(QLatin1String("all_day")));
            auto *time = new ThemedLabel(allDay ? qv::tr(QStringLiteral("cal_all_day")) : eventTimeText(e.value(QLatin1String("start"))), row);
            time->setObjectName(QStringLiteral("event-time"));
            // One fixed width for the time column, so that the titles line up from row to row.
            time->setFixedWidth(52);
            time->setFont(pageFont(12.5, 600));
            line->addWidget(time, 0, Qt::AlignTop);
            auto *texts = new QVBoxLayout;
            texts->setSpacing(2);
            auto *title = new ElidedLine(row);
            title->setObjectName(QStringLiteral("event-title"));
            title->setFont(pageFont(14, 600));
            // toString() gives the empty text when the title is absent or not a string, and the
            // row is drawn without one.
            title->setFullText(e.value(QLatin1String("title")).toString());
            texts->addWidget(title);
            const QString meta = eventMetaLine(e);
            if (!meta.isEmpty()) {
                auto *metaLine = new ElidedLine(row, ThemedLabel::Tone::muted);
                metaLine->setObjectName(QStringLiteral("event-meta"));
                metaLine->setFont(pageFont(12.5));
                metaLine->setFullText(meta);
                texts->addWidget(metaLine);
            }
            line->addLayout(texts, 1);
            GlyphButton *editButton = rowButton(Glyph::edit, QStringLiteral("event-edit"), qv::tr(QStringLiteral("edit")), row);
            line->addWidget(editButton);
            GlyphButton *bin = rowButton(Glyph::bin, QStringLiteral("event-delete"), qv::tr(QStringLiteral("delete")), row);
            bin->setColour(toQColor(rgb(0xD32F2F)));
            line->addWidget(bin);
            // The event and the id are captured by value, since m_events may be replaced by a
            // later reading while the buttons still exist.
            connect(editButton, &QToolButton::clicked, this, [this, e] { edit(e); });
            connect(bin, &QToolButton::clicked, this, [this, id] { detach(remove(id), QStringLiteral("deleting an event")); });
            addRow(row);
        }
    }
}

// Opens the editor for an event, or for a new one when none is given. The builder holds its own
// copies of the event and the picker, and the second callback reads the list again only if the
// page still exists.
FormDialog *CalendarPage::edit(std::optional<QJsonObject> event)
{
    const QString title = qv::tr(event ? QStringLiteral("cal_edit_event") : QStringLiteral("cal_new_event"));
    ApiClient *api = m_context.api;
    DateTimePicker picker = m_picker;
    QPointer<CalendarPage> self(this);
    return openEditor(
        title, QStringLiteral("event-editor"), 440, 360,
        [api, event, picker](FormDialog *d) -> QWidget * { return new EventEditor(api, event, picker, d); },
        [self] {
            if (self) self->reload();
        });
}

}  // namespace qv

/*
 * Shows the appliance's scheduled tasks as a filterable list and edits one of them in a dialog.
 * The page keeps the last answer it read and rebuilds its rows from that copy on a redraw, while a
 * save or a completed menu action leads to a new read instead of a local change to the list. The
 * editor works on a draft: a chip click changes the draft, and the widgets are then redrawn from
 * it. Requests are coroutines, so code that touches a widget after an await first checks that the
 * widget still exists.
 */
#include "ui/shell/scheduled_page.h"

#include "core/api_client.h"
#include "core/detach.h"
#include "core/json_util.h"
#include "i18n/tr.h"
#include "present/plan_times.h"
#include "ui/shell/form_dialog.h"
#include "ui/run/wrap_layout.h"
#include "ui/shell/page_scaffold.h"
#include "ui/widgets/line_icons.h"
#include "ui/widgets/qv_theme.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStyleOptionMenuItem>
#include <QVBoxLayout>

namespace qv {

namespace {

// A row's menu, whose destructive entries are written in red.
class RowMenu : public QMenu {
public:
    // Name of the dynamic property that marks an entry red; openMenu() sets it on the delete
    // action and initStyleOption() reads it for each entry drawn.
    static constexpr const char *kDestructive = "destructive";
    using QMenu::QMenu;

protected:
    // The base call comes first because it fills in the option, palette included; the red has to
    // be put over that. An action without the property gives an invalid variant, which reads as
    // false and keeps the normal colours. HighlightedText is among the roles so that the entry
    // stays red under the pointer.
    void initStyleOption(QStyleOptionMenuItem *option, const QAction *action) const override
    {
        QMenu::initStyleOption(option, action);
        if (!action->property(kDestructive).toBool()) return;
        const QColor red = toQColor(rgb(0xD32F2F));
        for (QPalette::ColorRole role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText, QPalette::HighlightedText})
            option->palette.setColor(role, red);
    }
};

// Installs a margin-free row layout on the parent. Callers that want space around the row set the
// margins again afterwards, as the filter row and the strict note do.
QHBoxLayout *flowRow(QWidget *parent)
{
    auto *row = new QHBoxLayout(parent);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    return row;
}

}  // namespace

// --- TaskEditor ------------------------------------------------------------------

TaskEditor::TaskEditor(ApiClient *api, std::optional<QJsonObject> task, DateTimePicker picker, FormDialog *dialog)
    : QWidget(dialog), m_api(api), m_task(std::move(task)), m_picker(std::move(picker)), m_dialog(dialog)
{
    // The draft has to be filled before the widgets are built, since the fields below take their
    // first text from it.
    m_draft = draftFromTask(m_task);
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(10);
    m_prompt = new QPlainTextEdit(m_draft.prompt, this);
    m_prompt->setObjectName(QStringLiteral("task-prompt"));
    m_prompt->setPlaceholderText(qv::tr(QStringLiteral("sch_prompt_hint")));
    m_prompt->setFixedHeight(84);
    // Tab would otherwise be typed into the task text instead of moving on to the name field.
    m_prompt->setTabChangesFocus(true);
    col->addWidget(m_prompt);
    m_name = new QLineEdit(m_draft.name, this);
    m_name->setObjectName(QStringLiteral("task-name"));
    m_name->setPlaceholderText(qv::tr(QStringLiteral("sch_name_hint")));
    col->addWidget(m_name);
    col->addWidget(chipRow(QStringLiteral("repeat"), scheduleRepeats(), QStringLiteral("sch_repeat_")));

    m_monitoring = new QWidget(this);
    auto *mon = flowRow(m_monitoring);
    mon->addWidget(new ThemedLabel(qv::tr(QStringLiteral("sch_check_every")), m_monitoring));
    m_hours = new QLineEdit(QString::number(m_draft.everyHours), m_monitoring);
    m_hours->setObjectName(QStringLiteral("task-hours"));
    m_hours->setFixedWidth(70);
    mon->addWidget(m_hours);
    mon->addWidget(new ThemedLabel(qv::tr(QStringLiteral("sch_hours")), m_monitoring));
    mon->addStretch(1);
    col->addWidget(m_monitoring);

    m_once = new QWidget(this);
    auto *once = flowRow(m_once);
    once->addWidget(new ThemedLabel(qv::tr(QStringLiteral("sch_run_at")), m_once));
    m_atButton = new QPushButton(m_once);
    m_atButton->setObjectName(QStringLiteral("task-at"));
    m_atButton->setFlat(true);
    // A push button in a dialog is an auto-default button unless told otherwise, and Enter in a
    // line edit could then press it and open the picker.
    m_atButton->setAutoDefault(false);
    m_atButton->setCursor(Qt::PointingHandCursor);
    once->addWidget(m_atButton);
    once->addStretch(1);
    col->addWidget(m_once);

    m_times = chipRow(QStringLiteral("time"), scheduleTimes(), QStringLiteral("sch_time_"));
    col->addWidget(m_times);
    m_days = chipRow(QStringLiteral("day"), scheduleWeekdays(), QStringLiteral("sch_day_"));
    col->addWidget(m_days);
    col->addWidget(mutedLine(qv::tr(QStringLiteral("sch_allowed_to")), this));
    col->addWidget(chipRow(QStringLiteral("class"), taskActionClasses(), QStringLiteral("sch_class_")));

    // Connected after the field got its first text, so building the editor does not write to the
    // draft. The hours go into the draft as they are typed; the prompt and the name are read only
    // in save().
    connect(m_hours, &QLineEdit::textChanged, this, [this](const QString &text) { m_draft.everyHours = hoursFromField(text); });
    connect(m_atButton, &QPushButton::clicked, this, &TaskEditor::pickAt);
    QPointer<TaskEditor> self(this);
    // The dialog holds this step, so it captures a guarded pointer instead of the editor itself.
    // The result is a problem to report, or nothing when the task was saved; an editor that is
    // gone yields an empty text, which is still not a success.
    dialog->setSaveStep([self]() -> QCoro::Task<std::optional<QString>> {
        if (!self) co_return QString();
        co_return co_await self->save();
    });
    redraw();
    // The first typing goes to the task text.
    setFocusProxy(m_prompt);
}

// Builds one group of chips and registers each under "group:value", the key that chip() and
// redraw() use. The label's translation key is the prefix joined to the value. A click changes the
// draft and leaves the chip's look to redraw(): repeat, time and class hold one value, so the new
// one replaces the old, while days are a set in which the clicked day is toggled. The last branch
// takes "class", so a new group needs its own branch before it.
QWidget *TaskEditor::chipRow(const QString &group, const QStringList &values, const QString &prefix)
{
    auto *holder = new QWidget(this);
    // Chips that do not fit go on to the next line.
    auto *row = new WrapLayout(holder, 6, 6);
    row->setContentsMargins(0, 0, 0, 0);
    for (const QString &value : values) {
        auto *chip = new Chip(qv::tr(prefix + value), holder);
        chip->setObjectName(group + QLatin1Char(':') + value);
        m_chips.insert(group + QLatin1Char(':') + value, chip);
        row->addWidget(chip);
        connect(chip, &QAbstractButton::clicked, this, [this, group, value] {
            if (group == QLatin1String("repeat")) {
                m_draft.repeat = value;
            } else if (group == QLatin1String("time")) {
                m_draft.time = value;
            } else if (group == QLatin1String("day")) {
                m_draft.days = toggledDay(m_draft.days, value);
            } else {
                m_draft.actionClass = value;
            }
            redraw();
        });
    }
    return holder;
}

Chip *TaskEditor::chip(const QString &group, const QString &value) const { return m_chips.value(group + QLatin1Char(':') + value); }

// Brings chips and sections in line with the draft. The repeat decides the sections: "monitoring"
// shows the hours, "once" the date button, "weekly" the times and the days, and another repeat the
// times alone.
void TaskEditor::redraw()
{
    for (auto it = m_chips.cbegin(); it != m_chips.cend(); ++it) {
        const QString group = it.key().section(QLatin1Char(':'), 0, 0);
        // Takes everything after the first colon, so a value may contain colons itself: a key
        // "time:08:00" would split into "time" and "08:00".
        const QString value = it.key().section(QLatin1Char(':'), 1);
        bool on = false;
        if (group == QLatin1String("repeat")) on = m_draft.repeat == value;
        if (group == QLatin1String("time")) on = m_draft.time == value;
        if (group == QLatin1String("day")) on = m_draft.days.contains(value);
        if (group == QLatin1String("class")) on = m_draft.actionClass == value;
        it.value()->setSelected(on);
    }
    const QString &r = m_draft.repeat;
    // Read before the visibility is changed below, as it tells whether the hours are just coming
    // into view. isHidden() asks about this widget's own state; isVisible() would also be false
    // while the dialog is not yet open.
    const bool hoursShown = !m_monitoring->isHidden();
    m_monitoring->setVisible(r == QLatin1String("monitoring"));
    m_once->setVisible(r == QLatin1String("once"));
    m_times->setVisible(r != QLatin1String("monitoring") && r != QLatin1String("once"));
    m_days->setVisible(r == QLatin1String("weekly"));
    // The field shows what was typed; it is written again only when it comes back into view.
    if (r == QLatin1String("monitoring") && !hoursShown) {
        // Without the blocker, setText() would send textChanged and write the field's text back
        // into the draft during a redraw.
        const QSignalBlocker block(m_hours);
        m_hours->setText(QString::number(m_draft.everyHours));
    }
    m_atButton->setText(m_draft.at ? onceButtonText(*m_draft.at) : qv::tr(QStringLiteral("sch_pick_time")));
}

// A signal cannot await a coroutine, so the task is started detached, with a name for the work.
void TaskEditor::pickAt() { detach(pickAtTask(), QStringLiteral("picking a time")); }

QCoro::Task<void> TaskEditor::pickAtTask()
{
    QPointer<TaskEditor> self(this);
    // Copied into the coroutine's frame, so the picker outlives the editor if that is destroyed
    // while the dialogs are open.
    DateTimePicker picker = m_picker;
    if (!picker) co_return;
    const QDateTime now = QDateTime::currentDateTime();
    // Starts from the time already chosen, else one hour from now: at 14:20 the picker opens on
    // 15:20. The last day offered is 1 January five years ahead, so a pick made during 2030 can
    // reach 1 January 2035.
    const QDateTime initial = m_draft.at.value_or(now.addSecs(3600));
    const std::optional<QDateTime> chosen =
        co_await picker(this, initial, now.date(), QDate(now.date().year() + 5, 1, 1));
    // The editor is tested first: the dialogs can outlast it. A cancelled pick leaves the earlier
    // time in the draft.
    if (!self || !chosen) co_return;
    // Cuts the time to the whole minute, so 15:20:45 is kept as 15:20:00 local time.
    m_draft.at = QDateTime(chosen->date(), QTime(chosen->time().hour(), chosen->time().minute()), Qt::LocalTime);
    redraw();
}

// Completes the draft from the text fields, checks it, then sends it. Returns nothing on success,
// otherwise the text to report: the translated problem, an empty text when the check names none,
// or the appliance's refusal. A request that throws is not caught here, so the exception passes to
// whoever awaits the step.
QCoro::Task<std::optional<QString>> TaskEditor::save()
{
    QPointer<TaskEditor> self(this);
    m_draft.prompt = m_prompt->toPlainText();
    m_draft.name = m_name->text();
    if (const auto problem = taskSaveProblem(m_draft)) co_return problem->isEmpty() ? QString() : qv::tr(*problem);
    json::OrderedObject body = taskBody(m_draft);
    ApiClient *api = m_api;
    ScheduledOutcome outcome;
    // A task given to the constructor is updated under its id; without one a new task is created.
    // What the request needs is taken before the await, and the lines after it use locals alone,
    // so they do not depend on the editor still being there.
    if (m_task)
        outcome = co_await api->updateScheduled(json::textForm(m_task->value(QLatin1String("id"))), std::move(body));
    else
        outcome = co_await api->createScheduled(std::move(body));
    if (outcome.refused) co_return *outcome.refused;
    co_return std::nullopt;
}

// --- ScheduledPage ----------------------------------------------------------------

ScheduledPage::ScheduledPage(AppContext context, std::function<void()> onClose, DateTimePicker picker, QWidget *parent)
    : PlanFrame(qv::tr(QStringLiteral("scheduled")), std::move(onClose), parent),
      m_context(std::move(context)),
      m_picker(std::move(picker))
{
    setObjectName(QStringLiteral("scheduled-page"));
    PageScaffold *s = scaffold();
    s->addChild(mutedLine(qv::tr(QStringLiteral("sch_subtitle")), nullptr, 13.5));
    auto *filters = new QWidget;
    auto *row = flowRow(filters);
    row->setContentsMargins(0, 12, 0, 8);
    m_activeChip = new Chip(qv::tr(QStringLiteral("sch_filter_active")), filters);
    m_activeChip->setObjectName(QStringLiteral("filter-active"));
    m_allChip = new Chip(qv::tr(QStringLiteral("sch_filter_all")), filters);
    m_allChip->setObjectName(QStringLiteral("filter-all"));
    row->addWidget(m_activeChip);
    row->addWidget(m_allChip);
    row->addStretch(1);
    s->addChild(filters);
    auto *add = new AddRow(qv::tr(QStringLiteral("sch_add_task")));
    add->setObjectName(QStringLiteral("add-task"));
    s->addChild(add);
    // The list goes below what the scaffold holds at this moment, so this call must stay between
    // the add row and the strict note.
    addList(QStringLiteral("scheduled-state"));
    m_strict = new QWidget;
    m_strict->setObjectName(QStringLiteral("strict-note"));
    auto *strict = flowRow(m_strict);
    strict->setContentsMargins(0, 16, 0, 0);
    strict->addWidget(new GlyphView(Glyph::shield, 16, {}, m_strict), 0, Qt::AlignTop);
    strict->addWidget(mutedLine(qv::tr(QStringLiteral("sch_strict_note")), m_strict), 1);
    s->addChild(m_strict);

    connect(m_activeChip, &QAbstractButton::clicked, this, [this] { setActiveOnly(true); });
    connect(m_allChip, &QAbstractButton::clicked, this, [this] { setActiveOnly(false); });
    connect(add, &QAbstractButton::clicked, this, [this] { edit(std::nullopt); });
    connect(refreshButton(), &QToolButton::clicked, this, &ScheduledPage::reload);
    // Comes last because redraw() uses the chips, the list and the strict note made above. The
    // frame starts out as loading, so this first draw shows the loading line until reload() has an
    // answer.
    redraw();
    reload();
}

// Replaces the kept tasks and mode once the whole answer was understood, so a failed read leaves
// the earlier ones in place. The function reads its captures after the await and must therefore be
// kept alive until the task ends.
void ScheduledPage::reload()
{
    ApiClient *api = m_context.api;
    QPointer<ScheduledPage> self(this);
    readList(QStringLiteral("listing the scheduled tasks"), [api, self]() -> QCoro::Task<void> {
        const QJsonObject answer = co_await api->listScheduled();
        if (!self) co_return;
        const std::optional<ScheduledList> list = readScheduledList(answer);
        // Thrown so that a malformed answer takes the same path as a failed request and is shown
        // in the state line.
        if (!list) throw json::JsonTypeError("\"tasks\" is not a list");
        self->m_tasks = list->tasks;
        self->m_sovereigntyMode = list->sovereigntyMode;
    });
}

// Filters the tasks already held, without a new request.
void ScheduledPage::setActiveOnly(bool activeOnly)
{
    m_activeOnly = activeOnly;
    redraw();
}

QList<QWidget *> ScheduledPage::rows() const { return listItems(QStringLiteral("task:")); }

// Finds rows that are drawn; a task hidden by the filter has none.
QWidget *ScheduledPage::rowFor(const QString &id) const { return listItem(QStringLiteral("task:") + id); }

bool ScheduledPage::strictNoteShown() const { return !m_strict->isHidden(); }

// Rebuilds the rows from the kept tasks, so pointers to row widgets must not be held across a
// redraw. Chips and the strict note are set before the early return, which keeps them right while
// the list is loading, failed or empty.
void ScheduledPage::redraw()
{
    m_activeChip->setSelected(m_activeOnly);
    m_allChip->setSelected(!m_activeOnly);
    m_strict->setVisible(m_sovereigntyMode == QLatin1String("strict"));
    const QList<QJsonObject> visible = visibleTasks(m_tasks, m_activeOnly);
    if (!resetList(qv::tr(QStringLiteral("sch_loading")), visible.isEmpty(), qv::tr(QStringLiteral("sch_empty")))) return;
    QWidget *list = listArea();
    // Taken once, so the next runs in one drawing are worded against the same moment.
    const QDateTime now = QDateTime::currentDateTime();
    for (const QJsonObject &task : visible) {
        const QString id = json::textForm(task.value(QLatin1String("id")));
        auto *row = new QWidget(list);
        row->setObjectName(QStringLiteral("task:") + id);
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(4, 10, 0, 10);
        line->setSpacing(10);
        auto *icon = new GlyphView(isMonitoring(task) ? Glyph::eye : Glyph::clock, 18, {}, row);
        icon->setObjectName(QStringLiteral("task-icon"));
        line->addWidget(icon, 0, Qt::AlignVCenter);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        // A missing name or one that is not a string reads as empty here, and a name of blanks is
        // trimmed away below; both get the untitled text in the muted tone.
        const QString taskName = task.value(QLatin1String("name")).toString();
        // A task saved without a name still has a title line to tell it by.
        auto *name = new ElidedLine(row, taskName.trimmed().isEmpty() ? ThemedLabel::Tone::muted : ThemedLabel::Tone::text);
        name->setObjectName(QStringLiteral("task-name"));
        name->setFont(pageFont(14, 600));
        name->setFullText(taskName.trimmed().isEmpty() ? qv::tr(QStringLiteral("sch_untitled")) : taskName);
        texts->addWidget(name);
        auto *sub = new QHBoxLayout;
        sub->setSpacing(0);
        const bool enabled = json::isTrue(task.value(QLatin1String("enabled")));
        auto *when = new ElidedLine(row, ThemedLabel::Tone::muted);
        when->setObjectName(QStringLiteral("task-when"));
        when->setFont(pageFont(12.5));
        when->setFullText(repeatWord(task) + QStringLiteral(" · ") +
                          (enabled ? whenNext(task.value(QLatin1String("next_run")), now) : qv::tr(QStringLiteral("sch_paused"))));
        // The mark goes on right after the line; the line gives way (with an
        // ellipsis) only when the row is too narrow for both.
        sub->addWidget(when, 0);
        if (const auto mark = lastRunMark(task)) {
            auto *sep = new ThemedLabel(QStringLiteral(" · "), row, ThemedLabel::Tone::muted);
            sep->setFont(pageFont(12.5));
            sub->addWidget(sep);
            auto *label = new ThemedLabel(qv::tr(*mark), row, ThemedLabel::Tone::fixed);
            label->setObjectName(QStringLiteral("task-mark"));
            label->setFixedColour(toQColor(rgb(0xD32F2F)));
            label->setFont(pageFont(12.5, 600));
            // Qt shows a tooltip that looks like HTML as rich text, so angle brackets in the error
            // are escaped.
            label->setToolTip(task.value(QLatin1String("last_error")).toString().toHtmlEscaped());
            sub->addWidget(label);
        }
        sub->addStretch(1);
        texts->addLayout(sub);
        line->addLayout(texts, 1);
        GlyphButton *editButton = rowButton(Glyph::edit, QStringLiteral("task-edit"), qv::tr(QStringLiteral("edit")), row);
        line->addWidget(editButton);
        GlyphButton *more = rowButton(Glyph::dots, QStringLiteral("task-more"), qv::tr(QStringLiteral("sch_more")), row);
        line->addWidget(more);
        // The editor gets the task as it was when the row was drawn; the menu gets the id and
        // looks the task up again.
        connect(editButton, &QToolButton::clicked, this, [this, task] { edit(task); });
        connect(more, &QToolButton::clicked, this, [this, id] { openMenu(id); });
        addRow(row);
    }
}

// Opens the menu of one task without waiting for a choice. Returns null when the id is not in the
// kept list; otherwise the pointer is good only until the menu closes, as it deletes itself then.
QMenu *ScheduledPage::openMenu(const QString &id)
{
    const auto it = std::find_if(m_tasks.cbegin(), m_tasks.cend(), [&id](const QJsonObject &t) {
        return json::textForm(t.value(QLatin1String("id"))) == id;
    });
    if (it == m_tasks.cend()) return nullptr;
    // A copy, because a reload can replace the list while the menu is open.
    const QJsonObject task = *it;
    auto *menu = new RowMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const bool enabled = json::isTrue(task.value(QLatin1String("enabled")));
    const QList<QPair<QString, QString>> entries{
        {qv::tr(QStringLiteral("sch_run_now")), QStringLiteral("run")},
        {qv::tr(enabled ? QStringLiteral("sch_pause") : QStringLiteral("sch_resume")), QStringLiteral("toggle")},
        {qv::tr(QStringLiteral("delete")), QStringLiteral("delete")}};
    QPointer<ScheduledPage> self(this);
    for (const auto &[label, action] : entries) {
        QAction *a = menu->addAction(label);
        // These words are what act() compares against; a new entry needs a branch there too.
        a->setData(action);
        if (action == QLatin1String("delete")) a->setProperty(RowMenu::kDestructive, true);
        const QString chosen = action;
        connect(a, &QAction::triggered, this, [self, task, chosen] {
            if (self) detach(self->act(task, chosen), QStringLiteral("a scheduled task's action"));
        });
    }
    QWidget *row = rowFor(id);
    // The menu opens under the row's button, or under the page when the filter hides the row.
    QWidget *anchor = row ? row->findChild<QWidget *>(QStringLiteral("task-more")) : this;
    menu->popup(anchor->mapToGlobal(QPoint(0, anchor->height())));
    return menu;
}

// Takes the task and the action by value, since the coroutine goes on after the menu that started
// it is gone. A refused run shows its reason and stops, having changed nothing to read again; a
// request that throws shows a notice and still reloads.
QCoro::Task<void> ScheduledPage::act(QJsonObject task, QString action)
{
    QPointer<ScheduledPage> self(this);
    const QString queued = qv::tr(QStringLiteral("sch_queued"));
    const QString id = json::textForm(task.value(QLatin1String("id")));
    ApiClient *api = m_context.api;
    try {
        if (action == QLatin1String("run")) {
            const std::optional<QString> refused = co_await api->runScheduledNow(id);
            if (!self) co_return;
            if (refused) {
                showNotice(*refused);
                co_return;
            }
            showNotice(queued);
        } else if (action == QLatin1String("toggle")) {
            const bool enabled = json::isTrue(task.value(QLatin1String("enabled")));
            json::OrderedObject change;
            // Sends the opposite of the state the menu was built from: an enabled task gets
            // "enabled" set to false, in a body with no other field.
            change.insert(QStringLiteral("enabled"), !enabled);
            co_await api->updateScheduled(id, std::move(change));
        } else if (action == QLatin1String("delete")) {
            co_await api->deleteScheduled(id);
        }
    } catch (...) {
        if (!self) co_return;
        showNotice(failureTextForm(std::current_exception()));
    }
    // Reads the list again, so the rows show what the appliance holds after the action.
    if (self) reload();
}

// Without a task the dialog is titled as a new one and the editor creates it on saving. The
// callbacks capture copies and a guarded pointer, so a dialog closing after the page is gone does
// not reach into it.
FormDialog *ScheduledPage::edit(std::optional<QJsonObject> task)
{
    const QString title = qv::tr(task ? QStringLiteral("sch_edit_task") : QStringLiteral("sch_new_task"));
    ApiClient *api = m_context.api;
    DateTimePicker picker = m_picker;
    QPointer<ScheduledPage> self(this);
    FormDialog *dialog = openEditor(
        title, QStringLiteral("task-editor"), 460, 380,
        [api, task, picker](FormDialog *d) -> QWidget * { return new TaskEditor(api, task, picker, d); },
        [self] {
            if (self) self->reload();
        });
    dialog->setErrorTint(true);
    return dialog;
}

}  // namespace qv

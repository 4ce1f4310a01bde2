/*
 * Provides the controls shared by pages that list plans: chips, add rows, a day-then-time picker
 * and PlanFrame, the page around the list. A read runs as a detached coroutine that records
 * loading or failure in the frame and calls redraw() before and after. resetList() clears the old
 * rows, shows either the state line or the list, and tells its caller whether to fill in rows with
 * addToList() or addRow(). addList() has to come before all of this, because it creates the state
 * line and the row layout. The coroutines hold widgets through QPointer, since these can be
 * destroyed while a task is suspended.
 */
#include "ui/shell/plan_controls.h"

#include "core/detach.h"
#include "i18n/tr.h"
#include "ui/shell/form_dialog.h"
#include "ui/shell/page_scaffold.h"
#include "ui/shell/shell_dialogs.h"
#include "ui/shell/users_page.h"
#include "ui/widgets/line_icons.h"
#include "ui/widgets/qv_theme.h"

#include <QCalendarWidget>
#include <QPainter>
#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QTimeEdit>
#include <QVBoxLayout>

namespace qv {

Chip::Chip(const QString &label, QWidget *parent) : QAbstractButton(parent)
{
    setText(label);
    setCursor(Qt::PointingHandCursor);
    setFont(pageFont(11.5, 500));
    connect(&AppTheme::instance(), &AppTheme::changed, this, qOverload<>(&QWidget::update));
}

void Chip::setSelected(bool selected)
{
    m_selected = selected;
    update();
}

// Leaves 13 px on either side of the label: a text 40 px wide makes a chip of 66 by 28. The
// outline is then 27 px high, so its corner radius of 13.5 gives fully round ends.
QSize Chip::sizeHint() const { return {fontMetrics().horizontalAdvance(text()) + 26, 28}; }

void Chip::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const ThemeColors &t = AppTheme::colors();
    p.setPen(QPen(m_selected ? toQColor(t.primary) : toQColor(t.qv.border), 1));
    p.setBrush(Qt::NoBrush);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    p.setPen(m_selected ? toQColor(t.text) : toQColor(t.qv.muted));
    p.drawText(rect(), Qt::AlignCenter, text());
}

AddRow::AddRow(const QString &label, QWidget *parent) : QAbstractButton(parent)
{
    setText(label);
    setCursor(Qt::PointingHandCursor);
    setFixedHeight(44);
    connect(&AppTheme::instance(), &AppTheme::changed, this, qOverload<>(&QWidget::update));
}

void AddRow::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const ThemeColors &t = AppTheme::colors();
    if (underMouse()) {
        p.setPen(Qt::NoPen);
        p.setBrush(toQColor(t.qv.fill));
        p.drawRoundedRect(QRectF(rect()), 8, 8);
    }
    // visualRect() mirrors the box in a right-to-left window: in a row 300 px wide the icon starts
    // at 10, or at 272 when mirrored.
    const QRect icon = QStyle::visualRect(layoutDirection(), rect(), QRect(10, (height() - 18) / 2, 18, 18));
    paintGlyph(p, Glyph::plus, icon, toQColor(t.primary));
    p.setPen(toQColor(t.primary));
    p.setFont(pageFont(13.5, 600));
    // The label starts 10 px after the icon (10 + 18 + 10) and stops 8 px before the far edge. The
    // box is already mirrored, so the side is chosen by hand below and marked absolute to keep the
    // painter from mirroring it again.
    const QRect label = QStyle::visualRect(layoutDirection(), rect(), QRect(38, 0, width() - 46, height()));
    p.drawText(label, Qt::AlignVCenter | Qt::AlignAbsolute | (layoutDirection() == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft),
               text());
}

GlyphButton *rowButton(Glyph glyph, const QString &name, const QString &toolTip, QWidget *row)
{
    auto *button = new GlyphButton(glyph, 18, row);
    button->setObjectName(name);
    button->setToolTip(toolTip);
    return button;
}

namespace {

// A small dialog around one picking widget, with Cancel and OK.
QDialog *pickerDialog(QWidget *parent, QWidget *(*make)(QDialog *))
{
    auto *d = new QDialog(parent);
    d->setObjectName(QStringLiteral("picker"));
    auto *layout = new QVBoxLayout(d);
    layout->addWidget(make(d));
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    auto *cancel = new QPushButton(qv::tr(QStringLiteral("cancel")), d);
    cancel->setObjectName(QStringLiteral("dialog-cancel"));
    auto *ok = new QPushButton(qv::tr(QStringLiteral("ok")), d);
    ok->setObjectName(QStringLiteral("dialog-confirm"));
    for (QPushButton *b : {cancel, ok}) {
        // Push buttons in a dialog are auto-default otherwise, and the focused one could then take
        // Enter in place of OK.
        b->setAutoDefault(false);
        row->addWidget(b);
    }
    // Enter in the picking widget (a time typed in) chooses it, as OK does.
    ok->setDefault(true);
    layout->addLayout(row);
    QObject::connect(cancel, &QPushButton::clicked, d, &QDialog::reject);
    QObject::connect(ok, &QPushButton::clicked, d, &QDialog::accept);
    return d;
}

QCoro::Task<std::optional<QDate>> pickDay(QWidget *parent, QDate initial, QDate first, QDate last)
{
    // The dialog belongs to parent and may be deleted with it during the wait. The pointer is then
    // null, and the result counts as no choice.
    QPointer<QDialog> d = pickerDialog(parent, [](QDialog *owner) -> QWidget * { return new QCalendarWidget(owner); });
    auto *calendar = d->findChild<QCalendarWidget *>();
    calendar->setMinimumDate(first);
    calendar->setMaximumDate(last);
    calendar->setSelectedDate(initial);
    // A double click or Enter on a day chooses it.
    QObject::connect(calendar, &QCalendarWidget::activated, d, &QDialog::accept);
    const int result = co_await runDialog(d);
    std::optional<QDate> day;
    if (d && result == QDialog::Accepted) day = calendar->selectedDate();
    // The selection has been copied by now. deleteLater() leaves the dialog alive until control is
    // back in the event loop, in case this resumes from one of its own signals.
    if (d) d->deleteLater();
    co_return day;
}

QCoro::Task<std::optional<QTime>> pickTime(QWidget *parent, QTime initial)
{
    QPointer<QDialog> d = pickerDialog(parent, [](QDialog *owner) -> QWidget * { return new QTimeEdit(owner); });
    auto *time = d->findChild<QTimeEdit *>();
    time->setDisplayFormat(QStringLiteral("HH:mm"));
    time->setTime(QTime(initial.hour(), initial.minute()));
    time->setFocus();
    const int result = co_await runDialog(d);
    std::optional<QTime> chosen;
    // Built from hour and minute alone, as the initial value is above, so seconds never slip in:
    // 14:35:42 goes in as 14:35 and comes back as 14:35:00.
    if (d && result == QDialog::Accepted) chosen = QTime(time->time().hour(), time->time().minute());
    if (d) d->deleteLater();
    co_return chosen;
}

// Asks for the day, then the time. Cancelling the first dialog skips the second, and cancelling
// either returns nothing, so a half-made choice is not reported.
QCoro::Task<std::optional<QDateTime>> pickWithWidgets(QWidget *parent, QDateTime initial, QDate first, QDate last)
{
    // The parent may go away while the day is being picked, and the second dialog needs it alive.
    QPointer<QWidget> owner(parent);
    const std::optional<QDate> day = co_await pickDay(parent, initial.date(), first, last);
    if (!day || !owner) co_return std::nullopt;
    const std::optional<QTime> time = co_await pickTime(owner, initial.time());
    if (!time) co_return std::nullopt;
    co_return QDateTime(*day, *time, Qt::LocalTime);
}

}  // namespace

DateTimePicker widgetDateTimePicker()
{
    return [](QWidget *parent, QDateTime initial, QDate first, QDate last) {
        // The lambda captures nothing and is no coroutine itself. The arguments are copied into
        // the task it starts, so the returned function need not outlive a running pick.
        return pickWithWidgets(parent, initial, first, last);
    };
}

PlanFrame::PlanFrame(const QString &title, std::function<void()> onClose, QWidget *parent) : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_scaffold = new PageScaffold(title, std::move(onClose), this, 720);
    layout->addWidget(m_scaffold);
    // Made without a parent; addAction() puts it in the header's layout, which makes it the
    // header's child.
    m_refresh = new GlyphButton(Glyph::refresh, 20);
    m_refresh->setObjectName(QStringLiteral("page-refresh"));
    m_refresh->setToolTip(qv::tr(QStringLiteral("refresh")));
    m_scaffold->header()->addAction(m_refresh);
    m_notice = new PageNotice(this);
}

// Opens the editor without blocking and returns while it is still on screen. The dialog deletes
// itself on closing, so a caller must not keep the pointer past that. The saved callback may be
// empty, and it runs only when the dialog is accepted.
FormDialog *PlanFrame::openEditor(const QString &title, const QString &name, int width, int minHeight,
                                  const std::function<QWidget *(FormDialog *)> &make, std::function<void()> saved)
{
    auto *dialog = new FormDialog(title, qv::tr(QStringLiteral("save")), this);
    dialog->setObjectName(name);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFixedWidth(width);
    auto *scroll = new QScrollArea(dialog);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setMinimumHeight(minHeight);
    QWidget *editor = make(dialog);
    scroll->setWidget(editor);
    dialog->content()->addWidget(scroll);
    QPointer<PlanFrame> self(this);
    connect(dialog, &QDialog::finished, this, [self, saved = std::move(saved)](int result) {
        if (self && result == QDialog::Accepted && saved) saved();
    });
    dialog->open();
    // Set once the editor sits in its scroll area (moving it there drops the focus).
    editor->setFocus();
    return dialog;
}

void PlanFrame::showNotice(const QString &text)
{
    // The list keeps the texts in the order shown, while the widget holds just the latest.
    m_notices.append(text);
    m_notice->show(text);
}

void PlanFrame::addList(const QString &stateName)
{
    m_state = new ThemedLabel(QString(), nullptr, ThemedLabel::Tone::muted);
    m_state->setObjectName(stateName);
    m_state->setWordWrap(true);
    m_state->setContentsMargins(0, 12, 0, 12);
    m_scaffold->addChild(m_state);
    // The list and the state line sit one below the other in the column; resetList() keeps exactly
    // one of them visible.
    m_list = new QWidget;
    m_rows = new QVBoxLayout(m_list);
    m_rows->setContentsMargins(0, 0, 0, 0);
    m_rows->setSpacing(0);
    m_scaffold->addChild(m_list);
}

QString PlanFrame::stateLine() const { return m_state->isHidden() ? QString() : m_state->text(); }

void PlanFrame::readList(const QString &what, std::function<QCoro::Task<void>()> read)
{
    detach(readTask(std::move(read)), what);
}

// Takes the function by value, so it and whatever it captured stay in this coroutine's frame while
// the read is suspended.
QCoro::Task<void> PlanFrame::readTask(std::function<QCoro::Task<void>()> read)
{
    QPointer<PlanFrame> self(this);
    m_loading = true;
    // The old failure is dropped before the first redraw(), so a retry starts from the loading
    // line.
    m_error.reset();
    redraw();
    try {
        co_await read();
        if (!self) co_return;
    } catch (...) {
        // After the wait the frame may be gone, so this check must come before any member is
        // touched, on the failure path as well.
        if (!self) co_return;
        m_error = failureTextForm(std::current_exception());
    }
    m_loading = false;
    redraw();
}

// Loading wins over an error, and an error over an empty list: while a first read runs, the
// loading text shows even though there are no rows yet. Returns true only when none of the three
// applies and the caller should add its rows.
bool PlanFrame::resetList(const QString &loadingText, bool empty, const QString &emptyText)
{
    while (QLayoutItem *item = m_rows->takeAt(0)) {
        // A redraw may start from a click inside one of these rows, so the widgets outlive the
        // current event. The layout items go at once, since takeAt() hands them over.
        if (QWidget *w = item->widget()) w->deleteLater();
        delete item;
    }
    if (m_loading) {
        m_state->setTone(ThemedLabel::Tone::muted);
        // Undoes the centring that an earlier empty state may have left on the shared label.
        m_state->setAlignment(Qt::AlignLeading);
        m_state->setText(loadingText);
    } else if (m_error) {
        m_state->setFixedColour(toQColor(rgb(0xD32F2F)));
        m_state->setAlignment(Qt::AlignLeading);
        m_state->setText(*m_error);
    } else if (empty) {
        m_state->setTone(ThemedLabel::Tone::muted);
        m_state->setAlignment(Qt::AlignCenter);
        m_state->setText(emptyText);
    }
    const bool showRows = !m_loading && !m_error && !empty;
    m_state->setVisible(!showRows);
    m_list->setVisible(showRows);
    return showRows;
}

void PlanFrame::addToList(QWidget *item) { m_rows->addWidget(item); }

void PlanFrame::addRow(QWidget *row)
{
    m_rows->addWidget(row);
    // The separator is a layout item of its own, so three rows added here take up six places.
    m_rows->addWidget(new HairLine(m_list));
}

// Reads the layout, so rows awaiting deletion no longer count. Separators have no object name and
// drop out, except with an empty prefix, which matches them too.
QList<QWidget *> PlanFrame::listItems(const QString &namePrefix) const
{
    QList<QWidget *> out;
    for (int i = 0; i < m_rows->count(); ++i)
        if (QWidget *w = m_rows->itemAt(i)->widget(); w && w->objectName().startsWith(namePrefix)) out.append(w);
    return out;
}

// Compares the whole name and returns the first match in layout order, or null when there is none.
QWidget *PlanFrame::listItem(const QString &name) const
{
    for (int i = 0; i < m_rows->count(); ++i)
        if (QWidget *w = m_rows->itemAt(i)->widget(); w && w->objectName() == name) return w;
    return nullptr;
}

}  // namespace qv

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
    const QRect icon = QStyle::visualRect(layoutDirection(), rect(), QRect(10, (height() - 18) / 2, 18, 18));
    paintGlyph(p, Glyph::plus, icon, toQColor(t.primary));
    p.setPen(toQColor(t.primary));
    p.setFont(pageFont(13.5, 600));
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

QCoro::Task<std::optional<QDateTime>> pickWithWidgets(QWidget *parent, QDateTime initial, QDate first, QDate last)
{
    QPointer<QDialog> d = new QDialog(parent);
    auto *layout = new QVBoxLayout(d);
    auto *calendar = new QCalendarWidget(d);
    calendar->setMinimumDate(first);
    calendar->setMaximumDate(last);
    calendar->setSelectedDate(initial.date());
    auto *time = new QTimeEdit(QTime(initial.time().hour(), initial.time().minute()), d);
    time->setDisplayFormat(QStringLiteral("HH:mm"));
    layout->addWidget(calendar);
    layout->addWidget(time);
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    auto *cancel = new QPushButton(qv::tr(QStringLiteral("cancel")), d);
    auto *ok = new QPushButton(qv::tr(QStringLiteral("save")), d);
    for (QPushButton *b : {cancel, ok}) {
        b->setAutoDefault(false);
        row->addWidget(b);
    }
    layout->addLayout(row);
    QObject::connect(cancel, &QPushButton::clicked, d, &QDialog::reject);
    QObject::connect(ok, &QPushButton::clicked, d, &QDialog::accept);
    const int result = co_await runDialog(d);
    std::optional<QDateTime> chosen;
    if (d && result == QDialog::Accepted) {
        const QTime t = time->time();
        chosen = QDateTime(calendar->selectedDate(), QTime(t.hour(), t.minute()), Qt::LocalTime);
    }
    if (d) d->deleteLater();
    co_return chosen;
}

}  // namespace

DateTimePicker widgetDateTimePicker()
{
    return [](QWidget *parent, QDateTime initial, QDate first, QDate last) {
        return pickWithWidgets(parent, initial, first, last);
    };
}

PlanFrame::PlanFrame(const QString &title, std::function<void()> onClose, QWidget *parent) : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_scaffold = new PageScaffold(title, std::move(onClose), this, 720);
    layout->addWidget(m_scaffold);
    m_refresh = new GlyphButton(Glyph::refresh, 20);
    m_refresh->setObjectName(QStringLiteral("page-refresh"));
    m_refresh->setToolTip(qv::tr(QStringLiteral("refresh")));
    m_scaffold->header()->addAction(m_refresh);
    m_notice = new PageNotice(this);
}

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
    scroll->setWidget(make(dialog));
    dialog->content()->addWidget(scroll);
    QPointer<PlanFrame> self(this);
    connect(dialog, &QDialog::finished, this, [self, saved = std::move(saved)](int result) {
        if (self && result == QDialog::Accepted && saved) saved();
    });
    dialog->open();
    return dialog;
}

void PlanFrame::showNotice(const QString &text)
{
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

QCoro::Task<void> PlanFrame::readTask(std::function<QCoro::Task<void>()> read)
{
    QPointer<PlanFrame> self(this);
    m_loading = true;
    m_error.reset();
    redraw();
    try {
        co_await read();
        if (!self) co_return;
    } catch (...) {
        if (!self) co_return;
        m_error = failureTextForm(std::current_exception());
    }
    m_loading = false;
    redraw();
}

bool PlanFrame::resetList(const QString &loadingText, bool empty, const QString &emptyText)
{
    while (QLayoutItem *item = m_rows->takeAt(0)) {
        if (QWidget *w = item->widget()) w->deleteLater();
        delete item;
    }
    if (m_loading) {
        m_state->setTone(ThemedLabel::Tone::muted);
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
    m_rows->addWidget(new HairLine(m_list));
}

QList<QWidget *> PlanFrame::listItems(const QString &namePrefix) const
{
    QList<QWidget *> out;
    for (int i = 0; i < m_rows->count(); ++i)
        if (QWidget *w = m_rows->itemAt(i)->widget(); w && w->objectName().startsWith(namePrefix)) out.append(w);
    return out;
}

QWidget *PlanFrame::listItem(const QString &name) const
{
    for (int i = 0; i < m_rows->count(); ++i)
        if (QWidget *w = m_rows->itemAt(i)->widget(); w && w->objectName() == name) return w;
    return nullptr;
}

}  // namespace qv

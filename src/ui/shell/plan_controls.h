#pragma once
// Controls shared by the scheduled tasks and the calendar pages: the pill-shaped
// choice chip, the full-width add row, the date-and-time picker behind a port,
// and the frame both pages share (the header bar with refresh and close over a
// scrolling column at most 720 px wide, and the notice at the page's foot).

#include <QAbstractButton>
#include <QCoroTask>
#include <QDateTime>
#include <QWidget>

#include <functional>
#include <optional>

class QVBoxLayout;

namespace qv {

class FormDialog;
class GlyphButton;
class PageHeader;
class PageNotice;
class PageScaffold;

class Chip : public QAbstractButton {
    Q_OBJECT
public:
    Chip(const QString &label, QWidget *parent = nullptr);
    void setSelected(bool selected);
    bool selected() const { return m_selected; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool m_selected = false;
};

class AddRow : public QAbstractButton {
    Q_OBJECT
public:
    explicit AddRow(const QString &label, QWidget *parent = nullptr);
    QSize sizeHint() const override { return {400, 44}; }

protected:
    void paintEvent(QPaintEvent *event) override;
};

// Asks for a day between `first` and `last`, then a time; none when cancelled.
using DateTimePicker =
    std::function<QCoro::Task<std::optional<QDateTime>>(QWidget *parent, QDateTime initial, QDate first, QDate last)>;
// The window's own: one dialog with a calendar and a time field, opened with open().
DateTimePicker widgetDateTimePicker();

// The frame of the scheduled tasks and calendar pages.
class PlanFrame : public QWidget {
    Q_OBJECT
public:
    PlanFrame(const QString &title, std::function<void()> onClose, QWidget *parent = nullptr);
    PageScaffold *scaffold() const { return m_scaffold; }
    GlyphButton *refreshButton() const { return m_refresh; }
    void showNotice(const QString &text);
    // Opens a scrolling editor dialog (`make` builds its content for the dialog);
    // `saved` runs when it closes after a successful save.
    FormDialog *openEditor(const QString &title, const QString &name, int width, int minHeight,
                           const std::function<QWidget *(FormDialog *)> &make, std::function<void()> saved);
    const QStringList &notices() const { return m_notices; }

private:
    PageScaffold *m_scaffold;
    GlyphButton *m_refresh;
    PageNotice *m_notice;
    QStringList m_notices;
};

}  // namespace qv

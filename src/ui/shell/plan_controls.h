#pragma once
// Controls shared by the scheduled tasks and the calendar pages: the pill-shaped
// choice chip, the full-width add row, a row's action button, the date-and-time
// picker behind a port, and the frame both pages share (the header bar with
// refresh and close over a scrolling column at most 720 px wide, the list read
// from the appliance with its state line, and the notice at the page's foot).

#include "ui/widgets/line_icons.h"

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
class ThemedLabel;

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

// An action button of a list row: the glyph at 18 px, with its name and tooltip.
GlyphButton *rowButton(Glyph glyph, const QString &name, const QString &toolTip, QWidget *row);

// Asks for a day between `first` and `last`, then a time; none when cancelled.
using DateTimePicker =
    std::function<QCoro::Task<std::optional<QDateTime>>(QWidget *parent, QDateTime initial, QDate first, QDate last)>;
// The window's own: a date picker, then (when a day was chosen and the parent is
// still there) a time picker, each a dialog opened with open().
DateTimePicker widgetDateTimePicker();

// The frame of the scheduled tasks and calendar pages, with the list both show:
// a state line (loading, the failure in red, or the empty text) in place of the
// rows while there are none to show.
class PlanFrame : public QWidget {
    Q_OBJECT
public:
    PlanFrame(const QString &title, std::function<void()> onClose, QWidget *parent = nullptr);
    PageScaffold *scaffold() const { return m_scaffold; }
    GlyphButton *refreshButton() const { return m_refresh; }
    void showNotice(const QString &text);
    // Opens a scrolling editor dialog (`make` builds its content for the dialog);
    // `saved` runs when it closes after a successful save.
    // The editor made by `make` holds the focus where its focus proxy says (its
    // first field) once the dialog is open.
    FormDialog *openEditor(const QString &title, const QString &name, int width, int minHeight,
                           const std::function<QWidget *(FormDialog *)> &make, std::function<void()> saved);
    const QStringList &notices() const { return m_notices; }

    bool loading() const { return m_loading; }
    std::optional<QString> error() const { return m_error; }
    // The state line shown; empty while the rows are shown.
    QString stateLine() const;

protected:
    // Adds the state line (named `stateName`) and the list below what the scaffold holds so far.
    void addList(const QString &stateName);
    // Reads the list again (`what` names the work for the error report): marks it
    // loading, awaits `read`, which keeps what it read while the page lives, and
    // keeps its failure to show.
    void readList(const QString &what, std::function<QCoro::Task<void>()> read);
    // Empties the list, then shows the state line while the list loads, failed or
    // is empty (`empty`); true when the rows are to be added instead.
    bool resetList(const QString &loadingText, bool empty, const QString &emptyText);
    QWidget *listArea() const { return m_list; }
    void addToList(QWidget *item);
    // Adds a row with a hairline under it.
    void addRow(QWidget *row);
    // The items of the list whose object names start with the prefix, in order.
    QList<QWidget *> listItems(const QString &namePrefix) const;
    QWidget *listItem(const QString &name) const;
    // Draws the page from what it holds.
    virtual void redraw() = 0;

private:
    QCoro::Task<void> readTask(std::function<QCoro::Task<void>()> read);

    PageScaffold *m_scaffold;
    GlyphButton *m_refresh;
    PageNotice *m_notice;
    QStringList m_notices;
    bool m_loading = true;
    std::optional<QString> m_error;
    ThemedLabel *m_state = nullptr;
    QWidget *m_list = nullptr;
    QVBoxLayout *m_rows = nullptr;
};

}  // namespace qv

/*
 * Shows what a run has produced (its report, its files, its test cards and an audit view) in a
 * side panel that is either a narrow strip with a file count or an open column of four tabs. Data
 * comes in through setters that store a changed value and then refresh only the views that depend
 * on it, while translated texts and counts are written together in refreshLabels. The panel does
 * not open or close itself on a click: it emits toggleRequested, and the width and page change
 * when setOpen is called. File rows report a tap through a signal that the panel forwards as
 * linkOpened. Colours are read from the current theme, so widgets listen for its change and either
 * repaint or put fresh colours into their palettes.
 */
#include "ui/chat/artifact_panel.h"

#include "chat/artifacts.h"
#include "i18n/tr.h"
#include "ui/run/answer_markdown.h"
#include "ui/run/markdown_style.h"
#include "ui/run/output_card.h"
#include "ui/shell/page_scaffold.h"
#include "ui/widgets/copy_button.h"
#include "ui/widgets/line_icons.h"
#include "ui/widgets/qv_theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

namespace qv {

namespace {

// Read afresh at each call. A palette keeps the colour it was given, which is why the restyle
// methods below call this again after a theme change.
QColor mutedColour() { return AppTheme::color(AppTheme::qv().muted); }
QColor textColour() { return AppTheme::color(AppTheme::colors().text); }

// "ARTIFACTS" turned to read from bottom to top.
class TurnedLabel : public QWidget {
public:
    explicit TurnedLabel(QWidget *parent = nullptr) : QWidget(parent)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        // The font and colour are fetched while painting, so a repaint is enough to follow the
        // theme. qOverload picks the update without arguments.
        connect(&AppTheme::instance(), &AppTheme::changed, this, qOverload<>(&QWidget::update));
    }
    QSize sizeHint() const override
    {
        const QFontMetrics fm(labelFont());
        // Width and height trade places because the text is turned: a text 70 wide and 14 high
        // asks for 14 by 74, with 4 pixels to spare along its length.
        return {fm.height(), fm.horizontalAdvance(qv::tr(QStringLiteral("artifacts"))) + 4};
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::TextAntialiasing);
        p.setFont(labelFont());
        p.setPen(mutedColour());
        // The origin moves to the bottom left corner before the turn, so x then runs up the widget
        // and y runs to the right: the point (10, 0) lands 10 pixels above the bottom edge. The
        // text rectangle therefore has the widget's height as its width.
        p.translate(0, height());
        p.rotate(-90);
        p.drawText(QRect(0, 0, height(), width()), Qt::AlignVCenter | Qt::AlignLeft, qv::tr(QStringLiteral("artifacts")));
    }

private:
    // Shared by sizeHint and paintEvent, so the space asked for matches the text drawn, letter
    // spacing included.
    static QFont labelFont()
    {
        QFont f = uiFont(11, QFont::DemiBold);
        f.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
        return f;
    }
};

QLabel *plainLabel(QWidget *parent = nullptr)
{
    auto *label = new QLabel(parent);
    // A QLabel otherwise guesses the format, and a text that looks like markup would be rendered
    // instead of shown as written.
    label->setTextFormat(Qt::PlainText);
    return label;
}

// Keeps a label on one line, cut with an ellipsis at its width. A kept tail (a
// tab's count) stays whole after the cut part when the text ends with it.
class ElidedLabel : public QLabel {
public:
    explicit ElidedLabel(QWidget *parent = nullptr) : QLabel(parent)
    {
        setTextFormat(Qt::PlainText);
        // The layout may give the label less than its text needs, so a long path or title is cut
        // instead of widening the panel.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    }
    void setFullText(const QString &text, const QString &keptTail = {})
    {
        // The tail is compared too, since it changes how the same text is cut.
        if (text == m_full && keptTail == m_tail) return;
        m_full = text;
        m_tail = keptTail;
        // The label's own text may be the cut form, so the tooltip carries the whole of it.
        setToolTip(text);
        updateGeometry();
        elide();
    }
    QString fullText() const { return m_full; }
    QSize sizeHint() const override
    {
        const QFontMetrics fm(font());
        // Measured on the full text, not on the cut one shown; otherwise a label that was once cut
        // would keep asking for the cut width.
        return {fm.horizontalAdvance(m_full) + 2, fm.height()};
    }
    QSize minimumSizeHint() const override { return {0, QFontMetrics(font()).height()}; }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QLabel::resizeEvent(event);
        elide();
    }
    void changeEvent(QEvent *event) override
    {
        QLabel::changeEvent(event);
        // A new font changes the text's width without any resize, so the cut has to be worked out
        // again.
        if (event->type() == QEvent::FontChange) elide();
    }

private:
    void elide()
    {
        const QFontMetrics fm = fontMetrics();
        const int room = std::max(0, width());
        QString shown = fm.elidedText(m_full, Qt::ElideRight, room);
        // A second try, made when the text had to be cut and really ends with the tail. "Documents
        // 12" with the tail " 12" becomes something like "Docu… 12" instead of "Documen…". If a
        // text places its count elsewhere, the plain cut stays.
        if (shown != m_full && !m_tail.isEmpty() && m_full.endsWith(m_tail) && m_full.size() > m_tail.size()) {
            const QString head = fm.elidedText(m_full.chopped(m_tail.size()), Qt::ElideRight,
                                               room - fm.horizontalAdvance(m_tail));
            // With hardly any room beside the tail the head can come out empty; the plain cut is
            // then kept rather than a lone tail.
            if (!head.isEmpty()) shown = head + m_tail;
        }
        // Setting the text makes the layout recompute, so it is skipped while a resize leaves the
        // cut unchanged.
        if (shown != text()) setText(shown);
    }
    QString m_full;
    QString m_tail;
};

}  // namespace

// A small rounded pill with one line of text.
class PanelPill : public QWidget {
public:
    explicit PanelPill(QWidget *parent = nullptr) : QWidget(parent), m_label(new ElidedLabel(this))
    {
        auto *layout = new QHBoxLayout(this);
        layout->setContentsMargins(8, 3, 8, 3);
        layout->addWidget(m_label);
        m_label->setFont(uiFont(11));
        connect(&AppTheme::instance(), &AppTheme::changed, this, [this] { restyle(); });
        restyle();
    }
    // A pill that keeps its text whole instead of taking the width that is left.
    void setWhole(bool whole) { m_whole = whole; }
    void setText(const QString &text)
    {
        m_label->setFullText(text);
        // The whole flag is read here and nowhere else, so setWhole has to be called before the
        // text is set. The minimum width follows the full text, which keeps the label from being
        // cut.
        if (m_whole) m_label->setMinimumWidth(m_label->sizeHint().width());
    }
    QString text() const { return m_label->fullText(); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(AppTheme::color(AppTheme::qv().border), 1));
        p.setBrush(AppTheme::color(AppTheme::qv().fill));
        // Half a pixel inwards puts the one pixel outline on whole pixels. A pill of 60 by 20
        // gives a box of 59 by 19 with a radius of 9.5, so its ends are half circles.
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    }

private:
    void restyle()
    {
        QPalette pal = m_label->palette();
        // Only the label stores its colour; border and fill are looked up in paintEvent, so the
        // update below covers them.
        pal.setColor(QPalette::WindowText, mutedColour());
        m_label->setPalette(pal);
        update();
    }
    ElidedLabel *m_label;
    bool m_whole = false;
};

// Centred: the tab's icon in a rounded square, a title and a muted body.
class PanelEmptyView : public QWidget {
public:
    PanelEmptyView(Glyph glyph, QString titleKey, QString bodyKey, QWidget *parent = nullptr)
        : QWidget(parent), m_titleKey(std::move(titleKey)), m_bodyKey(std::move(bodyKey))
    {
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(24, 24, 24, 24);
        layout->setSpacing(10);
        // One part of the free height goes above the block and two parts below: of 300 spare
        // pixels, 100 are above and 200 below, so it sits a little over the middle.
        layout->addStretch(1);
        m_box = new QWidget(this);
        m_box->setFixedSize(48, 48);
        // The box is a bare QWidget, and its rounded background is painted from eventFilter, which
        // saves a class of its own.
        m_box->installEventFilter(this);
        auto *boxLayout = new QHBoxLayout(m_box);
        boxLayout->setContentsMargins(12, 12, 12, 12);
        boxLayout->addWidget(new GlyphView(glyph, 24, {}, m_box));
        layout->addWidget(m_box, 0, Qt::AlignHCenter);
        m_title = plainLabel(this);
        m_title->setFont(uiFont(14, QFont::DemiBold));
        m_title->setAlignment(Qt::AlignHCenter);
        m_title->setWordWrap(true);
        layout->addWidget(m_title);
        m_body = plainLabel(this);
        m_body->setFont(uiFont(12));
        m_body->setAlignment(Qt::AlignHCenter);
        m_body->setWordWrap(true);
        layout->addWidget(m_body);
        layout->addStretch(2);
        connect(&AppTheme::instance(), &AppTheme::changed, this, [this] { restyle(); });
        // The translation keys are kept and the texts looked up here, so the panel can call
        // refreshTexts again after a language change.
        refreshTexts();
        restyle();
    }
    QString title() const { return m_title->text(); }
    void refreshTexts()
    {
        m_title->setText(qv::tr(m_titleKey));
        m_body->setText(qv::tr(m_bodyKey));
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_box && event->type() == QEvent::Paint) {
            QPainter p(m_box);
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(Qt::NoPen);
            p.setBrush(AppTheme::color(AppTheme::qv().fill));
            p.drawRoundedRect(QRectF(m_box->rect()), 12, 12);
            // Returning true ends the paint event for the box itself. The icon is a child with its
            // own paint event and is still drawn on top.
            return true;
        }
        return QWidget::eventFilter(watched, event);
    }

private:
    void restyle()
    {
        QPalette pal = m_body->palette();
        pal.setColor(QPalette::WindowText, mutedColour());
        m_body->setPalette(pal);
        m_box->update();
    }
    QString m_titleKey;
    QString m_bodyKey;
    QWidget *m_box;
    QLabel *m_title;
    QLabel *m_body;
};

// One tab button: icon and label, filled when selected.
class ArtifactTab : public QWidget {
public:
    ArtifactTab(Glyph glyph, std::function<void()> onTap, QWidget *parent = nullptr)
        : QWidget(parent), m_tap(std::move(onTap))
    {
        setCursor(Qt::PointingHandCursor);
        auto *layout = new QHBoxLayout(this);
        layout->setContentsMargins(4, 6, 4, 6);
        layout->setSpacing(4);
        m_icon = new GlyphView(glyph, 14, {}, this);
        m_label = new ElidedLabel(this);
        layout->addStretch(1);
        layout->addWidget(m_icon);
        // The label outweighs the stretches by 100 to 1: of 102 pixels to share it gets 100 and
        // each side gets 1, so the text has nearly the whole tab before it is cut.
        layout->addWidget(m_label, 100);
        layout->addStretch(1);
        // The label's length has no say in the tab's width, so the tabs, which are added with
        // equal stretch, stay equally wide.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        connect(&AppTheme::instance(), &AppTheme::changed, this, [this] { restyle(); });
        restyle();
    }
    // The label; a count after it stays visible when the label is cut.
    void setText(const QString &text, qsizetype count = 0)
    {
        // The tail has to match the end of the text exactly, a space and the number, for the label
        // to keep it. A count of 0 passes no tail.
        m_label->setFullText(text, count > 0 ? QStringLiteral(" ") + QString::number(count) : QString());
    }
    QString text() const { return m_label->fullText(); }
    void setSelected(bool selected)
    {
        if (selected == m_selected) return;
        m_selected = selected;
        restyle();
    }
    bool selected() const { return m_selected; }

protected:
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // A release outside the tab does nothing, so a press can be called off by dragging away.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) m_tap();
    }
    void paintEvent(QPaintEvent *) override
    {
        if (!m_selected) return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(AppTheme::color(AppTheme::qv().fill));
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 8, 8);
    }

private:
    void restyle()
    {
        if (m_selected)
            m_icon->setColour([] { return textColour(); });
        else
            m_icon->setColour({});
        // The heavier font of a selected tab is wider. The font change reaches
        // ElidedLabel::changeEvent, which cuts the text anew.
        m_label->setFont(uiFont(12, m_selected ? QFont::DemiBold : QFont::Normal));
        QPalette pal = m_label->palette();
        pal.setColor(QPalette::WindowText, m_selected ? textColour() : mutedColour());
        m_label->setPalette(pal);
        update();
    }
    std::function<void()> m_tap;
    GlyphView *m_icon;
    ElidedLabel *m_label;
    bool m_selected = false;
};

// --- FileRow ---------------------------------------------------------------------

FileRow::FileRow(const QJsonObject &entry, QWidget *parent) : QWidget(parent)
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(10, 8, 10, 8);
    outer->setSpacing(6);
    auto *line = new QHBoxLayout;
    line->setSpacing(8);
    m_icon = new GlyphView(Glyph::file, 16, {}, this);
    line->addWidget(m_icon, 0, Qt::AlignTop);
    auto *names = new QVBoxLayout;
    names->setSpacing(1);
    auto *base = new ElidedLabel(this);
    base->setFont(monoFont(12));
    // Held as a plain QLabel because ElidedLabel is local to this source. The casts in baseText,
    // folderText and refresh depend on this label and the folder label really being ElidedLabels.
    m_base = base;
    m_folder = new ElidedLabel(this);
    m_folder->setFont(monoFont(10));
    m_tool = plainLabel(this);
    m_tool->setFont(uiFont(10));
    names->addWidget(m_base);
    names->addWidget(m_folder);
    names->addWidget(m_tool);
    line->addLayout(names, 1);
    m_chevron = new GlyphView(Glyph::chevronDown, 14, {}, this);
    line->addWidget(m_chevron, 0, Qt::AlignTop);
    outer->addLayout(line);
    m_preview = new QTextEdit(this);
    m_preview->setReadOnly(true);
    m_preview->setAcceptRichText(false);
    m_preview->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_preview->setFont(monoFont(11));
    m_preview->setLineWrapMode(QTextEdit::NoWrap);
    m_preview->setMaximumHeight(ArtifactPanel::kPreviewMaxHeight);
    m_preview->setFrameShape(QFrame::NoFrame);
    // The preview keeps its left-to-right layout even when the rest of the panel runs right to
    // left.
    m_preview->setLayoutDirection(Qt::LeftToRight);
    m_preview->hide();
    outer->addWidget(m_preview);
    connect(&AppTheme::instance(), &AppTheme::changed, this, [this] { restyle(); });
    // Comes after all the child widgets are made, because it leads to refresh, which writes to
    // each of them.
    setEntry(entry);
    restyle();
    alignNames();
}

QString FileRow::previewText() const { return m_entry.value(QStringLiteral("preview")).toString(); }
// A row either opens or expands, never both: an entry with an href gets no chevron even if it has
// a preview. A preview of white space counts as none.
bool FileRow::hasChevron() const { return !opens() && !previewText().trimmed().isEmpty(); }
// The key's presence decides, whatever its value, so an entry with an empty href still counts as
// one that opens.
bool FileRow::opens() const { return m_entry.contains(QStringLiteral("href")); }
QString FileRow::baseText() const { return static_cast<ElidedLabel *>(m_base)->fullText(); }
QString FileRow::folderText() const
{
    // isHidden reports the label's own state. isVisible would also be false while the panel or its
    // tab is not on screen, and the folder would seem to be missing.
    return m_folder->isHidden() ? QString() : static_cast<ElidedLabel *>(m_folder)->fullText();
}
QString FileRow::toolText() const { return m_tool->text(); }

void FileRow::setEntry(const QJsonObject &entry)
{
    // The null test lets the constructor's call through for an empty entry, which equals the
    // initial m_entry. Without it refresh would not run and the unused parts would not be hidden.
    if (entry == m_entry && !m_base->text().isNull()) return;
    m_entry = entry;
    refresh();
}

void FileRow::refresh()
{
    // Everything below is derived from the entry and the expanded flag, so this can be run again
    // after either changes.
    const QString path = m_entry.value(QStringLiteral("path")).toString();
    static_cast<ElidedLabel *>(m_base)->setFullText(fileBaseName(path));
    const QString folder = fileFolderPart(path);
    static_cast<ElidedLabel *>(m_folder)->setFullText(folder);
    m_folder->setVisible(!folder.isEmpty());
    const QString tool = toolLabel(m_entry.value(QStringLiteral("tool")).toString());
    m_tool->setText(tool);
    m_tool->setVisible(!tool.isEmpty());
    const bool chevron = hasChevron();
    m_chevron->setVisible(chevron);
    static_cast<GlyphView *>(m_chevron)->setGlyph(m_expanded ? Glyph::chevronUp : Glyph::chevronDown);
    // The expanded flag outlives a change of entry. If the new entry has no preview the box is
    // hidden, and it shows again once an entry with one arrives.
    const bool showPreview = m_expanded && chevron;
    // The text is filled in when it is about to be seen, and only if it differs, because setting
    // it again would lose the reader's selection and scroll position.
    if (showPreview && m_preview->toPlainText() != previewText()) m_preview->setPlainText(previewText());
    m_preview->setVisible(showPreview);
    setCursor(opens() || chevron ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void FileRow::tap()
{
    // Opening comes first and leaves the expanded flag alone; the row only announces the href and
    // path, and the listener acts on them.
    if (opens()) {
        Q_EMIT openRequested(m_entry.value(QStringLiteral("href")).toString(),
                             m_entry.value(QStringLiteral("path")).toString());
        return;
    }
    if (!hasChevron()) return;
    m_expanded = !m_expanded;
    refresh();
}

void FileRow::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) tap();
}

void FileRow::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(AppTheme::color(AppTheme::qv().border), 1));
    p.setBrush(AppTheme::color(AppTheme::colors().surface));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
}

void FileRow::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) update();
    // The names use an absolute alignment, which Qt does not mirror, so it has to be set again
    // when the direction turns.
    if (event->type() == QEvent::LayoutDirectionChange) alignNames();
}

void FileRow::alignNames()
{
    // A label aligns by its text's own direction; paths and tool names are left to
    // right even in a right-to-left row, so they are put at the row's start side.
    const Qt::Alignment start = layoutDirection() == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft;
    // AlignAbsolute stops Qt from swapping left and right in a right-to-left label. Without it the
    // AlignRight chosen for such a row would be flipped back to the left.
    for (QLabel *label : {m_base, m_folder, m_tool}) label->setAlignment(start | Qt::AlignAbsolute | Qt::AlignVCenter);
}

void FileRow::restyle()
{
    // The base name is left out and keeps the default text colour, so it stands out from the
    // folder and the tool.
    for (QLabel *label : {m_folder, m_tool}) {
        QPalette pal = label->palette();
        pal.setColor(QPalette::WindowText, mutedColour());
        label->setPalette(pal);
    }
    QPalette pal = m_preview->palette();
    pal.setColor(QPalette::Base, AppTheme::color(AppTheme::qv().fill));
    pal.setColor(QPalette::Text, textColour());
    m_preview->setPalette(pal);
    update();
}

// --- ArtifactPanel -----------------------------------------------------------------

namespace {

QScrollArea *scrolling(QWidget *content, QWidget *parent)
{
    auto *area = new QScrollArea(parent);
    // The content takes the width of the area, so rows and text fit themselves to it and scrolling
    // is vertical only.
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setWidget(content);
    area->viewport()->setAutoFillBackground(false);
    // Must follow setWidget, which turns this fill on. With both fills off, the panel's own
    // background shows through.
    content->setAutoFillBackground(false);
    return area;
}

}  // namespace

ArtifactPanel::ArtifactPanel(Clock &clock, QWidget *parent, PictureBudget *pictures)
    : QWidget(parent), m_clock(clock), m_pictures(pictures)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(1, 0, 0, 0);  // the line on the start side
    m_modes = new QStackedWidget(this);
    layout->addWidget(m_modes);

    // The collapsed strip.
    m_strip = new QWidget(m_modes);
    // Mouse events pass through the strip and its children to the panel, whose mouseReleaseEvent
    // turns a click anywhere on the strip into toggleRequested.
    m_strip->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto *strip = new QVBoxLayout(m_strip);
    strip->setContentsMargins(0, 12, 0, 12);
    strip->setSpacing(10);
    m_stripIcon = new GlyphView(Glyph::sidebar, 20, {}, m_strip);
    strip->addWidget(m_stripIcon, 0, Qt::AlignHCenter);
    m_badge = plainLabel(m_strip);
    m_badge->setAlignment(Qt::AlignCenter);
    m_badge->setFont(uiFont(10, QFont::DemiBold));
    m_badge->setMinimumSize(18, 18);
    // The radius of 9 is half the minimum size of 18, so a single digit sits in a circle and a
    // longer number stretches it into a pill.
    m_badge->setStyleSheet(QStringLiteral("QLabel { background: #2563EB; color: white; border-radius: 9px; padding: 0 4px; }"));
    strip->addWidget(m_badge, 0, Qt::AlignHCenter);
    m_stripText = new TurnedLabel(m_strip);
    strip->addWidget(m_stripText, 0, Qt::AlignHCenter);
    strip->addStretch(1);
    m_modes->addWidget(m_strip);

    // Has to come before the refresh calls below, which write to the tabs, pills and stacks made
    // there.
    buildOpen();
    m_modes->addWidget(m_openView);

    connect(&AppTheme::instance(), &AppTheme::changed, this, qOverload<>(&QWidget::update));
    refreshLabels();
    refreshReport();
    refreshFiles();
    refreshTests();
    setOpen(false);
    m_modes->setCurrentWidget(m_strip);
    setFixedWidth(kCollapsedWidth);
}

void ArtifactPanel::buildOpen()
{
    m_openView = new QWidget(m_modes);
    auto *column = new QVBoxLayout(m_openView);
    column->setContentsMargins(12, 10, 12, 10);
    column->setSpacing(10);

    auto *header = new QHBoxLayout;
    m_title = plainLabel(m_openView);
    QFont titleFont = uiFont(11, QFont::DemiBold);
    titleFont.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
    m_title->setFont(titleFont);
    header->addWidget(m_title, 1);
    // Painted on its own widget, so the chevron points to the end side of the
    // panel's direction, as the header's order does.
    auto *collapse = new GlyphButton(Glyph::chevronRight, 18, m_openView);
    collapse->setFixedSize(26, 26);
    connect(collapse, &QToolButton::clicked, this, &ArtifactPanel::toggleRequested);
    m_collapse = collapse;
    header->addWidget(collapse);
    column->addLayout(header);

    auto *tabs = new QHBoxLayout;
    tabs->setSpacing(4);
    // The order of the glyphs, of the tabs and of the pages added to m_views further down must be
    // the same as the tab constants, because selectTab uses one index for both the buttons and the
    // pages.
    const Glyph glyphs[] = {Glyph::document, Glyph::folder, Glyph::checkCircle, Glyph::shield};
    for (int i = 0; i < 4; ++i) {
        auto *tab = new ArtifactTab(glyphs[i], [this, i] { selectTab(i); }, m_openView);
        m_tabs.append(tab);
        tabs->addWidget(tab, 1);
    }
    column->addLayout(tabs);

    m_views = new QStackedWidget(m_openView);
    column->addWidget(m_views, 1);

    // Report.
    m_reportStack = new QStackedWidget(m_views);
    m_reportEmpty = new PanelEmptyView(Glyph::document, QStringLiteral("no_report_title"), QStringLiteral("no_report_body"));
    // In the report, files and tests stacks page 0 is the empty view and page 1 the content. The
    // refresh methods switch by these numbers, so the order of adding matters.
    m_reportStack->addWidget(m_reportEmpty);
    auto *reportView = new QWidget;
    auto *reportColumn = new QVBoxLayout(reportView);
    reportColumn->setContentsMargins(0, 0, 0, 0);
    reportColumn->setSpacing(8);
    auto *pills = new QHBoxLayout;
    pills->setSpacing(6);
    m_words = new PanelPill(reportView);
    // The word count is shown whole, while the model pill beside it takes the remaining width and
    // is cut when its name is too long.
    m_words->setWhole(true);
    m_modelPill = new PanelPill(reportView);
    m_copy = new CopyAnswerButton(m_clock, QString(), QStringLiteral("copy_report"), reportView);
    pills->addWidget(m_words, 0);
    pills->addWidget(m_modelPill, 1);
    pills->addWidget(m_copy, 0);
    reportColumn->addLayout(pills);
    const MarkdownBuilders builders{{QStringLiteral("code"), CodeHighlightBuilder(CodeHighlightBuilder::defaultBase(), 1.4)}};
    auto *markdownHolder = new QWidget;
    auto *holderColumn = new QVBoxLayout(markdownHolder);
    holderColumn->setContentsMargins(0, 0, 4, 0);
    m_markdown = new AnswerMarkdown(
        QString(), qvMarkdownStyle(),
        [this](const QString &text, const QString &href, const QString &) {
            // The callback receives the text first and the signal sends the href first. A link
            // without a target is dropped.
            if (!href.isEmpty()) Q_EMIT linkOpened(href, text);
        },
        builders, true, markdownHolder);
    m_markdown->followTheme([] { return qvMarkdownStyle(); });
    holderColumn->addWidget(m_markdown);
    holderColumn->addStretch(1);
    reportColumn->addWidget(scrolling(markdownHolder, reportView), 1);
    m_reportStack->addWidget(reportView);
    m_views->addWidget(m_reportStack);

    // Files.
    m_filesStack = new QStackedWidget(m_views);
    m_filesEmpty = new PanelEmptyView(Glyph::folder, QStringLiteral("no_files_title"), QStringLiteral("no_files_body"));
    m_filesStack->addWidget(m_filesEmpty);
    auto *rows = new QWidget;
    m_rowsLayout = new QVBoxLayout(rows);
    m_rowsLayout->setContentsMargins(0, 0, 4, 0);
    m_rowsLayout->setSpacing(6);
    // This stretch keeps the rows at the top. Rows are inserted by index in front of it, so it
    // remains the last item.
    m_rowsLayout->addStretch(1);
    m_filesStack->addWidget(scrolling(rows, m_filesStack));
    m_views->addWidget(m_filesStack);

    // Tests.
    m_testsStack = new QStackedWidget(m_views);
    m_testsEmpty = new PanelEmptyView(Glyph::checkCircle, QStringLiteral("no_tests_title"), QStringLiteral("no_tests_body"));
    m_testsStack->addWidget(m_testsEmpty);
    auto *cards = new QWidget;
    m_cardsLayout = new QVBoxLayout(cards);
    m_cardsLayout->setContentsMargins(0, 0, 4, 0);
    m_cardsLayout->setSpacing(6);
    m_cardsLayout->addStretch(1);
    m_testsStack->addWidget(scrolling(cards, m_testsStack));
    m_views->addWidget(m_testsStack);

    // Audit.
    m_auditStack = new QStackedWidget(m_views);
    // An empty page holds the place until setAuditView supplies the real one.
    m_auditStack->addWidget(new QWidget);
    m_views->addWidget(m_auditStack);
}

void ArtifactPanel::setAuditView(QWidget *view)
{
    // A null view leaves the current page in place.
    if (!view) return;
    while (m_auditStack->count() > 0) {
        QWidget *old = m_auditStack->widget(0);
        m_auditStack->removeWidget(old);
        // Taking a widget out of a stack does not delete it, so that is done here. The panel thus
        // destroys the view it replaces, and the caller must not go on using it.
        old->deleteLater();
    }
    m_auditStack->addWidget(view);
}

void ArtifactPanel::setReport(const std::optional<QString> &report)
{
    // A missing report and an empty one are different values here, though both lead to the empty
    // page.
    if (report == m_report) return;
    m_report = report;
    refreshReport();
}

void ArtifactPanel::setModel(const std::optional<QString> &model)
{
    if (model == m_model) return;
    m_model = model;
    // Reaches the model pill through refreshLabels, which refreshReport calls at its end. The
    // report itself is not set again, as its text has not changed.
    refreshReport();
}

void ArtifactPanel::setWorkspace(const std::optional<QString> &workspace) { m_workspace = workspace; }

void ArtifactPanel::setFiles(const QList<QJsonObject> &files)
{
    if (files == m_files) return;
    m_files = files;
    refreshFiles();
    refreshLabels();
}

void ArtifactPanel::setCards(const QList<RunCard> &cards)
{
    QList<RunCard> tests;
    for (const RunCard &card : cards)
        if (card.kind == CardKind::test) tests.append(card);
    // The comparison comes after the filter, so a change among the other kinds of card leaves the
    // tab untouched.
    if (tests == m_testCards) return;
    m_testCards = tests;
    refreshTests();
    refreshLabels();
}

void ArtifactPanel::setOpen(bool open)
{
    m_open = open;
    m_modes->setCurrentWidget(open ? m_openView : m_strip);
    // The width is fixed in both states, so the panel takes or gives back the difference at once
    // and the surrounding layout cannot stretch it.
    setFixedWidth(open ? kOpenWidth : kCollapsedWidth);
    setCursor(open ? Qt::ArrowCursor : Qt::PointingHandCursor);
}

void ArtifactPanel::selectTab(int tab)
{
    // An index outside the tabs is ignored and the current tab stays.
    if (tab < 0 || tab > audit) return;
    m_tab = tab;
    m_views->setCurrentIndex(tab);
    for (int i = 0; i < m_tabs.size(); ++i) m_tabs[i]->setSelected(i == tab);
}

void ArtifactPanel::refreshLabels()
{
    m_title->setText(qv::tr(QStringLiteral("artifacts")));
    // The turned label stores no text and looks it up when measured and painted. A new language
    // therefore needs both a new size and a repaint.
    m_stripText->updateGeometry();
    m_stripText->update();
    m_collapse->setToolTip(qv::tr(QStringLiteral("collapse")));
    m_tabs[report]->setText(qv::tr(QStringLiteral("report")));
    // The count goes in twice: once inside the label and once on its own, so the tab can keep it
    // visible when the label is cut.
    m_tabs[files]->setText(countedLabel(qv::tr(QStringLiteral("files")), m_files.size()), m_files.size());
    m_tabs[tests]->setText(countedLabel(qv::tr(QStringLiteral("tests")), m_testCards.size()), m_testCards.size());
    m_tabs[audit]->setText(qv::tr(QStringLiteral("audit")));
    for (int i = 0; i < m_tabs.size(); ++i) m_tabs[i]->setSelected(i == m_tab);
    // The badge counts files only, not tests, and is hidden at zero.
    m_badge->setText(QString::number(m_files.size()));
    m_badge->setVisible(!m_files.isEmpty());
    m_words->setText(QStringLiteral("%1 %2").arg(reportWordCount(m_report.value_or(QString()))).arg(qv::tr(QStringLiteral("words"))));
    const QString model = m_model.value_or(QString());
    m_modelPill->setText(model.isEmpty() ? qv::tr(QStringLiteral("model_not_reported")) : modelShortName(model));
    m_reportEmpty->refreshTexts();
    m_filesEmpty->refreshTexts();
    m_testsEmpty->refreshTexts();
}

void ArtifactPanel::refreshReport()
{
    const QString text = m_report.value_or(QString());
    // A report of nothing but white space is treated as none, although the copy button is still
    // given the text as it is.
    const bool shown = !text.trimmed().isEmpty();
    m_reportStack->setCurrentIndex(shown ? 1 : 0);
    m_copy->setText(text);
    // Skipped when the text is the same, as after a change of model, to save laying out the
    // document again. When the report goes away the old text stays on the hidden page.
    if (shown && m_markdown->data() != text) m_markdown->setData(text);
    refreshLabels();
}

void ArtifactPanel::refreshFiles()
{
    // Newest first. A row whose entry is still listed is kept with its expanded
    // flag; only new entries get new rows.
    QList<FileRow *> old = m_rows;
    QList<FileRow *> rows;
    for (qsizetype i = m_files.size() - 1; i >= 0; --i) {
        const QJsonObject &entry = m_files[i];
        FileRow *row = nullptr;
        for (qsizetype k = 0; k < old.size(); ++k) {
            if (old[k]->entry() == entry) {
                // Taking the row out of the old list means it can be matched only once, so two
                // equal entries get two separate rows.
                row = old.takeAt(k);
                break;
            }
        }
        if (!row) {
            row = new FileRow(entry);
            // One signal feeds the other, so a row's href and path go out as the href and text of
            // linkOpened.
            connect(row, &FileRow::openRequested, this, &ArtifactPanel::linkOpened);
        }
        rows.append(row);
    }
    for (FileRow *row : old) {
        m_rowsLayout->removeWidget(row);
        // Deleted later rather than now, because a tap in this very row may have led to the new
        // list and its handler could still be running.
        row->deleteLater();
    }
    for (qsizetype i = 0; i < rows.size(); ++i) {
        // After each step the positions up to i are right. With rows B, A and a new file C, C goes
        // in at 0, which pushes B to 1 and A to 2, so neither of them has to move. A new row has
        // index -1 and is always inserted.
        if (m_rowsLayout->indexOf(rows[i]) != int(i)) {
            m_rowsLayout->removeWidget(rows[i]);
            m_rowsLayout->insertWidget(int(i), rows[i]);
        }
    }
    m_rows = rows;
    m_filesStack->setCurrentIndex(m_files.isEmpty() ? 0 : 1);
}

void ArtifactPanel::refreshTests()
{
    // Unlike file rows, cards are reused by position: surplus ones are dropped from the end, and
    // the others are given new content where it differs.
    const qsizetype n = m_testCards.size();
    while (m_cards.size() > n) m_cards.takeLast()->deleteLater();
    for (qsizetype i = 0; i < n; ++i) {
        if (i < m_cards.size()) {
            if (!(m_cards[i]->card() == m_testCards[i])) m_cards[i]->setCard(m_testCards[i]);
            continue;
        }
        auto *card = new OutputCard(m_testCards[i], nullptr, m_pictures);
        // By now i equals the number of cards kept, so the new one lands right behind them and in
        // front of the stretch.
        m_cardsLayout->insertWidget(int(i), card);
        m_cards.append(card);
    }
    m_testsStack->setCurrentIndex(n > 0 ? 1 : 0);
}

QString ArtifactPanel::tabText(int tab) const { return tab >= 0 && tab < m_tabs.size() ? m_tabs[tab]->text() : QString(); }
// Asks the file list and not the label, which holds "0" while it is hidden.
QString ArtifactPanel::badgeText() const { return m_files.isEmpty() ? QString() : m_badge->text(); }
bool ArtifactPanel::reportShown() const { return m_reportStack->currentIndex() == 1; }
QString ArtifactPanel::wordsText() const { return m_words->text(); }
QString ArtifactPanel::modelText() const { return m_modelPill->text(); }
QWidget *ArtifactPanel::collapseButton() const { return m_collapse; }
QWidget *ArtifactPanel::copyButton() const { return m_copy; }
QWidget *ArtifactPanel::tabButton(int tab) const { return tab >= 0 && tab < m_tabs.size() ? m_tabs[tab] : nullptr; }

QString ArtifactPanel::emptyTitle() const
{
    switch (m_tab) {
    case report: return reportShown() ? QString() : m_reportEmpty->title();
    case files: return m_files.isEmpty() ? m_filesEmpty->title() : QString();
    case tests: return m_testCards.isEmpty() ? m_testsEmpty->title() : QString();
    // The audit tab has no empty view of its own, so there is no title to give.
    default: return {};
    }
}

void ArtifactPanel::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), AppTheme::color(AppTheme::qv().panel));
    // The line lies on the panel's start side: at x 0 normally, and in the last column, width
    // minus 1, when the direction is right to left.
    const int x = layoutDirection() == Qt::RightToLeft ? width() - 1 : 0;
    p.fillRect(QRect(x, 0, 1, height()), AppTheme::color(AppTheme::qv().border));
}

void ArtifactPanel::mouseReleaseEvent(QMouseEvent *event)
{
    // Only the collapsed strip reacts as a whole; once open, the panel is closed through its
    // collapse button.
    if (!m_open && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        Q_EMIT toggleRequested();
    QWidget::mouseReleaseEvent(event);
}

void ArtifactPanel::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // A language change reaches the tabs, pills, tooltip and empty views through this one call.
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::LayoutDirectionChange) refreshLabels();
}

}  // namespace qv

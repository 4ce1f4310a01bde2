#include "ui/run/answer_markdown.h"

#include "present/markdown_blocks.h"
#include "ui/run/inline_code_object.h"
#include "ui/widgets/copy_button.h"
#include "ui/widgets/qv_theme.h"

#include <QAbstractScrollArea>
#include <QAbstractTextDocumentLayout>
#include <QBuffer>
#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocumentFragment>
#include <QTextDocumentWriter>
#include <QTextFrame>
#include <QTextTable>
#include <QPaintEvent>
#include <QVBoxLayout>

namespace qv {

MarkdownBody::MarkdownBody(QWidget *parent) : QTextBrowser(parent)
{
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setUndoRedoEnabled(false);
    setReadOnly(true);
    setLineWrapMode(QTextEdit::FixedPixelWidth);
    setCursorWidth(0);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    QPalette pal = palette();
    pal.setColor(QPalette::Base, Qt::transparent);
    setPalette(pal);
    setStyleSheet(QString());
    connect(this, &QTextBrowser::anchorClicked, this, [this](const QUrl &url) {
        if (const auto index = linkIndexOf(url.toString())) tapLink(*index);
    });
}

void MarkdownBody::tapLink(int index)
{
    if (index < 0 || index >= m_decorations.links.size() || !m_tap) return;
    const MarkdownLink link = m_decorations.links.at(index);
    m_tap(link.text, link.href, link.title);
}

QVariant MarkdownBody::loadResource(int, const QUrl &) { return QVariant(); }

void MarkdownBody::render(const QString &markdown, const MarkdownStyle &style, const MarkdownBuilders &builders,
                          TextDirection direction, bool selectable, bool continued)
{
    for (const auto &b : std::as_const(m_buttons))
        if (b) b->deleteLater();
    m_buttons.clear();
    m_style = style;
    // Built apart and then shown, so that it is laid out once, at the width the
    // view has (or last had), instead of after every edit.
    auto *doc = new QTextDocument(this);
    m_decorations = buildMarkdownDocument(doc, markdown, style, builders, direction, continued);
    const int w = m_hfwWidth > 0 ? m_hfwWidth : (width() > 100 ? width() : 640);
    setWrapWidth(w);
    // A document with no page size is not laid out when the view takes it (Qt
    // would lay it out at its default width first): the view gives it its width
    // at once, and that is its only layout.
    doc->setPageSize(QSizeF(0, 0));
    QPointer<QTextDocument> old = document();  // the default one goes with setDocument
    setDocument(doc);
    if (old && old->parent() == this) old->deleteLater();
    setTextInteractionFlags(selectable ? Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard
                                             | Qt::LinksAccessibleByMouse
                                       : Qt::LinksAccessibleByMouse);
    for (const auto &code : std::as_const(m_decorations.codeBlocks)) {
        auto *button = new CodeCopyButton(code.code, viewport());
        button->show();
        m_buttons.append(button);
    }
    m_hfwWidth = -1;
    m_measured.clear();
    // A hidden view is laid out when it is sized or asked for its height.
    if (isVisible()) relayout();
    else updateGeometry();
}

// A selection with inline code drawn as objects is copied as plain text, each
// object as its code.
QMimeData *MarkdownBody::createMimeDataFromSelection() const
{
    QMimeData *data = QTextBrowser::createMimeDataFromSelection();
    const QString text = plainTextWithInlineCode(textCursor());
    if (data && data->text() != text) {
        delete data;
        data = new QMimeData;
        data->setText(text);
        return data;
    }
    if (data && !m_decorations.tables.isEmpty()) withTableBorders(data);
    return data;
}

// The grid of a table is painted by the view: a rich copy of a selection holding
// a table gets the table's border back, as the layout would draw it.
void MarkdownBody::withTableBorders(QMimeData *data) const
{
    QTextDocument copy;
    QTextCursor(&copy).insertFragment(textCursor().selection());
    bool found = false;
    QList<QTextFrame *> frames = copy.rootFrame()->childFrames();
    while (!frames.isEmpty()) {
        QTextFrame *frame = frames.takeLast();
        if (auto *table = qobject_cast<QTextTable *>(frame)) found = useOwnTableBorder(table, m_style.border) || found;
        frames += frame->childFrames();
    }
    if (!found) return;
    const QStringList formats = data->formats();  // also fills in what the copy offers
    const QTextDocumentFragment bordered(&copy);
    if (formats.contains(QLatin1String("text/html"))) data->setHtml(bordered.toHtml());
    const QString odf = QStringLiteral("application/vnd.oasis.opendocument.text");
    if (formats.contains(odf)) {
        QBuffer buffer;
        QTextDocumentWriter writer(&buffer, "ODF");
        if (writer.write(bordered)) data->setData(odf, buffer.data());
    }
}

QList<CodeCopyButton *> MarkdownBody::copyButtons() const
{
    QList<CodeCopyButton *> out;
    for (const auto &b : m_buttons)
        if (b) out << b.data();
    return out;
}

void MarkdownBody::setWrapWidth(int width)
{
    // Every change of the width lays the whole document out again.
    if (lineWrapColumnOrWidth() != width || document()->textWidth() != width) setLineWrapColumnOrWidth(width);
}

int MarkdownBody::heightForWidth(int width) const
{
    if (width == m_hfwWidth) return m_hfwHeight;
    // A scroll area tries a width with and without its scroll bar: heights once
    // measured are kept, so that trying costs no second layout.
    for (const auto &[w, h] : std::as_const(m_measured))
        if (w == width) return h;
    // Laid out at the asked width: the view is usually given that width next.
    const_cast<MarkdownBody *>(this)->setWrapWidth(width);
    m_hfwHeight = int(std::ceil(document()->size().height()));
    m_hfwWidth = width;
    if (m_measured.size() >= 4) m_measured.removeFirst();
    m_measured.append({width, m_hfwHeight});
    return m_hfwHeight;
}

QSize MarkdownBody::sizeHint() const
{
    // At the width it was last laid out at, so that asking costs no layout.
    const int w = m_hfwWidth > 0 ? m_hfwWidth : (lineWrapColumnOrWidth() > 0 ? lineWrapColumnOrWidth() : 640);
    return {w, heightForWidth(w)};
}

QSize MarkdownBody::minimumSizeHint() const { return {0, 0}; }

void MarkdownBody::relayout()
{
    // A hidden view has no width of its own yet: heightForWidth lays it out.
    if (!isVisible()) return;
    const int w = viewport()->width() > 0 ? viewport()->width() : width();
    setWrapWidth(w);
    const int h = int(std::ceil(document()->size().height()));
    m_hfwWidth = w;
    m_hfwHeight = h;
    if (height() != h) {
        setFixedHeight(h);
        updateGeometry();
    }
    verticalScrollBar()->setValue(0);
    placeButtons();
}

void MarkdownBody::showEvent(QShowEvent *event)
{
    QTextBrowser::showEvent(event);
    relayout();
}

void MarkdownBody::resizeEvent(QResizeEvent *event)
{
    QTextBrowser::resizeEvent(event);
    relayout();
}

QRectF MarkdownBody::frameBox(QTextFrame *frame) const
{
    const QRectF r = document()->documentLayout()->frameBoundingRect(frame);
    const QTextFrameFormat f = frame->frameFormat();
    return r.adjusted(f.leftMargin(), f.topMargin(), -f.rightMargin(), -f.bottomMargin());
}

QRectF MarkdownBody::codeBox(int index) const
{
    if (index < 0 || index >= m_decorations.codeBlocks.size()) return {};
    return frameBox(m_decorations.codeBlocks.at(index).frame);
}

void MarkdownBody::placeButtons()
{
    for (int i = 0; i < m_buttons.size(); ++i) {
        CodeCopyButton *b = m_buttons.at(i);
        if (!b) continue;
        const QRectF box = codeBox(i);
        b->move(int(box.right()) - b->width() - 4, int(box.top()) + 4);
    }
}

void MarkdownBody::paintEvent(QPaintEvent *event)
{
    {
        QPainter p(viewport());
        p.setRenderHint(QPainter::Antialiasing);
        const QPointF offset(-horizontalScrollBar()->value(), -verticalScrollBar()->value());
        p.translate(offset);
        auto codeBoxAt = [&](QTextFrame *frame) {
            const QRectF box = frameBox(frame).adjusted(0.5, 0.5, -0.5, -0.5);
            p.setPen(QPen(m_style.border, 1));
            p.setBrush(m_style.fill);
            p.drawRoundedRect(box, 8, 8);
        };
        for (const auto &code : std::as_const(m_decorations.codeBlocks)) codeBoxAt(code.frame);
        for (QTextFrame *frame : std::as_const(m_decorations.plainCode)) codeBoxAt(frame);
        for (QTextFrame *frame : std::as_const(m_decorations.quotes)) {
            const QRectF box = frameBox(frame);
            QPainterPath shape;
            shape.addRoundedRect(box, 8, 8);
            p.setPen(Qt::NoPen);
            p.setBrush(m_style.fill);
            p.drawPath(shape);
            // The border colour at the top, right and bottom; the bar at the left.
            p.save();
            p.setClipPath(shape);
            p.setBrush(Qt::NoBrush);
            p.setPen(QPen(m_style.border, 1));
            p.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
            p.fillRect(QRectF(box.left(), box.top(), 3, box.height()), m_style.quoteBar);
            p.restore();
        }
        for (const QTextTable *table : std::as_const(m_decorations.tables))
            for (const QRect &line : tableGridLines(table)) p.fillRect(line, m_style.border);
        for (int number : std::as_const(m_decorations.rules)) {
            const QTextBlock block = document()->findBlockByNumber(number);
            if (!block.isValid()) continue;
            const QRectF r = document()->documentLayout()->blockBoundingRect(block);
            const QTextBlockFormat f = block.blockFormat();
            const qreal y = std::floor(r.top() + (r.height() - f.bottomMargin()) / 2) + 0.5;
            p.setPen(QPen(m_style.border, 1));
            p.drawLine(QPointF(r.left() + f.leftMargin(), y), QPointF(r.right() - f.rightMargin(), y));
        }
    }
    QTextBrowser::paintEvent(event);
}

void MarkdownBody::contextMenuEvent(QContextMenuEvent *event)
{
    QMenu *menu = createStandardContextMenu(event->pos());
    // The anchors are our own link numbers, not addresses.
    for (QAction *a : menu->actions())
        if (a->objectName() == QLatin1String("link-copy")) menu->removeAction(a);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

void MarkdownBody::keyPressEvent(QKeyEvent *event)
{
    // Shown whole, the body has no page of its own to move to: Page Up and Page Down
    // alone page the view around it (with Shift they still select here).
    const bool pageKey = event->key() == Qt::Key_PageUp || event->key() == Qt::Key_PageDown;
    if (pageKey && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        event->ignore();
        return;
    }
    QTextBrowser::keyPressEvent(event);
}

void inAnswerDirection(QWidget *child, TextDirection direction)
{
    if (!child || !direction) return;
    const QWidget *parent = child->parentWidget();
    const Qt::LayoutDirection around = parent ? parent->layoutDirection() : QApplication::layoutDirection();
    if (*direction == around) return;
    child->setLayoutDirection(*direction);
}

namespace {

// Built at once without a viewport to go by: the top of the answer, this high.
constexpr int kFirstScreenPx = 700;

// The direction of the first block that has one, read a line at a time so that
// the rest of a long text is not split for nothing.
TextDirection firstBlockDirection(const QString &text)
{
    MarkdownBlockReader reader;
    qsizetype judged = 0;
    for (qsizetype from = 0; from <= text.size();) {
        qsizetype end = text.indexOf(QLatin1Char('\n'), from);
        if (end < 0) end = text.size();
        reader.readLine(text.mid(from, end - from));
        for (; judged < reader.closed().size(); ++judged)
            if (const TextDirection d = answerDirection(reader.closed().at(judged))) return d;
        from = end + 1;
    }
    if (reader.openLines().isEmpty()) return {};
    return answerDirection(reader.openLines().join(QLatin1Char('\n')));
}

// A piece not built yet: the height its blocks are expected to take.
class EstimatedPiece : public QLayoutItem {
public:
    explicit EstimatedPiece(const MarkdownPiece *piece) : m_piece(piece) {}
    QSize sizeHint() const override { return {0, height(m_rect.width() > 0 ? m_rect.width() : 640)}; }
    QSize minimumSize() const override { return sizeHint(); }
    QSize maximumSize() const override { return {QWIDGETSIZE_MAX, sizeHint().height()}; }
    Qt::Orientations expandingDirections() const override { return Qt::Horizontal; }
    void setGeometry(const QRect &r) override { m_rect = r; }
    QRect geometry() const override { return m_rect; }
    bool isEmpty() const override { return false; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return height(width); }

private:
    int height(int width) const
    {
        if (width != m_width) {
            m_width = width;
            m_height = m_piece->estimate(width);
        }
        return m_height;
    }
    const MarkdownPiece *m_piece;
    QRect m_rect;
    mutable int m_width = -1;
    mutable int m_height = 0;
};

}  // namespace

AnswerMarkdown::AnswerMarkdown(QString data, MarkdownStyle style, LinkTap onTapLink, MarkdownBuilders builders,
                               bool selectable, QWidget *parent)
    : QWidget(parent),
      m_data(std::move(data)),
      m_style(std::move(style)),
      m_tap(std::move(onTapLink)),
      m_builders(std::move(builders)),
      m_selectable(selectable),
      m_layout(new QVBoxLayout(this))
{
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setAlignment(Qt::AlignTop);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    m_near.setSingleShot(true);
    m_near.setInterval(0);
    connect(&m_near, &QTimer::timeout, this, &AnswerMarkdown::buildNear);
    rebuild();
}

QList<MarkdownBody *> AnswerMarkdown::bodies() const
{
    QList<MarkdownBody *> out;
    for (const Piece &p : m_pieces)
        if (p.body) out.append(p.body);
    return out;
}

void AnswerMarkdown::setData(const QString &data)
{
    if (data == m_data) return;
    m_data = data;
    rebuild();
}

void AnswerMarkdown::setMarkdownStyle(const MarkdownStyle &style)
{
    m_style = style;
    for (Piece &p : m_pieces)
        if (p.body)
            p.body->render(withDirectionMarks(p.source.text, p.direction), m_style, m_builders, p.direction, m_selectable,
                           p.continued);
    m_layout->setSpacing(int(std::lround(m_style.spacing())));
    updateGeometry();
}

void AnswerMarkdown::followTheme(std::function<MarkdownStyle()> style)
{
    if (!style) return;
    connect(&AppTheme::instance(), &AppTheme::changed, this, [this, style = std::move(style)] {
        // Each frame of the blend would draw every answer again: the end is enough.
        if (AppTheme::instance().animating()) return;
        const MarkdownStyle next = style();
        if (next.body == m_style.body && next.accent == m_style.accent && next.fill == m_style.fill &&
            next.border == m_style.border && next.muted == m_style.muted)
            return;
        setMarkdownStyle(next);
    });
}

void AnswerMarkdown::rebuild()
{
    QList<DirectionRun> runs;
    if (hasArabicLetters(m_data)) {
        runs = directionRuns(markdownBlocks(m_data));
    } else {
        // One run, whose direction is the first one a block of it has (each block
        // has words of Latin script or none).
        runs.append({QString(), firstBlockDirection(m_data)});
    }
    QList<Piece> wanted;
    const auto addPieces = [&](const QString &text, TextDirection direction) {
        bool continued = false;
        // The top of the answer is cut about a screen high: it is built at once.
        for (MarkdownPiece &piece : markdownPieces(text, kPieceChars, wanted.isEmpty() ? kFirstScreenPx : 0)) {
            wanted.append({std::move(piece), direction, continued, nullptr});
            continued = true;
        }
    };
    if (runs.size() <= 1) addPieces(m_data, runs.isEmpty() ? TextDirection() : runs.first().direction);
    else
        for (const DirectionRun &run : runs) addPieces(run.text, run.direction);

    m_layout->setSpacing(int(std::lround(m_style.spacing())));
    // A piece drawn before with the same text keeps its body: an answer that grows
    // builds only its new end.
    for (qsizetype i = 0; i < wanted.size() && i < m_pieces.size(); ++i) {
        Piece &old = m_pieces[i];
        if (old.body && old.source.text == wanted[i].source.text && old.direction == wanted[i].direction &&
            old.continued == wanted[i].continued) {
            wanted[i].body = old.body;
            old.body = nullptr;
        }
    }
    for (Piece &old : m_pieces) delete old.body;
    while (QLayoutItem *item = m_layout->takeAt(0)) delete item;
    m_pieces = std::move(wanted);
    for (Piece &p : m_pieces) {
        if (p.body) m_layout->addWidget(p.body);
        else m_layout->addItem(new EstimatedPiece(&p.source));
    }
    // Without a viewport to go by: the top of the answer, a screen high.
    int y = 0;
    const int width = this->width() > 100 ? this->width() : 640;
    for (int i = 0; i < m_pieces.size() && (i == 0 || y < kFirstScreenPx); ++i) {
        if (!m_pieces[i].body) build(i);
        y += m_pieces[i].source.estimate(width);
    }
    buildNear();
    updateGeometry();
}

void AnswerMarkdown::build(int index)
{
    Piece &p = m_pieces[index];
    if (p.body) return;
    auto *body = new MarkdownBody(this);
    p.body = body;
    body->setLinkTap(m_tap);
    inAnswerDirection(body, p.direction);
    const QRect slot = m_layout->itemAt(index)->geometry();
    if (slot.width() > 0) body->setGeometry(slot);
    // The marks go in as the piece is built: a piece never built costs nothing.
    body->render(withDirectionMarks(p.source.text, p.direction), m_style, m_builders, p.direction, m_selectable,
                 p.continued);
    QLayoutItem *old = m_layout->takeAt(index);
    delete old;
    m_layout->insertWidget(index, body);
    if (isVisible()) body->show();
}

void AnswerMarkdown::buildAll()
{
    for (int i = 0; i < m_pieces.size(); ++i) build(i);
    updateGeometry();
}

QWidget *AnswerMarkdown::scrollViewport() const
{
    return m_area ? m_area->viewport() : window();
}

void AnswerMarkdown::watchScrolling()
{
    QAbstractScrollArea *area = nullptr;
    for (QWidget *w = parentWidget(); w && !area; w = w->parentWidget())
        if (auto *a = qobject_cast<QAbstractScrollArea *>(w->parentWidget()); a && a->viewport() == w) area = a;
    if (area == m_area && (m_scrolled || !area)) return;
    disconnect(m_scrolled);
    m_area = area;
    if (area) m_scrolled = connect(area->verticalScrollBar(), &QScrollBar::valueChanged, this, &AnswerMarkdown::buildNear);
}

// Builds the pieces within reach of the viewport: on screen or less than a
// viewport's height away from it.
void AnswerMarkdown::buildNear()
{
    if (!isVisible()) return;
    bool pending = false;
    for (const Piece &p : m_pieces) pending = pending || !p.body;
    if (!pending) return;
    QWidget *viewport = scrollViewport();
    if (!viewport) return;
    const QRect shown(mapFrom(viewport, QPoint(0, 0)), viewport->size());
    const QRect reach = shown.adjusted(0, -shown.height(), 0, shown.height());
    bool built = false;
    for (int i = 0; i < m_pieces.size(); ++i) {
        if (m_pieces[i].body) continue;
        const QRect slot = m_layout->itemAt(i)->geometry();
        if (!slot.isValid() || !slot.intersects(reach)) continue;
        build(i);
        built = true;
    }
    if (built) updateGeometry();
}

bool AnswerMarkdown::event(QEvent *event)
{
    switch (event->type()) {
    case QEvent::Show:
    case QEvent::ParentChange:
        watchScrolling();
        if (event->type() == QEvent::Show) m_near.start();
        break;
    case QEvent::Move: buildNear(); break;
    default: break;
    }
    return QWidget::event(event);
}

void AnswerMarkdown::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The layout places the pieces on this resize; what comes near is built after.
    m_near.start();
}

void AnswerMarkdown::paintEvent(QPaintEvent *event)
{
    // A piece still waiting shows up on screen: built for the next frame.
    for (int i = 0; i < m_pieces.size(); ++i)
        if (!m_pieces[i].body && m_layout->itemAt(i)->geometry().intersects(event->rect())) {
            m_near.start();
            break;
        }
}

}  // namespace qv

#include "ui/run/answer_markdown.h"

#include "present/markdown_blocks.h"
#include "ui/run/inline_code_object.h"
#include "ui/widgets/copy_button.h"

#include <QAbstractTextDocumentLayout>
#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextFrame>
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
                          TextDirection direction, bool selectable)
{
    for (const auto &b : std::as_const(m_buttons))
        if (b) b->deleteLater();
    m_buttons.clear();
    m_style = style;
    // Built apart and then shown, so that it is laid out once, at the width the
    // view has (or last had), instead of after every edit.
    auto *doc = new QTextDocument(this);
    m_decorations = buildMarkdownDocument(doc, markdown, style, builders, direction);
    const int w = m_hfwWidth > 0 ? m_hfwWidth : (width() > 100 ? width() : 640);
    setWrapWidth(w);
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
    }
    return data;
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
    // Laid out at the asked width: the view is usually given that width next.
    const_cast<MarkdownBody *>(this)->setWrapWidth(width);
    m_hfwHeight = int(std::ceil(document()->size().height()));
    m_hfwWidth = width;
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

void inAnswerDirection(QWidget *child, TextDirection direction)
{
    if (!child || !direction) return;
    const QWidget *parent = child->parentWidget();
    const Qt::LayoutDirection around = parent ? parent->layoutDirection() : QApplication::layoutDirection();
    if (*direction == around) return;
    child->setLayoutDirection(*direction);
}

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
    rebuild();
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
    rebuild();
}

void AnswerMarkdown::rebuild()
{
    const QList<DirectionRun> runs = directionRuns(markdownBlocks(m_data));
    struct Part {
        QString text;
        TextDirection direction;
    };
    QList<Part> parts;
    if (runs.size() <= 1) {
        const TextDirection d = runs.isEmpty() ? TextDirection() : runs.first().direction;
        parts.append({withDirectionMarks(m_data, d), d});
    } else {
        for (const DirectionRun &run : runs) parts.append({withDirectionMarks(run.text, run.direction), run.direction});
    }
    m_layout->setSpacing(int(std::lround(m_style.spacing())));
    while (m_bodies.size() > parts.size()) delete m_bodies.takeLast();
    while (m_bodies.size() < parts.size()) {
        auto *body = new MarkdownBody(this);
        m_layout->addWidget(body);
        m_bodies.append(body);
    }
    for (qsizetype i = 0; i < parts.size(); ++i) {
        MarkdownBody *body = m_bodies.at(i);
        body->setLinkTap(m_tap);
        body->unsetLayoutDirection();
        inAnswerDirection(body, parts.at(i).direction);
        body->render(parts.at(i).text, m_style, m_builders, parts.at(i).direction, m_selectable);
    }
    updateGeometry();
}

}  // namespace qv

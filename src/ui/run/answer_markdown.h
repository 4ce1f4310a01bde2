#pragma once
// Markdown answers: each run of one reading direction rendered into its own
// selectable, frameless text view that is only as high as its content, with
// code blocks left to right and a copy button at their top right.

#include "present/answer_direction.h"
#include "ui/run/markdown_document.h"
#include "ui/run/markdown_pieces.h"
#include "ui/run/markdown_style.h"

#include <QPointer>
#include <QTextBrowser>
#include <QTimer>
#include <QWidget>

#include <functional>

class QAbstractScrollArea;
class QVBoxLayout;

namespace qv {

class CodeCopyButton;

// Called with a tapped link's own text, target and title.
using LinkTap = std::function<void(const QString &text, const QString &href, const QString &title)>;

// One markdown body: the document, its painted boxes and the copy buttons.
class MarkdownBody : public QTextBrowser {
    Q_OBJECT
public:
    explicit MarkdownBody(QWidget *parent = nullptr);

    // continued: a piece of a longer text that goes on from the body above.
    void render(const QString &markdown, const MarkdownStyle &style, const MarkdownBuilders &builders,
                TextDirection direction, bool selectable, bool continued = false);
    void setLinkTap(LinkTap tap) { m_tap = std::move(tap); }

    const MarkdownDecorations &decorations() const { return m_decorations; }
    QList<CodeCopyButton *> copyButtons() const;
    // The box of a code block in viewport coordinates.
    QRectF codeBox(int index) const;
    // Taps the link with this number, as a click on it does.
    void tapLink(int index);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // Nothing is ever loaded: no images, no files, no network.
    QVariant loadResource(int type, const QUrl &name) override;

protected:
    QMimeData *createMimeDataFromSelection() const override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void relayout();
    void setWrapWidth(int width);
    void placeButtons();
    void withTableBorders(QMimeData *data) const;
    QRectF frameBox(QTextFrame *frame) const;

    MarkdownDecorations m_decorations;
    MarkdownStyle m_style;
    LinkTap m_tap;
    QList<QPointer<CodeCopyButton>> m_buttons;
    mutable int m_hfwWidth = -1;
    mutable int m_hfwHeight = 0;
    mutable QList<QPair<int, int>> m_measured;  // width, height since the last render
};

// Puts a view into a direction: unchanged when the direction is absent or is
// the one around it.
void inAnswerDirection(QWidget *child, TextDirection direction);

class AnswerMarkdown : public QWidget {
    Q_OBJECT
public:
    AnswerMarkdown(QString data, MarkdownStyle style, LinkTap onTapLink = {}, MarkdownBuilders builders = {},
                   bool selectable = true, QWidget *parent = nullptr);

    void setData(const QString &data);
    QString data() const { return m_data; }
    void setMarkdownStyle(const MarkdownStyle &style);
    // Draws again in `style()` whenever the application's theme was switched (once
    // the switch has settled), so an answer on screen never keeps the old colours.
    void followTheme(std::function<MarkdownStyle()> style);
    // The bodies built so far, top to bottom: a long answer is drawn in pieces,
    // and a piece far from the viewport is built when it comes near.
    QList<MarkdownBody *> bodies() const;
    int pieceCount() const { return int(m_pieces.size()); }
    // Builds every piece now.
    void buildAll();

protected:
    bool event(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    struct Piece {
        MarkdownPiece source;
        TextDirection direction;
        bool continued = false;  // follows another piece of the same body text
        MarkdownBody *body = nullptr;
    };
    void rebuild();
    void build(int index);
    void buildNear();
    void watchScrolling();
    QWidget *scrollViewport() const;

    QString m_data;
    MarkdownStyle m_style;
    LinkTap m_tap;
    MarkdownBuilders m_builders;
    bool m_selectable;
    QVBoxLayout *m_layout;
    QList<Piece> m_pieces;
    QPointer<QAbstractScrollArea> m_area;
    QMetaObject::Connection m_scrolled;
    QTimer m_near;
};

}  // namespace qv

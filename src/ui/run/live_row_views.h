#pragma once
// The rows of the live run view as views: plain text in several inks, the row icons,
// the event rows, security marker pills, phase headings, the streaming answer with its
// pulsing caret, and the follow-up bubble. Agent text is never read as markup.

#include "present/live_rows.h"

#include <QHash>
#include <QPointer>
#include <QTextLayout>
#include <QTimer>
#include <QWidget>

class QLabel;
class QVariantAnimation;

namespace qv {

class GlyphView;
class MarkdownBody;
class RowStack;

// A colour by its role in the theme in force, read at paint time.
struct Ink {
    enum Role { fixed, body, muted, accent };
    Role role = body;
    quint32 rgb = 0;  // 0xRRGGBB for fixed
    qreal opacity = 1.0;

    static Ink of(quint32 rgb, qreal opacity = 1.0) { return {fixed, rgb, opacity}; }
    static Ink ofRole(Role role, qreal opacity = 1.0) { return {role, 0, opacity}; }
    QColor colour() const;
};

struct TextPiece {
    QString text;  // a "\n" starts a new line
    Ink ink;
    int weight = 400;
};

// Plain text in several inks and weights, wrapped to the width and aligned to the
// start of the view's direction; each paragraph takes its own reading direction.
class PiecesText : public QWidget {
    Q_OBJECT
public:
    explicit PiecesText(QWidget *parent = nullptr);

    void setPieces(const QList<TextPiece> &pieces, qreal pixelSize = 13.5);
    // The paragraph direction: absent lets the text decide.
    void setTextDirection(TextDirection direction);
    QString plainText() const;
    const QList<TextPiece> &pieces() const { return m_pieces; }
    // Where the text ends, in the view's coordinates (the line's middle height).
    QRectF endLine() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    void laidOut();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    qreal layoutTo(qreal width) const;

    QList<TextPiece> m_pieces;
    QString m_text;
    qreal m_pixelSize = 13.5;
    TextDirection m_direction;
    mutable QTextLayout m_layout;
    mutable qreal m_laidWidth = -1;
    mutable qreal m_height = 0;
    mutable qreal m_natural = -1;
    mutable QHash<int, int> m_heights;  // height by width
};

// A row of the panel that can take a newer form of its row in place.
class LiveRowView : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    virtual void setRow(const LiveRow &row) = 0;
    // The row's text as shown, for tests and accessibility.
    virtual QString shownText() const = 0;
};

// An event row: icon, a gap of 8 and the text; an error row adds its id chip.
class EventRowView : public LiveRowView {
    Q_OBJECT
public:
    explicit EventRowView(const LiveRow &row, QWidget *parent = nullptr);
    void setRow(const LiveRow &row) override;
    QString shownText() const override;
    GlyphView *iconView() const { return m_icon; }
    PiecesText *textView() const { return m_text; }
    QLabel *chip() const { return m_chip; }  // null without an error id

protected:
    void changeEvent(QEvent *event) override;

private:
    LiveRowKind m_kind;
    GlyphView *m_icon;
    PiecesText *m_text;
    QLabel *m_chip = nullptr;
};

// A security marker: a pill at the start with a shield, the title and the detail.
class MarkerRowView : public LiveRowView {
    Q_OBJECT
public:
    explicit MarkerRowView(const LiveRow &row, QWidget *parent = nullptr);
    void setRow(const LiveRow &row) override;
    QString shownText() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QWidget *m_pill;
    PiecesText *m_text;
};

// The bar at the end of the streaming answer: 2 by 15 in the brand accent, its
// opacity swinging between 0.15 and 0.85, 600 ms each way, while shown.
class PulsingCaret : public QWidget {
    Q_OBJECT
public:
    explicit PulsingCaret(QWidget *parent = nullptr);
    qreal opacity() const { return m_opacity; }
    bool pulsing() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QVariantAnimation *m_pulse;
    qreal m_opacity = 0.85;
};

// The answer as it streams in: its settled blocks as markdown (a block is laid out
// again only when its text changed), then the growing tail line with the caret.
class LiveAnswerView : public LiveRowView {
    Q_OBJECT
public:
    explicit LiveAnswerView(const LiveRow &row, QWidget *parent = nullptr);
    void setRow(const LiveRow &row) override;
    QString shownText() const override;
    QList<MarkdownBody *> blockViews() const { return m_blocks; }
    PiecesText *tailView() const { return m_tail; }
    PulsingCaret *caret() const { return m_caret; }
    // Whether the answer is still streaming in: only then its caret shows.
    void setStreaming(bool on) { m_caret->setVisible(on); }
    // How often a block was rendered, for tests of the block reuse.
    int blockRenders() const { return m_renders; }
    // The view made ahead for the next block while the answer grows (null when none).
    MarkdownBody *spareBlock() const { return m_spare; }

private:
    void placeCaret();
    MarkdownBody *takeBlock();
    void makeSpare();

    RowStack *m_stack;
    QList<MarkdownBody *> m_blocks;
    // Made on a pass of its own once the answer grew a block: a new block then
    // takes it instead of building a whole text view while a drawing waits.
    MarkdownBody *m_spare = nullptr;
    QTimer *m_ahead;
    bool m_grown = false;
    QList<LiveAnswerBlock> m_shown;
    QString m_shownBlocks;  // their texts joined
    QWidget *m_tailRow;
    PiecesText *m_tail;
    PulsingCaret *m_caret;
    int m_renders = 0;
};

// Lays out one small answer that uses some kinds of markdown block, in one of the
// two reading directions, so that the faces and fallbacks a streamed answer needs
// are loaded before its first block (loading one holds the event loop several
// milliseconds). step counts from 0; false once every kind was laid out.
bool warmAnswerFonts(int step, int width);

// The heading of a phase: its label in upper case and colour, then a thin line.
class PhaseHeading : public QWidget {
    Q_OBJECT
public:
    explicit PhaseHeading(LivePhase phase, QWidget *parent = nullptr);
    LivePhase phase() const { return m_phase; }
    QString label() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return {40, sizeHint().height()}; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    QFont headingFont() const;
    LivePhase m_phase;
    mutable QSize m_hint;  // measured once for the language and font
};

// A message the user typed while the run worked and that the run picked up: an
// end-aligned bubble with its caption above the text.
class FollowupTaken : public QWidget {
    Q_OBJECT
public:
    explicit FollowupTaken(QString text, QWidget *parent = nullptr);
    void setText(const QString &text);
    QString text() const { return m_text; }
    QString shownText() const;
    QLabel *captionLabel() const { return m_caption; }
    QLabel *textLabel() const { return m_body; }

protected:
    void changeEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void restyle();
    void fitBubble();
    QString m_text;
    QWidget *m_bubble;
    QLabel *m_caption;
    QLabel *m_body;
};

}  // namespace qv

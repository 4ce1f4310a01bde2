#pragma once
// The frame of the full-window pages (settings, users): a 52 px header bar with
// the page's title and a close button, over a scrolling body whose content
// stands in one centred column at most 680 px wide. SettingsCard is one titled
// panel of grouped settings, FieldLabel the caption above a field. PageHeader is
// the header bar alone, for pages that lay out their own body (scheduled tasks,
// calendar) and put more buttons before the close button.

#include <QFrame>
#include <QLabel>
#include <QToolButton>
#include <QWidget>

#include <functional>

class QHBoxLayout;
class QScrollArea;
class QVBoxLayout;

namespace qv {

enum class Glyph;

// The face of the pages at a size in logical pixels (fractions allowed).
QFont pageFont(qreal pixels, int weight = 400);
// The monospaced face (addresses, commands, folders) at a size in logical pixels.
QFont pageMonoFont(qreal pixels);

// A 1 px horizontal line in the theme's border colour.
class HairLine : public QWidget {
    Q_OBJECT
public:
    explicit HairLine(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};

// A plain-text label whose colour follows the theme: the body text, the muted
// text, or a fixed colour.
class ThemedLabel : public QLabel {
    Q_OBJECT
public:
    enum class Tone { text, muted, fixed };
    explicit ThemedLabel(const QString &text = {}, QWidget *parent = nullptr, Tone tone = Tone::text);
    void setTone(Tone tone);
    void setFixedColour(QColor colour);
    Tone tone() const { return m_tone; }
    QColor colour() const;

protected:
    void changeEvent(QEvent *event) override;

private:
    void recolour();
    // Text starts at the reading side of the window, whatever its own direction.
    void alignToReadingSide();
    Tone m_tone;
    QColor m_fixed;
};

// One line cut with an ellipsis to the width it is given (the whole text as its
// tooltip); it takes no more width than the text needs and can shrink to none.
class ElidedLine : public ThemedLabel {
    Q_OBJECT
public:
    explicit ElidedLine(QWidget *parent = nullptr, Tone tone = Tone::text);
    void setFullText(const QString &text);
    QString fullText() const { return m_full; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void refit();
    QString m_full;
};

// A flat button showing one line icon in the muted colour (or a fixed colour).
class GlyphButton : public QToolButton {
    Q_OBJECT
public:
    GlyphButton(Glyph glyph, int iconSize, QWidget *parent = nullptr);
    void setGlyph(Glyph glyph);
    Glyph glyph() const { return m_glyph; }
    // The glyph turned a quarter (the row dots standing upright).
    void setUpright(bool upright);
    // A fixed colour instead of the muted-text colour of the theme.
    void setColour(QColor colour);

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    Glyph m_glyph;
    int m_iconSize;
    bool m_upright = false;
    QColor m_colour;
    bool m_hover = false;
};

class PageHeader : public QWidget {
    Q_OBJECT
public:
    PageHeader(QString title, std::function<void()> onClose, QWidget *parent = nullptr);
    void setTitle(const QString &title);
    QString title() const;
    // Places a control before the close button (in the order added).
    void addAction(QWidget *control);
    GlyphButton *closeButton() const { return m_close; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    ThemedLabel *m_title;
    QHBoxLayout *m_row;
    GlyphButton *m_close;
    std::function<void()> m_onClose;
};

class PageScaffold : public QWidget {
    Q_OBJECT
public:
    // The column is at most maxColumnWidth wide (the scheduled tasks and calendar pages use 720).
    PageScaffold(QString title, std::function<void()> onClose, QWidget *parent = nullptr,
                 int maxColumnWidth = kMaxColumnWidth);

    void setTitle(const QString &title) { m_header->setTitle(title); }
    // Appends a child to the column, stretched to its width.
    void addChild(QWidget *child);
    QWidget *columnWidget() const { return m_columnWidget; }
    QScrollArea *scrollArea() const { return m_scroll; }
    PageHeader *header() const { return m_header; }

    static constexpr int kMaxColumnWidth = 680;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    PageHeader *m_header;
    QScrollArea *m_scroll;
    QWidget *m_columnWidget;
    QVBoxLayout *m_column;
};

// A panel: 1 px border, 12 px corners, 18 px inside, 16 px below it; a title row
// (title, free space, the trailing control) over its children.
class SettingsCard : public QFrame {
    Q_OBJECT
public:
    SettingsCard(QString title, QWidget *trailing = nullptr, QWidget *parent = nullptr);
    void setTitle(const QString &title);
    QString title() const;
    void addChild(QWidget *child);
    QVBoxLayout *body() const { return m_body; }
    QWidget *trailing() const { return m_trailing; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    ThemedLabel *m_title;
    QWidget *m_trailing;
    QVBoxLayout *m_body;
};

// The caption above a field: 12.5 px, weight 500, muted, 6 px below it.
class FieldLabel : public ThemedLabel {
    Q_OBJECT
public:
    explicit FieldLabel(const QString &text, QWidget *parent = nullptr);
};

// A short notice at the foot of a page that goes away by itself.
class PageNotice : public QWidget {
    Q_OBJECT
public:
    explicit PageNotice(QWidget *page);
    void show(const QString &text);
    QString text() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void place();
    QLabel *m_label;
    int m_timer = 0;
    void timerEvent(QTimerEvent *event) override;
};

// A line of small muted text (12.5 px unless told), plain text, wrapping.
ThemedLabel *mutedLine(const QString &text, QWidget *parent, qreal pixelSize = 12.5);
// A fixed gap for a vertical layout.
void addGap(QVBoxLayout *layout, int pixels);

}  // namespace qv

/*
 * Draws the microphone control with its pop-up menu, and the meter that shows a dictation's levels
 * beside cancel and accept buttons. MicControl holds the state: when the dictation or the
 * preferences change, its redraw builds a MicMenuView and hands it to MicMenu, which only displays
 * it and reports clicks through MicMenuActions. Opening the menu starts two coroutines, one
 * listing the microphones and one opening a preview session for the level bar. Either may finish
 * after the menu was closed or the control destroyed, so they compare a generation number and a
 * guarded pointer after waiting. Colours are mostly looked up while painting.
 */
#include "ui/voice/voice_controls.h"

#include "core/detach.h"
#include "i18n/tr.h"
#include "ui/run/quiet_spinner.h"
#include "ui/widgets/qv_theme.h"
#include "voice/voice_logic.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QShortcut>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace qv {

namespace {

constexpr QColor kAccent{0x25, 0x63, 0xEB};
constexpr QColor kRecording{0xD3, 0x2F, 0x2F};
constexpr QColor kAmber{0xB4, 0x53, 0x09};
constexpr int kMenuWidth = 288;
constexpr int kMenuGap = 8;
constexpr int kRowHeight = 32;

// Looked up at each call instead of being cached, so a repaint after a theme change is enough to
// show the new colour.
QColor mutedColour() { return AppTheme::color(AppTheme::qv().muted); }
QColor textColour() { return AppTheme::color(AppTheme::colors().text); }

// Draws an icon scaled to the shorter side of the box and centred in it. Painter state is saved
// and restored because callers go on drawing text with the same painter.
void drawVoiceIcon(QPainter &p, VoiceIcon icon, const QRectF &box, const QColor &colour)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = std::min(box.width(), box.height());
    const QPointF c = box.center();
    // The line width grows with the icon but does not go below 1.4 px: a 16 px icon gets about
    // 1.45, while a 14 px one would get 1.27 and is raised to 1.4.
    QPen pen(colour, std::max<qreal>(1.4, s / 11.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // Maps fractions of the icon size, measured from the centre, to painter coordinates. In a 16
    // px box at(0.28, 0.28) lies 4.48 px right of and below the centre.
    const auto at = [&](qreal x, qreal y) { return QPointF(c.x() + x * s, c.y() + y * s); };
    switch (icon) {
    case VoiceIcon::mic: {
        // The capsule is filled without an outline, and its corner radius is half its width, so
        // both ends are half circles. The pen then comes back for the cup and the stand.
        p.setBrush(colour);
        p.setPen(Qt::NoPen);
        p.drawRoundedRect(QRectF(at(-0.16, -0.46), at(0.16, 0.12)), 0.16 * s, 0.16 * s);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        QPainterPath cup;
        cup.moveTo(at(-0.3, -0.06));
        // With both control points at 0.34 the curve's lowest point is at 0.24, which is where the
        // stem below takes over at 0.25.
        cup.cubicTo(at(-0.3, 0.34), at(0.3, 0.34), at(0.3, -0.06));
        p.drawPath(cup);
        p.drawLine(at(0, 0.25), at(0, 0.44));
        p.drawLine(at(-0.16, 0.44), at(0.16, 0.44));
        break;
    }
    case VoiceIcon::chevronDown:
        p.drawPolyline(QList<QPointF>{at(-0.28, -0.12), at(0, 0.16), at(0.28, -0.12)});
        break;
    case VoiceIcon::chevronUp:
        p.drawPolyline(QList<QPointF>{at(-0.28, 0.12), at(0, -0.16), at(0.28, 0.12)});
        break;
    case VoiceIcon::close:
        p.drawLine(at(-0.28, -0.28), at(0.28, 0.28));
        p.drawLine(at(-0.28, 0.28), at(0.28, -0.28));
        break;
    case VoiceIcon::check:
        p.drawPolyline(QList<QPointF>{at(-0.32, 0.02), at(-0.1, 0.26), at(0.34, -0.26)});
        break;
    }
    p.restore();
}

// Tells accessibility tools that the bars have nothing to read.
class SilentBars final : public QAccessibleWidget {
public:
    explicit SilentBars(QWidget *w) : QAccessibleWidget(w, QAccessible::NoRole) {}
    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        // The state and the empty text work together: a tool that still visits the widget finds no
        // name, value or description to speak.
        s.invisible = true;
        return s;
    }
    QString text(QAccessible::Text) const override { return {}; }
};

// The name compared is the one from the meta-object, namespace included, so renaming or moving
// LevelBars has to be followed here. Returning null for other classes leaves them to the remaining
// factories.
QAccessibleInterface *barsAccessible(const QString &className, QObject *object)
{
    if (className == QLatin1String("qv::LevelBars") && object && object->isWidgetType())
        return new SilentBars(static_cast<QWidget *>(object));
    return nullptr;
}

// The menu's level: a 4 px bar filled to the level in the accent colour.
class MenuLevel final : public QWidget {
public:
    explicit MenuLevel(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("mic-level"));
        setAccessibleName(qv::tr(QStringLiteral("voice_mic_level")));
        setFixedHeight(4);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    void setLevel(double level)
    {
        // Clamping before the comparison means that levels beyond the range, say 1.3 and then 1.7,
        // both count as 1.0 and cause no second repaint.
        level = std::clamp(level, 0.0, 1.0);
        if (level == m_level) return;
        m_level = level;
        update();
    }
    double level() const { return m_level; }

protected:
    void changeEvent(QEvent *event) override
    {
        QWidget::changeEvent(event);
        if (event->type() == QEvent::LanguageChange) setAccessibleName(qv::tr(QStringLiteral("voice_mic_level")));
    }
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        QColor track = textColour();
        // The track is the text colour at 12 % opacity, so it stays visible on light and dark
        // surfaces alike.
        track.setAlphaF(0.12);
        p.setBrush(track);
        p.drawRoundedRect(rect(), 2, 2);
        if (m_level <= 0) return;
        QRectF fill(0, 0, width() * m_level, height());
        // The bar grows from the reading start. At 200 px and level 0.25 the fill covers 0 to 50,
        // or 150 to 200 in a right-to-left layout.
        if (layoutDirection() == Qt::RightToLeft) fill.moveRight(width());
        p.setBrush(kAccent);
        p.drawRoundedRect(fill, 2, 2);
    }

private:
    double m_level = 0;
};

// One row of the menu: an optional leading icon, the text (one line, elided), an
// optional text and arrow at its end, and a check mark when selected.
class MenuRow final : public QAbstractButton {
public:
    // The id becomes the object name, which MicMenu::show later compares to find the row of the
    // current language.
    MenuRow(const QString &id, const QString &text, int indent, QWidget *parent)
        : QAbstractButton(parent), m_indent(indent)
    {
        setObjectName(id);
        setText(text);
        setAccessibleName(text);
        setCursor(Qt::PointingHandCursor);
        setFixedHeight(kRowHeight);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setAttribute(Qt::WA_Hover);
    }
    void setSelected(bool on)
    {
        if (on == m_selected) return;
        m_selected = on;
        // QAbstractButton ignores setChecked on a button that is not checkable, so this has to
        // come first. Rows that have never been selected return early above and stay uncheckable.
        setCheckable(true);
        setChecked(on);
        update();
    }
    void setTrailing(const QString &text, std::optional<VoiceIcon> arrow)
    {
        m_trailing = text;
        m_arrow = arrow;
        update();
    }
    bool selected() const { return m_selected; }
    // The row's text comes from the text table and follows the language.
    void setTextKey(const QString &key)
    {
        m_key = key;
        retranslate();
    }

protected:
    void changeEvent(QEvent *event) override
    {
        QAbstractButton::changeEvent(event);
        if (event->type() == QEvent::LanguageChange) retranslate();
    }
    // A click on a checkable button would normally toggle it. Doing nothing here leaves the check
    // state to setSelected, so clicking the selected row does not uncheck it.
    void nextCheckState() override {}
    // Places the parts from the end of the row towards its start, lowering "end" after each one,
    // and gives the text what remains. A row 286 px wide without indent starts with 12 and 274;
    // the check mark leaves 252, an arrow leaves 234.
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        if (underMouse()) {
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(Qt::NoPen);
            p.setBrush(AppTheme::color(AppTheme::qv().fill));
            p.drawRoundedRect(QRectF(rect()).adjusted(4, 1, -4, -1), 6, 6);
        }
        const Qt::LayoutDirection dir = layoutDirection();
        // All boxes are computed as if for left to right; this mirrors them within the row when
        // the layout runs the other way.
        const auto visual = [&](const QRect &r) { return QStyle::visualRect(dir, rect(), r); };
        int start = 12 + m_indent;
        int end = width() - 12;
        const QRect checkBox(end - 16, (height() - 16) / 2, 16, 16);
        if (m_selected) drawVoiceIcon(p, VoiceIcon::check, visual(checkBox), kAccent);
        // The room for the check mark is taken even when the row is not selected, so the text does
        // not shift when the selection changes.
        end -= 16 + 6;
        p.setFont(font());
        if (m_arrow) {
            drawVoiceIcon(p, *m_arrow, visual(QRect(end - 14, (height() - 14) / 2, 14, 14)), mutedColour());
            end -= 14 + 4;
        }
        if (!m_trailing.isEmpty()) {
            // The text's own width rounded up: the whole-pixel advance can be a
            // fraction short of it, and the value would then lose its last letters.
            const int full = int(std::ceil(QFontMetricsF(font()).horizontalAdvance(m_trailing)));
            // The trailing text gets at most half of the remaining width, so the row's own text
            // keeps some room: with 12 and 234 left that is 111 px. The inner maximum keeps the
            // width from going negative in a very narrow row.
            const int w = std::min(full, std::max(0, (end - start) / 2));
            p.setPen(mutedColour());
            const QString shown = w >= full ? m_trailing : fontMetrics().elidedText(m_trailing, Qt::ElideRight, w);
            // What was drawn, for those who look at the menu from outside.
            if (property("shownTrailing").toString() != shown) setProperty("shownTrailing", shown);
            // The side is already chosen from the layout direction. AlignAbsolute keeps the
            // painter from swapping left and right a second time.
            p.drawText(visual(QRect(end - w, 0, w, height())), Qt::AlignVCenter | Qt::AlignAbsolute |
                                                                   (dir == Qt::RightToLeft ? Qt::AlignLeft : Qt::AlignRight),
                       shown);
            end -= w + 8;
        }
        p.setPen(textColour());
        const QRect textBox(start, 0, std::max(0, end - start), height());
        p.drawText(visual(textBox), Qt::AlignVCenter | Qt::AlignAbsolute |
                                        (dir == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft),
                   fontMetrics().elidedText(text(), Qt::ElideRight, textBox.width()));
    }

private:
    void retranslate()
    {
        // A row without a key shows data, such as a microphone's label, and keeps its text when
        // the language changes.
        if (m_key.isEmpty()) return;
        setText(qv::tr(m_key));
        setAccessibleName(text());
        update();
    }

    QString m_key;
    int m_indent;
    bool m_selected = false;
    QString m_trailing;
    std::optional<VoiceIcon> m_arrow;
};

class MenuPanel final : public QWidget {
public:
    explicit MenuPanel(QWidget *parent) : QWidget(parent) { setObjectName(QStringLiteral("mic-menu")); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        paintRoundedPanel(this, AppTheme::color(AppTheme::qv().border), AppTheme::color(AppTheme::colors().surface), 12);
    }
};

}  // namespace

// What the menu shows.
struct MicMenuView {
    double level = 0;
    // Without a value the warning line is hidden and takes no space in the panel.
    std::optional<QString> error;
    QList<MicChoice> mics;
    // Empty selects the default row; otherwise it is the id of one entry of mics.
    QString selected;
    bool langOpen = false;
    // A language code. Both the text key "voice_lang_" and the row id "mic-language:" are
    // completed with it, so it has to match the codes the menu creates its rows for.
    QString shownLanguage;
};

// The menu calls these without testing them, so each must hold a function before the menu is
// built.
struct MicMenuActions {
    std::function<void()> close;
    // An empty id stands for the default microphone.
    std::function<void(const QString &id)> pick;
    std::function<void()> toggleLanguages;
    std::function<void(const QString &code)> setLanguage;
};

// The overlay: a transparent layer over the whole window (a tap on it closes the
// menu) holding the panel, which opens upwards from the control.
class MicMenu final : public QWidget {
public:
    // Builds all fixed rows once; show() later fills in what changes. The menu is a child of the
    // window, not of the anchor, so that it can cover the whole window.
    MicMenu(QWidget *window, QWidget *anchor, MicMenuActions actions)
        : QWidget(window), m_anchor(anchor), m_actions(std::move(actions))
    {
        setAttribute(Qt::WA_NoSystemBackground);
        setGeometry(window->rect());
        // The overlay is in no layout, so nothing resizes it with the window; eventFilter watches
        // for the resize and calls place().
        window->installEventFilter(this);
        // Escape closes the menu wherever the keyboard is in the window (the menu
        // takes no focus: typing stays in the composer).
        auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
        escape->setContext(Qt::WindowShortcut);
        connect(escape, &QShortcut::activated, this, [this] {
            if (isVisible()) m_actions.close();
        });
        m_panel = new MenuPanel(this);
        m_panel->setFixedWidth(kMenuWidth);
        auto *outer = new QVBoxLayout(m_panel);
        outer->setContentsMargins(1, 6, 1, 6);
        m_scroll = new QScrollArea(m_panel);
        m_scroll->setFrameShape(QFrame::NoFrame);
        // The content follows the width of the scroll area, so rows are elided or wrapped to fit
        // and only vertical scrolling remains.
        m_scroll->setWidgetResizable(true);
        m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // Neither the viewport nor the content fills its background, which lets the rounded
        // surface painted by MenuPanel show through.
        m_scroll->viewport()->setAutoFillBackground(false);
        outer->addWidget(m_scroll);
        // Created without a parent; setWidget at the end of the constructor passes ownership to
        // the scroll area.
        auto *content = new QWidget;
        content->setAutoFillBackground(false);
        m_rows = new QVBoxLayout(content);
        m_rows->setContentsMargins(0, 0, 0, 0);
        m_rows->setSpacing(0);

        auto *levelRow = new QWidget(content);
        levelRow->setFixedHeight(kRowHeight);
        auto *levelLayout = new QHBoxLayout(levelRow);
        levelLayout->setContentsMargins(12, 0, 12, 0);
        levelLayout->setSpacing(8);
        m_levelIcon = new QWidget(levelRow);
        m_levelIcon->setFixedSize(16, 16);
        // The icon and the divider are plain widgets without a class of their own; eventFilter
        // paints them when their paint event arrives.
        m_levelIcon->installEventFilter(this);
        levelLayout->addWidget(m_levelIcon);
        m_level = new MenuLevel(levelRow);
        levelLayout->addWidget(m_level, 1);
        m_rows->addWidget(levelRow);

        m_error = new QLabel(content);
        m_error->setTextFormat(Qt::PlainText);
        m_error->setWordWrap(true);
        m_error->setContentsMargins(12, 0, 12, 6);
        m_error->setFont(uiFont(12));
        QPalette pal = m_error->palette();
        pal.setColor(QPalette::WindowText, kAmber);
        m_error->setPalette(pal);
        m_error->hide();
        m_rows->addWidget(m_error);

        // A layout of its own keeps the place above the default row, so microphones found later
        // are simply appended to it.
        m_micRows = new QVBoxLayout;
        m_micRows->setSpacing(0);
        m_rows->addLayout(m_micRows);
        m_default = new MenuRow(QStringLiteral("mic-choice:"), qv::tr(QStringLiteral("voice_mic_default")), 0, content);
        m_default->setTextKey(QStringLiteral("voice_mic_default"));
        connect(m_default, &QAbstractButton::clicked, this, [this] { m_actions.pick(QString()); });
        m_rows->addWidget(m_default);

        m_divider = new QWidget(content);
        m_divider->setFixedHeight(9);
        m_divider->installEventFilter(this);
        m_rows->addWidget(m_divider);
        m_caption = new QLabel(qv::tr(QStringLiteral("voice_mic_settings")), content);
        m_caption->setTextFormat(Qt::PlainText);
        m_caption->setFont(uiFont(12, QFont::DemiBold));
        m_caption->setContentsMargins(12, 2, 12, 4);
        m_rows->addWidget(m_caption);

        m_language = new MenuRow(QStringLiteral("mic-language"), qv::tr(QStringLiteral("voice_mic_language")), 0, content);
        m_language->setTextKey(QStringLiteral("voice_mic_language"));
        connect(m_language, &QAbstractButton::clicked, this, [this] { m_actions.toggleLanguages(); });
        m_rows->addWidget(m_language);
        for (const char *code : {"en", "ar", "auto"}) {
            // One code serves as row id, text key and value for setLanguage. The click handler
            // captures this string by value because it runs long after the loop has ended.
            const QString c = QString::fromLatin1(code);
            auto *row = new MenuRow(QStringLiteral("mic-language:") + c, qv::tr(QStringLiteral("voice_lang_") + c), 20, content);
            row->setTextKey(QStringLiteral("voice_lang_") + c);
            connect(row, &QAbstractButton::clicked, this, [this, c] { m_actions.setLanguage(c); });
            row->hide();
            m_rows->addWidget(row);
            m_languages.append(row);
        }
        m_rows->addStretch(1);
        m_scroll->setWidget(content);
        applyColours();
        connect(&AppTheme::instance(), &AppTheme::changed, this, [this] { applyColours(); });
    }

    QWidget *panel() const { return m_panel; }
    MenuLevel *levelBar() const { return m_level; }

protected:
    void changeEvent(QEvent *event) override
    {
        QWidget::changeEvent(event);
        if (event->type() == QEvent::LanguageChange) m_caption->setText(qv::tr(QStringLiteral("voice_mic_settings")));
    }

public:

    void setLevel(double level) { m_level->setLevel(level); }

    // Brings the whole menu in line with the view. The rows are updated before place(), since the
    // panel's height depends on which of them are visible. It hides QWidget::show(), so code that
    // only wants to make the menu visible uses setVisible.
    void show(const MicMenuView &view)
    {
        setLevel(view.level);
        m_error->setVisible(view.error.has_value());
        if (view.error) m_error->setText(*view.error);
        // Rows are rebuilt only when the list differs. This also keeps a row alive during its own
        // click, because picking a microphone leads back here with an unchanged list.
        if (view.mics != m_shownMics) {
            for (MenuRow *row : std::as_const(m_micButtons)) delete row;
            m_micButtons.clear();
            for (const MicChoice &mic : view.mics) {
                auto *row = new MenuRow(QStringLiteral("mic-choice:") + mic.id, mic.label, 0, m_default->parentWidget());
                const QString id = mic.id;
                connect(row, &QAbstractButton::clicked, this, [this, id] { m_actions.pick(id); });
                m_micRows->addWidget(row);
                m_micButtons.append(row);
            }
            m_shownMics = view.mics;
        }
        // The shared index holds because the buttons were made from this same list, one for each
        // entry and in the same order.
        for (int i = 0; i < m_micButtons.size(); ++i) m_micButtons[i]->setSelected(view.mics[i].id == view.selected);
        m_default->setSelected(view.selected.isEmpty());
        const QString shownName = qv::tr(QStringLiteral("voice_lang_") + view.shownLanguage);
        m_language->setTrailing(shownName, view.langOpen ? VoiceIcon::chevronUp : VoiceIcon::chevronDown);
        for (MenuRow *row : std::as_const(m_languages)) {
            row->setVisible(view.langOpen);
            row->setSelected(row->objectName() == QStringLiteral("mic-language:") + view.shownLanguage);
        }
        place();
        setVisible(true);
        raise();
    }

    // Sizes the overlay and the panel, then puts the panel above the anchor. Called whenever the
    // rows may have changed and when the window is resized.
    void place()
    {
        QWidget *window = parentWidget();
        if (!window) return;
        setGeometry(window->rect());
        m_panel->adjustSize();
        // As high as the rows are at the panel's width: a wrapped warning line is
        // taller there than its one-line size hint says.
        QWidget *content = m_scroll->widget();
        const int rowsHeight = content->hasHeightForWidth() ? content->heightForWidth(kMenuWidth - 2) : -1;
        // The 12 covers the panel layout's margins of 6 px above and below the rows; 2 px are
        // added to that.
        const int contentHeight = (rowsHeight > 0 ? rowsHeight : content->sizeHint().height()) + 12 + 2;
        // The panel takes up at most 70 % of the window, so in a window 600 px high it stops at
        // 420 and the rows scroll.
        const int height = std::min(contentHeight, int(window->height() * 0.7));
        m_panel->setFixedHeight(height);
        if (!m_anchor) return;
        // mapTo needs the anchor to lie inside this window.
        const QPoint topLeft = m_anchor->mapTo(window, QPoint(0, 0));
        const bool rtl = m_anchor->layoutDirection() == Qt::RightToLeft;
        // The menu lines up with the anchor's reading start. Right to left, an anchor at x 700
        // that is 56 px wide puts the menu's left edge at 700 + 56 - 288 = 468.
        const int left = rtl ? topLeft.x() + m_anchor->width() - kMenuWidth : topLeft.x();
        // In a window narrower than the menu the difference is negative; the maximum keeps the
        // upper bound from falling below the lower one, which std::clamp requires.
        const int x = std::clamp(left, 0, std::max(0, window->width() - kMenuWidth));
        // With the anchor's top at 560 and a panel 300 px high this gives 560 - 8 - 300 = 252.
        // Without enough room above, the panel starts at the window's top edge.
        const int y = std::max(0, topLeft.y() - kMenuGap - height);
        m_panel->move(x, y);
    }

protected:
    void mousePressEvent(QMouseEvent *event) override
    {
        // A press that nothing inside the panel accepts travels up to this widget too, so the
        // position has to be tested or a press on the caption would close the menu.
        if (!m_panel->geometry().contains(event->position().toPoint())) m_actions.close();
    }
    void paintEvent(QPaintEvent *) override {}
    // Paint events of the two plain widgets are consumed, as the drawing is done here. The
    // window's resize is passed on, because the window still has to handle it.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == parentWidget() && event->type() == QEvent::Resize && isVisible()) place();
        if (watched == m_levelIcon && event->type() == QEvent::Paint) {
            QPainter p(m_levelIcon);
            drawVoiceIcon(p, VoiceIcon::mic, m_levelIcon->rect(), mutedColour());
            return true;
        }
        if (watched == m_divider && event->type() == QEvent::Paint) {
            QPainter p(m_divider);
            p.setPen(AppTheme::color(AppTheme::qv().border));
            // The fifth of nine pixel rows, leaving 4 px free on either side of the line.
            p.drawLine(0, 4, m_divider->width(), 4);
            return true;
        }
        return QWidget::eventFilter(watched, event);
    }

private:
    // The caption holds its colour in a palette instead of looking it up while painting, so it has
    // to be set again after a theme change.
    void applyColours()
    {
        QPalette pal = m_caption->palette();
        pal.setColor(QPalette::WindowText, mutedColour());
        m_caption->setPalette(pal);
        m_panel->update();
    }

    // The anchor can go before the menu does, since the menu belongs to the window; place() then
    // keeps the panel where it is.
    QPointer<QWidget> m_anchor;
    MicMenuActions m_actions;
    QWidget *m_panel;
    QScrollArea *m_scroll;
    QVBoxLayout *m_rows;
    QVBoxLayout *m_micRows;
    QWidget *m_levelIcon;
    MenuLevel *m_level;
    QLabel *m_error;
    MenuRow *m_default;
    QWidget *m_divider;
    QLabel *m_caption;
    MenuRow *m_language;
    QList<MenuRow *> m_languages;
    QList<MenuRow *> m_micButtons;
    // The list m_micButtons was built from. Both change together in show().
    QList<MicChoice> m_shownMics;
};

// ---------------------------------------------------------------------------

VoiceButton::VoiceButton(Look look, VoiceIcon icon, int width, int height, QWidget *parent)
    : QAbstractButton(parent), m_look(look), m_icon(icon), m_size(width, height)
{
    setFixedSize(m_size);
    setCursor(Qt::PointingHandCursor);
    // The button can be reached with Tab but does not take the focus on a click, so a click leaves
    // the keyboard in the text being written.
    setFocusPolicy(Qt::TabFocus);
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (m_action) m_action();
    });
}

void VoiceButton::setIcon(VoiceIcon icon)
{
    if (icon == m_icon) return;
    m_icon = icon;
    update();
}

// Remembers the key so that the label can be looked up again when the language changes. A label
// given through setLabel alone is replaced then if a key was set before.
void VoiceButton::setLabelKey(const QString &key)
{
    m_labelKey = key;
    setLabel(qv::tr(key));
}

void VoiceButton::changeEvent(QEvent *event)
{
    QAbstractButton::changeEvent(event);
    if (event->type() == QEvent::LanguageChange && !m_labelKey.isEmpty()) setLabel(qv::tr(m_labelKey));
}

void VoiceButton::setLabel(const QString &label)
{
    setToolTip(label.toHtmlEscaped());
    setAccessibleName(label);
}

void VoiceButton::setIconColour(std::function<QColor()> colour)
{
    // The function is called at every paint, so its colour may depend on the theme. An empty one
    // means the muted colour.
    m_colour = std::move(colour);
    update();
}

void VoiceButton::setAction(std::function<void()> action)
{
    const bool had = bool(m_action);
    m_action = std::move(action);
    // Only having or lacking an action changes the look, so replacing one action with another
    // needs no repaint.
    if (had != bool(m_action)) {
        setCursor(m_action ? Qt::PointingHandCursor : Qt::ArrowCursor);
        update();
    }
}

QSize VoiceButton::sizeHint() const { return m_size; }

// A button without an action is drawn at 45 % opacity and gets no hover fill. The square looks
// always have a border; a segment relies on the panel behind it.
void VoiceButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!m_action) p.setOpacity(0.45);
    QColor icon = m_colour ? m_colour() : mutedColour();
    if (m_look != Look::segment) {
        // Half a pixel inwards puts the 1 px border on pixel centres, so it stays sharp and is not
        // cut off at the widget's edge.
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        p.setPen(QPen(AppTheme::color(AppTheme::qv().border), 1));
        if (m_look == Look::squareFilled) {
            QColor tint = kAccent;
            tint.setAlphaF(0.14);
            p.setBrush(tint);
            icon = kAccent;
        } else {
            p.setBrush(Qt::NoBrush);
        }
        p.drawRoundedRect(box, 8, 8);
    } else if (underMouse() && m_action) {
        p.setPen(Qt::NoPen);
        p.setBrush(AppTheme::color(AppTheme::qv().fill));
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6, 6);
    }
    const int iconSize = (m_icon == VoiceIcon::chevronDown || m_icon == VoiceIcon::chevronUp) ? 14 : 16;
    // Centres the icon: a 14 px chevron in the 22 × 28 chooser starts at 4 and 7.
    const QRectF iconBox((width() - iconSize) / 2.0, (height() - iconSize) / 2.0, iconSize, iconSize);
    drawVoiceIcon(p, m_icon, iconBox, icon);
}

// ---------------------------------------------------------------------------

MicControl::MicControl(Dictation *dictation, VoicePrefs *prefs, SystemMic *mic, std::function<QString()> appLanguage,
                       QWidget *parent)
    : QWidget(parent), m_dictation(dictation), m_prefs(prefs), m_mic(mic), m_appLanguage(std::move(appLanguage))
{
    setObjectName(QStringLiteral("mic-control"));
    setFixedHeight(30);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(1, 1, 1, 1);
    row->setSpacing(0);
    m_record = new VoiceButton(VoiceButton::Look::segment, VoiceIcon::mic, 32, 28, this);
    m_record->setObjectName(QStringLiteral("mic-button"));
    m_spinner = QuietSpinner::muted(14, 2, m_record);
    // The spinner is a child of the record button and in no layout, so it is centred by hand, at 9
    // and 7. It has to follow if the button's size changes.
    m_spinner->setGeometry((32 - 14) / 2, (28 - 14) / 2, 14, 14);
    m_spinner->hide();
    m_chooser = new VoiceButton(VoiceButton::Look::segment, VoiceIcon::chevronDown, 22, 28, this);
    m_chooser->setObjectName(QStringLiteral("mic-chooser"));
    m_chooser->setLabelKey(QStringLiteral("voice_mic_choose"));
    row->addWidget(m_record);
    row->addWidget(m_chooser);
    // The two buttons plus the margins of 1 px on each side, 56 in all; the height of 30 is 28
    // plus the same margins.
    setFixedWidth(32 + 22 + 2);
    connect(m_dictation, &Dictation::changed, this, [this] {
        // A new level of the dictation only moves the menu's level bar.
        const int state = m_dictation->transcribing() ? 2 : m_dictation->listening() ? 1 : 0;
        // The numbers are those redraw() stores: 0 idle, 1 listening, 2 transcribing. Both places
        // must map them alike, or this shortcut would skip a redraw that is needed.
        if (state == m_recordState && state == 1) {
            if (menuShown()) m_menu->setLevel(menuLevel());
            return;
        }
        redraw();
    });
    connect(m_prefs, &VoicePrefs::changed, this, [this] { redraw(); });
    connect(&AppTheme::instance(), &AppTheme::changed, this, qOverload<>(&QWidget::update));
    redraw();
}

MicControl::~MicControl()
{
    ++m_menuGen;
    endUnkept(std::move(m_preview));
    // The menu is a child of the window and would outlive the control, while its actions call back
    // into it. If the window has already deleted the menu, the guarded pointer is null and nothing
    // happens.
    delete m_menu.data();
}

void MicControl::paintEvent(QPaintEvent *)
{
    paintRoundedPanel(this, AppTheme::color(AppTheme::qv().border), AppTheme::color(AppTheme::qv().fill), 8);
}

void MicControl::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The open menu's language row names the language in the new one.
    if (event->type() == QEvent::LanguageChange && menuShown()) redraw();
}

void MicControl::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // Hiding the control does not hide the menu, which belongs to the window, so it has to be
    // closed here.
    if (menuShown()) closeMenu();
}

bool MicControl::menuShown() const { return m_menu && m_menu->isVisible(); }

QWidget *MicControl::menuPanel() const { return m_menu ? m_menu->panel() : nullptr; }

// During a dictation the bar shows the newest dictation level, or 0 before the first one arrives;
// otherwise it shows the preview's.
double MicControl::menuLevel() const
{
    if (m_dictation->listening()) return m_dictation->levels().isEmpty() ? 0.0 : m_dictation->levels().last();
    return m_previewLevel;
}

void MicControl::drawRecordPart(bool listening, bool transcribing)
{
    m_spinner->setVisible(transcribing);
    // The icon is made transparent while transcribing so that only the spinner on top of it is
    // seen.
    m_record->setIconColour(transcribing ? std::function<QColor()>([] { return QColor(Qt::transparent); })
                            : listening  ? std::function<QColor()>([] { return kRecording; })
                                         : std::function<QColor()>());
    m_record->setLabelKey(listening      ? QStringLiteral("voice_recording")
                          : transcribing ? QStringLiteral("voice_transcribing")
                                         : QStringLiteral("record_voice"));
    if (transcribing) {
        // An empty action makes clicks do nothing until the transcription is over.
        m_record->setAction({});
    } else if (listening) {
        m_record->setAction([this] { detach(m_dictation->accept(), QStringLiteral("accepting a dictation")); });
    } else {
        m_record->setAction([this] { detach(m_dictation->start(), QStringLiteral("starting a dictation")); });
    }
}

// Brings the control and an open menu in line with the current state. Everything that changes the
// state ends here, and calling it once too often does no harm.
void MicControl::redraw()
{
    const bool listening = m_dictation->listening();
    const bool transcribing = m_dictation->transcribing();
    const int recordState = transcribing ? 2 : listening ? 1 : 0;
    // The record button is touched only when its state changes, so a redraw for the menu's sake
    // leaves it alone.
    if (recordState != m_recordState) {
        m_recordState = recordState;
        drawRecordPart(listening, transcribing);
    }
    const bool shown = menuShown();
    m_chooser->setIcon(shown ? VoiceIcon::chevronUp : VoiceIcon::chevronDown);
    m_chooser->setAction(shown ? std::function<void()>([this] { closeMenu(); })
                               : std::function<void()>([this] { openMenu(); }));
    if (!shown) return;
    MicMenuView view;
    view.level = menuLevel();
    view.error = m_error;
    view.mics = m_mics;
    const QString saved = m_prefs->device();
    // A saved device that is not in the list, because it is unplugged or the list has not arrived,
    // shows the default row as selected. The saved choice itself is not changed.
    view.selected = std::any_of(m_mics.begin(), m_mics.end(), [&](const MicChoice &m) { return m.id == saved; })
                        ? saved
                        : QString();
    view.langOpen = m_langOpen;
    view.shownLanguage = languageShown(m_prefs->language(), m_appLanguage ? m_appLanguage() : QString());
    m_menu->show(view);
}

void MicControl::openMenu()
{
    // Each opening gets a new number. Work started for an earlier opening compares its own number
    // and drops its result.
    const int generation = ++m_menuGen;
    m_langOpen = false;
    m_error.reset();
    m_previewLevel = 0;
    // The menu is built at the first opening and reused afterwards. The microphones found last
    // time stay listed until the new list arrives.
    if (!m_menu) {
        MicMenuActions actions;
        actions.close = [this] { closeMenu(); };
        actions.pick = [this](const QString &id) { pickMic(id); };
        actions.toggleLanguages = [this] {
            m_langOpen = !m_langOpen;
            redraw();
        };
        actions.setLanguage = [this](const QString &code) { pickLanguage(code); };
        m_menu = new MicMenu(window(), this, std::move(actions));
    }
    // The menu has to be visible first, because redraw() fills it only when menuShown() is true.
    m_menu->setVisible(true);
    redraw();
    detach(loadMics(generation), QStringLiteral("listing microphones"));
    detach(listen(generation), QStringLiteral("microphone level preview"));
}

void MicControl::closeMenu()
{
    // Closing also counts up, so that a list, a level or a new session still on its way is
    // dropped.
    ++m_menuGen;
    if (m_menu) m_menu->hide();
    endUnkept(std::move(m_preview));
    // Leaves the member null however endUnkept takes its argument, so the session's late callbacks
    // no longer match it.
    m_preview.reset();
    m_previewLevel = 0;
    redraw();
}

QCoro::Task<void> MicControl::loadMics(int generation)
{
    QPointer<MicControl> self(this);
    QList<MicChoice> mics;
    try {
        mics = co_await m_mic->microphones();
    } catch (...) {
        co_return;  // the list stays empty; the default row is still offered
    }
    // The pointer is tested first: if the control was destroyed during the wait, even reading
    // m_menuGen would reach into freed memory.
    if (!self || m_menuGen != generation) co_return;
    m_mics = mics;
    redraw();
}

// Opens a session on the saved device for the level bar, after ending the one before it. The
// generation tells which opening of the menu it serves; m_listenGen tells which call is the latest
// within it.
QCoro::Task<void> MicControl::listen(int generation)
{
    QPointer<MicControl> self(this);
    // Two quick picks show why: the first call takes 4, the second 5. When the first returns from
    // a wait it finds 5 and gives up, ending a session it has already opened.
    const int mine = ++m_listenGen;
    // Taken out of m_preview before the wait, so the old session's callbacks no longer match and
    // its end is not shown as an error.
    const std::shared_ptr<MicSession> previous = std::move(m_preview);
    m_preview.reset();
    if (previous) {
        co_await previous->end(false);
        if (!self) co_return;
    }
    // While a dictation is listening no preview is opened; the bar then shows the dictation's own
    // levels.
    if (m_listenGen != mine || m_dictation->listening()) co_return;
    // The callback holds a guarded pointer because levels may still arrive after the control has
    // gone or the menu was closed.
    LevelCallback onLevel = [self, generation](double level) {
        if (!self || self->m_menuGen != generation || !self->menuShown()) return;
        self->m_previewLevel = level;
        if (!self->m_dictation->listening() && self->m_menu) self->m_menu->setLevel(level);
    };
    MicOpening opening = co_await tryOpen(m_mic, m_prefs->device(), onLevel);
    std::shared_ptr<MicSession> session = std::move(opening.session);
    if (!self) {
        // No one else holds the freshly opened session, so it has to be ended here even though the
        // control no longer exists.
        endUnkept(std::move(session));
        co_return;
    }
    if (session) {
        if (m_menuGen != generation || !menuShown() || m_listenGen != mine) {
            endUnkept(std::move(session));
            co_return;
        }
        m_preview = session;
        // A weak pointer lets the callbacks recognise their session without keeping it alive
        // themselves.
        const std::weak_ptr<MicSession> watched = session;
        session->whenEnded(this, [this, watched](const QString &reason) {
            const auto current = watched.lock();
            // Only the session still in use may report its end; one that was replaced or closed no
            // longer equals m_preview.
            if (!current || current != m_preview) return;
            m_preview.reset();
            m_error = recordingStoppedNotice(reason);
            m_previewLevel = 0;
            redraw();
        });
        // A preview left open until the cap starts afresh.
        session->whenLimitReached(this, [this, watched] {
            const auto current = watched.lock();
            if (!current || current != m_preview) return;
            detach(listen(m_menuGen), QStringLiteral("microphone level preview"));
        });
        co_return;
    }
    if (m_menuGen != generation) co_return;
    // Only the failure case gets here. With no recorder at all a message of its own is shown;
    // otherwise the notice includes the failure, or an empty text when none was given.
    m_error = opening.noRecorder ? qv::tr(QStringLiteral("no_recorder"))
                                 : recorderNotice(QStringLiteral("rec_start_failed"), opening.failure.value_or(QString()));
    redraw();
}

void MicControl::pickMic(const QString &id)
{
    // The choice is saved first because listen() reads the device from the preferences. The menu
    // stays open, so the current generation is passed on.
    m_prefs->setMic(id);
    detach(listen(m_menuGen), QStringLiteral("microphone level preview"));
    redraw();
}

void MicControl::pickLanguage(const QString &code)
{
    m_prefs->setLanguage(code);
    // Choosing a language folds the list up again; redraw() then shows the choice at the end of
    // the language row.
    m_langOpen = false;
    redraw();
}

// ---------------------------------------------------------------------------

LevelBars::LevelBars(QWidget *parent) : QWidget(parent)
{
    // A static initialiser runs once in the process, so the factory is installed a single time
    // however many bars are created.
    static const bool installed = [] {
        QAccessible::installFactory(barsAccessible);
        return true;
    }();
    Q_UNUSED(installed);
    setFixedSize(sizeHint());
    // The bars run from the oldest level to the newest, in every layout direction.
    setLayoutDirection(Qt::LeftToRight);
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void LevelBars::setLevels(const QList<double> &levels)
{
    if (levels == m_levels) return;
    m_levels = levels;
    update();
}

// Gives one height for each of the kLevelBars places. Missing levels become 2 px stubs on the
// left, and only the newest levels are used when there are more. Level 0.5 gives 12 px, 0.05 is
// raised from 1.2 to 2, and levels above about 1.17 stop at 28.
QList<double> LevelBars::barHeights() const
{
    QList<double> heights;
    const qsizetype missing = std::max<qsizetype>(0, kLevelBars - m_levels.size());
    for (qsizetype i = 0; i < missing; ++i) heights.append(2.0);
    for (qsizetype i = std::max<qsizetype>(0, m_levels.size() - kLevelBars); i < m_levels.size(); ++i)
        heights.append(std::clamp(m_levels[i] * 24.0, 2.0, 28.0));
    return heights;
}

// Each bar takes 4 px, 2 for itself and 1 on either side; 28 is the greatest height barHeights()
// returns.
QSize LevelBars::sizeHint() const { return QSize(kLevelBars * 4, 28); }

void LevelBars::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(mutedColour());
    const QList<double> heights = barHeights();
    for (int i = 0; i < heights.size(); ++i) {
        const double h = heights[i];
        // Bars are centred vertically: one of 12 px in the 28 px height starts at 8. The fourth
        // bar spans x 13 to 15.
        p.drawRoundedRect(QRectF(i * 4 + 1, (height() - h) / 2.0, 2, h), 1, 1);
    }
}

DictationMeter::DictationMeter(Dictation *dictation, QWidget *parent) : QWidget(parent), m_dictation(dictation)
{
    setObjectName(QStringLiteral("dictation-meter"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    m_bars = new LevelBars(this);
    row->addWidget(m_bars);
    auto *cancel = new VoiceButton(VoiceButton::Look::square, VoiceIcon::close, 32, 32, this);
    cancel->setObjectName(QStringLiteral("dictation-cancel"));
    cancel->setLabelKey(QStringLiteral("voice_mic_cancel"));
    cancel->setAction([this] { detach(m_dictation->cancel(), QStringLiteral("discarding a dictation")); });
    row->addWidget(cancel);
    auto *accept = new VoiceButton(VoiceButton::Look::squareFilled, VoiceIcon::check, 32, 32, this);
    accept->setObjectName(QStringLiteral("dictation-accept"));
    accept->setLabelKey(QStringLiteral("voice_mic_accept"));
    accept->setAction([this] { detach(m_dictation->accept(), QStringLiteral("accepting a dictation")); });
    row->addWidget(accept);
    // The signal reports only later changes, so levels the dictation already has are fetched once
    // here.
    m_bars->setLevels(m_dictation->levels());
    connect(m_dictation, &Dictation::changed, this, [this] { m_bars->setLevels(m_dictation->levels()); });
    connect(&AppTheme::instance(), &AppTheme::changed, this, [this] { update(); m_bars->update(); });
}

}  // namespace qv

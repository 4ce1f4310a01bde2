#pragma once
// Everything below the thread: the attachments waiting to be sent, the notices of the
// active conversation's run (stalled stream, earlier messages not sent), the rows of
// follow-ups and of the queued turn, and the composer box with the text input, the
// plus menu, Stop and Send and a footer of key hints. setInputs() redraws the rows in
// place; the input field is made once, so its text, caret and selection survive.
//
// The input takes text and keeps the keyboard whatever waits: with a turn queued,
// Send and Enter still ask the send road, which says why it does not send now and
// leaves the text. Tab goes through the rows and the box in the order they are drawn.
//
// Keys, seen before the field: Enter (or the keypad's) sends unless Shift is held, and
// never inserts a line; a held Enter sends once (its repeats are consumed); Ctrl+V or
// Meta+V also asks for an image paste, and the field still pastes text.

#include "core/followups.h"

#include <QAbstractButton>
#include <QJsonObject>
#include <QList>
#include <QTextEdit>
#include <QStringList>
#include <QWidget>

#include <memory>
#include <optional>

class QHBoxLayout;
class QVBoxLayout;

namespace qv {

class PictureBudget;
class TypedDirection;

struct ComposerInputs {
    bool working = false;          // the run works: Stop shows
    bool queued = false;           // a turn waits: Send looks idle
    QString queuedText;
    int queuedAttached = 0;
    bool queuedHeld = false;       // the queued turn came back at start: it goes on Send
    bool stalled = false;          // the live stream went quiet
    qint64 stalledMins = 0;
    bool historyUnsent = false;
    QList<FollowupRow> followups;  // the run record's rows
    QStringList images;
    bool imagesOn = false;
    QList<QJsonObject> docs;
    bool uploading = false;

    friend bool operator==(const ComposerInputs &, const ComposerInputs &) = default;
};

// The paper plane of Send, 16 × 16, mirrored in a right-to-left layout.
class SendMark : public QWidget {
    Q_OBJECT
public:
    explicit SendMark(QColor colour, QWidget *parent = nullptr);
    void setColour(const QColor &colour);
    QColor colour() const { return m_colour; }
    QSize sizeHint() const override { return {16, 16}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor m_colour;
};

class Composer : public QWidget {
    Q_OBJECT
public:
    // pictures: the window's picture budget (none: the composer keeps one of its own).
    explicit Composer(QWidget *parent = nullptr, PictureBudget *pictures = nullptr);
    ~Composer() override;

    void setInputs(const ComposerInputs &inputs);
    const ComposerInputs &inputs() const { return m_inputs; }

    QString text() const;
    // Replaces the text (the caret goes to its end); no textEdited() is emitted.
    void setText(const QString &text);

    QTextEdit *input() const { return m_input; }
    // The height of each line of the input, in pixels.
    int inputLineHeight() const;
    QAbstractButton *sendButton() const { return m_send; }
    QAbstractButton *stopButton() const { return m_stop; }
    QAbstractButton *plusButton() const { return m_plus; }
    // The place of the microphone control, left empty here.
    QWidget *micSlot() const { return m_micSlot; }
    // The place of the toolbar chips (after the plus button) and of the palette (above all else).
    QWidget *chipSlot() const { return m_chipSlot; }
    QWidget *paletteSlot() const { return m_paletteSlot; }
    // The place of the dictation meter, after the chips, left empty here.
    QWidget *meterSlot() const { return m_meterSlot; }
    // Whether Send looks ready (blue): no turn queued and a text that is not blank.
    bool sendReady() const;
    // A row or control by its fixed key ("composer-send", "followup-waiting:<id>", ...).
    QWidget *control(const QString &key) const;

    static constexpr int kMaxWidth = 820;
    // The input's text size and its fixed line height (1.625 of the size).
    static constexpr int kInputTextPx = 15;
    static constexpr int kInputLinePx = 24;
    // How long the box's border takes to turn blue on focus, and back.
    static constexpr int kFocusFadeMs = 120;
    // How far the box's look has gone towards its focused look (0 to 1).
    qreal boxFocusLevel() const;

Q_SIGNALS:
    void sendRequested();
    void stopRequested();
    void withdrawFollowup(const QString &id);
    void withdrawQueued();
    void sendQueued();
    void pasteImageRequested();
    void pickDocsRequested();
    void pickImagesRequested();
    void removeImage(int index);
    void removeDoc(const QJsonObject &doc);
    void textEdited(const QString &text);
    void focusChanged(bool focused);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void rebuildRows();
    // Puts the controls, the slots' too, in the focus order they are drawn in: the
    // rows above the box, the input, then the toolbar. A control of a row that goes
    // hands the keyboard on to the input that follows the rows.
    void orderTabs();
    void refreshSend();
    void fitInputHeight();
    void applyLineHeight();
    void retranslate();
    void openPlusMenu();

    PictureBudget *m_pictures = nullptr;
    std::unique_ptr<PictureBudget> m_ownPictures;
    ComposerInputs m_inputs;
    bool m_firstInputs = true;
    bool m_settingText = false;
    bool m_focused = false;
    QVBoxLayout *m_rows = nullptr;
    QWidget *m_rowsHost = nullptr;
    QWidget *m_box = nullptr;
    QTextEdit *m_input = nullptr;
    TypedDirection *m_direction = nullptr;
    QAbstractButton *m_plus = nullptr;
    QWidget *m_micSlot = nullptr;
    QWidget *m_chipSlot = nullptr;
    QWidget *m_paletteSlot = nullptr;
    QWidget *m_meterSlot = nullptr;
    QAbstractButton *m_stop = nullptr;
    QAbstractButton *m_send = nullptr;
    SendMark *m_sendMark = nullptr;
    QWidget *m_notice = nullptr;
    QList<QWidget *> m_hintLabels;
};

}  // namespace qv

#pragma once
// One stored message of the thread. A user message: its images as thumbnails and its
// text in a bubble at the end of the line. Any other message (answers and notices):
// the markdown answer with a copy button and the chips of how sure the answer is.
// Links of an answer go to the page's link handler; images never load from anywhere.
// Also the jump-to-latest button and the full-window image preview.

#include "core/conversation.h"

#include <QAbstractButton>
#include <QDialog>
#include <QPixmap>
#include <QWidget>

#include <functional>
#include <memory>

namespace qv {

class AnswerMarkdown;
class Clock;
class CopyAnswerButton;
class AssuranceChips;
class PictureBudget;

// A tap on an answer's link: its target and its own text.
using BubbleLinkTap = std::function<void(const QString &href, const QString &label)>;
// Shows a stored image (a data URL) large.
using ImagePreview = std::function<void(const QString &dataUrl)>;

// The bytes of a data URL: the text after its first comma (the whole text without
// one) read as standard Base64. Images above the attachment limit give none.
QByteArray decodeDataUrl(const QString &dataUrl);
// The picture of a data URL decoded under the attachment limit (a null image when the
// text is not an image or too large). Never loads anything from outside the text.
QImage imageOfDataUrl(const QString &dataUrl);

// A thumbnail's picture as decoded for it, with the share of the window's budget it
// holds; `spent` when the window's pictures held all their budget and none was
// decoded (the view shows its placeholder mark).
struct ThumbnailPicture {
    QPixmap pixmap;
    std::shared_ptr<const void> hold;
    bool spent = false;
};
// Decodes the picture of a data URL on the window's picture workers, cropped to fill
// a square of `side` pixels, into `into` (a member of `view`), and repaints `view`
// then; nothing happens once `view` is gone.
void decodeThumbnail(QWidget *view, const QString &dataUrl, int side, PictureBudget &pictures, ThumbnailPicture &into);

class MessageBubble : public QWidget {
    Q_OBJECT
public:
    // clock: the copy button's feedback runs on it. pictures: the window's picture
    // budget (none: the bubble keeps one of its own).
    MessageBubble(Clock &clock, ChatMessage message, BubbleLinkTap onLink, ImagePreview onPreview,
                  QWidget *parent = nullptr, PictureBudget *pictures = nullptr);
    ~MessageBubble() override;

    const ChatMessage &message() const { return m_message; }
    // Draws another version of the same message in place (an answer that grew).
    void setMessage(const ChatMessage &message);

    AnswerMarkdown *answer() const { return m_answer; }
    CopyAnswerButton *copyButton() const { return m_copy; }
    AssuranceChips *chips() const { return m_chips; }
    QList<QAbstractButton *> thumbnails() const { return m_thumbs; }
    QWidget *textBox() const { return m_textBox; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

    static constexpr int kThumbSize = 150;
    static constexpr int kUserMaxWidth = 560;

protected:
    void changeEvent(QEvent *event) override;

private:
    void build();
    void clear();

    Clock &m_clock;
    PictureBudget *m_pictures = nullptr;
    std::unique_ptr<PictureBudget> m_ownPictures;
    ChatMessage m_message;
    BubbleLinkTap m_onLink;
    ImagePreview m_onPreview;
    AnswerMarkdown *m_answer = nullptr;
    CopyAnswerButton *m_copy = nullptr;
    AssuranceChips *m_chips = nullptr;
    QWidget *m_textBox = nullptr;
    QList<QAbstractButton *> m_thumbs;
};

// The chips under an answer (verdict, confidence, model, mentor); hidden when none.
class AssuranceChips : public QWidget {
    Q_OBJECT
public:
    explicit AssuranceChips(const ChatMessage &message, QWidget *parent = nullptr);
    QStringList texts() const;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void changeEvent(QEvent *event) override;

private:
    void build();
    ChatMessage m_message;
};

// The small round button over the thread's bottom edge that scrolls to the newest
// (the owner connects clicked()).
class JumpToLatest : public QAbstractButton {
    Q_OBJECT
public:
    explicit JumpToLatest(QWidget *parent = nullptr);
    QSize sizeHint() const override { return {36, 36}; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;
};

// The preview of one image over a dark backdrop, fitted into the window; the wheel
// zooms, a drag pans, a click (or the close button) closes it. Opened with open().
class ImagePreviewDialog : public QDialog {
    Q_OBJECT
public:
    ImagePreviewDialog(const QString &dataUrl, QWidget *parent = nullptr, PictureBudget *pictures = nullptr);
    ~ImagePreviewDialog() override;
    const QImage &image() const { return m_image; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    std::unique_ptr<PictureBudget> m_ownPictures;
    QImage m_image;
    std::shared_ptr<const void> m_hold;  // the picture's share of the window's budget
    qreal m_zoom = 1.0;
    QPointF m_pan;
    QPoint m_press;
    bool m_dragged = false;
    QAbstractButton *m_close = nullptr;
};

}  // namespace qv

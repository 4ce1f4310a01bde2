#pragma once
// One run card drawn: a header that tells what kind of tool ran, on what, and
// whether it failed; opened, the tool's output: an image of a browser tool,
// the edit preview of a file write or patch, or the output text.

#include "present/run_cards.h"
#include "ui/widgets/bounded_image.h"

#include <QImage>
#include <QWidget>

#include <memory>
#include <optional>

class QScrollArea;
class QTextEdit;

namespace qv {

class OutputCardHeader;
class DiffBody;
class CardImage;

// Decodes an image from tool output within bounds (the declared size is checked
// before decoding); the card runs it on a worker. Null when it is not a readable
// image or too large.
QImage decodeCardImage(const QByteArray &bytes);
inline constexpr int kCardImageAllocationMb = 32;
// A card's picture is drawn at most this high, and kept at most twice as wide and
// high as the widest box it is drawn in.
inline constexpr int kCardImageHeight = 380;
inline constexpr int kCardImageDrawnWidth = 1600;
// How a card's picture is decoded: at its drawn size, within the card's bounds.
PictureAsk cardImageAsk();

class OutputCard : public QWidget {
    Q_OBJECT
public:
    // pictures: the window's picture budget (none: the card keeps one of its own).
    explicit OutputCard(RunCard card, QWidget *parent = nullptr, PictureBudget *pictures = nullptr);
    ~OutputCard() override;

    // Draws the card again; whether it is open stays as it was.
    void setCard(const RunCard &card);
    const RunCard &card() const { return m_card; }

    bool isOpen() const { return m_open; }
    bool canOpen() const { return m_canOpen; }
    // As a tap on the header does.
    void toggle();

    // What is shown, for tests and accessibility.
    QString labelText() const;
    QString toolText() const;    // empty when not shown
    QString targetText() const;  // empty when none
    QString firstLineText() const;  // empty when not shown (open, or none)
    bool showsFailedTag() const { return !m_card.ok; }
    // "FAILED", or for a refused call what refused it ("DECLINED", "BLOCKED", "DENIED").
    QString failedTagText() const;
    // In a trace that is over, a call no result came for says so rather than
    // passing for one that went well.
    void setSettled(bool settled);
    bool showsNoResultTag() const { return m_settled && m_card.ok && !m_card.answered; }
    QString noResultTagText() const;
    QWidget *openedPart() const { return m_opened; }
    QTextEdit *bodyView() const { return m_text; }
    DiffBody *diffView() const { return m_diff; }
    CardImage *imageView() const { return m_image; }
    OutputCardHeader *header() const { return m_header; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void fitOpened();
    void refresh();
    void refreshOpened();

    PictureBudget *m_pictures = nullptr;
    std::unique_ptr<PictureBudget> m_ownPictures;
    RunCard m_card;
    bool m_open = false;
    bool m_canOpen = false;
    bool m_settled = false;
    std::optional<QByteArray> m_imageBytes;
    // The picture last decoded, and of which bytes: drawn again without decoding.
    std::optional<QByteArray> m_decodedFor;
    DecodedImage m_decoded;
    OutputCardHeader *m_header;
    QWidget *m_opened;
    QScrollArea *m_scroll = nullptr;
    QTextEdit *m_text = nullptr;
    DiffBody *m_diff = nullptr;
    CardImage *m_image = nullptr;
};

}  // namespace qv

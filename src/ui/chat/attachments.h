#pragma once
// What a turn can carry besides its text: documents (uploaded to the appliance at
// once, attached by the upload's answer) and images (kept here as base64 data
// addresses), with their limits; picking, pasting and the common image budget.

#include <QByteArray>
#include <QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace qv {

inline constexpr int kMaxDocs = 4;
inline constexpr int kMaxImages = 6;
inline constexpr qint64 kMaxDocBytes = 15728640;      // 15 MiB
inline constexpr qint64 kMaxImageBytes = 8388608;     // 8 MiB
inline constexpr qint64 kMaxImageChars = 65011712;    // all attached data addresses together

// "jpeg" for jpg and jpeg, "webp", "gif"; "png" for everything else (bmp too). The
// extension is taken after the last "." of the file's name, any case; none is "png".
QString imageSubtype(const QString &path);
// "data:image/<subtype>;base64,<base64 of bytes>".
QString imageDataUrl(const QString &subtype, const QByteArray &bytes);
// Whether one more data address fits the common budget of the attached ones.
bool imageFits(const QStringList &attached, const QString &dataUrl);

// A pick of several files: the picker's title, an optional type group of
// extensions (none: no filter), and the folder it opens in (none: the home folder).
struct FilePick {
    QString title;
    QString group;
    QStringList extensions;
    std::optional<QString> folder;
};

// The outside world of the attachments: the native pickers, the clipboard image,
// the appliance's upload and removal, and the page's short notices.
struct AttachmentPorts {
    // Several files, as the pick says. None: cancelled or failed.
    std::function<QCoro::Task<std::optional<QStringList>>(FilePick pick)> pickFiles;
    // Where the pickers open: the active conversation's workspace (none: home).
    std::function<std::optional<QString>()> workspace;
    // The clipboard's image as PNG bytes; missingTool when no clipboard program could start.
    std::function<QCoro::Task<std::pair<std::optional<QByteArray>, bool>>()> clipboardImage;
    std::function<QCoro::Task<void>()> freshToken;
    std::function<QCoro::Task<QJsonObject>(QString path, QString conversationId)> upload;
    std::function<QCoro::Task<void>(QString sessionId, QString name)> remove;
    std::function<void(const QString &text)> say;
    // Whether an image's bytes decode as a picture (a file cut short does not);
    // never raises. None: every image counts as readable.
    std::function<QCoro::Task<bool>(QByteArray bytes)> readable;
};

// The documents and images waiting for the next turn. They belong to the page, not to
// a conversation; the send road takes them (take()).
class Attachments : public QObject {
    Q_OBJECT
public:
    explicit Attachments(AttachmentPorts ports, QObject *parent = nullptr);

    const QList<QJsonObject> &docs() const { return m_docs; }
    const QStringList &images() const { return m_images; }
    bool uploading() const { return m_uploading; }
    bool imagesOn() const { return m_imagesOn; }
    void setImagesOn(bool on);

    QCoro::Task<void> pickDocs(std::optional<QString> conversationId);
    QCoro::Task<void> pickImages();
    QCoro::Task<void> pasteImage();
    void removeImage(int index);
    // Removes the upload from the appliance, then the chip (already gone: the chip too).
    QCoro::Task<void> removeDoc(QJsonObject doc);
    // Takes the lists as the page holds them now (the send road empties them there);
    // emits nothing.
    void sync(QStringList images, QList<QJsonObject> docs);
    // Hands both lists over and empties them.
    std::pair<QStringList, QList<QJsonObject>> take();

Q_SIGNALS:
    void changed();

private:
    void say(const QString &text) const;
    QCoro::Task<bool> readable(QByteArray bytes) const;

    AttachmentPorts m_ports;
    QList<QJsonObject> m_docs;
    QStringList m_images;
    bool m_uploading = false;
    bool m_imagesOn = true;
};

}  // namespace qv

/*
 * Builds up the documents and images of the next turn in two lists, using ports for the outside
 * world. Documents are uploaded one after another and listed by the upload's answer; images,
 * picked or pasted, are read, tested for decoding, encoded and measured against a shared budget.
 * The picking, pasting and removing coroutines can outlive the object, so each holds a QPointer
 * and tests it before changing a list. The lists can also change while one of them waits, so
 * limits and positions are worked out again afterwards. Every change to the lists except sync()'s
 * is followed by changed().
 */
#include "ui/chat/attachments.h"

#include "platform/bounded_read.h"

#include "core/api_client.h"
#include "i18n/tr.h"
#include "ui/shell/form_dialog.h"

#include <QFile>
#include <QFileInfo>
#include <QPointer>

#include <stdexcept>

namespace qv {

namespace {

QString baseName(const QString &path)
{
    // The later of the two separators wins, so either path style works. With neither, both
    // searches give -1 and the whole path is the name; "docs/a.png" is cut at 4 and gives "a.png".
    const qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('\\')), path.lastIndexOf(QLatin1Char('/')));
    return path.mid(cut + 1);
}

qint64 attachedChars(const QStringList &images)
{
    qint64 sum = 0;
    for (const QString &i : images) sum += i.size();
    return sum;
}

}  // namespace

QString imageSubtype(const QString &path)
{
    // Cutting the folder off first keeps a dot in a folder's name from counting: "v1.2/photo" has
    // no extension and becomes png.
    const QString name = baseName(path);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString ext = dot < 0 ? QStringLiteral("png") : name.mid(dot + 1).toLower();
    if (ext == QLatin1String("jpg") || ext == QLatin1String("jpeg")) return QStringLiteral("jpeg");
    if (ext == QLatin1String("webp") || ext == QLatin1String("gif")) return ext;
    return QStringLiteral("png");
}

QString imageDataUrl(const QString &subtype, const QByteArray &bytes)
{
    return QStringLiteral("data:image/") + subtype + QStringLiteral(";base64,") + QString::fromLatin1(bytes.toBase64());
}

bool imageFits(const QStringList &attached, const QString &dataUrl)
{
    // A total equal to the budget still fits. Base64 turns 3 bytes into 4 characters, so a PNG of
    // the full 8388608 bytes takes 11184834 with its 22-character prefix: five of them (55924170)
    // fit, a sixth (67109004) does not.
    return attachedChars(attached) + dataUrl.size() <= kMaxImageChars;
}

Attachments::Attachments(AttachmentPorts ports, QObject *parent) : QObject(parent), m_ports(std::move(ports)) {}

void Attachments::say(const QString &text) const
{
    if (m_ports.say) m_ports.say(text);
}

QCoro::Task<bool> Attachments::readable(QByteArray bytes) const
{
    // With no port to ask, the image passes unchecked.
    if (!m_ports.readable) co_return true;
    co_return co_await m_ports.readable(std::move(bytes));
}

void Attachments::setImagesOn(bool on) { m_imagesOn = on; }

// Can run while a pick, paste or removal is suspended, so code after an await must not rely on
// earlier counts or indices.
void Attachments::sync(QStringList images, QList<QJsonObject> docs)
{
    m_images = std::move(images);
    m_docs = std::move(docs);
}

QCoro::Task<void> Attachments::pickDocs(std::optional<QString> conversationId)
{
    if (m_uploading || !m_ports.pickFiles) co_return;
    QPointer<Attachments> self(this);
    std::optional<QStringList> picked;
    try {
        FilePick pick;
        pick.title = qv::tr(QStringLiteral("file_picker_title"));
        if (m_ports.workspace) pick.folder = m_ports.workspace();
        picked = co_await m_ports.pickFiles(pick);
    } catch (...) {
        co_return;
    }
    if (!self || !picked || picked->isEmpty()) co_return;
    const QString chatId = conversationId.value_or(QString());
    // Raised only once there are files to send, so a cancelled pick never shows as an upload;
    // while it is up, another pickDocs() returns at once.
    m_uploading = true;
    Q_EMIT changed();
    if (m_ports.freshToken) co_await m_ports.freshToken();
    for (const QString &path : *picked) {
        if (!self) co_return;
        const QString name = baseName(path);
        try {
            const QFileInfo info(path);
            // A FIFO or a device would block the upload's read or never end.
            if (!info.exists() || !info.isFile()) throw FileUnreadable("not a regular file");
            // Exactly kMaxDocBytes is still accepted; a larger file is reported and the rest of
            // the pick goes on.
            if (info.size() > kMaxDocBytes) {
                say(qv::tr(QStringLiteral("file_too_large")));
                continue;
            }
            // Files past the limit are passed over without a notice: with three attached and three
            // picked, only the first goes up if all is well.
            if (m_docs.size() >= kMaxDocs) continue;
            const QJsonObject answer = co_await m_ports.upload(path, chatId);
            // Leaves through the test at the top of the loop, or through the one after it when
            // this was the last file.
            if (!self) continue;
            // sync() may have filled the list during the upload, so the count is tested again.
            if (m_docs.size() < kMaxDocs) {
                m_docs.append(answer);
                Q_EMIT changed();
            }
        } catch (const ApiException &e) {
            if (!self) continue;
            // The appliance's own word on the refusal, after the file's name.
            const QString message = e.message().trimmed();
            if (!message.isEmpty())
                say(name + QStringLiteral(": ") + message);
            else
                say(qv::tr(QStringLiteral("upload_failed"), {TrArg(QStringLiteral("name"), name)}));
        } catch (const FileUnreadable &) {
            if (self) say(qv::tr(QStringLiteral("upload_failed"), {TrArg(QStringLiteral("name"), name)}));
        } catch (...) {
            // The file was read: what failed is the upload (no answer, a broken one),
            // and that is what is said after the file's name.
            if (self) say(name + QStringLiteral(": ") + failureDescription(std::current_exception()).trimmed());
        }
    }
    if (!self) co_return;
    m_uploading = false;
    Q_EMIT changed();
}

QCoro::Task<void> Attachments::pickImages()
{
    if (!m_imagesOn || !m_ports.pickFiles) co_return;
    QPointer<Attachments> self(this);
    QStringList urls;
    QStringList unreadable;  // names of pictures that do not decode
    try {
        FilePick pick;
        pick.title = qv::tr(QStringLiteral("image_picker_title"));
        pick.group = QStringLiteral("images");
        pick.extensions = QStringList{QStringLiteral("png"),  QStringLiteral("jpg"), QStringLiteral("jpeg"),
                                      QStringLiteral("webp"), QStringLiteral("gif"), QStringLiteral("bmp")};
        if (m_ports.workspace) pick.folder = m_ports.workspace();
        const auto picked = co_await m_ports.pickFiles(pick);
        if (!picked) co_return;
        for (const QString &path : *picked) {
            // Only a regular file is read, and never past the bound (a FIFO or a device
            // named like a picture would block or never end).
            const BoundedRead read = readRegularFile(path, kMaxImageBytes);
            // An oversized picture is left out silently; the others are still read.
            if (read.kind == BoundedRead::Kind::TooLarge) continue;
            if (!read.ok()) co_return;  // a failed read drops the whole pick
            // A picture that does not decode (a file cut short, say) would go as an
            // empty box: it is told by its name and left out.
            const bool decodes = co_await readable(read.bytes);
            if (!self) co_return;
            if (!decodes) {
                unreadable.append(baseName(path));
                continue;
            }
            urls.append(imageDataUrl(imageSubtype(path), read.bytes));
        }
    } catch (...) {
        co_return;
    }
    if (!self) co_return;
    // Told only after the whole pick has been read, so a pick that is dropped midway names no
    // pictures.
    for (const QString &name : std::as_const(unreadable))
        say(qv::tr(QStringLiteral("image_unreadable"), {TrArg(QStringLiteral("name"), name)}));
    if (urls.isEmpty()) co_return;
    bool skipped = false;
    for (const QString &url : urls) {
        // A full list ends the loop, but an image over the budget is only skipped, since a smaller
        // one after it may still fit. Each accepted image counts at once against the next.
        if (m_images.size() >= kMaxImages) break;
        if (!imageFits(m_images, url)) {
            skipped = true;
            continue;
        }
        m_images.append(url);
    }
    Q_EMIT changed();
    // One notice, however many images were skipped.
    if (skipped) say(qv::tr(QStringLiteral("images_too_large_together")));
}

QCoro::Task<void> Attachments::pasteImage()
{
    if (!m_imagesOn || m_images.size() >= kMaxImages || !m_ports.clipboardImage) co_return;
    QPointer<Attachments> self(this);
    try {
        const auto [bytes, missingTool] = co_await m_ports.clipboardImage();
        if (!self) co_return;
        // No image on the clipboard is not an error and stays silent, unless the tool to read it
        // is missing.
        if (!bytes || bytes->isEmpty()) {
            if (missingTool) say(qv::tr(QStringLiteral("paste_needs_clipboard_tool")));
            co_return;
        }
        if (bytes->size() > kMaxImageBytes) {
            say(qv::tr(QStringLiteral("image_too_large")));
            co_return;
        }
        const bool decodes = co_await readable(*bytes);
        if (!self) co_return;
        if (!decodes) {
            say(qv::tr(QStringLiteral("paste_image_failed")));
            co_return;
        }
        const QString url = imageDataUrl(QStringLiteral("png"), *bytes);
        // Tested before the count, so when both limits are hit the size notice is the one shown.
        if (!imageFits(m_images, url)) {
            say(qv::tr(QStringLiteral("images_too_large_together")));
            co_return;
        }
        if (m_images.size() >= kMaxImages) {
            // Others were attached while the clipboard was read.
            say(qv::tr(QStringLiteral("images_limit")));
            co_return;
        }
        m_images.append(url);
        Q_EMIT changed();
    } catch (...) {
        if (self) say(qv::tr(QStringLiteral("paste_image_failed")));
    }
}

void Attachments::removeImage(int index)
{
    // An index that no longer matches the list is ignored.
    if (index < 0 || index >= m_images.size()) return;
    m_images.removeAt(index);
    Q_EMIT changed();
}

QCoro::Task<void> Attachments::removeDoc(QJsonObject doc)
{
    QPointer<Attachments> self(this);
    const QString fallback = qv::tr(QStringLiteral("doc_remove_failed"));
    bool gone = false;
    try {
        // Without a removal port there is nothing to wait for and the document just leaves the
        // list.
        if (m_ports.remove)
            co_await m_ports.remove(doc.value(QStringLiteral("session_id")).toString(),
                                    doc.value(QStringLiteral("name")).toString());
        gone = true;
    } catch (const ApiException &e) {
        if (e.status() == 404) {
            gone = true;
        } else if (self) {
            say(e.message().isEmpty() ? fallback : e.message());
        }
    } catch (...) {
        if (self) say(fallback);
    }
    if (!self || !gone) co_return;
    // Looked up by value only now, because the list may have shifted or been replaced during the
    // removal. If the document is no longer there, nothing changes and no signal is sent.
    const qsizetype at = m_docs.indexOf(doc);
    if (at < 0) co_return;
    m_docs.removeAt(at);
    Q_EMIT changed();
}

std::pair<QStringList, QList<QJsonObject>> Attachments::take()
{
    // Copied and cleared before the signal, so a slot that reads the lists finds them empty
    // already.
    auto taken = std::make_pair(m_images, m_docs);
    m_images.clear();
    m_docs.clear();
    Q_EMIT changed();
    return taken;
}

}  // namespace qv

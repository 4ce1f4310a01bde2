#include "present/live_rows.h"

#include <QJsonObject>

namespace qv {

QString fmtDur(qint64 ms)
{
    const qint64 s = (ms + 500) / 1000;
    if (s < 60) return QString::number(s) + u's';
    return QString::number(s / 60) + u':' + QString::number(s % 60).rightJustified(2, u'0');
}

QString thoughtIdentity(const QString &text) { return text.toLower().simplified(); }

QList<LiveAnswerPart> liveAnswerParts(const QList<LoopEvent> &events)
{
    int from = 0;
    for (int i = 0; i < events.size(); ++i)
        if (events.at(i).kind() == LoopKind::finalAnswer) from = i + 1;
    QList<LiveAnswerPart> parts;
    QString buffer;
    int start = -1;
    bool image = false;
    auto flush = [&] {
        if (!buffer.trimmed().isEmpty() && start >= 0) {
            LiveAnswerPart p;
            p.start = start;
            p.imageDescription = image;
            const qsizetype nl = buffer.lastIndexOf(u'\n');
            p.settled = nl < 0 ? QString() : buffer.left(nl);
            p.tail = nl < 0 ? buffer : buffer.mid(nl + 1);
            parts << p;
        }
        buffer.clear();
        start = -1;
    };
    for (int i = from; i < events.size(); ++i) {
        const LoopEvent &e = events.at(i);
        switch (e.kind()) {
        case LoopKind::phase: {
            flush();
            const QJsonValue d = e.data();
            const QString name = d.isObject() ? d.toObject().value(QLatin1String("name")).toString()
                                              : d.toString();
            image = name == u"image_description";
            break;
        }
        case LoopKind::say:
        case LoopKind::action:
            buffer.clear();
            start = -1;
            break;
        case LoopKind::token: {
            if (start < 0) start = i;
            buffer += e.text();
            break;
        }
        default: break;
        }
    }
    flush();
    return parts;
}

}  // namespace qv

#pragma once
// Pure pieces of the live run view: the "Thought for" duration, the identity by which
// repeated thoughts are recognised, and the streamed answer split into its parts.

#include "core/run_events.h"

#include <QList>
#include <QString>

namespace qv {

// Milliseconds as "{s}s" below a minute, else "{m}:{ss}" (rounded to whole seconds).
QString fmtDur(qint64 ms);

// A thought's text lower-cased, with whitespace runs collapsed and trimmed: two thoughts
// with the same identity are shown once.
QString thoughtIdentity(const QString &text);

// One streamed part of the answer after the last final answer.
struct LiveAnswerPart {
    int start = 0;                  // index of its first token event
    bool imageDescription = false;  // streamed under the image-description phase
    QString settled;                // everything before the last line break
    QString tail;                   // the growing last line
};

// The live answer parts of events: a phase event closes the part so far, a say or action
// event discards the tokens buffered since the last close.
QList<LiveAnswerPart> liveAnswerParts(const QList<LoopEvent> &events);

}  // namespace qv

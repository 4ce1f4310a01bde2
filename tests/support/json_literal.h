#pragma once
// JSON literals for tests. Test data writes JSON with single quotes where JSON has
// double quotes, so literals read well inside C++ strings: "{'a':[1,'x']}".
// Any top-level value parses (an object, an array, a number, a string, true,
// false, null); text that is not JSON stops the test program, so a typo in test
// data never turns into a silently empty value.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>

#include <cstdio>
#include <cstdlib>

namespace qv::test {

inline QJsonValue jsonValue(QByteArray text)
{
    text.replace('\'', '"');
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson('[' + text + ']', &error);
    if (error.error != QJsonParseError::NoError || doc.array().size() != 1) {
        std::fprintf(stderr, "not a JSON literal (%s): %s\n", qPrintable(error.errorString()), text.constData());
        std::abort();
    }
    return doc.array().at(0);
}

inline QJsonObject jsonObject(const QByteArray &text) { return jsonValue(text).toObject(); }
inline QJsonArray jsonArray(const QByteArray &text) { return jsonValue(text).toArray(); }

}  // namespace qv::test

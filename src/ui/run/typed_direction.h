#pragma once
// Lets an input field follow the direction of what is being typed: computes
// answerDirection of the field's text when attached and on every change, and
// calls the builder only when the direction flips.

#include "present/answer_direction.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <functional>

class QLineEdit;
class QPlainTextEdit;
class QTextEdit;
class QWidget;

namespace qv {

class TypedDirection : public QObject {
    Q_OBJECT
public:
    // Called with the current direction (absent when the text decides nothing).
    using Builder = std::function<void(TextDirection)>;

    TypedDirection(QLineEdit *field, Builder builder, QObject *parent = nullptr);
    TypedDirection(QPlainTextEdit *field, Builder builder, QObject *parent = nullptr);
    TypedDirection(QTextEdit *field, Builder builder, QObject *parent = nullptr);
    ~TypedDirection() override;

    // Another field: stops following the old one and computes the new text's direction.
    void setController(QLineEdit *field);
    void setController(QPlainTextEdit *field);
    void setController(QTextEdit *field);

    TextDirection direction() const { return m_direction; }
    int builds() const { return m_builds; }

    // The builder most fields want: the field's own direction follows the text
    // (the direction around it when the text decides nothing).
    static Builder applyTo(QWidget *field);

private:
    void attach(QWidget *field, std::function<QString()> text, QMetaObject::Connection connection);
    void changed();
    void build();

    Builder m_builder;
    QPointer<QWidget> m_field;
    std::function<QString()> m_text;
    QMetaObject::Connection m_connection;
    TextDirection m_direction;
    int m_builds = 0;
};

}  // namespace qv

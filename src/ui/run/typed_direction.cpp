#include "ui/run/typed_direction.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextDocument>
#include <QTextEdit>

namespace qv {

TypedDirection::TypedDirection(QLineEdit *field, Builder builder, QObject *parent)
    : QObject(parent), m_builder(std::move(builder))
{
    setController(field);
}

TypedDirection::TypedDirection(QPlainTextEdit *field, Builder builder, QObject *parent)
    : QObject(parent), m_builder(std::move(builder))
{
    setController(field);
}

TypedDirection::TypedDirection(QTextEdit *field, Builder builder, QObject *parent)
    : QObject(parent), m_builder(std::move(builder))
{
    setController(field);
}

TypedDirection::~TypedDirection() { disconnect(m_connection); }

void TypedDirection::setController(QLineEdit *field)
{
    QPointer<QLineEdit> f(field);
    attach(field, [f] { return f ? f->text() : QString(); },
           field ? connect(field, &QLineEdit::textChanged, this, &TypedDirection::changed) : QMetaObject::Connection());
}

void TypedDirection::setController(QPlainTextEdit *field)
{
    QPointer<QPlainTextEdit> f(field);
    attach(field, [f] { return f ? f->toPlainText() : QString(); },
           field ? connect(field, &QPlainTextEdit::textChanged, this, &TypedDirection::changed)
                 : QMetaObject::Connection());
}

void TypedDirection::setController(QTextEdit *field)
{
    QPointer<QTextEdit> f(field);
    attach(field, [f] { return f ? f->toPlainText() : QString(); },
           field ? connect(field, &QTextEdit::textChanged, this, &TypedDirection::changed) : QMetaObject::Connection());
}

void TypedDirection::attach(QWidget *field, std::function<QString()> text, QMetaObject::Connection connection)
{
    disconnect(m_connection);
    m_field = field;
    m_text = std::move(text);
    m_connection = connection;
    m_direction = answerDirection(m_text());
    build();
}

void TypedDirection::changed()
{
    const TextDirection d = answerDirection(m_text());
    if (d == m_direction || !m_field) return;
    m_direction = d;
    build();
}

void TypedDirection::build()
{
    ++m_builds;
    if (m_builder) m_builder(m_direction);
}

TypedDirection::Builder TypedDirection::applyTo(QWidget *field)
{
    QPointer<QWidget> f(field);
    return [f](TextDirection d) {
        if (!f) return;
        if (d) f->setLayoutDirection(*d);
        else f->unsetLayoutDirection();
        QTextDocument *doc = nullptr;
        if (auto *te = qobject_cast<QTextEdit *>(f.data())) doc = te->document();
        if (auto *pe = qobject_cast<QPlainTextEdit *>(f.data())) doc = pe->document();
        if (doc) {
            QTextOption o = doc->defaultTextOption();
            const Qt::LayoutDirection shown = d.value_or(f->layoutDirection());
            o.setTextDirection(shown);
            // At the reading side also while the field is empty (an empty line has no
            // characters to take the direction from).
            o.setAlignment(Qt::AlignAbsolute | (shown == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft));
            doc->setDefaultTextOption(o);
        }
    };
}

}  // namespace qv

/*
 * Sets an input field's direction from the text in it. setController wraps the field in a
 * text-reading function and a change connection; attach stores both and runs the builder once, and
 * after that changed() runs it only when the computed direction differs. The builder from applyTo
 * sets the widget's layout direction and, through showIn, its document's text option. An event
 * filter covers a change of the surrounding direction while the text gives none.
 */
#include "ui/run/typed_direction.h"

#include <QEvent>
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
    // The reader holds a QPointer, so it gives an empty string once the field is deleted; a null
    // field gets no connection, but the builder still runs.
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
    // An absent direction counts as a value, so going from right-to-left to undecided also calls
    // the builder.
    if (d == m_direction || !m_field) return;
    m_direction = d;
    build();
}

void TypedDirection::build()
{
    ++m_builds;
    if (m_builder) m_builder(m_direction);
}

namespace {

// The field's text in the direction shown, at its reading side also while the
// field is empty (an empty line has no characters to take the direction from).
void showIn(QWidget *field, Qt::LayoutDirection shown)
{
    QTextDocument *doc = nullptr;
    if (auto *te = qobject_cast<QTextEdit *>(field)) doc = te->document();
    if (auto *pe = qobject_cast<QPlainTextEdit *>(field)) doc = pe->document();
    // A QLineEdit has no document and leaves here; its layout direction alone does the work.
    if (!doc) return;
    QTextOption o = doc->defaultTextOption();
    o.setTextDirection(shown);
    // AlignAbsolute stops Qt from mirroring the sides, which in right-to-left text would turn
    // AlignRight into the left edge.
    o.setAlignment(Qt::AlignAbsolute | (shown == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft));
    if (o.textDirection() == doc->defaultTextOption().textDirection() &&
        o.alignment() == doc->defaultTextOption().alignment())
        return;
    doc->setDefaultTextOption(o);
}

// While the text decides nothing the field takes the direction around it: a
// change of that direction (the language switched) reaches its text at once.
class SurroundingDirection : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::LayoutDirectionChange) {
            auto *field = static_cast<QWidget *>(watched);
            // setLayoutDirection sets this attribute and unsetLayoutDirection clears it, so a
            // direction taken from the text is not overridden by the one around the field.
            if (!field->testAttribute(Qt::WA_SetLayoutDirection)) showIn(field, field->layoutDirection());
        }
        return false;
    }
};

}  // namespace

TypedDirection::Builder TypedDirection::applyTo(QWidget *field)
{
    QPointer<QWidget> f(field);
    // The property marks the field, so calling applyTo twice installs one filter; the filter is
    // the field's child and is deleted with it.
    if (field && !field->property("qv-surrounding-direction").toBool()) {
        field->setProperty("qv-surrounding-direction", true);
        field->installEventFilter(new SurroundingDirection(field));
    }
    return [f](TextDirection d) {
        if (!f) return;
        if (d) f->setLayoutDirection(*d);
        else f->unsetLayoutDirection();
        // After the unset, layoutDirection() is the inherited one: an undecided field in a
        // right-to-left window is shown on the right.
        showIn(f, d.value_or(f->layoutDirection()));
    };
}

}  // namespace qv

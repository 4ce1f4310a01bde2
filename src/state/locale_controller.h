#pragma once
// The language of the user interface: "en" or "ar", kept in the preference
// "qv_locale". Setting it also sets the text table's current language.

#include <QLocale>
#include <QObject>
#include <QString>

namespace qv {

class LocaleController : public QObject {
    Q_OBJECT
public:
    explicit LocaleController(QString code = QStringLiteral("en"), QObject *parent = nullptr);

    QString code() const { return m_code; }
    // The language for the application frame: the code without a region.
    QLocale locale() const { return QLocale(m_code); }
    bool rightToLeft() const { return m_code == QLatin1String("ar"); }

    // "ar" when "qv_locale" holds "ar", else "en"; notifies.
    void init();
    // A different code changes, notifies, then is written as given.
    void setCode(const QString &code);

Q_SIGNALS:
    void changed();

private:
    void setCurrent(const QString &code);
    QString m_code;
};

}  // namespace qv

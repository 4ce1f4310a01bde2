#include "state/locale_controller.h"

#include "i18n/tr.h"
#include "state/preference_store.h"

namespace qv {

namespace {
const QString kLocaleKey = QStringLiteral("qv_locale");
}

LocaleController::LocaleController(QString code, QObject *parent) : QObject(parent), m_code(std::move(code)) {}

void LocaleController::setCurrent(const QString &code)
{
    m_code = code;
    setCurrentLanguage(code);
}

void LocaleController::init()
{
    const QString stored = preferences().getString(kLocaleKey).value_or(QString());
    setCurrent(stored == QLatin1String("ar") ? QStringLiteral("ar") : QStringLiteral("en"));
    Q_EMIT changed();
}

void LocaleController::setCode(const QString &code)
{
    if (code == m_code) return;
    setCurrent(code);
    // Saved before anyone hears of it: what listeners do on the change (rebuilding
    // views, even failing) never costs the user the choice.
    preferences().setString(kLocaleKey, code);
    Q_EMIT changed();
}

}  // namespace qv

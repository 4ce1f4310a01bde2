#pragma once
// Puts a time zone in force for this process while it lives (TZ and tzset()).

#include <QByteArray>
#include <QtGlobal>

#include <time.h>

namespace qv::test {

class ScopedZone {
public:
    explicit ScopedZone(const QByteArray &zone) : m_old(qgetenv("TZ")), m_had(qEnvironmentVariableIsSet("TZ"))
    {
        qputenv("TZ", zone);
        tzset();
    }
    ~ScopedZone()
    {
        if (m_had)
            qputenv("TZ", m_old);
        else
            qunsetenv("TZ");
        tzset();
    }
    ScopedZone(const ScopedZone &) = delete;
    ScopedZone &operator=(const ScopedZone &) = delete;

private:
    QByteArray m_old;
    bool m_had;
};

}  // namespace qv::test

#pragma once
// For tests of writes cut off half-way: while one lives, files this process
// writes cannot grow beyond `bytes` (a write past it comes back short or fails,
// as on a full disk), and SIGXFSZ is ignored so the process goes on.

#include <QtGlobal>

#include <csignal>
#include <sys/resource.h>

namespace qv::test {

class ScopedFileSizeLimit {
public:
    explicit ScopedFileSizeLimit(qint64 bytes)
    {
        getrlimit(RLIMIT_FSIZE, &m_old);
        m_previous = std::signal(SIGXFSZ, SIG_IGN);
        rlimit cut = m_old;
        cut.rlim_cur = rlim_t(bytes);
        setrlimit(RLIMIT_FSIZE, &cut);
    }
    ~ScopedFileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_previous);
    }
    ScopedFileSizeLimit(const ScopedFileSizeLimit &) = delete;
    ScopedFileSizeLimit &operator=(const ScopedFileSizeLimit &) = delete;

private:
    rlimit m_old{};
    void (*m_previous)(int) = SIG_DFL;
};

}  // namespace qv::test

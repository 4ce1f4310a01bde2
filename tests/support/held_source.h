#pragma once
// What a write copies from, holding the writer in its first read until let go (a
// document or download still arriving); `reading` tells that the writer got that far.

#include <QByteArray>
#include <QIODevice>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace qv::test {

class HeldSource : public QIODevice {
public:
    explicit HeldSource(QByteArray bytes) : m_bytes(std::move(bytes)) { open(QIODevice::ReadOnly | QIODevice::Unbuffered); }
    bool isSequential() const override { return true; }
    void letGo()
    {
        {
            const std::lock_guard<std::mutex> hold(m_mutex);
            m_go = true;
        }
        m_wake.notify_all();
    }
    std::atomic<bool> reading{false};

protected:
    qint64 readData(char *data, qint64 max) override
    {
        reading = true;
        std::unique_lock<std::mutex> hold(m_mutex);
        m_wake.wait(hold, [&] { return m_go; });
        const qint64 n = std::min<qint64>(max, m_bytes.size());
        std::memcpy(data, m_bytes.constData(), size_t(n));
        m_bytes.remove(0, n);
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_bytes;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_go = false;
};

}  // namespace qv::test

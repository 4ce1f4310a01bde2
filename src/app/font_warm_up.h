#pragma once
// The fonts read on a thread of their own while the main thread is busy with the
// display: the font configuration while the application object connects to it,
// then the toolkit's list of installed fonts and the fonts it falls back on for the
// application's face while the window is made and mapped.
// The first text the login page lays out finds both ready instead of reading them
// itself. The toolkit's font database is safe to use from any thread.

#include <condition_variable>
#include <mutex>
#include <thread>

namespace qv {

class FontWarmUp {
public:
    // Starts reading the font configuration (nothing where the toolkit does not
    // use fontconfig).
    FontWarmUp();
    // The application object exists: the toolkit's font list may be read now.
    void applicationReady();
    // Waits until the thread is done (at once when it never got the go-ahead);
    // before the application object goes. Also on destruction.
    void finish();
    ~FontWarmUp();

    FontWarmUp(const FontWarmUp &) = delete;
    FontWarmUp &operator=(const FontWarmUp &) = delete;

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_ready = false;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace qv

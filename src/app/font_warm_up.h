#pragma once
// The font configuration read on a thread of its own while the application
// object connects to the display: the first text the login page lays out then
// finds it ready instead of parsing the configuration and its caches itself.

#include <thread>

namespace qv {

class FontWarmUp {
public:
    // Starts reading the font configuration (nothing where the toolkit does not
    // use fontconfig).
    FontWarmUp();
    // Waits until it is read; before the first font is asked for. Also on destruction.
    void finish();
    ~FontWarmUp();

    FontWarmUp(const FontWarmUp &) = delete;
    FontWarmUp &operator=(const FontWarmUp &) = delete;

private:
    std::thread m_thread;
};

}  // namespace qv

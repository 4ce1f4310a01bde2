#pragma once
// The session bus connected on a thread of its own as soon as the application
// object exists: the toolkit's accessibility bridge (made when the first window is
// shown) and the keychain then find the connection made, or already refused,
// instead of waiting for it on the main thread. Nothing where there is no bus.

#include <thread>

namespace qv {

class BusWarmUp {
public:
    // After the application object exists.
    BusWarmUp();
    // Waits until the thread is done; before the application object goes. Also on
    // destruction.
    void finish();
    ~BusWarmUp();

    BusWarmUp(const BusWarmUp &) = delete;
    BusWarmUp &operator=(const BusWarmUp &) = delete;

private:
    std::thread m_thread;
};

}  // namespace qv

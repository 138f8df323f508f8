#pragma once
// The house lock: the one lock type of the module's own state (the hooking kit's, the track
// switch's). Constant-initialised and trivially destructible, so it needs no initialiser
// at load and no destructor at unload, where either would run in no fixed order with the
// release steps while a host thread may still take it (with the Windows toolchain's thread
// library std::mutex is neither). Taking it calls nothing that could need the loader's
// lock. Plain C++, no system header: it lives beside the seam as the one room every other
// room may include.
//
// Short sections only: a waiter yields, and after a while sleeps, since a yield may not
// hand the processor to a holder of lower priority.

#include <atomic>
#include <chrono>
#include <thread>
#include <type_traits>

namespace kestrune::platform {

struct HouseLock {
    std::atomic<bool> held{false};

    void lock() {
        constexpr int kYieldsBeforeSleeping = 64;
        for (int attempt = 0; held.exchange(true, std::memory_order_acquire); ++attempt) {
            if (attempt < kYieldsBeforeSleeping) {
                std::this_thread::yield();
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }
    void unlock() { held.store(false, std::memory_order_release); }
};

static_assert(std::is_trivially_destructible_v<HouseLock>);

}  // namespace kestrune::platform

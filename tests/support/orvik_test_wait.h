// Waits for events with patience that grows with the machine's load: the
// suites run side by side (and beside builds), where something that takes a
// tenth of a second on an idle machine can take many seconds.
#pragma once

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

namespace orvik::test_support {

// At most this many times the idle patience: a wait that never ends is still
// a failure, reported well before the test's own time-out.
inline constexpr double kMaxLoadFactor = 8.0;

// How many times slower than an idle machine this one runs now: the one-minute
// load average per core, 1 on an idle or lightly used machine.
inline double load_factor() {
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp(load / cores, 1.0, kMaxLoadFactor);
}

// `idle` (what an idle machine needs, with room to spare) scaled by the load.
inline std::chrono::milliseconds patience(std::chrono::milliseconds idle) {
    return std::chrono::milliseconds(
        static_cast<long long>(static_cast<double>(idle.count()) * load_factor()));
}

// Polls `done` until it holds; gives up once `idle` scaled by the load seen at
// the end of the wait has passed (the load average lags, so it is asked again
// before giving up). Returns the last answer of `done`.
template <class Done>
bool wait_until(Done&& done, std::chrono::milliseconds idle,
                std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
    const auto start = std::chrono::steady_clock::now();
    auto limit = patience(idle);
    while (true) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() - start >= limit) {
            limit = patience(idle);
            if (std::chrono::steady_clock::now() - start >= limit) return done();
        }
        std::this_thread::sleep_for(poll);
    }
}

}  // namespace orvik::test_support

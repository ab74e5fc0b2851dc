// Throughput of the content-defined chunker and of the digests beside it,
// over a buffer of pseudo-random bytes (the worst case: every byte hashed
// from the minimum cut on).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fastcdc.h"
#include "manifest.h"

using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    // mib << 20 is always a multiple of 8, so the 8-byte steps fill the whole buffer. Seed 42
    // gives the same bytes on every run.
    std::vector<std::uint8_t> data(mib << 20);
    std::mt19937_64 rng(42);
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
        const std::uint64_t v = rng();
        std::memcpy(data.data() + i, &v, 8);
    }
    double best = 1e9;
    std::size_t chunks = 0;
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = Clock::now();
        const auto lens = orvik::updater::split_chunks(data);
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        // Keeps the chunk count of the last round, while the time kept is the best of all rounds.
        chunks = lens.size();
        if (s < best) best = s;
    }
    const auto t0 = Clock::now();
    // The digest is timed once, not as a best of rounds.
    const std::string digest = orvik::updater::sha256_hex(std::span<const std::uint8_t>(data));
    const double sha = std::chrono::duration<double>(Clock::now() - t0).count();
    // Rates use decimal GB, 1e9 bytes, while the size is given in MiB.
    const double gb = static_cast<double>(data.size()) / 1e9;
    std::printf("split_chunks: %zu MiB in %zu chunks, best of %d: %.3f s = %.2f GB/s\n", mib, chunks, rounds,
                best, gb / best);
    std::printf("sha256:       %.3f s = %.2f GB/s (%s...)\n", sha, gb / sha, digest.substr(0, 12).c_str());
    return 0;
}

// Loads the library like the desktop application does and times:
//   fs_batch_bench LIB FOLDER batch MODE ROUNDS   one batch of every file in FOLDER (at most 64)
//   fs_batch_bench LIB FOLDER watch ROUNDS        write-to-event latency of a watch on FOLDER
// Prints the median and the best time of the rounds.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Prepare = int32_t (*)(const char*, const uint8_t*, char**);
using WatchStart = int32_t (*)(const char*, const char*, uint64_t*);
using WatchPoll = int32_t (*)(uint64_t, uint64_t, char**);
using WatchStop = int32_t (*)(uint64_t);
using Free = void (*)(char*);

// Converts a duration to fractional milliseconds.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sorts its own copy: median is the upper middle element and best is the smallest.
void report(const char* what, std::vector<double> t, const char* extra = "") {
    std::sort(t.begin(), t.end());
    std::printf("%-44s median %8.3f ms   best %8.3f ms%s\n", what, t[t.size() / 2], t.front(), extra);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: fs_batch_bench LIB FOLDER batch MODE ROUNDS | watch ROUNDS\n");
        return 2;
    }
    // RTLD_NOW resolves every symbol at load, so missing dependencies fail here and not during a
    // timed call.
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return 2;
    }
    // Every buffer the library returns is given back through this function.
    auto fs_free = reinterpret_cast<Free>(dlsym(lib, "orvik_fs_free"));
    const std::string folder = argv[2];
    const std::string cmd = argv[3];

    // Only exactly six arguments select batch; any other count falls through to exit code 2.
    if (cmd == "batch" && argc == 6) {
        auto prepare = reinterpret_cast<Prepare>(dlsym(lib, "orvik_fs_prepare_batch"));
        std::vector<std::string> names;
        // Skips every name that begins with a dot, and takes the first 64 in readdir order.
        // Sorting comes after, so which 64 are kept depends on readdir, not on the names.
        if (DIR* d = opendir(folder.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.' && names.size() < 64) names.emplace_back(e->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        // For folder /d, names a and b and mode m, this gives
        // {"root":"/d","maxFileBytes":4194304,"files":[{"path":"a","mode":"m"},{"path":"b","mode":"m"}]}.
        std::string request = "{\"root\":\"" + folder + "\",\"maxFileBytes\":4194304,\"files\":[";
        for (std::size_t i = 0; i < names.size(); ++i)
            request +=
                (i ? "," : "") + std::string("{\"path\":\"") + names[i] + "\",\"mode\":\"" + argv[4] + "\"}";
        request += "]}";
        std::vector<double> times;
        std::size_t out_bytes = 0;
        for (int r = 0; r < std::atoi(argv[5]); ++r) {
            char* out = nullptr;
            auto t0 = Clock::now();
            if (prepare(request.c_str(), nullptr, &out) != 0) {
                std::fprintf(stderr, "prepare_batch failed\n");
                return 1;
            }
            times.push_back(ms(Clock::now() - t0));
            // Only the last round's output size is reported.
            out_bytes = std::strlen(out);
            fs_free(out);
        }
        char extra[96];
        std::snprintf(extra, sizeof extra, "   (%zu files, %zu bytes of JSON)", names.size(), out_bytes);
        report(("orvik_fs_prepare_batch " + std::string(argv[4])).c_str(), times, extra);
        return 0;
    }

    // Watch needs exactly five arguments.
    if (cmd == "watch" && argc == 5) {
        auto start = reinterpret_cast<WatchStart>(dlsym(lib, "orvik_fs_watch_start"));
        auto poll = reinterpret_cast<WatchPoll>(dlsym(lib, "orvik_fs_watch_poll"));
        auto stop = reinterpret_cast<WatchStop>(dlsym(lib, "orvik_fs_watch_stop"));
        uint64_t h = 0;
        auto t0 = Clock::now();
        if (start(folder.c_str(), nullptr, &h) != 0) return 1;
        std::printf("%-44s %8.3f ms\n", "orvik_fs_watch_start (whole tree)", ms(Clock::now() - t0));
        std::vector<double> times;
        const std::string file = folder + "/bench-latency.txt";
        // Each round first polls with timeout 0 and throws away outputs while they contain
        // "relativePath", so events left from earlier writes don't end this round's timing.
        for (int r = 0; r < std::atoi(argv[4]); ++r) {
            // Drain, then time one write until a poll hands its event over.
            for (char* out = nullptr; poll(h, 0, &out) == 0 && std::strstr(out, "relativePath");)
                fs_free(out);
            auto t1 = Clock::now();
            // O_TRUNC plus one byte makes every round after the first a change to an existing
            // file.
            int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0 || ::write(fd, "x", 1) != 1) return 1;
            ::close(fd);
            char* out = nullptr;
            // The first output of this poll ends the timing, whatever it holds; a nonzero return
            // ends the bench.
            if (poll(h, 5000, &out) != 0) return 1;
            times.push_back(ms(Clock::now() - t1));
            fs_free(out);
        }
        report("write -> event handed over by a poll", times);
        stop(h);
        return 0;
    }
    return 2;
}

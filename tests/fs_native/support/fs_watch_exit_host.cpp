// A host that ends while a watch it never stopped is busy collecting changes.
//   fs_watch_exit_host LIB FOLDER
// Exit 0 when the watch started and the process ended normally.
#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

namespace {
std::atomic<bool> started{false};
}

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) return 2;
    using Start = std::int32_t (*)(const char*, const char*, std::uint64_t*);
    auto start = reinterpret_cast<Start>(dlsym(lib, "orvik_fs_watch_start"));
    std::uint64_t handle = 0;
    if (!start || start(argv[2], nullptr, &handle) != 0) return 3;
    const std::string folder = argv[2];
    // Still writing when main returns; the process ends with it.
    std::thread([folder] {
        for (int i = 0;; ++i) {
            std::ofstream(folder + "/f" + std::to_string(i % 64)) << i;
            started = true;
        }
    }).detach();
    while (!started) std::this_thread::yield();
    return 0;
}

// A small host for the library: loads it with dlopen and calls one export,
// as the desktop application does.
//   fs_search_host LIB search ROOT QUERY [OPTIONS]   prints the result text
//   fs_search_host LIB search-peak ROOT QUERY [OPTIONS]
//                                  the same, then the peak resident memory
//                                  of this program in KiB on a line of its own
//   fs_search_host LIB panic BYTE                     calls the test export
// Exit 0 with the result on standard output; 1 when the export returned -1.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return 2;
    }
    using Free = void (*)(char*);
    auto fs_free = reinterpret_cast<Free>(dlsym(lib, "orvik_fs_free"));
    if (std::strcmp(argv[2], "panic") == 0 && argc == 4) {
        using Panic = int32_t (*)(uint8_t);
        auto panic = reinterpret_cast<Panic>(dlsym(lib, "orvik_fs_test_panic_guard"));
        const int32_t rc = panic(static_cast<uint8_t>(std::atoi(argv[3])));
        std::printf("%d\n", rc);
        return rc == 0 ? 0 : 1;
    }
    const bool peak = std::strcmp(argv[2], "search-peak") == 0;
    if ((peak || std::strcmp(argv[2], "search") == 0) && (argc == 5 || argc == 6)) {
        using Search = int32_t (*)(const char*, const char*, const char*, const uint8_t*, char**);
        auto search = reinterpret_cast<Search>(dlsym(lib, "orvik_fs_search"));
        char* out = nullptr;
        const int32_t rc = search(argv[3], argv[4], argc == 6 ? argv[5] : nullptr, nullptr, &out);
        if (rc != 0) {
            std::printf("%d\n", rc);
            return 1;
        }
        std::printf("%s\n", out);
        fs_free(out);
        if (peak) {
            // The high-water mark of this program's own memory: unlike the
            // rusage peak, it does not carry over the size of the process
            // that started it.
            std::ifstream status("/proc/self/status");
            std::string line;
            long kib = -1;
            while (std::getline(status, line))
                if (line.rfind("VmHWM:", 0) == 0) kib = std::strtol(line.c_str() + 6, nullptr, 10);
            std::printf("%ld\n", kib);
        }
        return 0;
    }
    return 2;
}

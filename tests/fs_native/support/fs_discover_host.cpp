// A minimal host for the demo: loads the library and prints one result text.
//   fs_discover_host LIB discover ROOT [OPTIONS]
//   fs_discover_host LIB glob ROOT PATTERN [OPTIONS]
//   fs_discover_host LIB diff LEFT RIGHT [OPTIONS]
// Exit 0 with the JSON on standard output, 1 when the export returns -1.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: fs_discover_host LIB discover|glob|diff ARGS...\n");
        return 2;
    }
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return 2;
    }
    using Discover = int32_t (*)(const char*, const char*, const uint8_t*, char**);
    using Glob = int32_t (*)(const char*, const char*, const char*, const uint8_t*, char**);
    using Diff = int32_t (*)(const char*, const char*, const char*, char**);
    using Free = void (*)(char*);
    auto fs_free = reinterpret_cast<Free>(dlsym(lib, "orvik_fs_free"));
    const std::string mode = argv[2];
    auto arg = [&](int i) -> const char* { return i < argc ? argv[i] : nullptr; };
    char* out = nullptr;
    int32_t rc = -1;
    if (mode == "discover") {
        rc = reinterpret_cast<Discover>(dlsym(lib, "orvik_fs_discover"))(argv[3], arg(4), nullptr, &out);
    } else if (mode == "glob" && argc > 4) {
        rc = reinterpret_cast<Glob>(dlsym(lib, "orvik_fs_glob"))(argv[3], argv[4], arg(5), nullptr, &out);
    } else if (mode == "diff" && argc > 4) {
        rc = reinterpret_cast<Diff>(dlsym(lib, "orvik_fs_diff"))(argv[3], argv[4], arg(5), &out);
    } else {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }
    if (rc != 0) {
        std::printf("-1\n");
        return 1;
    }
    std::printf("%s\n", out);
    fs_free(out);
    return 0;
}

// Loads the library like the desktop application does and lists one root:
//   fs_discover_bench LIB discover ROOT [OPTIONS]
//   fs_discover_bench LIB glob ROOT PATTERN [OPTIONS]
// Writes every listed path on its own line to standard output, as the peers
// do, and the reason to standard error.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(
            stderr,
            "usage: fs_discover_bench LIB discover ROOT [OPTIONS] | LIB glob ROOT PATTERN [OPTIONS]\n");
        return 2;
    }
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return 2;
    }
    using Discover = int32_t (*)(const char*, const char*, const uint8_t*, char**);
    using Glob = int32_t (*)(const char*, const char*, const char*, const uint8_t*, char**);
    using Free = void (*)(char*);
    auto discover = reinterpret_cast<Discover>(dlsym(lib, "orvik_fs_discover"));
    auto glob = reinterpret_cast<Glob>(dlsym(lib, "orvik_fs_glob"));
    auto fs_free = reinterpret_cast<Free>(dlsym(lib, "orvik_fs_free"));
    const std::string mode = argv[2];
    char* out = nullptr;
    int rc = -1;
    const char* key = nullptr;
    if (mode == "discover") {
        rc = discover(argv[3], argc > 4 ? argv[4] : nullptr, nullptr, &out);
        key = "{\"relativePath\":\"";
    } else if (mode == "glob" && argc > 4) {
        rc = glob(argv[3], argv[4], argc > 5 ? argv[5] : nullptr, nullptr, &out);
        key = nullptr;
    } else {
        std::fprintf(stderr, "unknown mode\n");
        return 2;
    }
    if (rc != 0) {
        std::fprintf(stderr, "%s failed\n", mode.c_str());
        return 1;
    }
    // Paths of the corpus need no unescaping; print them one per line
    // through stdio's buffer, as the peers do.
    if (key != nullptr) {
        const std::size_t klen = std::strlen(key);
        for (const char* p = out; (p = std::strstr(p, key)) != nullptr;) {
            p += klen;
            const char* e = std::strchr(p, '"');
            std::fwrite(p, 1, static_cast<std::size_t>(e - p), stdout);
            std::fputc('\n', stdout);
            p = e;
        }
    } else {
        const char* p = std::strstr(out, "[");
        const char* end = std::strstr(out, "],\"truncated\"");
        while (p != nullptr && (p = std::strchr(p, '"')) != nullptr && p < end) {
            const char* e = std::strchr(p + 1, '"');
            std::fwrite(p + 1, 1, static_cast<std::size_t>(e - p - 1), stdout);
            std::fputc('\n', stdout);
            p = e + 1;
        }
    }
    const char* reason = std::strstr(out, "\"reason\":");
    std::fprintf(stderr, "reason %.*s\n", 16, reason ? reason + 9 : "?");
    fs_free(out);
    return 0;
}

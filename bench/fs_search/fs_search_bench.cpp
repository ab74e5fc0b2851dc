// Loads the library like the desktop application does and runs one search:
//   fs_search_bench LIB ROOT QUERY [OPTIONS]
// Prints the number of matches and the reason on standard output.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5) {
        std::fprintf(stderr, "usage: fs_search_bench LIB ROOT QUERY [OPTIONS]\n");
        return 2;
    }
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return 2;
    }
    using Search = int32_t (*)(const char*, const char*, const char*, const uint8_t*, char**);
    using Free = void (*)(char*);
    auto search = reinterpret_cast<Search>(dlsym(lib, "orvik_fs_search"));
    auto fs_free = reinterpret_cast<Free>(dlsym(lib, "orvik_fs_free"));
    char* out = nullptr;
    if (search(argv[2], argv[3], argc == 5 ? argv[4] : nullptr, nullptr, &out) != 0) {
        std::fprintf(stderr, "search failed\n");
        return 1;
    }
    // Count the matches without a JSON parser: each one starts with this key.
    std::size_t n = 0;
    for (const char* p = out; (p = std::strstr(p, "{\"relativePath\":")) != nullptr; ++p) ++n;
    const char* reason = std::strstr(out, "\"reason\":");
    const char* r = reason ? reason + 9 : "?";
    std::printf("%zu %.*s\n", n, static_cast<int>(std::strcspn(r, "}")), r);
    fs_free(out);
    return 0;
}

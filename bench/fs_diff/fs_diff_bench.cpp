// Loads the library like the desktop application does and diffs two files:
//   fs_diff_bench LIB LEFT RIGHT [OPTIONS]
// Writes the diff text (cut to the output budget) to standard output.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5) {
        std::fprintf(stderr, "usage: fs_diff_bench LIB LEFT RIGHT [OPTIONS]\n");
        return 2;
    }
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return 2;
    }
    using Diff = int32_t (*)(const char*, const char*, const char*, char**);
    using Free = void (*)(char*);
    auto diff = reinterpret_cast<Diff>(dlsym(lib, "orvik_fs_diff"));
    auto fs_free = reinterpret_cast<Free>(dlsym(lib, "orvik_fs_free"));
    char* out = nullptr;
    if (diff(argv[2], argv[3], argc == 5 ? argv[4] : nullptr, &out) != 0) {
        std::fprintf(stderr, "diff failed\n");
        return 1;
    }
    std::fwrite(out, 1, std::strlen(out), stdout);
    fs_free(out);
    return 0;
}

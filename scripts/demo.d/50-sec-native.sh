#!/usr/bin/env bash
# Allocates a locked secret buffer through the library's exports and releases it.
set -euo pipefail
src="$ORVIK_DEMO_TMP/sec_demo.c"
cat > "$src" <<'C'
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
int main(int argc, char** argv) {
    void* h = dlopen(argv[1], RTLD_NOW);
    if (!h) { fprintf(stderr, "%s\n", dlerror()); return 1; }
    void* (*alloc)(uint64_t, uint8_t*) = (void* (*)(uint64_t, uint8_t*))dlsym(h, "orvik_sec_alloc_locked");
    int32_t (*release)(void*, uint64_t) = (int32_t (*)(void*, uint64_t))dlsym(h, "orvik_sec_free_locked");
    uint8_t locked = 0;
    char* p = alloc(64, &locked);
    printf("orvik_sec_alloc_locked(64): %s, locked=%u, first byte=%d\n", p ? "buffer" : "null", locked, p ? p[0] : -1);
    strcpy(p, "token-from-the-host");
    printf("orvik_sec_free_locked(p, 63) = %d (wrong size: nothing released)\n", release(p, 63));
    printf("orvik_sec_free_locked(p, 64) = %d (wiped, unlocked, freed)\n", release(p, 64));
    printf("orvik_sec_alloc_locked(0): %s\n", alloc(0, &locked) ? "buffer" : "null");
    return 0;
}
C
cc -o "$ORVIK_DEMO_TMP/sec_demo" "$src" -ldl
"$ORVIK_DEMO_TMP/sec_demo" "$ORVIK_BUILD/src/sec_native/liborvik_sec_native.so"

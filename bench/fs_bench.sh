# Sourced by the run scripts of the fs_* benchmarks, after they set $src (the
# source tree); every function uses the caller's variables.

# fs_bench_build NAME [BUILD_DIR]: builds the library and bench/NAME's host
# program NAME_bench (default build: build/release); sets build, lib and host.
fs_bench_build() {
  build="${2:-$src/build/release}"
  cmake --build "$build" --target orvik_fs_native "$1_bench" >/dev/null
  lib="$build/src/fs_native/liborvik_fs_native.so"
  host="$build/bench/$1/$1_bench"
}

# fs_bench_corpus DIR: copies real source trees of this machine into DIR,
# without links, with a few ignore files so that every side does real ignore
# matching.
fs_bench_corpus() {
  local corpus="$1" tree
  for tree in /usr/include /usr/lib/python3.11 /usr/share/perl5; do
    [ -d "$tree" ] && cp -r --no-preserve=mode "$tree" "$corpus/$(basename "$tree")" 2>/dev/null || true
  done
  find "$corpus" -type l -delete
  printf '__pycache__/\n*.pyc\ntest/\n' > "$corpus/.gitignore"
  printf '*.orig\nidlelib/\n' > "$corpus/python3.11/.gitignore"
  printf 'linux/\n!linux/kernel.h\n' > "$corpus/include/.ignore"
}

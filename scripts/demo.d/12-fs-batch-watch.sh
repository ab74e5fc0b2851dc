#!/usr/bin/env bash
# Prepares two files of a small workspace in one batch (digest and text
# windows), then shows a change picked up by a watch.
set -euo pipefail
W="$ORVIK_DEMO_TMP/fs-batch-workspace"
mkdir -p "$W/src"
printf '# Sample\n\nA short note about the sample workspace.\n' > "$W/README.md"
for i in $(seq 1 60); do echo "int f$i() { return $i; }"; done > "$W/src/main.cpp"
echo "build/" > "$W/.gitignore"

python3 - "$ORVIK_BUILD/src/fs_native/liborvik_fs_native.so" "$W" <<'PY'
import ctypes, json, os, sys, time
lib = ctypes.CDLL(sys.argv[1])
root = sys.argv[2]
out = ctypes.c_void_p()
lib.orvik_fs_free.argtypes = [ctypes.c_void_p]

def take():
    text = ctypes.cast(out, ctypes.c_char_p).value.decode()
    lib.orvik_fs_free(out)
    return json.loads(text)

request = {"root": root, "maxFileBytes": 1048576,
           "files": [{"path": "README.md", "mode": "TEXT"}, {"path": "src/main.cpp", "mode": "CODE"},
                     {"path": "../outside", "mode": "TEXT"}]}
rc = lib.orvik_fs_prepare_batch(json.dumps(request).encode(), None, ctypes.byref(out))
print("orvik_fs_prepare_batch ->", rc)
for f in take()["files"]:
    sha = (f["sha256"] or "-")[:16]
    print(f"  {f['path']:<14} {f['status']:<14} sha256 {sha:<16}  {len(f['chunks'])} chunk(s)",
          [c.count("\n") + 1 for c in f["chunks"]] if f["path"].endswith(".cpp") else "")

handle = ctypes.c_uint64()
print("orvik_fs_watch_start ->", lib.orvik_fs_watch_start(root.encode(), None, ctypes.byref(handle)),
      "handle", handle.value)
with open(os.path.join(root, "src", "main.cpp"), "a") as f:
    f.write("int f61() { return 61; }\n")
os.makedirs(os.path.join(root, "build"), exist_ok=True)
open(os.path.join(root, "build", "ignored.o"), "w").close()
start = time.monotonic()
rc = lib.orvik_fs_watch_poll(handle, ctypes.c_uint64(5000), ctypes.byref(out))
print(f"orvik_fs_watch_poll -> {rc} after {int((time.monotonic() - start) * 1000)} ms:", take())
print("orvik_fs_watch_stop ->", lib.orvik_fs_watch_stop(handle), "; again ->", lib.orvik_fs_watch_stop(handle))
PY

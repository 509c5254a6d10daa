#!/usr/bin/env bash
# Times a clean build of the test configuration (the main build of scripts/test: Debug,
# the sanitizers, one unity batch per area) of an older commit against this tree, with
# ccache off. Both build at the same time, each pinned to its own two cores with -j2, so
# that the load of the machine falls on both; run it on an otherwise idle machine.
#
#   bench/build_time.sh BASE_COMMIT
#
# Environment: BASE_CORES (default 0,1), NEW_CORES (default 2,3), WORK (the folder for
# the base checkout and both build folders, default a new temporary folder; removed at
# the end unless KEEP=1).
set -euo pipefail
cd "$(dirname "$0")/.."
base_rev=$1
base_cores=${BASE_CORES:-0,1}
new_cores=${NEW_CORES:-2,3}
work=${WORK:-$(mktemp -d)}
mkdir -p "$work"
cleanup() {
  git worktree remove --force "$work/base" 2>/dev/null || true
  [ "${KEEP:-0}" = 1 ] || rm -rf "$work"
}
trap cleanup EXIT

git worktree add -q --detach "$work/base" "$base_rev"

# One build: configure and build a source folder into a fresh build folder on the given
# cores, and write "user sys wall" seconds to the given file.
build() {
  local src=$1 dir=$2 cores=$3 times=$4
  local unity=()
  # Older trees may predate the unity batch settings, and then build file by file.
  grep -q VELMORA_LIBRARY_UNITY_BATCH "$src/CMakeLists.txt" &&
    unity=(-DVELMORA_LIBRARY_UNITY_BATCH=0 -DVELMORA_TEST_UNITY_BATCH=0)
  rm -rf "$dir"
  CCACHE_DISABLE=1 /usr/bin/time -f "%U %S %e" -o "$times" taskset -c "$cores" bash -c \
    "cmake -S '$src' -B '$dir' -G Ninja -DCMAKE_BUILD_TYPE=Debug ${unity[*]} >'$dir.log' &&
     cmake --build '$dir' -j2 >>'$dir.log' 2>&1" ||
    { echo "build of $src failed; see $dir.log" >&2; return 1; }
}

build "$work/base" "$work/build-base" "$base_cores" "$work/base.time" &
base_pid=$!
build "$PWD" "$work/build-new" "$new_cores" "$work/new.time" &
new_pid=$!
wait "$base_pid"
wait "$new_pid"

read -r bu bs bw <"$work/base.time"
read -r nu ns nw <"$work/new.time"
python3 - "$bu" "$bs" "$bw" "$nu" "$ns" "$nw" "$base_rev" <<'EOF'
import sys
bu, bs, bw, nu, ns, nw = map(float, sys.argv[1:7])
print(f"{'':24}{'base ' + sys.argv[7][:10]:>18}{'new':>10}{'new/base':>10}")
print(f"{'CPU s (user + sys)':24}{bu + bs:18.0f}{nu + ns:10.0f}{(nu + ns) / (bu + bs):10.2f}")
print(f"{'wall s':24}{bw:18.0f}{nw:10.0f}{nw / bw:10.2f}")
EOF

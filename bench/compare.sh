#!/usr/bin/env bash
# Times one benchmark program against another build of it and prints the median ratio
# new/base of every benchmark. Both run pinned to one core, alternately, each run with
# Google Benchmark's repetitions in random order, so drifts of the machine fall on both.
#
#   git worktree add ../velmora-base <commit>
#   cp bench/value_bench.cpp ../velmora-base/bench/      # the same benchmark source
#   for d in . ../velmora-base; do
#     cmake -S $d -B $d/build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_SANITIZE=OFF -DVELMORA_TESTS=OFF
#     cmake --build $d/build-rel --target bench_value_bench
#   done
#   bench/compare.sh ../velmora-base/build-rel/bench_value_bench build-rel/bench_value_bench
#
# Environment: ROUNDS (alternations, default 5), REPS (repetitions per run, default 5),
# CORE (default 2), MIN_TIME (seconds per repetition, default 0.1), FILTER (a benchmark
# name pattern, default all).
set -euo pipefail
base=$1
new=$2
rounds=${ROUNDS:-5}
reps=${REPS:-5}
core=${CORE:-2}
min_time=${MIN_TIME:-0.1}
filter=${FILTER:-.}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

run() {
  taskset -c "$core" "$1" --benchmark_repetitions="$reps" --benchmark_enable_random_interleaving=true \
    --benchmark_min_time="$min_time" --benchmark_filter="$filter" --benchmark_report_aggregates_only=false \
    --benchmark_format=json --benchmark_out_format=json --benchmark_out="$2" >/dev/null 2>&1
}

for ((i = 0; i < rounds; i++)); do
  run "$base" "$out/base-$i.json"
  run "$new" "$out/new-$i.json"
done

python3 - "$out" <<'EOF'
import json, os, statistics, sys
d = sys.argv[1]
times = {"base": {}, "new": {}}
for f in sorted(os.listdir(d)):
    kind = f.split("-")[0]
    for b in json.load(open(os.path.join(d, f)))["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        times[kind].setdefault(b["run_name"], []).append(b["cpu_time"])
print(f"{'benchmark':28} {'base ns':>12} {'new ns':>12} {'new/base':>9}")
for name in sorted(times["base"]):
    if name not in times["new"]:
        continue
    mb = statistics.median(times["base"][name])
    mn = statistics.median(times["new"][name])
    print(f"{name:28} {mb:12.0f} {mn:12.0f} {mn / mb:9.3f}")
EOF

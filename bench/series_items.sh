#!/usr/bin/env bash
# The program's cost of monitored series items against the time-series simulator, the share
# of them sampled in every interval and the time of a Read of 1,000 series variables:
# builds velmora and seed_store in build-bench/ (Release, no sanitizers, as scripts/bench
# does) and runs bench/series_items.js. A measurement, not a test; run scripts/test once
# first (it installs the node client and the nodeset).
#
#     bench/series_items.sh         BENCH_SERIES: the counts, comma-separated (1000), as in
#                                   BENCH_SERIES=1000,10000,50000; BENCH_SERIES_SECONDS the
#                                   span (20 s); BENCH_SERVER_CPU and BENCH_SIM_CPU pin the
#                                   program and the simulator
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/release_build.sh
need_peers bench/series_items.sh
release_build . build-bench 2 velmora seed_store
VELMORA="$PWD/build-bench/velmora" SEED_STORE="$PWD/build-bench/seed_store" node bench/series_items.js

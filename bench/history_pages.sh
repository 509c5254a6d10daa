#!/usr/bin/env bash
# What reading a day of series rows in pages of 1,000 costs the server against reading it in
# one answer: builds ua_test_server in build-rel/ (Release, no sanitizers) and runs
# bench/history_pages.js, which alternates the two ways in one run against the time-series
# simulator and prints the rows a second and the server's CPU per 1,000 rows of each, and
# their ratio. A measurement, not a test; run scripts/test once first (it installs the node
# client and the nodeset).
#
#     bench/history_pages.sh        BENCH_ROUNDS samples a way (7), BENCH_READS reads of the
#                                   day a sample (3); BENCH_SERVER_CPU and BENCH_SIM_CPU pin
#                                   the server and the simulator
set -euo pipefail
cd "$(dirname "$0")/.."

if [ ! -d tests/interop/node_modules ] || [ ! -f third_party/Opc.Ua.NodeSet2.xml ]; then
  echo "bench/history_pages.sh: run scripts/test first (node client and nodeset missing)" >&2
  exit 1
fi
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1 CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_SANITIZE=OFF -DVELMORA_TESTS=OFF >/dev/null
cmake --build build-rel -j3 --target ua_test_server
UA_TEST_SERVER="$PWD/build-rel/ua_test_server" node bench/history_pages.js

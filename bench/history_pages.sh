#!/usr/bin/env bash
# What reading a day of series rows in pages of 1,000 costs the server against reading it
# without a count (in pages of the server's MaxReturnDataValues): builds ua_test_server in build-rel/ (Release, no sanitizers) and runs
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

source bench/release_build.sh
need_peers bench/history_pages.sh
release_build . build-rel 3 ua_test_server
UA_TEST_SERVER="$PWD/build-rel/ua_test_server" node bench/history_pages.js

#!/usr/bin/env bash
# What paging a month of series rows costs this build's server against a day read in one
# answer by an earlier build's: builds ua_test_server in build-rel/ of both trees (Release,
# no sanitizers) and runs bench/history_month.js, which alternates the ways in one run
# against two time-series simulators and prints the rows a second and the server's CPU
# per 1,000 rows of each, and the ratios. A measurement, not a test; run scripts/test once
# first (it installs the node client and the nodeset).
#
#     git worktree add ../velmora-base <commit>
#     bench/history_month.sh ../velmora-base
#                                   BENCH_ROUNDS samples a way (5), BENCH_DAY_READS reads of
#                                   the day a sample (10); BENCH_SERVER_CPU and BENCH_SIM_CPU
#                                   pin the servers and the simulators
set -euo pipefail
cd "$(dirname "$0")/.."
base=$(cd "${1:?the source tree of the earlier build}" && pwd)

source bench/release_build.sh
need_peers bench/history_month.sh
mkdir -p "$base/third_party"
cmp -s third_party/Opc.Ua.NodeSet2.xml "$base/third_party/Opc.Ua.NodeSet2.xml" ||
  cp third_party/Opc.Ua.NodeSet2.xml "$base/third_party/Opc.Ua.NodeSet2.xml"
release_build "$base" build-rel 3 ua_test_server
release_build . build-rel 3 ua_test_server
BASE_UA_TEST_SERVER="$base/build-rel/ua_test_server" UA_TEST_SERVER="$PWD/build-rel/ua_test_server" \
  node bench/history_month.js

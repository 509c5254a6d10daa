#!/usr/bin/env bash
# The WebSocket end-to-end tests (the connection, and the document packets on a seeded
# store) against a ThreadSanitizer build of the test server and seed_store. The build is
# CMake's own, in a folder of its own, limited to those two programs: they link the
# libraries from the same source lists as every other build, so a source added to a
# library is in it too. Run from the repository's root:
# tests/interop/ws_tsan.sh [build folder, default build-tsan-ws]
set -euo pipefail
out=${1:-build-tsan-ws}
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=OFF -DVELMORA_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -O1 -g1 -Wno-tsan" -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread \
  -DVELMORA_LIBRARY_UNITY_BATCH=0 -DVELMORA_TEST_UNITY_BATCH=0 >/dev/null
cmake --build "$out" -j2 --target ws_test_server seed_store
TSAN_OPTIONS=halt_on_error=1 WS_TEST_SERVER="$PWD/$out/ws_test_server" SEED_STORE="$PWD/$out/seed_store" \
  node --test tests/interop/websocket.test.js tests/interop/documents.test.js

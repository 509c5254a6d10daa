#!/usr/bin/env bash
# The WebSocket end-to-end tests (the connection, and the document packets on a seeded
# store) against a ThreadSanitizer build of the test server and seed_store, made
# from the sources it needs alone (no second build of every library). Run from the
# repository's root: tests/interop/ws_tsan.sh [build folder, default build-tsan-ws]
set -euo pipefail
out=${1:-build-tsan-ws}
mkdir -p "$out"
files="$(ls src/platform/*.cpp) $(find src/store -name '*.cpp' | sort) src/app/event.cpp src/app/logger.cpp
  src/app/cust_error.cpp src/app/config.cpp src/app/init_point.cpp src/app/store_key.cpp src/app/util.cpp
  src/app/users/users.cpp src/app/users/load.cpp src/app/web_client_api/api.cpp src/app/web_client_api/server.cpp
  src/app/web_client_api/sessions.cpp src/app/web_client_api/util.cpp src/app/web_client_api/ws.cpp
  src/app/web_client_api/ws_session.cpp
  src/app/project.cpp src/app/project_state.cpp src/app/types.cpp src/app/web_client_api/locate.cpp
  src/app/web_client_api/dbs.cpp src/app/web_client_api/ws_documents.cpp
  $(find src/types src/history/korvid_connector src/history/convert_types src/history/flow_buf -name '*.cpp' | sort)"
launcher=$(command -v ccache || true)
objs=()
pairs=()
for f in $files; do
  o="$out/$(echo "$f" | tr / _).o"
  objs+=("$o")
  pairs+=("$f" "$o")
done
mains="tools/ws_test_server/main.cpp tools/seed_store/main.cpp tools/seed_store/seed.cpp"
for f in $mains; do pairs+=("$f" "$out/$(echo "$f" | tr / _).o"); done
printf '%s\n' "${pairs[@]}" |
  xargs -P2 -n2 sh -c "$launcher g++ -std=c++23 -fsanitize=thread -O1 -g1 -Wno-tsan -Isrc -Itools -c \$0 -o \$1"
libs="-lssl -lcrypto -lre2 -pthread"
g++ -fsanitize=thread "$out/tools_ws_test_server_main.cpp.o" "${objs[@]}" $libs -o "$out/ws_test_server"
g++ -fsanitize=thread "$out/tools_seed_store_main.cpp.o" "$out/tools_seed_store_seed.cpp.o" "${objs[@]}" $libs -o "$out/seed_store"
TSAN_OPTIONS=halt_on_error=1 WS_TEST_SERVER="$PWD/$out/ws_test_server" SEED_STORE="$PWD/$out/seed_store" \
  node --test tests/interop/websocket.test.js tests/interop/documents.test.js

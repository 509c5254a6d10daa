#!/usr/bin/env bash
# The WebSocket end-to-end tests against a ThreadSanitizer build of the test server, made
# from the sources it needs alone (no second build of every library). Run from the
# repository's root: tests/interop/ws_tsan.sh [build folder, default build-tsan-ws]
set -euo pipefail
out=${1:-build-tsan-ws}
mkdir -p "$out"
files="$(ls src/platform/*.cpp) $(find src/store -name '*.cpp' | sort) src/app/event.cpp src/app/logger.cpp
  src/app/cust_error.cpp src/app/config.cpp src/app/init_point.cpp src/app/store_key.cpp src/app/util.cpp
  src/app/users/users.cpp src/app/users/load.cpp src/app/web_client_api/api.cpp src/app/web_client_api/server.cpp
  src/app/web_client_api/sessions.cpp src/app/web_client_api/util.cpp src/app/web_client_api/ws.cpp
  src/app/web_client_api/ws_session.cpp tools/ws_test_server/main.cpp"
launcher=$(command -v ccache || true)
objs=()
pairs=()
for f in $files; do
  o="$out/$(echo "$f" | tr / _).o"
  objs+=("$o")
  pairs+=("$f" "$o")
done
printf '%s\n' "${pairs[@]}" |
  xargs -P2 -n2 sh -c "$launcher g++ -std=c++23 -fsanitize=thread -O1 -g1 -Wno-tsan -Isrc -Itools -c \$0 -o \$1"
g++ -fsanitize=thread "${objs[@]}" -lssl -lcrypto -lre2 -pthread -o "$out/ws_test_server"
TSAN_OPTIONS=halt_on_error=1 WS_TEST_SERVER="$PWD/$out/ws_test_server" node --test tests/interop/websocket.test.js

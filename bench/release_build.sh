# Sourced by scripts/bench and the bench/*.sh measurements, from the project's root: the
# check and the build they share.

# Stops unless scripts/test has installed the node client and the nodeset; $1 names the
# script in the message.
need_peers() {
  if [ ! -d tests/interop/node_modules ] || [ ! -f third_party/Opc.Ua.NodeSet2.xml ]; then
    echo "$1: run scripts/test first (node client and nodeset missing)" >&2
    exit 1
  fi
}

# release_build SOURCE BUILD JOBS TARGET...: builds the targets of the tree SOURCE in its
# folder BUILD, Release without sanitizers or tests, on JOBS jobs.
release_build() {
  (
    cd "$1"
    export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1 CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
    cmake -S . -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_SANITIZE=OFF -DVELMORA_TESTS=OFF >/dev/null
    cmake --build "$2" -j"$3" --target "${@:4}"
  )
}

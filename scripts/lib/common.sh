# Shared by scripts/run and scripts/test, sourced from the repository's top folder:
# phase lines, quiet steps that show their output only on failure, and the one
# Release build of the programs, so what the test command checks is what runs.

KC_RELEASE_DIR=build/release
KC_WINDOWS_DIR=build/windows
KC_LOG_DIR=build/logs
KC_JOBS=$(nproc 2>/dev/null || echo 2)

phase() { printf '==> %s\n' "$*" >&2; }

# fail LOG MESSAGE: the tail of the step's output, then a non-zero exit.
fail() {
  local log=$1; shift
  if [[ -s $log ]]; then
    printf -- '---- last lines of %s ----\n' "$log" >&2
    tail -n 40 "$log" >&2
    printf -- '----\n' >&2
  fi
  printf 'FAILED: %s\n' "$*" >&2
  exit 1
}

# quietly NAME CMD...: runs CMD with its output in build/logs/NAME.log.
quietly() {
  local name=$1; shift
  mkdir -p "$KC_LOG_DIR"
  local log=$KC_LOG_DIR/$name.log
  "$@" >"$log" 2>&1 || fail "$log" "$name: $*"
}

# Ninja's [done/total] lines: one line kept up to date on a terminal, every line otherwise.
show_progress() {
  if [[ -t 2 ]]; then
    local width
    width=$(tput cols 2>/dev/null || echo 80)
    awk -v w="$((width - 4))" '/^\[[0-9]+\/[0-9]+\]/ {
        printf "\r\033[K  %s", substr($0, 1, w) > "/dev/stderr"; fflush("/dev/stderr") }
      END { printf "\r\033[K" > "/dev/stderr" }'
  else
    grep --line-buffered -E '^\[[0-9]+/[0-9]+\]' >&2 || true
  fi
}

# build_tree NAME DIR TARGETS -- CMAKE_ARGS...: configures DIR when it has no cache
# yet or when arguments are given, then builds TARGETS with every core.
build_tree() {
  local name=$1 dir=$2; shift 2
  local targets=()
  while (($#)) && [[ $1 != -- ]]; do targets+=("$1"); shift; done
  (($#)) && shift
  mkdir -p "$KC_LOG_DIR"
  if [[ ! -f $dir/CMakeCache.txt ]] || (($#)); then
    phase "configuring $name"
    quietly "configure-$name" cmake -S . -B "$dir" -G Ninja "$@"
  fi
  phase "building $name"
  local log=$KC_LOG_DIR/build-$name.log
  local target_args=()
  ((${#targets[@]})) && target_args=(--target "${targets[@]}")
  set +e
  cmake --build "$dir" -j "$KC_JOBS" "${target_args[@]}" 2>&1 | tee "$log" | show_progress
  local status=${PIPESTATUS[0]}
  set -e
  ((status == 0)) || fail "$log" "building $name"
}

# The Release programs that scripts/run starts. Extra CMake arguments are passed on.
KC_RELEASE_TARGETS=(kalumbatiro-console kalumbatiro-server)
build_release() {
  local args=()
  if [[ ! -f $KC_RELEASE_DIR/CMakeCache.txt ]] || (($#)); then
    args=(-DCMAKE_BUILD_TYPE=Release -DKC_BUILD_TESTS=OFF -DKC_BUILD_BENCHMARKS=OFF "$@")
  fi
  build_tree release "$KC_RELEASE_DIR" "${KC_RELEASE_TARGETS[@]}" -- "${args[@]}"
}

# The packages, made by CPack from trees already built (scripts/package, and the
# test command's package checks). Each prints the paths of what it made.
# package_debs: kalumbatiro-server and kalumbatiro-console .deb from the Release tree.
package_debs() {
  rm -rf "$KC_RELEASE_DIR/packages"
  quietly package-deb cpack --config "$KC_RELEASE_DIR/CPackConfig.cmake" -G DEB
  realpath "$KC_RELEASE_DIR"/packages/*.deb
}
# package_zip: the Windows client's .zip from the cross tree.
package_zip() {
  rm -rf "$KC_WINDOWS_DIR/packages"
  quietly package-zip cpack --config "$KC_WINDOWS_DIR/CPackConfig.cmake" -G ZIP
  realpath "$KC_WINDOWS_DIR"/packages/*.zip
}

# server_healthy HOST PORT: one GET /health over bash's own TCP support; true on a 200.
server_healthy() {
  local reply
  { exec 3<>"/dev/tcp/$1/$2"; } 2>/dev/null || return 1
  printf 'GET /health HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n' "$1" >&3
  reply=$(timeout 2 head -n 1 <&3 || true)
  exec 3<&- 3>&-
  [[ $reply == *" 200 "* ]]
}

# port_taken HOST PORT: something accepts connections there.
port_taken() { { (exec 3<>"/dev/tcp/$1/$2"); } 2>/dev/null; }

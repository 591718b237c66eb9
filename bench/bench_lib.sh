# Shared steps of the benchmark scripts; sourced, not run.
#
# The release build goes to build-release/ in the repository unless
# ORVEL_BUILD_DIR names another folder; ORVEL_CMAKE_ARGS adds options to its
# first configuration. Everything listens on 127.0.0.1 only.

bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench_build=${ORVEL_BUILD_DIR:-$bench_root/build-release}

# Configures the release build once and builds the given targets (make is
# incremental, so an up-to-date build costs a second).
bench_build_release() {
  if [[ ! -f "$bench_build/CMakeCache.txt" ]]; then
    # shellcheck disable=SC2086  # ORVEL_CMAKE_ARGS holds several words on purpose
    cmake -S "$bench_root" -B "$bench_build" -DCMAKE_BUILD_TYPE=Release -DORVEL_TESTS=OFF \
      ${ORVEL_CMAKE_ARGS:-} >/dev/null
  fi
  local targets=()
  for target in "$@"; do targets+=(--target "$target"); done
  local log="$bench_build/bench-build.log"
  if ! cmake --build "$bench_build" -j2 "${targets[@]}" >"$log" 2>&1; then
    cat "$log" >&2
    return 1
  fi
}

# Installs the Debian packages that are missing (the package lists are
# refreshed only then). No service may start while installing: a policy-rc.d
# that refuses every start is put in place when the system has none. Should a
# daemon named in bench_daemons have started all the same, the processes that
# appeared during the install are ended by their PIDs; older ones are left.
bench_daemons=(nginx lighttpd h2o)
bench_daemon_pids() {
  local daemon
  for daemon in "${bench_daemons[@]}"; do pgrep -x "$daemon" || true; done | sort
}
bench_install() {
  local missing=() package status
  for package in "$@"; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$package")
  done
  ((${#missing[@]} > 0)) || return 0

  local sudo=()
  [[ "$(id -u)" -eq 0 ]] || sudo=(sudo)
  local policy=/usr/sbin/policy-rc.d made_policy=0
  if [[ ! -e "$policy" ]]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee "$policy" >/dev/null
    "${sudo[@]}" chmod 755 "$policy"
    made_policy=1
  fi
  local before
  before=$(bench_daemon_pids)

  echo "installing ${missing[*]}" >&2
  local result=0
  "${sudo[@]}" apt-get update -qq || result=$?
  ((result == 0)) && { DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq \
    --no-install-recommends "${missing[@]}" >/dev/null || result=$?; }

  ((made_policy)) && "${sudo[@]}" rm -f "$policy"
  local after started
  after=$(bench_daemon_pids)
  started=$(comm -13 <(echo "$before") <(echo "$after") | grep -v '^$' || true)
  if [[ -n "$started" ]]; then
    echo "the install started daemons; ending PIDs $(echo "$started" | tr '\n' ' ')" >&2
    # shellcheck disable=SC2086  # one PID per word
    "${sudo[@]}" kill $started || true
  fi
  return "$result"
}

# A TCP port that no socket uses (a connection to 127.0.0.1 is refused, and
# ss, where present, lists no socket on it). It lies below the range the
# kernel hands out to outgoing connections when that range leaves room, so
# that no client socket of another program takes it between the choice and
# the server's bind; otherwise anywhere from 20000 to 59999.
bench_free_port() {
  local low=20000 span=40000 ephemeral_first port attempt
  read -r ephemeral_first _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || ephemeral_first=0
  ((ephemeral_first > low + 1000)) && span=$((ephemeral_first - low))
  for ((attempt = 0; attempt < 200; attempt++)); do
    port=$((low + RANDOM % span))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && continue
    if command -v ss >/dev/null && [[ -n "$(ss -Htan "( sport = :$port )" 2>/dev/null)" ]]; then continue; fi
    echo "$port"
    return 0
  done
  echo "no free port found" >&2
  return 1
}

# Waits up to 10 s for 127.0.0.1:PORT to accept connections while PID lives.
bench_wait_listening() {
  local port=$1 pid=$2 attempt
  for ((attempt = 0; attempt < 100; attempt++)); do
    kill -0 "$pid" 2>/dev/null || return 1
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# Ends a process this script started: SIGTERM (or the signal given), then
# SIGKILL after 10 s. Returns the process's exit status.
bench_stop() {
  local pid=$1 signal=${2:-TERM} attempt
  kill -"$signal" "$pid" 2>/dev/null || true
  for ((attempt = 0; attempt < 100; attempt++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
  local status=0
  wait "$pid" 2>/dev/null || status=$?
  return "$status"
}

# Figures from a wrk report on stdin.
bench_wrk_requests() { awk '/^Requests\/sec:/ {print $2}'; }
# Transfer/sec in MB/s, as wrk counts them (1 MB = 2^20 bytes).
bench_wrk_megabytes() {
  awk '/^Transfer\/sec:/ {
    value = $2; unit = value; sub(/[0-9.]+/, "", unit); sub(/[A-Za-z]+$/, "", value)
    scale = 1 / 1048576
    if (unit == "KB") scale = 1 / 1024; else if (unit == "MB") scale = 1; else if (unit == "GB") scale = 1024
    printf "%.2f\n", value * scale }'
}
# The lines by which wrk reports failures: socket errors and non-2xx/3xx replies.
bench_wrk_errors() { grep -E '^ *(Socket errors|Non-2xx or 3xx responses)' || true; }

# Builds a plug-in from one C or C++ source file at the path given, with the
# release build's compiler for its language (the release build has no tests
# and no example apps) and as the project builds plug-ins: hidden symbols but
# the exports, and for C++ no GNU unique symbols, so that the library really
# unloads after each call.
bench_build_plugin() {
  local source=$1 output=$2 compiler
  case "$source" in
    *.c)
      compiler=$(sed -n 's/^CMAKE_C_COMPILER:[A-Z]*=//p' "$bench_build/CMakeCache.txt")
      "${compiler:-cc}" -std=gnu11 -O2 -shared -fPIC -fvisibility=hidden \
        -I"$bench_root/include" "$source" -o "$output"
      ;;
    *)
      compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$bench_build/CMakeCache.txt")
      "${compiler:-c++}" -std=c++20 -O2 -shared -fPIC -fvisibility=hidden -fvisibility-inlines-hidden \
        -fno-gnu-unique -I"$bench_root/include" "$source" -o "$output"
      ;;
  esac
}

# The echo request plug-in of the tests (tests/plugins/echo.cpp): it replies
# with the request it received.
bench_build_echo_plugin() { bench_build_plugin "$bench_root/tests/plugins/echo.cpp" "$1"; }

# The nap request plug-in (bench/nap_plugin.c): it sleeps 200 ms, then
# replies with the request it received.
bench_build_nap_plugin() { bench_build_plugin "$bench_root/bench/nap_plugin.c" "$1"; }

# The middle value of the figures given as words; words that are not numbers
# are left out, and "-" stands for no figure at all.
bench_median() {
  printf '%s\n' "$@" | { grep -E '^[0-9.]+$' || true; } | sort -g |
    awk '{v[NR] = $1} END {if (NR) print v[int((NR + 1) / 2)]; else print "-"}'
}
# a / b with two decimals, or "-" when either is missing or b is not positive.
bench_ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN {if (a != "-" && a != "" && b != "-" && b + 0 > 0) printf "%.2f", a / b; else print "-"}'
}

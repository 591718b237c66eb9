#!/usr/bin/env bash
# Serves one folder of static files with this server, nginx and lighttpd side
# by side and compares them with wrk:
#   small file: a 1 KiB index.htm over 50 keep-alive connections (requests/s);
#   large file: a 100 MiB file of random bytes over 4 connections (MB/s).
# Each run lasts 10 s; the servers take turns, three rounds, and the medians
# go into one table, printed as plain text and as Markdown.
#
#   bench/static.sh
#
# Builds the release build when needed and installs wrk, nginx and lighttpd
# when missing (their system services are never started). Each peer runs from
# a configuration of its own in a temporary folder, as the current user, on
# 127.0.0.1 only; every server started here is ended by its PID.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
source "$(dirname "$0")/peers.sh"

readonly rounds=3
readonly small_options=(-t1 -c50 -d10s)
# A 100 MiB reply can take longer than wrk's default 2 s limit per reply on a
# busy machine; that would count as a socket error, not a server fault.
readonly large_options=(-t1 -c4 -d10s --timeout 30s)
readonly warmup_options=(-t1 -c4 -d2s --timeout 30s)
readonly small_size=1024
readonly large_size=$((100 * 1024 * 1024))
readonly servers=(orvel nginx lighttpd)
readonly kinds=(small large)

bench_install wrk nginx lighttpd
bench_build_release orvel-server

work=$(mktemp -d /tmp/orvel-static-XXXXXX)
declare -A pid=()
cleanup() {
  local name
  for name in "${!pid[@]}"; do bench_stop "${pid[$name]}" || true; done
  rm -rf "$work"
}
trap cleanup EXIT

site=$work/site
mkdir -p "$site"
head -c "$small_size" /dev/zero | tr '\0' 'a' >"$site/index.htm"
head -c "$large_size" /dev/urandom >"$site/large.bin"
declare -A path=([small]=/index.htm [large]=/large.bin)
declare -A size=([small]=$small_size [large]=$large_size)

declare -A port=()
for name in "${servers[@]}"; do port[$name]=$(bench_free_port); done

# This server: the site folder is its app folder and document root.
printf '[Main]\nPort=%s\n' "${port[orvel]}" >"$site/main.ini"
"$bench_build/orvel-server" --headless --quiet --app-folder "$site" \
  >"$work/orvel.out" 2>"$work/orvel.err" &
pid[orvel]=$!

# The peers: configurations of their own (bench/peers.sh), in the foreground.
mapfile -t command < <(peer_nginx_config "$work/nginx" "${port[nginx]}" "$site")
"${command[@]}" >"$work/nginx.out" 2>"$work/nginx.err" &
pid[nginx]=$!
mapfile -t command < <(peer_lighttpd_config "$work/lighttpd" "${port[lighttpd]}" "$site")
"${command[@]}" >"$work/lighttpd.out" 2>"$work/lighttpd.err" &
pid[lighttpd]=$!

# Shows what a server said about itself, for when it failed.
server_logs() {
  local name=$1
  cat "$work/$name.err" "$work/$name/error.log" 2>/dev/null | tail -20 >&2 || true
}

for name in "${servers[@]}"; do
  if ! bench_wait_listening "${port[$name]}" "${pid[$name]}"; then
    echo "$name did not start:" >&2
    server_logs "$name"
    exit 1
  fi
done

# Every server must deliver both files whole before its figures count.
for name in "${servers[@]}"; do
  for kind in "${kinds[@]}"; do
    got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' \
      "http://127.0.0.1:${port[$name]}${path[$kind]}" || true)
    if [[ "$got" != "200 ${size[$kind]}" ]]; then
      echo "$name served ${path[$kind]} wrongly: status and size '$got', expected '200 ${size[$kind]}'" >&2
      exit 1
    fi
  done
done

failures=()
# Runs wrk once against a server and checks that the server survived it.
drive() {
  local name=$1 kind=$2 out=$3
  shift 3
  wrk "$@" "http://127.0.0.1:${port[$name]}${path[$kind]}" >"$out" 2>&1 || true
  if ! kill -0 "${pid[$name]}" 2>/dev/null; then
    echo "$name died while serving the $kind file:" >&2
    server_logs "$name"
    unset "pid[$name]"
    exit 1
  fi
  local errors
  errors=$(bench_wrk_errors <"$out")
  [[ -z "$errors" ]] || failures+=("$name, $kind file, $(basename "$out"): $(echo "$errors" | tr -s ' \n' ' ')")
}

for name in "${servers[@]}"; do
  for kind in "${kinds[@]}"; do drive "$name" "$kind" "$work/warmup-$name-$kind.out" "${warmup_options[@]}"; done
done

declare -A rps=() mbps=()
for ((round = 1; round <= rounds; round++)); do
  for kind in "${kinds[@]}"; do
    options=("${small_options[@]}")
    [[ "$kind" == large ]] && options=("${large_options[@]}")
    for name in "${servers[@]}"; do
      out="$work/wrk-$name-$kind-$round.out"
      drive "$name" "$kind" "$out" "${options[@]}"
      rps[$name,$kind]+="$(bench_wrk_requests <"$out") "
      mbps[$name,$kind]+="$(bench_wrk_megabytes <"$out") "
      printf 'round %d, %-5s file, %-8s %10s requests/s %10s MB/s\n' "$round" "$kind" "$name" \
        "$(bench_wrk_requests <"$out")" "$(bench_wrk_megabytes <"$out")" >&2
    done
  done
done

# This server must also end cleanly. What it wrote to stderr is shown, not
# judged: start-up notes (such as a database that cannot be opened) are
# expected in a folder that holds nothing but the two files.
orvel_status=0
bench_stop "${pid[orvel]}" || orvel_status=$?
unset "pid[orvel]"
((orvel_status == 0)) || failures+=("orvel-server ended with status $orvel_status")

rows=()
for kind in "${kinds[@]}"; do
  for measure in "requests/s" "MB/s"; do
    declare -A value=()
    for name in "${servers[@]}"; do
      if [[ "$measure" == "MB/s" ]]; then
        # shellcheck disable=SC2086  # one figure per word
        value[$name]=$(bench_median ${mbps[$name,$kind]})
      else
        # shellcheck disable=SC2086
        value[$name]=$(bench_median ${rps[$name,$kind]})
      fi
    done
    rows+=("$kind file ($measure)|${value[orvel]}|${value[nginx]}|${value[lighttpd]}|$(bench_ratio "${value[orvel]}" "${value[nginx]}")|$(bench_ratio "${value[orvel]}" "${value[lighttpd]}")")
    unset value
  done
done

readonly header="median of $rounds|orvel|nginx|lighttpd|orvel/nginx|orvel/lighttpd"
echo
echo "== static files: small ${small_options[*]}, large ${large_options[*]}, median of $rounds rounds =="
for row in "$header" "${rows[@]}"; do
  IFS='|' read -r -a cell <<<"$row"
  printf '%-26s %12s %12s %12s %12s %15s\n' "${cell[@]}"
done
echo
echo "| ${header//|/ | } |"
echo "|---|---:|---:|---:|---:|---:|"
for row in "${rows[@]}"; do echo "| ${row//|/ | } |"; done

if [[ -s "$work/orvel.err" ]]; then
  echo
  echo "orvel-server wrote to stderr (first lines):"
  head -n 5 "$work/orvel.err" | sed 's/^/  /'
fi
if ((${#failures[@]} > 0)); then
  echo
  echo "failures:"
  printf '  %s\n' "${failures[@]}"
  exit 1
fi

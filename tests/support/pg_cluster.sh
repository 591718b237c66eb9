# shellcheck shell=bash
# A throwaway PostgreSQL cluster for tests, sourced by their scripts: made
# with initdb in a temporary folder, listening on 127.0.0.1 on a free port
# and on a Unix socket in that folder, stopped and removed by pg_cluster_cleanup.
# PostgreSQL refuses to run as root, so a root caller runs the server's
# programs as the system user "postgres" on a folder that user owns.
#
#   pg_cluster_start        finds the programs, makes the cluster and starts it
#   pg_cluster_stop         fast shutdown (SIGINT to the server's PID), waits
#   pg_cluster_restart      starts the stopped cluster again on the same port
#   pg_psql DATABASE ARG... psql as the cluster's superuser over the socket
#                           (run as the caller, so it reads the caller's files)
#   pg_cluster_cleanup      stops the server if it runs and removes the folder
#
# After pg_cluster_start: PG_PORT, PG_DIR (the folder), PG_BIN (the programs)
# and PG_PID (the server's PID while it runs). Functions call `fail MESSAGE`,
# which the sourcing script defines, on any error.

# Seconds to wait for the server to accept connections or to end.
readonly pg_start_seconds=30
readonly pg_stop_seconds=30

PG_PORT=
PG_DIR=
PG_BIN=
PG_PID=

# The words before a command that run it as the cluster's owner: setpriv
# changes the user and then executes the command itself, so that a
# background start's $! is the server's own PID.
pg_owner_prefix=()
if [[ $(id -u) -eq 0 ]]; then
  pg_owner_prefix=(setpriv --reuid=postgres --regid=postgres --init-groups --reset-env --)
fi

# Prints the folder of the newest installed PostgreSQL's programs, or nothing.
pg_find_bin() {
  local dir best=
  for dir in /usr/lib/postgresql/*/bin; do
    [[ -x $dir/initdb && -x $dir/postgres && -x $dir/psql ]] || continue
    if [[ -z $best ]] || ((${dir//[^0-9]/} > ${best//[^0-9]/})); then best=$dir; fi
  done
  printf '%s' "$best"
}

# True while the process runs; one that has ended but was not yet waited for
# (a zombie) counts as ended.
pid_running() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [[ ${stat:0:1} != Z ]]
}

# Prints a TCP port on 127.0.0.1 that refused a connection a moment ago. It
# lies below Linux's range of ports for outgoing connections (32768 up), so
# that no client socket of another test holds it meanwhile.
free_loopback_port() {
  local candidate
  for _ in $(seq 50); do
    candidate=$((20000 + RANDOM % 12000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then
      printf '%s' "$candidate"
      return 0
    fi
  done
  fail "no free loopback port found"
}

pg_cluster_start() {
  PG_BIN=$(pg_find_bin)
  [[ -n $PG_BIN ]] || fail "PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/initdb)"
  PG_DIR=$(mktemp -d /tmp/orvel-pg.XXXXXX)
  if [[ $(id -u) -eq 0 ]]; then
    getent passwd postgres >/dev/null || fail "running as root, but there is no system user postgres"
    chown postgres: "$PG_DIR"
  fi
  chmod 700 "$PG_DIR"
  # The data stay in this folder for one test run only: no syncing to disk.
  "${pg_owner_prefix[@]}" "$PG_BIN/initdb" -D "$PG_DIR/data" -U postgres -E UTF8 --locale=C.UTF-8 --no-sync \
    --auth-local=trust --auth-host=scram-sha-256 >"$PG_DIR/initdb.log" 2>&1 ||
    { cat "$PG_DIR/initdb.log" >&2; fail "initdb failed"; }
  PG_PORT=$(free_loopback_port)
  pg_cluster_restart
}

pg_cluster_restart() {
  "${pg_owner_prefix[@]}" "$PG_BIN/postgres" -D "$PG_DIR/data" -p "$PG_PORT" -k "$PG_DIR" \
    -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off \
    >>"$PG_DIR/server.log" 2>&1 &
  PG_PID=$!
  local deadline=$((SECONDS + pg_start_seconds))
  until "$PG_BIN/pg_isready" -q -h "$PG_DIR" -p "$PG_PORT" -d postgres -U postgres; do
    if ! pid_running "$PG_PID"; then
      PG_PID=
      tail -n 20 "$PG_DIR/server.log" >&2
      fail "PostgreSQL ended during its start"
    fi
    ((SECONDS < deadline)) || fail "PostgreSQL did not accept connections within $pg_start_seconds s"
    sleep 0.1
  done
}

# Waits for the server's PID to end and collects its status. Returns 1 when
# it still runs after the limit.
pg_wait_end() {
  local deadline=$((SECONDS + $1))
  while pid_running "$PG_PID"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
  wait "$PG_PID" 2>/dev/null || true
  return 0
}

pg_cluster_stop() {
  [[ -n $PG_PID ]] || return 0
  kill -INT "$PG_PID" 2>/dev/null || true
  pg_wait_end "$pg_stop_seconds" || fail "PostgreSQL did not stop within $pg_stop_seconds s"
  PG_PID=
}

pg_psql() {
  local database=$1
  shift
  "$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$PG_DIR" -p "$PG_PORT" -U postgres \
    -d "$database" "$@"
}

# For an EXIT trap: never fails, never waits long. Fast shutdown first, then
# immediate shutdown, then SIGKILL, each by the server's PID.
pg_cluster_cleanup() {
  if [[ -n $PG_PID ]]; then
    local signal
    for signal in INT QUIT KILL; do
      kill -"$signal" "$PG_PID" 2>/dev/null || break
      pg_wait_end 5 && break
    done
    PG_PID=
  fi
  [[ -n $PG_DIR && -d $PG_DIR ]] && rm -rf "$PG_DIR"
  return 0
}

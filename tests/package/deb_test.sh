#!/usr/bin/env bash
# Makes the Debian package of a built tree with CPack, unpacks it into a
# temporary folder (nothing is installed on the machine) and uses it from
# there: the files are in place, the unpacked program serves an app folder
# with a SQLite database and stops with status 0 on SIGTERM, and the hello
# app of docs/examples builds against the unpacked tree both with
# find_package(Orvel) and with pkg-config.
#   deb_test.sh BUILD_DIR SOURCE_DIR
# The compilers are $CC and $CXX (cc and c++ when unset).
set -euo pipefail

build=$1
source=$2
work=$(mktemp -d)
server_pid=
# Seconds to wait for the server to answer after its start.
readonly start_seconds=15

cleanup() {
  if [[ -n $server_pid ]]; then
    kill -KILL "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "deb_test: $*" >&2
  exit 1
}

echo "== package"
(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
debs=("$work"/out/*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "expected one .deb in $work/out"
depends=$(dpkg-deb -f "${debs[0]}" Depends)
for package in libqt6widgets6 libodbc2 libsqliteodbc odbc-mdbtools media-types; do
  [[ ", $depends," == *", $package,"* ]] || fail "Depends lacks $package: $depends"
done

root=$work/root
dpkg-deb -x "${debs[0]}" "$root"
for file in \
    usr/bin/orvel-server \
    usr/include/orvel/plugin.h \
    usr/lib/cmake/Orvel/OrvelConfig.cmake \
    usr/lib/cmake/Orvel/OrvelConfigVersion.cmake \
    usr/lib/cmake/Orvel/OrvelApp.cmake \
    usr/share/pkgconfig/orvel.pc \
    usr/share/applications/orvel-server.desktop \
    usr/share/icons/hicolor/48x48/apps/orvel-server.png \
    usr/lib/systemd/system/orvel-server.service \
    usr/share/man/man1/orvel-server.1 \
    usr/share/doc/orvel-server/writing-apps.md; do
  [[ -f $root/$file ]] || fail "missing $file"
done
[[ -x $root/usr/bin/orvel-server ]] || fail "orvel-server is not executable"

echo "== hello app with find_package(Orvel)"
example=$source/docs/examples/hello
cmake -S "$example" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$root/usr" \
  >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "configuring the example failed"; }
cmake --build "$work/cmake-build" >>"$work/cmake.log" 2>&1 ||
  { cat "$work/cmake.log"; fail "building the example failed"; }
for file in hello.qrl hello.dll; do
  [[ -f $work/cmake-build/$file ]] || fail "find_package build made no $file"
done
# The header must come from the unpacked tree, not from the source tree.
grep -rqF -- "-I$root/usr/include" "$work/cmake-build/CMakeFiles" ||
  fail "the example was not compiled against $root/usr/include"

echo "== hello app with pkg-config"
export PKG_CONFIG_PATH=$root/usr/share/pkgconfig
cflags=$(pkg-config --cflags orvel)
mkdir "$work/pc-build"
# shellcheck disable=SC2086  # the flags are separate words
"${CC:-cc}" $cflags -shared -o "$work/pc-build/hello.qrl" "$example/hello_page.c"
# shellcheck disable=SC2086
"${CXX:-c++}" $cflags -fno-gnu-unique -shared -o "$work/pc-build/hello.dll" "$example/hello_request.cpp" -lodbc
for file in hello.qrl hello.dll; do
  [[ -f $work/pc-build/$file ]] || fail "pkg-config build made no $file"
done

echo "== the unpacked program serves an app folder"
apps=$work/apps
mkdir "$apps"
cp "$work/pc-build/hello.qrl" "$work/pc-build/hello.dll" "$apps/"
printf 'packaged <b>file</b>\n' >"$apps/index.htm"
# A free port: one that refuses a connection now.
port=
for _ in $(seq 20); do
  candidate=$((20000 + RANDOM % 40000))
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then
    port=$candidate
    break
  fi
done
[[ -n $port ]] || fail "no free port found"
printf '[Main]\nPort=%s\n[Database]\nConnectionString=Driver=SQLite3;Database=%s\n' \
  "$port" "$apps/main.db" >"$apps/main.ini"

(cd "$work" && exec "$root/usr/bin/orvel-server" --headless --quiet --app-folder "$apps") \
  >"$work/server.log" 2>&1 &
server_pid=$!

base=http://127.0.0.1:$port
deadline=$((SECONDS + start_seconds))
# The server renders the app pages once it listens: wait for the page.
until curl -fsS -o /dev/null "$base/hello.html" 2>/dev/null; do
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log"; fail "the server ended early"; }
  ((SECONDS < deadline)) || { cat "$work/server.log"; fail "no answer on port $port"; }
  sleep 0.1
done

[[ $(curl -fsS "$base/index.htm") == "packaged <b>file</b>" ]] || fail "index.htm came back changed"
curl -fsS "$base/hello.html" | grep -qF "<h1>Hello</h1>" || fail "hello.html was not rendered"
# {"search":"?hello","m":1}, URI-encoded twice as the page sends it.
request=%257B%2522search%2522%253A%2522%253Fhello%2522%252C%2522m%2522%253A1%257D
for visits in 1 2; do
  reply=$(curl -fsS "$base/$request")
  [[ $reply == "{\"visits\":$visits}" ]] || { cat "$work/server.log"; fail "request $visits answered: $reply"; }
done

kill -TERM "$server_pid"
status=0
wait "$server_pid" || status=$?
server_pid=
[[ $status -eq 0 ]] || { cat "$work/server.log"; fail "SIGTERM gave exit status $status"; }

echo "== without --app-folder the unpacked program serves the per-user folder"
home=$work/home
mkdir "$home"
data=$home/.local/share/orvel-server
# The first start makes the folder; its port 8917 may be taken here, so only
# what it made is looked at, and the port is changed for the second start.
(cd "$work" && HOME=$home XDG_DATA_HOME='' DISPLAY='' WAYLAND_DISPLAY='' \
  exec "$root/usr/bin/orvel-server" --headless --quiet) >"$work/user.log" 2>&1 &
server_pid=$!
deadline=$((SECONDS + start_seconds))
until [[ -f $data/www/main.ini ]]; do
  ((SECONDS < deadline)) || { cat "$work/user.log"; fail "no per-user folder was made"; }
  sleep 0.1
done
kill -TERM "$server_pid" 2>/dev/null || true
wait "$server_pid" 2>/dev/null || true
server_pid=
grep -qF "Port=8917" "$data/www/main.ini" || fail "the per-user main.ini names no port 8917"
[[ -f $data/www/index.htm ]] || fail "the per-user folder has no welcome page"
[[ ! -e $root/usr/bin/main.ini ]] || fail "main.ini was written into the bin folder"
sed -i "s/^Port=8917/Port=$port/" "$data/www/main.ini"
(cd "$work" && HOME=$home XDG_DATA_HOME='' DISPLAY='' WAYLAND_DISPLAY='' \
  exec "$root/usr/bin/orvel-server" --headless --quiet) >"$work/user.log" 2>&1 &
server_pid=$!
deadline=$((SECONDS + start_seconds))
until curl -fsS -o /dev/null "$base/" 2>/dev/null; do
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/user.log"; fail "the server ended early"; }
  ((SECONDS < deadline)) || { cat "$work/user.log"; fail "no answer on port $port"; }
  sleep 0.1
done
curl -fsS "$base/" | grep -qF "Orvel Server is running" || fail "the welcome page was not served"
[[ $(curl -s -o /dev/null -w '%{http_code}' "$base/orvel-server") == 404 ]] || fail "the bin folder was served"
kill -TERM "$server_pid"
status=0
wait "$server_pid" || status=$?
server_pid=
[[ $status -eq 0 ]] || { cat "$work/user.log"; fail "SIGTERM gave exit status $status"; }
echo "deb_test: all passed"

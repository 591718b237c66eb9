#!/usr/bin/env bash
# Makes the three Debian packages of a built tree with CPack, checks their
# control fields and lintian's verdict, unpacks them into a temporary root
# with `dpkg -x` (nothing is installed on the machine) and uses them from
# there:
#   - the unpacked program links no Qt library, serves an app folder with a
#     SQLite database headless and stops with status 0 on SIGTERM, serves
#     the per-user folder when started without --app-folder, and, started as
#     the system unit starts it, seeds the unit's empty folder;
#   - the desktop entry passes desktop-file-validate without a remark;
#   - the hello app shipped in orvel-server-dev builds against the unpacked
#     files with find_package(Orvel) and with pkg-config;
#   - the unpacked program finds the unpacked window module beside itself
#     (relative to its own place) and opens the window on Qt's offscreen
#     platform.
#   deb_test.sh BUILD_DIR SOURCE_DIR
# The compilers are $CC and $CXX (cc and c++ when unset). lintian must be
# installed (scripts/setup does); without it the lintian step is skipped,
# except under CI, where that fails.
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

# Whether the comma-separated list $1 names the package $2 (with or without
# a version).
lists() {
  local items item
  IFS=',' read -ra items <<<"$1"
  for item in "${items[@]}"; do
    item=${item# }
    [[ ${item%% *} == "$2" ]] && return 0
  done
  return 1
}

echo "== packages"
(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
declare -A deb=()
for package in orvel-server orvel-server-window orvel-server-dev; do
  files=("$work"/out/"${package}"_*.deb)
  [[ ${#files[@]} -eq 1 && -f ${files[0]} ]] || fail "expected one $package package in $work/out"
  deb[$package]=${files[0]}
done
[[ $(find "$work/out" -maxdepth 1 -name '*.deb' | wc -l) -eq 3 ]] || fail "expected three packages: $(ls "$work/out")"
field() { dpkg-deb -f "${deb[$1]}" "$2"; }

version=$(field orvel-server Version)
for package in orvel-server-window orvel-server-dev; do
  [[ $(field "$package" Version) == "$version" ]] || fail "$package is not of version $version"
done
[[ $(field orvel-server-dev Architecture) == all ]] || fail "orvel-server-dev is not Architecture: all"
[[ $(field orvel-server Section) == web && $(field orvel-server-dev Section) == libdevel ]] ||
  fail "sections: $(field orvel-server Section), $(field orvel-server-dev Section)"

server_depends=$(field orvel-server Depends)
for package in libc6 libstdc++6 libodbc2 media-types; do
  lists "$server_depends" "$package" || fail "orvel-server's Depends lacks $package: $server_depends"
done
[[ $server_depends != *qt* ]] || fail "orvel-server depends on Qt: $server_depends"
server_recommends=$(field orvel-server Recommends)
for package in libsqliteodbc odbc-mdbtools; do
  lists "$server_recommends" "$package" || fail "orvel-server's Recommends lacks $package: $server_recommends"
done
window_depends=$(field orvel-server-window Depends)
[[ ", $window_depends," == *", orvel-server (= $version),"* ]] ||
  fail "orvel-server-window does not depend on orvel-server (= $version): $window_depends"
for package in libqt6core6 libqt6gui6 libqt6widgets6; do
  lists "$window_depends" "$package" || fail "orvel-server-window's Depends lacks $package: $window_depends"
done
# The window speaks English by default: the CJK font is only suggested.
lists "$(field orvel-server-window Suggests)" fonts-noto-cjk ||
  fail "orvel-server-window does not suggest fonts-noto-cjk: $(field orvel-server-window Suggests)"
! lists "$(field orvel-server-window Recommends)" fonts-noto-cjk ||
  fail "orvel-server-window recommends fonts-noto-cjk"
dpkg-deb --ctrl-tarfile "${deb[orvel-server]}" | tar -xOf - ./conffiles | grep -qx /etc/default/orvel-server ||
  fail "/etc/default/orvel-server is not a conffile"
for package in orvel-server-window orvel-server-dev; do
  ! dpkg-deb --ctrl-tarfile "${deb[$package]}" | tar -tf - | grep -qE 'post|pre' ||
    fail "$package has maintainer scripts"
done

echo "== lintian"
if command -v lintian >/dev/null; then
  # Errors and warnings fail; what a package accepts is in its overrides
  # (packaging/lintian/), each with its reason.
  lintian --fail-on error,warning \
    "${deb[orvel-server]}" "${deb[orvel-server-window]}" "${deb[orvel-server-dev]}" >"$work/lintian.log" 2>&1 ||
    { cat "$work/lintian.log"; fail "lintian found errors or warnings"; }
  cat "$work/lintian.log"
elif [[ -n ${CI:-} ]]; then
  fail "lintian is not installed (scripts/setup installs it)"
else
  echo "lintian is not installed: skipped"
fi

root=$work/root
for package in orvel-server orvel-server-window orvel-server-dev; do
  dpkg -x "${deb[$package]}" "$root"
done
module=$(find "$root/usr/lib" -name orvel-server-window.so)
[[ -n $module ]] || fail "no orvel-server-window.so in the packages"
for file in \
    usr/bin/orvel-server \
    usr/share/man/man1/orvel-server.1.gz \
    usr/lib/systemd/system/orvel-server.service \
    usr/lib/systemd/system/orvel-server@.service \
    etc/default/orvel-server \
    usr/share/doc/orvel-server/copyright \
    usr/share/doc/orvel-server/changelog.Debian.gz \
    usr/share/doc/orvel-server/deploy.md \
    usr/share/applications/orvel-server.desktop \
    usr/share/icons/hicolor/48x48/apps/orvel-server.png \
    usr/share/doc/orvel-server-window/copyright \
    usr/include/orvel/plugin.h \
    usr/lib/cmake/Orvel/OrvelConfig.cmake \
    usr/lib/cmake/Orvel/OrvelConfigVersion.cmake \
    usr/lib/cmake/Orvel/OrvelApp.cmake \
    usr/share/pkgconfig/orvel.pc \
    usr/share/doc/orvel-server-dev/copyright \
    usr/share/doc/orvel-server-dev/writing-apps.md \
    usr/share/doc/orvel-server-dev/examples/hello/CMakeLists.txt; do
  [[ -f $root/$file ]] || fail "missing $file"
done
[[ -x $root/usr/bin/orvel-server ]] || fail "orvel-server is not executable"
grep -q '^#ORVEL_APP_FOLDER=' "$root/etc/default/orvel-server" ||
  fail "/etc/default/orvel-server does not document ORVEL_APP_FOLDER"

echo "== desktop-file-validate"
if command -v desktop-file-validate >/dev/null; then
  # Hints count too: a desktop entry in two main categories shows twice in
  # some menus.
  remarks=$(desktop-file-validate "$root/usr/share/applications/orvel-server.desktop" 2>&1) ||
    { echo "$remarks"; fail "the desktop entry does not validate"; }
  [[ -z $remarks ]] || { echo "$remarks"; fail "desktop-file-validate has remarks on the desktop entry"; }
elif [[ -n ${CI:-} ]]; then
  fail "desktop-file-validate is not installed (scripts/setup installs it)"
else
  echo "desktop-file-validate is not installed: skipped"
fi

echo "== the installed documents name only files that are shipped"
# The man page names the private folder where the window module lies.
man_page=$(gzip -dc "$root/usr/share/man/man1/orvel-server.1.gz" | sed 's/\\-/-/g')
private=${module#"$root"}
[[ $man_page == *"${private%/*}/"* ]] || fail "the man page does not name the private folder ${private%/*}/"
# A path of the source tree (tests/..., examples/...) means nothing to a
# reader of the installed guide; the app writers' guide names the examples
# it ships, and the source tree's as such, but no test.
! grep -nE '(^|[ `(])(tests|examples|bench|fuzz|scripts)/' "$root/usr/share/doc/orvel-server/deploy.md" ||
  fail "deploy.md names files of the source tree that the package does not ship"
! grep -nE '(^|[ `(])tests/' "$root/usr/share/doc/orvel-server-dev/writing-apps.md" ||
  fail "writing-apps.md names tests of the source tree"

echo "== the unpacked program links no Qt and no ODBC library; its plug-in host links ODBC"
libraries=$(ldd "$root/usr/bin/orvel-server")
! grep -i qt <<<"$libraries" || fail "the unpacked program links Qt"
! grep -i odbc <<<"$libraries" || fail "the unpacked program links ODBC"
host=$(find "$root/usr/lib" -name orvel-plugin-host)
[[ -n $host && -x $host && $host == "$(dirname "$module")/orvel-plugin-host" ]] ||
  fail "no orvel-plugin-host beside the window module: ${host:-none}"
host_libraries=$(ldd "$host")
[[ $host_libraries == *libodbc* ]] || fail "ldd shows no ODBC library for the plug-in host: $host_libraries"
! grep -i qt <<<"$host_libraries" || fail "the plug-in host links Qt"

echo "== hello app of orvel-server-dev with find_package(Orvel)"
example=$root/usr/share/doc/orvel-server-dev/examples/hello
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

echo "== hello app of orvel-server-dev with pkg-config"
export PKG_CONFIG_PATH=$root/usr/share/pkgconfig
# As installed, the header folder is /usr/include, written plainly.
[[ $(pkg-config --variable=includedir orvel) == /usr/include ]] ||
  fail "pkg-config names the header folder $(pkg-config --variable=includedir orvel)"
# The unpacked copy is used as a system root.
export PKG_CONFIG_SYSROOT_DIR=$root
cflags=$(pkg-config --cflags orvel)
[[ $cflags == *"-I$root/usr/include "* ]] || fail "pkg-config's flags in the unpacked root: $cflags"
mkdir "$work/pc-build"
# shellcheck disable=SC2086  # the flags are separate words
"${CC:-cc}" $cflags -shared -o "$work/pc-build/hello.qrl" "$example/hello_page.c"
# shellcheck disable=SC2086
"${CXX:-c++}" $cflags -fno-gnu-unique -shared -o "$work/pc-build/hello.dll" "$example/hello_request.cpp" -lodbc
for file in hello.qrl hello.dll; do
  [[ -f $work/pc-build/$file ]] || fail "pkg-config build made no $file"
done
unset PKG_CONFIG_SYSROOT_DIR

echo "== the unpacked program serves an app folder headless"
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
base=http://127.0.0.1:$port

# Waits until $2 answers while the server lives; $1 is its log.
wait_for() {
  local log=$1 url=$2 deadline=$((SECONDS + start_seconds))
  until curl -fsS -o /dev/null "$url" 2>/dev/null; do
    kill -0 "$server_pid" 2>/dev/null || { cat "$log"; fail "the server ended early"; }
    ((SECONDS < deadline)) || { cat "$log"; fail "no answer from $url"; }
    sleep 0.1
  done
}
# Ends the server with SIGTERM; it must exit with status 0. $1 is its log.
stop_server() {
  kill -TERM "$server_pid"
  local status=0
  wait "$server_pid" || status=$?
  server_pid=
  [[ $status -eq 0 ]] || { cat "$1"; fail "SIGTERM gave exit status $status"; }
}

(cd "$work" && exec "$root/usr/bin/orvel-server" --headless --quiet --app-folder "$apps") \
  >"$work/server.log" 2>&1 &
server_pid=$!
# The server renders the app pages once it listens: wait for the page.
wait_for "$work/server.log" "$base/hello.html"
[[ $(curl -fsS "$base/index.htm") == "packaged <b>file</b>" ]] || fail "index.htm came back changed"
curl -fsS "$base/hello.html" | grep -qF "<h1>Hello</h1>" || fail "hello.html was not rendered"
# {"search":"?hello","m":1}, URI-encoded twice as the page sends it.
request=%257B%2522search%2522%253A%2522%253Fhello%2522%252C%2522m%2522%253A1%257D
for visits in 1 2; do
  reply=$(curl -fsS "$base/$request")
  [[ $reply == "{\"visits\":$visits}" ]] || { cat "$work/server.log"; fail "request $visits answered: $reply"; }
done
grep -qF '/libQt' "/proc/$server_pid/maps" && fail "the headless program loaded Qt"
stop_server "$work/server.log"

echo "== the unpacked program opens its window from the unpacked module"
# Qt's offscreen platform needs no display server; a DISPLAY is named so that
# the program wants a window at all.
(cd "$work" && DISPLAY=:0 WAYLAND_DISPLAY='' QT_QPA_PLATFORM=offscreen \
  LSAN_OPTIONS="suppressions=$source/tests/window/lsan.supp" \
  exec "$root/usr/bin/orvel-server" --app-folder "$apps") >"$work/window.log" 2>"$work/window.err" &
server_pid=$!
wait_for "$work/window.err" "$base/index.htm"
reply=$(curl -fsS "$base/$request")
[[ $reply == '{"visits":3}' ]] || { cat "$work/window.err"; fail "the window's service answered: $reply"; }
grep -qF "$module" "/proc/$server_pid/maps" || fail "the program did not load $module"
stop_server "$work/window.err"
# Qt's own notes are marked "Qt:"; the program itself says nothing.
! (grep -F 'orvel-server:' "$work/window.err" | grep -vF 'orvel-server: Qt: ') ||
  fail "the program said the above instead of opening its window"
[[ ! -s $work/window.log ]] || { cat "$work/window.log"; fail "the window printed the headless start line"; }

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
grep -qx $'Address=localhost\r' "$data/www/main.ini" || fail "the per-user main.ini does not listen on localhost"
[[ -f $data/www/index.htm ]] || fail "the per-user folder has no welcome page"
[[ ! -e $root/usr/bin/main.ini ]] || fail "main.ini was written into the bin folder"
sed -i "s/^Port=8917/Port=$port/" "$data/www/main.ini"
(cd "$work" && HOME=$home XDG_DATA_HOME='' DISPLAY='' WAYLAND_DISPLAY='' \
  exec "$root/usr/bin/orvel-server" --headless --quiet) >"$work/user.log" 2>&1 &
server_pid=$!
wait_for "$work/user.log" "$base/"
curl -fsS "$base/" | grep -qF "Orvel Server is running" || fail "the welcome page was not served"
[[ $(curl -s -o /dev/null -w '%{http_code}' "$base/orvel-server") == 404 ]] || fail "the bin folder was served"
stop_server "$work/user.log"

echo "== the system unit's empty folder is seeded on the first start"
unit=$root/usr/lib/systemd/system/orvel-server.service
# The folders as systemd makes them: WorkingDirectory= and StateDirectory=.
state=$work/var/lib/orvel-server
mkdir -p "$state/www"
[[ $(sed -n 's/^Environment=ORVEL_APP_FOLDER=//p' "$unit") == /var/lib/orvel-server/www &&
   $(sed -n 's/^WorkingDirectory=//p' "$unit") == /var/lib/orvel-server ]] ||
  fail "the unit serves another folder than the one this test stands in for"
# The unit's own command line, with the folder this test stands in for.
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
read -ra words <<<"${exec_start//'${ORVEL_APP_FOLDER}'/$state/www}"
[[ ${words[0]} == orvel-server ]] || fail "the unit runs ${words[0]}"
grep -q '^ExecStart=.* --seed ' "$root/usr/lib/systemd/system/orvel-server@.service" ||
  fail "the template unit does not seed its instances' folders"
start_unit() {
  (cd "$state" && DISPLAY='' WAYLAND_DISPLAY='' exec "$root/usr/bin/orvel-server" "${words[@]:1}") \
    >"$work/unit.log" 2>&1 &
  server_pid=$!
}
# Port 8917 may be taken here: what the first start made is looked at, then
# the port is changed for a second start that serves.
start_unit
deadline=$((SECONDS + start_seconds))
until [[ -f $state/www/main.ini && -f $state/www/index.htm ]]; do
  ((SECONDS < deadline)) || { cat "$work/unit.log"; fail "the unit's folder was not seeded"; }
  sleep 0.1
done
kill -TERM "$server_pid" 2>/dev/null || true
wait "$server_pid" 2>/dev/null || true
server_pid=
grep -qxF $'Port=8917\r' "$state/www/main.ini" || fail "the seeded main.ini names no port 8917"
grep -qxF $'ConnectionString=Driver=SQLite3;Database='"$state"$'/main.db\r' "$state/www/main.ini" ||
  { cat "$state/www/main.ini"; fail "the seeded main.ini names no SQLite database beside the folder"; }
grep -qF "empty app folder $state/www/" "$work/unit.log" || { cat "$work/unit.log"; fail "the seeding was not said"; }
sed -i "s/^Port=8917/Port=$port/" "$state/www/main.ini"
printf 'mine\n' >"$state/www/index.htm"
start_unit
wait_for "$work/unit.log" "$base/"
[[ $(curl -fsS "$base/") == mine ]] || fail "a second start seeded the folder again"
[[ -f $state/main.db ]] || fail "the database was not opened beside the folder"
grep -qF "database open (driver SQLite3, file $state/main.db)" "$work/unit.log" ||
  { cat "$work/unit.log"; fail "the start line does not say the database is open"; }
stop_server "$work/unit.log"
echo "deb_test: all passed"

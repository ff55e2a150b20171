#!/usr/bin/env bash
# The library as an outside user gets it: installed with `cmake --install`, or
# from the Debian packages, and used from only the installed files.
#
#   package_test.sh install   BUILD PREFIX   cmake --install into a fresh PREFIX
#   package_test.sh headers   PREFIX         each header compiles alone, their inline code
#                                            links; private ones absent
#   package_test.sh cmake     PREFIX WORK    examples/ as its own CMake project, and its
#                                            minimal agent run against the installed servers
#   package_test.sh pkgconfig PREFIX WORK    one-file programs through pkg-config: version and
#                                            cache folder checks, the minimal agent run
#   package_test.sh deb       BUILD WORK     the .deb files, unpacked into a scratch root,
#                                            then cmake and pkgconfig against it
# Exits non-zero, after saying why, on the first failure.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
jobs=${PACKAGE_TEST_JOBS:-4}
fail() { echo "package_test: $*" >&2; exit 1; }

cmd_install() { # BUILD PREFIX
  local build=$1 prefix=$2
  rm -rf "$prefix"
  cmake --install "$build" --prefix "$prefix" >/dev/null
}

# The headers that say they are not for agents. The servers' own records live
# with the servers, outside the library's folders.
private_headers=(
  platform/wire/RecordText.h jobclient/SessionRecord.h registration/JobManagerRegistrationPrivate.h
  platform/net/OxSessionServer.h jobclient/LogTag.h platform/EvMessageIds.h)

cmd_headers() { # PREFIX
  local prefix inc
  prefix=$(cd "$1" && pwd)
  inc=$prefix/include
  [[ -f $inc/oxjob/oxjob.h && -f $inc/oxjob/version.h ]] || fail "no umbrella or version header in $inc/oxjob"
  local h
  for h in "${private_headers[@]}"; do
    [[ ! -e $inc/oxjob/$h ]] || fail "private header installed: $h"
  done
  # With nothing but -I<prefix>/include, as a user of any library would.
  local bad
  bad=$(cd "$inc" && find oxjob -name '*.h' | sort | xargs -P "$jobs" -I{} sh -c \
    'printf "#include <{}>\n#include <{}>\n" | ${CXX:-c++} -std=c++17 -Wall -Wextra -Werror \
       -fsyntax-only -x c++ -I"$1" - >/dev/null 2>&1 || echo {}' _ "$inc")
  [[ -z $bad ]] || fail "headers that do not compile on their own: $bad"
  # Every inline function of the headers emitted and linked against the
  # installed library: one that calls a symbol the library keeps hidden
  # would fail the link of the agent that uses it.
  local work; work=$(mktemp -d)
  printf '#include <oxjob/oxjob.h>\nint main() { return 0; }\n' >"$work/all.cpp"
  ${CXX:-c++} -std=c++17 -fkeep-inline-functions -I"$inc" "$work/all.cpp" -L"$prefix/lib" -loxjob \
    -o "$work/all" 2>"$work/link.log" || { cat "$work/link.log" >&2; rm -rf "$work"; fail "inline code of the headers does not link"; }
  rm -rf "$work"
}

# The guide's set-up of a development instance with the installed servers.
start_servers() { # BIN INSTANCE
  local bin=$1 instance=$2
  export OX_INSTANCE_DIR=$instance
  mkdir -p "$instance/log"
  printf '[Base]\nsIpcPrefix = pkgtest%s_\n' "$$" >"$instance/registry.ini"
  "$bin/oxoxd" --port 0 >"$instance/oxd.out" 2>&1 &
  server_pids+=($!)
  "$bin/oxjobmanager" serve --port 0 >"$instance/jm.out" 2>&1 &
  server_pids+=($!)
  local n
  for n in $(seq 100); do
    grep -q 'listening on' "$instance/oxd.out" && grep -q 'listening on' "$instance/jm.out" && break
    sleep 0.1
  done
  oxd_port=$(sed -n 's/.*listening on [^:]*:\([0-9]*\).*/\1/p' "$instance/oxd.out" | head -1)
  jm_port=$(sed -n 's/.*listening on [^:]*:\([0-9]*\).*/\1/p' "$instance/jm.out" | head -1)
  [[ -n $oxd_port && -n $jm_port ]] || fail "the installed servers did not start: $(cat "$instance"/*.out)"
  cat >"$instance/registry.ini" <<EOF
[Base]
sPhysicalMachineName = 127.0.0.1
sClientName = client1
sHubmasterClientName = hubmaster1
nOxdPort = $oxd_port
sIpcPrefix = pkgtest$$_
[CommClient]
sHubmasterHostName = 127.0.0.1*hubmaster1*$jm_port*$((jm_port + 2))
EOF
}
server_pids=()
stop_servers() {
  local pid
  for pid in "${server_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${server_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  server_pids=()
}
trap stop_servers EXIT

cmd_cmake() { # PREFIX WORK
  local prefix=$1 work=$2
  rm -rf "$work" && mkdir -p "$work"
  cmake -S "$source_dir/examples" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_BUILD_TYPE=Release >"$work/configure.log" 2>&1 || fail "configure: $(tail -20 "$work/configure.log")"
  cmake --build "$work/build" -j "$jobs" >"$work/build.log" 2>&1 || fail "build: $(tail -30 "$work/build.log")"
  local agent=$work/build/minimal_agent
  [[ -x $agent ]] || fail "no minimal_agent in $work/build"
  # Linked against the installed library, not the build tree's.
  # Read whole first: grep -q stops at its match, and under pipefail the
  # writer's broken pipe would fail the check it just passed.
  local libs
  libs=$(ldd "$agent")
  grep -q "$prefix/lib/liboxjob.so" <<<"$libs" || fail "minimal_agent does not load $prefix's library: $libs"

  run_against_servers "$agent" "$prefix" "$work"
}

# A job for the minimal agent, run against the installed servers as the
# guide sets them up: it ends as a success with its restart string.
run_against_servers() { # AGENT PREFIX WORK
  local agent=$1 prefix=$2 work=$3
  start_servers "$prefix/bin" "$work/instance"
  local jm=("$prefix/bin/oxjobmanager")
  local _ job _ token
  read -r _ job _ token < <("${jm[@]}" create --client client1)
  [[ -n $token ]] || fail "no job created"
  "$agent" -j "$job" -jt "$token" -cn client1 -items 7 >"$work/agent.out" 2>&1 ||
    fail "$agent failed: $(cat "$work/agent.out")"
  grep -q '^ClientName=client1$' "$work/agent.out" || fail "no ClientName line: $(cat "$work/agent.out")"
  [[ $("${jm[@]}" show "$job" --field status) == success ]] || fail "job $job: $("${jm[@]}" show "$job")"
  [[ $("${jm[@]}" show "$job" --field restart) == done=7 ]] || fail "job $job: $("${jm[@]}" show "$job")"
  stop_servers
}

cmd_pkgconfig() { # PREFIX WORK
  local prefix=$1 work=$2 libdir
  rm -rf "$work" && mkdir -p "$work/instance"
  export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
  [[ $(pkg-config --modversion oxjob) == "$(sed -n 's/^#define OXJOB_VERSION_STRING "\(.*\)"/\1/p' "$prefix/include/oxjob/version.h")" ]] ||
    fail "pkg-config version differs from the header's"
  libdir=$(pkg-config --variable=libdir oxjob)
  # shellcheck disable=SC2046
  ${CXX:-c++} -std=c++17 -Wall -Wextra -Werror "$here/pkgconfig_program.cpp" \
    $(pkg-config --cflags --libs oxjob) -Wl,-rpath,"$libdir" -o "$work/program" 2>"$work/build.log" ||
    fail "pkg-config build: $(cat "$work/build.log")"
  # An instance without a lib/ folder: the installed cache library's folder is used.
  OX_INSTANCE_DIR=$work/instance "$work/program" "$(cd "$libdir" && pwd)/oxjob" ||
    fail "the pkg-config program's checks failed"
  # The minimal agent is one file too: built the same way, it runs a job.
  # shellcheck disable=SC2046
  ${CXX:-c++} -std=c++17 -Wall -Wextra -Werror "$source_dir/examples/minimal_agent.cpp" \
    $(pkg-config --cflags --libs oxjob) -Wl,-rpath,"$libdir" -o "$work/minimal_agent" 2>"$work/build.log" ||
    fail "pkg-config build of the minimal agent: $(cat "$work/build.log")"
  run_against_servers "$work/minimal_agent" "$prefix" "$work"
}

cmd_deb() { # BUILD WORK
  local build=$1 work=$2
  rm -rf "$work" && mkdir -p "$work/root"
  (cd "$build" && cpack -G DEB -B "$work/debs" >"$work/cpack.log" 2>&1) || fail "cpack: $(tail -20 "$work/cpack.log")"
  local debs=("$work"/debs/*.deb) deb dep
  ((${#debs[@]} == 3)) || fail "expected three packages, got: ${debs[*]}"
  for deb in "${debs[@]}"; do
    dpkg-deb -x "$deb" "$work/root"
    local name; name=$(dpkg-deb -f "$deb" Package)
    [[ -f $work/root/usr/share/doc/$name/copyright ]] || fail "$name has no copyright file"
    # Every dependency it names is a package this machine knows.
    for dep in $(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/(.*)//; s/ //g'); do
      [[ $dep == liboxjob* ]] && continue
      dpkg-query -W "$dep" >/dev/null 2>&1 || fail "$name depends on unknown package $dep"
    done
  done
  cmd_headers "$work/root/usr"
  cmd_cmake "$work/root/usr" "$work/cmake"
  cmd_pkgconfig "$work/root/usr" "$work/pkgconfig"
}

mode=${1:-}
shift || true
case "$mode" in
  install | headers | cmake | pkgconfig | deb) "cmd_$mode" "$@" ;;
  *) sed -n '2,12p' "$0" >&2; exit 2 ;;
esac

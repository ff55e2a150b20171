#!/usr/bin/env bash
# A whole backup installation on one machine, on loopback: OXD and the Job
# Manager as programs, three backup agents sharing two streams, a stop and a
# resume through the control path, an agent killed outright whose job ends
# with the reason and whose stream goes to the next job, a restore checked
# against the original, an agent riding through a Job Manager restart, a
# laptop client that keeps its job in the local cache, a client without OXD
# whose job shows why it is pending, and the final job table. Every check
# prints "ok" or "FAILED"; the script exits 0 only when all of them passed.
#
#   scripts/demo.sh [BUILD_DIR] [--no-live] [--keep]
#
#   --no-live  no redrawn live view (the progress is printed as plain lines)
#   --keep     keep the instance folder for a look afterwards
set -uo pipefail

build=build
live=1
keep=0
for arg in "$@"; do
  case "$arg" in
    --no-live) live=0 ;;
    --keep) keep=1 ;;
    -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "demo: unknown option $arg" >&2; exit 2 ;;
    *) build=$arg ;;
  esac
done
build=$(cd "$build" 2>/dev/null && pwd) || { echo "demo: no build folder $build (run make build)" >&2; exit 2; }
jm_prog=$build/peers/oxjobmanager
oxd_prog=$build/peers/oxoxd
backup_agent=$build/examples/backup_agent
restore_agent=$build/examples/restore_agent
for p in "$jm_prog" "$oxd_prog" "$backup_agent"; do
  [[ -x $p ]] || { echo "demo: $p is not built (run make build)" >&2; exit 2; }
done
[[ -t 1 ]] || live=0

failures=0
checks=0
pids=()          # every process the demo started, for the clean-up and the IPC check
ended_pids=()    # processes ended and reaped on the way, for the IPC check only
instance=$(mktemp -d "${TMPDIR:-/tmp}/oxdemo.XXXXXX")
prefix="oxdemo$$_"

# While the live view redraws the terminal, what the script says waits in a
# file and is printed once the view has ended.
held=""
out() { if [[ -n $held ]]; then printf "$@" >>"$held"; else printf "$@"; fi; }
step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
say() { out '   %s\n' "$*"; }
ok() { checks=$((checks + 1)); out '   ok      %s\n' "$*"; }
bad() { checks=$((checks + 1)); failures=$((failures + 1)); out '   FAILED  %s\n' "$*"; }
# A process the demo started that has not been reaped. A number that was
# waited for may already belong to another program (process ids wrap around
# quickly on a busy machine), so only a child of this script that is not a
# zombie counts.
ours() { [[ -r /proc/$1/stat ]] && awk -v me=$$ '{exit !($4 == me && $3 != "Z")}' "/proc/$1/stat" 2>/dev/null; }
check() { # check "what" command...
  local what=$1; shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}
jm() { "$jm_prog" "$@" --instance "$instance"; }
field() { jm show "$1" --field "$2" 2>/dev/null; }

cleanup() {
  local pid
  for pid in "${pids[@]}"; do ours "$pid" && kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  if ((keep)); then echo "demo: instance kept in $instance"; else rm -rf "$instance"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits until "$@" succeeds, up to $wait_for seconds (default 20).
wait_until() {
  local deadline=$((SECONDS + ${wait_for:-20}))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

# Starts a peer program and reads the port it printed.
start_peer() { # start_peer VAR name program args...
  local var=$1 name=$2; shift 2
  "$@" >"$instance/$name.out" 2>&1 &
  pids+=($!)
  local port=""
  wait_for=10 wait_until grep -q "listening on" "$instance/$name.out" || return 1
  port=$(sed -n 's/.*listening on [^:]*:\([0-9]*\).*/\1/p' "$instance/$name.out" | head -1)
  printf -v "$var" '%s' "$port"
  say "$name runs as process ${pids[-1]} on 127.0.0.1:$port"
}

write_settings() {
  cat >"$instance/registry.ini.tmp" <<EOF
[Base]
sPhysicalMachineName = 127.0.0.1
sClientName = client1
sHubmasterClientName = hubmaster1
nOxdPort = ${oxd_port:-1}
sLogFolder = $instance/log
nDebugLevel = 1
sIpcPrefix = $prefix
nOxdAgentCheckIntervalMs = 250

[CommClient]
sHubmasterHostName = 127.0.0.1*hubmaster1*${jm_port:-1}*$((${jm_port:-1} + 2))
sHubmasterClientName = hubmaster1
EOF
  mv "$instance/registry.ini.tmp" "$instance/registry.ini"
}

# A sample tree: folders of text and binary files of mixed sizes.
make_tree() { # make_tree DIR FILES
  python3 - "$1" "$2" <<'EOF'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(root)
words = b"backup restore stream phase job token archive volume media agent ".split()
for i in range(count):
    folder = os.path.join(root, "dir%02d" % (i % 7), "sub%d" % (i % 3))
    os.makedirs(folder, exist_ok=True)
    size = rng.choice([0, 17, 900, 4096, 30000, 120000, 700000])
    if i % 3:
        data = b" ".join(rng.choice(words) for _ in range(size // 6 + 1))[:size]
    else:
        data = rng.randbytes(size)
    with open(os.path.join(folder, "file%03d.%s" % (i, "txt" if i % 3 else "bin")), "wb") as f:
        f.write(data)
EOF
}

agent_started() { # the agent of job $1 has reported something
  local s; s=$(field "$1" state); [[ -n $s && $s != starting ]]
}
job_state_is() { [[ $(field "$1" state) == "$2" ]]; }
job_status_is() { [[ $(field "$1" status) == "$2" ]]; }
job_ended() { [[ $(field "$1" running) == 0 ]]; }
files_done_at_least() { local f; f=$(field "$1" files); [[ -n $f && ${f%% *} -ge $2 ]]; }
holds_stream() { [[ -n $(field "$1" held) ]]; }

run_backup() { # run_backup JOB TOKEN SOURCE LOG [agent args...]
  local job=$1 token=$2 src=$3 log=$4; shift 4
  "$backup_agent" -j "$job" -jt "$token" -cn client1 -src "$src" -media "$instance/media" "$@" \
    >"$log" 2>&1 &
  pids+=($!)
  last_pid=$!
}

# A second client machine whose OXD is not running: its agent cannot register,
# and the Job Manager hears why. The library tries OXD once more before it
# gives up, 30 seconds later unless the client's settings say otherwise (this
# client waits 5 s); the scene is started first and runs beside all the
# others, and step 8 collects what it left.
start_offline_client() {
  client2=$instance/client2
  mkdir -p "$client2/log"
  sed -e 's/^sClientName = .*/sClientName = client2/' -e 's/^nOxdPort = .*/nOxdPort = 1\nnOxdReattachDelayMs = 5000/' \
    -e "s/^sIpcPrefix = .*/sIpcPrefix = ${prefix}c2_/" -e "s#^sLogFolder = .*#sLogFolder = $client2/log#" \
    "$instance/registry.ini" >"$client2/registry.ini"
  read -r _ ejob _ etoken < <(jm create --client client2 --type 4)
  OX_INSTANCE_DIR=$client2 "$backup_agent" -j "$ejob" -jt "$etoken" -cn client2 -src "$instance/data/a" \
    -media "$instance/media" >"$instance/agent-e.log" 2>&1 &
  pids+=($!)
  pid_e=$!
  say "job $ejob for client2, whose OXD is down, started as process $pid_e"
}

# ---------------------------------------------------------------------------
step "1. A fresh installation: instance folder, OXD, Job Manager, sample files"
export OX_INSTANCE_DIR=$instance
mkdir -p "$instance/log" "$instance/media" "$instance/data"
write_settings
say "instance folder $instance (IPC names start with $prefix)"
start_peer oxd_port OXD "$oxd_prog" --instance "$instance" --port 0 || { bad "OXD started"; exit 1; }
start_peer jm_port JobManager "$jm_prog" serve --instance "$instance" --port 0 \
  || { bad "Job Manager started"; exit 1; }
write_settings
check "both peers answer" jm list >/dev/null
mkdir -p "$instance/data/a"  # the offline client's agent gives up before it reads it
start_offline_client
for t in a b c; do make_tree "$instance/data/$t" 60; done
say "sample trees: $(find "$instance/data" -type f | wc -l) files, $(du -sh "$instance/data" | cut -f1)"

# ---------------------------------------------------------------------------
step "2. Three backup jobs on two streams"
declare -A job token
for t in a b c; do
  read -r _ job[$t] _ token[$t] < <(jm create --client client1 --type 4)
  say "created job ${job[$t]} for client1 (token given to the agent only)"
done
if [[ -z ${job[c]:-} ]]; then bad "three jobs created"; exit 1; fi
# The first two are paced so that they are still running while the third asks.
run_backup "${job[a]}" "${token[a]}" "$instance/data/a" "$instance/agent-a.log" -stream -pace 80 -every 5 -update 5
pid_a=$last_pid
run_backup "${job[b]}" "${token[b]}" "$instance/data/b" "$instance/agent-b.log" -stream -pace 80 -every 5 -update 5
pid_b=$last_pid
check "jobs ${job[a]} and ${job[b]} each hold a stream" wait_until eval 'holds_stream ${job[a]} && holds_stream ${job[b]}'
run_backup "${job[c]}" "${token[c]}" "$instance/data/c" "$instance/agent-c.log" -stream -pace 20 -every 5 -update 5
pid_c=$last_pid
say "agents run as processes $pid_a, $pid_b, $pid_c with -j, -jt, -cn"
check "job ${job[c]} waits for a stream while both are taken" wait_until job_state_is "${job[c]}" "waiting for a stream"

# ---------------------------------------------------------------------------
step "3. The live view; job ${job[a]} is stopped halfway and resumed"
if ((live)); then
  held=$instance/said.txt
  : >"$held"
  jm live "${job[a]}" "${job[b]}" "${job[c]}" --interval 300 &
else
  jm live "${job[a]}" "${job[b]}" "${job[c]}" --interval 300 --plain | sed 's/^/   | /' &
fi
live_pid=$!
pids+=($live_pid)
check "job ${job[a]} is halfway (20 files backed up)" wait_until files_done_at_least "${job[a]}" 20
stop_answer=$(jm stop "${job[a]}" --wait 10000 2>&1)
check "stop of job ${job[a]} reached its agent through OXD ($stop_answer)" test $? -eq 0
wait "$pid_a"; rc_a=$?
check "agent of job ${job[a]} ended as stopped (exit $rc_a)" test "$rc_a" -eq 3
check "job ${job[a]} is killed" wait_until job_status_is "${job[a]}" killed
check "job ${job[c]} got the stream job ${job[a]} gave back" wait_until holds_stream "${job[c]}"
restart=$(jm resume "${job[a]}")
check "job ${job[a]} kept a restart string ($restart)" test -n "$restart"
# The agent asks the Job Manager for the restart string itself (-resume).
run_backup "${job[a]}" "${token[a]}" "$instance/data/a" "$instance/agent-a2.log" -stream -every 5 -update 5 -resume
pid_a=$last_pid
for t in a b c; do
  wait_for=40 wait_until job_ended "${job[$t]}"
done
wait "$pid_a"; rc_a=$?
wait "$pid_b"; rc_b=$?
wait "$pid_c"; rc_c=$?
wait "$live_pid" 2>/dev/null
if [[ -n $held ]]; then
  cat "$held"
  held=""
fi
check "resumed agent of job ${job[a]} succeeded (exit $rc_a)" test "$rc_a" -eq 0
check "agents of jobs ${job[b]} and ${job[c]} succeeded (exit $rc_b, $rc_c)" test "$rc_b" -eq 0 -a "$rc_c" -eq 0
for t in a b c; do
  check "job ${job[$t]} ended in success" job_status_is "${job[$t]}" success
done
first_run=$(sed -n 's/.* stopped after \([0-9]*\) files.*/\1/p' "$instance/agent-a.log")
second_run=$(sed -n 's/.*: job [0-9]*: \([0-9]*\) files.*/\1/p' "$instance/agent-a2.log")
tree_files=$(find "$instance/data/a" -type f | wc -l)
check "the resumed run backed up only the rest (${first_run:-?} + ${second_run:-?} of $tree_files files)" \
  test "$((${first_run:-0} + ${second_run:-0}))" -eq "$tree_files" -a "${first_run:-0}" -gt 0
check "job ${job[a]} wrote two volumes" test "$(ls "$instance/media"/job"${job[a]}"_*.oxa | wc -l)" -eq 2

# ---------------------------------------------------------------------------
step "4. An agent killed outright; OXD notices and its stream moves on"
# Two agents take both streams and a third waits; the first is killed with
# SIGKILL, so it neither completes nor unregisters. OXD finds it gone at its
# next check (every 250 ms here) and tells the Job Manager.
for t in d e f; do
  read -r _ job[$t] _ token[$t] < <(jm create --client client1 --type 4)
done
run_backup "${job[d]}" "${token[d]}" "$instance/data/c" "$instance/agent-d.log" -stream -pace 200
pid_d=$last_pid
run_backup "${job[e]}" "${token[e]}" "$instance/data/c" "$instance/agent-e2.log" -stream -pace 60
pid_e2=$last_pid
wait_until eval 'holds_stream ${job[d]} && holds_stream ${job[e]}'
run_backup "${job[f]}" "${token[f]}" "$instance/data/c" "$instance/agent-f.log" -stream
pid_f=$last_pid
check "job ${job[f]} waits while jobs ${job[d]} and ${job[e]} hold the streams" \
  wait_until job_state_is "${job[f]}" "waiting for a stream"
# Off the shell's job list first, so the shell does not announce the kill.
disown "$pid_d"
kill -KILL "$pid_d"
say "agent of job ${job[d]} (process $pid_d) killed with SIGKILL"
check "job ${job[d]} ended with its reason" wait_until job_status_is "${job[d]}" failure
reason=$(jm show "${job[d]}" | sed -n 's/.*pending cause *0x7f000010 //p')
check "the reason names the gone agent ($reason)" test -n "$reason"
check "job ${job[f]} was granted a stream" wait_until eval '[[ $(field "${job[f]}" grants) -ge 1 ]]'
wait "$pid_e2"; rc_e=$?
wait "$pid_f"; rc_f=$?
stream_d=$(sed -n 's/.*: stream \([0-9]*\) granted.*/\1/p' "$instance/agent-d.log")
stream_f=$(sed -n 's/.*: stream \([0-9]*\) granted.*/\1/p' "$instance/agent-f.log")
check "job ${job[f]} got the stream of the killed agent (#${stream_f:-?})" \
  test -n "$stream_d" -a "$stream_d" = "$stream_f"
check "jobs ${job[e]} and ${job[f]} succeeded (exit $rc_e, $rc_f)" test "$rc_e" -eq 0 -a "$rc_f" -eq 0
# Ended and reaped: out of the clean-up's list, whose numbers the system may
# hand out again, but still asked about at the end for what they left behind.
kept=()
for p in "${pids[@]}"; do [[ $p == "$pid_d" || $p == "$pid_e2" || $p == "$pid_f" ]] || kept+=("$p"); done
pids=("${kept[@]}")
ended_pids+=("$pid_d" "$pid_e2" "$pid_f")

# ---------------------------------------------------------------------------
step "5. Restore of job ${job[a]} into a new folder"
if [[ -x $restore_agent ]]; then
  read -r _ rjob _ rtoken < <(jm create --client client1 --type 5)
  "$restore_agent" -j "$rjob" -jt "$rtoken" -cn client1 -media "$instance/media" \
    -backup "${job[a]}" -dest "$instance/restored" >"$instance/restore.log" 2>&1
  rc=$?
  check "restore job $rjob ended (exit $rc)" test "$rc" -eq 0
  check "restore job $rjob is a success at the Job Manager" job_status_is "$rjob" success
  check "restored tree equals the original" diff -r "$instance/data/a" "$instance/restored"
else
  say "left out: there is no restore agent in this build"
fi
# The same volumes read back by an archive-check agent, whose reports go
# through a reporter: every entry checked, each volume's stream ended.
archcheck_agent=$build/examples/archcheck_agent
if [[ -x $archcheck_agent ]]; then
  read -r _ cjob _ ctoken < <(jm create --client client1 --type 31)
  "$archcheck_agent" -j "$cjob" -jt "$ctoken" -media "$instance/media" -backup "${job[a]}" \
    >"$instance/archcheck.log" 2>&1
  rc=$?
  check "archive check $cjob found every entry whole (exit $rc)" test "$rc" -eq 0
  check "archive check $cjob is a success at the Job Manager" job_status_is "$cjob" success
  check "it read all $tree_files files of both volumes" \
    grep -q "checked $tree_files files in 2 volumes" "$instance/archcheck.log"
  say "$(sed -n 's/^archcheck_agent: job [0-9]*: //p' "$instance/archcheck.log")"
fi

# ---------------------------------------------------------------------------
step "6. A Job Manager restart in the middle of a job"
# With --async the agent's reports go through a reporter: the worker goes on
# while the Job Manager is away, and what must not be lost waits in an outbox.
read -r _ ajob _ atoken < <(jm create --client client1)
run_backup "$ajob" "$atoken" "$instance/data/c" "$instance/agent-async.log" \
  --async -asyncRetry 200 -pace 10 -every 10 -update 5
apid=$last_pid
wait_until files_done_at_least "$ajob" 10
kill -TERM "${pids[1]}"
wait "${pids[1]}"
say "Job Manager stopped while job $ajob backs up; started again a second later"
sleep 1
start_peer jm_port JobManager "$jm_prog" serve --instance "$instance" --port "$jm_port" \
  || { bad "Job Manager started again"; exit 1; }
# The new Job Manager takes the old one's place in the list; neither the old
# one nor the agent, once reaped, stays in it, so that the clean-up never
# signals a number the system has handed to another process since.
pids[1]=${pids[-1]}
unset 'pids[-1]'
wait "$apid"; rc=$?
kept=()
for p in "${pids[@]}"; do [[ $p == "$apid" ]] || kept+=("$p"); done
pids=("${kept[@]}")
check "job $ajob rode through the restart (exit $rc)" test "$rc" -eq 0
# Its last reports are one-way: sent before it exits, stored a moment later.
check "job $ajob is a success with every file counted" \
  wait_until eval '[[ $(field "$ajob" status) == success && $(field "$ajob" files) == "60 60"* ]]'
say "$(sed -n 's/^backup_agent: job [0-9]*: reports /reports /p' "$instance/agent-async.log")"

# ---------------------------------------------------------------------------
step "7. A laptop client without a Job Manager"
# A cloud laptop client reaches no Job Manager: the agent keeps its job in
# the local job cache, a database in the laptop's instance folder.
laptop=$instance/laptop
cache_lib=$build/lib
cached() { # cached VALUE_ID: the laptop job's value in its job cache
  python3 - "$laptop/cache/jobcache.db" "$ljob" "$1" <<'PY'
import sqlite3, sys
db = sqlite3.connect("file:%s?mode=ro" % sys.argv[1], uri=True)
row = db.execute("SELECT value FROM cache_values WHERE kind = 1 AND id = ? AND cache_id = ?",
                 (int(sys.argv[2]), int(sys.argv[3]))).fetchone()
value = "" if row is None else row[0]
print(value.decode(errors="replace").rstrip("\0") if isinstance(value, bytes) else value)
PY
}
if [[ -e $cache_lib/libVORedidoDavev.so ]]; then
  mkdir -p "$laptop/log" "$laptop/media"
  sed -e 's/^sClientName = .*/sClientName = laptop1/' -e "s/^sIpcPrefix = .*/sIpcPrefix = ${prefix}lt_/" \
    -e "s#^sLogFolder = .*#sLogFolder = $laptop/log\nbCloudLaptopClient = 1\nsCacheLibraryFolder = $cache_lib#" \
    -e 's/^sHubmasterHostName = .*/sHubmasterHostName = 127.0.0.1*hubmaster1*1*3/' \
    "$instance/registry.ini" >"$laptop/registry.ini"
  ljob=9001
  OX_INSTANCE_DIR=$laptop "$backup_agent" -j "$ljob" -jt laptop-job-token -cn laptop1 -src "$instance/data/b" \
    -media "$laptop/media" -every 10 >"$instance/agent-laptop.log" 2>&1 &
  pids+=($!)
  wait $!; rc=$?
  check "laptop job $ljob backed up a tree with no Job Manager (exit $rc)" test "$rc" -eq 0
  laptop_status=$(cached 13)
  laptop_restart=$(cached 21)
  say "job cache of job $ljob: phase status [$laptop_status], restart string [$laptop_restart]"
  check "the laptop job's completion is kept in its cache" test "$laptop_status" = 1
  check "its restart string is kept in its cache" test -n "$laptop_restart"
  check "the Job Manager never heard of job $ljob" test "$(jm show "$ljob" 2>&1 >/dev/null)" = "oxjobmanager: no job $ljob (code 2)"
  check "the laptop wrote one volume" test "$(ls "$laptop/media" | wc -l)" -eq 1
else
  say "left out: the job cache library is not built ($cache_lib)"
fi

# ---------------------------------------------------------------------------
step "8. The job table, and nothing left behind"
say "waiting for the agent on client2 to give up (it tries OXD once more after 5 s)"
wait "$pid_e"; rc=$?
check "the agent of job $ejob on client2 gave up without OXD (exit $rc)" test "$rc" -eq 2
check "job $ejob carries the reason as a pending cause" wait_until eval '[[ $(field "$ejob" events) -gt 0 ]]'
kill "${pids[0]}" 2>/dev/null
wait "${pids[0]}"; rc_oxd=$?
check "OXD ended cleanly (exit $rc_oxd)" test "$rc_oxd" -eq 0
printf '\n'
jm list | sed 's/^/   /'
printf '\n'
jm show "${job[a]}" | sed 's/^/   /'
jm show "$ejob" | sed 's/^/   /'
kill "${pids[1]}" 2>/dev/null
wait "${pids[1]}"; rc_jm=$?
check "the Job Manager ended cleanly (exit $rc_jm)" test "$rc_jm" -eq 0
alive=()
for pid in "${pids[@]}"; do ours "$pid" && alive+=("$pid"); done
check "no process of the demo is left (${alive[*]:-none})" test ${#alive[@]} -eq 0
left_sems=$(ls /dev/shm 2>/dev/null | grep -c "^sem\.$prefix")
check "no semaphore left ($left_sems)" test "$left_sems" -eq 0
pidlist=" ${pids[*]} ${ended_pids[*]} "
# Areas made by the demo's processes, all gone by now; a live process under
# one of their numbers is another program's, and so are its areas.
left_shm=$(ipcs -m -p 2>/dev/null | awk -v p="$pidlist" '$1 ~ /^[0-9]+$/ && index(p, " " $3 " ") {print $3}' |
  while read -r cpid; do kill -0 "$cpid" 2>/dev/null || echo "$cpid"; done | wc -l)
check "no shared-memory area left ($left_shm)" test "$left_shm" -eq 0

printf '\n'
if ((failures == 0)); then
  printf 'demo: all %d checks passed\n' "$checks"
  exit 0
fi
printf 'demo: %d of %d checks FAILED (logs in %s)\n' "$failures" "$checks" "$instance"
keep=1
exit 1

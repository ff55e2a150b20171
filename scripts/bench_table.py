#!/usr/bin/env python3
"""Gathers the benchmark programs' results into one table.

Usage: bench_table.py RESULTS_DIR [--markdown] [--docs FILE]

--docs FILE replaces the part of FILE between the lines "<!-- bench table -->"
and "<!-- end bench table -->" with the Markdown table and a line that says
which runs it comes from (docs/performance.md keeps its table there).

RESULTS_DIR holds, for every program bench_<name> that ran, <name>.<run>.json
(Google Benchmark's --benchmark_out of one run of the program, which
measured each of its benchmarks once in a random order) and <name>.txt (what
the runs printed). A figure compares the library with the baseline measured
in the same run of the program, so that each pair is neighbours in time and
shares the machine's mood; the table shows the median of those paired ratios
and the spread between their 10th and 90th percentile. A <name>.json of one
run with repetitions (as the stop benchmark writes) is read as runs 0, 1, ...
in repetition order. Programs that measure latency distributions themselves
print lines of the form "figure <key> <number>", which are read as they
stand.
"""

import json
import os
import re
import statistics
import sys


def percentile(values, p):
    values = sorted(values)
    if not values:
        return None
    k = (len(values) - 1) * p / 100.0
    lo, hi = int(k), min(int(k) + 1, len(values) - 1)
    return values[lo] + (values[hi] - values[lo]) * (k - lo)


class Results:
    def __init__(self, folder):
        # program -> benchmark name -> {run: (real time, CPU time), ns}
        self.runs = {}
        self.figures = {}  # "program.key" -> number
        self._figure_runs = {}  # "program.key" -> the number of each run
        self.context = None
        for entry in sorted(os.listdir(folder)):
            path = os.path.join(folder, entry)
            name, ext = os.path.splitext(entry)
            if ext == ".json":
                program, _, run = name.partition(".")
                self._read_json(program, int(run) if run.isdigit() else None, path)
            elif ext == ".txt":
                self._read_text(name, path)

    def _read_json(self, program, run, path):
        try:
            with open(path) as f:
                data = json.load(f)
        except (OSError, ValueError):
            return
        self.context = self.context or data.get("context")
        runs = self.runs.setdefault(program, {})
        for b in data.get("benchmarks", []):
            if b.get("run_type") != "iteration" or b.get("error_occurred"):
                continue
            scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
            times = runs.setdefault(b["run_name"], {})
            key = run if run is not None else b.get("repetition_index", len(times))
            times[key] = (b["real_time"] * scale, b["cpu_time"] * scale)

    def _read_text(self, program, path):
        with open(path, errors="replace") as f:
            for line in f:
                m = re.match(r"^figure\s+(\S+)\s+(-?[0-9.eE+]+)\s*$", line)
                if m:
                    # A program run once per repetition prints its figures
                    # each time: the median of its runs, not the last one.
                    key = program + "." + m.group(1)
                    values = self._figure_runs.setdefault(key, [])
                    values.append(float(m.group(2)))
                    self.figures[key] = statistics.median(values)
                    continue
                # The stop benchmark's own summary lines.
                m = re.match(r"^(stop|semaphore|tcp)\s+p50\s+([0-9.]+) us\s+p99\s+([0-9.]+) us", line)
                if m:
                    self.figures["%s.%s_p50_us" % (program, m.group(1))] = float(m.group(2))
                    self.figures["%s.%s_p99_us" % (program, m.group(1))] = float(m.group(3))

    def times(self, program, name, cpu=False):
        """{run: time in ns} of one benchmark: real time, or the CPU time of
        the thread that ran it."""
        runs = self.runs.get(program, {})
        found = runs.get(name)
        if found is None:
            for key, value in runs.items():  # allow /real_time, /iterations:N/manual_time
                if key.split("/")[0] == name:
                    found = value
                    break
        return {run: t[1 if cpu else 0] for run, t in (found or {}).items()}


# How each figure is formed. "time": library time / baseline time (lower is
# better); "rate": baseline time / library time, i.e. library rate over the
# baseline's rate (higher is better); "speedup": baseline time / library time;
# "cpu": as "time", from the CPU time of the benchmark's thread (what the
# caller spends, not what it waits for the peer). A baseline that is a list
# stands for the sum of its parts.
FIGURES = [
    ("encode + decode JMNWBkpJobUpdate111, speed-up over libtirpc", "codec",
     "BM_LibraryEncodeDecode", "BM_TirpcEncodeDecode", "speedup", ">=", 3.0),
    ("encode + decode JMNWBkpJobUpdate111 / memcpy of 560 bytes", "codec",
     "BM_LibraryEncodeDecode", "BM_RawCopy560", "time", None, None),
    ("periodic backup update rate / raw 560-byte write rate", "backup",
     "BM_Library_PeriodicCycle", "BM_Raw_Write560OnOpenSocket", "rate", ">=", 0.7),
    ("critical update (acknowledged) / raw ping-pong", "backup",
     "BM_Library_CriticalUpdate", "BM_Raw_PingPong560", "time", "<=", 1.3),
    ("critical update (acknowledged) / gRPC unary call, same payload", "grpc",
     "BM_Library_CriticalUpdate", "BM_Grpc_Unary560", "time", "<", 1.0),
    ("one-way send on an idle client / write on an open socket, client CPU", "jobclient",
     "BM_Library_UpdateJobProgress", "BM_Raw_WriteOnOpenSocket", "cpu", "<=", 1.5),
    ("one-way send on an idle client / write, to a reader that never sleeps, client CPU",
     "jobclient", "BM_Library_UpdateJobProgressToSpinningReader", "BM_Raw_WriteToSpinningReader",
     "cpu", None, None),
    ("one-way send on an idle client / write on an open socket, real time", "jobclient",
     "BM_Library_UpdateJobProgress", "BM_Raw_WriteOnOpenSocket", "time", None, None),
    ("connect-write-close per message / one-way send on an idle client", "jobclient",
     "BM_Raw_ConnectWriteClose", "BM_Library_UpdateJobProgress", "time", ">=", 5.0),
    ("isJobRunningToJM / raw ping-pong", "jobclient",
     "BM_Library_IsJobRunning", "BM_Raw_PingPong", "time", None, None),
    ("one-way 560-byte session throughput / raw", "session",
     "BM_Session_OneWay560", "BM_Raw_OneWay560", "rate", ">=", 0.7),
    ("session round trip / raw round trip", "session",
     "BM_Session_RoundTrip", "BM_Raw_RoundTrip", "time", "<=", 1.3),
    ("pooled session get + release / map lookup", "session",
     "BM_Pool_GetRelease", "BM_MapLookup_GetRelease", "time", None, None),
    ("setting read / map lookup", "settings",
     "BM_SettingRead", "BM_MapLookup", "time", "<=", 3.0),
    ("setting read on a fresh OXPlatformInfo / map lookup", "settings",
     "BM_SettingReadFreshObject", "BM_MapLookup", "time", None, None),
    ("stream request to grant / (round trip + semaphore + shared memory)", "streams",
     "BM_Streams_RequestToGrant",
     ["BM_Raw_TcpRoundTrip", "BM_Raw_SemaphoreCreateWakeDestroy", "BM_Raw_SharedMemoryCreateDestroy"],
     "time", "<=", 2.0),
    ("pending cause with three arguments / the record sent by hand", "pending",
     "BM_Library_PendingCause3", "BM_Raw_PendingCause3", "time", "<=", 1.2),
    ("JobInfoReq XML / pugixml by hand", "xml",
     "BM_JobInfoReq_Library", "BM_JobInfoReq_Pugixml", "time", None, None),
    ("archive-check bulk of 100 XML / pugixml by hand", "xml",
     "BM_ArchCheckBulk100_Library", "BM_ArchCheckBulk100_Pugixml", "time", None, None),
    ("reporter: worker's setter call / plain in-process queue push", "reporter",
     "BM_Reporter_Set", "BM_Queue_Push", "time", "<=", 2.0),
    ("reporter: worker's setter call / direct one-way update", "reporter",
     "BM_Reporter_Set", "BM_Direct_UpdateInfo", "time", None, None),
    ("reporter: setter + update call / direct one-way update", "reporter",
     "BM_Reporter_SetAndUpdate", "BM_Direct_UpdateInfo", "time", None, None),
    ("reporter: worker's call, Job Manager away / queue push", "reporter",
     "BM_Reporter_SetWhileAway", "BM_Queue_Push", "time", None, None),
    ("oxjobmanager list, 10,000 jobs / 1 job", "jm_list",
     "BM_List_10000Jobs", "BM_List_1Job", "time", "<=", 5.0),
] + [
    ("Job Manager records/s, %s clients %s / raw TCP sink" % (n, mix), "jm_ceiling",
     "BM_Library_Ceiling_%s_%s" % (n, mix), "BM_Raw_Ceiling_%s_%s" % (n, mix), "rate", None, None)
    for n in ("1", "10", "100") for mix in ("oneway", "acked", "mixed")
]


def fmt_time(ns):
    if ns is None:
        return "-"
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= scale:
            return "%.3g %s" % (ns / scale, unit)
    return "%.3g ns" % ns


def verdict(value, op, aim):
    if value is None:
        return "not measured"
    if op is None:
        return "-"
    ok = {">=": value >= aim, "<=": value <= aim, "<": value < aim}[op]
    return "yes" if ok else "NO"


def pair_ratios(lib, base, kind):
    """Ratios of the runs both sides have: each pair ran side by side."""
    out = []
    for run in sorted(set(lib) & set(base)):
        if lib[run] <= 0 or base[run] <= 0:
            continue
        out.append(base[run] / lib[run] if kind in ("rate", "speedup") else lib[run] / base[run])
    return out


def rows(results):
    table = []
    for title, program, lib_name, base_name, kind, op, aim in FIGURES:
        cpu = kind == "cpu"
        lib = results.times(program, lib_name, cpu)
        names = base_name if isinstance(base_name, list) else [base_name]
        parts = [results.times(program, n, cpu) for n in names]
        if not lib or not all(parts):
            table.append((title, None, None, None, None, op, aim))
            continue
        common = set.intersection(*(set(p) for p in parts))
        base = {run: sum(p[run] for p in parts) for run in common}
        ratios = pair_ratios(lib, base, kind)
        table.append((title, statistics.median(lib.values()),
                      statistics.median(base.values()) if base else None,
                      statistics.median(ratios) if ratios else None,
                      (percentile(ratios, 10), percentile(ratios, 90)) if ratios else None, op, aim))
    f = results.figures
    # Stop request to checkQuitFlag: the program measures every stop.
    stop, sem, tcp = f.get("stop.stop_p50_us"), f.get("stop.semaphore_p50_us"), f.get("stop.tcp_p50_us")
    if stop is not None and sem is not None and tcp is not None:
        table.append(("stop request to checkQuitFlag (p50) / (semaphore wake + round trip)",
                      stop * 1e3, (sem + tcp) * 1e3, stop / (sem + tcp), None, "<=", 2.5))
        table.append(("stop request to checkQuitFlag, p50 / 1 ms (p99 %.3g ms)" % (f.get("stop.stop_p99_us", 0) / 1e3),
                      stop * 1e3, 1e6, stop / 1e3, None, "<=", 1.0))
    else:
        table.append(("stop request to checkQuitFlag / (semaphore wake + round trip)", None, None, None, None, "<=", 2.5))
    # The Job Manager's ceiling in records per second, against its aim.
    for mix in ("oneway", "mixed"):
        rate = f.get("jm_ceiling.ceiling_100_%s" % mix)
        if rate is not None:
            table.append(("Job Manager, 100 clients %s: records/s / 100,000" % mix,
                          None, None, rate / 1e5, None, ">=", 1.0))
    if "load.critical_p50_us" in f:
        table.append(("load: critical update p50 / raw probe every 10 ms p50 (p99 %.3g ms)" % (f["load.critical_p99_us"] / 1e3),
                      f["load.critical_p50_us"] * 1e3, f.get("load.raw_p50_us", 0) * 1e3,
                      f["load.critical_p50_us"] / f["load.raw_p50_us"] if f.get("load.raw_p50_us") else None,
                      None, None, None))
        table.append(("load: messages the peer counted / messages the clients sent", None, None,
                      f.get("load.peer_counted", 0) / max(f.get("load.clients_sent", 1), 1), None, ">=", 1.0))
    if "load.scale.n1_p50_us" in f and "load.scale.n1000_p50_us" in f:
        table.append(("periodic update with 1000 clients / with 1 in one process (p50)",
                      f["load.scale.n1000_p50_us"] * 1e3, f["load.scale.n1_p50_us"] * 1e3,
                      f["load.scale.n1000_p50_us"] / f["load.scale.n1_p50_us"], None, None, None))
    if "reporter.away_slowest_call_us" in f:
        # The bound on a worker's call while the Job Manager is away, beside
        # the direct acknowledged call's retry schedule (30 s + 3 min + 10 min).
        slowest = f["reporter.away_slowest_call_us"] * 1e3
        table.append(("reporter: slowest worker call, Job Manager away / direct call's 13.5 min",
                      slowest, 810e9, slowest / 810e9, None, None, None))
    return table


def render(table, markdown):
    head = ("figure", "library", "baseline", "ratio", "p10..p90", "aim", "met?")
    lines = []
    cells = []
    for title, lib, base, ratio, spread, op, aim in table:
        cells.append((title, fmt_time(lib), fmt_time(base),
                      "-" if ratio is None else "%.2fx" % ratio,
                      "-" if not spread else "%.2f..%.2f" % spread,
                      "-" if op is None else "%s %gx" % (op, aim), verdict(ratio, op, aim)))
    if markdown:
        lines.append("| " + " | ".join(head) + " |")
        lines.append("|" + "---|" * len(head))
        for c in cells:
            lines.append("| " + " | ".join(c) + " |")
    else:
        widths = [max(len(r[i]) for r in cells + [head]) for i in range(len(head))]
        for r in [head] + cells:
            lines.append("  ".join(r[i].ljust(widths[i]) if i == 0 else r[i].rjust(widths[i])
                                   for i in range(len(head))))
    return "\n".join(lines)


def runs_text(results, folder):
    """Which runs the table comes from, for the page that quotes it."""
    counts = {}
    for entry in os.listdir(folder):
        name, ext = os.path.splitext(entry)
        program, _, run = name.partition(".")
        if ext == ".json" and run.isdigit():
            counts[program] = counts.get(program, 0) + 1
    ctx = results.context or {}
    runs = sorted(set(counts.values()))
    per = ("%d runs of each program" % runs[0]) if len(runs) == 1 else (
        "runs per program: " + ", ".join("%s %d" % kv for kv in sorted(counts.items())))
    once = []
    if "stop.stop_p50_us" in results.figures:
        once.append("the stop from 3 x 300 stops in one run")
    if any(k.startswith("load.") for k in results.figures):
        once.append("the load figures from one run of bench_load")
    return ("Measured %s by `make bench`: %s, each library figure paired with its baseline of "
            "the same run%s. Machine: %s CPUs at %s MHz, load average %s at the start." % (
                ctx.get("date", "?"), per, "".join("; " + o for o in once),
                ctx.get("num_cpus", "?"), ctx.get("mhz_per_cpu", "?"),
                " ".join("%.2f" % x for x in ctx.get("load_avg", [])) or "?"))


def update_docs(path, table, note):
    begin, end = "<!-- bench table -->", "<!-- end bench table -->"
    with open(path) as f:
        text = f.read()
    if begin not in text or end not in text:
        sys.exit("%s has no %s ... %s block" % (path, begin, end))
    head, rest = text.split(begin, 1)
    _, tail = rest.split(end, 1)
    with open(path, "w") as f:
        f.write(head + begin + "\n" + note + "\n\n" + table + "\n" + end + tail)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    results = Results(sys.argv[1])
    table = rows(results)
    print(render(table, "--markdown" in sys.argv))
    if "--docs" in sys.argv:
        update_docs(sys.argv[sys.argv.index("--docs") + 1], render(table, True),
                    runs_text(results, sys.argv[1]))
    ctx = results.context or {}
    if ctx:
        print("\nmachine: %s CPUs at %s MHz, load average %s, %s" % (
            ctx.get("num_cpus"), ctx.get("mhz_per_cpu"),
            " ".join("%.2f" % x for x in ctx.get("load_avg", [])), ctx.get("date", "")))
    load = {k[5:]: v for k, v in results.figures.items() if k.startswith("load.")}
    plain = {k: v for k, v in load.items() if "." not in k}
    if plain:
        print("load run: " + ", ".join("%s %g" % kv for kv in sorted(plain.items())))
    for part, what in (("memory.", "heap per client object, bytes"), ("scale.", "clients in one process")):
        got = {k[len(part):]: v for k, v in load.items() if k.startswith(part)}
        if got:
            print("%s: %s" % (what, ", ".join("%s %g" % kv for kv in sorted(got.items()))))


if __name__ == "__main__":
    main()

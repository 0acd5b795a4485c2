#!/usr/bin/env python3
"""Benchmark of the two log writers against cat, and of the archive compression
against direct zlib and gzip. Python 3 standard library only.

Run through scripts/bench.sh, which builds the Release tree first:
    bench/run_bench.py --build build/bench [--quick] [--profile]

Sections:
  ingest       every contender reads a pipe fed by `cat INPUT`; wall-clock MiB/s,
               the writer's own user+system CPU and peak RSS (os.wait4), rounds
               interleaved.
  compression  Lumo::compressFile vs direct zlib deflate (same parameters) vs
               `gzip -9 -c`, on the input with the access-log prefix on every chunk.
  memory       peak RSS of each program on a small and a large input.
  bound        the log directory under a fast feed (the input over and over through
               one pipe, MAXFILENUM 3, MAXFILESIZE 10000000): peak and final number
               of log files and their bytes, sampled from a thread every 20 ms.
  micro        the Google Benchmark micro benchmarks (JSON output).
  profile      (--profile, on by default in full mode) perf stat, strace -c -f,
               read/write sizes from strace, perf record flat profiles.
"""

import argparse
import datetime
import hashlib
import json
import os
import platform
import random
import re
import shutil
import statistics
import subprocess
import sys
import threading
import time
import zlib

MiB = 1024 * 1024
GiB = 1024 * MiB
SEED = 20261215
GENERATOR_VERSION = 1
MAX_CHUNK = 2047  # the writers cut chunks at this many bytes
MAXFILENUM = 10
MAXFILESIZE = 10 * MiB
NO_ROTATION_SIZE = 1 << 40  # one file for the whole run: no rotation, no archiving
PREFIX_TAIL = " info envoy[140319738599232] [Originator@5417 sub=Default] "

BOUND_MAXFILENUM = 3
BOUND_MAXFILESIZE = 10000000
BOUND_SAMPLE_SECONDS = 0.02

FULL = dict(input_bytes=256 * MiB, ingest_rounds=10, compress_bytes=64 * MiB, compress_rounds=5,
            memory_small=16 * MiB, memory_large_repeat=4, bound_bytes=2 * GiB, bound_rounds=3, micro_args=["--benchmark_repetitions=3",
                                                                     "--benchmark_report_aggregates_only=true"])
QUICK = dict(input_bytes=8 * MiB, ingest_rounds=5, compress_bytes=4 * MiB, compress_rounds=1,
             memory_small=1 * MiB, memory_large_repeat=2, bound_bytes=64 * MiB, bound_rounds=1, micro_args=["--benchmark_min_time=0.02"])


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- input data

class LineMaker:
    """Deterministic access-log-like lines: START_TIME METHOD PATH PROTOCOL CODE
    DETAILS FLAGS RECEIVED SENT DURATION UPSTREAM_TIME TX_DURATION REMOTE LOCAL
    UPSTREAM_LOCAL UPSTREAM_HOST, 80 to 400 bytes, about one line in 4000 longer
    than 2047 bytes (a long query string)."""

    METHODS = ["GET"] * 14 + ["POST"] * 4 + ["PUT", "DELETE"]
    RESOURCES = ["users", "orders", "items", "sessions", "metrics", "search", "assets", "carts",
                 "inventory", "payments", "healthz", "config", "events", "reports"]
    CODES = ([("200", "via_upstream", "-")] * 40 + [("201", "via_upstream", "-")] * 3 +
             [("204", "via_upstream", "-")] * 3 + [("304", "via_upstream", "-")] * 3 +
             [("301", "via_upstream", "-"), ("400", "via_upstream", "-"), ("404", "route_not_found", "NR"),
              ("404", "via_upstream", "-"), ("500", "via_upstream", "-"),
              ("503", "upstream_reset_before_response_started{connection_termination}", "UC"),
              ("503", "no_healthy_upstream", "UH"), ("504", "upstream_response_timeout", "UT")])

    def __init__(self, seed):
        self.rng = random.Random(seed)
        alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_"
        self.pool = "".join(self.rng.choice(alphabet) for _ in range(1 << 18))
        self.ms = 1797368264749  # 2026-12-15T20:57:44.749Z
        self.second = None
        self.second_text = ""

    def timestamp(self):
        self.ms += self.rng.randint(0, 3)
        sec, msec = divmod(self.ms, 1000)
        if sec != self.second:
            self.second = sec
            self.second_text = datetime.datetime.fromtimestamp(
                sec, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S")
        return "%s.%03dZ" % (self.second_text, msec)

    def filler(self, n):
        start = self.rng.randrange(0, len(self.pool) - n) if n < len(self.pool) else 0
        return self.pool[start:start + n]

    def line(self):
        r = self.rng
        long_line = r.randrange(4000) == 0
        target = r.randint(2100, 6000) if long_line else min(400, max(80, int(r.triangular(80, 400, 180))))
        code, details, flags = r.choice(self.CODES)
        path = "/api/v%d/%s/%d" % (r.randint(1, 3), r.choice(self.RESOURCES), r.randrange(1, 10 ** r.randint(2, 7)))
        head = "%s %s " % (self.timestamp(), r.choice(self.METHODS))
        tail = " %s %s %s %s %d %d %d %s %d 10.%d.%d.%d:%d 10.0.%d.%d:443 10.0.%d.%d:%d 10.%d.%d.%d:8080\n" % (
            "HTTP/1.1" if r.random() < 0.7 else "HTTP/2", code, details, flags,
            r.choice((0, 0, 0, r.randrange(100, 5000))), r.randrange(0, 200000), r.randrange(0, 2000),
            r.choice(("-", str(r.randrange(0, 1500)))), r.randrange(0, 50),
            r.randrange(256), r.randrange(256), r.randrange(256), r.randrange(1024, 65536),
            r.randrange(256), r.randrange(256), r.randrange(256), r.randrange(256), r.randrange(1024, 65536),
            r.randrange(256), r.randrange(256), r.randrange(256))
        room = target - len(head) - len(path) - len(tail)
        if room > 4:
            path += "?q=" + self.filler(room - 3)
        text = head + path + tail
        if len(text) > target:
            text = text[:target - 1] + "\n"
        return text


def generate_input(path, size):
    """Writes `size` bytes or a little less (whole lines) unless already there."""
    if os.path.exists(path):
        return os.path.getsize(path)
    log("  generating %s (%.0f MiB)" % (path, size / MiB))
    maker = LineMaker(SEED)
    total = 0
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="ascii", newline="") as out:
        batch = []
        batch_len = 0
        while True:
            text = maker.line()
            if total + len(text) > size:
                break
            batch.append(text)
            batch_len += len(text)
            total += len(text)
            if batch_len >= MiB:
                out.write("".join(batch))
                batch, batch_len = [], 0
        out.write("".join(batch))
    os.rename(tmp, path)
    return total


def generate_prefixed(source, path, size):
    """The input as tallyquill stores it: cut into chunks as the writer cuts them,
    each behind `YYYY-MM-DDTHH:MM:SS.mmmZ info ...` with a varying millisecond
    timestamp, `size` bytes or a little less."""
    if os.path.exists(path):
        return os.path.getsize(path)
    log("  generating %s (%.0f MiB)" % (path, size / MiB))
    maker = LineMaker(SEED + 1)  # only its clock is used
    total = 0
    tmp = path + ".tmp"
    with open(source, "r", encoding="ascii", newline="") as src, \
            open(tmp, "w", encoding="ascii", newline="") as out:
        batch = []
        done = False
        while not done:
            for text in src:
                for at in range(0, len(text), MAX_CHUNK):
                    piece = maker.timestamp() + PREFIX_TAIL + text[at:at + MAX_CHUNK]
                    if total + len(piece) > size:
                        done = True
                        break
                    batch.append(piece)
                    total += len(piece)
                if done:
                    break
                if len(batch) >= 4096:
                    out.write("".join(batch))
                    batch = []
            else:
                src.seek(0)  # the source is smaller than wanted: start over
        out.write("".join(batch))
    os.rename(tmp, path)
    return total


# ---------------------------------------------------------------- running

def run_measured(cmd, stdin_files=None, stdout_path=None, stdin_path=None):
    """Runs `cmd` (stdin: a pipe fed by `cat stdin_files...`, or a file) and
    returns wall seconds and its own rusage (wait4 in quill_measure_exec, which
    forks it, so the peak RSS is not the interpreter's)."""
    usage_path = os.path.join(WORK, "rusage.json")
    feeder = None
    out = open(stdout_path, "wb") if stdout_path else subprocess.DEVNULL
    err_path = os.path.join(WORK, "stderr.txt")
    err = open(err_path, "wb")
    try:
        t0 = time.perf_counter()
        if stdin_files is not None:
            feeder = subprocess.Popen(["cat"] + list(stdin_files), stdout=subprocess.PIPE)
            stdin = feeder.stdout
        elif stdin_path is not None:
            stdin = open(stdin_path, "rb")
        else:
            stdin = subprocess.DEVNULL
        proc = subprocess.Popen([MEASURE, usage_path] + list(cmd), stdin=stdin, stdout=out, stderr=err)
        if feeder:
            feeder.stdout.close()
        proc.wait()
        wall = time.perf_counter() - t0
        if feeder:
            feeder.wait()
        elif stdin_path is not None:
            stdin.close()
    finally:
        if stdout_path:
            out.close()
        err.close()
    with open(err_path, "rb") as f:
        errtext = f.read().decode(errors="replace")
    if proc.returncode != 0:
        raise RuntimeError("%s exited with %s: %s" % (" ".join(cmd), proc.returncode, errtext[-2000:]))
    with open(usage_path) as f:
        ru = json.load(f)
    return dict(wall=wall, user=ru["user"], sys=ru["sys"], cpu=ru["user"] + ru["sys"],
                maxrss_kib=ru["maxrss_kib"], stderr=errtext)


def fresh_dir(name):
    path = os.path.join(WORK, name)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def writer_cmd(program, directory, max_size=MAXFILESIZE):
    return [program, directory, str(MAXFILENUM), str(max_size)]


def median(values):
    return statistics.median(values)


# ---------------------------------------------------------------- sections

def ingest(bins, input_path, input_bytes, rounds):
    contenders = [
        ("cat > file", "cat", None),
        ("runquill", bins["runquill"], MAXFILESIZE),
        ("tallyquill", bins["tallyquill"], MAXFILESIZE),
        ("runquill, one file (no rotation/gzip)", bins["runquill"], NO_ROTATION_SIZE),
        ("tallyquill, one file (no rotation/gzip)", bins["tallyquill"], NO_ROTATION_SIZE),
    ]
    runs = {name: [] for name, _, _ in contenders}
    for r in range(rounds):
        order = contenders if r % 2 == 0 else list(reversed(contenders))
        for name, program, max_size in order:
            if program == "cat":
                target = os.path.join(WORK, "cat-out.log")
                res = run_measured(["cat"], stdin_files=[input_path], stdout_path=target)
                stored = os.path.getsize(target)
                os.unlink(target)
            else:
                d = fresh_dir("ingest-dir")
                res = run_measured(writer_cmd(program, d, max_size), stdin_files=[input_path])
                stored = sum(os.path.getsize(os.path.join(d, f)) for f in os.listdir(d)
                             if not os.path.islink(os.path.join(d, f)))
                if res["stderr"]:
                    log("  %s wrote to stderr: %s" % (name, res["stderr"].strip()[:300]))
                shutil.rmtree(d, ignore_errors=True)
            res["mib_s"] = input_bytes / MiB / res["wall"]
            res["stored_bytes"] = stored
            runs[name].append(res)
        log("  round %d/%d: %s" % (r + 1, rounds, ", ".join(
            "%s %.0f" % (n.split(",")[0], runs[n][-1]["mib_s"]) for n, _, _ in contenders[:3])))
    cat_median = median([x["mib_s"] for x in runs["cat > file"]])
    result = {}
    for name, _, max_size in contenders:
        rs = runs[name]
        speeds = [x["mib_s"] for x in rs]
        cpu = median([x["cpu"] for x in rs])
        result[name] = dict(
            max_file_size=max_size,
            rounds=[{k: x[k] for k in ("wall", "user", "sys", "cpu", "maxrss_kib", "mib_s", "stored_bytes")}
                    for x in rs],
            mib_s_median=median(speeds), mib_s_min=min(speeds), mib_s_max=max(speeds),
            ratio_to_cat=median(speeds) / cat_median,
            cpu_s_median=cpu, user_s_median=median([x["user"] for x in rs]),
            sys_s_median=median([x["sys"] for x in rs]),
            cpu_s_per_gib=cpu / (input_bytes / GiB),
            peak_rss_kib=max(x["maxrss_kib"] for x in rs))
    cat_cpu = result["cat > file"]["cpu_s_median"]
    for e in result.values():
        e["cpu_ratio_to_cat"] = e["cpu_s_median"] / cat_cpu if cat_cpu > 0 else None
    return result


def stream_digest(path, gz=False):
    h = hashlib.sha256()
    d = zlib.decompressobj(wbits=31) if gz else None
    with open(path, "rb") as f:
        while True:
            block = f.read(MiB)
            if not block:
                break
            h.update(d.decompress(block) if gz else block)
    if gz:
        h.update(d.flush())
        if not d.eof or d.unused_data:
            raise RuntimeError("%s is not exactly one complete gzip member" % path)
    return h.hexdigest()


def run_json(cmd):
    """Runs a quill_compress_bench form; returns its JSON line plus rusage."""
    out_path = os.path.join(WORK, "compress-out.json")
    res = run_measured(cmd, stdout_path=out_path)
    with open(out_path) as f:
        res.update(json.loads(f.read()))
    return res


def compression_section(bins, source, rounds):
    size = os.path.getsize(source)
    direct_out = source + ".direct.gz"
    gzip_out = os.path.join(WORK, "gzip-out.gz")
    methods = [
        ("Lumo::compressFile", lambda: run_json([bins["compress"], "compressfile", source]), source + ".gz"),
        ("direct zlib deflate", lambda: run_json([bins["compress"], "zlib", source, direct_out]), direct_out),
        ("gzip -9 -c > /dev/null", lambda: run_measured(["gzip", "-9", "-c", source], stdout_path="/dev/null"),
         None),
    ]
    runs = {name: [] for name, _, _ in methods}
    for r in range(rounds):
        order = methods if r % 2 == 0 else list(reversed(methods))
        for name, fn, _ in order:
            res = fn()
            seconds = res.get("seconds", res["wall"])  # the C++ forms time themselves
            res["mb_s"] = size / 1e6 / seconds
            runs[name].append(res)
        log("  round %d/%d: %s" % (r + 1, rounds, ", ".join(
            "%s %.1f MB/s" % (n.split(" ")[0], runs[n][-1]["mb_s"]) for n, _, _ in methods)))
    # Both members must give back the source exactly.
    want = stream_digest(source)
    verified = {}
    for name, _, out in methods:
        if out:
            verified[name] = stream_digest(out, gz=True) == want
            if not verified[name]:
                raise RuntimeError("%s output does not decompress to its source" % name)
    # gzip's size for context (one extra run, not timed).
    with open(gzip_out, "wb") as f:
        subprocess.run(["gzip", "-9", "-c", source], stdout=f, check=True)
    out_sizes = {methods[0][0]: os.path.getsize(methods[0][2]), methods[1][0]: os.path.getsize(direct_out),
                 methods[2][0]: os.path.getsize(gzip_out)}
    for p in (methods[0][2], direct_out, gzip_out):
        os.unlink(p)
    zlib_median = median([x["mb_s"] for x in runs["direct zlib deflate"]])
    result = {}
    for name, _, _ in methods:
        rs = runs[name]
        speeds = [x["mb_s"] for x in rs]
        cpu = median([x.get("cpu_seconds", x["cpu"]) for x in rs])
        result[name] = dict(
            rounds=[{k: x[k] for k in ("wall", "cpu", "maxrss_kib", "mb_s") } for x in rs],
            mb_s_median=median(speeds), mb_s_min=min(speeds), mb_s_max=max(speeds),
            ratio_to_zlib=median(speeds) / zlib_median, cpu_s_median=cpu,
            cpu_s_per_gib=cpu / (size / GiB), peak_rss_kib=max(x["maxrss_kib"] for x in rs),
            output_bytes=out_sizes[name], compression_ratio=size / out_sizes[name],
            verified=verified.get(name))
    return dict(input_bytes=size, methods=result)


def memory_section(bins, small_path, small_bytes, large_files, large_bytes):
    result = {}
    for name, program in (("cat > file", "cat"), ("runquill", bins["runquill"]),
                          ("tallyquill", bins["tallyquill"])):
        entry = {}
        for label, files, nbytes in (("small", [small_path], small_bytes), ("large", large_files, large_bytes)):
            if program == "cat":
                target = os.path.join(WORK, "cat-out.log")
                res = run_measured(["cat"], stdin_files=files, stdout_path=target)
                os.unlink(target)
            else:
                d = fresh_dir("memory-dir")
                res = run_measured(writer_cmd(program, d), stdin_files=files)
                shutil.rmtree(d, ignore_errors=True)
            entry[label] = dict(input_bytes=nbytes, peak_rss_kib=res["maxrss_kib"], wall=res["wall"],
                                cpu=res["cpu"])
        entry["growth_kib"] = entry["large"]["peak_rss_kib"] - entry["small"]["peak_rss_kib"]
        result[name] = entry
        log("  %s: %d KiB at %.0f MiB, %d KiB at %.0f MiB" % (
            name, entry["small"]["peak_rss_kib"], small_bytes / MiB, entry["large"]["peak_rss_kib"],
            large_bytes / MiB))
    return result


class DirectorySampler(threading.Thread):
    """Samples a log directory every `interval` seconds until stopped: the number
    of log files (<base>-N.log and <base>-N.log.gz; not the link, the lock file
    or a compression's temporary output) and the bytes of those files plus any
    temporary output, which takes room as well."""

    def __init__(self, directory, base, interval=BOUND_SAMPLE_SECONDS):
        super().__init__(daemon=True)
        self.directory = directory
        self.log_name = re.compile(r"^%s-\d+\.log(\.gz)?$" % re.escape(base))
        self.temp_name = re.compile(r"^\.%s-\d+\.log\.gz\.tmp$" % re.escape(base))
        self.interval = interval
        self.halt = threading.Event()
        self.samples = 0
        self.peak_files = 0
        self.peak_bytes = 0

    def sample(self):
        files = 0
        size = 0
        for entry in os.scandir(self.directory):
            is_log = bool(self.log_name.match(entry.name))
            if not is_log and not self.temp_name.match(entry.name):
                continue
            try:
                size += entry.stat(follow_symlinks=False).st_size
            except FileNotFoundError:
                continue  # compressed or removed since the listing
            files += is_log
        self.samples += 1
        self.peak_files = max(self.peak_files, files)
        self.peak_bytes = max(self.peak_bytes, size)
        return files, size

    def run(self):
        while not self.halt.is_set():
            self.sample()
            self.halt.wait(self.interval)


def bound_section(bins, input_path, input_bytes, target_bytes, rounds):
    """Each writer gets the input over and over (one `cat` of it N times, so the
    feed is as fast as the pipe) with MAXFILENUM 3 and MAXFILESIZE 10000000, far
    faster than its archive thread compresses; rounds interleaved."""
    repeat = -(-target_bytes // input_bytes)
    keep = max(BOUND_MAXFILENUM, 2) - 1
    result = dict(input_bytes=input_bytes * repeat, repeat=repeat, rounds=rounds, maxfilenum=BOUND_MAXFILENUM,
                  maxfilesize=BOUND_MAXFILESIZE, sample_seconds=BOUND_SAMPLE_SECONDS,
                  bound_files=keep + 1, bound_bytes=(keep + 1) * BOUND_MAXFILESIZE, programs={})
    runs = {"runquill": [], "tallyquill": []}
    for r in range(rounds):
        for name in (("runquill", "tallyquill") if r % 2 == 0 else ("tallyquill", "runquill")):
            d = fresh_dir("bound-dir")
            sampler = DirectorySampler(d, "envoy" if name == "runquill" else "envoy-access")
            sampler.start()
            try:
                res = run_measured([bins[name], d, str(BOUND_MAXFILENUM), str(BOUND_MAXFILESIZE)],
                                   stdin_files=[input_path] * repeat)
            finally:
                sampler.halt.set()
                sampler.join()
            exit_files, exit_bytes = sampler.sample()  # the process has ended: what it left
            if res["stderr"]:
                log("  %s wrote to stderr: %s" % (name, res["stderr"].strip()[:300]))
            run = dict(peak_files=sampler.peak_files, peak_bytes=sampler.peak_bytes, exit_files=exit_files,
                       exit_bytes=exit_bytes, samples=sampler.samples, wall=res["wall"], cpu=res["cpu"],
                       mib_s=input_bytes * repeat / MiB / res["wall"], maxrss_kib=res["maxrss_kib"])
            runs[name].append(run)
            shutil.rmtree(d, ignore_errors=True)
            log("  round %d/%d %s: peak %d files / %.0f MB, at exit %d files / %.0f MB (%d samples, %.1f s)" % (
                r + 1, rounds, name, run["peak_files"], run["peak_bytes"] / 1e6, exit_files, exit_bytes / 1e6,
                sampler.samples, res["wall"]))
    for name, rs in runs.items():
        entry = dict(rounds=rs)
        for key in ("peak_files", "peak_bytes", "exit_files", "exit_bytes", "mib_s"):
            values = [x[key] for x in rs]
            entry[key] = dict(median=median(values), min=min(values), max=max(values))
        result["programs"][name] = entry
    return result


def micro_section(bins, extra_args):
    out_path = os.path.join(WORK, "micro.json")
    subprocess.run([bins["micro"], "--benchmark_format=json", "--benchmark_out=" + out_path,
                    "--benchmark_out_format=json"] + extra_args,
                   stdout=subprocess.DEVNULL, check=True)
    with open(out_path) as f:
        data = json.load(f)
    rows = []
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        unit = b.get("time_unit", "ns")
        scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[unit]
        rows.append(dict(name=b.get("run_name", b["name"]), real_ns=b["real_time"] * scale,
                         cpu_ns=b["cpu_time"] * scale, bytes_per_second=b.get("bytes_per_second"),
                         iterations=b.get("iterations")))
    return dict(context=data.get("context", {}), benchmarks=rows, raw_json=out_path)


# ---------------------------------------------------------------- profile

STRACE_START = re.compile(r"^(\d+)\s+(read|write|poll)\((\d+)?")
STRACE_RESULT = re.compile(r"\)\s+=\s+(-?\d+)")
STRACE_RESUMED = re.compile(r"^(\d+)\s+<\.\.\. (read|write|poll) resumed>")


def io_sizes(trace_path):
    """Counts and sizes of read/write/poll calls per thread and fd from an
    `strace -f -s 0` trace. The first pid in the trace is the main thread."""
    pending = {}
    stats = {}
    main_tid = None

    def add(tid, call, fd, value):
        who = "main" if tid == main_tid else "other threads"
        key = "%s %s fd %s" % (who, call, "0 (stdin)" if fd == "0" else ("1 (stdout)" if fd == "1" else "file"))
        if call == "poll":
            key = "%s poll" % who
        stats.setdefault(key, []).append(value)

    with open(trace_path, errors="replace") as f:
        for line in f:
            m = STRACE_START.match(line)
            if m:
                tid = int(m.group(1))
                if main_tid is None:
                    main_tid = tid
                if "<unfinished" in line:
                    pending[tid] = (m.group(2), m.group(3))
                    continue
                r = STRACE_RESULT.search(line)
                if r:
                    add(tid, m.group(2), m.group(3), int(r.group(1)))
                continue
            m = STRACE_RESUMED.match(line)
            if m:
                tid = int(m.group(1))
                call, fd = pending.pop(tid, (m.group(2), None))
                r = STRACE_RESULT.search(line)
                if r:
                    add(tid, call, fd, int(r.group(1)))
            elif main_tid is None and re.match(r"^\d+\s", line):
                main_tid = int(line.split()[0])
    summary = {}
    for key, values in sorted(stats.items()):
        sizes = [v for v in values if v >= 0]
        entry = dict(calls=len(values))
        if not key.endswith("poll") and sizes:
            entry.update(total_bytes=sum(sizes), mean_bytes=sum(sizes) / len(sizes),
                         median_bytes=median(sizes), min_bytes=min(sizes), max_bytes=max(sizes),
                         most_common=[list(x) for x in _most_common(sizes, 3)])
        summary[key] = entry
    return summary


def _most_common(values, n):
    counts = {}
    for v in values:
        counts[v] = counts.get(v, 0) + 1
    return sorted(counts.items(), key=lambda kv: -kv[1])[:n]


def strace_counts(path):
    calls = {}
    with open(path, errors="replace") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 5 and re.match(r"^\d+\.\d+$", parts[0]) and parts[-1] != "total":
                try:
                    calls[parts[-1]] = int(parts[3])
                except ValueError:
                    pass
    return dict(sorted(calls.items(), key=lambda kv: -kv[1]))


def perf_top(data_path, extra):
    out = subprocess.run(["perf", "report", "-i", data_path, "--stdio", "--no-children", "-q",
                          "--percent-limit", "1"] + extra, capture_output=True, text=True)
    rows = []
    for line in out.stdout.splitlines():
        m = re.match(r"^\s*([\d.]+)%\s+(.*)$", line)
        if m:
            rows.append([float(m.group(1)), " ".join(m.group(2).split())])
    return rows


def profile_section(bins, input_path, input_bytes):
    pdir = os.path.join(os.path.dirname(WORK), "profile")
    shutil.rmtree(pdir, ignore_errors=True)
    os.makedirs(pdir)
    have_perf = shutil.which("perf") is not None
    have_strace = shutil.which("strace") is not None
    hw = False
    if have_perf:
        probe = subprocess.run(["perf", "stat", "-x,", "-e", "instructions", "true"],
                               capture_output=True, text=True)
        hw = probe.returncode == 0 and "not supported" not in probe.stderr and "<not" not in probe.stderr
    events = "task-clock,context-switches,cpu-migrations,page-faults"
    if hw:
        events += ",cycles,instructions"
    result = dict(directory=pdir, hardware_counters=hw)
    for name, program in (("cat > file", "cat"), ("runquill", bins["runquill"]),
                          ("tallyquill", bins["tallyquill"])):
        tag = name.split()[0]
        entry = {}

        def target_cmd():
            if program == "cat":
                return ["cat"], os.path.join(WORK, "cat-out.log")
            return writer_cmd(program, fresh_dir("profile-dir")), None

        if have_perf:
            cmd, out = target_cmd()
            stat_path = os.path.join(pdir, tag + ".perf-stat.txt")
            run_measured(["perf", "stat", "-e", events, "-o", stat_path, "--"] + cmd,
                         stdin_files=[input_path], stdout_path=out)
            counters = {}
            with open(stat_path) as f:
                for line in f:
                    m = re.match(r"^\s*([\d,.]+)\s+(?:msec\s+)?([\w-]+)", line)
                    if m and m.group(2) != "seconds":  # the elapsed/user/sys lines: rusage has them
                        try:
                            counters[m.group(2)] = float(m.group(1).replace(",", ""))
                        except ValueError:
                            pass
            entry["perf_stat"] = counters

            cmd, out = target_cmd()
            data_path = os.path.join(pdir, tag + ".perf.data")
            run_measured(["perf", "record", "-q", "-e", "cpu-clock", "-F", "4000", "-o", data_path, "--"] + cmd,
                         stdin_files=[input_path], stdout_path=out)
            # perf's "pid" key is the thread: "TID:COMM"; the main thread has the lowest.
            threads = perf_top(data_path, ["--sort", "pid"])
            tids = sorted(int(t[1].split(":")[0]) for t in threads if re.match(r"^\d+:", t[1]))
            main_tid = tids[0] if tids else None
            entry["perf_threads"] = [["main" if t[1].startswith("%d:" % main_tid) else "other " + t[1], t[0]]
                                     for t in threads]
            entry["perf_symbols_all_threads"] = perf_top(data_path, ["--sort", "dso,sym"])
            if main_tid is not None:
                relative = ["--tid", str(main_tid), "--percentage", "relative"]
                entry["perf_symbols_main_thread"] = perf_top(data_path, ["--sort", "dso,sym"] + relative)
                entry["perf_dso_main_thread"] = perf_top(data_path, ["--sort", "dso"] + relative)
            with open(os.path.join(pdir, tag + ".perf-report.txt"), "w") as f:
                subprocess.run(["perf", "report", "-i", data_path, "--stdio", "--no-children",
                                "--sort", "pid,dso,sym", "--percent-limit", "0.2"], stdout=f,
                               stderr=subprocess.DEVNULL)

        if have_strace:
            cmd, out = target_cmd()
            count_path = os.path.join(pdir, tag + ".strace-c.txt")
            run_measured(["strace", "-c", "-f", "-o", count_path, "--"] + cmd,
                         stdin_files=[input_path], stdout_path=out)
            entry["syscalls"] = strace_counts(count_path)

            cmd, out = target_cmd()
            trace_path = os.path.join(pdir, tag + ".strace-io.txt")
            run_measured(["strace", "-f", "-s", "0", "-e", "trace=read,write,poll", "-o", trace_path, "--"] + cmd,
                         stdin_files=[input_path], stdout_path=out)
            entry["io_sizes"] = io_sizes(trace_path)
            os.unlink(trace_path)  # large; the summary keeps what matters
        for leftover in ("cat-out.log",):
            p = os.path.join(WORK, leftover)
            if os.path.exists(p):
                os.unlink(p)
        shutil.rmtree(os.path.join(WORK, "profile-dir"), ignore_errors=True)
        result[name] = entry
        log("  profiled %s" % name)
    return result


# ---------------------------------------------------------------- report

def fmt_rss(kib):
    return "%.1f MiB" % (kib / 1024)


def table(rows, headers, aligns):
    widths = [max(len(str(r[i])) for r in rows + [headers]) for i in range(len(headers))]

    def line(r):
        return "  ".join(str(c).ljust(w) if a == "l" else str(c).rjust(w) for c, w, a in zip(r, widths, aligns))
    sep = "  ".join("-" * w for w in widths)
    return "\n".join([line(headers), sep] + [line(r) if r[0] != "--" else sep for r in rows])


def report(res):
    q = res["config"]
    ing = res["ingest"]
    comp = res["compression"]["methods"]
    headers = ["contender", "throughput median [min-max]", "ratio", "CPU s", "CPU s/GiB", "peak RSS"]
    rows = []
    rows.append(["INGEST %.0f MiB through a pipe, %d rounds (MiB/s of input, wall clock)" % (
        res["input"]["bytes"] / MiB, q["ingest_rounds"]), "", "", "", "", ""])
    for name, e in ing.items():
        rows.append(["  " + name, "%.0f [%.0f-%.0f] MiB/s" % (e["mib_s_median"], e["mib_s_min"], e["mib_s_max"]),
                     "%.2fx cat" % e["ratio_to_cat"], "%.3f" % e["cpu_s_median"],
                     "%.2f (%s)" % (e["cpu_s_per_gib"], "%.1fx cat" % e["cpu_ratio_to_cat"]
                                    if e["cpu_ratio_to_cat"] else "-"),
                     fmt_rss(e["peak_rss_kib"])])
    rows.append(["--"] + [""] * 5)
    rows.append(["COMPRESSION %.0f MiB prefixed log, %d rounds (MB/s of input)" % (
        res["compression"]["input_bytes"] / MiB, q["compress_rounds"]), "", "", "", "", ""])
    for name, e in comp.items():
        rows.append(["  " + name, "%.1f [%.1f-%.1f] MB/s" % (e["mb_s_median"], e["mb_s_min"], e["mb_s_max"]),
                     "%.3fx zlib" % e["ratio_to_zlib"], "%.2f" % e["cpu_s_median"], "%.1f" % e["cpu_s_per_gib"],
                     fmt_rss(e["peak_rss_kib"])])
    text = [table(rows, headers, "lrrrrr")]
    text.append("  CPU s = user+system of the writer process alone (all its threads, including the archive")
    text.append("  thread gzipping finished files); rotation: MAXFILENUM %d, MAXFILESIZE %d MiB." % (
        MAXFILENUM, MAXFILESIZE // MiB))
    text.append("  compressed sizes: " + ", ".join("%s %.2f:1" % (n.split(" ")[0], e["compression_ratio"])
                                                   for n, e in comp.items()))
    mem = res["memory"]
    text.append("")
    text.append("MEMORY peak RSS:   " + "   ".join(
        "%s %s @ %.0f MiB -> %s @ %.0f MiB" % (n.split(" ")[0], fmt_rss(e["small"]["peak_rss_kib"]),
                                               e["small"]["input_bytes"] / MiB, fmt_rss(e["large"]["peak_rss_kib"]),
                                               e["large"]["input_bytes"] / MiB) for n, e in mem.items()))
    bound = res.get("bound")
    if bound:
        text.append("")
        text.append("DIRECTORY BOUND %.0f MiB through a pipe (the input %d times), MAXFILENUM %d, MAXFILESIZE %d, "
                    "%d rounds (median [min-max])" % (bound["input_bytes"] / MiB, bound["repeat"],
                                                      bound["maxfilenum"], bound["maxfilesize"], bound["rounds"]))
        def spread(e, fmt, scale=1.0):
            if e["min"] == e["max"]:
                return fmt % (e["median"] / scale)
            return (fmt + " [" + fmt + "-" + fmt + "]") % (e["median"] / scale, e["min"] / scale, e["max"] / scale)
        brows = [[n, spread(e["peak_files"], "%d"), spread(e["peak_bytes"], "%.0f", 1e6) + " MB",
                  spread(e["exit_files"], "%d"), spread(e["exit_bytes"], "%.0f", 1e6) + " MB",
                  spread(e["mib_s"], "%.0f") + " MiB/s"]
                 for n, e in bound["programs"].items()]
        brows.append(["bound: %d kept + current" % (bound["bound_files"] - 1), str(bound["bound_files"]),
                      "< %.0f MB" % (bound["bound_bytes"] / 1e6), str(bound["bound_files"]),
                      "< %.0f MB" % (bound["bound_bytes"] / 1e6), ""])
        text.append(table(brows, ["program", "peak files", "peak bytes", "files at exit", "bytes at exit",
                                  "throughput of input"], "lrrrrr"))
        text.append("  sampled every %.0f ms; files: <base>-N.log and .log.gz; bytes: those plus a compression's"
                    % (bound["sample_seconds"] * 1000))
        text.append("  temporary output. The bound's bytes are an upper bound: %d uncompressed files." %
                    bound["bound_files"])
    text.append("")
    mrows = [[b["name"], "%.1f" % b["cpu_ns"],
              "%.2f GiB/s" % (b["bytes_per_second"] / GiB) if b.get("bytes_per_second") else ""]
             for b in res["micro"]["benchmarks"]]
    text.append("MICRO (Google Benchmark)")
    text.append(table(mrows, ["benchmark", "CPU ns/op", "throughput"], "lrr"))
    text.append("")
    text.append("TARGETS" + (" (quick mode: small inputs, a smoke test; judge targets on the full run)"
                             if res["mode"] == "quick" else ""))
    for t in res["targets"]:
        text.append("  %-4s %s" % ("ok" if t["met"] else "MISS", t["text"]))
    if "profile" in res:
        text.append("")
        text.append("PROFILE (files in %s)" % res["profile"]["directory"])
        for name in ("runquill", "tallyquill", "cat > file"):
            p = res["profile"].get(name)
            if not p:
                continue
            parts = []
            for key, e in p.get("io_sizes", {}).items():
                if "mean_bytes" in e:
                    parts.append("%s: %d x %.0f B" % (key, e["calls"], e["mean_bytes"]))
                else:
                    parts.append("%s: %d" % (key, e["calls"]))
            text.append("  %s syscalls: %s" % (name, "; ".join(parts)))
            tc = p.get("perf_stat", {}).get("task-clock")
            if p.get("perf_threads"):
                text.append("    CPU samples by thread: " + ", ".join(
                    "%s %.0f%%" % (t[0], t[1]) for t in p["perf_threads"]) +
                    (" of %.0f ms task-clock" % tc if tc else ""))
            dsos = p.get("perf_dso_main_thread") or []
            if dsos:
                text.append("    main thread by object: " + ", ".join("%s %.0f%%" % (d[1], d[0]) for d in dsos[:5]))
            top = p.get("perf_symbols_main_thread") or []
            if top:
                text.append("    main thread hot spots: " + ", ".join(
                    "%s %.1f%%" % (s[1].split()[-1], s[0]) for s in top[:8]))
    return "\n".join(text)


def targets(res):
    ing = res["ingest"]
    comp = res["compression"]["methods"]
    out = []

    def add(met, text):
        out.append(dict(met=bool(met), text=text))
    add(ing["runquill"]["ratio_to_cat"] >= 0.9, "runquill ingest %.2fx cat (target >= 0.90x)" %
        ing["runquill"]["ratio_to_cat"])
    add(ing["tallyquill"]["ratio_to_cat"] >= 0.7, "tallyquill ingest %.2fx cat (target >= 0.70x)" %
        ing["tallyquill"]["ratio_to_cat"])
    r = comp["Lumo::compressFile"]["ratio_to_zlib"]
    add(r >= 0.95, "compressFile %.3fx direct zlib (target >= 0.95x)" % r)
    for name in ("runquill", "tallyquill"):
        m = res["memory"][name]
        peak = max(m["small"]["peak_rss_kib"], m["large"]["peak_rss_kib"])
        add(peak <= 8 * 1024, "%s peak RSS %s (target <= 8 MiB)" % (name, fmt_rss(peak)))
        # Growth beyond 10% or 512 KiB counts as growing with the input.
        grows = m["growth_kib"] > max(512, 0.1 * m["small"]["peak_rss_kib"])
        add(not grows, "%s RSS %+d KiB from %.0f MiB to %.0f MiB of input (must not grow)" % (
            name, m["growth_kib"], m["small"]["input_bytes"] / MiB, m["large"]["input_bytes"] / MiB))
    return out


def machine_info():
    info = dict(platform=platform.platform(), nproc=os.cpu_count(), python=platform.python_version())
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    info["cpu"] = line.split(":", 1)[1].strip()
                    break
        with open("/sys/devices/system/clocksource/clocksource0/current_clocksource") as f:
            info["clocksource"] = f.read().strip()
    except OSError:
        pass
    return info


def main():
    global WORK, MEASURE
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default="build/bench", help="the Release build tree with the benchmarks")
    ap.add_argument("--quick", action="store_true", help="small inputs, one compression round (under a minute)")
    ap.add_argument("--profile", action="store_true", default=None, help="run the perf/strace profile")
    ap.add_argument("--no-profile", dest="profile", action="store_false")
    ap.add_argument("--work", help="scratch directory (default BUILD/work)")
    ap.add_argument("--out", help="JSON results (default BUILD/results.json)")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    WORK = os.path.abspath(args.work or os.path.join(build, "work"))
    os.makedirs(WORK, exist_ok=True)
    out_path = os.path.abspath(args.out or os.path.join(build, "results.json"))
    cfg = QUICK if args.quick else FULL
    do_profile = (not args.quick) if args.profile is None else args.profile
    bins = dict(runquill=os.path.join(build, "apps/runquill/runquill"),
                tallyquill=os.path.join(build, "apps/tallyquill/tallyquill"),
                compress=os.path.join(build, "bench/quill_compress_bench"),
                micro=os.path.join(build, "bench/quill_micro_bench"),
                measure=os.path.join(build, "bench/quill_measure_exec"))
    MEASURE = bins["measure"]
    for b in bins.values():
        if not os.access(b, os.X_OK):
            sys.exit("missing %s: build with -DQUILL_BUILD_BENCHMARKS=ON first (scripts/bench.sh does)" % b)

    started = time.time()
    res = dict(mode="quick" if args.quick else "full", machine=machine_info(),
               config={k: v for k, v in cfg.items()}, seed=SEED,
               started=datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"))

    log("== input")
    tag = "s%d-v%d" % (SEED, GENERATOR_VERSION)
    input_path = os.path.join(WORK, "input-%s-%d.log" % (tag, cfg["input_bytes"]))
    input_bytes = generate_input(input_path, cfg["input_bytes"])
    small_path = os.path.join(WORK, "input-%s-%d.log" % (tag, cfg["memory_small"]))
    small_bytes = generate_input(small_path, cfg["memory_small"])
    prefixed_path = os.path.join(WORK, "prefixed-%s-%d.log" % (tag, cfg["compress_bytes"]))
    generate_prefixed(input_path, prefixed_path, cfg["compress_bytes"])
    with open(input_path, "rb") as f:
        lengths = [len(x) for x in f]
    res["input"] = dict(path=input_path, bytes=input_bytes, lines=len(lengths),
                        mean_line=input_bytes / len(lengths), max_line=max(lengths),
                        lines_over_2047=sum(1 for x in lengths if x > MAX_CHUNK))
    del lengths
    subprocess.run(["cat", input_path, small_path, prefixed_path], stdout=subprocess.DEVNULL, check=True)
    log("  %d lines, mean %.0f bytes, %d longer than %d bytes" % (
        res["input"]["lines"], res["input"]["mean_line"], res["input"]["lines_over_2047"], MAX_CHUNK))

    log("== ingest")
    res["ingest"] = ingest(bins, input_path, input_bytes, cfg["ingest_rounds"])
    log("== compression")
    res["compression"] = compression_section(bins, prefixed_path, cfg["compress_rounds"])
    log("== memory")
    large = [input_path] * cfg["memory_large_repeat"]
    res["memory"] = memory_section(bins, small_path, small_bytes, large, input_bytes * len(large))
    log("== directory bound")
    res["bound"] = bound_section(bins, input_path, input_bytes, cfg["bound_bytes"], cfg["bound_rounds"])
    log("== micro benchmarks")
    res["micro"] = micro_section(bins, cfg["micro_args"])
    if do_profile:
        log("== profile")
        res["profile"] = profile_section(bins, input_path, input_bytes)
    res["targets"] = targets(res)
    res["elapsed_seconds"] = time.time() - started

    with open(out_path, "w") as f:
        json.dump(res, f, indent=1)
    print()
    print(report(res))
    print()
    print("results: %s  (%.0f s)" % (out_path, res["elapsed_seconds"]))


WORK = None
MEASURE = None

if __name__ == "__main__":
    main()

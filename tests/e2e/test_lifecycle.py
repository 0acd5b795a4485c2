"""A running writer: the periodic flush, stop signals (and ones ignored at the
start), restarts on one pipe, and files that cannot be written (a full disk,
the file size limit)."""

import os
import re
import resource
import signal
import subprocess
import time
import unittest

from quilltest import (RUN_TIMEOUT, Pump, WriterTest, check_rotation, chunks, ended_at, finish, log_files, parse_log,
                       pipe_pending, poll, programs, quoted, read_to_end, run, signal_pending, start, stop_signals,
                       stored_bytes, wait_drained)

STOP_DEADLINE = 5.0  # generous: only a hung process misses it
GRACE = 1.0  # how long a stopped writer goes on reading


def line(i, width=40):
    return b"L%08d %s\n" % (i, b"y" * (i % width))


LINE = re.compile(rb"^L(\d{8}) x*\n$")  # a whole line of the pump


def file_ends_with(path, tail):
    try:
        with open(path, "rb") as f:
            return f.read().endswith(tail)
    except FileNotFoundError:
        return False


class FlushTest(WriterTest):
    def test_line_shows_up_while_input_stays_open(self):
        procs = []
        for program in programs():
            d = self.subdir(program.name)
            proc = self.start(program, d, "3", "-1")
            proc.stdin.write(b"visible soon\n")
            proc.stdin.flush()
            procs.append((program, d, proc))

        def shown(program, d):
            try:
                with open(os.path.join(d, program.file_name(1)), "rb") as f:
                    return f.read().endswith(b"visible soon\n")
            except FileNotFoundError:
                return False

        for program, d, proc in procs:
            with self.subTest(program=program.name):
                self.assertTrue(poll(lambda: shown(program, d), deadline=8.0), "line not flushed")
                self.assertIsNone(proc.poll())
        for _, _, proc in procs:
            proc.stdin.close()
            self.assertEqual(finish(proc), (0, b""))


class StopTest(WriterTest):
    """A stop goes on reading for the grace, at most, and ends at the end of
    the input or when the grace is over; what it did not read stays in the
    pipe."""

    def assertStops(self, proc, status=0, err=b""):
        got = finish(proc, timeout=STOP_DEADLINE + 60)
        self.assertEqual(got, (status, err))

    def test_signal_writes_what_was_read(self):
        # The input lies read but unwritten in the process (well inside the
        # flush interval) when the signal comes; a last line without newline
        # is stored as at the end of the input.
        data = b"".join(line(i) for i in range(300)) + b"X" * 3000 + b"\n" + b"half a line"
        for program in programs():
            for sig in stop_signals():
                for size in ("-1", "600"):
                    with self.subTest(program=program.name, signal=sig.name, maxfilesize=size):
                        d = self.subdir(f"{program.name}-{sig.name}-{size}")
                        proc = self.start(program, d, "-1", size)
                        proc.stdin.write(data)
                        proc.stdin.flush()
                        self.assertTrue(wait_drained(proc.stdin.fileno()))
                        proc.send_signal(sig)
                        self.assertStops(proc)
                        files = log_files(program, d)
                        check_rotation(self, program, files, chunks(data), int(size))
                        self.assertEqual(b"".join(f.body() for f in files), data)

    def test_signal_on_idle_pipe(self):
        # Nothing arrives and the client keeps the pipe open: the run ends
        # when the grace is over, not before, and not much later.
        runs = []
        for program in programs():
            for sig in stop_signals():
                d = self.subdir(f"{program.name}-{sig.name}")
                proc = self.start(program, d, "3", "-1")
                proc.stdin.write(b"before the pause\n")
                proc.stdin.flush()
                runs.append((program, sig, d, proc))
        for program, sig, d, proc in runs:
            self.assertTrue(wait_drained(proc.stdin.fileno()))
        sent = []
        for program, sig, d, proc in runs:
            proc.send_signal(sig)
            sent.append(time.monotonic())
        ended = ended_at([proc for *_, proc in runs], GRACE + STOP_DEADLINE)
        for (program, sig, d, proc), signalled, end in zip(runs, sent, ended):
            with self.subTest(program=program.name, signal=sig.name):
                self.assertIsNotNone(end, "still running after the grace")
                self.assertGreaterEqual(end - signalled, GRACE - 0.2, "ended before the grace was over")
                self.assertStops(proc)
                (f,) = log_files(program, d)
                self.assertEqual(f.body(), b"before the pause\n")
                if program.prefixed:
                    self.assertEqual(len(f.records), 1)

    def test_signal_with_input_still_arriving(self):
        # The client goes on writing, slower than the writer reads: the writer
        # stores what arrives during the grace, ends when it is over, and
        # leaves the rest in the pipe, which the test reads itself.
        for program in programs():
            for sig in stop_signals():
                with self.subTest(program=program.name, signal=sig.name):
                    d = self.subdir(f"{program.name}-{sig.name}")
                    proc, pump, r = self.start_pumped(program, d, "-1", "20000", keep_read_end=True, pause=0.002)
                    self.assertTrue(poll(lambda: len(os.listdir(d)) > 5, deadline=30))
                    proc.send_signal(sig)
                    signalled = time.monotonic()
                    # Every line from here on was written after the signal.
                    after_signal = pump.count + 16
                    (end,) = ended_at([proc], GRACE + STOP_DEADLINE)
                    self.assertIsNotNone(end, "still running after the grace")
                    self.assertGreaterEqual(end - signalled, GRACE - 0.2, "ended before the grace was over")
                    self.assertStops(proc)
                    pump.stop.set()
                    rest = read_to_end(r)
                    pump.join(timeout=30)
                    self.assertFalse(pump.broken)
                    stored = stored_bytes(program, d)
                    expected = pump.expected()
                    self.assertEqual(len(stored) + len(rest), len(expected))
                    self.assertEqual(stored + rest, expected)
                    self.assertIn(pump.line(after_signal), stored, "nothing read after the signal")

    def test_second_signal_ends_the_drain_at_once(self):
        # The first signal starts the grace on an idle pipe, and a line that
        # comes during it is stored. Once a second signal is taken nothing more
        # is read, though the grace has most of its second to go, and the file
        # is closed at once. The exit itself is not timed: under
        # ThreadSanitizer every process waits a second before it ends.
        pairs = [(signal.SIGTERM, signal.SIGTERM), (signal.SIGINT, signal.SIGTERM), (signal.SIGTERM, signal.SIGINT),
                 (signal.SIGHUP, signal.SIGTERM), (signal.SIGTERM, signal.SIGHUP), (signal.SIGHUP, signal.SIGHUP)]
        lines = [b"before the signal\n", b"during the grace\n", b"after the second signal\n"]
        for program in programs():
            for first, second in pairs:
                with self.subTest(program=program.name, first=first.name, second=second.name):
                    d = self.subdir(f"{program.name}-{first.name}-{second.name}")
                    path = os.path.join(d, program.file_name(1))
                    r, w = os.pipe()
                    self.addCleanup(os.close, r)
                    self.addCleanup(os.close, w)
                    proc = self.start(program, d, "3", "-1", stdin=r)
                    os.write(w, lines[0])
                    self.assertTrue(wait_drained(w))
                    proc.send_signal(first)
                    signalled = time.monotonic()
                    self.assertTrue(poll(lambda: not signal_pending(proc.pid, first), interval=0.001),
                                    "the first signal was never taken")
                    os.write(w, lines[1])
                    wait_drained(w, deadline=GRACE)
                    proc.send_signal(second)
                    again = time.monotonic()
                    self.assertTrue(poll(lambda: not signal_pending(proc.pid, second), interval=0.001),
                                    "the second signal was never taken")
                    os.write(w, lines[2])
                    closed = poll(lambda: file_ends_with(path, lines[1]) and time.monotonic(),
                                  deadline=GRACE + STOP_DEADLINE, interval=0.002)
                    self.assertStops(proc)
                    rest = os.read(r, 1000) if pipe_pending(r) else b""
                    stored = stored_bytes(program, d)
                    # Had the grace ended before a line was read, it is still in the pipe.
                    self.assertEqual(stored + rest, b"".join(lines))
                    self.assertFalse(stored.endswith(lines[2]), "read on after the second signal")
                    # On a machine too busy to send the second signal early the
                    # two endings cannot be told apart.
                    if stored.endswith(lines[1]) and again - signalled < GRACE / 2:
                        self.assertLess(closed - again, GRACE / 2, "the file was closed only after the grace")

    def test_signal_before_any_input(self):
        for program in programs():
            with self.subTest(program=program.name):
                d = self.subdir(program.name)
                proc = self.start(program, d, "3", "-1")
                self.assertTrue(poll(lambda: os.path.exists(os.path.join(d, program.file_name(1)))))
                proc.send_signal(signal.SIGTERM)
                self.assertStops(proc)
                (f,) = log_files(program, d)
                self.assertEqual(f.records, [])
                self.assertEqual(len(f.raw), f.header_size)

    def test_signal_during_heavy_input_leaves_whole_files(self):
        for program in programs():
            with self.subTest(program=program.name):
                d = self.subdir(program.name)
                proc, pump, _ = self.start_pumped(program, d, "-1", "2000")
                self.assertTrue(poll(lambda: len(os.listdir(d)) > 20, deadline=30))
                proc.send_signal(signal.SIGTERM)
                self.assertStops(proc)
                pump.join(timeout=30)
                self.assertTrue(pump.broken)
                files = log_files(program, d)
                stored = b"".join(f.body() for f in files)
                # What was stored is the pumped input up to some point; with
                # tallyquill each record is a whole line but maybe the last.
                self.assertTrue(pump.expected().startswith(stored))
                self.assertGreater(stored.count(b"\n"), 100)
                records = chunks(stored)
                check_rotation(self, program, files, records, 2000)
                if program.prefixed:
                    for f in files:
                        for _, content in f.records:
                            self.assertTrue(LINE.match(content) or content is files[-1].records[-1][1], content)
                # The next start continues the numbering and leaves the old files as they are.
                last = files[-1].number
                self.assertClean(run(program, d, "-1", "2000", b"next run\n"))
                after = log_files(program, d)
                self.assertEqual(after[-1].number, last + 1)
                self.assertEqual(after[-1].body(), b"next run\n")
                self.assertEqual(b"".join(f.body() for f in after[:-1]), stored)

    def test_restart_on_the_same_pipe_loses_no_line(self):
        for program in programs():
            with self.subTest(program=program.name):
                d = self.subdir(program.name)
                r, w = os.pipe()
                pump = Pump(w, tail=3000)
                a = self.start(program, d, "-1", "5000", stdin=r)
                pump.start()
                self.assertTrue(poll(lambda: len(os.listdir(d)) > 10, deadline=30))
                a.send_signal(signal.SIGTERM)
                self.assertStops(a)
                # Input a left unread stays in the pipe for b.
                self.assertTrue(poll(lambda: pipe_pending(r) > 0))
                pump.stop.set()  # the pump blocks on the full pipe until b reads
                b = self.start(program, d, "-1", "5000", stdin=r)
                os.close(r)
                pump.join(timeout=60)
                self.assertFalse(pump.broken)
                self.assertStops(b)
                files = log_files(program, d)
                stored = b"".join(f.body() for f in files)
                expected = pump.expected()
                self.assertEqual(len(stored), len(expected))
                self.assertEqual(stored, expected)
                pids = {f.pid for f in files}
                self.assertEqual(pids, {a.pid, b.pid})


def ignoring(sig):
    """A preexec_fn that starts the program with sig ignored, as nohup does
    with SIGHUP and a shell with SIGINT for a job in the background."""
    def setup():
        signal.signal(sig, signal.SIG_IGN)
    return setup


def signal_sets(pid, field):
    """The signal set `field` of /proc/<pid>/task/*/status (SigIgn, SigBlk)
    for every thread of the process."""
    sets = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                for text in f:
                    if text.startswith(field + ":"):
                        bits = int(text.split()[1], 16)
                        sets.append({sig for sig in range(1, 65) if bits >> (sig - 1) & 1})
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that has just ended
    return sets


class IgnoredStopSignalTest(WriterTest):
    """A stop signal that is ignored when the writer starts stays ignored; the
    other stop signals still stop it."""

    def test_signal_ignored_at_start_is_no_stop(self):
        # The runs go side by side, as each has to outlive the grace by far.
        # Each is ended at last by the end of its input or by another stop
        # signal, while its input still arrives.
        runs = []
        for program in programs():
            for ignored in (signal.SIGHUP, signal.SIGINT):
                for ending in [None] + [sig for sig in stop_signals() if sig != ignored]:
                    d = self.subdir(f"{program.name}-{ignored.name}-{ending.name if ending else 'end'}")
                    r, w = os.pipe()
                    self.addCleanup(os.close, r)
                    proc = self.start(program, d, "-1", "20000", stdin=r, preexec_fn=ignoring(ignored))
                    pump = Pump(w, pause=0.005)
                    pump.start()
                    runs.append((program, ignored, ending, d, proc, pump, r))
        for *_, d, proc, pump, r in runs:
            self.assertTrue(poll(lambda: len(os.listdir(d)) > 3, deadline=30), "the input is not stored")
        for _, ignored, _, _, proc, _, _ in runs:
            proc.send_signal(ignored)
        signalled = time.monotonic()
        time.sleep(max(0.0, signalled + 2 * GRACE + 0.5 - time.monotonic()))
        # Every line from here on was written long after the ignored signal.
        later = []
        for program, ignored, ending, d, proc, pump, r in runs:
            later.append(pump.count + 16)
            with self.subTest(program=program.name, ignored=ignored.name, ending=ending.name if ending else None):
                self.assertIsNone(proc.poll(), "the ignored signal stopped the writer")
                ignoring_sets = signal_sets(proc.pid, "SigIgn")
                self.assertTrue(ignoring_sets)
                self.assertTrue(all(ignored in s for s in ignoring_sets), "no longer ignored")
                # Blocked in every thread, it would wait for delivery in spite
                # of being ignored; a sanitizer's own thread blocks everything.
                self.assertFalse(all(ignored in s for s in signal_sets(proc.pid, "SigBlk")),
                                 "blocked: it would wait for delivery in spite of being ignored")
                self.assertFalse(signal_pending(proc.pid, ignored), "it waits for delivery")
        for _, _, ending, _, proc, pump, _ in runs:
            if ending:
                proc.send_signal(ending)
            else:
                pump.stop.set()
        stopped = [proc for _, _, ending, _, proc, _, _ in runs if ending]
        ended = dict(zip(stopped, ended_at(stopped, GRACE + STOP_DEADLINE)))
        for (program, ignored, ending, d, proc, pump, r), line_later in zip(runs, later):
            with self.subTest(program=program.name, ignored=ignored.name, ending=ending.name if ending else None):
                if ending:
                    self.assertIsNotNone(ended[proc], f"{ending.name} did not stop the writer")
                    self.assertEqual(finish(proc), (0, b""))
                    pump.stop.set()
                    rest = read_to_end(r)
                    pump.join(timeout=30)
                    stored = stored_bytes(program, d)
                    self.assertEqual(stored + rest, pump.expected())
                    self.assertTrue(pump.line(line_later) in stored, "lines after the ignored signal are missing")
                else:
                    pump.join(timeout=30)
                    self.assertFalse(pump.is_alive(), "the writer stopped reading")
                    self.assertEqual(finish(proc), (0, b""))
                    self.assertEqual(pipe_pending(r), 0)
                    stored = stored_bytes(program, d)
                    self.assertEqual(len(stored), len(pump.expected()))
                    self.assertEqual(stored, pump.expected())
                self.assertFalse(pump.broken)


class WriteFailureTest(WriterTest):
    """The log directory lies on a full file system (a link to /dev/full at
    the file's name would be removed, not written through)."""

    def expected_error(self, program, d):
        path = os.path.join(d, program.file_name(1))
        return f"Cannot write line to file: `{quoted(path)}`: No space left on device\n".encode()

    def test_full_device(self):
        long_input = b"".join(line(i) for i in range(20000))
        for program in programs():
            for name, data in (("empty", b""), ("one line", b"a line\n"), ("long", long_input)):
                with self.subTest(program=program.name, input=name):
                    d = self.full_file_system(f"{program.name}-{name}")
                    result = run(program, d, "3", "-1", data)
                    self.assertEqual(result.stderr, self.expected_error(program, d))
                    self.assertEqual(result.returncode, 1)

    def test_full_device_on_stop(self):
        for program in programs():
            with self.subTest(program=program.name):
                d = self.full_file_system(program.name)
                proc = self.start(program, d, "3", "-1")
                proc.stdin.write(b"never stored\n")
                proc.stdin.flush()
                self.assertTrue(wait_drained(proc.stdin.fileno()))
                proc.send_signal(signal.SIGTERM)
                status, err = finish(proc)
                self.assertEqual((status, err), (1, self.expected_error(program, d)))


FILE_SIZE_LIMIT = 64 << 10


def limiting_file_size(limit):
    """A preexec_fn that starts the program with a file size limit and SIGXFSZ
    at its default action, which kills a process that writes past the limit:
    the program has to ignore it itself. (The interpreter ignores SIGXFSZ,
    and an ignored signal stays ignored across exec; subprocess resets it by
    default, but the test does not lean on that.)"""
    def setup():
        signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return setup


class FileSizeLimitTest(WriterTest):
    """RLIMIT_FSIZE below what the current file takes: the write that reaches
    past it stores what fits and fails with EFBIG, which ends the run as any
    failed write does."""

    def numbered_input(self, program, size):
        """Lines that make about `size` bytes in a file of the program (a
        tallyquill record's prefix taken as 83 bytes)."""
        lines = []
        taken = 0
        while taken < size:
            lines.append(line(len(lines)))
            taken += len(lines[-1]) + (83 if program.prefixed else 0)
        return b"".join(lines)

    def check_cut(self, program, data, records):
        """data is a file cut at the limit: its whole records are the first of
        records, and what follows them is the start of the next one."""
        self.assertEqual(len(data), FILE_SIZE_LIMIT, "not cut at the limit")
        whole = data[:data.rfind(b"\n") + 1]
        f = parse_log(program, whole, 1)
        if not program.prefixed:
            self.assertEqual(data, (whole[:f.header_size] + b"".join(records))[:len(data)])
            return
        contents = [content for _, content in f.records]
        self.assertGreater(len(contents), 100)
        self.assertEqual(contents, records[:len(contents)])
        stamp = b"0000-00-00T00:00:00.000Z"
        following = stamp + b" info envoy[%s] [Originator@5417 sub=Default] " % f.thread_id.encode()
        following += records[len(contents)]
        tail = data[len(whole):]
        self.assertLess(len(tail), len(following))
        shape = bytes(ord("0") if chr(c).isdigit() else c for c in tail[:len(stamp)])
        self.assertEqual(shape + tail[len(stamp):], following[:len(tail)], "the cut record differs")

    def test_write_past_the_file_size_limit(self):
        # Without the limit's signal ignored by the program, it would be
        # killed at the first write past the limit, as the probe is.
        with open(os.path.join(self.dir, "probe"), "wb") as out:
            probe = subprocess.run(["head", "-c", str(FILE_SIZE_LIMIT + 1), "/dev/zero"], stdout=out,
                                   preexec_fn=limiting_file_size(FILE_SIZE_LIMIT), timeout=RUN_TIMEOUT)
        self.assertEqual(probe.returncode, -signal.SIGXFSZ)
        cases = [
            # name, MAXFILESIZE, bytes the input makes in the files, whether the limit is reached
            ("cut while input arrives", "-1", 4 * FILE_SIZE_LIMIT, True),
            # Below the 128 KiB buffer: the write fails only when the file is closed.
            ("cut at the end of the input", "-1", FILE_SIZE_LIMIT * 3 // 2, True),
            ("cut before the file is finished", str(2 * FILE_SIZE_LIMIT), 4 * FILE_SIZE_LIMIT, True),
            ("every file finished below the limit", "20000", 4 * FILE_SIZE_LIMIT, False),
        ]
        for program in programs():
            for name, size, amount, cut in cases:
                with self.subTest(program=program.name, case=name):
                    d = self.subdir(f"{program.name}-{name}")
                    data = self.numbered_input(program, amount)
                    result = subprocess.run([program.path, d, "-1", size], input=data, stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE, preexec_fn=limiting_file_size(FILE_SIZE_LIMIT),
                                            timeout=RUN_TIMEOUT)
                    if not cut:
                        self.assertClean(result)
                        files = log_files(program, d)
                        check_rotation(self, program, files, chunks(data), int(size))
                        self.assertEqual(b"".join(f.body() for f in files), data)
                        continue
                    path = os.path.join(d, program.file_name(1))
                    self.assertEqual(result.stderr,
                                     f"Cannot write line to file: `{quoted(path)}`: File too large\n".encode())
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual(self.names(d),
                                     sorted([program.lock_name(), program.link_name(), program.file_name(1)]))
                    with open(path, "rb") as f:
                        self.check_cut(program, f.read(), chunks(data))


class ReadFailureTest(WriterTest):
    def test_unreadable_input_is_fatal(self):
        """A failed read of standard input ends the run with its reason; the
        file opened so far is closed with its header."""
        for program in programs():
            for name, reason in (("closed", "Bad file descriptor"), ("a directory", "Is a directory")):
                with self.subTest(program=program.name, input=name):
                    d = self.subdir(f"{program.name}-{name}")
                    args = [program.path, d, "3", "-1"]
                    if name == "closed":
                        result = subprocess.run(args, stdin=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                                preexec_fn=lambda: os.close(0), timeout=RUN_TIMEOUT)
                    else:
                        fd = os.open(d, os.O_RDONLY | os.O_DIRECTORY)
                        try:
                            result = subprocess.run(args, stdin=fd, stderr=subprocess.PIPE, timeout=RUN_TIMEOUT)
                        finally:
                            os.close(fd)
                    self.assertEqual(result.stderr, f"Cannot read line from stdin: {reason}\n".encode())
                    self.assertEqual(result.returncode, 1)
                    files = log_files(program, d)
                    self.assertEqual(len(files), 1)


if __name__ == "__main__":
    unittest.main()

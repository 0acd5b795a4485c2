"""Cleanups from outside while a writer runs: a sweep of old files, the lock
file or the current file removed, the whole directory removed, the current
file truncated. The writer finds out at its periodic flush."""

import gzip
import os
import re
import shutil
import signal
import subprocess
import threading
import time
import unittest

from quilltest import (LINE_PREFIX, RUN_TIMEOUT, SECTION_LINE, WriterTest, ended_at, file_numbers, finish, lock_is_held,
                       lock_path, log_files, parse_log, pipe_pending, poll, programs, quoted, read_to_end, wait_drained,
                       wait_widened)

FLUSH = 5.0      # the writers' flush period
MARGIN = 10.0    # generous: a loaded machine delays a flush, never by this much
GRACE = 1.0      # how long a stopped writer goes on reading
SETTLE = 30.0    # generous: only a stuck archive thread misses it
OLD = 40 * 86400  # an age that a sweep of files older than 30 days picks
RECENT = 60.0    # an mtime this close to now was set by the writer
AFTER_FLUSH = 0.5  # well clear of a flush's checks, well before the next flush


class Stderr:
    """A started program's standard error, read while it runs."""

    def __init__(self, proc):
        self.proc = proc
        self.fd = proc.stderr.fileno()
        self.seen = b""
        os.set_blocking(self.fd, False)

    def read(self):
        try:
            while part := os.read(self.fd, 1 << 16):
                self.seen += part
        except BlockingIOError:
            pass
        return self.seen

    def shows(self, line, deadline):
        return poll(lambda: line in self.read().splitlines(keepends=True), deadline)

    def finish(self, timeout=RUN_TIMEOUT):
        """As quilltest.finish, with everything the program wrote to standard error."""
        self.read()
        os.set_blocking(self.fd, True)
        status, rest = finish(self.proc, timeout)
        return status, self.seen + rest


def relocked_line(program, d):
    return f"Lock file `{lock_path(program, d)}` was removed or replaced; locked it again.\n".encode()


def taken_line(program, d):
    return f"Cannot lock directory `{quoted(d)}`: another writer of {program.base} logs took it.\n".encode()


def removed_line(path):
    return f"Log file `{path}` was removed; going on in the next file.\n".encode()


def age(path):
    return time.time() - os.stat(path).st_mtime


def inode(path):
    return os.stat(path).st_ino


def file_size(path):
    try:
        return os.path.getsize(path)
    except FileNotFoundError:
        return -1


def steady_size(path):
    """Whether the file's size stays the same for a moment."""
    size = file_size(path)
    time.sleep(0.1)
    return file_size(path) == size


PUMP_LINE = re.compile(rb"[A-Z](\d{8}) x*\n")


def first_line_number(body):
    m = PUMP_LINE.match(body)
    if not m:
        raise AssertionError(f"does not start with a whole line: {body[:200]!r}")
    return int(m.group(1))


def bare_body(program, data):
    """The stored lines of a file that has lost its header, prefixes removed;
    every record must be one whole line."""
    if not program.prefixed:
        return data
    body = []
    pos = 0
    while pos < len(data):
        p = LINE_PREFIX.match(data, pos)
        if not p:
            raise AssertionError(f"record at byte {pos} lacks a prefix: {data[pos:pos + 200]!r}")
        end = data.find(b"\n", p.end()) + 1
        if end == 0:
            raise AssertionError(f"record at byte {pos} has no end: {data[pos:pos + 200]!r}")
        body.append(data[p.end():end])
        pos = end
    return b"".join(body)


class OutsideTest(WriterTest):
    def at_next_flush(self, runs, act):
        """Calls act(run) for every run soon after its writer's next flush:
        the flush sets the lock file's mtime, which is set 40 days back here
        first. run[0] is the program, run[1] its directory. The call waits a
        moment after the touch, so that it cannot come between the flush's
        checks of the lock file and the current file that follow it."""
        for program, d, *_ in runs:
            then = time.time() - OLD
            os.utime(lock_path(program, d), (then, then))
        pending = list(runs)
        due = []  # (monotonic time, run)
        end = time.monotonic() + FLUSH + MARGIN
        while pending or due:
            if pending and time.monotonic() > end:
                break
            for run in list(pending):
                if age(lock_path(run[0], run[1])) < RECENT:
                    pending.remove(run)
                    due.append((time.monotonic() + AFTER_FLUSH, run))
            now = time.monotonic()
            for _, run in [entry for entry in due if entry[0] <= now]:
                act(run)
            due = [entry for entry in due if entry[0] > now]
            time.sleep(0.02)
        self.assertEqual([run[0].name for run in pending], [], "no flush touched the lock file")

    def start_on_pipe(self, program, d, data):
        """Starts a writer of unbounded files on a pipe that holds data; returns
        the process and the pipe's write end (a file, closed at cleanup)."""
        r, w = os.pipe()
        proc = self.start(program, d, "-1", "-1", stdin=r)
        os.close(r)
        w = os.fdopen(w, "wb", buffering=0)
        self.addCleanup(w.close)
        w.write(data)
        return proc, w

    def test_sweep_of_old_files_spares_the_lock(self):
        # Without the flush's touch the lock file keeps its creation's age,
        # and the sweep deletes it: the next writer would then find the
        # directory free while this one still writes there.
        runs = []
        for program in programs():
            d = self.subdir(program.name)
            stale = os.path.join(d, "stale.txt")  # what the sweep is for
            with open(stale, "wb"):
                pass
            os.utime(stale, (time.time() - OLD,) * 2)
            a, client_a, _ = self.start_pumped(program, d, "-1", "50000", tag="A", pause=0.005)
            self.assertTrue(poll(lambda: lock_is_held(program, d)), "the writer holds no lock")
            runs.append((program, d, stale, a, client_a, inode(lock_path(program, d))))
        self.at_next_flush(runs, lambda run: None)

        handed = []
        for program, d, stale, a, client_a, locked in runs:
            with self.subTest(program=program.name, step="sweep"):
                # Files vanish under the sweep as they are compressed: its
                # status may tell of that, what it deleted may not.
                swept = subprocess.run(["find", d, "-type", "f", "-mtime", "+30", "-print", "-delete"],
                                       capture_output=True, text=True, timeout=60)
                self.assertEqual(swept.stdout.splitlines(), [stale])
                self.assertEqual(inode(lock_path(program, d)), locked)
            # A restart while the old writer's client still writes.
            b, client_b, _ = self.start_pumped(program, d, "-1", "50000", tag="B", pause=0.005)
            self.assertTrue(wait_widened(client_b.fd), "the new writer did not get going")
            a.send_signal(signal.SIGTERM)
            threading.Timer(0.2, client_a.stop.set).start()
            handed.append((program, d, a, client_a, b, client_b, locked))

        for program, d, a, client_a, b, client_b, locked in handed:
            with self.subTest(program=program.name, step="hand-over"):
                (a_ended,) = ended_at([a], GRACE + MARGIN)
                self.assertIsNotNone(a_ended, "the stopped writer did not end")
                self.assertEqual(finish(a), (0, b""))
                client_a.join(timeout=30)
                self.assertFalse(client_a.broken, "the stopped writer left its client a broken pipe")
                seen = max(file_numbers(program, d))
                self.assertTrue(poll(lambda: max(file_numbers(program, d)) > seen + 2, deadline=30),
                                "the new writer did not carry on")
                client_b.stop.set()
                client_b.join(timeout=60)
                self.assertFalse(client_b.broken)
                self.assertEqual(finish(b), (0, b""))

                files_a, files_b = self.split_by_writer(program, d, a, b)
                self.assertEqual(b"".join(f.body() for f in files_a), client_a.expected())
                self.assertEqual(b"".join(f.body() for f in files_b), client_b.expected())
                self.assertEqual(inode(lock_path(program, d)), locked, "the lock file was replaced")

    def test_removed_lock_file_is_locked_again(self):
        # The flush makes the lock file anew and locks it, so a writer that
        # starts afterwards waits as it would have for the first one.
        runs = []
        for program in programs():
            d = self.subdir(program.name)
            a = self.start(program, d, "-1", "-1")
            a.stdin.write(b"A before\n")
            a.stdin.flush()
            self.assertTrue(poll(lambda: lock_is_held(program, d)), "the writer holds no lock")
            removed = inode(lock_path(program, d))
            os.unlink(lock_path(program, d))
            runs.append((program, d, a, Stderr(a), removed))

        waiting = []
        for program, d, a, err_a, removed in runs:
            with self.subTest(program=program.name, step="locked again"):
                self.assertTrue(err_a.shows(relocked_line(program, d), FLUSH + MARGIN), err_a.seen)
                self.assertTrue(lock_is_held(program, d))
                self.assertNotEqual(inode(lock_path(program, d)), removed)
            a.stdin.write(b"A after\n")
            a.stdin.flush()
            b, w = self.start_on_pipe(program, d, b"B waits\n")
            # It widens its pipe before it tries the lock.
            self.assertTrue(wait_widened(w.fileno()), "the second writer did not get going")
            waiting.append((program, d, a, err_a, b, w))

        time.sleep(2.0)
        for program, d, a, err_a, b, w in waiting:
            with self.subTest(program=program.name, step="second writer waits"):
                self.assertIsNone(b.poll(), "the second writer ended")
                self.assertEqual(file_numbers(program, d), [1])
                self.assertEqual(pipe_pending(w.fileno()), len(b"B waits\n"), "the second writer read its input")
                self.assertTrue(lock_is_held(program, d))

        for program, d, a, err_a, b, w in waiting:
            with self.subTest(program=program.name, step="hand-over"):
                a.stdin.close()
                self.assertEqual(err_a.finish(), (0, relocked_line(program, d)))
                self.assertTrue(wait_drained(w.fileno(), deadline=FLUSH + MARGIN),
                                "the second writer did not take over")
                w.close()
                self.assertEqual(finish(b), (0, b""))
                files = log_files(program, d)
                self.assertEqual([(f.number, f.pid, f.body()) for f in files],
                                 [(1, a.pid, b"A before\nA after\n"), (2, b.pid, b"B waits\n")])

    def test_lock_taken_before_the_next_flush(self):
        # A second writer starts right after the removal and takes the new lock
        # file before the first one's next flush: the first one then stops
        # reading, writes what it read into its current file and ends. The
        # second one's start hands that file to its archive queue, which may
        # compress and remove it under the first one's last writes: what the
        # .gz holds is a beginning of the first one's input, no more.
        runs = []
        for program in programs():
            d = self.subdir(f'{program.name} "taken" & lost')
            a, client_a, r = self.start_pumped(program, d, "-1", "-1", keep_read_end=True, tag="A", pause=0.01)
            self.assertTrue(poll(lambda: lock_is_held(program, d) and file_numbers(program, d) == [1]),
                            "the writer did not get going")
            runs.append([program, d, a, Stderr(a), client_a, r])

        def take(run):
            program, d = run[0], run[1]
            os.unlink(lock_path(program, d))
            run.extend(self.start_on_pipe(program, d, b"B took over\n"))

        self.at_next_flush(runs, take)
        for program, d, a, err_a, client_a, r, b, w in runs:
            with self.subTest(program=program.name):
                (a_ended,) = ended_at([a], FLUSH + MARGIN)
                self.assertIsNotNone(a_ended, "the writer that lost its lock did not end")
                self.assertEqual(err_a.finish(), (1, taken_line(program, d)))
                client_a.stop.set()
                rest = read_to_end(r)
                client_a.join(timeout=30)
                self.assertFalse(client_a.broken)
                # The second writer compresses the first one's file, then ends.
                self.assertTrue(poll(lambda: not os.path.exists(os.path.join(d, program.file_name(1))),
                                     deadline=SETTLE), "the taken-over file was not compressed")
                w.close()
                self.assertEqual(finish(b), (0, b""))

                self.assertEqual(file_numbers(program, d), [1, 2])
                (second,) = log_files(program, d, numbers=lambda n: n == 2)
                self.assertEqual((second.gz, second.pid, second.body()), (False, b.pid, b"B took over\n"))
                # The compression may have caught the first one's file in the
                # middle of a flush: its last record can be cut short. Every
                # line of the pump ends in a newline, so the whole records are
                # what comes before the last one.
                with gzip.open(os.path.join(d, program.file_name(1, gz=True)), "rb") as f:
                    raw = f.read()
                first = parse_log(program, raw[:raw.rfind(b"\n") + 1], 1, True)
                self.assertEqual(first.pid, a.pid)
                stored = first.body()
                expected = client_a.expected()
                self.assertTrue(expected.startswith(stored), "the first writer stored what it was not given")
                self.assertTrue(expected.endswith(rest), "the first writer's pipe lost lines")
                self.assertLessEqual(len(stored) + len(rest), len(expected))

    def test_removed_current_file(self):
        # Whatever was written to the removed file is gone; from the flush
        # that finds it on, the writer goes on in the next file as at a
        # rotation. The removed file is not compressed: its job would fail.
        runs = []
        for program in programs():
            d = self.subdir(program.name)
            a, client, _ = self.start_pumped(program, d, "-1", "-1", tag="A", pause=0.01)
            first = os.path.join(d, program.file_name(1))
            self.assertTrue(poll(lambda: file_size(first) > 1000, deadline=FLUSH + MARGIN), "nothing flushed")
            os.unlink(first)
            runs.append((program, d, a, Stderr(a), client, first))

        for program, d, a, err_a, client, first in runs:
            with self.subTest(program=program.name):
                self.assertTrue(err_a.shows(removed_line(first), FLUSH + MARGIN), err_a.seen)
                after = client.count  # every line from here on came after the report
                second = os.path.join(d, program.file_name(2))
                link = os.path.join(d, program.link_name())
                self.assertTrue(poll(lambda: os.path.exists(second) and os.readlink(link) == second),
                                "the link does not lead to the next file")
                # Time for a wrongly queued job of the removed file to fail.
                self.assertTrue(poll(lambda: client.count > after + 1000, deadline=30))
                client.stop.set()
                client.join(timeout=30)
                self.assertFalse(client.broken)
                self.assertEqual(err_a.finish(), (0, removed_line(first)))

                self.assertEqual(self.names(d), sorted([program.lock_name(), program.link_name(),
                                                        program.file_name(2)]))
                (f,) = log_files(program, d)
                self.assertEqual((f.number, f.pid), (2, a.pid))
                body = f.body()
                start = first_line_number(body)
                self.assertLessEqual(start, after)
                self.assertEqual(body, b"".join(client.line(i) for i in range(start, client.count)))

    def test_removed_directory_is_fatal(self):
        # Right after a flush, so that the whole directory is gone at the next
        # one: the lock cannot be made again, the current file is found
        # removed, and the next file cannot be opened.
        runs = []
        for program in programs():
            for feed in ("idle", "input arriving"):
                d = self.subdir(f'{program.name} {feed} "gone" & all')
                if feed == "idle":
                    a = self.start(program, d, "-1", "-1")
                    a.stdin.write(b"before\n")
                    a.stdin.flush()
                    client = None
                else:
                    a, client, _ = self.start_pumped(program, d, "-1", "-1", pause=0.05)
                self.assertTrue(poll(lambda: lock_is_held(program, d) and file_numbers(program, d) == [1]),
                                "the writer did not get going")
                runs.append([program, d, feed, a, Stderr(a), client])

        def remove(run):
            shutil.rmtree(run[1])
            run.append(time.monotonic())

        self.at_next_flush(runs, remove)
        ended = ended_at([run[3] for run in runs], FLUSH + MARGIN)
        for (program, d, feed, a, err_a, client, removed), end in zip(runs, ended):
            with self.subTest(program=program.name, feed=feed):
                self.assertIsNotNone(end, "still running a flush period after the directory went")
                self.assertLess(end - removed, FLUSH + MARGIN)
                status, err = err_a.finish()
                if client:
                    client.join(timeout=30)
                first = os.path.join(d, program.file_name(1))
                second = os.path.join(d, program.file_name(2))
                self.assertEqual(err.decode().splitlines(), [
                    f"Cannot lock file: `{lock_path(program, d)}`: No such file or directory",
                    removed_line(first).decode().rstrip("\n"),
                    f"Cannot open file: `{quoted(second)}`: No such file or directory",
                ])
                self.assertEqual(status, 1)
                self.assertFalse(os.path.exists(d))

    def test_truncated_current_file(self):
        # As a rotation by copy and truncate does it. The input is slow enough
        # that only the flush writes the file, so that it starts at a record.
        # Without O_APPEND the next write would land at the old offset, behind
        # a hole of NUL bytes.
        runs = []
        for program in programs():
            d = self.subdir(program.name)
            a, client, _ = self.start_pumped(program, d, "-1", "-1", tag="A", width=30, pause=0.2)
            path = os.path.join(d, program.file_name(1))
            self.assertTrue(poll(lambda: lock_is_held(program, d) and file_size(path) > 0),
                            "the writer did not get going")
            runs.append([program, d, a, client, path])

        def truncate(run):
            os.truncate(run[4], 0)
            run.append(run[3].count)

        self.at_next_flush(runs, truncate)
        for program, d, a, client, path, truncated in runs:
            with self.subTest(program=program.name):
                self.assertTrue(poll(lambda: file_size(path) > 0, deadline=FLUSH + MARGIN),
                                "nothing written after the truncation")
                # A read may see a write in progress only up to a page.
                self.assertTrue(poll(lambda: steady_size(path)), "the file keeps growing")
                with open(path, "rb") as f:
                    data = f.read()
                self.assertEqual(data.find(b"\0"), -1, "a hole of NUL bytes")
                self.assertIsNone(SECTION_LINE.search(data), "a header was written again")
                body = bare_body(program, data)
                start = first_line_number(body)
                self.assertLessEqual(start, truncated)
                count = body.count(b"\n")
                self.assertEqual(body, b"".join(client.line(i) for i in range(start, start + count)))

                client.stop.set()
                client.join(timeout=30)
                self.assertFalse(client.broken)
                self.assertEqual(finish(a), (0, b""))
                self.assertEqual(file_numbers(program, d), [1])
                with open(path, "rb") as f:
                    data = f.read()
                self.assertEqual(data.find(b"\0"), -1, "a hole of NUL bytes")
                self.assertEqual(bare_body(program, data),
                                 b"".join(client.line(i) for i in range(start, client.count)))


if __name__ == "__main__":
    unittest.main()

"""One writer per program and directory: a second copy waits for the lock
file, takes over when the first ends or dies, and gives up after its wait
without touching the directory. The two programs keep sharing a directory."""

import datetime
import errno
import os
import signal
import stat
import threading
import time
import unittest

from quilltest import (FILE_NAME, WriterTest, check_rotation, chunks, ended_at, file_numbers, finish, hold_lock,
                       lock_is_held, lock_path, log_files, parse_log, pipe_pending, poll, programs, quoted, run,
                       snapshot, stored_bytes, wait_drained, wait_widened)

LOCK_WAIT = 10.0  # how long a second writer waits for the lock
GRACE = 1.0       # how long a stopped writer goes on reading
MARGIN = 20.0     # generous: only a hung or far too patient process misses it


def numbered(tag, count, width=70):
    return [b"%s%05d %s\n" % (tag, i, b"z" * (i % width)) for i in range(count)]


def locked_line(program, directory):
    return (f"Cannot lock directory `{quoted(directory)}`: another writer of {program.base} logs is using it.\n"
            .encode())


def now_ms():
    now = datetime.datetime.now(datetime.timezone.utc)
    return now.replace(microsecond=now.microsecond // 1000 * 1000)


class HandOverTest(WriterTest):
    def settled(self, program, d):
        """True once only the current file (as the link shows it) is left
        uncompressed."""
        try:
            target = os.readlink(os.path.join(d, program.link_name()))
        except OSError:
            return False  # re-pointed just now
        current = int(FILE_NAME.match(os.path.basename(target)).group(2))
        return all(not os.path.exists(os.path.join(d, program.file_name(n))) for n in range(1, current))

    def test_second_copy_waits_and_carries_on(self):
        # While the first copy runs, the second reads nothing and touches
        # nothing: had it started, it would take the first one's current file
        # for finished and compress it under the first one's writes.
        for program in programs():
            with self.subTest(program=program.name):
                d = self.subdir(program.name)
                first = numbered(b"A", 400)
                second = numbered(b"B", 3000)  # more than an unwidened pipe holds
                a = self.start(program, d, "-1", "4000")
                a.stdin.write(b"".join(first[:200]))
                a.stdin.flush()
                self.assertTrue(wait_drained(a.stdin.fileno()))
                self.assertTrue(poll(lambda: lock_is_held(program, d)), "the first copy holds no lock")
                self.assertTrue(poll(lambda: self.settled(program, d), deadline=30))
                names = self.names(d)

                r, w = os.pipe()
                b = self.start(program, d, "-1", "4000", stdin=r)
                os.close(r)
                # The client runs ahead into the widened pipe while the copy waits.
                self.assertTrue(wait_widened(w), "the waiting copy did not widen its pipe")
                os.set_blocking(w, False)
                waiting_input = b"".join(second)
                self.assertEqual(os.write(w, waiting_input), len(waiting_input))
                # The first copy goes on: it finishes and compresses more files.
                a.stdin.write(b"".join(first[200:]))
                a.stdin.flush()
                self.assertTrue(wait_drained(a.stdin.fileno()))
                self.assertTrue(poll(lambda: self.settled(program, d) and self.names(d) != names, deadline=30))
                self.assertIsNone(b.poll(), "the second copy ended while the first ran")
                self.assertEqual(pipe_pending(w), len(waiting_input), "the waiting copy read its input")

                a_ended = now_ms()
                a.stdin.close()
                self.assertEqual(finish(a), (0, b""))
                os.close(w)
                self.assertEqual(finish(b), (0, b""))

                files_a, files_b = self.split_by_writer(program, d, a, b)
                self.assertGreaterEqual(files_b[0].section_time, a_ended, "opened before the first copy ended")
                check_rotation(self, program, files_a, chunks(b"".join(first)), 4000)
                check_rotation(self, program, files_b, chunks(b"".join(second)), 4000)

    def test_second_copy_gives_up_after_its_wait(self):
        # The directory holds what a start would work on: an earlier run's
        # plain files to compress, more than MAXFILENUM to delete, a link to
        # re-point. The lock is held from here; both programs wait side by side.
        cases = []
        for program in programs():
            d = self.subdir(f'{program.name} "held" & waited for')
            self.assertClean(run(program, d, "-1", "0", b"".join(numbered(b"old", 6))))
            lock = hold_lock(program, d)
            self.addCleanup(os.close, lock)
            before = snapshot(d)
            r, w = os.pipe()
            self.addCleanup(os.close, r)
            self.addCleanup(os.close, w)
            started = time.monotonic()
            proc = self.start(program, d, "2", "0", stdin=r)
            self.assertTrue(wait_widened(w), "the waiting writer did not widen its pipe")
            waiting_input = b"".join(numbered(b"W", 3000))
            os.set_blocking(w, False)
            self.assertEqual(os.write(w, waiting_input), len(waiting_input))
            cases.append((program, d, before, r, w, started, proc, waiting_input))
        for program, d, before, r, w, started, proc, waiting_input in cases:
            with self.subTest(program=program.name):
                status, err = finish(proc, timeout=LOCK_WAIT + MARGIN)
                waited = time.monotonic() - started
                self.assertEqual((status, err), (1, locked_line(program, d)))
                self.assertGreaterEqual(waited, LOCK_WAIT - 1)
                self.assertLess(waited, LOCK_WAIT + MARGIN)
                self.assertEqual(snapshot(d), before)
                # Not a byte read: the next reader of the pipe gets all of it.
                self.assertEqual(pipe_pending(w), len(waiting_input))
                os.set_blocking(r, False)
                self.assertEqual(os.read(r, len(waiting_input) + 1), waiting_input)

    def test_killed_holder_lets_the_next_one_start_at_once(self):
        for program in programs():
            with self.subTest(program=program.name):
                d = self.subdir(program.name)
                a = self.start(program, d, "-1", "-1")
                a.stdin.write(b"first writer\n")
                a.stdin.flush()
                self.assertTrue(poll(lambda: lock_is_held(program, d)), "the first writer holds no lock")
                self.assertTrue(poll(lambda: file_numbers(program, d) == [1]))
                r, w = os.pipe()
                b = self.start(program, d, "-1", "-1", stdin=r)
                os.close(r)
                os.write(w, b"second writer\n")
                self.assertTrue(wait_widened(w), "the second writer did not get going")
                a.kill()
                a.wait()
                killed = time.monotonic()
                second_file = os.path.join(d, program.file_name(2))
                self.assertTrue(poll(lambda: os.path.exists(second_file), deadline=LOCK_WAIT + MARGIN))
                self.assertLess(time.monotonic() - killed, 5.0, "the lock of a killed writer was not free")
                os.close(w)
                self.assertEqual(finish(b), (0, b""))
                with open(second_file, "rb") as f:
                    taken_over = parse_log(program, f.read(), 2)
                self.assertEqual(taken_over.pid, b.pid)
                self.assertEqual(taken_over.body(), b"second writer\n")

    def test_hand_over_on_a_stop(self):
        # As a web server restarts: the old writer is stopped while its client
        # still writes for 200 ms and then closes the pipe; the new writer
        # starts at once on the same directory with its own pipe and client.
        for program in programs():
            with self.subTest(program=program.name):
                d = self.subdir(program.name)
                a, client_a, _ = self.start_pumped(program, d, "-1", "20000", tag="A", pause=0.002)
                self.assertTrue(poll(lambda: len(file_numbers(program, d)) > 3, deadline=30))

                a.send_signal(signal.SIGTERM)
                b, client_b, _ = self.start_pumped(program, d, "-1", "20000", tag="B", pause=0.002)
                threading.Timer(0.2, client_a.stop.set).start()

                (a_ended,) = ended_at([a], GRACE + MARGIN)
                self.assertIsNotNone(a_ended, "the stopped writer did not end")
                self.assertEqual(finish(a), (0, b""))
                client_a.join(timeout=30)
                self.assertFalse(client_a.broken, "the stopped writer left its client a broken pipe")
                # The new writer has taken over and rotated a few times.
                seen = max(file_numbers(program, d))
                self.assertTrue(poll(lambda: max(file_numbers(program, d)) > seen + 2, deadline=30))
                client_b.stop.set()
                client_b.join(timeout=60)
                self.assertFalse(client_b.broken)
                self.assertEqual(finish(b), (0, b""))

                files_a, files_b = self.split_by_writer(program, d, a, b)
                self.assertEqual(b"".join(f.body() for f in files_a), client_a.expected())
                self.assertEqual(b"".join(f.body() for f in files_b), client_b.expected())

    def test_the_two_programs_share_a_directory(self):
        # Each has its own lock: both run at the same time.
        procs = []
        for program in programs():
            data = b"".join(numbered(program.name.encode(), 500))
            proc = self.start(program, self.dir, "-1", "3000")
            proc.stdin.write(data)
            proc.stdin.flush()
            procs.append((program, proc, data))
        both = poll(lambda: all(file_numbers(p, self.dir)[-1:] >= [2] for p, _, _ in procs), deadline=30)
        running = [proc.poll() is None for _, proc, _ in procs]
        for _, proc, _ in procs:
            proc.stdin.close()
        for program, proc, data in procs:
            with self.subTest(program=program.name):
                self.assertEqual(finish(proc), (0, b""))
                self.assertFalse(lock_is_held(program, self.dir))
                self.assertEqual(stored_bytes(program, self.dir), data)
        self.assertTrue(both, "one program waited for the other")
        self.assertEqual(running, [True, True])

    def test_lock_file_is_kept_and_is_no_log_file(self):
        for program in programs():
            self.assertClean(run(program, self.dir, "3", "-1", b"first\n"))
        locks = {program.lock_name() for program in programs()}
        for program in programs():
            with self.subTest(program=program.name):
                st = os.lstat(lock_path(program, self.dir))
                self.assertTrue(stat.S_ISREG(st.st_mode))
                self.assertEqual(stat.S_IMODE(st.st_mode) & ~0o600, 0, oct(st.st_mode))
        for name in set(os.listdir(self.dir)) - locks:
            os.unlink(os.path.join(self.dir, name))
        # A directory holding only the lock files is a fresh one.
        for program in programs():
            self.assertClean(run(program, self.dir, "3", "-1", b"second\n"))
        want = locks | {n for program in programs() for n in (program.file_name(1), program.link_name())}
        self.assertEqual(set(os.listdir(self.dir)), want)
        for program in programs():
            with self.subTest(program=program.name):
                (f,) = log_files(program, self.dir)
                self.assertEqual((f.number, f.body()), (1, b"second\n"))

    def test_lock_file_that_cannot_be_taken(self):
        # The lock file is opened without following a link: a link in its
        # place, dangling or not, is a failure and its target stays as it is.
        outside = os.path.join(self.dir, "outside")
        os.mkdir(outside)
        existing = os.path.join(outside, "existing")
        with open(existing, "wb") as f:
            f.write(b"keep me")
        cases = [
            ("a link to a missing file", lambda p: os.symlink(os.path.join(outside, "missing"), p), errno.ELOOP),
            ("a link to a file", lambda p: os.symlink(existing, p), errno.ELOOP),
            ("a directory", os.mkdir, errno.EISDIR),
        ]
        for program in programs():
            for name, make, code in cases:
                with self.subTest(program=program.name, lock_file=name):
                    d = self.subdir(f"{program.name} {name}")
                    make(lock_path(program, d))
                    before = snapshot(d)
                    result = run(program, d, "3", "-1", b"never stored\n")
                    path = lock_path(program, d)
                    self.assertEqual(result.stderr,
                                     f"Cannot lock file: `{quoted(path)}`: {os.strerror(code)}\n".encode())
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual(snapshot(d), before)
                    self.assertEqual(sorted(os.listdir(outside)), ["existing"])
                    with open(existing, "rb") as f:
                        self.assertEqual(f.read(), b"keep me")


if __name__ == "__main__":
    unittest.main()

"""A full disk under the current log file and under the compressed output."""

import base64
import errno
import os
import subprocess
import time

import quillrel as q

ENOSPC_TEXT = os.strerror(errno.ENOSPC)
# The flush interval after the last input, and a margin for a loaded machine.
IDLE_FAILURE_DEADLINE = 12


def lines(count, tag=b"line", width=60):
    return b"".join(b"%s %08d %s\n" % (tag, i, b"x" * (i % width)) for i in range(count))


class OnTmpfs(q.TestCase):
    """A tmpfs of `size` mounted for the test at self.mount."""

    size = "1m"

    def setUp(self):
        super().setUp()
        self.mount = self.tmpfs("tmpfs", self.size)

    def fill(self, leave=0):
        """Writes a filler file until at most `leave` bytes are free."""
        with open(os.path.join(self.mount, "filler"), "ab", buffering=0) as f:
            try:
                while True:
                    st = os.statvfs(self.mount)
                    free = st.f_bavail * st.f_frsize
                    if free <= leave:
                        break
                    f.write(b"f" * min(free - leave, 1 << 16))
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise


class CurrentFileOnFullDevice(OnTmpfs):
    """The log directory lies on a full file system: every way the bytes reach
    the first file fails. (A link to /dev/full at its name would be removed,
    not written through.)"""

    size = "64k"

    def case(self, program, data, hold_open=0.0):
        d = os.path.join(self.mount, "logs-%d" % len(os.listdir(self.mount)))
        os.mkdir(d)
        self.fill()
        name = "%s-1.log" % program.base
        r = q.run(program, [d, 10, 1 << 30], data=data, hold_open=hold_open, timeout=120)
        self.assertEqual(r.status, 1, r)
        self.assertEqual(r.stderr.decode(),
                         'Cannot write line to file: `"%s/%s"`: %s\n' % (d, name, ENOSPC_TEXT))

    def test_closing_at_end_of_input(self):
        # Everything fits the stdio buffer: only the final close writes.
        for program in (q.TALLY, q.RUN):
            with self.subTest(program=program):
                self.case(program, lines(10))

    def test_buffer_overflow_while_writing(self):
        # Far more than the buffer: a write in the loop fails.
        for program in (q.TALLY, q.RUN):
            with self.subTest(program=program):
                self.case(program, lines(20000))

    def test_empty_input(self):
        # Only the header is pending when the input ends.
        self.case(q.RUN, b"")

    def test_periodic_flush(self):
        # The input stays open past the 5 s flush, whose failure must be reported.
        self.case(q.TALLY, lines(3), hold_open=7.0)


class CompressedOutputOnFullDevice(OnTmpfs):
    """A finished file whose compressed form does not fit the space left."""

    size = "1m"

    def test_compression_failure_keeps_the_file_and_goes_on(self):
        for program in (q.TALLY, q.RUN):
            with self.subTest(program=program):
                d = os.path.join(self.mount, program.name)
                os.mkdir(d)
                finished = os.path.join(d, "%s-3.log" % program.base)
                # Random bytes in base64 shrink by a quarter at most: far more than the space left.
                content = b"2020-01-01T00:00:00.000Z earlier run\n" + base64.encodebytes(os.urandom(300000))
                with open(finished, "wb") as f:
                    f.write(content)
                self.fill(leave=64 * 1024)
                proc, err_file = q.start(program, [d, 10, 1 << 20], subprocess.PIPE)
                head = "Cannot compress file: `%s`: " % finished
                try:
                    q.wait_until(lambda: q.stderr_so_far(err_file).endswith(b"\n"), 60, "the compression to fail")
                finally:
                    proc.stdin.close()
                r = q.wait_result(proc, err_file, 60)
                self.assertEqual(r.status, 0, r)
                err = r.stderr.decode()
                self.assertTrue(err.startswith(head) and err.endswith("\n") and err.count("\n") == 1, err)
                # The reason is the system's text for the failed write.
                self.assertIn(err[len(head):-1], (ENOSPC_TEXT, os.strerror(errno.EIO)), err)
                with open(finished, "rb") as f:
                    self.assertEqual(f.read(), content)
                self.assertFalse(os.path.lexists(finished + ".gz"), "a .gz of the file is left")
                self.assertEqual([n for n in os.listdir(d) if n.endswith(".tmp")], [], "a temporary is left")
                self.assertTrue(os.path.exists(os.path.join(d, "%s-4.log" % program.base)))
                os.unlink(finished)


class SmallFileSystemFillsUp(OnTmpfs):
    """A 1 MiB tmpfs that runs full in the middle of a run."""

    def test_write_failure_keeps_every_finished_file(self):
        for program in (q.RUN, q.TALLY):
            with self.subTest(program=program):
                for name in os.listdir(self.mount):
                    os.unlink(os.path.join(self.mount, name))
                # Incompressible text so that compressed files use space too.
                data = b"".join(b"%07d %s\n" % (i, os.urandom(40).hex().encode()) for i in range(60000))
                r = q.run(program, [self.mount, 100000, 40000], data=data, timeout=120)
                self.assertEqual(r.status, 1, r)
                err = r.stderr.decode().splitlines()
                failure = [l for l in err if l.startswith("Cannot write line to file: ")]
                others = [l for l in err if not l.startswith("Cannot write line to file: ")
                          and not l.startswith("Cannot compress file: ")]
                self.assertEqual(len(failure), 1, err)
                self.assertEqual(others, [], err)
                # The archive thread may still report a compression until the process ends.

                files = q.list_files(self.mount, program)
                current = max(files)
                self.assertEqual(failure[0], 'Cannot write line to file: `"%s/%s-%d.log"`: %s'
                                 % (self.mount, program.base, current, ENOSPC_TEXT))
                self.assertGreater(current, 3, "the file system filled before any rotation")
                self.assertEqual(sorted(files), list(range(1, current + 1)))
                finished = [(n, c) for n, c in q.read_file_set(self.mount, program) if n != current]
                # The finished files hold an exact prefix of the input, whole records.
                parts = q.bodies(program, finished)
                if program.prefixed:
                    got = b"".join(q.PREFIX.sub(b"", p) for p in parts)
                else:
                    got = b"".join(parts)
                self.assertGreater(len(got), 0)
                self.assertTrue(got.endswith(b"\n"))
                self.assertEqual(got, data[:len(got)], "finished files are not a prefix of the input")
                # The current file: whatever reached it continues that prefix.
                with open(files[current]["log"], "rb") as f:
                    tail = f.read()
                header = q.parse_header(program, tail) if len(tail) > 300 else None
                if header is not None and not program.prefixed:
                    rest = tail[header.length:]
                    self.assertEqual(rest, data[len(got):len(got) + len(rest)])

    def test_failed_periodic_flush_ends_an_idle_run(self):
        """The file system fills from outside while the input stays open and
        idle: the next periodic flush fails, and the process ends on it without
        waiting for more input."""
        runs = []
        for program in (q.RUN, q.TALLY):
            d = os.path.join(self.mount, program.name)
            os.mkdir(d)
            proc, err = q.start(program, [d, 3, -1], subprocess.PIPE)
            runs.append((program, d, proc, err))
        try:
            for program, d, proc, err in runs:
                proc.stdin.write(b"before the file system fills\n")
                proc.stdin.flush()
            # Once the line is in the file, a flush has just run: the next one
            # is up to 5 s away, time enough to fill the file system first.
            for program, d, proc, err in runs:
                path = os.path.join(d, "%s-1.log" % program.base)
                q.wait_until(lambda: os.path.exists(path) and q.read_log(path).endswith(b"fills\n"), 30,
                             "the first flush")
            self.fill()
            # More than the file's last page holds, so the flush needs a new page.
            for program, d, proc, err in runs:
                proc.stdin.write(lines(200, b"pending"))
                proc.stdin.flush()
            started = time.monotonic()
            results = [q.wait_result(proc, err, max(0.1, started + IDLE_FAILURE_DEADLINE - time.monotonic()))
                       for _, _, proc, err in runs]
            elapsed = time.monotonic() - started
        finally:
            for _, _, proc, _ in runs:
                if proc.returncode is None:
                    proc.kill()
                    proc.wait()
        for (program, d, proc, err), r in zip(runs, results):
            with self.subTest(program=program):
                self.assertEqual((r.status, r.stderr.decode()),
                                 (1, 'Cannot write line to file: `"%s/%s-1.log"`: %s\n'
                                  % (d, program.base, ENOSPC_TEXT)))
        print("both ended %.1f s after the last input" % elapsed)


if __name__ == "__main__":
    q.main()

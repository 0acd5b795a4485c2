"""What the process itself is handed: a standard error whose reader has gone,
and resource limits under which a thread cannot start."""

import errno
import os
import resource
import signal
import subprocess
import tempfile

import quillrel as q

EIO_TEXT = os.strerror(errno.EIO)


def ignored_signals(pid):
    """The set of signals the process ignores, from /proc/<pid>/status."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("SigIgn:"):
                mask = int(line.split()[1], 16)
                return {n for n in range(1, 65) if mask & (1 << (n - 1))}
    raise AssertionError("no SigIgn line for %d" % pid)


def leftovers_that_cannot_be_compressed(directory, program, count):
    """Files 1..count of an earlier run as links to /proc/self/mem: listed as
    regular files, opened fine, but every read from offset 0 fails with EIO,
    so each compression fails and is reported."""
    for n in range(1, count + 1):
        os.symlink("/proc/self/mem", os.path.join(directory, "%s-%d.log" % (program.base, n)))


class ClosedStandardError(q.TestCase):
    """Diagnostics to a pipe nobody reads any more are dropped; the run goes on
    as it would have."""

    LEFTOVERS = 2

    def setup_directory(self, program, name):
        d = self.dir(name)
        leftovers_that_cannot_be_compressed(d, program, self.LEFTOVERS)
        # A directory where the link belongs: every new file reports the link.
        os.mkdir(os.path.join(d, "%s.log" % program.base))
        return d

    def run_with_stderr(self, program, d, data, stderr_reader_gone):
        """Runs to the end of `data`; returns (status, what stderr received, or
        None when it went to a pipe whose read end was closed first). The input
        stays open until the archive thread is past the leftovers: it has
        compressed the first file of this run."""
        capture = None
        if stderr_reader_gone:
            read_end, err = os.pipe()
            os.close(read_end)
        else:
            capture = err = tempfile.TemporaryFile()
        proc = subprocess.Popen([program.path, d, "-1", "20000"], stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=err)
        if stderr_reader_gone:
            os.close(err)
        try:
            try:
                proc.stdin.write(data)
                proc.stdin.flush()
            except BrokenPipeError:
                pass  # it ended early: its status tells how
            first = os.path.join(d, "%s-%d.log.gz" % (program.base, self.LEFTOVERS + 1))
            q.wait_until(lambda: os.path.exists(first) or proc.poll() is not None, q.SETTLE_TIMEOUT,
                         "the first compression")
        finally:
            try:
                proc.stdin.close()
            except BrokenPipeError:
                pass
            try:
                status = proc.wait(timeout=300)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
        if capture is None:
            return status, None
        capture.seek(0)
        text = capture.read().decode()
        capture.close()
        return status, text

    def test_every_line_stored_with_nobody_reading_stderr(self):
        data = b"".join(b"%06d %s\n" % (i, b"e" * (i % 150)) for i in range(q.scaled(20000, 3000)))
        for program in (q.TALLY, q.RUN):
            for reader_gone in (False, True):
                with self.subTest(program=program, stderr_reader_gone=reader_gone):
                    d = self.setup_directory(program, "%s-%s" % (program.name, reader_gone))
                    status, err = self.run_with_stderr(program, d, data, reader_gone)
                    self.assertEqual(status, 0, err)
                    if err is not None:
                        # The control run: the diagnostics are there to be dropped.
                        lines = err.splitlines()
                        for n in range(1, self.LEFTOVERS + 1):
                            self.assertIn("Cannot compress file: `%s/%s-%d.log`: %s"
                                          % (d, program.base, n, EIO_TEXT), lines)
                        links = [l for l in lines if l.startswith("Cannot create symbolic link `%s/%s.log` -> "
                                                                  % (d, program.base))]
                        self.assertGreater(len(links), 10, lines[:20])
                    # The links are kept in place of their compressed form; they
                    # are the fixture's, not stored input.
                    for n in range(1, self.LEFTOVERS + 1):
                        os.unlink(os.path.join(d, "%s-%d.log" % (program.base, n)))
                    file_set = q.read_file_set(d, program)
                    self.assertEqual([n for n, _ in file_set],
                                     list(range(self.LEFTOVERS + 1, self.LEFTOVERS + 1 + len(file_set))))
                    q.check_records(self, program, file_set, data)

    def test_only_sigpipe_and_sigxfsz_are_ignored(self):
        # Whatever this test was started with is inherited: compare with a
        # program that changes no signal's action.
        inherited = ignored_signals_of_child()
        for program in (q.TALLY, q.RUN):
            with self.subTest(program=program):
                d = self.dir(program.name)
                proc, err = q.start(program, [d, 3, -1], subprocess.PIPE)
                try:
                    q.wait_until(lambda: q.list_files(d, program), 30, "the first file")
                    ignored = ignored_signals(proc.pid)
                finally:
                    proc.stdin.close()
                    r = q.wait_result(proc, err, 60)
                self.assertEqual((r.status, r.stderr), (0, b""), r)
                self.assertEqual(ignored - inherited, {signal.SIGPIPE, signal.SIGXFSZ})
                self.assertEqual(inherited - ignored, set())


def ignored_signals_of_child():
    """SigIgn of a child started by subprocess, as quillrel.start starts the writers."""
    proc = subprocess.Popen(["sleep", "30"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    try:
        return ignored_signals(proc.pid)
    finally:
        proc.kill()
        proc.wait()


class ThreadStartFailure(q.TestCase):
    """A limit under which the process starts but its first thread does not:
    one fatal line naming the reason, status 1, not a silent exit."""

    def limits(self):
        stack = 1 << 30
        space = 256 << 20

        def stack_beyond_address_space():
            # Threads get a stack of RLIMIT_STACK bytes, which no longer fits.
            resource.setrlimit(resource.RLIMIT_STACK, (stack, stack))
            resource.setrlimit(resource.RLIMIT_AS, (space, space))

        # Root is not held to RLIMIT_NPROC: the writer runs as a user of its own,
        # unique to this test process so that parallel runs do not share a count.
        uid = 200000 + os.getpid()

        def one_process_for_the_user():
            resource.setrlimit(resource.RLIMIT_NPROC, (1, 1))
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)

        cases = [("RLIMIT_NPROC 1 as user %d" % uid, one_process_for_the_user, uid)]
        if not q.SANITIZED:
            # The sanitizers reserve terabytes of shadow memory at start-up.
            cases.append(("RLIMIT_AS %d MiB, RLIMIT_STACK %d MiB" % (space >> 20, stack >> 20),
                          stack_beyond_address_space, None))
        return cases

    def test_one_fatal_line(self):
        if os.geteuid() != 0:
            self.skipTest("switching to a user of its own needs root")
        for program in (q.TALLY, q.RUN):
            for name, limit, owner in self.limits():
                with self.subTest(program=program, limit=name):
                    d = self.dir("%s-%s" % (program.name, len(os.listdir(self.tmp))))
                    path = program.path
                    if owner is not None:
                        os.chown(self.tmp, owner, -1)
                        os.chown(d, owner, -1)
                        path = q.reachable_copy(program, self.tmp).path
                    r = subprocess.run([path, d, "3", "1000"], input=b"never read\n",
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                       preexec_fn=limit, timeout=60)
                    self.assertEqual((r.returncode, r.stderr.decode()),
                                     (1, "Fatal error: %s\n" % os.strerror(errno.EAGAIN)))


if __name__ == "__main__":
    q.main()

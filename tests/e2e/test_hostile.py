"""A log directory that others can write to, and a process started in odd
ways: links and loops planted among the writer's names, FIFOs and sockets
where it opens files, closed standard descriptors, compressions that fail or
are cut short by the end of the input, a directory that cannot be opened,
and readers of the link while files rotate."""

import base64
import errno
import gzip
import os
import re
import resource
import signal
import socket
import stat
import subprocess
import threading
import unittest
from dataclasses import dataclass, field
from typing import Callable

from quilltest import (FILE_NAME, WriterTest, as_user, earlier_log, ended_at, finish, is_regular, lock_path,
                       log_files, other_user, poll, programs, quoted, run, snapshot)

SETTLE_DEADLINE = 60.0  # generous: only a stuck archive thread misses it
END_DEADLINE = 20.0     # generous: only a writer held up by what stands in its way misses it
GRACE = 1.0             # how long a stopped writer goes on reading
VICTIM = b"belongs to someone else\n"


def own_names(program, directory):
    """The program's numbered names in directory, whatever stands there."""
    return [name for name in os.listdir(directory)
            if (m := FILE_NAME.match(name)) and m.group(1) == program.base]


def temporaries(program, directory):
    pattern = re.compile(r"^\.%s-\d+\.log\.gz\.tmp$" % re.escape(program.base))
    return sorted(name for name in os.listdir(directory) if pattern.match(name))


def settled(program, directory, compressed, kept=0):
    """The archive thread is idle: no compression is running, only the current
    file and `kept` others are uncompressed, and at least `compressed` .gz
    files are there."""
    regular = [n for n in own_names(program, directory) if is_regular(os.path.join(directory, n))]
    plain = [n for n in regular if n.endswith(".log")]
    gz = [n for n in regular if n.endswith(".gz") and not os.path.islink(os.path.join(directory, n))]
    return len(plain) == 1 + kept and len(gz) >= compressed and not temporaries(program, directory)


def gunzip(path):
    with gzip.open(path, "rb") as f:
        return f.read()


def write_file(path, data, mode=0o644):
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def examine_line(directory, name, err):
    return f"Cannot examine file: `{os.path.join(directory, name)}`: {os.strerror(err)}"


@dataclass
class Planted:
    """One case of the table: what is put into the log directory (d) and
    beside it (outside) before the start."""
    name: str
    plant: Callable  # (program, d, outside) -> None
    leftovers: dict = field(default_factory=dict)  # number of a leftover -> the widest mode its .gz may have
    stays: Callable = lambda program: ()  # names the writer leaves as they are
    reports: Callable = lambda program, d: [[]]  # the acceptable sets of stderr lines


LONG_NAME = "n" * 300  # a path component too long to look up (ENAMETOOLONG)


def leftover(program, number):
    return earlier_log(program, [b"left by an earlier run, file %d\n" % number, b"second line\n"])


def plant_dangling(program, d, outside):
    os.symlink(os.path.join(outside, "victim-1"), os.path.join(d, program.file_name(1)))
    os.symlink(os.path.join(outside, "victim-3"), os.path.join(d, program.file_name(3)))


def plant_gz_links(program, d, outside):
    write_file(os.path.join(d, program.file_name(1)), leftover(program, 1))
    os.symlink(os.path.join(outside, "victim"), os.path.join(d, program.file_name(1, gz=True)))
    write_file(os.path.join(d, program.file_name(2)), leftover(program, 2))
    os.symlink(os.path.join(outside, "victim-2"), os.path.join(d, program.file_name(2, gz=True)))


def plant_link_temp(program, d, outside):
    os.symlink(os.path.join(outside, "victim"), os.path.join(d, program.link_temp_name()))


def plant_compress_temps(program, d, outside):
    write_file(os.path.join(d, program.file_name(1)), leftover(program, 1))
    os.symlink(os.path.join(outside, "victim"), os.path.join(d, program.compress_temp_name(1)))
    os.symlink(os.path.join(outside, "victim-8"), os.path.join(d, program.compress_temp_name(8)))
    # Half a member, as a run killed while compressing leaves it.
    write_file(os.path.join(d, program.compress_temp_name(9)), gzip.compress(leftover(program, 9))[:40])


def plant_loops(program, d, outside):
    os.symlink("loop", os.path.join(d, "loop"))
    os.symlink(f"{program.base}-x.log", os.path.join(d, f"{program.base}-x.log"))
    os.symlink("loop", os.path.join(d, f"{program.base}-4.log.old"))


def plant_own_loop(program, d, outside):
    os.symlink(program.file_name(5), os.path.join(d, program.file_name(5)))


def plant_unexaminable(program, d, outside):
    os.symlink(os.path.join(outside, "victim", "x"), os.path.join(d, "through-a-file"))
    os.symlink(os.path.join(outside, LONG_NAME), os.path.join(d, "too-long"))
    os.symlink(os.path.join(outside, LONG_NAME), os.path.join(d, program.file_name(6)))
    os.symlink(os.path.join(outside, "victim", "x"), os.path.join(d, program.file_name(7)))


def plant_restricted(program, d, outside):
    write_file(os.path.join(outside, "secret"), leftover(program, 3), 0o600)
    os.symlink(os.path.join(outside, "secret"), os.path.join(d, program.file_name(3)))
    write_file(os.path.join(d, program.file_name(4)), leftover(program, 4), 0o600)
    write_file(os.path.join(d, program.file_name(5)), leftover(program, 5), 0o640)


PLANTED = [
    Planted("dangling links at numbers the run reaches", plant_dangling),
    Planted("links at compressed names", plant_gz_links, leftovers={1: 0o644, 2: 0o644}),
    Planted("a link at the link's temporary name", plant_link_temp),
    Planted("links and a half member at compression temporaries", plant_compress_temps, leftovers={1: 0o644}),
    Planted("link loops at other names", plant_loops,
            stays=lambda p: ("loop", f"{p.base}-x.log", f"{p.base}-4.log.old")),
    Planted("a link loop at an own name", plant_own_loop, stays=lambda p: (p.file_name(5),),
            reports=lambda p, d: [[examine_line(d, p.file_name(5), errno.ELOOP)]]),
    # A path through a regular file (ENOTDIR) may pass for a missing one; a
    # name too long cannot be examined at all.
    Planted("links into places that cannot be examined", plant_unexaminable,
            stays=lambda p: ("through-a-file", "too-long", p.file_name(6), p.file_name(7)),
            reports=lambda p, d: [[examine_line(d, p.file_name(6), errno.ENAMETOOLONG)],
                                  sorted([examine_line(d, p.file_name(6), errno.ENAMETOOLONG),
                                          examine_line(d, p.file_name(7), errno.ENOTDIR)])]),
    Planted("leftovers of restricted modes, one a link out of the directory", plant_restricted,
            leftovers={3: 0o600, 4: 0o600, 5: 0o640}),
]


class PlantedEntryTest(WriterTest):
    LINES = [b"first\n", b"second\n", b"third\n"]

    def run_case(self, program, case):
        d = self.subdir(f"{program.name}-{PLANTED.index(case)}")
        outside = self.subdir(f"{program.name}-{PLANTED.index(case)}-outside")
        write_file(os.path.join(outside, "victim"), VICTIM, 0o600)
        case.plant(program, d, outside)
        before_outside = snapshot(outside)
        before = snapshot(d)
        # Without a umask a file created with the usual 0666 would be open to all.
        proc = self.start(program, d, "-1", "0", umask=0)
        proc.stdin.write(b"".join(self.LINES))
        proc.stdin.flush()
        # Every line finishes a file: all are taken once their .gz files are there.
        reached = poll(lambda: proc.poll() is not None or settled(program, d, len(self.LINES) + len(case.leftovers)),
                       SETTLE_DEADLINE)
        proc.stdin.close()
        status, err = finish(proc)
        self.assertEqual(status, 0, err)
        self.assertTrue(reached, self.names(d))
        self.assertIn(sorted(err.decode().splitlines()), case.reports(program, d), err)

        self.assertEqual(snapshot(outside), before_outside, "something outside the directory changed")
        for name in case.stays(program):
            self.assertEqual(snapshot(d).get(name), before[name], name)
        for name in set(own_names(program, d)) - set(case.stays(program)):
            self.assertTrue(stat.S_ISREG(os.lstat(os.path.join(d, name)).st_mode), f"{name} is no regular file")
        self.assertEqual(temporaries(program, d), [])

        files = log_files(program, d)
        mine = [f for f in files if f.pid == proc.pid]
        self.assertEqual(b"".join(f.body() for f in mine), b"".join(self.LINES))
        self.assertTrue(all(f.gz for f in mine[:-1]))
        self.assertEqual(os.readlink(os.path.join(d, program.link_name())),
                         os.path.join(d, program.file_name(mine[-1].number)))
        for number, widest in case.leftovers.items():
            path = os.path.join(d, program.file_name(number, gz=True))
            self.assertFalse(os.path.lexists(path[:-3]), f"{path[:-3]} is left")
            self.assertEqual(gunzip(path), leftover(program, number))
            mode = stat.S_IMODE(os.lstat(path).st_mode)
            self.assertEqual(mode & ~widest, 0, f"{path}: mode {mode:o} is wider than its source's {widest:o}")

    def test_planted_entries(self):
        for program in programs():
            for case in PLANTED:
                with self.subTest(program=program.name, case=case.name):
                    self.run_case(program, case)


def make_fifo(path):
    os.mkfifo(path, 0o600)
    return None


def make_fifo_with_reader(path):
    """A FIFO and its read end, which the test holds: an open for writing
    then succeeds at once."""
    os.mkfifo(path, 0o600)
    return os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)


def make_socket(path):
    """A UNIX socket that no one listens on: its name cannot be opened."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.bind(path)
    return None


# What may stand where the writer opens a file; each returns a descriptor the
# test holds, or None.
IN_THE_WAY = [("a FIFO", make_fifo), ("a FIFO with a reader", make_fifo_with_reader), ("a socket", make_socket)]


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class BlockingEntryTest(WriterTest):
    """Opening a FIFO waits for its other end, and with the other end there,
    writes go into it: no such open may hold up a writer or take its lines."""

    def plant(self, make, path):
        reader = make(path)
        if reader is not None:
            self.addCleanup(os.close, reader)
        return reader

    def test_fifo_or_socket_at_the_lock_name_is_fatal_and_changes_nothing(self):
        reasons = {"a FIFO": "Not a regular file", "a FIFO with a reader": "Not a regular file",
                   "a socket": os.strerror(errno.ENXIO)}
        for program in programs():
            for index, (kind, make) in enumerate(IN_THE_WAY):
                with self.subTest(program=program.name, lock_file=kind):
                    d = self.subdir(f"{program.name}-lock-{index}")
                    # What a start would change: leftovers to compress and
                    # (MAXFILENUM 2) to delete, a link to re-point.
                    for n in (1, 2):
                        write_file(os.path.join(d, program.file_name(n)), leftover(program, n))
                    os.symlink(program.file_name(2), os.path.join(d, program.link_name()))
                    self.plant(make, lock_path(program, d))
                    before = snapshot(d)
                    r, w = os.pipe()
                    os.write(w, b"never stored\n")
                    os.close(w)
                    proc = self.start(program, d, "2", "0", stdin=r)
                    os.close(r)
                    status, err = finish(proc, timeout=END_DEADLINE)
                    self.assertEqual(err.decode(), f"Cannot lock file: `{quoted(lock_path(program, d))}`: "
                                                   f"{reasons[kind]}\n")
                    self.assertEqual(status, 1)
                    self.assertEqual(snapshot(d), before)

    def test_fifo_or_socket_at_a_log_files_name_is_replaced(self):
        # MAXFILESIZE 0: every line finishes a file, so file 3 is made at a rotation.
        lines = [b"line %d\n" % i for i in range(4)]
        runs = []
        for program in programs():
            for index, (kind, make) in enumerate(IN_THE_WAY):
                for number in (1, 3):
                    d = self.subdir(f"{program.name}-{number}-{index}")
                    reader = self.plant(make, os.path.join(d, program.file_name(number)))
                    proc = self.start(program, d, "-1", "0")
                    proc.stdin.write(b"".join(lines))
                    proc.stdin.flush()
                    runs.append((program, kind, number, d, reader, proc))
        # Every line is stored once the files before the current one are compressed.
        reached = [poll(lambda: proc.poll() is not None or settled(program, d, len(lines)), SETTLE_DEADLINE)
                   for program, _, _, d, _, proc in runs]
        running = [proc.poll() is None for *_, proc in runs]
        # A stop with the input still open ends each within the grace.
        for *_, proc in runs:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
        ended = ended_at([proc for *_, proc in runs], GRACE + END_DEADLINE)
        for (program, kind, number, d, reader, proc), done, was_running, end in zip(runs, reached, running, ended):
            with self.subTest(program=program.name, entry=kind, number=number):
                self.assertTrue(was_running, "ended before the stop")
                self.assertIsNotNone(end, f"still running {GRACE + END_DEADLINE} s after the stop")
                self.assertEqual(finish(proc), (0, b""))
                self.assertTrue(done, self.names(d))
                for name in own_names(program, d):
                    self.assertTrue(stat.S_ISREG(os.lstat(os.path.join(d, name)).st_mode), f"{name} is no regular file")
                files = log_files(program, d)
                self.assertEqual([(f.number, f.pid, f.body()) for f in files],
                                 [(n, proc.pid, line) for n, line in enumerate(lines + [b""], start=1)])
                self.assertTrue(all(f.gz for f in files[:-1]))
                if reader is not None:
                    self.assertEqual(os.read(reader, 1 << 16), b"", "bytes went into the FIFO")


    def test_device_at_a_log_files_name_on_a_nodev_mount_is_replaced(self):
        # There a device cannot even be opened (EACCES): what stands at the
        # name decides that it goes, not the open's errno.
        if os.geteuid() != 0:
            self.skipTest("making a device node and mounting a tmpfs need root")
        mount = self.subdir("nodev")
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "nodev,size=1m", "tmpfs", mount],
                                 capture_output=True, text=True)
        if mounted.returncode != 0:
            self.skipTest(f"cannot mount a tmpfs here: {mounted.stderr.strip()}")
        self.addCleanup(subprocess.run, ["umount", mount], capture_output=True)
        for program in programs():
            with self.subTest(program=program.name):
                d = os.path.join(mount, program.name)
                os.mkdir(d)
                os.mknod(os.path.join(d, program.file_name(1)), stat.S_IFCHR | 0o600, os.makedev(1, 3))
                r = run(program, d, "-1", "-1", b"stored in a file\n")
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                self.assertTrue(stat.S_ISREG(os.lstat(os.path.join(d, program.file_name(1))).st_mode))
                (f,) = log_files(program, d)
                self.assertEqual((f.number, f.body()), (1, b"stored in a file\n"))


class AnotherUserTest(WriterTest):
    """The writer, or whoever reads its files, is not root."""

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("needs root: the test hands directories to another user")
        self.uid = other_user()

    def test_directory_that_cannot_be_opened_after_a_compression(self):
        # Write and search permission only: files are made, renamed and
        # removed, but the directory cannot be opened to sync it.
        lines = [b"line %d\n" % i for i in range(5)]
        closed_for = (1, 2, 3)  # the lines whose files are compressed meanwhile
        for program in programs():
            with self.subTest(program=program.name):
                writer = self.reachable(program)
                d = self.subdir(program.name)
                os.chown(d, self.uid, self.uid)
                os.chmod(d, 0o700)
                # MAXFILENUM 2: one finished file is kept; MAXFILESIZE 0: every line finishes a file.
                proc = self.start(writer, d, "2", "0", preexec_fn=as_user(self.uid))

                def store(i):
                    """Feeds line i and waits until its file is compressed and
                    its source removed, which comes after the sync."""
                    proc.stdin.write(lines[i])
                    proc.stdin.flush()
                    gz = os.path.join(d, program.file_name(i + 1, gz=True))
                    self.assertTrue(poll(lambda: proc.poll() is None and os.path.exists(gz)
                                         and not os.path.lexists(gz[:-3]), SETTLE_DEADLINE), self.names(d))

                # The start-up scan reads the directory: it is over once the first file is there.
                self.assertTrue(poll(lambda: os.path.exists(os.path.join(d, program.file_name(1)))))
                store(0)
                os.chmod(d, 0o300)
                try:
                    for i in closed_for:
                        store(i)
                finally:
                    os.chmod(d, 0o700)
                store(4)
                proc.stdin.close()
                status, err = finish(proc)
                self.assertEqual(status, 0, err)
                self.assertEqual(err.decode(), f"Cannot sync directory: `{d}`: Permission denied\n" * len(closed_for))
                self.assertEqual(sorted(own_names(program, d)), [program.file_name(5, gz=True), program.file_name(6)])
                self.assertEqual(temporaries(program, d), [])
                self.assertEqual([(f.number, f.body()) for f in log_files(program, d)], [(5, lines[4]), (6, b"")])

    def test_leftover_linked_into_a_closed_directory_compresses_for_its_owner_only(self):
        os.chmod(self.dir, 0o711)  # the other user reaches what the test leaves open to it
        for program in programs():
            with self.subTest(program=program.name):
                secret = self.subdir(f"{program.name}-secret")
                os.chmod(secret, 0o700)
                write_file(os.path.join(secret, "kept.log"), leftover(program, 1), 0o644)
                d = self.subdir(program.name)
                os.chown(d, self.uid, self.uid)
                os.chmod(d, 0o700)
                os.symlink(os.path.join(secret, "kept.log"), os.path.join(d, program.file_name(1)))
                # The control: a plain leftover that all may read stays so.
                write_file(os.path.join(d, program.file_name(2)), leftover(program, 2), 0o644)
                before = snapshot(secret)
                proc = self.start(program, d, "-1", "-1", umask=0)
                reached = poll(lambda: proc.poll() is not None or settled(program, d, 2), SETTLE_DEADLINE)
                proc.stdin.write(b"input\n")
                proc.stdin.close()
                self.assertEqual(finish(proc), (0, b""))
                self.assertTrue(reached, self.names(d))
                self.assertEqual(snapshot(secret), before)
                for number, mode in ((1, 0o600), (2, 0o644)):
                    path = os.path.join(d, program.file_name(number, gz=True))
                    self.assertFalse(os.path.lexists(path[:-3]), f"{path[:-3]} is left")
                    self.assertEqual(gunzip(path), leftover(program, number))
                    self.assertEqual(stat.S_IMODE(os.lstat(path).st_mode), mode, path)

                def cat(number):
                    return subprocess.run(["/bin/cat", os.path.join(d, program.file_name(number, gz=True))],
                                          preexec_fn=as_user(self.uid), capture_output=True, timeout=END_DEADLINE)

                denied = cat(1)
                self.assertNotEqual(denied.returncode, 0)
                self.assertIn(b"Permission denied", denied.stderr)
                allowed = cat(2)
                self.assertEqual(allowed.returncode, 0, allowed.stderr)
                self.assertEqual(allowed.stdout, read_bytes(os.path.join(d, program.file_name(2, gz=True))))


def closing(*fds, file_size=None):
    """A preexec_fn that starts the program with fds closed and, if given, a
    file size limit whose signal is ignored, so that writes past it fail with
    EFBIG instead."""
    def setup():
        if file_size is not None:
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_size, file_size))
        for fd in fds:
            os.close(fd)
    return setup


class ClosedDescriptorTest(WriterTest):
    """A standard descriptor closed at the start must keep its number away
    from every file the program opens."""

    def test_closed_stdin_with_leftovers(self):
        for program in programs():
            for attempt in range(3):
                with self.subTest(program=program.name, attempt=attempt):
                    d = self.subdir(f"{program.name}-{attempt}")
                    left = {n: earlier_log(program, [b"foreign %d %06d\n" % (n, i) for i in range(4000)])
                            for n in (1, 2, 3)}
                    for n, content in left.items():
                        write_file(os.path.join(d, program.file_name(n)), content)
                    proc = self.start(program, d, "-1", "-1", stdin=subprocess.DEVNULL, preexec_fn=closing(0))
                    status, err = finish(proc)
                    self.assertEqual((status, err), (1, b"Cannot read line from stdin: Bad file descriptor\n"))
                    # Every file is a header and records; the run's own holds no byte of the leftovers.
                    files = log_files(program, d)
                    self.assertEqual([(f.number, f.pid, f.body()) for f in files if f.number > 3],
                                     [(4, proc.pid, b"")])
                    self.assertEqual({f.number: f.raw for f in files if f.number <= 3}, left)

    def test_closed_stderr_with_failing_compressions(self):
        limit = 64 * 1024
        for program in programs():
            for closed in ((2,), (1, 2)):
                with self.subTest(program=program.name, closed=closed):
                    d = self.subdir(f"{program.name}-{len(closed)}")
                    # Compressed, the first two pass the file size limit; the
                    # third is small and shows that the others were taken.
                    left = {n: earlier_log(program, [base64.b64encode(os.urandom(600)) + b"\n"
                                                     for _ in range(400)]) for n in (1, 2)}
                    left[3] = earlier_log(program, [b"small\n"])
                    for n, content in left.items():
                        write_file(os.path.join(d, program.file_name(n)), content)
                    earlier_gz = gzip.compress(b"an earlier run's complete .gz\n")
                    write_file(os.path.join(d, program.file_name(2, gz=True)), earlier_gz)
                    proc = self.start(program, d, "-1", "300", preexec_fn=closing(*closed, file_size=limit))
                    reached = poll(lambda: proc.poll() is not None or not os.path.exists(
                        os.path.join(d, program.file_name(3))), SETTLE_DEADLINE)
                    lines = [b"line %d after the failures\n" % i for i in range(20)]
                    proc.stdin.write(b"".join(lines))
                    proc.stdin.close()
                    self.assertEqual(finish(proc), (0, b""))
                    self.assertTrue(reached, self.names(d))
                    for name in os.listdir(d):
                        with open(os.path.join(d, name), "rb") as f:
                            self.assertNotIn(b"Cannot compress file: `", f.read(), name)
                    files = log_files(program, d, numbers=lambda n: n > 3)
                    self.assertEqual(b"".join(f.body() for f in files if f.pid == proc.pid), b"".join(lines))
                    for n in (1, 2):
                        with open(os.path.join(d, program.file_name(n)), "rb") as f:
                            self.assertEqual(f.read(), left[n])
                    self.assertFalse(os.path.lexists(os.path.join(d, program.file_name(1, gz=True))))
                    with open(os.path.join(d, program.file_name(2, gz=True)), "rb") as f:
                        self.assertEqual(f.read(), earlier_gz, "a failed compression replaced a complete .gz")
                    self.assertEqual(gunzip(os.path.join(d, program.file_name(3, gz=True))), left[3])
                    # The failed ones removed their temporaries (a rotated file's may still be there).
                    self.assertFalse(set(temporaries(program, d)) & {program.compress_temp_name(n) for n in (1, 2)})


class CompressionTest(WriterTest):
    def test_end_of_input_during_compression_leaves_no_partial_gz(self):
        # Large leftovers, and the input ends as soon as the compression of
        # the first, second or third one is seen running.
        body = [b"%08d GET /api/v1/items/%d?page=%d HTTP/1.1 200 %d\n" % (i, i * 7919 % 100003, i % 97, i * 31 % 9973)
                for i in range(20000)]
        for program in programs():
            left = {n: earlier_log(program, [b"file %d\n" % n] + body) for n in (1, 2, 3)}
            for stop_at in (1, 2, 3):
                with self.subTest(program=program.name, stop_at=stop_at):
                    d = self.subdir(f"{program.name}-{stop_at}")
                    for n, content in left.items():
                        write_file(os.path.join(d, program.file_name(n)), content)
                    proc = self.start(program, d, "-1", "-1")
                    temp = os.path.join(d, program.compress_temp_name(stop_at))
                    gz = os.path.join(d, program.file_name(stop_at, gz=True))
                    poll(lambda: os.path.exists(temp) or os.path.exists(gz) or proc.poll() is not None,
                         SETTLE_DEADLINE, interval=0.001)
                    proc.stdin.close()
                    self.assertEqual(finish(proc), (0, b""))
                    self.check_complete(program, d, left)
                    # The next start takes up what was cut short.
                    proc = self.start(program, d, "-1", "-1")
                    reached = poll(lambda: proc.poll() is not None or settled(program, d, 4), SETTLE_DEADLINE)
                    proc.stdin.close()
                    self.assertEqual(finish(proc), (0, b""))
                    self.assertTrue(reached, self.names(d))
                    self.check_complete(program, d, left)
                    self.assertEqual(temporaries(program, d), [])
                    for n in left:
                        self.assertFalse(os.path.lexists(os.path.join(d, program.file_name(n))))

    def test_fifo_swapped_in_before_its_compression(self):
        # Four letters at random take level 9 a while (about 1.5 MB/s): the
        # second leftover waits behind the first for a second or more.
        table = bytes(b"abcd"[i & 3] for i in range(256))
        slow = [os.urandom(1023).translate(table) + b"\n" for _ in range(2048)]
        lines = [b"after the swap %d\n" % i for i in range(3)]
        for program in programs():
            with self.subTest(program=program.name):
                d = self.subdir(program.name)
                write_file(os.path.join(d, program.file_name(1)), earlier_log(program, slow))
                second = os.path.join(d, program.file_name(2))
                write_file(second, leftover(program, 2))
                err_path = os.path.join(self.dir, f"{program.name}.err")
                with open(err_path, "wb") as err_file:
                    # MAXFILENUM 3: two finished files are kept.
                    proc = self.start(program, d, "3", "0", stderr=err_file)
                temp = os.path.join(d, program.compress_temp_name(1))
                self.assertTrue(poll(lambda: os.path.exists(temp) or proc.poll() is not None, SETTLE_DEADLINE,
                                     interval=0.001))
                os.unlink(second)
                os.mkfifo(second, 0o600)
                # The jobs run one at a time: the second has not begun.
                self.assertTrue(os.path.exists(temp), "the first leftover was compressed before the swap")
                failed = f"Cannot compress file: `{second}`: Operation not supported\n".encode()
                self.assertTrue(poll(lambda: read_bytes(err_path) == failed or proc.poll() is not None,
                                     SETTLE_DEADLINE), read_bytes(err_path))
                for number, line in enumerate(lines, start=3):
                    proc.stdin.write(line)
                    proc.stdin.flush()
                    # Compressed, the oldest entry pruned, and then the source removed.
                    gz = os.path.join(d, program.file_name(number, gz=True))
                    self.assertTrue(poll(lambda: proc.poll() is not None or (
                        os.path.exists(gz) and not os.path.lexists(gz[:-3])), SETTLE_DEADLINE), self.names(d))
                proc.stdin.close()
                status, _ = finish(proc)
                self.assertEqual(status, 0)
                self.assertEqual(read_bytes(err_path), failed)
                # The FIFO was queued as it was and deleted in its turn: the
                # newest two finished files are left beside the current one.
                self.assertEqual(sorted(own_names(program, d)),
                                 [program.file_name(4, gz=True), program.file_name(5, gz=True), program.file_name(6)])
                self.assertEqual(temporaries(program, d), [])
                self.assertEqual([(f.number, f.body()) for f in log_files(program, d)],
                                 [(4, lines[1]), (5, lines[2]), (6, b"")])

    def check_complete(self, program, d, left):
        for name in os.listdir(d):
            if name.endswith(".gz"):
                with open(os.path.join(d, name), "rb") as f:
                    gzip.decompress(f.read())  # raises on a partial member
        # log_files also checks that a .gz beside its source holds the same.
        files = {f.number: f.raw for f in log_files(program, d)}
        self.assertEqual({n: files.get(n) for n in left}, left)

    def test_gz_whose_source_cannot_be_read_is_kept(self):
        # Reading /proc/self/mem at offset 0 fails with EIO, also for root;
        # the scan sees a regular file.
        for program in programs():
            with self.subTest(program=program.name):
                d = self.subdir(program.name)
                source = os.path.join(d, program.file_name(2))
                os.symlink("/proc/self/mem", source)
                earlier_gz = gzip.compress(earlier_log(program, [b"compressed by an earlier run\n"]))
                write_file(source + ".gz", earlier_gz)
                write_file(os.path.join(d, program.file_name(3)), earlier_log(program, [b"after it\n"]))
                proc = self.start(program, d, "-1", "-1")
                reached = poll(lambda: proc.poll() is not None or settled(program, d, 2, kept=1), SETTLE_DEADLINE)
                proc.stdin.close()
                status, err = finish(proc)
                self.assertEqual(status, 0, err)
                self.assertTrue(reached, self.names(d))
                self.assertEqual(err.decode(), f"Cannot compress file: `{source}`: Input/output error\n")
                self.assertEqual(os.readlink(source), "/proc/self/mem")
                with open(source + ".gz", "rb") as f:
                    self.assertEqual(f.read(), earlier_gz)
                self.assertEqual(temporaries(program, d), [])


class LinkTest(WriterTest):
    def test_link_never_goes_missing_during_rotation(self):
        for program in programs():
            with self.subTest(program=program.name):
                d = self.subdir(program.name)
                link = os.path.join(d, program.link_name())
                proc = self.start(program, d, "3", "0")
                self.assertTrue(poll(lambda: os.path.lexists(link)))
                targets, failures, reads = [], [], [0]  # each target once, as it changed
                stop = threading.Event()

                def read_link():
                    while not stop.is_set():
                        try:
                            target = os.readlink(link)
                        except OSError as e:
                            failures.append(e)
                            continue
                        reads[0] += 1
                        if not targets or targets[-1] != target:
                            targets.append(target)

                reader = threading.Thread(target=read_link)
                reader.start()
                try:
                    self.assertTrue(poll(lambda: targets))
                    for batch in range(10):
                        proc.stdin.write(b"".join(b"line %d %d\n" % (batch, i) for i in range(300)))
                        proc.stdin.flush()
                    proc.stdin.close()
                    self.assertEqual(finish(proc), (0, b""))
                finally:
                    stop.set()
                    reader.join()
                self.assertEqual(failures[:3], [], f"{len(failures)} of {reads[0] + len(failures)} reads failed")
                numbers = []
                for target in targets + [os.readlink(link)]:
                    self.assertEqual(os.path.dirname(target), d)
                    m = FILE_NAME.match(os.path.basename(target))
                    self.assertTrue(m and m.group(1) == program.base and not m.group(3), target)
                    numbers.append(int(m.group(2)))
                self.assertEqual(numbers, sorted(numbers), "the link went back to an older file")
                self.assertEqual((numbers[0], numbers[-1]), (1, 3001))

    def test_file_or_directory_at_the_link_path_is_left_alone(self):
        for program in programs():
            for kind in ("file", "directory"):
                with self.subTest(program=program.name, kind=kind):
                    d = self.subdir(f"{program.name}-{kind}")
                    link = os.path.join(d, program.link_name())
                    if kind == "file":
                        write_file(link, b"someone's notes\n")
                    else:
                        os.mkdir(link)
                        write_file(os.path.join(link, "inside"), b"someone's notes\n")
                    before = snapshot(d)
                    result = run(program, d, "-1", "0", b"one\ntwo\n")
                    self.assertEqual(result.returncode, 0, result.stderr)
                    after = snapshot(d)
                    self.assertEqual({k: v for k, v in after.items() if k.startswith(program.link_name())},
                                     {k: v for k, v in before.items() if k.startswith(program.link_name())})
                    self.assertFalse(os.path.lexists(os.path.join(d, program.link_temp_name())))
                    self.assertEqual(b"".join(f.body() for f in log_files(program, d)), b"one\ntwo\n")
                    # One line per file that the link could not point at, in order.
                    expected = [f"Cannot create symbolic link `{link}` -> `{os.path.join(d, program.file_name(n))}`: "
                                f"File exists" for n in (1, 2, 3)]
                    lines = result.stderr.decode().splitlines()
                    self.assertTrue(lines, "no line for the link")
                    self.assertEqual(lines[0], expected[0])
                    self.assertEqual([l for l in expected if l in lines], lines, result.stderr)


class NumberingTest(WriterTest):
    def test_highest_number_is_refused_before_anything_changes(self):
        for program in programs():
            for gz in (False, True):
                with self.subTest(program=program.name, gz=gz):
                    d = self.subdir(f"{program.name}-{gz}")
                    for n in (1, 5):
                        write_file(os.path.join(d, program.file_name(n)), earlier_log(program, [b"older\n"]))
                    write_file(os.path.join(d, program.file_name(3, gz=True)), gzip.compress(b"older\n"))
                    last = os.path.join(d, program.file_name(2147483647, gz=gz))
                    write_file(last, gzip.compress(b"last\n") if gz else earlier_log(program, [b"last\n"]))
                    before = snapshot(d, ignore=(program.lock_name(),))
                    # MAXFILENUM 2 would compress and prune the older files at once.
                    result = run(program, d, "2", "0", b"line\n")
                    self.assertEqual(result.stderr.decode(), f"Cannot continue numbering in directory `{quoted(d)}`: "
                                                             f"file number 2147483647 is the largest.\n")
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual(snapshot(d, ignore=(program.lock_name(),)), before)


if __name__ == "__main__":
    unittest.main()

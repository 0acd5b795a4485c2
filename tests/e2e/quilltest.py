"""Shared helpers for the end-to-end tests of tallyquill and runquill.

The binaries come from the environment (QUILL_TALLYQUILL, QUILL_RUNQUILL),
set by ctest. Everything here treats the programs as black boxes: it starts
them, feeds standard input, and reads back the files they leave.
"""

import datetime
import errno
import fcntl
import gzip
import os
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import termios
import threading
import time
import unittest
from dataclasses import dataclass

RUN_TIMEOUT = 120  # seconds; only a safety net against a hung program

ACCESS_LOG_FORMAT = (
    b"%START_TIME% %REQ(:METHOD)% %REQ(X-ENVOY-ORIGINAL-PATH?:PATH)% %PROTOCOL% %RESPONSE_CODE% "
    b"%RESPONSE_CODE_DETAILS% %RESPONSE_FLAGS% %BYTES_RECEIVED% %BYTES_SENT% %DURATION% "
    b"%RESP(X-ENVOY-UPSTREAM-SERVICE-TIME)% %RESPONSE_TX_DURATION% %DOWNSTREAM_REMOTE_ADDRESS% "
    b"%DOWNSTREAM_LOCAL_ADDRESS% %UPSTREAM_LOCAL_ADDRESS% %UPSTREAM_HOST%\n"
)
assert len(ACCESS_LOG_FORMAT) == 328 + 1  # the format and its newline

TIMESTAMP = rb"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})Z"
SECTION_LINE = re.compile(
    TIMESTAMP + rb" Section for Korvex OrbitalKeeper, pid=(\d+), version=([^,\n]+), build=([^,\n]+), option=Release\n"
)
LINE_PREFIX = re.compile(TIMESTAMP + rb" info envoy\[(\d+)\] \[Originator@5417 sub=Default\] ")
MAX_CHUNK = 2047


@dataclass(frozen=True)
class Program:
    name: str
    path: str
    base: str
    prefixed: bool

    def usage(self):
        return f"Usage: {self.name} DIRECTORY MAXFILENUM MAXFILESIZE\n".encode()

    def file_name(self, number, gz=False):
        return f"{self.base}-{number}.log" + (".gz" if gz else "")

    def link_name(self):
        return f"{self.base}.log"

    def link_temp_name(self):
        return f".{self.base}.log.tmp"

    def compress_temp_name(self, number):
        return f".{self.base}-{number}.log.gz.tmp"

    def lock_name(self):
        return f".{self.base}.lock"


def _binary(variable):
    path = os.environ.get(variable)
    if not path:
        raise unittest.SkipTest(f"{variable} is not set")
    return path


def tallyquill():
    return Program("tallyquill", _binary("QUILL_TALLYQUILL"), "envoy-access", True)


def runquill():
    return Program("runquill", _binary("QUILL_RUNQUILL"), "envoy", False)


def programs():
    return [tallyquill(), runquill()]


def quoted(path):
    """A path as the programs quote it in messages: in double quotes, with '&'
    before every '"' and '&'."""
    return '"' + re.sub(r'(["&])', r"&\1", path) + '"'


def parse_timestamp(text):
    return datetime.datetime.strptime(text.decode(), "%Y-%m-%dT%H:%M:%S.%f").replace(tzinfo=datetime.timezone.utc)


@dataclass
class LogFile:
    number: int
    gz: bool
    raw: bytes
    pid: int
    section_time: datetime.datetime
    thread_id: str  # tallyquill only: from header line 2
    header_size: int
    records: list  # list of (timestamp or None, content bytes)

    def body(self):
        return b"".join(content for _, content in self.records)


def parse_log(program, data, number=0, gz=False):
    """Splits one file into its header and records, checking the header and
    every line prefix on the way. Records of runquill are not delimited in
    the file, so its whole body is one record."""
    m = SECTION_LINE.match(data)
    if not m:
        raise AssertionError(f"file {number}: no Section line at the start: {data[:200]!r}")
    pid = int(m.group(2))
    section_time = parse_timestamp(m.group(1))
    pos = m.end()
    thread_id = None
    records = []
    if program.prefixed:
        p = LINE_PREFIX.match(data, pos)
        if not p:
            raise AssertionError(f"file {number}: no prefix on header line 2: {data[pos:pos + 200]!r}")
        thread_id = p.group(2).decode()
        pos = p.end()
        if data[pos:pos + len(ACCESS_LOG_FORMAT)] != ACCESS_LOG_FORMAT:
            raise AssertionError(f"file {number}: header line 2 is not the format line: {data[pos:pos + 400]!r}")
        pos += len(ACCESS_LOG_FORMAT)
        header_size = pos
        while pos < len(data):
            p = LINE_PREFIX.match(data, pos)
            if not p:
                raise AssertionError(f"file {number}: record at byte {pos} lacks a prefix: {data[pos:pos + 200]!r}")
            if p.group(2).decode() != thread_id:
                raise AssertionError(f"file {number}: thread id {p.group(2)!r} differs from header's {thread_id}")
            nxt = LINE_PREFIX.search(data, p.end())
            end = nxt.start() if nxt else len(data)
            content = data[p.end():end]
            if b"\n" in content[:-1]:
                raise AssertionError(f"file {number}: record holds a newline before its end: {content[:200]!r}")
            records.append((parse_timestamp(p.group(1)), content))
            pos = end
    else:
        header_size = pos
        if pos < len(data):
            records.append((None, data[pos:]))
    return LogFile(number, gz, data, pid, section_time, thread_id, header_size, records)


FILE_NAME = re.compile(r"^(.+)-(\d+)\.log(\.gz)?$")


def is_regular(path):
    """Whether path (followed if a link) is a regular file, as the programs'
    scan sees it."""
    try:
        return stat.S_ISREG(os.stat(path).st_mode)
    except OSError:
        return False


def log_files(program, directory, numbers=lambda number: True):
    """The program's numbered files in number order (those whose number passes
    `numbers`), decompressed and parsed. Names that are no regular file (a
    dangling link, a loop) are passed over, as the programs pass them over."""
    found = {}
    for name in os.listdir(directory):
        m = FILE_NAME.match(name)
        path = os.path.join(directory, name)
        if not m or m.group(1) != program.base or not numbers(int(m.group(2))) or not is_regular(path):
            continue
        if m.group(3):
            with gzip.open(path, "rb") as f:
                data = f.read()
        else:
            with open(path, "rb") as f:
                data = f.read()
        found.setdefault(int(m.group(2)), {})[bool(m.group(3))] = data
    out = []
    for number in sorted(found):
        forms = found[number]
        # A .gz appears complete under its name before its source is removed,
        # so the process may end between the two: both then hold the same.
        if len(forms) == 2 and forms[True] != forms[False]:
            raise AssertionError(f"{program.file_name(number, gz=True)} differs from {program.file_name(number)}")
        gz = False not in forms
        out.append(parse_log(program, forms[gz], number, gz))
    return out


def file_numbers(program, directory):
    """The numbers of the program's files, from their names alone."""
    found = (FILE_NAME.match(name) for name in os.listdir(directory))
    return sorted({int(m.group(2)) for m in found if m and m.group(1) == program.base})


def earlier_log(program, lines, pid=1):
    """A file as an earlier run of the program leaves it, holding lines."""
    stamp = b"2020-01-01T00:00:00.000Z"
    header = stamp + b" Section for Korvex OrbitalKeeper, pid=%d, version=1.0.0, build=1, option=Release\n" % pid
    if not program.prefixed:
        return header + b"".join(lines)
    prefix = stamp + b" info envoy[7] [Originator@5417 sub=Default] "
    return header + prefix + ACCESS_LOG_FORMAT + b"".join(prefix + line for line in lines)


def snapshot(top, ignore=()):
    """Every entry below top by relative path (a name for an entry of top
    itself): its type, mode bits, size and mtime, and a file's bytes or a
    link's target. Equal snapshots show that nothing there was created,
    removed or changed."""
    out = {}
    for root, dirs, files in os.walk(top):
        for name in dirs + files:
            if name in ignore:
                continue
            path = os.path.join(root, name)
            st = os.lstat(path)
            what = None
            if stat.S_ISLNK(st.st_mode):
                what = os.readlink(path)
            elif stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    what = f.read()
            out[os.path.relpath(path, top)] = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_size,
                                               st.st_mtime_ns, what)
    return out


def stored_bytes(program, directory):
    """Everything the program stored, headers and prefixes removed, in file order."""
    return b"".join(f.body() for f in log_files(program, directory))


def run(program, directory, maxfilenum="-1", maxfilesize="-1", data=b"", cwd=None, argv=None):
    args = argv if argv is not None else [program.path, str(directory), str(maxfilenum), str(maxfilesize)]
    return subprocess.run(args, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=cwd,
                          timeout=RUN_TIMEOUT)


def start(program, directory, maxfilenum="-1", maxfilesize="-1", stdin=subprocess.PIPE, **popen):
    """Starts a program; popen passes further Popen arguments (preexec_fn, umask, ...)."""
    popen.setdefault("stdout", subprocess.PIPE)
    popen.setdefault("stderr", subprocess.PIPE)
    return subprocess.Popen([program.path, str(directory), str(maxfilenum), str(maxfilesize)], stdin=stdin, **popen)


def _forget_closed_stdin(proc):
    # communicate() flushes stdin, which fails once the test closed it.
    if proc.stdin is not None and proc.stdin.closed:
        proc.stdin = None


def finish(proc, timeout=RUN_TIMEOUT):
    """Waits for a started program; returns (status, stderr)."""
    _forget_closed_stdin(proc)
    try:
        _, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        raise AssertionError(f"the program did not end within {timeout} s")
    return proc.returncode, err


def poll(condition, deadline=8.0, interval=0.02):
    """Calls condition() until it returns a true value or the deadline passes."""
    end = time.monotonic() + deadline
    while True:
        value = condition()
        if value or time.monotonic() > end:
            return value
        time.sleep(interval)


def pipe_pending(fd):
    """Bytes still in the pipe that fd belongs to (either end)."""
    buf = bytearray(4)
    fcntl.ioctl(fd, termios.FIONREAD, buf)
    return int.from_bytes(buf, "little", signed=True)


def wait_drained(fd, deadline=8.0):
    """Waits until the reader took every byte out of the pipe."""
    return poll(lambda: pipe_pending(fd) == 0, deadline)


PIPE_SIZE = 1 << 20  # what the programs widen a pipe on standard input to


def wait_widened(fd, deadline=8.0):
    """Waits until the reader widened the pipe that fd belongs to."""
    return poll(lambda: fcntl.fcntl(fd, fcntl.F_GETPIPE_SZ) >= PIPE_SIZE, deadline)


def read_to_end(fd):
    """Everything left in a pipe up to its end: the write end must be closed,
    or about to be."""
    parts = []
    while True:
        part = os.read(fd, 1 << 16)
        if not part:
            return b"".join(parts)
        parts.append(part)


def ended_at(procs, deadline=RUN_TIMEOUT):
    """Polls the processes together; the monotonic time at which each was
    seen ended, None for one still running at the deadline."""
    times = [None] * len(procs)
    end = time.monotonic() + deadline
    while None in times and time.monotonic() < end:
        for i, proc in enumerate(procs):
            if times[i] is None and proc.poll() is not None:
                times[i] = time.monotonic()
        time.sleep(0.005)
    return times


def signal_pending(pid, sig):
    """Whether sig waits for delivery to the process (neither handled nor
    read from a signalfd yet)."""
    with open(f"/proc/{pid}/status") as f:
        for text in f:
            if text.startswith("ShdPnd:"):
                return bool(int(text.split()[1], 16) >> (sig - 1) & 1)
    return False


def lock_path(program, directory):
    return os.path.join(directory, program.lock_name())


def lock_is_held(program, directory):
    """Whether someone holds the program's lock on the directory. Never
    creates the lock file; a free lock is taken and let go at once."""
    try:
        fd = os.open(lock_path(program, directory), os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except FileNotFoundError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        return True
    finally:
        os.close(fd)
    return False


def hold_lock(program, directory):
    """Takes the program's lock on the directory as a writer would; it is
    held until the returned descriptor is closed."""
    fd = os.open(lock_path(program, directory), os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    return fd


def chunks(data):
    """The records the programs make of data: up to 2047 bytes, ending after
    a newline, each cut at its first NUL byte."""
    out = []
    pos = 0
    while pos < len(data):
        nl = data.find(b"\n", pos, pos + MAX_CHUNK)
        end = nl + 1 if nl >= 0 else min(pos + MAX_CHUNK, len(data))
        out.append(data[pos:end].split(b"\0", 1)[0])
        pos = end
    return out


class Pump(threading.Thread):
    """Writes numbered lines into a pipe until told to stop, then `tail`
    more lines, then closes the pipe. Stops early on a broken pipe. Lines
    start with `tag`; `pause` seconds between batches of 16 lines keep the
    rate well below what a reader takes."""

    def __init__(self, fd, width=60, tail=0, tag="L", pause=0.0):
        super().__init__(daemon=True)
        self.fd = fd
        self.width = width
        self.tail = tail
        self.tag = tag
        self.pause = pause
        self.stop = threading.Event()
        self.count = 0
        self.broken = False

    def line(self, i):
        text = f"{self.tag}{i:08d} "
        return (text + "x" * (i % self.width) + "\n").encode()

    def expected(self):
        return b"".join(self.line(i) for i in range(self.count))

    def run(self):
        f = os.fdopen(self.fd, "wb", buffering=0)
        try:
            remaining = None
            while remaining != 0:
                if remaining is None and self.stop.is_set():
                    remaining = self.tail
                    continue
                batch = b"".join(self.line(self.count + k) for k in range(16))
                f.write(batch)
                self.count += 16
                if remaining is not None:
                    remaining = max(0, remaining - 16)
                if self.pause:
                    time.sleep(self.pause)
        except BrokenPipeError:
            self.broken = True
        finally:
            try:
                f.close()
            except BrokenPipeError:
                pass


def other_user():
    """A user id (also used as group id) that no one else uses: unique to this
    test process, so that parallel runs do not share it."""
    return 200000 + os.getpid()


def as_user(uid):
    """A preexec_fn that runs the child as `uid`, without supplementary groups."""
    def drop():
        os.setgroups([])
        os.setgid(uid)
        os.setuid(uid)
    return drop


class WriterTest(unittest.TestCase):
    """A fresh temporary directory per test, removed afterwards."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quill-e2e-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self._procs = []

    def subdir(self, name):
        path = os.path.join(self.dir, name)
        os.mkdir(path)
        return path

    def start(self, *args, **kwargs):
        proc = start(*args, **kwargs)
        self._procs.append(proc)
        self.addCleanup(self._reap, proc)
        return proc

    def start_pumped(self, program, directory, maxfilenum, maxfilesize, keep_read_end=False, **pump_options):
        """Starts the program on a pipe that a started Pump feeds; returns
        (process, pump, read end). The test keeps the read end only when
        asked, and it is closed at cleanup; otherwise it is None."""
        r, w = os.pipe()
        proc = self.start(program, directory, maxfilenum, maxfilesize, stdin=r)
        if keep_read_end:
            self.addCleanup(os.close, r)
        else:
            os.close(r)
            r = None
        pump = Pump(w, **pump_options)
        pump.start()
        return proc, pump, r

    @staticmethod
    def _reap(proc):
        if proc.poll() is None:
            proc.kill()
        _forget_closed_stdin(proc)
        try:
            proc.communicate()
        except (ValueError, OSError):
            pass

    def reachable(self, program):
        """The program copied below the test's directory, which is made
        searchable for every user: another user may not enter the checkout it
        was built in (a clone in root's home is mode 0700)."""
        os.chmod(self.dir, 0o711)
        bin_dir = os.path.join(self.dir, "bin")
        os.makedirs(bin_dir, exist_ok=True)
        os.chmod(bin_dir, 0o755)
        path = os.path.join(bin_dir, os.path.basename(program.path))
        if not os.path.exists(path):
            shutil.copy(program.path, path)
            os.chmod(path, 0o755)
        return Program(program.name, path, program.base, program.prefixed)

    def split_by_writer(self, program, d, first, second):
        """The files of two writers that followed each other on d, numbered
        from 1 without a gap, the first one's before the second one's."""
        files = log_files(program, d)
        self.assertEqual([f.number for f in files], list(range(1, len(files) + 1)))
        owners = [f.pid for f in files]
        split = owners.index(second.pid)
        self.assertEqual(owners, [first.pid] * split + [second.pid] * (len(files) - split))
        return files[:split], files[split:]

    def names(self, directory=None):
        return sorted(os.listdir(directory or self.dir))

    def full_file_system(self, name):
        """A directory on a small tmpfs mounted for this test and filled up, so
        that the first byte written to any new file fails with ENOSPC."""
        mount = self.subdir(name)
        if os.geteuid() != 0:
            self.skipTest("mounting a tmpfs needs root")
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", mount], capture_output=True,
                                 text=True)
        if mounted.returncode != 0:
            self.skipTest(f"cannot mount a tmpfs here: {mounted.stderr.strip()}")
        self.addCleanup(subprocess.run, ["umount", mount], capture_output=True)
        directory = os.path.join(mount, "logs")
        os.mkdir(directory)
        fd = os.open(os.path.join(mount, "filler"), os.O_WRONLY | os.O_CREAT)
        try:
            while True:
                os.write(fd, b"f" * 4096)
        except OSError as e:
            if e.errno != errno.ENOSPC:
                raise
        finally:
            os.close(fd)
        return directory

    def assertClean(self, result):
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.returncode, 0)


def stop_signals():
    return [signal.SIGTERM, signal.SIGINT, signal.SIGHUP]


def check_rotation(test, program, files, records, maxfilesize):
    """Checks that files, in order, hold exactly records and that each file
    was closed right after the first record that took its byte count
    (header included) past maxfilesize, and not before. For runquill, whose
    records leave no mark in the file, records must not be empty."""
    maxfilesize %= 2**64  # as the programs read "-1"
    pos = 0
    for index, f in enumerate(files):
        if program.prefixed:
            prefix_size = 68 + len(f.thread_id)
            contents = [c for _, c in f.records]
            test.assertEqual(contents, records[pos:pos + len(contents)], f"file {f.number}")
        else:
            body = f.body()
            contents = []
            taken = 0
            while taken < len(body):
                test.assertLess(pos + len(contents), len(records), f"file {f.number} holds more than the input")
                contents.append(records[pos + len(contents)])
                taken += len(contents[-1])
            test.assertEqual(b"".join(contents), body, f"file {f.number}")
            prefix_size = 0
        pos += len(contents)
        count = f.header_size
        for j, content in enumerate(contents):
            if j > 0:
                test.assertLessEqual(count, maxfilesize, f"file {f.number} should have ended before record {j}")
            count += prefix_size + len(content)
        if index + 1 < len(files):
            test.assertTrue(contents, f"file {f.number} was closed without a record")
            test.assertGreater(count, maxfilesize, f"file {f.number} was closed too early")
        elif contents:
            test.assertLessEqual(count, maxfilesize, f"file {f.number} should have been closed")
    test.assertEqual(pos, len(records), "records missing at the end")

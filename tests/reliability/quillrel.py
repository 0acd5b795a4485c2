"""Shared helpers of the reliability tests: running the writers, cutting input
into the chunks they store, and reading a log directory back.

Every test script is run as
    python3 <script> TALLYQUILL RUNQUILL
and reads QUILL_SANITIZE (set from the CMake cache) to shrink its sizes, and
QUILL_LONG=1 to grow them.
"""

import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib

MAX_CHUNK = 2047

SANITIZED = bool(os.environ.get("QUILL_SANITIZE", "").strip())
LONG = os.environ.get("QUILL_LONG", "") == "1"


def scaled(n, minimum=1):
    """n in a release tree, about n/10 under sanitizers, 5n in the long mode."""
    if SANITIZED:
        n //= 10
    if LONG:
        n *= 5
    return max(int(n), minimum)


class Program:
    def __init__(self, name, path, base, prefixed):
        self.name = name
        self.path = path
        self.base = base          # the file names are <base>-<n>.log
        self.prefixed = prefixed  # every chunk is stored behind a timestamp prefix

    def __repr__(self):
        return self.name


def programs():
    if len(sys.argv) < 3:
        sys.exit("usage: %s TALLYQUILL RUNQUILL" % sys.argv[0])
    return (Program("tallyquill", sys.argv[1], "envoy-access", True),
            Program("runquill", sys.argv[2], "envoy", False))


TALLY, RUN = None, None


def _init_programs():
    global TALLY, RUN
    if TALLY is None:
        TALLY, RUN = programs()


# ---------------------------------------------------------------- running

class Result:
    def __init__(self, status, stderr, rusage, pid):
        self.status = status    # exit status, or -signal
        self.stderr = stderr    # bytes
        self.rusage = rusage
        self.pid = pid

    def __repr__(self):
        return "status %r, stderr %r" % (self.status, self.stderr[:2000])


def _status(raw):
    if os.WIFSIGNALED(raw):
        return -os.WTERMSIG(raw)
    return os.WEXITSTATUS(raw)


def wait_result(proc, err_file, timeout, close_stdin=True):
    """Waits with wait4 so that the child's rusage is kept. Without close_stdin
    the pipe is left to the thread that feeds it: closing a buffered pipe
    while another thread writes to it fails."""
    deadline = time.monotonic() + timeout
    while True:
        pid, raw, rusage = os.wait4(proc.pid, os.WNOHANG)
        if pid == proc.pid:
            break
        if time.monotonic() > deadline:
            proc.kill()
            os.wait4(proc.pid, 0)
            raise AssertionError("%s did not end within %s s" % (proc.args, timeout))
        time.sleep(0.01)
    proc.returncode = _status(raw)
    if proc.stdin and close_stdin:
        try:
            proc.stdin.close()
        except OSError:
            pass
    err_file.seek(0)
    stderr = err_file.read()
    err_file.close()
    return Result(proc.returncode, stderr, rusage, proc.pid)


def stderr_so_far(err_file):
    """What a writer started by start() has written to standard error until now."""
    return os.pread(err_file.fileno(), 1 << 20, 0)


def running(proc):
    """Whether a started writer has not ended yet; it is left unreaped, for
    wait_result."""
    return os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is None


def start(program, args, stdin, cwd=None, preexec_fn=None):
    """Starts a writer; stdin is a file object, a path, subprocess.PIPE or DEVNULL.
    Standard error goes to a temporary file, read by wait_result."""
    err_file = tempfile.TemporaryFile()
    opened = None
    if isinstance(stdin, str):
        opened = open(stdin, "rb")
        stdin = opened
    proc = subprocess.Popen([program.path] + [str(a) for a in args], stdin=stdin,
                            stdout=subprocess.DEVNULL, stderr=err_file, cwd=cwd, preexec_fn=preexec_fn)
    if opened:
        opened.close()
    return proc, err_file


def run(program, args, data=b"", stdin_path=None, hold_open=0.0, timeout=600, cwd=None):
    """Runs a writer to its end. The input comes from stdin_path, or from `data`
    through a pipe that is kept open hold_open seconds after the data."""
    if stdin_path is not None:
        proc, err = start(program, args, stdin_path, cwd=cwd)
        return wait_result(proc, err, timeout)
    proc, err = start(program, args, subprocess.PIPE, cwd=cwd)

    def feed():
        try:
            proc.stdin.write(data)
            proc.stdin.flush()
            if hold_open:
                time.sleep(hold_open)
        except BrokenPipeError:
            pass
        finally:
            try:
                proc.stdin.close()
            except BrokenPipeError:
                pass

    feeder = threading.Thread(target=feed)
    feeder.start()
    try:
        return wait_result(proc, err, timeout, close_stdin=False)
    finally:
        feeder.join()


SETTLE_TIMEOUT = 120 if not SANITIZED else 300


def settle(program, args, condition, what):
    """Runs a writer that gets no input until condition() holds (its archive
    thread has done the work of the start-up), then ends its input; returns
    its Result."""
    proc, err = start(program, args, subprocess.PIPE)
    try:
        wait_until(condition, SETTLE_TIMEOUT, what)
    finally:
        proc.stdin.close()
        result = wait_result(proc, err, 60)
    return result


def write_input(directory, data, name="input.bin"):
    path = os.path.join(directory, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


# ---------------------------------------------------------------- the stored form

def chunks(data):
    """The chunks a writer cuts from `data`: at most 2047 bytes, each ending after
    its first newline, at the limit or at the end of the input."""
    out = []
    pos, end = 0, len(data)
    while pos < end:
        nl = data.find(b"\n", pos, pos + MAX_CHUNK)
        stop = nl + 1 if nl >= 0 else min(pos + MAX_CHUNK, end)
        out.append(data[pos:stop])
        pos = stop
    return out


def stored(chunk):
    """What is stored of one chunk: the bytes before its first NUL."""
    nul = chunk.find(b"\0")
    return chunk if nul < 0 else chunk[:nul]


TIMESTAMP = rb"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"
SECTION_LINE = re.compile(TIMESTAMP + rb" Section for [^,\n]*, pid=(\d+), version=[^,\n]*, build=[^,\n]*, "
                          rb"option=Release\n")
PREFIX = re.compile(TIMESTAMP + rb" info envoy\[\d+\] \[Originator@5417 sub=Default\] ")
FORMAT_LINE_START = b"%START_TIME% "


class Header:
    def __init__(self, pid, length):
        self.pid = pid
        self.length = length


def parse_header(program, content, name="file"):
    """The header at the start of a log file: the Section line, and for the
    access-log writer a prefixed format line. Returns None for an empty file."""
    if not content:
        return None
    m = SECTION_LINE.match(content)
    if not m:
        raise AssertionError("%s: bad first line %r" % (name, content[:200]))
    end = m.end()
    if program.prefixed:
        p = PREFIX.match(content, end)
        nl = content.find(b"\n", end)
        if not p or nl < 0 or not content[p.end():].startswith(FORMAT_LINE_START):
            raise AssertionError("%s: bad format line %r" % (name, content[end:end + 400]))
        end = nl + 1
    return Header(int(m.group(1)), end)


def log_name_re(program):
    return re.compile(r"^%s-(\d+)\.log(\.gz)?$" % re.escape(program.base))


def compress_temp_re(program):
    """The names of the program's compression temporaries."""
    return re.compile(r"^\.%s-(\d+)\.log\.gz\.tmp$" % re.escape(program.base))


def list_files(directory, program):
    """{number: {"log": path, "gz": path}} of the program's log files."""
    pattern = log_name_re(program)
    found = {}
    for name in os.listdir(directory):
        m = pattern.match(name)
        if m:
            found.setdefault(int(m.group(1)), {})["gz" if m.group(2) else "log"] = os.path.join(directory, name)
    return found


def read_log(path):
    with open(path, "rb") as f:
        raw = f.read()
    if path.endswith(".gz"):
        try:
            return gzip.decompress(raw)
        except (OSError, EOFError, zlib.error) as e:
            raise AssertionError("%s is not a valid gzip file: %s" % (path, e))
    return raw


def read_file_set(directory, program, accept_uncompressed=True):
    """[(number, content)] in number order; without accept_uncompressed every
    file but the newest must be compressed. A .gz gets its name only once it is
    complete, before its source is removed: a number with both forms holds the
    same content twice."""
    files = list_files(directory, program)
    out = []
    for number in sorted(files):
        forms = files[number]
        if "log" in forms:
            if not accept_uncompressed and number != max(files):
                raise AssertionError("%s is not compressed" % forms["log"])
            content = read_log(forms["log"])
            if "gz" in forms and read_log(forms["gz"]) != content:
                raise AssertionError("%s differs from its source" % forms["gz"])
            out.append((number, content))
        else:
            out.append((number, read_log(forms["gz"])))
    return out


def bodies(program, file_set):
    """The file contents without their headers, in number order."""
    out = []
    for number, content in file_set:
        header = parse_header(program, content, "%s-%d" % (program.base, number))
        if header is None:
            raise AssertionError("%s-%d.log is empty" % (program.base, number))
        out.append(content[header.length:])
    return out


def check_records(test, program, file_set, data):
    """Asserts that the files hold exactly what the writer stores of `data`."""
    parts = bodies(program, file_set)
    expected = [stored(c) for c in chunks(data)]
    if not program.prefixed:
        whole = b"".join(parts)
        want = b"".join(expected)
        if whole != want:
            at = next((i for i in range(min(len(whole), len(want))) if whole[i] != want[i]),
                      min(len(whole), len(want)))
            test.fail("stored %d bytes, expected %d; first difference at %d: %r vs %r"
                      % (len(whole), len(want), at, whole[at:at + 60], want[at:at + 60]))
        return
    # The access-log writer: each file holds prefix + chunk, ..., and a file
    # ends only after a whole chunk.
    whole = b"".join(parts)
    pos = 0
    for index, chunk in enumerate(expected):
        m = PREFIX.match(whole, pos)
        if not m:
            test.fail("record %d: no prefix at byte %d: %r" % (index, pos, whole[pos:pos + 120]))
        end = m.end() + len(chunk)
        if whole[m.end():end] != chunk:
            test.fail("record %d: stored %r, expected %r" % (index, whole[m.end():end][:120], chunk[:120]))
        pos = end
    if pos != len(whole):
        test.fail("%d bytes after the last record: %r" % (len(whole) - pos, whole[pos:pos + 120]))


def reachable_copy(program, directory):
    """The program copied into `directory`, for a user who may not enter the
    checkout it was built in (a clone in root's home is mode 0700). The caller
    makes `directory` reachable for that user."""
    path = os.path.join(directory, os.path.basename(program.path))
    shutil.copy(program.path, path)
    os.chmod(path, 0o755)
    return Program(program.name, path, program.base, program.prefixed)


def wait_until(predicate, timeout, what, step=0.05):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %s s waiting for %s" % (timeout, what))
        time.sleep(step)


class TestCase(unittest.TestCase):
    def setUp(self):
        _init_programs()
        self.tmp = tempfile.mkdtemp(prefix="quill-rel-")
        # A cleanup, not tearDown: cleanups run last-in first-out, so a tmpfs
        # mounted inside is unmounted before this removal.
        self.addCleanup(subprocess.run, ["rm", "-rf", self.tmp])

    def dir(self, name="logs"):
        path = os.path.join(self.tmp, name)
        os.makedirs(path, exist_ok=True)
        return path

    def tmpfs(self, name, size):
        """A fresh tmpfs of `size` (mount's notation, e.g. "1m") at dir(name),
        unmounted after the test; skips the test where none can be mounted."""
        path = self.dir(name)
        if os.geteuid() != 0:
            self.skipTest("mounting a tmpfs needs root")
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s" % size, "tmpfs", path],
                           capture_output=True, text=True)
        if r.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: %s" % r.stderr.strip())
        self.addCleanup(subprocess.run, ["umount", path], capture_output=True)
        return path


def main():
    """unittest.main, but exits 77 (ctest's skip) when every test was skipped."""
    _init_programs()
    argv = [sys.argv[0]] + sys.argv[3:]
    prog = unittest.main(argv=argv, exit=False, verbosity=2)
    result = prog.result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.testsRun > 0 and len(result.skipped) == result.testsRun:
        sys.exit(77)
    sys.exit(0)

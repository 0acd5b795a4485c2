"""kill -9 at random moments of heavy rotation and compression, then a restart
on the same directory, many times over. Seeded: QUILL_SEED=<n> repeats a run.

    python3 test_kill_restart.py TALLYQUILL RUNQUILL {tallyquill|runquill}
"""

import gzip
import os
import random
import signal
import subprocess
import sys
import threading
import time

import quillrel as q

MAXFILENUM = 25
KEEP = max(MAXFILENUM, 2) - 1
MAXFILESIZE = 256 * 1024 if not q.SANITIZED else 32 * 1024
ROUNDS = 20 if not q.LONG else 100
ROUND_BUDGET = 4.0 if not q.SANITIZED else 8.0  # seconds at most per round


def make_input(rng, count):
    """Numbered lines, 9 to ~400 bytes, the same for every round."""
    alphabet = b"abcdefghijklmnopqrstuvwxyz0123456789 .,;:-_/"
    out = []
    for i in range(count):
        filler = bytes(rng.choice(alphabet) for _ in range(rng.randrange(0, 390)))
        out.append(b"%07d:%s\n" % (i, filler))
    return out


def feed(proc, data, rate):
    """Writes `data` at about `rate` bytes per second until it ends or the reader dies."""
    step = 32 * 1024
    try:
        for pos in range(0, len(data), step):
            proc.stdin.write(data[pos:pos + step])
            proc.stdin.flush()
            time.sleep(step / rate)
        proc.stdin.close()
    except (BrokenPipeError, ValueError, OSError):
        pass


def strip_prefix(program, line):
    if not program.prefixed:
        return line
    m = q.PREFIX.match(line)
    if not m:
        raise AssertionError("record without prefix: %r" % line[:200])
    return line[m.end():]


class KillRestart(q.TestCase):
    program = None

    def test_kill_and_restart(self):
        program = {"tallyquill": q.TALLY, "runquill": q.RUN}[self.program]
        seed = int(os.environ.get("QUILL_SEED", random.randrange(1 << 30)))
        print("seed %d (QUILL_SEED=%d repeats it)" % (seed, seed), flush=True)
        rng = random.Random(seed)
        input_lines = make_input(rng, q.scaled(40000, 3000))
        data = b"".join(input_lines)
        rate = q.scaled(12 << 20, 1 << 20)
        d = self.dir()
        pids = []          # the run of every round
        before = {}        # pid -> highest number present before it started
        ended_by_eof = set()

        for round_no in range(ROUNDS):
            present = q.list_files(d, program)
            prev_max = max(present) if present else 0
            proc, err = q.start(program, [d, MAXFILENUM, MAXFILESIZE], subprocess.PIPE)
            pids.append(proc.pid)
            before[proc.pid] = prev_max
            feeder = threading.Thread(target=feed, args=(proc, data, rate))
            feeder.start()
            delay = rng.choice([rng.uniform(0, 0.05), rng.uniform(0.05, 0.8), rng.uniform(0.2, 2.0)])
            time.sleep(min(delay, ROUND_BUDGET))
            os.kill(proc.pid, signal.SIGKILL)  # not reaped yet, so still this child
            r = q.wait_result(proc, err, 60)
            feeder.join()
            if r.status == 0:
                ended_by_eof.add(proc.pid)
            else:
                self.assertEqual(r.status, -signal.SIGKILL, r)
            self.assertEqual(r.stderr, b"", r)
            self.check_numbers(program, d)

        # A half written compression temporary of the newest finished file, as
        # a kill during compression leaves it: the next run must remove it and
        # compress the file anew.
        present = q.list_files(d, program)
        newest_log = max(n for n in present if "log" in present[n])
        with open(present[newest_log]["log"], "rb") as f:
            original = f.read()
        half = os.path.join(d, ".%s-%d.log.gz.tmp" % (program.base, newest_log))
        with open(half, "wb") as f:
            packed = gzip.compress(original)
            f.write(packed[:len(packed) // 2])

        # The last run gets no input until its archive thread has caught up.
        proc, err = q.start(program, [d, MAXFILENUM, MAXFILESIZE], subprocess.PIPE)
        pids.append(proc.pid)
        before[proc.pid] = max(present)

        def caught_up():
            files = q.list_files(d, program)
            logs = [n for n in files if "log" in files[n]]
            return logs == [max(files)] and max(files) > newest_log

        try:
            q.wait_until(caught_up, 120 if not q.SANITIZED else 300, "the archive thread to catch up")
        finally:
            proc.stdin.close()
        r = q.wait_result(proc, err, 60)
        self.assertEqual((r.status, r.stderr), (0, b""), r)
        # The start removed what killed runs left half written, and no
        # compression was running any more.
        self.assertEqual([n for n in os.listdir(d) if q.compress_temp_re(program).match(n)], [])
        current = max(q.list_files(d, program))
        print("%d rounds, %d killed, last file number %d" % (ROUNDS, ROUNDS - len(ended_by_eof), current))
        # The previous run's files go on after the highest number.
        self.check_numbers(program, d)
        files = q.list_files(d, program)
        self.assertLessEqual(len(files), KEEP + 1, sorted(files))
        self.assertEqual(current, max(files))
        if newest_log in files:
            self.assertEqual(q.read_log(files[newest_log]["gz"]), original)
        self.check_contents(program, d, pids, before, ended_by_eof, input_lines, current)

    def check_numbers(self, program, d):
        files = q.list_files(d, program)
        if files:
            self.assertEqual(sorted(files), list(range(min(files), max(files) + 1)),
                             "the numbers present have a gap")

    def check_contents(self, program, d, pids, before, ended_by_eof, input_lines, current):
        files = q.list_files(d, program)
        owner = {}  # number -> pid, None for an empty file
        records = {}
        tails = {}
        for number in sorted(files):
            path = files[number].get("gz") or files[number]["log"]
            content = q.read_log(path)
            header = q.parse_header(program, content, path) if len(content) > 0 else None
            if header is None:
                # Only a file created just before a kill can be empty, or the
                # last run's current file; a truncated header is a fault.
                self.assertEqual(content, b"", path)
                owner[number] = None
                continue
            self.assertIn(header.pid, pids + [None], path)
            owner[number] = header.pid
            body = content[header.length:]
            pieces = body.split(b"\n")
            tails[number] = pieces.pop()
            records[number] = [strip_prefix(program, p + b"\n") for p in pieces]

        for pid in set(v for v in owner.values() if v is not None):
            numbers = sorted(n for n, p in owner.items() if p == pid)
            # A run's files are numbered after everything before it, one after another.
            self.assertGreater(numbers[0], before.get(pid, 0), "run %d reused a number" % pid)
            self.assertEqual(numbers, list(range(numbers[0], numbers[-1] + 1)),
                             "run %d: files of another run between its own" % pid)
            expected_next = None
            for number in numbers:
                recs = records[number]
                last = number == numbers[-1]
                seqs = []
                for rec in recs:
                    seq = int(rec[:7])
                    self.assertEqual(rec, input_lines[seq], "%d: a damaged record" % number)
                    seqs.append(seq)
                if seqs:
                    self.assertEqual(seqs, list(range(seqs[0], seqs[0] + len(seqs))),
                                     "%d: records missing or repeated inside the file" % number)
                if expected_next is not None and seqs:
                    self.assertEqual(seqs[0], expected_next, "%d: records lost or repeated between files" % number)
                if seqs:
                    expected_next = seqs[-1] + 1
                if not last:
                    # Finished by rotation: whole, ending with a whole record,
                    # and more than MAXFILESIZE bytes.
                    self.assertEqual(tails[number], b"", "%d: a finished file ends in a partial record" % number)
                    self.assertTrue(seqs, "%d: a finished file without records" % number)
                elif tails[number]:
                    # The current file of a killed run: a prefix of the next record.
                    self.assertNotIn(pid, ended_by_eof)
                    tail = tails[number]
                    if program.prefixed:
                        m = q.PREFIX.match(tail)
                        if not m:
                            continue
                        tail = tail[m.end():]
                    want = input_lines[expected_next if expected_next is not None else int(tail[:7])]
                    self.assertEqual(tail, want[:len(tail)], "%d: a damaged last record" % number)
        # An empty file is never followed by a file of the same run.
        ordered = sorted(owner)
        for i, number in enumerate(ordered[:-1]):
            if owner[number] is None and owner[ordered[i + 1]] is not None and i > 0:
                self.assertNotEqual(owner[ordered[i - 1]], owner[ordered[i + 1]],
                                    "%d: an empty file inside a run" % number)


if __name__ == "__main__":
    if len(sys.argv) < 4 or sys.argv[3] not in ("tallyquill", "runquill"):
        sys.exit("usage: %s TALLYQUILL RUNQUILL {tallyquill|runquill}" % sys.argv[0])
    KillRestart.program = sys.argv.pop(3)
    q.main()

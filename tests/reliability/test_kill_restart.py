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


def plain_path(forms):
    """The uncompressed file's path, whether it is there or not."""
    return forms.get("log") or forms["gz"][:-len(".gz")]


def temporary_output(forms):
    """The name a compression writes its output under until it is complete."""
    head, name = os.path.split(plain_path(forms))
    return os.path.join(head, ".%s.gz.tmp" % name)


def interrupt_compression(forms, partial):
    """Leaves one file as a kill during its compression does: the .log whole,
    `partial` holding half a gzip stream, no finished .gz unless `partial` is
    it. Returns the file's content."""
    original = q.read_log(forms.get("log") or forms["gz"])
    with open(plain_path(forms), "wb") as f:
        f.write(original)
    if "gz" in forms and forms["gz"] != partial:
        os.unlink(forms["gz"])
    packed = gzip.compress(original)
    with open(partial, "wb") as f:
        f.write(packed[:len(packed) // 2])
    return original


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
            prev_max = max(q.list_files(d, program), default=0)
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
            self.check_newest_present(program, d)

        # The two newest files as a kill in the middle of their compression
        # leaves them, whatever the rounds left: the newest with a half written
        # .gz beside it, the one before with a half written temporary output.
        # The next run must redo both.
        present = q.list_files(d, program)
        self.assertTrue(present, "twenty rounds left no file")
        newest = max(present)
        interrupted = {newest: interrupt_compression(present[newest], plain_path(present[newest]) + ".gz")}
        if newest - 1 in present:
            forms = present[newest - 1]
            interrupted[newest - 1] = interrupt_compression(forms, temporary_output(forms))

        # The last run gets no input until its archive thread has caught up.
        def caught_up():
            files = q.list_files(d, program)
            logs = [n for n in files if "log" in files[n]]
            return logs == [max(files)] and max(files) > newest

        r = q.settle(program, [d, MAXFILENUM, MAXFILESIZE], caught_up, "the archive thread to catch up")
        pids.append(r.pid)
        before[r.pid] = newest
        self.assertEqual((r.status, r.stderr), (0, b""), r)
        current = max(q.list_files(d, program))
        print("%d rounds, %d killed, last file number %d" % (ROUNDS, ROUNDS - len(ended_by_eof), current))
        # Numbering went on after the highest number, no number was skipped,
        # and exactly the newest KEEP finished files are left, compressed.
        files = q.list_files(d, program)
        self.assertEqual(current, newest + 1)
        self.assertEqual(sorted(files), list(range(max(1, current - KEEP), current + 1)))
        for number, original in interrupted.items():
            self.assertEqual(sorted(files[number]), ["gz"], number)
            self.assertEqual(q.read_log(files[number]["gz"]), original, number)
        # The start removed what compressions cut short left, and its own were done.
        self.assertEqual([n for n in os.listdir(d) if q.compress_temp_re(program).match(n)], [])
        self.check_contents(program, d, pids, before, ended_by_eof, input_lines, current)

    def check_newest_present(self, program, d):
        """The newest KEEP numbers are never gone, whatever moment the kill hit.
        Below them gaps may be left: a finished file with enough newer ones
        waiting behind it is removed uncompressed while older compressed ones
        are still kept, and a later run trims those."""
        files = q.list_files(d, program)
        if files:
            top = max(files)
            newest = list(range(max(1, top - KEEP + 1), top + 1))
            self.assertEqual([n for n in newest if n not in files], [], sorted(files))

    def check_contents(self, program, d, pids, before, ended_by_eof, input_lines, current):
        files = q.list_files(d, program)
        owner = {}  # number -> pid, None for an empty file
        records = {}
        tails = {}
        for number in sorted(files):
            # Both forms: the compression did not finish, the .log counts.
            path = files[number].get("log") or files[number]["gz"]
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

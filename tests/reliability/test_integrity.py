"""What goes in comes back: a soak with heavy rotation, both writers sharing
one directory, peak memory that does not grow with the input, and a directory
that stays near its bound under a feed far faster than compression."""

import os
import random
import subprocess
import threading
import time

import quillrel as q

KEEP_ALL = 100000


def soak_input(rng, count):
    """`count` lines of 0 to ~5 times 2047 bytes, any byte but NUL and newline."""
    pool = bytes(b for b in os.urandom(1 << 20) if b not in (0, 10))
    pool += pool[:12000]
    lengths = []
    for _ in range(count):
        r = rng.random()
        if r < 0.90:
            lengths.append(rng.randrange(0, 80))
        elif r < 0.98:
            lengths.append(rng.randrange(80, 2100))
        elif r < 0.995:
            lengths.append(rng.choice([2045, 2046, 2047, 2048, 4093, 4094, 4095, rng.randrange(2100, 6200)]))
        else:
            lengths.append(rng.randrange(6200, 11000))
    out = []
    for n in lengths:
        start = rng.randrange(0, len(pool) - n)
        out.append(pool[start:start + n])
        out.append(b"\n")
    # The last line ends without a newline.
    out.append(pool[:777])
    return b"".join(out)


class Soak(q.TestCase):
    def test_everything_comes_back_in_order(self):
        rng = random.Random(int(os.environ.get("QUILL_SEED", "20240917")))
        for program, count in ((q.RUN, q.scaled(1500000)), (q.TALLY, q.scaled(1000000))):
            with self.subTest(program=program):
                d = self.dir(program.name)
                data = soak_input(rng, count)
                path = q.write_input(self.tmp, data)
                r = q.run(program, [d, KEEP_ALL, 64 * 1024], stdin_path=path, timeout=900)
                os.unlink(path)
                self.assertEqual((r.status, r.stderr), (0, b""), r)
                file_set = q.read_file_set(d, program)
                self.assertGreater(len(file_set), 100)
                self.assertEqual([n for n, _ in file_set], list(range(1, len(file_set) + 1)))
                q.check_records(self, program, file_set, data)
                for number, content in file_set[:-1]:
                    # A file is finished right after it passed MAXFILESIZE.
                    self.assertGreater(len(content), 64 * 1024, number)
                    self.assertLess(len(content), 64 * 1024 + 2200, number)


class SharedDirectory(q.TestCase):
    def test_two_writers_leave_each_other_alone(self):
        d = self.dir()
        size = q.scaled(3 << 20, 200000)
        inputs = {q.TALLY: [], q.RUN: []}
        for round_no in range(2):
            procs = []
            for program, tag in ((q.TALLY, b"T"), (q.RUN, b"R")):
                data = b"".join(b"%s%d %07d %s\n" % (tag, round_no, i, b"q" * (i % 97))
                                for i in range(size // 60))
                inputs[program].append(data)
                path = q.write_input(self.tmp, data, "input-%s" % program.name)
                procs.append((program, q.start(program, [d, KEEP_ALL, 4096], path)))
            for program, (proc, err) in procs:
                r = q.wait_result(proc, err, 600)
                self.assertEqual((r.status, r.stderr), (0, b""), (program, r))
        for program in (q.TALLY, q.RUN):
            file_set = q.read_file_set(d, program)
            self.assertEqual([n for n, _ in file_set], list(range(1, len(file_set) + 1)), program)
            q.check_records(self, program, file_set, b"".join(inputs[program]))
        names = set(os.listdir(d))
        for program in (q.TALLY, q.RUN):
            names -= {os.path.basename(p) for forms in q.list_files(d, program).values() for p in forms.values()}
            # The end of the input may cut a compression short: its temporary
            # stays for the next start to remove.
            names = {n for n in names if not q.compress_temp_re(program).match(n)}
        self.assertEqual(names, {"envoy.log", "envoy-access.log", ".envoy.lock", ".envoy-access.lock"})


class PeakMemory(q.TestCase):
    def peak_kib(self, program, megabytes):
        d = self.dir("%s-%d" % (program.name, megabytes))
        block = b"".join(b"%06d %s\n" % (i, b"m" * (i % 300)) for i in range(7000))
        path = os.path.join(self.tmp, "input-%d" % megabytes)
        with open(path, "wb") as f:
            written = 0
            while written < megabytes << 20:
                f.write(block)
                written += len(block)
        r = q.run(program, [d, 2, 1 << 20], stdin_path=path, timeout=600)
        os.unlink(path)
        self.assertEqual((r.status, r.stderr), (0, b""), r)
        subprocess.run(["rm", "-rf", d])
        return r.rusage.ru_maxrss

    def test_peak_does_not_grow_with_the_input(self):
        if q.SANITIZED:
            self.skipTest("the sanitizers' own memory use hides the writer's")
        for program in (q.TALLY, q.RUN):
            with self.subTest(program=program):
                small = self.peak_kib(program, 10)
                large = self.peak_kib(program, 300 if not q.LONG else 2000)
                print("%s: max RSS %d KiB at 10 MB, %d KiB at the large input" % (program, small, large))
                self.assertLessEqual(large, max(small * 1.2, small + 2048),
                                     "%s: %d KiB -> %d KiB" % (program, small, large))


class DirectoryBound(q.TestCase):
    """MAXFILENUM 3 and a pipe fed far faster than the archive thread compresses:
    a finished file with two newer ones waiting behind it is removed without
    being compressed, so the directory holds about the two kept files, the
    current one and the files finished during one compression, instead of
    every file the feed finished."""

    MAXFILENUM = 3
    KEEP = 2
    FILES = 300  # the feed's size in files; before the skipping, nearly all of them piled up

    def test_fast_feed_stays_near_the_bound(self):
        if q.SANITIZED:
            # They slow the reading thread and the compressing one unevenly, so
            # the peak says nothing there; the next test checks the rule itself.
            self.skipTest("the peak depends on the threads' relative speed")
        maxfilesize = 1 << 20
        block = numbered_block(maxfilesize)
        repeats = self.FILES * maxfilesize // len(block)
        # On a tmpfs: each compression is synced before it counts, and on a disk
        # busy with the feed's own writes a sync can take far longer than the
        # compression. That is the disk's share; the benchmark measures it.
        mount = self.tmpfs("tmpfs", "%dm" % (3 * self.FILES))
        for program in (q.RUN, q.TALLY):
            with self.subTest(program=program):
                d = os.path.join(mount, program.name)
                os.mkdir(d)
                # Ahead of whatever else runs on the machine: the archive thread
                # is CPU-bound, and on a busy machine it loses the time it needs
                # to the feed's pipe wake-ups and to everything else. How many
                # files one compression lets pile up is the load's doing.
                proc, err = q.start(program, [d, self.MAXFILENUM, maxfilesize], subprocess.PIPE,
                                    preexec_fn=lambda: os.nice(-10))

                def feed():
                    try:
                        for _ in range(repeats):
                            proc.stdin.write(block)
                        proc.stdin.close()
                    except (BrokenPipeError, ValueError):
                        pass

                feeder = threading.Thread(target=feed)
                feeder.start()
                peak = 0
                while q.running(proc):
                    peak = max(peak, len(q.list_files(d, program)))
                    time.sleep(0.005)
                feeder.join()
                r = q.wait_result(proc, err, 60)
                self.assertEqual((r.status, r.stderr), (0, b""), r)
                finished = max(q.list_files(d, program)) - 1
                print("%s: %d files finished, at most %d in the directory" % (program, finished, peak))
                self.assertGreaterEqual(finished, self.FILES - 5)
                # Generous: unloaded about a tenth, on a machine loaded on every
                # core up to a quarter; without the skipping nine tenths.
                self.assertLessEqual(peak, finished // 2)

                # What waited at the end of input is handled by the next start.
                last = max(q.list_files(d, program))
                r = q.settle(program, [d, self.MAXFILENUM, maxfilesize], lambda: self.trimmed(program, d, last),
                             "the next start to trim the directory")
                self.assertEqual((r.status, r.stderr), (0, b""), r)
                self.assertKeptTheEnd(program, d, last, block, maxfilesize)

    def test_files_finished_during_a_compression_go_uncompressed(self):
        """A large leftover keeps the archive thread busy while the feed finishes
        files: once it is done, every one of them with two newer ones behind it
        is removed without ever being compressed."""
        maxfilesize = 1 << 20
        block = numbered_block(maxfilesize)
        data = block * (12 * maxfilesize // len(block))
        for program in (q.RUN, q.TALLY):
            with self.subTest(program=program):
                # Hex text compresses at about 10-20 MB/s at the best level:
                # seconds for the leftover, against a fraction of one for the feed.
                for attempt in range(3):
                    d = self.dir("%s-%d" % (program.name, attempt))
                    leftover = os.path.join(d, "%s-1.log" % program.base)
                    with open(leftover, "wb") as f:
                        f.write(random.Random(attempt).randbytes(16 << (20 + attempt)).hex().encode())
                    proc, err = q.start(program, [d, self.MAXFILENUM, maxfilesize], subprocess.PIPE)
                    try:
                        proc.stdin.write(data)
                        proc.stdin.flush()
                        # Each finished file holds at most MAXFILESIZE and one record.
                        least = len(data) // (maxfilesize + 4096)
                        q.wait_until(lambda: max(q.list_files(d, program)) > least, 120, "the feed's files")
                        finished = max(q.list_files(d, program)) - 1
                        # The newest number was created after its predecessor's
                        # job was queued, and the leftover is removed at the end
                        # of its own job: still there, every job of the feed's
                        # files waits behind it.
                        busy = os.path.exists(leftover)
                        seen = set()

                        def settled():
                            seen.update(os.listdir(d))
                            return self.trimmed(program, d, max(q.list_files(d, program)) - 1)

                        q.wait_until(settled, q.SETTLE_TIMEOUT, "the archive thread to finish", step=0.005)
                    finally:
                        proc.stdin.close()
                        r = q.wait_result(proc, err, 60)
                    self.assertEqual((r.status, r.stderr), (0, b""), r)
                    if busy:
                        break
                    print("the leftover was compressed before the feed ended: a larger one")
                else:
                    self.fail("every leftover was compressed before the feed ended")
                gone = {"%s-%d.log.gz" % (program.base, n) for n in range(2, finished - self.KEEP + 1)}
                gone |= {"." + name + ".tmp" for name in gone}
                self.assertGreater(len(gone), 10)
                self.assertEqual(sorted(seen & gone), [])
                last = max(q.list_files(d, program)) - 1
                self.assertKeptTheEnd(program, d, last, block, maxfilesize)

    def trimmed(self, program, d, last):
        """Whether exactly the KEEP newest finished files up to `last` are left,
        compressed, beside the current file last + 1."""
        want = {n: ["gz"] for n in range(last - self.KEEP + 1, last + 1)}
        want[last + 1] = ["log"]
        return {n: sorted(f) for n, f in q.list_files(d, program).items()} == want

    def assertKeptTheEnd(self, program, d, last, block, maxfilesize):
        """The kept files up to `last` and the current one hold the end of the
        input, which is `block` over and over."""
        kept = q.bodies(program, q.read_file_set(d, program))
        got = b"".join(q.PREFIX.sub(b"", p) if program.prefixed else p for p in kept)
        # At least the finished file before `last`: more than a third of it is input.
        self.assertGreater(len(got), maxfilesize // 3, "less than the newest finished files")
        tail = block * (len(got) // len(block) + 2)
        self.assertEqual(got, tail[len(tail) - len(got):], "the kept files are not the end of the input")


def numbered_block(size):
    """About `size` bytes of numbered lines, repeated to make a feed."""
    return b"".join(b"%07d %s\n" % (i, b"b" * (i % 190)) for i in range(size // 100))

if __name__ == "__main__":
    q.main()

"""Rotation, numbering, compression and retention of finished files."""

import gzip
import os
import random
import unittest

from quilltest import (WriterTest, check_rotation, chunks, finish, log_files, poll, programs, run, runquill,
                       tallyquill, wait_drained)


def random_input(seed, count):
    rng = random.Random(seed)
    lengths = [0, 1, 2045, 2046, 2047, 2048, 4094, 4095, 5000]
    lines = []
    for i in range(count):
        n = rng.choice(lengths) if i % 7 == 0 else rng.randrange(0, 400)
        # No NUL; and no text that could pass for a line prefix.
        lines.append(bytes(rng.randrange(1, 256) for _ in range(n)).replace(b"\n", b"\r") + b"\n")
    lines.append(b"last line without newline")
    return b"".join(lines)


class RotationTest(WriterTest):
    def header_sizes(self, program):
        """Header size less the pid's digits (and, for tallyquill, the thread
        id's digits), and the thread id's digit count seen in a run."""
        d = self.subdir(f"probe-{program.name}-{len(os.listdir(self.dir))}")
        self.assertClean(run(program, d, "3", "-1"))
        (f,) = log_files(program, d)
        tid_digits = len(f.thread_id) if program.prefixed else 0
        return f.header_size - len(str(f.pid)) - tid_digits, tid_digits

    def test_record_reaching_the_limit_exactly_does_not_rotate(self):
        # MAXFILESIZE is fixed at start; the first line is made to fit it
        # exactly once the pid (and thread id length) are known.
        limit = 1500  # leaves the first line below the 2047-byte chunk size
        for program in programs():
            for extra in (0, 1):
                with self.subTest(program=program.name, over=extra):
                    for attempt in range(3):
                        base, tid_digits = self.header_sizes(program)
                        d = self.subdir(f"{program.name}-{extra}-{attempt}")
                        proc = self.start(program, d, "-1", str(limit))
                        header = base + len(str(proc.pid)) + tid_digits
                        prefix = 68 + tid_digits if program.prefixed else 0
                        first = b"f" * (limit - header - prefix - 1 + extra) + b"\n"
                        records = [first, b"second\n"]
                        proc.stdin.write(b"".join(records))
                        proc.stdin.close()
                        self.assertEqual(finish(proc), (0, b""))
                        files = log_files(program, d)
                        if program.prefixed and len(files[0].thread_id) != tid_digits:
                            continue  # the thread id came out another length: try again
                        self.assertEqual(files[0].header_size, header)
                        self.assertEqual(len(files), 2, [len(f.raw) for f in files])
                        self.assertEqual(len(files[0].raw), limit + extra + (0 if extra else prefix + 7))
                        first_file = b"".join(records) if extra == 0 else first
                        self.assertEqual(files[0].body(), first_file)
                        self.assertEqual(files[1].body(), b"" if extra == 0 else records[1])
                        check_rotation(self, program, files, records, limit)
                        break
                    else:
                        self.fail("the thread id length changed between every pair of runs")

    def test_rotation_and_integrity(self):
        # Cases: every file a header and one record; limits below, near and
        # above the header size; a limit that lets a few records share a file.
        cases = [("0", 150), ("1", 60), ("400", 150), ("700", 300), ("5000", 1500)]
        for program in programs():
            for size, count in cases:
                with self.subTest(program=program.name, maxfilesize=size):
                    data = random_input(f"{program.name} {size}", count)
                    d = self.subdir(f"{program.name}-{size}")
                    self.assertClean(run(program, d, "-1", size, data))
                    files = log_files(program, d)
                    self.assertEqual([f.number for f in files], list(range(1, len(files) + 1)))
                    check_rotation(self, program, files, chunks(data), int(size))
                    self.assertEqual(b"".join(f.body() for f in files), data)
                    if size == "0":
                        self.assertTrue(all(len(f.records) == 1 for f in files[:-1]))
                        self.assertEqual(files[-1].records, [])

    def test_integrity_through_compression(self):
        # A second start compresses what the first left; the whole input
        # comes back from the .gz files byte for byte.
        for program in programs():
            with self.subTest(program=program.name):
                data = random_input(7, 1200)
                d = self.subdir(program.name)
                self.assertClean(run(program, d, "-1", "3000", data))
                first_run = len(log_files(program, d))
                self.assertGreater(first_run, 50)
                proc = self.start(program, d, "-1", "3000")
                want = {program.file_name(n, gz=True) for n in range(1, first_run + 1)}
                want |= {program.file_name(first_run + 1), program.link_name(), program.lock_name()}
                reached = poll(lambda: set(os.listdir(d)) == want, deadline=60)
                proc.stdin.close()
                self.assertEqual(finish(proc), (0, b""))
                self.assertTrue(reached, sorted(set(os.listdir(d)) ^ want))
                files = log_files(program, d)
                self.assertTrue(all(f.gz for f in files[:-1]))
                check_rotation(self, program, files[:-1], chunks(data), 3000)
                self.assertEqual(b"".join(f.body() for f in files), data)


class ArchiveTest(WriterTest):
    def assertGzipBest(self, path):
        with open(path, "rb") as f:
            head = f.read(10)
        self.assertEqual(head[:3], b"\x1f\x8b\x08", path)
        self.assertEqual(head[8], 2, f"{path}: XFL shows no maximum compression")

    def test_retention_while_running(self):
        # MAXFILENUM 0, 1 and 2 keep one finished file, n keeps n - 1.
        for program in programs():
            for num, keep in (("0", 1), ("1", 1), ("2", 1), ("4", 3), ("+00005", 4)):
                with self.subTest(program=program.name, maxfilenum=num):
                    d = self.subdir(f"{program.name}-{num}")
                    proc = self.start(program, d, num, "0")
                    lines = [b"line %d\n" % i for i in range(1, 7)]
                    proc.stdin.write(b"".join(lines))
                    proc.stdin.flush()
                    # Six lines at MAXFILESIZE 0 finish files 1 to 6; file 7 is current.
                    want = {program.file_name(n, gz=True) for n in range(7 - keep, 7)}
                    want |= {program.file_name(7), program.link_name(), program.lock_name()}
                    reached = poll(lambda: set(os.listdir(d)) == want, deadline=30)
                    proc.stdin.close()
                    self.assertEqual(finish(proc), (0, b""))
                    self.assertTrue(reached, sorted(os.listdir(d)))
                    for n in range(7 - keep, 7):
                        path = os.path.join(d, program.file_name(n, gz=True))
                        self.assertGzipBest(path)
                        with gzip.open(path, "rb") as f:
                            (parsed,) = [f for f in log_files(program, d) if f.number == n]
                            self.assertEqual(f.read(), parsed.raw)
                        self.assertEqual(parsed.body(), lines[n - 1])

    def test_next_start_compresses_and_trims_what_a_run_left(self):
        for program in programs():
            with self.subTest(program=program.name):
                d = self.subdir(program.name)
                lines = [b"line %d\n" % i for i in range(1, 9)]
                self.assertClean(run(program, d, "3", "0", b"".join(lines)))
                # Files 1 to 8 hold a line each, 9 only a header; some may be
                # compressed or gone already.
                for f in log_files(program, d):
                    self.assertEqual(f.body(), lines[f.number - 1] if f.number <= 8 else b"")
                proc = self.start(program, d, "3", "0")
                want = {program.file_name(8, gz=True), program.file_name(9, gz=True), program.file_name(10),
                        program.link_name(), program.lock_name()}
                reached = poll(lambda: set(os.listdir(d)) == want, deadline=30)
                proc.stdin.close()
                self.assertEqual(finish(proc), (0, b""))
                self.assertTrue(reached, sorted(os.listdir(d)))
                files = log_files(program, d)
                self.assertEqual([(f.number, f.gz, f.body()) for f in files],
                                 [(8, True, lines[7]), (9, True, b""), (10, False, b"")])
                self.assertEqual(os.readlink(os.path.join(d, program.link_name())),
                                 os.path.join(d, program.file_name(10)))

    def test_leftovers_beyond_the_bound_are_removed_uncompressed(self):
        # Twenty files of an earlier run and MAXFILENUM 3: files 1 to 18 have at
        # least two newer ones waiting behind them and go without ever being
        # compressed; 19 and 20 are compressed, as they were before such files
        # were skipped. Each is large enough that a compression of it would
        # show in the listing for a while.
        leftovers = {n: random.Random(n).randbytes(1 << 19).hex().encode() + b"\n" for n in range(1, 21)}
        for program in programs():
            with self.subTest(program=program.name):
                d = self.subdir(program.name)
                for n, content in leftovers.items():
                    with open(os.path.join(d, program.file_name(n)), "wb") as f:
                        f.write(content)
                never_compressed = {program.file_name(n, gz=True) for n in range(1, 19)}
                never_compressed |= {"." + name + ".tmp" for name in never_compressed}
                want = {program.file_name(19, gz=True), program.file_name(20, gz=True), program.file_name(21),
                        program.link_name(), program.lock_name()}
                seen = set()

                def settled():
                    names = set(os.listdir(d))
                    seen.update(names)
                    return names == want

                proc = self.start(program, d, "3", "-1")
                reached = poll(settled, deadline=60, interval=0.005)
                proc.stdin.close()
                self.assertEqual(finish(proc), (0, b""))
                self.assertTrue(reached, sorted(os.listdir(d)))
                self.assertEqual(sorted(seen & never_compressed), [])
                for n in (19, 20):
                    with gzip.open(os.path.join(d, program.file_name(n, gz=True)), "rb") as f:
                        self.assertEqual(f.read(), leftovers[n], n)

    def test_numbering_continues_after_the_highest_file(self):
        t, r = tallyquill(), runquill()
        strangers = ["envoy-access-x.log", "envoy-access-12.txt", "envoy-access-20.log.gz.old", "envoy-access.log.1",
                     "other-99.log", "envoy-access-13.log.bz2", "xenvoy-77.log"]
        for name in strangers:
            with open(os.path.join(self.dir, name), "wb") as f:
                f.write(name.encode())
        os.mkdir(os.path.join(self.dir, "envoy-access-40.log"))  # not a regular file
        with open(os.path.join(self.dir, "envoy-access-3.log"), "wb") as f:
            f.write(b"left by an earlier run\n")
        with gzip.open(os.path.join(self.dir, "envoy-access-7.log.gz"), "wb") as f:
            f.write(b"compressed earlier\n")
        with open(os.path.join(self.dir, "envoy-5.log"), "wb") as f:
            f.write(b"runquill's\n")

        procs = [self.start(t, self.dir, "-1", "-1"), self.start(r, self.dir, "-1", "-1")]
        want = set(strangers) | {"envoy-access-40.log", "envoy-access-3.log.gz", "envoy-access-7.log.gz",
                                 "envoy-access-8.log", "envoy-access.log", "envoy-5.log.gz", "envoy-6.log",
                                 "envoy.log", t.lock_name(), r.lock_name()}
        reached = poll(lambda: set(os.listdir(self.dir)) == want, deadline=30)
        for proc in procs:
            proc.stdin.write(b"hello\n")
            proc.stdin.close()
            self.assertEqual(finish(proc), (0, b""))
        self.assertTrue(reached, sorted(set(os.listdir(self.dir)) ^ want))
        for name in strangers:
            with open(os.path.join(self.dir, name), "rb") as f:
                self.assertEqual(f.read(), name.encode())
        with gzip.open(os.path.join(self.dir, "envoy-access-3.log.gz"), "rb") as f:
            self.assertEqual(f.read(), b"left by an earlier run\n")
        with gzip.open(os.path.join(self.dir, "envoy-access-7.log.gz"), "rb") as f:
            self.assertEqual(f.read(), b"compressed earlier\n")
        with gzip.open(os.path.join(self.dir, "envoy-5.log.gz"), "rb") as f:
            self.assertEqual(f.read(), b"runquill's\n")
        for program, number in ((t, 8), (r, 6)):
            with open(os.path.join(self.dir, program.file_name(number)), "rb") as f:
                self.assertEqual(f.read()[-6:], b"hello\n")

    def test_both_programs_share_a_directory(self):
        t, r = tallyquill(), runquill()
        for round_ in range(2):
            procs = {t: self.start(t, self.dir, "3", "0"), r: self.start(r, self.dir, "3", "0")}
            for i in range(5):
                for program, proc in procs.items():
                    proc.stdin.write(b"%s %d %d\n" % (program.name.encode(), round_, i))
                    proc.stdin.flush()
            for proc in procs.values():
                wait_drained(proc.stdin.fileno())
            for proc in procs.values():
                proc.stdin.close()
                self.assertEqual(finish(proc), (0, b""))
        for program in (t, r):
            files = log_files(program, self.dir)
            # Round 1 started at 7 (round 0 ended on file 6) and ended on 12.
            self.assertEqual(files[-1].number, 12)
            self.assertEqual(os.readlink(os.path.join(self.dir, program.link_name())),
                             os.path.join(self.dir, program.file_name(12)))
            for f in files:
                if f.number in (6, 12):
                    self.assertEqual(f.body(), b"")
                else:
                    round_, i = (0, f.number - 1) if f.number < 6 else (1, f.number - 7)
                    self.assertEqual(f.body(), b"%s %d %d\n" % (program.name.encode(), round_, i))


if __name__ == "__main__":
    unittest.main()

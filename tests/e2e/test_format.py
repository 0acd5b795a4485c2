"""What a single file holds: header, line prefixes, records, the link."""

import datetime
import os
import time
import unittest

from quilltest import (MAX_CHUNK, WriterTest, chunks, finish, log_files, programs, run, tallyquill, runquill,
                       wait_drained)

X = b"x" * MAX_CHUNK

# (name, input, records expected)
RECORD_CASES = [
    ("lines", b"a\nbb\n\nccc\n", [b"a\n", b"bb\n", b"\n", b"ccc\n"]),
    ("last line without newline", b"a\nbc", [b"a\n", b"bc"]),
    ("single newline", b"\n", [b"\n"]),
    ("2046 bytes and newline", X[:-1] + b"\n", [X[:-1] + b"\n"]),
    ("2047 bytes and newline", X + b"\n", [X, b"\n"]),
    ("2048 bytes and newline", X + b"y\n", [X, b"y\n"]),
    ("2047 bytes at end", X, [X]),
    ("5000 bytes at end", b"z" * 5000, [b"z" * 2047, b"z" * 2047, b"z" * 906]),
    ("two long lines", X + X + b"\n" + b"q" * 3000 + b"\n",
     [X, X, b"\n", b"q" * 2047, b"q" * 953 + b"\n"]),
    ("NUL drops the rest of the chunk", b"ab\0cd\nef\n", [b"ab", b"ef\n"]),
    ("NUL first", b"\0\nnext\n", [b"", b"next\n"]),
    ("NUL at end without newline", b"ab\0cd", [b"ab"]),
    ("NUL in a long line", b"x" * 10 + b"\0" + b"y" * 3000 + b"\n", [b"x" * 10, b"y" * 964 + b"\n"]),
    ("NUL after chunk border", b"w" * 2047 + b"v\0u\n", [b"w" * 2047, b"v"]),
    ("bytes pass through", b"\r\n\xff\xfe\t\x01caf\xc3\xa9\r\n", [b"\r\n", b"\xff\xfe\t\x01caf\xc3\xa9\r\n"]),
]


class HeaderTest(WriterTest):
    def test_empty_input_leaves_one_file_with_only_its_header(self):
        for program in programs():
            with self.subTest(program=program.name):
                d = self.subdir(program.name)
                before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
                proc = self.start(program, d, "3", "100")
                status, err = finish(proc)
                after = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(milliseconds=1)
                self.assertEqual((status, err), (0, b""))
                self.assertEqual(self.names(d), sorted([program.file_name(1), program.link_name(), program.lock_name()]))
                (f,) = log_files(program, d)
                self.assertEqual(f.pid, proc.pid)
                self.assertEqual(f.records, [])
                self.assertEqual(f.header_size, len(f.raw))
                self.assertTrue(before <= f.section_time <= after, (before, f.section_time, after))
                lines = f.raw.split(b"\n")
                self.assertEqual(len(lines), 3 if program.prefixed else 2)
                if program.prefixed:
                    self.assertRegex(f.thread_id, r"^[1-9]\d*$")

    def test_header_version_and_build(self):
        # The values are build settings; only their shape is fixed.
        for program in programs():
            with self.subTest(program=program.name):
                d = self.subdir(program.name)
                self.assertClean(run(program, d, "3", "100"))
                self.assertRegex(log_files(program, d)[0].raw.split(b"\n")[0],
                                 rb"^\S+ Section for Korvex OrbitalKeeper, pid=\d+, version=[0-9A-Za-z.\-_+]+, "
                                 rb"build=[0-9A-Za-z.\-_+]+, option=Release$")

    def test_link_points_at_current_file(self):
        for program in programs():
            with self.subTest(program=program.name, directory="absolute"):
                d = self.subdir(program.name + "-abs")
                self.assertClean(run(program, d, "-1", "0", b"one\n"))
                link = os.path.join(d, program.link_name())
                self.assertEqual(os.readlink(link), os.path.join(d, program.file_name(2)))
            with self.subTest(program=program.name, directory="relative"):
                d = self.subdir(program.name + "-rel")
                self.assertClean(run(program, os.path.basename(d), "-1", "0", b"one\n", cwd=self.dir))
                link = os.path.join(d, program.link_name())
                self.assertEqual(os.readlink(link), program.file_name(2))
                with open(link, "rb") as f:
                    self.assertEqual(log_files(program, d)[-1].raw, f.read())
            with self.subTest(program=program.name, directory="nested relative"):
                d = self.subdir(program.name + "-nest")
                inner = os.path.join(d, "inner")
                os.mkdir(inner)
                self.assertClean(run(program, "./inner/", "-1", "-1", b"one\n", cwd=d))
                link = os.path.join(inner, program.link_name())
                self.assertEqual(os.readlink(link), program.file_name(1))
                self.assertEqual(os.path.realpath(link), os.path.join(os.path.realpath(inner), program.file_name(1)))

    def test_stale_link_is_replaced(self):
        for program in programs():
            with self.subTest(program=program.name):
                d = self.subdir(program.name)
                os.symlink("/nonexistent/elsewhere", os.path.join(d, program.link_name()))
                self.assertClean(run(program, d, "3", "-1", b"x\n"))
                self.assertEqual(os.readlink(os.path.join(d, program.link_name())),
                                 os.path.join(d, program.file_name(1)))


class RecordTest(WriterTest):
    def check_records(self, program, directory, records):
        (f,) = log_files(program, directory)
        if program.prefixed:
            self.assertEqual([content for _, content in f.records], records)
        else:
            self.assertEqual(f.body(), b"".join(records))
        return f

    def test_chunking_table(self):
        for program in programs():
            for i, (name, data, records) in enumerate(RECORD_CASES):
                self.assertEqual(chunks(data), records, name)  # the helper agrees with the table
                with self.subTest(program=program.name, case=name):
                    d = self.subdir(f"{program.name}-{i}")
                    self.assertClean(run(program, d, "3", "-1", data))
                    self.check_records(program, d, records)

    def test_prefix_shape(self):
        program = tallyquill()
        lines = [b"first\n", b"second\n", b"x" * 3000 + b"\n"]
        self.assertClean(run(program, self.dir, "3", "-1", b"".join(lines)))
        f = log_files(program, self.dir)[0]
        prefix_size = 68 + len(f.thread_id)
        rest = f.raw[f.header_size:]
        expected = b"".join(lines[:2]) + b"x" * 2047 + b"x" * 953 + b"\n"
        self.assertEqual(len(rest), 4 * prefix_size + len(expected))
        line2 = f.raw.split(b"\n")[1]
        self.assertEqual(len(line2), prefix_size + 328)
        times = [t for t, _ in f.records]
        self.assertEqual(times, sorted(times))
        self.assertGreaterEqual(times[0], f.section_time)

    def test_chunking_does_not_depend_on_how_input_arrives(self):
        # Bytes come in small pieces with pauses, so reads end mid-line.
        data = b"abc" + b"def\n" + b"g" * 3000 + b"\n" + b"tail"
        pieces = [b"abc", b"def\n"] + [b"g" * 100] * 30 + [b"\n", b"ta", b"il"]
        self.assertEqual(b"".join(pieces), data)
        for program in programs():
            with self.subTest(program=program.name):
                d = self.subdir(program.name)
                proc = self.start(program, d, "3", "-1")
                for piece in pieces:
                    proc.stdin.write(piece)
                    proc.stdin.flush()
                    wait_drained(proc.stdin.fileno())
                    time.sleep(0.01)
                proc.stdin.close()
                self.assertEqual(finish(proc), (0, b""))
                self.check_records(program, d, chunks(data))

    def test_prefix_times_follow_the_clock(self):
        # Lines sent apart in time carry the time they were handled: the
        # prefix's seconds and milliseconds must both move on.
        program = tallyquill()
        proc = self.start(program, self.dir, "3", "-1")
        sent = []
        for i in range(6):
            sent.append(datetime.datetime.now(datetime.timezone.utc))
            proc.stdin.write(b"line %d\n" % i)
            proc.stdin.flush()
            wait_drained(proc.stdin.fileno())
            time.sleep(0.35)
        proc.stdin.close()
        self.assertEqual(finish(proc), (0, b""))
        ended = datetime.datetime.now(datetime.timezone.utc)
        f = log_files(program, self.dir)[0]
        self.assertEqual([c for _, c in f.records], [b"line %d\n" % i for i in range(6)])
        for (stamp, _), at in zip(f.records, sent):
            # Milliseconds in the file are truncated.
            self.assertGreaterEqual(stamp, at.replace(microsecond=at.microsecond // 1000 * 1000))
            self.assertLessEqual(stamp, ended)

    def test_large_input_one_file(self):
        # MAXFILESIZE "-1" never rotates.
        data = b"".join(b"%07d %s\n" % (i, b"k" * (i % 300)) for i in range(20000))
        for program in programs():
            with self.subTest(program=program.name):
                d = self.subdir(program.name)
                self.assertClean(run(program, d, "2", "-1", data))
                self.assertEqual(self.names(d), sorted([program.file_name(1), program.link_name(), program.lock_name()]))
                self.assertEqual(log_files(program, d)[0].body(), data)
            with self.subTest(program=program.name, stdin="regular file"):
                d = self.subdir(program.name + "-file")
                source = os.path.join(self.dir, program.name + ".in")
                with open(source, "wb") as f:
                    f.write(data)
                with open(source, "rb") as f:
                    proc = self.start(program, d, "2", "-1", stdin=f)
                self.assertEqual(finish(proc), (0, b""))
                self.assertEqual(log_files(program, d)[0].body(), data)


if __name__ == "__main__":
    unittest.main()

"""Command line and log directory checks of both writers."""

import os
import subprocess
import unittest

from quilltest import WriterTest, programs, quoted, run, log_files

# (MAXFILENUM, MAXFILESIZE) pairs the programs must refuse.
REFUSED = [
    ("", "0"), ("0", ""),
    ("+", "0"), ("0", "+"),
    ("-", "0"), ("0", "-"),
    (" 7", "0"), ("0", " 7"),
    ("7 ", "0"), ("0", "7 "),
    ("7x", "0"), ("0", "7x"),
    ("0x7", "0"), ("0", "0x7"),
    ("+-7", "0"), ("0", "+-7"),
    ("-+7", "0"), ("0", "-+7"),
    ("++7", "0"), ("0", "--7"),
    ("7.0", "0"), ("0", "1e3"),
    ("\u0667", "0"),  # a non-ASCII digit
    ("4294967296", "0"),
    ("99999999999", "0"),
    ("-4294967296", "0"),
    ("0", "18446744073709551616"),
    ("0", "-18446744073709551616"),
    ("0", "99999999999999999999999"),
]

# (MAXFILENUM, MAXFILESIZE, whether two short lines rotate the first file).
# The header alone is far larger than 1 and far smaller than 100000 bytes.
ACCEPTED = [
    ("0", "0", True),
    ("+0", "+0", True),
    ("-0", "-0", True),
    ("0007", "0007", True),
    ("4294967295", "1", True),
    ("-1", "-1", False),
    ("-4294967295", "18446744073709551615", False),
    ("+3", "-18446744073709551615", True),  # -(2^64 - 1) is 1
    ("00000000000000000004294967295", "+100000", False),
    ("2", "-18446744073709451616", False),  # 100000
]


class UsageTest(WriterTest):
    def assertRefused(self, program, result, directory):
        self.assertEqual(result.stderr, program.usage())
        self.assertEqual(result.stdout, b"")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(os.listdir(directory), [])

    def test_bad_numbers_are_refused(self):
        for program in programs():
            for num, size in REFUSED:
                with self.subTest(program=program.name, maxfilenum=num, maxfilesize=size):
                    self.assertRefused(program, run(program, self.dir, num, size, b"line\n"), self.dir)

    def test_good_numbers_are_taken_with_their_value(self):
        for program in programs():
            for i, (num, size, rotates) in enumerate(ACCEPTED):
                with self.subTest(program=program.name, maxfilenum=num, maxfilesize=size):
                    d = self.subdir(f"{program.name}-{i}")
                    result = run(program, d, num, size, b"one\ntwo\n")
                    self.assertEqual(result.stderr, b"")
                    self.assertEqual(result.returncode, 0)
                    # A small MAXFILENUM may have let older files go already.
                    bodies = {1: b"one\n", 2: b"two\n", 3: b""} if rotates else {1: b"one\ntwo\n"}
                    files = log_files(program, d)
                    self.assertEqual(files[-1].number, max(bodies), [f.number for f in files])
                    for f in files:
                        self.assertEqual(f.body(), bodies[f.number])

    def test_wrong_argument_count(self):
        for program in programs():
            for args in ([], [self.dir], [self.dir, "1"], [self.dir, "1", "1", "1"], [self.dir, "1", "1", "1", "1"]):
                with self.subTest(program=program.name, args=args):
                    self.assertRefused(program, run(program, None, argv=[program.path] + args), self.dir)

    def test_usage_names_the_program_whatever_it_was_started_as(self):
        for program in programs():
            link = os.path.join(self.subdir(f"bin-{program.name}"), "other-name")
            os.symlink(program.path, link)
            for argv0 in (link, "x", ""):
                with self.subTest(program=program.name, argv0=argv0):
                    result = subprocess.run([argv0, self.dir, "1"], executable=link, input=b"",
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
                    self.assertEqual(result.stderr, program.usage())
                    self.assertEqual(result.returncode, 1)


class DirectoryTest(WriterTest):
    NAMES = ["plain", 'with"quote', "with&amp", 'mix "&" &&""', "space d"]

    def test_missing_directory(self):
        for program in programs():
            for name in self.NAMES:
                with self.subTest(program=program.name, name=name):
                    missing = os.path.join(self.dir, name)
                    result = run(program, missing, "3", "100", b"line\n")
                    self.assertEqual(result.stderr, f"Directory `{quoted(missing)}` does not exist.\n".encode())
                    self.assertEqual(result.returncode, 1)
                    self.assertFalse(os.path.lexists(missing))

    def test_regular_file_in_place_of_directory(self):
        for program in programs():
            for name in self.NAMES:
                with self.subTest(program=program.name, name=name):
                    path = os.path.join(self.dir, name)
                    with open(path, "wb") as f:
                        f.write(b"keep me")
                    result = run(program, path, "3", "100", b"line\n")
                    self.assertEqual(result.stderr, f"`{quoted(path)}` is not a directory.\n".encode())
                    self.assertEqual(result.returncode, 1)
                    with open(path, "rb") as f:
                        self.assertEqual(f.read(), b"keep me")
                    os.unlink(path)

    def test_relative_missing_directory_is_quoted_as_given(self):
        for program in programs():
            with self.subTest(program=program.name):
                result = run(program, "nope/deeper", "3", "100", b"", cwd=self.dir)
                self.assertEqual(result.stderr, b'Directory `"nope/deeper"` does not exist.\n')
                self.assertEqual(result.returncode, 1)
                self.assertEqual(os.listdir(self.dir), [])


if __name__ == "__main__":
    unittest.main()

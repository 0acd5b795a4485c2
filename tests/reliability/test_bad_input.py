"""Input that is not tidy text, and command lines that are not what they should be."""

import os
import random
import shutil

import quillrel as q

USAGE = {"tallyquill": "Usage: tallyquill DIRECTORY MAXFILENUM MAXFILESIZE",
         "runquill": "Usage: runquill DIRECTORY MAXFILENUM MAXFILESIZE"}


def quoted(path):
    """A path as the fatal lines show it."""
    return '"' + path.replace("&", "&&").replace('"', '&"') + '"'


class BadInput(q.TestCase):
    def stores_as_chunks(self, program, data, maxfilesize=1 << 20, timeout=600):
        d = self.dir(program.name)
        path = q.write_input(self.tmp, data)
        r = q.run(program, [d, 100000, maxfilesize], stdin_path=path, timeout=timeout)
        os.unlink(path)
        self.assertEqual((r.status, r.stderr), (0, b""), r)
        q.check_records(self, program, q.read_file_set(d, program), data)

    def test_awkward_bytes(self):
        rng = random.Random(7)
        binary = bytes(rng.randrange(256) for _ in range(q.scaled(400000, 40000)))
        cases = {
            "binary with NULs": binary,
            "NUL first, NUL last, NUL runs": b"\0abc\n\0\0\0\n\n\0\nxyz\0" + b"\0" * 5000 + b"tail\n\0",
            "NUL past the first 2047 bytes": b"a" * 2046 + b"\0b\n" + b"c" * 2047 + b"\0" * 3 + b"\n",
            "invalid UTF-8": b"\xff\xfe\xc0\xaf\xed\xa0\x80\n\xf8\x88\x80\x80\x80\n\xc3\n\xe2\x82\n" * 3000,
            "CRLF line ends": b"".join(b"GET /%d HTTP/1.1\r\n" % i for i in range(20000)) + b"\r\r\n\r",
            "only newlines": b"\n" * 50000,
            "lines at the chunk limit": b"".join(b"x" * n + b"\n" for n in (2045, 2046, 2047, 2048, 4093, 4094, 4095)),
            "no newline at all": b"z" * 10000,
        }
        for name, data in cases.items():
            for program in (q.TALLY, q.RUN):
                with self.subTest(case=name, program=program):
                    self.stores_as_chunks(program, data)
                    shutil.rmtree(self.dir(program.name))

    def test_huge_line_without_newline(self):
        size = q.scaled(100 << 20, 4 << 20)
        data = os.urandom(size).replace(b"\n", b"n").replace(b"\0", b"0")
        for program in (q.TALLY, q.RUN):
            with self.subTest(program=program):
                self.stores_as_chunks(program, data, maxfilesize=8 << 20)
                shutil.rmtree(self.dir(program.name))


class OddArguments(q.TestCase):
    @staticmethod
    def numbers(directory, program):
        return max(q.list_files(directory, program), default=0)

    def test_argument_table(self):
        t = self.tmp
        names = ['quote"d', "amp&er", 'both&"&"', "new\nline", " lead and trail ", "ünïcødé", "-dash", "*?[glob]"]
        for name in names:
            os.makedirs(os.path.join(t, name))
        plain = os.path.join(t, "plain")
        os.makedirs(plain)
        a_file = os.path.join(t, "a file")
        open(a_file, "w").close()
        os.symlink("loop", os.path.join(t, "loop"))
        missing = lambda name: os.path.join(t, name)
        ok, usage = "ok", "usage"
        cases = [
            # (DIRECTORY, MAXFILENUM, MAXFILESIZE) or a whole argument list, and what follows
            ((plain, "10", "1000"), ok),
            ((plain, "0", "0"), ok),
            ((plain, "+7", "007"), ok),
            ((plain, "-1", "-1"), ok),
            ((plain, "-0", "+0"), ok),
            ((plain, "4294967295", "18446744073709551615"), ok),
            ((plain, "-4294967295", "-18446744073709551615"), ok),
            ((plain, "0" * 5000 + "3", "0" * 5000 + "9"), ok),
            ((plain, "4294967296", "10"), usage),
            ((plain, "10", "18446744073709551616"), usage),
            ((plain, "-4294967296", "10"), usage),
            ((plain, "10", "-18446744073709551616"), usage),
            ((plain, "9" * 5000, "10"), usage),
            ((plain, "10", "1" * 100000), usage),
            ((plain, "", "10"), usage),
            ((plain, "10", ""), usage),
            ((plain, " ", "10"), usage),
            ((plain, " 7", "10"), usage),
            ((plain, "7 ", "10"), usage),
            ((plain, "\t7", "10"), usage),
            ((plain, "7\n", "10"), usage),
            ((plain, "+", "10"), usage),
            ((plain, "-", "10"), usage),
            ((plain, "+-7", "10"), usage),
            ((plain, "--7", "10"), usage),
            ((plain, "7x", "10"), usage),
            ((plain, "0x10", "10"), usage),
            ((plain, "1e3", "10"), usage),
            ((plain, "1.0", "10"), usage),
            ((plain, "1,000", "10"), usage),
            ((plain, "\u0663", "10"), usage),       # a non-ASCII digit
            ((plain, "\uff17", "10"), usage),       # a fullwidth digit
            ((plain, "10", "\u00b2"), usage),
            ((plain, "inf", "nan"), usage),
            ((), usage),
            ((plain,), usage),
            ((plain, "10"), usage),
            ((plain, "10", "10", "10"), usage),
            ((plain, "x", "10", "extra"), usage),
            (("", "10", "10"), 'Directory `""` does not exist.'),
            ((missing("nope"), "10", "10"), "missing"),
            ((missing('no"pe&'), "10", "10"), "missing"),
            ((missing("no\npe"), "10", "10"), "missing"),
            ((missing("nope") + "/deeper/still", "10", "10"), "missing"),
            ((missing("x" * 300), "10", "10"), "dirline"),      # a name too long
            ((missing("loop"), "10", "10"), "dirline"),         # a link to itself
            ((a_file, "10", "10"), "notdir"),
            ((a_file + "/", "10", "10"), "any"),
            (("/dev/null", "10", "10"), "notdir"),
            ((missing("nope"), "bad", "10"), usage),
        ] + [((os.path.join(t, name), "3", "100"), ok) for name in names] + [
            ((t + "/plain/", "3", "100"), ok),
            ((t + "//plain/./", "3", "100"), ok),
        ]
        for program in (q.TALLY, q.RUN):
            for args, expect in cases:
                with self.subTest(program=program, args=[a[:80] for a in args]):
                    before = self.numbers(args[0], program) if expect == ok else None
                    r = q.run(program, list(args), data=b"one line\n", timeout=60)
                    self.assertIn(r.status, (0, 1), r)
                    err = r.stderr.decode("utf-8", "surrogateescape")
                    if expect == ok:
                        self.assertEqual((r.status, err), (0, ""))
                        self.assertGreater(self.numbers(args[0], program), before, "no new file")
                        continue
                    self.assertEqual(r.status, 1, r)
                    self.assertTrue(err.endswith("\n"), "status 1 with stderr %r" % err)
                    if expect == usage:
                        self.assertEqual(err, USAGE[program.name] + "\n")
                    elif expect == "missing":
                        self.assertEqual(err, "Directory `%s` does not exist.\n" % quoted(args[0]))
                    elif expect == "notdir":
                        self.assertEqual(err, "`%s` is not a directory.\n" % quoted(args[0]))
                    elif expect == "dirline":
                        # The directory cannot even be looked at: still one line that names it.
                        self.assertEqual(err.count("\n"), 1, err)
                        self.assertIn(quoted(args[0]), err)
                    elif expect == "any":
                        self.assertEqual(err.count("\n"), 1, err)
                    else:
                        self.assertEqual(err, expect + "\n")
        # The relative form: the files land in the directory as seen from the cwd.
        for program in (q.TALLY, q.RUN):
            r = q.run(program, ["plain", "3", "0"], data=b"a\nb\n", cwd=t)
            self.assertEqual((r.status, r.stderr), (0, b""), r)
            link = os.path.join(plain, "%s.log" % program.base)
            self.assertTrue(os.path.exists(link), "the link does not reach the current file")


if __name__ == "__main__":
    q.main()

"""A log directory that others can write to, and a process started in odd
ways: links and loops planted among the writer's names, closed standard
descriptors, compressions that fail or are cut short by the end of the input,
and readers of the link while files rotate."""

import errno
import gzip
import os
import re
import resource
import signal
import stat
import subprocess
import threading
import unittest
from dataclasses import dataclass, field
from typing import Callable

from quilltest import (FILE_NAME, WriterTest, earlier_log, finish, is_regular, log_files, poll,
                       programs, quoted, run, snapshot, wait_drained)

SETTLE_DEADLINE = 60.0  # generous: only a stuck archive thread misses it
VICTIM = b"belongs to someone else\n"


def own_names(program, directory):
    """The program's numbered names in directory, whatever they are."""
    out = []
    for name in os.listdir(directory):
        m = FILE_NAME.match(name)
        if m and m.group(1) == program.base:
            out.append(name)
    return out


def temporaries(program, directory):
    pattern = re.compile(r"^\.%s-\d+\.log\.gz\.tmp$" % re.escape(program.base))
    return sorted(name for name in os.listdir(directory) if pattern.match(name))


def settled(program, directory, compressed):
    """The archive thread is idle: no compression is running, only the current
    file is uncompressed, and at least `compressed` .gz files are there."""
    regular = [n for n in own_names(program, directory) if is_regular(os.path.join(directory, n))]
    plain = [n for n in regular if n.endswith(".log")]
    gz = [n for n in regular if n.endswith(".gz") and not os.path.islink(os.path.join(directory, n))]
    return len(plain) == 1 and len(gz) >= compressed and not temporaries(program, directory)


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
    leftovers: dict = field(default_factory=dict)  # number -> (content, widest mode of its .gz)
    stays: Callable = lambda program: ()  # names the writer leaves as they are
    reports: Callable = lambda program, d: [[]]  # the acceptable sets of stderr lines


LONG_NAME = "n" * 300  # a path component longer than any file system allows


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
        self.assertTrue(wait_drained(proc.stdin.fileno()))
        reached = poll(lambda: settled(program, d, len(self.LINES) + len(case.leftovers)), SETTLE_DEADLINE)
        proc.stdin.close()
        status, err = finish(proc)
        self.assertTrue(reached, self.names(d))
        self.assertEqual(status, 0, err)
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

    def test_link_at_the_lock_name_is_not_followed(self):
        for program in programs():
            with self.subTest(program=program.name):
                d = self.subdir(program.name)
                outside = self.subdir(program.name + "-outside")
                write_file(os.path.join(outside, "victim"), VICTIM, 0o600)
                os.symlink(os.path.join(outside, "victim"), os.path.join(d, program.lock_name()))
                before = snapshot(outside)
                run(program, d, "3", "-1", b"line\n")
                self.assertEqual(snapshot(outside), before)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""qvn-ja.dll exports exactly its four functions by name and needs nothing
of the mingw runtime beside it: check_exports.py <objdump> <qvn-ja.dll>"""
import re
import subprocess
import sys
import unittest

OBJDUMP, DLL = sys.argv[1], sys.argv[2]
WANTED = {"qvn_ja_open", "qvn_ja_read", "qvn_ja_free", "qvn_ja_close"}


def headers():
    return subprocess.run([OBJDUMP, "-p", DLL], check=True, capture_output=True, text=True).stdout


class Exports(unittest.TestCase):
    def test_exactly_the_four_functions(self):
        text = headers()
        table = text.split("[Ordinal/Name Pointer] Table", 1)
        self.assertEqual(len(table), 2, "no export name table")
        names = set(re.findall(r"^\s*\[\s*\d+\]\s+(\S+)$", table[1].split("\n\n", 1)[0], re.M))
        self.assertEqual(names, WANTED)

    def test_only_system_libraries_are_imported(self):
        dlls = {d.lower() for d in re.findall(r"DLL Name:\s+(\S+)", headers())}
        self.assertTrue(dlls, "no import table found")
        self.assertLessEqual(dlls, {"kernel32.dll", "msvcrt.dll"})


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])

"""The harness itself: exact exit codes through winrun, arguments kept whole."""
import os
import unittest

import qvntest

EXITWITH = os.environ["QVN_EXITWITH"]


class ExitCodes(unittest.TestCase):
    def test_codes_survive_exactly(self):
        for code in (0, 1, 70, 255, 256, 4096, 3221225477):
            with self.subTest(code=code):
                r = qvntest.run(EXITWITH, [str(code)])
                self.assertEqual(r.code, code, r)

    def test_crash_is_seen_as_access_violation(self):
        r = qvntest.run(EXITWITH, ["crash"])
        self.assertEqual(r.code, 0xC0000005, r)

    def test_arguments_with_spaces_quotes_and_backslashes(self):
        args = ["0", "two words", 'a "quoted" word', "trailing\\", "C:\\dir with space\\", "", "\u65e5\u672c"]
        r = qvntest.run(EXITWITH, args)
        self.assertEqual(r.stdout.decode("utf-8", "replace").replace("\r\n", "\n").split("\n")[:5],
                         args[:5])


if __name__ == "__main__":
    qvntest.main()

"""The job loop and the reader while jobs run, with the test-only build whose
jobs take the request's "test_delay_ms": status, cancel and quit answered at
once, cancellation state, order of replies, and ending mid-job."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qvntest  # noqa: E402
from voicetest import TESTHOOKS, Worker  # noqa: E402

LONG_MS = 60000  # far longer than any test waits: a reply before it proves the path
# The models folder "m" holds no model: every load, and every generate that
# loads first, ends with the missing files.
NOT_YET = {"code": "FileNotFoundError", "message": "voice model files missing in m\\voice-low"}
CANCELLED = {"code": "cancelled", "message": "generation cancelled"}


def failed(id_, error):
    return {"id": id_, "ok": False, "error": error}


class RunningJobs(unittest.TestCase):
    def worker(self):
        w = Worker(self, TESTHOOKS, ["--models-dir", "m"])
        self.addCleanup(w.close)
        w.read_ready()
        return w

    def replies(self, w, count, timeout=30):
        out = list(w.job_replies)
        w.job_replies.clear()
        while len(out) < count:
            out.append(w.read(timeout))
        return out

    def test_cancel_while_a_generate_runs_and_two_wait(self):
        w = self.worker()
        for n in (1, 2, 3):
            w.request({"id": f"g{n}", "cmd": "generate", "test_delay_ms": LONG_MS})
        status = w.wait_busy("generate")
        self.assertEqual(status["result"]["busy"], "generate")
        cancel = w.ask({"id": "c", "cmd": "cancel"})
        self.assertEqual(cancel, {"id": "c", "ok": True, "result": {"cancelling": "generate", "pending": 2}})
        self.assertEqual(self.replies(w, 3), [failed("g1", CANCELLED), failed("g2", CANCELLED), failed("g3", CANCELLED)])
        # The queue ran dry, so the cancel is over: the next generate runs to its end.
        w.request({"id": "g4", "cmd": "generate"})
        self.assertEqual(w.read(), failed("g4", NOT_YET))
        # g4's line is the only one: a cancel writes no log line.
        w.proc.close_stdin()
        self.assertEqual(w.at_end(), 0)
        self.assertEqual(w.stderr.count("generate failed"), 1, w.stderr)

    def test_cancel_when_idle_changes_nothing(self):
        w = self.worker()
        self.assertEqual(w.ask({"id": 1, "cmd": "cancel"}), {"id": 1, "ok": True, "result": {"cancelling": None, "pending": 0}})
        w.request({"id": "g", "cmd": "generate"})
        self.assertEqual(w.read(), failed("g", NOT_YET))

    def test_cancel_during_a_load_cancels_only_generates_behind_it(self):
        w = self.worker()
        w.request({"id": "l", "cmd": "load", "test_delay_ms": 3000})
        w.request({"id": "g1", "cmd": "generate"})
        w.wait_busy("load")
        self.assertEqual(w.ask({"id": "c", "cmd": "cancel"})["result"], {"cancelling": "load", "pending": 1})
        # Sent after the cancel, but queued behind the running load: cancelled too.
        w.request({"id": "g2", "cmd": "generate"})
        self.assertEqual(self.replies(w, 3), [failed("l", NOT_YET), failed("g1", CANCELLED), failed("g2", CANCELLED)])
        w.request({"id": "g3", "cmd": "generate"})
        self.assertEqual(w.read(), failed("g3", NOT_YET))

    def test_cancel_during_a_load_alone_is_cleared_at_its_end(self):
        w = self.worker()
        w.request({"id": "l", "cmd": "load", "test_delay_ms": 3000})
        w.wait_busy("load")
        self.assertEqual(w.ask({"id": "c", "cmd": "cancel"})["result"], {"cancelling": "load", "pending": 0})
        self.assertEqual(self.replies(w, 1), [failed("l", NOT_YET)])
        w.request({"id": "g", "cmd": "generate"})
        self.assertEqual(w.read(), failed("g", NOT_YET))
        self.assertIn("load failed: voice model files missing in m\\voice-low", w.stderr)

    def test_jobs_run_in_arrival_order_whatever_their_kind(self):
        w = self.worker()
        kinds = ["generate", "load", "unload", "generate", "unload", "load", "generate", "unload"]
        for n, cmd in enumerate(kinds):
            w.request({"id": n, "cmd": cmd, "test_delay_ms": 50 * (len(kinds) - n)})
        replies = self.replies(w, len(kinds))
        self.assertEqual([r["id"] for r in replies], list(range(len(kinds))))
        for cmd, reply in zip(kinds, replies):
            if cmd == "unload":
                self.assertEqual(reply["result"], {"loaded": False, "was_loaded": False})
            else:
                self.assertEqual(reply["error"], NOT_YET)

    def test_what_libraries_print_lands_on_stderr(self):
        w = self.worker()
        w.request({"id": "l", "cmd": "load", "test_stdout": "printed by a library"})
        self.assertEqual(w.read(), failed("l", NOT_YET))
        self.assertEqual(w.ask({"id": "s", "cmd": "status"})["id"], "s")  # framing checked on every line
        w.proc.close_stdin()
        self.assertEqual(w.at_end(), 0)
        self.assertEqual(w.stderr.count("printed by a library"), 3, w.stderr)

    def test_quit_while_a_generate_runs_is_the_last_line(self):
        w = self.worker()
        w.request({"id": "g", "cmd": "generate", "test_delay_ms": LONG_MS})
        w.wait_busy("generate")
        started = time.monotonic()
        w.request({"id": "q", "cmd": "quit"})
        self.assertEqual(w.read(), {"id": "q", "ok": True, "result": {}})
        self.assertEqual(w.at_end(), 0)
        self.assertLess(time.monotonic() - started, LONG_MS / 2000)

    def test_end_of_input_mid_job_ends_at_once_without_a_reply(self):
        for busy_first in (True, False):
            with self.subTest(busy_first=busy_first):
                w = self.worker()
                w.request({"id": "g", "cmd": "generate", "test_delay_ms": LONG_MS})
                if busy_first:
                    w.wait_busy("generate")
                started = time.monotonic()
                w.proc.close_stdin()
                self.assertEqual(w.at_end(), 0)
                self.assertEqual(w.job_replies, [])
                self.assertLess(time.monotonic() - started, LONG_MS / 2000)


if __name__ == "__main__":
    qvntest.main()

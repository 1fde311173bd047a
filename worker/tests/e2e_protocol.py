"""The protocol of every qvn-voice build, over real pipes under Wine: the
ready line, status, framing, bad lines, queued jobs and the ways it ends."""
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qvntest  # noqa: E402
from voicetest import BUILDS, VERSION, Worker, parse_protocol_line, run_with_stdin_file  # noqa: E402


class ModelFolder:
    """A models folder with a non-ASCII name holding voice-low/."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="models-\u97f3\u58f0-")
        self.voice = os.path.join(self.root, "voice-low")
        os.mkdir(self.voice)

    def write(self, name, size):
        with open(os.path.join(self.voice, name), "wb") as f:
            f.write(b"\0" * size)

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


class EachBuild(unittest.TestCase):
    def test_ready_is_first_and_status_describes_the_model_folder(self):
        folder = ModelFolder()
        self.addCleanup(folder.cleanup)
        folder.write("base.bin", 10)
        folder.write("sound.bin", 0)
        models_dir = qvntest.windows_path(folder.root)
        for build, program in BUILDS.items():
            with self.subTest(build=build):
                with Worker(self, program, ["--models-dir", models_dir, "--threads", "2"]) as w:
                    line = w.proc.read_line()
                    self.assertTrue(line.startswith(b'{"engine":"native","event":"ready","models_dir":'), line)
                    ready = parse_protocol_line(self, line)
                    self.assertEqual(set(ready), {"engine", "event", "models_dir", "pid", "version"})
                    self.assertEqual(ready["models_dir"], models_dir)
                    self.assertEqual(ready["version"], VERSION)
                    self.assertIsInstance(ready["pid"], int)

                    status = w.ask({"id": "1", "cmd": "status"})
                    self.assertEqual(status["ok"], True)
                    self.assertEqual(status["id"], "1")
                    self.assertEqual(status["result"], {
                        "model_dir": models_dir + "\\voice-low",
                        "model_available": False,
                        "files": {"base.bin": {"ok": True, "size": 10}, "sound.bin": {"ok": False, "size": None}},
                        "loaded": False, "device": None, "dtype": None, "form": None,
                        "gpu": build == "graphics", "mps": False, "cuda": False,
                        "card": None, "card_layers": 0, "busy": None,
                        "pid": ready["pid"], "engine": "native", "version": VERSION,
                    })
                    folder.write("sound.bin", 3)
                    status = w.ask({"id": "2", "cmd": "status"})
                    self.assertEqual(status["result"]["files"]["sound.bin"], {"ok": True, "size": 3})
                    self.assertTrue(status["result"]["model_available"])
                    folder.write("sound.bin", 0)
                    w.proc.close_stdin()
                    self.assertEqual(w.at_end(), 0)

    def test_status_of_missing_folder_entries_and_absolute_model_name(self):
        folder = ModelFolder()
        self.addCleanup(folder.cleanup)
        os.mkdir(os.path.join(folder.voice, "base.bin"))  # a folder is no model file
        other = os.path.join(folder.root, "other \u00e9")
        os.mkdir(other)
        with open(os.path.join(other, "base.bin"), "wb") as f:
            f.write(b"x" * 5)
        with open(os.path.join(other, "sound.bin"), "wb") as f:
            f.write(b"y" * 7)
        program = BUILDS["compat"]
        with Worker(self, program, ["--models-dir", qvntest.windows_path(folder.root)]) as w:
            w.read_ready()
            files = w.ask({"id": 1, "cmd": "status"})["result"]["files"]
            self.assertEqual(files, {"base.bin": {"ok": False, "size": None}, "sound.bin": {"ok": False, "size": None}})
        with Worker(self, program, ["--models-dir", qvntest.windows_path(folder.root),
                                    "--model-name", qvntest.windows_path(other)]) as w:
            w.read_ready()
            result = w.ask({"id": 1, "cmd": "status"})["result"]
            self.assertEqual(result["model_dir"], qvntest.windows_path(other))
            self.assertEqual(result["files"], {"base.bin": {"ok": True, "size": 5}, "sound.bin": {"ok": True, "size": 7}})
            self.assertTrue(result["model_available"])

    def test_bad_lines_are_answered_and_serving_goes_on(self):
        cases = [
            # (line sent, expected reply); None for bad_json, whose message is the parser's
            (b"not json", None),
            (b'{"id":1,"cmd":"status"} // comment', None),
            (b'{"id":1} {"id":2}', None),
            (b"\t\t", None),
            (b'{"id":"\xff","cmd":"status"}', None),
            (b"[1,2]", {"id": None, "ok": False, "error": {"code": "bad_request", "message": "unknown cmd ''"}}),
            (b'"status"', {"id": None, "ok": False, "error": {"code": "bad_request", "message": "unknown cmd ''"}}),
            (b'{"id":5}', {"id": 5, "ok": False, "error": {"code": "bad_request", "message": "unknown cmd ''"}}),
            (b'{"id":6,"cmd":7}', {"id": 6, "ok": False, "error": {"code": "bad_request", "message": "unknown cmd ''"}}),
            (b'{"id":"a","cmd":"Status"}',
             {"id": "a", "ok": False, "error": {"code": "bad_request", "message": "unknown cmd 'Status'"}}),
            (b'{"id":"b","cmd":"st\xc3\xa4tus \\"x\\""}',
             {"id": "b", "ok": False, "error": {"code": "bad_request", "message": "unknown cmd 'st\u00e4tus \"x\"'"}}),
        ]
        for build, program in BUILDS.items():
            with self.subTest(build=build):
                with Worker(self, program, ["--models-dir", "m"]) as w:
                    w.read_ready()
                    for line, expected in cases:
                        with self.subTest(line=line):
                            w.send_raw(line + b"\n")
                            reply = w.read()
                            if expected is None:
                                self.assertEqual(set(reply), {"ok", "error"}, "bad_json has no id")
                                self.assertEqual(reply["ok"], False)
                                self.assertEqual(reply["error"]["code"], "bad_json")
                                self.assertIsInstance(reply["error"]["message"], str)
                                self.assertTrue(reply["error"]["message"])
                            else:
                                self.assertEqual(reply, expected)
                    self.assertEqual(w.ask({"id": "after", "cmd": "status"})["ok"], True)

    def test_invalid_utf8_in_a_reply_is_replaced(self):
        # The parser quotes the offending byte in its message; the line stays UTF-8.
        with Worker(self, BUILDS["compat"], ["--models-dir", "m"]) as w:
            w.read_ready()
            w.send_raw(b"\xff\xfe\n")
            reply = w.read()  # decodes strictly
            self.assertEqual(reply["error"]["code"], "bad_json")
            self.assertIn("\ufffd", reply["error"]["message"])

    def test_framing_crlf_trailing_blanks_empty_lines_and_ids(self):
        lines = [
            b"\n",
            b"   \r\r \n",
            b"\r\n",
            b'{"id":1,"cmd":"status"}\r\n',
            b'{"id":2,"cmd":"status"}  \r \r\n',
            b'{"id":3,"cmd":"status"}\t\t\n',
            b'\xef\xbb\xbf{"id":4,"cmd":"status"}\n',
            b'{"id":{"k":[1,"x",null]},"cmd":"status"}\n',
            b'{"id":null,"cmd":"status"}\n',
            b'{"cmd":"status"}\n',
            b'{"id":[true,2.5],"cmd":"cancel"}\n',
        ]
        expected_ids = [1, 2, 3, 4, {"k": [1, "x", None]}, None, None, [True, 2.5]]
        for build, program in BUILDS.items():
            with self.subTest(build=build):
                with Worker(self, program, ["--models-dir", "m"]) as w:
                    w.read_ready()
                    w.send_raw(b"".join(lines))
                    for expected in expected_ids:
                        reply = w.read()
                        self.assertEqual(reply["id"], expected)
                        self.assertTrue(reply["ok"])
                    w.send_raw(b'{"id":"q","cmd":"quit"}\n')
                    self.assertEqual(w.read(), {"id": "q", "ok": True, "result": {}})
                    self.assertEqual(w.at_end(), 0)

    def test_queued_jobs_answered_in_order_and_serving_goes_on(self):
        jobs = [
            ({"id": "u1", "cmd": "unload"}, {"id": "u1", "ok": True, "result": {"loaded": False, "was_loaded": False}}),
            ({"id": "l1", "cmd": "load", "device": "cpu"}, "load"),
            ({"id": "g1", "cmd": "generate", "text": "hello", "out_path": "x.wav"}, "generate"),
            ({"cmd": "generate"}, "generate"),
            ({"id": "u2", "cmd": "unload"}, {"id": "u2", "ok": True, "result": {"loaded": False, "was_loaded": False}}),
        ]
        not_yet = {"code": "FileNotFoundError", "message": "voice model files missing in m\\voice-low"}
        for build, program in BUILDS.items():
            with self.subTest(build=build):
                with Worker(self, program, ["--models-dir", "m"]) as w:
                    w.read_ready()
                    for request, _ in jobs:
                        w.request(request)
                    replies = [w.read() for _ in jobs]
                    for (request, expected), reply in zip(jobs, replies):
                        if isinstance(expected, str):
                            expected = {"id": request.get("id"), "ok": False, "error": not_yet}
                        self.assertEqual(reply, expected)
                    status = w.ask({"id": "s", "cmd": "status"})["result"]
                    self.assertIsNone(status["busy"])
                    self.assertFalse(status["loaded"])
                    w.proc.close_stdin()
                    self.assertEqual(w.at_end(), 0)
                    self.assertRegex(w.stderr.replace("\r\n", "\n"), r"\[worker \d\d:\d\d:\d\d\] load failed: voice model files missing in m\\voice-low\n")
                    self.assertEqual(w.stderr.count("generate failed: voice model files missing in m\\voice-low"), 2)

    def test_last_line_without_line_feed_is_served_then_the_end(self):
        for build, program in BUILDS.items():
            with self.subTest(build=build):
                with Worker(self, program, ["--models-dir", "m"]) as w:
                    # Input already waiting at the start: ready still comes first.
                    w.send_raw(b'{"id":"last","cmd":"status"}')
                    w.proc.close_stdin()
                    w.read_ready()
                    self.assertEqual(w.read()["id"], "last")
                    self.assertEqual(w.at_end(), 0)

    def test_read_error_on_input_ends_with_0(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder, True)
        for build, program in BUILDS.items():
            with self.subTest(build=build):
                code, out, err = run_with_stdin_file(program, ["--models-dir", "m"], folder)
                self.assertEqual(code, 0, err)
                self.assertTrue(out.startswith(b'{"engine":"native","event":"ready"'), out)
                self.assertEqual(out.count(b"\n"), 1, out)


if __name__ == "__main__":
    qvntest.main()

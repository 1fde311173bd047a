"""--version, usage and exit codes of the three qvn-voice builds under Wine.
QVN_EXPECT_CARD says what the graphics build finds in this prefix: lavapipe
as a 2048 MiB card ("small-card", main prefix with a display) or nothing
("no-card", no display)."""
import json
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qvntest  # noqa: E402
from voicetest import BUILDS, VERSION  # noqa: E402

EXPECT_CARD = os.environ.get("QVN_EXPECT_CARD", "no-card")
LAVAPIPE = {"GGML_VK_VISIBLE_DEVICES": "0"}


def one_line(test, stdout):
    """The version answer is one line on standard output (text mode: CRLF allowed)."""
    text = stdout.decode("utf-8")
    test.assertTrue(text.endswith("\n"), stdout)
    test.assertEqual(text.rstrip("\r\n").count("\n"), 0, stdout)
    return text.rstrip("\r\n")


class Version(unittest.TestCase):
    def test_processor_builds_give_the_fixed_line(self):
        expected = '{"ok":true,"engine":"native","version":"%s","gpu":false}' % VERSION
        for build in ("avx2", "compat"):
            with self.subTest(build=build):
                r = qvntest.run(BUILDS[build], ["--version"])
                self.assertEqual(r.code, 0, r)
                self.assertEqual(one_line(self, r.stdout), expected)

    def test_graphics_build_reports_the_card(self):
        r = qvntest.run(BUILDS["graphics"], ["--version"], env=LAVAPIPE, timeout=300)
        self.assertEqual(r.code, 4, r)
        line = one_line(self, r.stdout)
        answer = json.loads(line)
        self.assertEqual(line, json.dumps(answer, separators=(",", ":"), sort_keys=True, ensure_ascii=False))
        common = {"ok": False, "engine": "native", "version": VERSION, "gpu": True, "reason": "gpu", "why": EXPECT_CARD}
        if EXPECT_CARD == "small-card":
            self.assertTrue(answer["card"].startswith("llvmpipe"), answer)
            self.assertEqual(answer["card_memory"], 2048 << 20)
            self.assertLessEqual(answer["card_free"], answer["card_memory"])
            self.assertEqual({k: answer[k] for k in common}, common)
        else:
            self.assertEqual(answer, {**common, "card": None, "card_memory": 0, "card_free": 0})
        # Warnings and errors (no Vulkan 1.2 without a display) may reach stderr, information never.
        self.assertNotIn(b"load_backend", r.stderr)
        self.assertNotIn(b"Found", r.stderr)

    def test_graphics_build_library_logs_go_to_stderr_when_verbose(self):
        # An empty value counts as set.
        r = qvntest.run(BUILDS["graphics"], ["--version"], env={**LAVAPIPE, "QVN_ENGINE_VERBOSE": ""}, timeout=300)
        self.assertEqual(r.code, 4, r)
        self.assertEqual(json.loads(one_line(self, r.stdout))["why"], EXPECT_CARD)
        self.assertIn(b"loaded CPU backend", r.stderr)

    def test_graphics_build_without_its_vulkan_backend_answers_no_card(self):
        # As on a computer whose Vulkan backend cannot load (no loader): the
        # program still starts and answers.
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder, True)
        source = os.path.dirname(BUILDS["graphics"])
        for name in os.listdir(source):
            if name.lower() != "ggml-vulkan.dll":
                shutil.copy(os.path.join(source, name), folder)
        r = qvntest.run(os.path.join(folder, os.path.basename(BUILDS["graphics"])), ["--version"], env=LAVAPIPE)
        self.assertEqual(r.code, 4, r)
        self.assertEqual(json.loads(one_line(self, r.stdout)),
                         {"ok": False, "engine": "native", "version": VERSION, "gpu": True, "card": None,
                          "card_memory": 0, "card_free": 0, "reason": "gpu", "why": "no-card"})

    def test_version_ignores_other_options_and_never_reads_input(self):
        for build, program in BUILDS.items():
            with self.subTest(build=build):
                r = qvntest.run(program, ["--models-dir", "m", "--version", "--threads", "3"],
                                stdin=b'{"id":1,"cmd":"status"}\n', env=LAVAPIPE, timeout=300)
                self.assertEqual(r.code, 4 if build == "graphics" else 0, r)
                self.assertNotIn(b"ready", r.stdout)
                self.assertEqual(json.loads(one_line(self, r.stdout))["version"], VERSION)


class Usage(unittest.TestCase):
    def test_usage_message_and_exit_2(self):
        cases = [[], ["--models-dir"], ["--models-dir", ""], ["--threads", "4"], ["--models-dir=C:\\m"]]
        for build, program in BUILDS.items():
            for args in cases:
                with self.subTest(build=build, args=args):
                    r = qvntest.run(program, args)
                    self.assertEqual(r.code, 2, r)
                    self.assertEqual(r.stdout, b"")
                    usage = ("usage: %s --models-dir <dir> [--model-name voice-low] [--threads n] | --version"
                             % qvntest.windows_path(program))
                    self.assertEqual(r.stderr.decode().replace("\r\n", "\n"), usage + "\n")


if __name__ == "__main__":
    qvntest.main()

"""The graphics build's card paths on the software Vulkan device (lavapipe)
under Wine: layers placed from the model's metadata and the card's free
memory, generation on the card, switching devices, and gpu_failed where no
card can be used. QVN_EXPECT_CARD says what the prefix offers."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qvntest  # noqa: E402
from speaktest import Scratch, expected_header, job, read_wav, start, write_clip  # noqa: E402
from voicetest import BUILDS  # noqa: E402

GRAPHICS = BUILDS["graphics"]
EXPECT = os.environ.get("QVN_EXPECT_CARD", "")
CARD_ENV = {"GGML_VK_VISIBLE_DEVICES": "0"}
NO_CARD = {"code": "gpu_failed", "message": "no graphics card the engine can use"}
QUICK = {"inference_timesteps": 2, "max_len": 20, "seed": 3}


def ok_result(test, reply):
    test.assertTrue(reply.get("ok"), reply)
    return reply["result"]


@unittest.skipUnless(EXPECT == "card", "the prefix offers no card")
class LayerPlacementOnTheCard(unittest.TestCase):
    def test_refusals_from_the_metadata_and_the_free_memory(self):
        cases = [
            # 40 layers of 264 MiB: not a quarter of them fits 2 GiB.
            ("big", "auto", "gpu_memory", "the graphics card has too little free memory for the voice model",
             r"card: llvmpipe.*, [0-9.]+ of [0-9.]+ GB free; the model needs 12\.\d\d GB with all 40 language "
             r"layers: 0 on the card"),
            ("big", "CPU", "gpu_memory", "the graphics card has too little free memory for the voice model", None),
            ("broken", "vulkan", "FileNotFoundError", "the voice model files could not be read in ", None),
        ]
        for model, device, code, message, log in cases:
            with self.subTest(model=model, device=device):
                w = start(self, GRAPHICS, model=model, env=CARD_ENV)
                reply, events = job(w, {"id": "l", "cmd": "load", "device": device})
                self.assertFalse(reply["ok"], reply)
                self.assertEqual(reply["error"]["code"], code)
                self.assertTrue(reply["error"]["message"].startswith(message), reply)
                self.assertNotIn("detail", reply["error"])
                self.assertEqual(events, [])
                self.assertFalse(w.ask({"id": "s", "cmd": "status"})["result"]["loaded"])
                w.proc.close_stdin()
                self.assertEqual(w.at_end(), 0)
                if log:
                    self.assertRegex(w.stderr, log)


@unittest.skipUnless(EXPECT == "card", "the prefix offers no card")
class OnTheCard(unittest.TestCase):
    def test_load_generate_and_switch_devices(self):
        scratch = Scratch(self)
        clip = scratch.path("clip.wav")
        write_clip(clip, seconds=0.2)
        w = start(self, GRAPHICS, env=CARD_ENV)
        reply, events = job(w, {"id": "l", "cmd": "load"}, timeout=240)
        result = ok_result(self, reply)
        self.assertEqual([(e["state"], e["device"]) for e in events], [("loading", "gpu"), ("warming-up", "vulkan")])
        self.assertEqual((result["device"], result["card_layers"], result["already_loaded"]), ("vulkan", 2, False))
        self.assertIn("llvmpipe", result["card"])
        status = w.ask({"id": "s", "cmd": "status"})["result"]
        self.assertEqual((status["device"], status["card"], status["card_layers"]), ("vulkan", result["card"], 2))

        # Any device but exactly "cpu" asks for the card: already there.
        again = ok_result(self, job(w, {"id": "l2", "cmd": "load", "device": "CPU"})[0])
        self.assertEqual((again["already_loaded"], again["device"], again["card_layers"]), (True, "vulkan", 2))

        out = scratch.path("card.wav")
        reply, _ = job(w, {"id": "g", "cmd": "generate", "text": "Hi there.", "reference_wav":
                           qvntest.windows_path(clip), "out_path": qvntest.windows_path(out), **QUICK}, timeout=240)
        generated = ok_result(self, reply)
        self.assertEqual((generated["device"], generated["mode"]), ("vulkan", "clone"))
        header, samples, _ = read_wav(out)
        expected_header(self, header, len(samples), 48000)
        self.assertGreater(len(samples), 0)

        # To the processor: the card's engine and its clip cache go.
        cpu = ok_result(self, job(w, {"id": "l3", "cmd": "load", "device": "cpu"})[0])
        self.assertEqual((cpu["already_loaded"], cpu["device"], cpu["card"], cpu["card_layers"]),
                         (False, "cpu", None, 0))
        reply, _ = job(w, {"id": "g2", "cmd": "generate", "text": "Hi there.", "reference_wav":
                           qvntest.windows_path(clip), "out_path": qvntest.windows_path(out), **QUICK})
        self.assertEqual(ok_result(self, reply)["device"], "cpu")
        w.proc.close_stdin()
        self.assertEqual(w.at_end(), 0)
        log = w.stderr
        self.assertRegex(log, r"card: .*llvmpipe.*, [0-9.]+ of [0-9.]+ GB free; the model needs [0-9.]+ GB "
                              r"with all 2 language layers: 2 on the card")
        self.assertRegex(log, r"card: [0-9.]+ GB free with the model loaded")
        self.assertEqual(log.count("voice clip read ("), 2, log)


class WithoutACard(unittest.TestCase):
    def test_card_load_fails_and_the_processor_still_serves(self):
        # Without the device switch, ggml leaves the software device out, as
        # it does in a prefix without a display.
        env = None if EXPECT != "card" else {"GGML_VK_VISIBLE_DEVICES": None}
        w = start(self, GRAPHICS, env=env)
        scratch = Scratch(self)
        for n, request in enumerate([{"cmd": "load"}, {"cmd": "load", "device": "vulkan"},
                                     {"cmd": "generate", "text": "Hi.", "out_path": scratch.win("x.wav")}]):
            reply, events = job(w, {"id": n, **request})
            self.assertEqual(reply, {"id": n, "ok": False, "error": NO_CARD})
            self.assertEqual(events, [])
        self.assertFalse(w.ask({"id": "s", "cmd": "status"})["result"]["loaded"])
        result = ok_result(self, job(w, {"id": "c", "cmd": "load", "device": "cpu"})[0])
        self.assertEqual((result["device"], result["card"]), ("cpu", None))
        # A generate after a processor load keeps to the processor.
        reply, _ = job(w, {"id": "g", "cmd": "generate", "text": "Hi.", "out_path": scratch.win("y.wav"), **QUICK})
        self.assertEqual(ok_result(self, reply)["device"], "cpu")
        # Back to the card: the processor's engine goes first, so the failed
        # load leaves nothing loaded, and the next processor load is a fresh one.
        reply, _ = job(w, {"id": "l2", "cmd": "load", "device": "auto"})
        self.assertEqual(reply, {"id": "l2", "ok": False, "error": NO_CARD})
        self.assertFalse(w.ask({"id": "s2", "cmd": "status"})["result"]["loaded"])
        again = ok_result(self, job(w, {"id": "c2", "cmd": "load", "device": "cpu"})[0])
        self.assertFalse(again["already_loaded"])


if __name__ == "__main__":
    qvntest.main()

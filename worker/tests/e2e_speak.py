"""qvn-voice speaking with the tiny random-weight test models, over real
pipes under Wine: load and unload, generate in every mode, chunks and gaps,
retries, cancel and quit mid-generate, and the WAV files read back."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qvntest  # noqa: E402
from speaktest import (TINY_STEP_SAMPLES, Scratch, attempt_steps, expected_header, job, read_wav,  # noqa: E402
                       start, write_clip)
from voicetest import BUILDS  # noqa: E402

AVX2 = BUILDS["avx2"]
LOAD_KEYS = {"device", "dtype", "variant", "form", "sample_rate", "arch", "seconds_per_step", "load_s", "warmup_s",
             "already_loaded", "note", "card", "card_layers", "model_path", "requested_variant"}
RESULT_KEYS = {"path", "duration_s", "sample_rate", "chunks", "elapsed_s", "warnings", "device", "form", "note",
               "mode", "control", "seed", "steps", "attempts", "normalized", "rtf"}
SENTENCES = "One two three. Four five six! Seven eight nine? Ten eleven twelve."  # four sentences of <= 20


def slurp(path):
    with open(path, "rb") as f:
        return f.read()


def ok_result(test, reply):
    test.assertTrue(reply.get("ok"), reply)
    return reply["result"]


class LoadAndUnload(unittest.TestCase):
    def test_fresh_load_then_already_loaded_then_unload(self):
        for build in ("avx2", "compat"):
            with self.subTest(build=build):
                w = start(self, BUILDS[build])
                reply, events = job(w, {"id": "l1", "cmd": "load", "variant": "high"})
                result = ok_result(self, reply)
                self.assertEqual(set(result), LOAD_KEYS)
                self.assertEqual([(e["state"], e["device"]) for e in events], [("loading", "cpu"), ("warming-up", "cpu")])
                self.assertEqual({k: result[k] for k in ("device", "dtype", "variant", "form", "sample_rate", "arch",
                                                         "seconds_per_step", "already_loaded", "note", "card",
                                                         "card_layers", "requested_variant")},
                                 {"device": "cpu", "dtype": "q4", "variant": "low", "form": "low", "sample_rate": 48000,
                                  "arch": "native", "seconds_per_step": 0.16, "already_loaded": False, "note": None,
                                  "card": None, "card_layers": 0, "requested_variant": "high"})
                self.assertTrue(result["model_path"].endswith("\\voice-low"), result)
                status = w.ask({"id": "s", "cmd": "status"})["result"]
                self.assertEqual((status["loaded"], status["device"]), (True, "cpu"))

                # Whatever the device, a processor build answers at once.
                reply, events = job(w, {"id": "l2", "cmd": "load", "device": "auto"})
                again = ok_result(self, reply)
                self.assertEqual(events, [])
                self.assertEqual(set(again), LOAD_KEYS - {"arch"})
                self.assertEqual((again["already_loaded"], again["load_s"], again["warmup_s"]), (True, 0, 0))
                self.assertIsInstance(again["load_s"], int)

                # Each processor build speaks.
                scratch = Scratch(self)
                reply, _ = job(w, {"id": "g", "cmd": "generate", "text": "Hi there, friend. And again, friend.", "seed": 2,
                                   "max_chunk_chars": 5, "out_path": scratch.win("b.wav")})
                self.assertEqual(ok_result(self, reply)["chunks"], 2)
                header, samples, _ = read_wav(scratch.path("b.wav"))
                expected_header(self, header, len(samples), 48000)

                reply, _ = job(w, {"id": "u", "cmd": "unload"})
                self.assertEqual(reply["result"], {"loaded": False, "was_loaded": True})
                status = w.ask({"id": "s2", "cmd": "status"})["result"]
                self.assertEqual((status["loaded"], status["device"]), (False, None))
                w.proc.close_stdin()
                self.assertEqual(w.at_end(), 0)
                self.assertRegex(w.stderr, r"load: cpu in [0-9.]+ s \(2 threads\)")

    def test_load_failures_leave_nothing_loaded(self):
        cases = [
            ("missing", {"code": "FileNotFoundError"}, "voice model files missing in "),
            ("broken", {"code": "RuntimeError"}, "the voice model did not load (see the worker log)"),
        ]
        for model, error, message in cases:
            with self.subTest(model=model):
                w = start(self, AVX2, model="voice-low")
                ok_result(self, job(w, {"id": "l0", "cmd": "load"})[0])
                w.close()
                w = start(self, AVX2, model=model)
                reply, _ = job(w, {"id": "l", "cmd": "load"})
                self.assertFalse(reply["ok"], reply)
                self.assertEqual(reply["error"]["code"], error["code"])
                self.assertTrue(reply["error"]["message"].startswith(message), reply)
                self.assertFalse(w.ask({"id": "s", "cmd": "status"})["result"]["loaded"])
        # The engine's own reason travels as the detail.
        self.assertTrue(reply["error"].get("detail"), reply)


class Generate(unittest.TestCase):
    def setUp(self):
        self.scratch = Scratch(self)
        self.clip = self.scratch.path("clip.wav")
        write_clip(self.clip)

    def test_each_mode_with_and_without_a_voice_clip(self):
        clip = qvntest.windows_path(self.clip)
        cases = [
            ("design", {"text": "Hello there."}, "design", None),
            ("design with control", {"text": "Hello there.", "control": " (whis(per)) "}, "design", "whisper"),
            ("clone by reference", {"text": "Hello there.", "reference_wav": clip}, "clone", None),
            ("clone with control", {"mode": "clone", "text": "Hello there.", "reference_wav": clip,
                                    "control": "calm"}, "clone", "calm"),
            ("clone_exact", {"mode": "clone_exact", "text": "Hello there.", "prompt_wav": clip,
                             "prompt_text": " a tone ", "control": "ignored"}, "clone_exact", None),
        ]
        w = start(self, AVX2)
        for n, (name, fields, mode, control) in enumerate(cases):
            with self.subTest(name):
                out = self.scratch.path(f"out{n}.wav")
                reply, events = job(w, {"id": n, "cmd": "generate", "seed": 7, "out_path": qvntest.windows_path(out),
                                        **fields})
                result = ok_result(self, reply)
                self.assertEqual(set(result), RESULT_KEYS)
                self.assertEqual((result["mode"], result["control"], result["seed"], result["chunks"]),
                                 (mode, control, 7, 1))
                self.assertEqual((result["form"], result["note"], result["normalized"], result["device"]),
                                 ("low", None, False, "cpu"))
                self.assertEqual(result["path"], qvntest.windows_path(out))
                if n == 0:  # the first generate loads on demand, under its own id
                    self.assertEqual([e.get("state") for e in events[:2]], ["loading", "warming-up"])
                header, samples, _ = read_wav(out)
                expected_header(self, header, len(samples), 48000)
                self.assertGreater(len(samples), 0)
                self.assertEqual(len(samples) % TINY_STEP_SAMPLES, 0)
                self.assertEqual(result["duration_s"], round(len(samples) / 48000, 3))
        w.proc.close_stdin()
        self.assertEqual(w.at_end(), 0)
        log = w.stderr
        # The same clip again: read once, then reused; the prompt text keys it apart.
        self.assertEqual(log.count("voice clip read ("), 2, log)
        self.assertEqual(log.count("voice clip: read before, reused"), 1, log)

    def test_voice_clip_cache_reuse_rewrite_eviction_and_unload(self):
        clips = []
        for n in range(9):
            clips.append(self.scratch.path(f"c{n}.wav"))
            write_clip(clips[-1], seconds=0.1 + 0.01 * n, rate=16000 + 1000 * n, channels=1 + n % 3)
        w = start(self, AVX2)

        def clone(clip, n, prompt=None):
            fields = {"reference_wav": qvntest.windows_path(clip)}
            if prompt:
                fields = {"mode": "clone_exact", "prompt_wav": qvntest.windows_path(clip), "prompt_text": prompt}
            ok_result(self, job(w, {"id": n, "cmd": "generate", "text": "Hi.", "max_len": 20,
                                    "out_path": self.scratch.win("o.wav"), **fields})[0])

        # (clip, prompt text, read afresh?)
        steps = [(0, None, True), (0, None, False), (0, "words", True)]
        steps += [(k, None, True) for k in range(1, 8)]  # the ninth entry pushes clip 0 out...
        steps += [(0, "words", False), (0, None, True)]  # ...but not clip 0 with its words
        n = 0
        for clip, prompt, fresh in steps:
            before = w.stderr.count("voice clip read (")
            clone(clips[clip], n, prompt)
            n += 1
            time.sleep(0.2)  # let the log pump catch up
            self.assertEqual(w.stderr.count("voice clip read (") - before, 1 if fresh else 0, (clip, prompt))
        # A rewritten file is a new clip.
        write_clip(clips[0], seconds=0.3)
        before = w.stderr.count("voice clip read (")
        clone(clips[0], n)
        time.sleep(0.2)
        self.assertEqual(w.stderr.count("voice clip read (") - before, 1)
        # Unload empties the cache.
        job(w, {"id": "u", "cmd": "unload"})
        before = w.stderr.count("voice clip read (")
        clone(clips[0], n + 1)
        time.sleep(0.2)
        self.assertEqual(w.stderr.count("voice clip read (") - before, 1)
        self.assertRegex(w.stderr, r"voice clip read \(0\.3 s of audio at 16000 Hz\) in [0-9.]+ s, level [0-9.]+")

    def test_long_text_in_chunks_joined_with_gaps(self):
        w = start(self, AVX2)
        out = self.scratch.path("sub", "deeper", "long.wav")  # folders made on the way
        reply, events = job(w, {"id": "g", "cmd": "generate", "text": SENTENCES, "max_chunk_chars": 5, "seed": 3,
                                "gap_ms": 10.5, "out_path": qvntest.windows_path(out)})
        result = ok_result(self, reply)
        self.assertEqual(result["chunks"], 4)
        w.proc.close_stdin()
        self.assertEqual(w.at_end(), 0)
        steps = attempt_steps(w.stderr)
        # Only the warm-up and one attempt per chunk: the tiny model's audio is
        # far below every bound, so each first attempt is accepted.
        self.assertEqual(len(steps), 4, w.stderr)
        gap = 504  # floor(10.5 ms x 48000 Hz)
        header, samples, size = read_wav(out)
        self.assertEqual(len(samples), sum(steps) * TINY_STEP_SAMPLES + 3 * gap)
        expected_header(self, header, len(samples), 48000)
        at = 0
        for k, n in enumerate(steps):
            chunk_audio = samples[at:at + n * TINY_STEP_SAMPLES]
            self.assertTrue(any(chunk_audio), f"chunk {k + 1} is silent")
            at += n * TINY_STEP_SAMPLES
            if k < 3:
                self.assertEqual(samples[at:at + gap], (0,) * gap, f"gap after chunk {k + 1}")
                at += gap
        # Chunk-start events carry the audio made before them.
        chunk_starts = [e for e in events if e.get("phase") == "generate" and e["attempt"] == 1
                        and e["audio_s"] == round(sum(steps[:e["chunk"] - 1]) * TINY_STEP_SAMPLES / 48000
                                                  + (e["chunk"] - 1) * gap / 48000, 2)]
        self.assertEqual(sorted({e["chunk"] for e in chunk_starts}), [1, 2, 3, 4])

    def test_same_seed_same_file_and_retries_by_the_rule(self):
        w = start(self, AVX2)
        outs = []
        for n, seed in enumerate((11, 11, 12)):
            outs.append(self.scratch.path(f"s{n}.wav"))
            ok_result(self, job(w, {"id": n, "cmd": "generate", "text": "Hello there.", "seed": seed,
                                    "out_path": qvntest.windows_path(outs[-1])})[0])
        data = [slurp(p) for p in outs]
        self.assertEqual(data[0], data[1])
        self.assertNotEqual(data[0], data[2])

        # A ratio threshold of 0 accepts nothing: every attempt runs and the last is kept.
        reply, events = job(w, {"id": "r", "cmd": "generate", "text": "Hello there. Again here.", "seed": 5,
                                "max_chunk_chars": 5, "retry_ratio_threshold": 0, "retry_max_times": 2,
                                "out_path": self.scratch.win("r.wav")})
        result = ok_result(self, reply)
        self.assertEqual((result["chunks"], result["attempts"], result["warnings"]), (2, 6, ["retry_exhausted"]))
        attempts = [(e["chunk"], e["attempt"]) for e in events if e.get("phase") == "generate"]
        for chunk in (1, 2):
            self.assertIn((chunk, 2), attempts)
            self.assertIn((chunk, 3), attempts)
        reply, _ = job(w, {"id": "r2", "cmd": "generate", "text": "Hello there.", "seed": 5, "retry_badcase": False,
                           "retry_max_times": 5, "retry_ratio_threshold": 0, "out_path": self.scratch.win("r2.wav")})
        self.assertEqual(ok_result(self, reply)["attempts"], 1)
        w.proc.close_stdin()
        self.assertEqual(w.at_end(), 0)
        self.assertIn("chunk 1: bad case (steps 0, tokens", w.stderr)

    def test_output_rate_follows_the_model(self):
        # A model whose audio VAE names no output rate decodes at its input rate,
        # and the file says so: it must not play three times too fast.
        w = start(self, AVX2, model="rate16k")
        reply, _ = job(w, {"id": "g", "cmd": "generate", "text": "Hello there.", "seed": 1,
                           "out_path": self.scratch.win("r.wav")})
        result = ok_result(self, reply)
        self.assertEqual(result["sample_rate"], 16000)
        header, samples, _ = read_wav(self.scratch.path("r.wav"))
        expected_header(self, header, len(samples), 16000)
        self.assertEqual(result["duration_s"], round(len(samples) / 16000, 3))

    def test_request_errors(self):
        clip = qvntest.windows_path(self.clip)
        missing = self.scratch.win("nope.wav")
        folder = self.scratch.win()
        blocker = self.scratch.path("a-file")
        open(blocker, "wb").close()
        cases = [
            ({"text": " \t\n"}, "ValueError", "text is empty"),
            ({"text": "\u3000\u3000", "out_path": "x.wav"}, "ValueError", "text is empty"),
            ({"text": "hi", "mode": "clone"}, "ValueError", "clone needs reference_wav"),
            ({"text": "hi", "mode": "clone_exact", "prompt_wav": clip}, "ValueError",
             "clone_exact needs prompt_wav and prompt_text"),
            ({"text": "hi", "mode": "Clone"}, "ValueError", "unknown mode 'Clone'"),
            ({"text": "hi", "reference_wav": missing}, "FileNotFoundError", "audio file not found: " + missing),
            ({"text": "hi", "reference_wav": folder}, "FileNotFoundError", "audio file not found: " + folder),
            ({"text": "hi"}, "ValueError", "out_path is required"),
            ({"text": "hi", "reference_wav": self.scratch.win("a-file"), "out_path": "x.wav"}, "ValueError",
             "not a WAV file: " + self.scratch.win("a-file")),
            ({"text": "hi", "out_path": folder}, "OSError", "cannot write " + folder),
            # A folder that cannot be made is the file system's failure.
            ({"text": "hi", "out_path": self.scratch.win("a-file", "x.wav")}, "OSError",
             "cannot write " + self.scratch.win("a-file", "x.wav")),
        ]
        w = start(self, AVX2)
        for n, (fields, code, message) in enumerate(cases):
            with self.subTest(fields=fields):
                reply, _ = job(w, {"id": n, "cmd": "generate", **fields})
                self.assertFalse(reply["ok"], reply)
                self.assertEqual((reply["error"]["code"], reply["error"]["message"]), (code, message))

    def test_failed_or_cancelled_generate_keeps_the_old_file(self):
        out = self.scratch.path("keep.wav")
        with open(out, "wb") as f:
            f.write(b"old contents")
        w = start(self, AVX2)
        ok_result(self, job(w, {"id": "l", "cmd": "load"})[0])
        long_text = " ".join(f"Sentence number {n} is here." for n in range(40))
        w.request({"id": "g1", "cmd": "generate", "text": long_text, "max_chunk_chars": 20, "seed": 1,
                   "out_path": qvntest.windows_path(out)})
        w.request({"id": "g2", "cmd": "generate", "text": "Waiting.", "out_path": qvntest.windows_path(out)})
        # Cancel once the first chunk has started.
        while True:
            line = w.read()
            if line.get("id") == "g1" and line.get("event") == "progress":
                break
        cancel = w.ask({"id": "c", "cmd": "cancel"})
        self.assertEqual(cancel["result"], {"cancelling": "generate", "pending": 1})
        replies = {}
        for line in w.job_replies:
            if "ok" in line:
                replies[line["id"]] = line
        while len(replies) < 2:
            line = w.read()
            if "ok" in line:
                replies[line["id"]] = line
        for id_ in ("g1", "g2"):
            self.assertEqual(replies[id_]["error"], {"code": "cancelled", "message": "generation cancelled"})
        self.assertEqual(slurp(out), b"old contents")
        self.assertEqual([n for n in os.listdir(self.scratch.dir) if "tmp" in n], [])
        # The cancel ended with the queue: the next one replaces the file.
        ok_result(self, job(w, {"id": "g3", "cmd": "generate", "text": "Now.", "out_path": qvntest.windows_path(out)})[0])
        self.assertEqual(slurp(out)[:4], b"RIFF")

    def test_quit_mid_generate_ends_at_once_without_a_file(self):
        w = start(self, AVX2)
        out = self.scratch.path("never.wav")
        long_text = " ".join(f"Sentence number {n} is here." for n in range(60))
        w.request({"id": "g", "cmd": "generate", "text": long_text, "max_chunk_chars": 20,
                   "out_path": qvntest.windows_path(out)})
        w.wait_busy("generate")
        started = time.monotonic()
        self.assertEqual(w.ask({"id": "q", "cmd": "quit"}), {"id": "q", "ok": True, "result": {}})
        self.assertEqual(w.at_end(), 0)
        self.assertLess(time.monotonic() - started, 10)
        self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    qvntest.main()

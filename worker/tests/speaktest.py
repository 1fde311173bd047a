"""Helpers for the end-to-end tests that speak with the tiny test models:
a worker over a model folder, requests that collect their progress events,
and WAV files read back."""
import json
import math
import os
import re
import struct
import tempfile
import wave

import qvntest
from voicetest import Worker

MODELS = os.environ.get("QVN_WORKER_MODELS", "")
# One decode step of the tiny model decodes to patch size 4 x decoder hop 6.
TINY_STEP_SAMPLES = 24
TIMING = re.compile(r"timing: prefill [0-9.]+ s, (\d+) steps in")


def start(test, program, model="voice-low", env=None, cwd_args=()):
    w = Worker(test, program, ["--models-dir", qvntest.windows_path(MODELS), "--model-name", model,
                               "--threads", "2", *cwd_args], env=env)
    test.addCleanup(w.close)
    w.read_ready()
    return w


def job(w, request, timeout=120):
    """Sends a queued request; returns (reply, its progress events)."""
    w.request(request)
    events = []
    while True:
        line = w.read(timeout)
        if line.get("id") != request.get("id"):
            w.job_replies.append(line)
            continue
        if line.get("event") == "progress":
            events.append(line)
            continue
        return line, events


def read_wav(path):
    """The header fields and the 16-bit samples of a file the worker wrote."""
    with open(path, "rb") as f:
        data = f.read()
    fields = struct.unpack("<4sI8sIHHIIHH4sI", data[:44])
    header = dict(zip(["riff", "riff_size", "wavefmt", "fmt_size", "tag", "channels", "rate", "byte_rate",
                       "block_align", "bits", "data", "data_size"], fields))
    samples = struct.unpack("<%dh" % ((len(data) - 44) // 2), data[44:])
    return header, samples, len(data)


def expected_header(test, header, n_samples, rate):
    test.assertEqual(header, {"riff": b"RIFF", "riff_size": 2 * n_samples + 36, "wavefmt": b"WAVEfmt ",
                              "fmt_size": 16, "tag": 1, "channels": 1, "rate": rate, "byte_rate": 2 * rate,
                              "block_align": 2, "bits": 16, "data": b"data", "data_size": 2 * n_samples})


def write_clip(path, seconds=0.5, rate=16000, channels=1):
    with wave.open(path, "wb") as f:
        f.setnchannels(channels)
        f.setsampwidth(2)
        f.setframerate(rate)
        frames = bytearray()
        for n in range(int(seconds * rate)):
            v = int(12000 * math.sin(2 * math.pi * 220 * n / rate))
            frames += struct.pack("<h", v) * channels
        f.writeframes(bytes(frames))


def attempt_steps(stderr):
    """The decode steps of every attempt, in order, from the worker log."""
    return [int(m) for m in TIMING.findall(stderr)]


class Scratch:
    """A folder for outputs and clips, seen by Wine through Z:."""

    def __init__(self, test):
        self.dir = tempfile.mkdtemp(prefix="speak-\u8a71-")
        test.addCleanup(lambda: __import__("shutil").rmtree(self.dir, ignore_errors=True))

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def win(self, *parts):
        return qvntest.windows_path(self.path(*parts))

#!/usr/bin/env bash
# The main job: set up and build, then have qvn-voice speak one sentence.
#
#   scripts/main.sh [model folder]
#
# Without a model folder it writes the tiny random-weight test model (which
# produces noise, not speech) and speaks with that. A model folder holds
# base.bin and sound.bin. The WAV file lands in $QVN_BUILD_DIR/mainjob/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QVN_BUILD_DIR:-$root/build}"
"$root/scripts/build.sh"
echo "main: built into $build"

work="$build/mainjob"
mkdir -p "$work"
if [ $# -ge 1 ]; then
  model="$(cd "$1" && pwd)"
  for f in base.bin sound.bin; do
    [ -f "$model/$f" ] || { echo "main: $model holds no $f" >&2; exit 1; }
  done
else
  model="$work/models/voice-low"
  if [ ! -f "$model/base.bin" ] || [ ! -f "$model/sound.bin" ]; then
    llama_source="$(sed -n 's/^set(QVN_LLAMA_SOURCE "\(.*\)")$/\1/p' "$build/deps.cmake")"
    mkdir -p "$model"
    gen="$root/tools/omni/voxcpm2/testmodel"
    PYTHONPATH="$llama_source/gguf-py" QVN_LLAMA_SOURCE="$llama_source" PYTHONDONTWRITEBYTECODE=1 \
      /usr/bin/python3 "$gen/make_base.py" --out "$model/base.bin"
    PYTHONPATH="$llama_source/gguf-py" PYTHONDONTWRITEBYTECODE=1 \
      /usr/bin/python3 "$gen/make_sound.py" --fixtures "$work/sound"
    cp "$work/sound/sound.bin" "$model/sound.bin"
    echo "main: wrote the tiny random-weight test model into $model (it speaks noise)"
  fi
fi

harness="$root/tests/harness/wine-prefix.sh"
prefix="$build/wine/mainjob"
"$harness" setup "$prefix" nodisplay
trap '"$harness" cleanup "$prefix"' EXIT

# The AVX2 build where the processor has what it needs, else the compatible one.
exe="$build/out/qvn-voice-avx2/qvn-voice.exe"
if ! "$harness" run "$prefix" "$exe" --version >/dev/null 2>&1; then
  exe="$build/out/qvn-voice-compat/qvn-voice.exe"
fi
echo "main: speaking with $exe"

HARNESS="$harness" PREFIX="$prefix" EXE="$exe" MODEL="$model" OUT="$work/speech.wav" /usr/bin/python3 - <<'PY'
import json, os, subprocess, sys

def win(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")

model = os.environ["MODEL"]
out = os.environ["OUT"]
if os.path.exists(out):
    os.remove(out)
proc = subprocess.Popen([os.environ["HARNESS"], "run", os.environ["PREFIX"], os.environ["EXE"],
                         "--models-dir", win(os.path.dirname(model)), "--model-name", os.path.basename(model)],
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=sys.stderr)

def send(request):
    proc.stdin.write((json.dumps(request) + "\n").encode())
    proc.stdin.flush()

def reply_to(id_):
    for line in proc.stdout:
        value = json.loads(line)
        print("qvn-voice:", line.decode().rstrip())
        if value.get("id") == id_ and "ok" in value:
            return value
    sys.exit("main: qvn-voice ended early")

print("qvn-voice:", proc.stdout.readline().decode().rstrip())  # ready
send({"id": "load", "cmd": "load", "device": "cpu"})
loaded = reply_to("load")
code = 0
if loaded["ok"]:
    send({"id": "speak", "cmd": "generate", "text": "Hello from Quorvane. This sentence is spoken to a file.",
          "out_path": win(out), "seed": 1})
    spoken = reply_to("speak")
    code = 0 if spoken["ok"] else 1
else:
    code = 1
send({"id": "quit", "cmd": "quit"})
reply_to("quit")
proc.wait()
if code == 0:
    print(f"main: wrote {out} ({os.path.getsize(out)} bytes)")
sys.exit(code)
PY

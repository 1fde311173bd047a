"""Pages per second of lintaro_pdf_raster (in node.exe under Wine, over the
test pdfium.dll) against pdftoppm -png on the same document and DPI.

    /usr/bin/python3 pdf/bench/bench.py [build folder]   (default build/)

The document is a realistic report: pages of Helvetica text in paragraphs,
headings, table rules and shaded boxes. Both sides write PNG files; the
module's time is measured inside the host, pdftoppm's around its process.
"""
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
import pdfgen  # noqa: E402

PAGES = 12
DPIS = (150, 300)
WORDS = ("native speech voice model layer render page image document sample latent patch chunk reader "
         "analysis reading accent phrase install update launcher bundle channel folder setting").split()


def report(pages):
    rng = random.Random(7)
    out = []
    for n in range(pages):
        texts, rects, strokes = [], [], []
        texts.append((72, 740, 18, f"Section {n + 1}: quarterly figures"))
        y = 710
        while y > 300:
            line = " ".join(rng.choice(WORDS) for _ in range(12))
            texts.append((72, y, 10, line.capitalize() + "."))
            y -= 13
            if rng.random() < 0.12:
                y -= 10
        rects.append((72, 120, 468, 150, (0.9, 0.93, 0.97)))
        for row in range(6):
            strokes.append((72, 120 + row * 25, 540, 120 + row * 25, 0.5))
            for col in range(4):
                texts.append((80 + col * 117, 128 + row * 25, 9, f"{rng.randint(100, 99999):,}"))
        rects.append((400, 290, 140, 8, (0.2, 0.4, 0.7)))
        texts.append((300, 40, 8, f"Page {n + 1} of {pages}"))
        out.append(pdfgen.Page(612, 792, rects=rects, texts=texts, strokes=strokes))
    return pdfgen.build(out)


def cmake_value(text, name):
    m = re.search(r'set\(%s "([^"]*)"\)' % name, text)
    return m.group(1) if m else None


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    deps = open(os.path.join(build, "deps.cmake")).read()
    node = cmake_value(deps, "QVN_NODE_EXE")
    pdfium_dir = cmake_value(deps, "QVN_PDFIUM_DIR")
    module = os.path.join(build, "pdf", "lintaro_pdf_raster.node")
    harness = os.path.join(ROOT, "tests", "harness", "wine-prefix.sh")
    prefix = os.path.join(build, "wine", "bench")

    def win(p):
        return "Z:" + os.path.abspath(p).replace("/", "\\")

    work = tempfile.mkdtemp(prefix="pdf-bench-")
    doc = os.path.join(work, "report.pdf")
    with open(doc, "wb") as f:
        f.write(report(PAGES))
    script = os.path.join(work, "bench.js")
    with open(script, "w") as f:
        f.write(r"""
const fs = require('fs');
const a = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const mod = require(a.module);
(async () => {
  await mod.convertPath(a.doc, { pages: [0], dpi: 72 }, a.lib);   // bind and warm up
  const out = {};
  for (const dpi of a.dpis) {
    const t = process.hrtime.bigint();
    const pages = await mod.convertPath(a.doc, { dpi });
    pages.forEach((p, i) => fs.writeFileSync(a.out + `m-${dpi}-${i}.png`, p.data));
    out[dpi] = { seconds: Number(process.hrtime.bigint() - t) / 1e9, pages: pages.length,
                 width: pages[0].width, height: pages[0].height };
  }
  fs.writeFileSync(a.results, JSON.stringify(out));
})();
""")
    args = os.path.join(work, "args.json")
    with open(args, "w") as f:
        json.dump({"module": win(module), "doc": win(doc), "lib": win(pdfium_dir), "dpis": DPIS,
                   "out": win(work) + "\\", "results": win(os.path.join(work, "results.json"))}, f)

    subprocess.run([harness, "setup", prefix, "nodisplay"], check=True)
    try:
        subprocess.run([harness, "run", prefix, node, win(script), win(args)], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    finally:
        subprocess.run([harness, "cleanup", prefix])
    ours = json.load(open(os.path.join(work, "results.json")))

    print(f"{PAGES}-page report, US Letter, PNG output")
    print(f"{'dpi':>5} {'size':>11} {'module p/s':>11} {'pdftoppm p/s':>13} {'ratio':>7}")
    for dpi in DPIS:
        t = time.perf_counter()
        subprocess.run(["pdftoppm", "-png", "-r", str(dpi), doc, os.path.join(work, f"p-{dpi}")], check=True)
        theirs = PAGES / (time.perf_counter() - t)
        r = ours[str(dpi)]
        mine = r["pages"] / r["seconds"]
        print(f"{dpi:>5} {r['width']:>5}x{r['height']:<5} {mine:>11.2f} {theirs:>13.2f} {mine / theirs:>7.2f}")
    shutil.rmtree(work)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes test sound.bin files.

  make_sound.py --fixtures DIR            tiny model DIR/sound.bin plus one file per
                                          loader case (DIR/<case>.bin)
  make_sound.py --realistic OUT [--wtype f16|q8_0|f32]
                                          the default widths with random weights, for
                                          benchmarks
Needs the gguf package of the llama.cpp source on PYTHONPATH.
"""
import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gguf  # noqa: E402
from voxcpm_sound import Dims, SoundModel  # noqa: E402


def drop(*names):
    def edit(m):
        for n in names:
            del m.tensors[n]
    return edit


def reshape(name, ne):
    def edit(m):
        m.w(name, ne)
    return edit


def set_vector(name, n):
    def edit(m):
        m.tensors[name] = np.ones(n, dtype=np.float32)
    return edit


def key(kind, k, v, sub=None):
    def edit(m):
        if kind == "f32":
            m.key_f32(k, v)
        elif kind == "u32":
            m.key_u32(k, v)
        elif kind == "bool":
            m.key_bool(k, v)
        elif kind == "array":
            m.key_array(k, v, sub)
        elif kind == "drop":
            m.keys.pop(k, None)
    return edit


def only_unrelated(m):
    m.tensors = {"unrelated.weight": np.ones(8, dtype=np.float32)}


# One file per loader case that the tests look at: (name, dims overrides, edits).
CASES = [
    ("no_res_fusion", {"res_fusion": False}, []),
    ("model_v1", {"res_fusion": False, "model_version": 1.5}, []),
    ("no_rope_factors", {"rope_factors": 0}, []),
    ("short_rope_factors", {"rope_factors": 2}, []),
    ("stop_3class", {"stop_classes": 3}, []),
    ("vae_no_cond", {"vae_cond_blocks": []}, []),
    ("vae_out_rate_zero", {"vae_out_sample_rate": 0}, []),
    ("unrelated_only", {}, [only_unrelated]),
    ("no_tensors", {}, [lambda m: m.tensors.clear()]),
    ("missing_fc_mu_bias", {}, [drop("audio_vae.encoder.fc_mu.bias")]),
    ("locdit_missing_tensors", {}, [drop("locdit.blk.0.attn_k.weight", "locdit.blk.0.ffn_up.weight",
                                         "locdit.blk.1.attn_q.weight")]),
    ("residual_no_rope", {}, [key("bool", "voxcpm.residual_lm.no_rope", True)]),
    ("locenc_huge_layer_count", {}, [key("u32", "voxcpm.locenc.n_layer", 2000000000)]),
    ("residual_bad_attn_k", {}, [reshape("residual_lm.blk.0.attn_k.weight", [96, 13])]),
    ("locenc_bad_later_block", {}, [reshape("locenc.blk.1.ffn_down.weight", [50, 128])]),
    ("locenc_output_norm", {}, [lambda m: m.tensors.__setitem__("locenc.output_norm.weight",
                                                                 m.tensors.pop("locenc.norm.weight"))]),
    ("locenc_cls_mismatch", {}, [set_vector("locenc.cls_token.weight", 64)]),
    ("locdit_out_bias_h", {}, [set_vector("locdit.out_proj.bias", 128)]),
    ("res_fusion_no_bias", {}, [drop("projections.res_fusion_proj.bias")]),
    ("fsq_bias_length", {}, [set_vector("fsq.in_proj.bias", 11)]),
    ("fsq_scale_zero", {"fsq_scale": 0.0}, []),
    ("fsq_scale_nan", {"fsq_scale": float("nan")}, []),
    ("fsq_scale_huge", {"fsq_scale": 1.0e6}, []),
    ("fsq_scale_small", {"fsq_scale": 0.4}, []),
    ("vae_float_rates", {}, [key("array", "voxcpm.audiovae.encoder_rates", [2.0, 3.0], gguf.GGUFValueType.FLOAT32)]),
    ("vae_string_rates", {}, [key("array", "voxcpm.audiovae.encoder_rates", ["2", "3"], gguf.GGUFValueType.STRING)]),
    ("vae_bad_unit", {}, [reshape("audio_vae.decoder.model.3.block.3.block.3.weight", [1, 10, 10])]),
]


def write_fixtures(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    SoundModel(Dims()).write(os.path.join(out_dir, "sound.bin"))
    for name, overrides, edits in CASES:
        m = SoundModel(Dims(**overrides))
        for e in edits:
            e(m)
        m.write(os.path.join(out_dir, name + ".bin"))
    # A file cut inside its data section.
    src = os.path.join(out_dir, "sound.bin")
    with open(src, "rb") as f:
        data = f.read()
    with open(os.path.join(out_dir, "truncated.bin"), "wb") as f:
        f.write(data[: len(data) - 4096])
    with open(os.path.join(out_dir, "not_gguf.bin"), "wb") as f:
        f.write(b"this is not a model file\n" * 10)
    # The same model under a folder name outside the ANSI code page.
    wide = os.path.join(out_dir, "mod\u00e8le-\u58f0")
    os.makedirs(wide, exist_ok=True)
    with open(os.path.join(wide, "sound.bin"), "wb") as f:
        f.write(data)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--fixtures", metavar="DIR")
    ap.add_argument("--realistic", metavar="OUT")
    ap.add_argument("--wtype", default="f16", choices=["f32", "f16", "q8_0"])
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    if not args.fixtures and not args.realistic:
        ap.error("give --fixtures or --realistic")
    if args.fixtures:
        write_fixtures(args.fixtures)
    if args.realistic:
        SoundModel(Dims.realistic(), seed=args.seed).write(args.realistic, args.wtype)
    return 0


if __name__ == "__main__":
    sys.exit(main())

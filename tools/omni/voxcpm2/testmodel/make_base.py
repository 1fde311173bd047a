#!/usr/bin/env python3
"""Writes a base.bin test model: a minicpm-architecture GGUF that stock libllama
loads, with random weights and a small SentencePiece-style vocabulary.

Two sizes:
  tiny       a few layers, for the engine tests (ids 101, 103, 104 exist; the
             vocabulary holds the ideograph pieces the tokenizer rewrite needs)
  realistic  2048 wide, 40 layers (about 2.0e9 parameters), for benchmarks

Usage:
  make_base.py --out base.bin [--size tiny|realistic] [--hidden N (tiny: 96, the tiny sound.bin's width)]
               [--token-type f32|f16|q8_0] [--weight-type f32|f16|q8_0]
               [--embedding-scale VALUE|missing|string] [--tokenizer spm|none]
               [--seed N]

The gguf package comes from llama.cpp's gguf-py; its folder is taken from
$QVN_LLAMA_SOURCE (or --gguf-py).
"""

import argparse
import math
import os
import sys


def import_gguf(explicit):
    folder = explicit or os.path.join(os.environ.get("QVN_LLAMA_SOURCE", ""), "gguf-py")
    if not os.path.isdir(folder):
        sys.exit("make_base.py: gguf-py not found (set QVN_LLAMA_SOURCE or --gguf-py)")
    sys.path.insert(0, folder)
    import gguf  # noqa: E402
    return gguf


BOUNDARY = "\u2581"

# Ids the speech sequence relies on.
AUDIO_START, REF_START, REF_END = 101, 103, 104


def build_vocab(gguf, n_vocab):
    """Token texts, scores and types. The pieces below make the tokenizer's
    ideograph rewrite reachable: 中国 and ▁中国 merge into one token whose
    characters each have their own token; ▁大 is a word-initial single
    ideograph; 天气 has a character (气) without a token; 中の mixes in kana."""
    T = gguf.TokenType
    toks = [("<unk>", 0.0, T.UNKNOWN), ("<s>", 0.0, T.CONTROL), ("</s>", 0.0, T.CONTROL),
            (BOUNDARY, -1.0, T.NORMAL)]
    for c in "abcdefghijklmnopqrstuvwxyz0123456789.,!?'":
        toks.append((c, -2.0, T.NORMAL))
    for c in "中国大人天の":
        toks.append((c, -2.0, T.NORMAL))
    for text, score in (("中国", 10.0), (BOUNDARY + "中国", 20.0), (BOUNDARY + "大", 10.0),
                        ("天气", 10.0), ("中の", 10.0), ("he", 3.0), ("ll", 3.0),
                        ("hell", 4.0), ("hello", 5.0), (BOUNDARY + "hello", 6.0)):
        toks.append((text, score, T.NORMAL))
    n = 0
    while len(toks) < AUDIO_START:
        toks.append(("~f%03d~" % n, -1000.0, T.NORMAL))
        n += 1
    toks += [("<|audio_start|>", 0.0, T.CONTROL), ("<|audio_end|>", 0.0, T.CONTROL),
             ("<|ref_audio_start|>", 0.0, T.CONTROL), ("<|ref_audio_end|>", 0.0, T.CONTROL)]
    for b in range(256):
        toks.append(("<0x%02X>" % b, 0.0, T.BYTE))
    while len(toks) < n_vocab:
        toks.append(("~f%05d~" % n, -1000.0, T.NORMAL))
        n += 1
    return toks


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--size", choices=["tiny", "realistic"], default="tiny")
    ap.add_argument("--hidden", type=int, default=None)
    ap.add_argument("--token-type", choices=["f32", "f16", "q8_0"], default="f32")
    ap.add_argument("--weight-type", choices=["f32", "f16", "q8_0"], default=None)
    ap.add_argument("--embedding-scale", default="12.0")
    ap.add_argument("--tokenizer", choices=["spm", "none"], default="spm")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--gguf-py", default=None)
    a = ap.parse_args()

    gguf = import_gguf(a.gguf_py)
    import numpy as np

    if a.size == "realistic":
        # 2048 wide; 16 query heads of 128 with 2 key/value heads; a 6144-wide
        # gated feed-forward; 73448 tokens. Each layer holds about 4.7e7
        # weights and the token table 1.5e8, so 40 layers make 2.0e9.
        cfg = dict(n_embd=a.hidden or 2048, n_layer=40, n_head=16, n_kv=2, n_ff=6144, n_vocab=73448)
        weight_type = a.weight_type or "f16"
    else:
        cfg = dict(n_embd=a.hidden or 96, n_layer=2, n_head=4, n_kv=2, n_ff=128, n_vocab=361)
        weight_type = a.weight_type or "f32"
    n_embd, n_layer, n_head, n_kv, n_ff = (cfg[k] for k in ("n_embd", "n_layer", "n_head", "n_kv", "n_ff"))
    head_dim = n_embd // n_head
    Q = gguf.GGMLQuantizationType
    qtype = {"f32": Q.F32, "f16": Q.F16, "q8_0": Q.Q8_0}

    vocab = build_vocab(gguf, cfg["n_vocab"])
    n_vocab = len(vocab)

    # (name, numpy shape, type, std); numpy shapes are ggml's reversed.
    specs = [("token_embd.weight", (n_vocab, n_embd), qtype[a.token_type], 1.0),
             ("output_norm.weight", (n_embd,), Q.F32, None)]
    wt = qtype[weight_type]
    for i in range(n_layer):
        p = "blk.%d." % i
        specs += [(p + "attn_norm.weight", (n_embd,), Q.F32, None),
                  (p + "attn_q.weight", (n_head * head_dim, n_embd), wt, 0.02),
                  (p + "attn_k.weight", (n_kv * head_dim, n_embd), wt, 0.02),
                  (p + "attn_v.weight", (n_kv * head_dim, n_embd), wt, 0.02),
                  (p + "attn_output.weight", (n_embd, n_head * head_dim), wt, 0.02),
                  (p + "ffn_norm.weight", (n_embd,), Q.F32, None),
                  (p + "ffn_gate.weight", (n_ff, n_embd), wt, 0.02),
                  (p + "ffn_down.weight", (n_embd, n_ff), wt, 0.02),
                  (p + "ffn_up.weight", (n_ff, n_embd), wt, 0.02)]

    def tensor_bytes(shape, t):
        if t == Q.F32:
            return 4 * math.prod(shape)
        if t == Q.F16:
            return 2 * math.prod(shape)
        return math.prod(shape[:-1]) * (shape[-1] // 32) * 34

    w = gguf.GGUFWriter(a.out, "minicpm")
    w.add_context_length(8192)
    w.add_embedding_length(n_embd)
    w.add_block_count(n_layer)
    w.add_feed_forward_length(n_ff)
    w.add_head_count(n_head)
    w.add_head_count_kv(n_kv)
    w.add_rope_dimension_count(head_dim)
    w.add_rope_freq_base(10000.0)
    w.add_layer_norm_rms_eps(1e-5)
    w.add_file_type(1 if weight_type == "f16" else (7 if weight_type == "q8_0" else 0))
    es = a.embedding_scale
    if es == "string":
        # Another type than f32 under the first key the runtime reads; libllama
        # does not read that key, so the model still loads.
        w.add_string("minicpm4.embedding_scale", "12.0")
    elif es != "missing":
        w.add_float32("minicpm4.embedding_scale", float(es))
    w.add_float32("minicpm.residual_scale", 1.4 / math.sqrt(n_layer))
    w.add_float32("minicpm.logit_scale", 256.0 / n_embd)
    if a.tokenizer == "spm":
        w.add_tokenizer_model("llama")
        w.add_token_list([t[0] for t in vocab])
        w.add_token_scores([t[1] for t in vocab])
        w.add_token_types([int(t[2]) for t in vocab])
        w.add_unk_token_id(0)
        w.add_bos_token_id(1)
        w.add_eos_token_id(2)
        w.add_add_bos_token(False)
        w.add_add_eos_token(False)
        w.add_add_space_prefix(False)
    else:
        w.add_tokenizer_model("none")
        w.add_vocab_size(n_vocab)

    for name, shape, t, _ in specs:
        nbytes = tensor_bytes(shape, t)
        if t in (Q.F32, Q.F16):
            w.add_tensor_info(name, shape, np.float32 if t == Q.F32 else np.float16, nbytes)
        else:
            byte_shape = shape[:-1] + (shape[-1] // 32 * 34,)
            w.add_tensor_info(name, byte_shape, np.uint8, nbytes, raw_dtype=t)
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_ti_data_to_file()

    rng = np.random.default_rng(a.seed)
    for name, shape, t, std in specs:
        if std is None:
            data = (1.0 + 0.1 * rng.standard_normal(shape, dtype=np.float32)).astype(np.float32)
        else:
            data = rng.standard_normal(shape, dtype=np.float32)
            data *= std
        if t == Q.F32:
            out = data
        elif t == Q.F16:
            out = data.astype(np.float16)
        else:
            out = gguf.quants.quantize(data, t)
        w.write_tensor_data(out)
        del data, out
    w.close()


if __name__ == "__main__":
    main()

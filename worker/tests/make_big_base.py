#!/usr/bin/env python3
"""Writes a base.bin whose metadata describes 40 language layers of 264 MiB
each, far more than a small card holds, as a sparse file: only the layer
placement reads it, which looks at tensor sizes and never at their data.

  make_big_base.py OUT   (the gguf package of the llama.cpp source on PYTHONPATH)
"""
import sys

import numpy as np
import gguf

out = sys.argv[1]
w = gguf.GGUFWriter(out, "minicpm")
w.add_block_count(40)
shape = (8192, 8448)  # numpy order: 264 MiB of f32
nbytes = shape[0] * shape[1] * 4
for i in range(40):
    w.add_tensor_info("blk.%d.ffn_up.weight" % i, shape, np.dtype(np.float32), nbytes)
w.add_tensor_info("output.weight", (2048, 2048), np.dtype(np.float32), 2048 * 2048 * 4)
w.write_header_to_file()
w.write_kv_data_to_file()
w.write_ti_data_to_file()
w.close()
with open(out, "r+b") as f:
    f.seek(0, 2)
    start = f.tell()
    align = 32
    start = (start + align - 1) // align * align
    f.truncate(start + 40 * ((nbytes + align - 1) // align * align) + 2048 * 2048 * 4)

"""Builds the speech-component half of a voice model (sound.bin) as GGUF.

Shapes here are written in ggml order (first dimension contiguous), the way
the engine reads them; numpy arrays are stored with the reverse shape.
"""
import math

import numpy as np

import gguf


class Dims:
    """Widths of one model. The tiny defaults all differ from each other, so a
    transposed or swapped dimension fails loudly."""

    def __init__(self, **kw):
        self.lm_hidden = 96          # base LM = residual LM = FSQ/projection/stop width
        self.residual_layers = 2
        self.residual_ffn = 40
        self.dit_hidden = 128        # local encoder = local diffusion transformer width
        self.locenc_layers = 2
        self.locenc_ffn = 56
        self.locdit_layers = 2
        self.locdit_ffn = 72
        self.time_inner = 24
        self.delta_time_inner = 20
        self.feat_dim = 6
        self.patch_size = 4
        self.fsq_latent = 10
        self.fsq_scale = 9.0
        self.stop_classes = 2
        self.rope_factors = 6        # length of voxcpm.rope.long_factor, 0 for none
        self.vae_encoder_dim = 4
        self.vae_encoder_rates = [2, 3]
        self.vae_decoder_dim = 20
        self.vae_decoder_rates = [3, 2]
        self.vae_sample_rate = 16000
        self.vae_out_sample_rate = 48000
        self.vae_boundaries = [20000, 30000, 40000]
        self.vae_cond_blocks = None  # decoder blocks with sample-rate tables (None: all)
        self.cfg_rate = 2.0
        self.model_version = 2.0
        self.res_fusion = True
        for k, v in kw.items():
            if not hasattr(self, k):
                raise KeyError(k)
            setattr(self, k, v)

    @staticmethod
    def realistic():
        return Dims(lm_hidden=2048, residual_layers=12, residual_ffn=6144, dit_hidden=1024, locenc_layers=12,
                    locenc_ffn=4096, locdit_layers=12, locdit_ffn=4096, time_inner=1024, delta_time_inner=1024,
                    feat_dim=64, patch_size=4, fsq_latent=512, rope_factors=32, vae_encoder_dim=128,
                    vae_encoder_rates=[2, 5, 8, 8], vae_decoder_dim=2048, vae_decoder_rates=[8, 6, 5, 2, 2, 2])


class SoundModel:
    """Keys and tensors of one sound.bin, editable before writing."""

    def __init__(self, dims, seed=1):
        self.dims = dims
        self.rng = np.random.default_rng(seed)
        self.keys = {}      # name -> (GGUFValueType, value, sub_type)
        self.tensors = {}   # name -> float32 array (numpy shape = reversed ggml shape)
        self._build()

    # ggml-order shape -> random weights scaled for unit-variance inputs
    def w(self, name, ne, fan_in=None, scale=1.0):
        fan_in = fan_in or ne[0]
        a = self.rng.standard_normal(tuple(reversed(ne))).astype(np.float32) * (scale / math.sqrt(fan_in))
        self.tensors[name] = a

    def norm(self, name, n):
        self.tensors[name] = (1.0 + 0.1 * self.rng.standard_normal(n)).astype(np.float32)

    def alpha(self, name, c):
        self.tensors[name] = self.rng.uniform(0.5, 1.5, size=(1, c, 1)).astype(np.float32)

    def key_u32(self, k, v):
        self.keys[k] = (gguf.GGUFValueType.UINT32, int(v), None)

    def key_f32(self, k, v):
        self.keys[k] = (gguf.GGUFValueType.FLOAT32, float(v), None)

    def key_bool(self, k, v):
        self.keys[k] = (gguf.GGUFValueType.BOOL, bool(v), None)

    def key_str(self, k, v):
        self.keys[k] = (gguf.GGUFValueType.STRING, v, None)

    def key_array(self, k, values, sub_type):
        self.keys[k] = (gguf.GGUFValueType.ARRAY, list(values), sub_type)

    def stack(self, prefix, hidden, ffn, layers, heads=16, kv_heads=2):
        hd = hidden // heads
        for i in range(layers):
            b = f"{prefix}.blk.{i}."
            self.norm(b + "attn_norm.weight", hidden)
            self.w(b + "attn_q.weight", [hidden, heads * hd])
            self.w(b + "attn_k.weight", [hidden, kv_heads * hd])
            self.w(b + "attn_v.weight", [hidden, kv_heads * hd])
            self.w(b + "attn_output.weight", [heads * hd, hidden])
            self.norm(b + "ffn_norm.weight", hidden)
            self.w(b + "ffn_gate.weight", [hidden, ffn])
            self.w(b + "ffn_up.weight", [hidden, ffn])
            self.w(b + "ffn_down.weight", [ffn, hidden])
        self.norm(f"{prefix}.norm.weight", hidden)

    def linear(self, name, n_in, n_out, bias=True):
        self.w(name + ".weight", [n_in, n_out])
        if bias:
            self.tensors[name + ".bias"] = (0.1 * self.rng.standard_normal(n_out)).astype(np.float32)

    # Audio VAE weights are kept small: with unit gain the random decoder grows
    # large activations, where Snake's sine turns rounding noise into visible
    # differences between otherwise equal computations.
    def conv(self, name, k, cin, cout):
        self.w(name + ".weight", [k, cin, cout], fan_in=k * cin, scale=0.5)
        self.tensors[name + ".bias"] = (0.05 * self.rng.standard_normal(cout)).astype(np.float32)

    def unit(self, prefix, c):
        self.alpha(prefix + "0.alpha", c)
        self.conv(prefix + "1", 7, 1, c)
        self.alpha(prefix + "2.alpha", c)
        self.conv(prefix + "3", 1, c, c)

    def _build(self):
        d = self.dims
        self.key_u32("voxcpm.patch_size", d.patch_size)
        self.key_u32("voxcpm.feat_dim", d.feat_dim)
        self.key_u32("voxcpm.residual_lm.n_layer", d.residual_layers)
        self.key_u32("voxcpm.residual_lm.n_embd", d.lm_hidden)
        self.key_bool("voxcpm.residual_lm.no_rope", False)
        self.key_u32("voxcpm.locenc.n_layer", d.locenc_layers)
        self.key_u32("voxcpm.locenc.n_embd", d.dit_hidden)
        self.key_u32("voxcpm.locdit.n_layer", d.locdit_layers)
        self.key_u32("voxcpm.locdit.n_embd", d.dit_hidden)
        self.key_f32("voxcpm.cfm.cfg_rate", d.cfg_rate)
        self.key_f32("voxcpm.model_version", d.model_version)
        if d.rope_factors:
            factors = 1.0 + 2.0 * self.rng.random(d.rope_factors)
            self.key_array("voxcpm.rope.long_factor", [float(f) for f in factors], gguf.GGUFValueType.FLOAT32)
        self.key_u32("voxcpm.fsq.latent_dim", d.fsq_latent)
        self.key_f32("voxcpm.fsq.scale", d.fsq_scale)

        self.stack("residual_lm", d.lm_hidden, d.residual_ffn, d.residual_layers)

        self.linear("locenc.in_proj", d.feat_dim, d.dit_hidden)
        self.tensors["locenc.cls_token.weight"] = self.rng.standard_normal(d.dit_hidden).astype(np.float32)
        self.stack("locenc", d.dit_hidden, d.locenc_ffn, d.locenc_layers)

        self.linear("locdit.in_proj", d.feat_dim, d.dit_hidden)
        self.linear("locdit.cond_proj", d.feat_dim, d.dit_hidden)
        self.linear("locdit.out_proj", d.dit_hidden, d.feat_dim)
        self.linear("locdit.time_mlp.linear_1", d.dit_hidden, d.time_inner)
        self.linear("locdit.time_mlp.linear_2", d.time_inner, d.dit_hidden)
        self.linear("locdit.delta_time_mlp.linear_1", d.dit_hidden, d.delta_time_inner)
        self.linear("locdit.delta_time_mlp.linear_2", d.delta_time_inner, d.dit_hidden)
        self.stack("locdit", d.dit_hidden, d.locdit_ffn, d.locdit_layers)

        self.linear("projections.enc_to_lm_proj", d.dit_hidden, d.lm_hidden)
        self.linear("projections.lm_to_dit_proj", d.lm_hidden, d.dit_hidden)
        self.linear("projections.res_to_dit_proj", d.lm_hidden, d.dit_hidden)
        if d.res_fusion:
            self.linear("projections.res_fusion_proj", 2 * d.lm_hidden, d.lm_hidden)

        self.linear("stop_predictor.linear1", d.lm_hidden, d.lm_hidden)
        self.linear("stop_predictor.linear2", d.lm_hidden, d.stop_classes, bias=False)

        self.linear("fsq.in_proj", d.lm_hidden, d.fsq_latent)
        self.linear("fsq.out_proj", d.fsq_latent, d.lm_hidden)

        self._audio_vae()

    def _audio_vae(self):
        d = self.dims
        latent = d.feat_dim
        i32 = gguf.GGUFValueType.INT32
        self.key_u32("voxcpm.audiovae.encoder_dim", d.vae_encoder_dim)
        self.key_u32("voxcpm.audiovae.latent_dim", latent)
        self.key_u32("voxcpm.audiovae.decoder_dim", d.vae_decoder_dim)
        self.key_u32("voxcpm.audiovae.sample_rate", d.vae_sample_rate)
        self.key_u32("voxcpm.audiovae.out_sample_rate", d.vae_out_sample_rate)
        self.key_array("voxcpm.audiovae.encoder_rates", d.vae_encoder_rates, i32)
        self.key_array("voxcpm.audiovae.decoder_rates", d.vae_decoder_rates, i32)
        self.key_array("voxcpm.audiovae.sr_bin_boundaries", d.vae_boundaries, i32)
        self.key_str("voxcpm.audiovae.cond_type", "scale_bias")

        e = "audio_vae.encoder."
        c = d.vae_encoder_dim
        self.conv(e + "block.0", 7, 1, c)
        for k, r in enumerate(d.vae_encoder_rates, start=1):
            p = f"{e}block.{k}.block."
            for j in range(3):
                self.unit(f"{p}{j}.block.", c)
            self.alpha(p + "3.alpha", c)
            self.conv(p + "4", 2 * r, c, 2 * c)
            c *= 2
        self.conv(e + "fc_mu", 3, c, latent)

        m = "audio_vae.decoder.model."
        self.conv(m + "0", 7, 1, latent)
        c = d.vae_decoder_dim
        self.conv(m + "1", 1, latent, c)
        n_buckets = len(d.vae_boundaries) + 1
        for i, r in enumerate(d.vae_decoder_rates):
            n = i + 2
            if d.vae_cond_blocks is None or i in d.vae_cond_blocks:
                s = f"audio_vae.decoder.sr_cond_model.{n}."
                self.tensors[s + "scale_embed.weight"] = (
                    1.0 + 0.2 * self.rng.standard_normal((n_buckets, c))).astype(np.float32)
                self.tensors[s + "bias_embed.weight"] = (0.2 * self.rng.standard_normal((n_buckets, c))).astype(np.float32)
                self.alpha(s + "out_layer.0.alpha", c)
                self.conv(s + "out_layer.1", 1, c, c)
            q = f"{m}{n}.block."
            self.alpha(q + "0.alpha", c)
            # transposed convolution weight [2r, C_out, C_in]
            self.w(q + "1.weight", [2 * r, c // 2, c], fan_in=c, scale=0.5)
            self.tensors[q + "1.bias"] = (0.05 * self.rng.standard_normal(c // 2)).astype(np.float32)
            c //= 2
            for j in range(3):
                self.unit(f"{q}{j + 2}.block.", c)
        D = len(d.vae_decoder_rates)
        self.alpha(f"{m}{D + 2}.alpha", c)
        self.conv(f"{m}{D + 3}", 7, c, 1)

    def write(self, path, wtype="f32"):
        """wtype: f32, f16 or q8_0 for the matrices of the transformer stacks and
        projections; norms, biases and the audio VAE stay F32."""
        w = gguf.GGUFWriter(str(path), arch="voxcpm2")
        for k, (vtype, value, sub) in self.keys.items():
            w.add_key_value(k, value, vtype, sub_type=sub)
        for name, a in self.tensors.items():
            quantizable = a.ndim == 2 and not name.startswith("audio_vae.") and not name.startswith("fsq.")
            if wtype == "f16" and quantizable:
                w.add_tensor(name, a.astype(np.float16))
            elif wtype == "q8_0" and quantizable and a.shape[-1] % 32 == 0:
                q = gguf.quants.quantize(a, gguf.GGMLQuantizationType.Q8_0)
                w.add_tensor(name, q, raw_dtype=gguf.GGMLQuantizationType.Q8_0)
            else:
                w.add_tensor(name, np.ascontiguousarray(a))
        w.write_header_to_file()
        w.write_kv_data_to_file()
        w.write_tensors_to_file()
        w.close()

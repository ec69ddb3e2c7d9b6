"""Reference outputs of the parakeet encoder, written from its description.

Independent of the graph code: relative positions are embedded per distance
(sin/cos of (query frame - key frame) times the inverse frequencies) rather than read
from a shifted table, attention limits are explicit masks, the batch norm runs on its
raw statistics and the subsampling is torch's own convolutions (blocks_conformer.py).
Tensors carry the model file's names and shapes, so the tests can write them into a
model file as they are.
Run with /usr/bin/python3; writes tests/fixtures/blocks/parakeet_encoder.json.
"""
import math

import numpy as np
import torch
import torch.nn.functional as F

from blocks_common import Fixture
from blocks_conformer import lin, ln, pre_encode  # ln with the same epsilon

M, C, D, H, FF, K, T, LAYERS = 16, 4, 16, 4, 32, 9, 96, 2
P, PH = 3, 8  # prompts, prompt MLP width
HD = D // H
EPS = 1e-5


def rel_pos_of(dist, d):
    """Sinusoidal embedding of each relative distance, (n, d)."""
    k = torch.arange(d // 2, dtype=torch.float64)
    f = torch.exp(-math.log(10000.0) * 2 * k / d)
    a = dist.double()[:, None] * f[None, :]
    pe = torch.zeros(len(dist), d, dtype=torch.float64)
    pe[:, 0::2] = torch.sin(a)
    pe[:, 1::2] = torch.cos(a)
    return pe


def rel_pos(dist):
    return rel_pos_of(dist, D)


def attention(x, W, allowed):
    """x (T, D); allowed (T, T) bool: query i may attend key j."""
    t = x.shape[0]
    q = lin(x, W["linear_q.weight"], W["linear_q.bias"]).view(t, H, HD)
    k = lin(x, W["linear_k.weight"], W["linear_k.bias"]).view(t, H, HD)
    v = lin(x, W["linear_v.weight"], W["linear_v.bias"]).view(t, H, HD)
    qu = q + W["pos_bias_u"]
    qv = q + W["pos_bias_v"]
    i = torch.arange(t)
    dist = (i[:, None] - i[None, :]).reshape(-1)
    p = lin(rel_pos(dist), W["linear_pos.weight"]).view(t, t, H, HD)
    ac = torch.einsum("ihd,jhd->hij", qu, k)
    bd = torch.einsum("ihd,ijhd->hij", qv, p)
    scores = (ac + bd) / math.sqrt(HD)
    scores = scores.masked_fill(~allowed[None], -math.inf)
    out = torch.einsum("hij,jhd->ihd", torch.softmax(scores, dim=-1), v).reshape(t, D)
    return lin(out, W["linear_out.weight"], W["linear_out.bias"])


def conv_module(x, W, cfg):
    y = x.T[None]  # (1, D, T)
    y = F.glu(F.conv1d(y, W["conv.pointwise1.weight"], W["conv.pointwise1.bias"]), dim=1)
    left, right = cfg["conv_context"]
    if left < 0 or right < 0:
        left = right = (K - 1) // 2
    y = F.conv1d(F.pad(y, (left, right)), W["conv.depthwise.weight"], W["conv.depthwise.bias"], groups=D)
    if cfg["conv_norm"] == "layer_norm":
        y = ln(y[0].T, W["conv.bn.weight"], W["conv.bn.bias"]).T[None]
    else:
        y = F.batch_norm(y, W["conv.bn.running_mean"], W["conv.bn.running_var"], W["conv.bn.weight"],
                         W["conv.bn.bias"], training=False, eps=EPS)
    y = F.conv1d(F.silu(y), W["conv.pointwise2.weight"], W["conv.pointwise2.bias"])
    return y[0].T


def feed_forward(x, W, n):
    h = ln(x, W["norm_%s.weight" % n], W["norm_%s.bias" % n])
    h = lin(F.silu(lin(h, W[n + ".linear1.weight"], W[n + ".linear1.bias"])),
            W[n + ".linear2.weight"], W[n + ".linear2.bias"])
    return x + 0.5 * h


def layer(x, W, allowed, cfg):
    x = feed_forward(x, W, "ff1")
    x = x + attention(ln(x, W["norm_attn.weight"], W["norm_attn.bias"]), W, allowed)
    x = x + conv_module(ln(x, W["norm_conv.weight"], W["norm_conv.bias"]), W, cfg)
    x = feed_forward(x, W, "ff2")
    return ln(x, W["norm_out.weight"], W["norm_out.bias"])


def allowed_keys(t, cfg):
    i = torch.arange(t)[:, None]
    j = torch.arange(t)[None, :]
    left, right = cfg["context"]
    if cfg["style"] == "chunked_limited":
        chunk = right + 1
        qi, qj = i // chunk, j // chunk
        return (qj <= qi) & (qj >= qi - left // chunk)
    if left >= 0 and right >= 0:
        return (i - j <= left) & (j - i <= right)
    return torch.ones(t, t, dtype=torch.bool)


def encoder(fx, case, cfg, mel, pre, blocks, prompt):
    causal = cfg["style"] == "chunked_limited"
    out_w = pre["enc.pre_encode.out.weight.causal" if causal else "enc.pre_encode.out.weight"]
    W = {"conv0_w": pre["enc.pre_encode.conv.0.weight"], "conv0_b": pre["enc.pre_encode.conv.0.bias"],
         "dw1_w": pre["enc.pre_encode.conv.2.weight"], "dw1_b": pre["enc.pre_encode.conv.2.bias"],
         "pw1_w": pre["enc.pre_encode.conv.3.weight"], "pw1_b": pre["enc.pre_encode.conv.3.bias"],
         "dw2_w": pre["enc.pre_encode.conv.5.weight"], "dw2_b": pre["enc.pre_encode.conv.5.bias"],
         "pw2_w": pre["enc.pre_encode.conv.6.weight"], "pw2_b": pre["enc.pre_encode.conv.6.bias"],
         "out_b": pre["enc.pre_encode.out.bias"]}
    x = pre_encode(mel, [mel.shape[-1]], W, causal, out_w)[0]  # (T', D)
    if cfg.get("stages"):
        fx.out(case + "/enc.pre_encode.out", x)
    x = x * math.sqrt(D)
    allowed = allowed_keys(x.shape[0], cfg)
    for n, Wl in enumerate(blocks):
        x = layer(x, Wl, allowed, cfg)
        if n == 0 and cfg.get("stages"):
            fx.out(case + "/enc.block.0.out", x)
    fx.out(case + "/enc.final", x)
    if cfg.get("prompt") is not None:
        one_hot = torch.zeros(x.shape[0], P, dtype=torch.float64)
        one_hot[:, cfg["prompt"]] = 1
        h = F.relu(lin(torch.cat([x, one_hot], dim=1), prompt["prompt.mlp.0.weight"], prompt["prompt.mlp.0.bias"]))
        fx.out(case + "/enc.prompted", lin(h, prompt["prompt.mlp.2.weight"], prompt["prompt.mlp.2.bias"]))


def whole_utterance(mel, pre, blocks):
    """The pre-encoder (its weights `pre`, by their names under enc.pre_encode.), then
    every block over the whole utterance: regular attention without limits, batch norm."""
    W = {"conv0_w": pre["conv.0.weight"], "conv0_b": pre["conv.0.bias"],
         "dw1_w": pre["conv.2.weight"], "dw1_b": pre["conv.2.bias"],
         "pw1_w": pre["conv.3.weight"], "pw1_b": pre["conv.3.bias"],
         "dw2_w": pre["conv.5.weight"], "dw2_b": pre["conv.5.bias"],
         "pw2_w": pre["conv.6.weight"], "pw2_b": pre["conv.6.bias"], "out_b": pre["out.bias"]}
    x = pre_encode(mel, [mel.shape[-1]], W, False, pre["out.weight"])[0]
    cfg = {"style": "regular", "context": (-1, -1), "conv_context": (-1, -1), "conv_norm": "batch_norm"}
    allowed = torch.ones(x.shape[0], x.shape[0], dtype=torch.bool)
    for Wl in blocks:
        x = layer(x, Wl, allowed, cfg)
    return x


def pre_encode_weights(fx, c, outs, key_prefix=""):
    """The pre-encoder's convolutions of c channels, then its output projections `outs`
    ((name, shape, scale) rows), drawn as "enc.pre_encode.<name>" and kept under
    key_prefix + name."""
    pre = {}
    for name, shape, scale in (("conv.0.weight", (c, 1, 3, 3), 0.5), ("conv.0.bias", (c,), 0.1),
                               ("conv.2.weight", (c, 1, 3, 3), 0.5), ("conv.2.bias", (c,), 0.1),
                               ("conv.3.weight", (c, c, 1, 1), 0.5), ("conv.3.bias", (c,), 0.1),
                               ("conv.5.weight", (c, 1, 3, 3), 0.5), ("conv.5.bias", (c,), 0.1),
                               ("conv.6.weight", (c, c, 1, 1), 0.5), ("conv.6.bias", (c,), 0.1)) + outs:
        pre[key_prefix + name] = fx.rand("enc.pre_encode." + name, shape, scale)
    return pre


def block_weights(fx, n):
    pre = "enc.blocks.%d." % n
    W = {}

    def file_name(name):
        return pre + ("attn." + name if name.startswith(("linear_", "pos_bias")) else name)

    def w(name, shape, scale=0.3):
        W[name] = fx.rand(file_name(name), shape, scale)

    def norm(name):
        W[name + ".weight"] = 1 + fx.rand(pre + name + ".weight", (D,), 0.1)
        fx.put(pre + name + ".weight", W[name + ".weight"].numpy())
        w(name + ".bias", (D,), 0.1)

    for ff in ("ff1", "ff2"):
        norm("norm_" + ff)
        w(ff + ".linear1.weight", (FF, D))
        w(ff + ".linear1.bias", (FF,), 0.1)
        w(ff + ".linear2.weight", (D, FF))
        w(ff + ".linear2.bias", (D,), 0.1)
    for name in ("norm_attn", "norm_conv", "norm_out", "conv.bn"):
        norm(name)
    for name in ("linear_q", "linear_k", "linear_v", "linear_out"):
        w(name + ".weight", (D, D))
        w(name + ".bias", (D,), 0.1)
    w("linear_pos.weight", (D, D))
    w("pos_bias_u", (H, HD), 0.2)
    w("pos_bias_v", (H, HD), 0.2)
    w("conv.pointwise1.weight", (2 * D, D, 1))
    w("conv.pointwise1.bias", (2 * D,), 0.1)
    w("conv.depthwise.weight", (D, 1, K))
    w("conv.depthwise.bias", (D,), 0.1)
    w("conv.pointwise2.weight", (D, D, 1))
    w("conv.pointwise2.bias", (D,), 0.1)
    w("conv.bn.running_mean", (D,), 0.2)
    var = np.abs(fx.rng.standard_normal(D) * 0.3).astype(np.float32) + 0.5
    fx.put(pre + "conv.bn.running_var", var)
    W["conv.bn.running_var"] = torch.from_numpy(var.astype(np.float64))
    return W


def main():
    fx = Fixture(3103)
    fx.params = {"mels": M, "channels": C, "d": D, "heads": H, "ff": FF, "kernel": K, "frames": T,
                 "layers": LAYERS, "prompts": P, "prompt_hidden": PH}
    pre = pre_encode_weights(fx, C, (("out.weight", (D, C * 2), 0.3), ("out.weight.causal", (D, C * 3), 0.3),
                                     ("out.bias", (D,), 0.1)), "enc.pre_encode.")
    blocks = [block_weights(fx, n) for n in range(LAYERS)]
    prompt = {"prompt.mlp.0.weight": fx.rand("prompt.mlp.0.weight", (PH, D + P)),
              "prompt.mlp.0.bias": fx.rand("prompt.mlp.0.bias", (PH,), 0.1),
              "prompt.mlp.2.weight": fx.rand("prompt.mlp.2.weight", (D, PH)),
              "prompt.mlp.2.bias": fx.rand("prompt.mlp.2.bias", (D,), 0.1)}
    mel = fx.rand("mel", (1, 1, M, T), 1.0)
    cases = {
        "unlimited": {"style": "regular", "context": (-1, -1), "conv_context": (-1, -1), "conv_norm": "batch_norm",
                      "stages": True},
        "window": {"style": "regular", "context": (3, 1), "conv_context": (-1, -1), "conv_norm": "batch_norm"},
        "chunked": {"style": "chunked_limited", "context": (4, 1), "conv_context": (K - 1, 0),
                    "conv_norm": "layer_norm", "stages": True},
        "prompt": {"style": "regular", "context": (-1, -1), "conv_context": (-1, -1), "conv_norm": "batch_norm",
                   "prompt": 2},
    }
    fx.params["cases"] = {k: {"style": v["style"], "context": list(v["context"]),
                              "conv_context": list(v["conv_context"]), "conv_norm": v["conv_norm"],
                              "prompt": v.get("prompt", -1)} for k, v in cases.items()}
    for case, cfg in cases.items():
        encoder(fx, case, cfg, mel, pre, blocks, prompt)
    fx.write("parakeet_encoder.json")


if __name__ == "__main__":
    torch.set_default_dtype(torch.float64)
    main()

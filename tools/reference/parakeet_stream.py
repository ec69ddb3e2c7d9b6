"""Reference of consecutive cache-aware chunks of the parakeet encoder.

Reads the weights and features of the "chunked" case from parakeet_encoder.json (run
parakeet_encoder.py first) and encodes the stream the way a cache-aware stream does,
written from its description rather than from the graph: each chunk of mel frames (with
the pre-encode context in front) goes through the causal subsampling, the leading
pre-encoded frames are dropped, and every layer attends over its cached earlier inputs
plus the chunk (relative positions embedded per distance, limits as an explicit mask,
cache rows never filled hidden) and continues its causal depthwise convolution from the
cached frames. The caches after each chunk are written out too: the attention inputs
("channel"), the convolution's left context ("time") and the projected keys and values.
Run with /usr/bin/python3; writes tests/fixtures/blocks/parakeet_stream.json.
"""
import json
import math
import os

import numpy as np
import torch
import torch.nn.functional as F

from blocks_common import OUT_DIR, Fixture
from blocks_conformer import pre_encode
from parakeet_encoder import D, H, HD, K, LAYERS, feed_forward, lin, ln, rel_pos

SUB = 8
LEFT, RIGHT = 4, 1          # the "chunked" case's attention context, encoder frames
T_CACHE = LEFT              # cache frames per layer
K1 = K - 1                  # the causal convolution's left context
PRE_CACHE = SUB + 1         # mel frames of pre-encode context before a later chunk
DROP = (PRE_CACHE - 1) // SUB + 1


def load():
    with open(os.path.join(OUT_DIR, "parakeet_encoder.json")) as f:
        j = json.load(f)

    def arr(name):
        e = j["tensors"][name]
        return torch.tensor(np.asarray(e["data"], dtype=np.float64).reshape(list(reversed(e["ne"]))))

    return j, arr


def block(arr, n):
    pre = "enc.blocks.%d." % n
    W = {}
    names = ["norm_ff1", "norm_ff2", "norm_attn", "norm_conv", "norm_out", "conv.bn"]
    for nm in names:
        W[nm + ".weight"] = arr(pre + nm + ".weight")
        W[nm + ".bias"] = arr(pre + nm + ".bias")
    for ff in ("ff1", "ff2"):
        for part in ("linear1", "linear2"):
            W["%s.%s.weight" % (ff, part)] = arr(pre + "%s.%s.weight" % (ff, part))
            W["%s.%s.bias" % (ff, part)] = arr(pre + "%s.%s.bias" % (ff, part))
    for nm in ("linear_q", "linear_k", "linear_v", "linear_out"):
        W[nm + ".weight"] = arr(pre + "attn." + nm + ".weight")
        W[nm + ".bias"] = arr(pre + "attn." + nm + ".bias")
    W["linear_pos.weight"] = arr(pre + "attn.linear_pos.weight")
    W["pos_bias_u"] = arr(pre + "attn.pos_bias_u")
    W["pos_bias_v"] = arr(pre + "attn.pos_bias_v")
    for nm in ("pointwise1", "depthwise", "pointwise2"):
        W["conv.%s.weight" % nm] = arr(pre + "conv.%s.weight" % nm)
        W["conv.%s.bias" % nm] = arr(pre + "conv.%s.bias" % nm)
    return W


def allowed(c, fill):
    """(c, T_CACHE + c): query r (key position T_CACHE + r) may attend key k."""
    chunk = RIGHT + 1
    left_chunks = LEFT // chunk
    first = T_CACHE - fill
    out = torch.zeros(c, T_CACHE + c, dtype=torch.bool)
    for r in range(c):
        a = (T_CACHE + r) // chunk
        for k in range(T_CACHE + c):
            out[r, k] = first <= k and max(a - left_chunks, 0) * chunk <= k < (a + 1) * chunk
    return out


def stream_layer(x, W, cache, fill):
    """x (c, D); cache holds the layer's channel (T_CACHE, D), time (D, K1), k and v."""
    c = x.shape[0]
    x = feed_forward(x, W, "ff1")
    a = ln(x, W["norm_attn.weight"], W["norm_attn.bias"])
    kv = torch.cat([cache["channel"], a])
    k_new = lin(a, W["linear_k.weight"], W["linear_k.bias"])
    v_new = lin(a, W["linear_v.weight"], W["linear_v.bias"])
    keys = torch.cat([cache["k"], k_new])
    values = torch.cat([cache["v"], v_new])
    tk = kv.shape[0]
    q = lin(a, W["linear_q.weight"], W["linear_q.bias"]).view(c, H, HD)
    qu, qv = q + W["pos_bias_u"], q + W["pos_bias_v"]
    i = torch.arange(c)
    j = torch.arange(tk)
    dist = ((T_CACHE + i)[:, None] - j[None, :]).reshape(-1)
    p = lin(rel_pos(dist), W["linear_pos.weight"]).view(c, tk, H, HD)
    ac = torch.einsum("ihd,jhd->hij", qu, keys.view(tk, H, HD))
    bd = torch.einsum("ihd,ijhd->hij", qv, p)
    scores = ((ac + bd) / math.sqrt(HD)).masked_fill(~allowed(c, fill)[None], -math.inf)
    att = torch.einsum("hij,jhd->ihd", torch.softmax(scores, dim=-1), values.view(tk, H, HD)).reshape(c, D)
    x = x + lin(att, W["linear_out.weight"], W["linear_out.bias"])

    y = ln(x, W["norm_conv.weight"], W["norm_conv.bias"]).T[None]
    y = F.glu(F.conv1d(y, W["conv.pointwise1.weight"], W["conv.pointwise1.bias"]), dim=1)[0]  # (D, c)
    y = torch.cat([cache["time"], y], dim=1)
    new_time = y[:, -K1:]
    y = F.conv1d(y[None], W["conv.depthwise.weight"], W["conv.depthwise.bias"], groups=D)  # no padding
    y = ln(y[0].T, W["conv.bn.weight"], W["conv.bn.bias"]).T[None]  # layer-norm convolution
    y = F.conv1d(F.silu(y), W["conv.pointwise2.weight"], W["conv.pointwise2.bias"])[0].T
    x = x + y
    x = feed_forward(x, W, "ff2")
    out = ln(x, W["norm_out.weight"], W["norm_out.bias"])
    return out, {"channel": kv[-T_CACHE:], "time": new_time, "k": keys[-T_CACHE:], "v": values[-T_CACHE:]}


def main():
    j, arr = load()
    pre_w = {"conv0_w": arr("enc.pre_encode.conv.0.weight"), "conv0_b": arr("enc.pre_encode.conv.0.bias"),
             "dw1_w": arr("enc.pre_encode.conv.2.weight"), "dw1_b": arr("enc.pre_encode.conv.2.bias"),
             "pw1_w": arr("enc.pre_encode.conv.3.weight"), "pw1_b": arr("enc.pre_encode.conv.3.bias"),
             "dw2_w": arr("enc.pre_encode.conv.5.weight"), "dw2_b": arr("enc.pre_encode.conv.5.bias"),
             "pw2_w": arr("enc.pre_encode.conv.6.weight"), "pw2_b": arr("enc.pre_encode.conv.6.bias"),
             "out_b": arr("enc.pre_encode.out.bias")}
    out_w = arr("enc.pre_encode.out.weight.causal")
    blocks = [block(arr, n) for n in range(LAYERS)]
    mel = arr("mel")  # (1, 1, M, T)

    fx = Fixture(0)
    first_new = SUB + SUB * RIGHT
    later_new = SUB * (1 + RIGHT)
    # The third chunk has the second's shape, so the engine's positional memo serves it.
    chunks = [(0, first_new, first_new, 0), (first_new, later_new + PRE_CACHE, later_new, DROP),
              (first_new + later_new, later_new + PRE_CACHE, later_new, DROP)]
    fx.params = {"t_cache": T_CACHE, "k1": K1, "chunks": [list(c[1:]) for c in chunks]}
    caches = [{"channel": torch.zeros(T_CACHE, D), "time": torch.zeros(D, K1), "k": torch.zeros(T_CACHE, D),
               "v": torch.zeros(T_CACHE, D)} for _ in range(LAYERS)]
    fill = 0
    for n, (consumed, fed, new, drop) in enumerate(chunks):
        first = consumed - (fed - new)
        cols = mel[..., max(first, 0):consumed + new]
        if first < 0:
            cols = torch.cat([torch.zeros(*mel.shape[:3], -first), cols], dim=3)
        x = pre_encode(cols, [fed], pre_w, True, out_w)[0] * math.sqrt(D)
        x = x[drop:]
        for layer_index, W in enumerate(blocks):
            x, caches[layer_index] = stream_layer(x, W, caches[layer_index], fill)
        fill = min(fill + x.shape[0], T_CACHE)
        tag = "chunk%d/" % n
        fx.out(tag + "mel", cols[0, 0])
        fx.out(tag + "enc_out", x)
        for layer_index, cache in enumerate(caches):
            for name, t in cache.items():
                fx.out(tag + "cache_%s.%d" % (name, layer_index), t)
    fx.write("parakeet_stream.json")


if __name__ == "__main__":
    torch.set_default_dtype(torch.float64)
    main()

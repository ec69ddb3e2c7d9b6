"""Reference outputs of a tiny sensevoice encoder, written from its description: four
prefix rows (language, two event/emotion rows, text normalisation) gathered from the
embedding table before the given LFR frames, scaling by sqrt(d_model) plus a sinusoidal
table (positions from 1, sines then cosines), the width-changing SAN-M layer, the main
residual stack, a layer norm, the second stack, a layer norm and the CTC head with
log-softmax; then greedy CTC over every row, prefix rows included.
Run with /usr/bin/python3; writes tests/fixtures/sensevoice/reference.json.
"""
import json
import math
import os

import numpy as np
import torch
import torch.nn.functional as F

from blocks_common import ROOT, Fixture

IN, D, H, FF, K, N_BLOCKS, TP_BLOCKS, VOCAB, T_LFR = 16, 8, 2, 16, 3, 2, 1, 10, 12
PREFIX = {"lid": 0, "event_emo": [1, 2], "textnorm": 15}  # automatic language, without itn
EPS = 1e-12


def ln(x, w, b):
    return F.layer_norm(x, (x.shape[-1],), w, b, EPS)


def positions(dim, n):
    half = dim // 2
    inv = torch.exp(-math.log(10000.0) * torch.arange(half) / (half - 1))
    a = torch.arange(1, n + 1)[:, None] * inv[None, :]
    return torch.cat([torch.sin(a), torch.cos(a)], dim=1)


def sanm_layer(x, W, residual):
    t = x.shape[0]
    a = ln(x, W["norm_attn.weight"], W["norm_attn.bias"])
    qkv = a @ W["attn.qkv.weight"].T + W["attn.qkv.bias"]
    q, k, v = qkv[:, :D], qkv[:, D:2 * D], qkv[:, 2 * D:]
    pad = (K - 1) // 2
    mem = v.clone()
    for i in range(t):
        for j in range(K):
            s = i + j - pad
            if 0 <= s < t:
                mem[i] += W["attn.fsmn.weight"][:, 0, j] * v[s]
    hd = D // H
    qh, kh, vh = (m.view(t, H, hd) for m in (q, k, v))
    scores = torch.einsum("ihd,jhd->hij", qh, kh) / math.sqrt(hd)
    att = torch.einsum("hij,jhd->ihd", torch.softmax(scores, -1), vh).reshape(t, D)
    y = att @ W["attn.out.weight"].T + W["attn.out.bias"] + mem
    if residual:
        y = x + y
    f = ln(y, W["norm_ffn.weight"], W["norm_ffn.bias"])
    return y + F.relu(f @ W["ffn.fc1.weight"].T + W["ffn.fc1.bias"]) @ W["ffn.fc2.weight"].T + W["ffn.fc2.bias"]


def block_weights(fx, prefix, width):
    W = {}

    def norm(name, n):
        w = 1 + fx.rand(prefix + name + ".weight", (n,), 0.1)
        fx.put(prefix + name + ".weight", w.numpy())
        W[name + ".weight"] = w
        W[name + ".bias"] = fx.rand(prefix + name + ".bias", (n,), 0.1)

    def lin(name, o, i):
        W[name + ".weight"] = fx.rand(prefix + name + ".weight", (o, i), 1 / math.sqrt(i))
        W[name + ".bias"] = fx.rand(prefix + name + ".bias", (o,), 0.1)

    norm("norm_attn", width)
    lin("attn.qkv", 3 * D, width)
    lin("attn.out", D, D)
    W["attn.fsmn.weight"] = fx.rand(prefix + "attn.fsmn.weight", (D, 1, K), 0.3)
    norm("norm_ffn", D)
    lin("ffn.fc1", FF, D)
    lin("ffn.fc2", D, FF)
    return W


def main():
    torch.set_default_dtype(torch.float64)
    fx = Fixture(6121)
    embed = fx.rand("enc.embed.weight", (16, IN), 1.0)
    first = block_weights(fx, "enc.encoders0.0.", IN)
    blocks = [block_weights(fx, "enc.encoders.%d." % i, D) for i in range(N_BLOCKS - 1)]
    after_w = 1 + fx.rand("enc.after_norm.weight", (D,), 0.1)
    fx.put("enc.after_norm.weight", after_w.numpy())
    after_b = fx.rand("enc.after_norm.bias", (D,), 0.1)
    tp = [block_weights(fx, "enc.tp_encoders.%d." % i, D) for i in range(TP_BLOCKS)]
    tp_w = 1 + fx.rand("enc.tp_norm.weight", (D,), 0.1)
    fx.put("enc.tp_norm.weight", tp_w.numpy())
    tp_b = fx.rand("enc.tp_norm.bias", (D,), 0.1)
    head_w = fx.rand("ctc.head.weight", (VOCAB, D), 1.0)
    head_b = fx.rand("ctc.head.bias", (VOCAB,), 0.1)
    feats = fx.rand("frontend.fbank.lfr.cmvn.out", (T_LFR, IN), 1.0)

    rows = [PREFIX["lid"], *PREFIX["event_emo"], PREFIX["textnorm"]]
    x = torch.cat([embed[rows], feats], dim=0)
    x = x * math.sqrt(D) + positions(IN, x.shape[0])
    x = sanm_layer(x, first, False)
    for W in blocks:
        x = sanm_layer(x, W, True)
    x = ln(x, after_w, after_b)
    for W in tp:
        x = sanm_layer(x, W, True)
    x = ln(x, tp_w, tp_b)
    log_probs = torch.log_softmax(x @ head_w.T + head_b, dim=-1)
    fx.out("ctc.log_probs", log_probs)

    ids, prev = [], 0
    for c in log_probs.argmax(-1).tolist():
        if c != prev and c != 0:
            ids.append(c)
        prev = c
    fx.params = {"d_input": IN, "d_model": D, "heads": H, "d_ff": FF, "kernel": K, "n_blocks": N_BLOCKS,
                 "tp_blocks": TP_BLOCKS, "vocab": VOCAB, "t_lfr": T_LFR, "prefix": PREFIX, "ids": ids}
    path = os.path.join(ROOT, "tests", "fixtures", "sensevoice", "reference.json")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        json.dump({"params": fx.params, "tensors": fx.tensors}, f, separators=(",", ":"))
    print("wrote", path, "ids", ids, "argmax", log_probs.argmax(-1).tolist())


if __name__ == "__main__":
    main()

"""Reference outputs of a tiny medasr encoder, written from its description: dense
projection and two stride-2 time convolutions without padding, conformer layers (a
feed-forward pair with weighted residuals, rotary self-attention rotating the two halves
of each head, a convolution module whose batch norm is folded from its raw statistics
with epsilon 1e-5, a closing norm), a final norm and the CTC head; then greedy CTC that
drops blanks and the marker ids 1, 2 and 3. Layer norms carry a weight and no bias.
Run with /usr/bin/python3; writes tests/fixtures/medasr/reference.json.
"""
import json
import math
import os

import torch
import torch.nn.functional as F

from blocks_common import ROOT, Fixture

MELS, HID, HEADS, FF, K, LAYERS, SUB_K, SUB_CH, VOCAB, T = 8, 8, 2, 16, 3, 2, 3, 4, 10, 45
EPS, THETA = 1e-6, 10000.0
FF_W0, FF_W1, CONV_W0, CONV_W1 = 1.0, 0.5, 1.0, 0.7  # the tiny file's residual weights
BLANK = 0


def ln(x, w):
    return F.layer_norm(x, (x.shape[-1],), w, None, EPS)


def rope(x):  # x: (T, heads, d), positions 0 … T-1
    t, _, d = x.shape
    half = d // 2
    inv = THETA ** (-torch.arange(half) * 2.0 / d)
    a = torch.arange(t)[:, None] * inv[None, :]
    cos, sin = torch.cos(a)[:, None, :], torch.sin(a)[:, None, :]
    x1, x2 = x[..., :half], x[..., half:]
    return torch.cat([x1 * cos - x2 * sin, x1 * sin + x2 * cos], dim=-1)


def feed_forward(x, W, n):
    f = F.silu(ln(x, W["norm_%s" % n]) @ W["%s_up" % n].T) @ W["%s_down" % n].T
    return FF_W0 * x + FF_W1 * f


def attention(x, W):
    t = x.shape[0]
    d = HID // HEADS
    h = ln(x, W["norm_attn"])
    q, k, v = ((h @ W[n].T).view(t, HEADS, d) for n in ("attn_q", "attn_k", "attn_v"))
    q, k = rope(q), rope(k)
    scores = torch.einsum("ihd,jhd->hij", q, k) / math.sqrt(d)
    o = torch.einsum("hij,jhd->ihd", torch.softmax(scores, -1), v).reshape(t, HID)
    return x + o @ W["attn_o"].T


def conv_module(x, W):
    h = ln(x, W["norm_conv"])
    g = h @ W["conv_pointwise1"][:, :, 0].T
    g = g[:, :HID] * torch.sigmoid(g[:, HID:])
    c = F.conv1d(g.T[None], W["conv_depthwise"], padding=(K - 1) // 2, groups=HID)[0].T
    scale = W["conv_bn.weight"] / torch.sqrt(W["conv_bn.running_var"] + 1e-5)
    c = c * scale + (W["conv_bn.bias"] - W["conv_bn.running_mean"] * scale)
    c = F.silu(c) @ W["conv_pointwise2"][:, :, 0].T
    return CONV_W0 * x + CONV_W1 * c


def build(seed):
    fx = Fixture(seed)

    def norm_w(name, n):
        w = 1 + fx.rand(name, (n,), 0.1)
        fx.put(name, w.numpy())
        return w

    p = "enc.subsampling."
    dense0_w = fx.rand(p + "dense_0.weight", (HID, MELS), 1 / math.sqrt(MELS))
    dense0_b = fx.rand(p + "dense_0.bias", (HID,), 0.1)
    conv0_w = fx.rand(p + "conv_0.weight", (HID, HID, SUB_K), 1 / math.sqrt(SUB_K * HID))
    conv0_b = fx.rand(p + "conv_0.bias", (HID,), 0.1)
    conv1_w = fx.rand(p + "conv_1.weight", (SUB_CH, HID, SUB_K), 1 / math.sqrt(SUB_K * HID))
    conv1_b = fx.rand(p + "conv_1.bias", (SUB_CH,), 0.1)
    dense1_w = fx.rand(p + "dense_1.weight", (HID, SUB_CH), 1 / math.sqrt(SUB_CH))
    dense1_b = fx.rand(p + "dense_1.bias", (HID,), 0.1)
    layers = []
    for l in range(LAYERS):
        b = "enc.blocks.%d." % l
        W = {}
        for n in ("norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_post"):
            W[n] = norm_w(b + n + ".weight", HID)
        for n in ("ff1", "ff2"):
            W[n + "_up"] = fx.rand(b + n + "_up.weight", (FF, HID), 1 / math.sqrt(HID))
            W[n + "_down"] = fx.rand(b + n + "_down.weight", (HID, FF), 1 / math.sqrt(FF))
        for n in ("attn_q", "attn_k", "attn_v", "attn_o"):
            W[n] = fx.rand(b + n + ".weight", (HID, HID), 1 / math.sqrt(HID))
        W["conv_pointwise1"] = fx.rand(b + "conv_pointwise1.weight", (2 * HID, HID, 1), 1 / math.sqrt(HID))
        W["conv_depthwise"] = fx.rand(b + "conv_depthwise.weight", (HID, 1, K), 0.5)
        W["conv_pointwise2"] = fx.rand(b + "conv_pointwise2.weight", (HID, HID, 1), 1 / math.sqrt(HID))
        W["conv_bn.weight"] = norm_w(b + "conv_bn.weight", HID)
        W["conv_bn.bias"] = fx.rand(b + "conv_bn.bias", (HID,), 0.1)
        W["conv_bn.running_mean"] = fx.rand(b + "conv_bn.running_mean", (HID,), 0.1)
        var = 0.6 + fx.rand(b + "conv_bn.running_var", (HID,), 0.1).abs()
        fx.put(b + "conv_bn.running_var", var.numpy())
        W["conv_bn.running_var"] = var
        layers.append(W)
    out_norm = norm_w("enc.out_norm.weight", HID)
    head_w = fx.rand("ctc.proj.weight", (VOCAB, HID, 1), 3.0)
    head_b = fx.rand("ctc.proj.bias", (VOCAB,), 0.1)
    mel = fx.rand("mel.in", (T, MELS), 1.0)

    x = F.relu(mel @ dense0_w.T + dense0_b)
    x = F.relu(F.conv1d(x.T[None], conv0_w, conv0_b, stride=2))
    x = F.relu(F.conv1d(x, conv1_w, conv1_b, stride=2))[0].T
    x = x @ dense1_w.T + dense1_b
    for W in layers:
        x = feed_forward(x, W, "ff1")
        x = attention(x, W)
        x = conv_module(x, W)
        x = feed_forward(x, W, "ff2")
        x = ln(x, W["norm_post"])
    logits = ln(x, out_norm) @ head_w[:, :, 0].T + head_b  # (T_enc, vocab)
    fx.out("enc.ctc_logits", logits.T)  # time-major in ggml order: (T_enc, vocab)
    return fx, logits


def main():
    torch.set_default_dtype(torch.float64)
    # The first seed whose greedy path has blanks, repeats to merge and three classes,
    # each frame won by more than 0.05.
    seed = 6141
    while True:
        fx, logits = build(seed)
        classes = logits.argmax(-1).tolist()
        s = logits.sort(-1).values
        merged = any(a == b != BLANK for a, b in zip(classes, classes[1:]))
        if (BLANK in classes and merged and len(set(classes)) >= 3
                and float((s[:, -1] - s[:, -2]).min()) > 0.05):
            break
        seed += 1

    ids, frames, prev = [], [], -1
    for t, c in enumerate(classes):
        if c == BLANK:
            prev = -1
            continue
        if c != prev and not 1 <= c <= 3:
            ids.append(c)
            frames.append(t)
        prev = c
    fx.params = {"seed": seed, "mels": MELS, "hidden": HID, "heads": HEADS, "ff": FF, "kernel": K, "layers": LAYERS,
                 "sub_kernel": SUB_K, "sub_channels": SUB_CH, "vocab": VOCAB, "frames": T,
                 "t_enc": logits.shape[0], "ids": ids, "id_frames": frames}
    path = os.path.join(ROOT, "tests", "fixtures", "medasr", "reference.json")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        json.dump({"params": fx.params, "tensors": fx.tensors}, f, separators=(",", ":"))
    print("wrote", path, "argmax", classes, "ids", ids, "min margin", float((s[:, -1] - s[:, -2]).min()))


if __name__ == "__main__":
    main()

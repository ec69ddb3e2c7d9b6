"""Reference outputs of a tiny cohere_asr encoder-decoder, written from its description.

Encoder: the 8x convolutional stem (blocks_conformer.pre_encode), conformer layers with
relative-position self-attention embedded per distance (sin/cos of query frame minus key
frame), the query bias kept as a bias and the batch norm run on its raw statistics (the
engine folds both at load), then the projection into the decoder's width. Decoder: token
rows plus position rows, a layer norm, pre-norm layers of causal self-attention,
cross-attention over the projected encoder output and a ReLU feed-forward, a final norm
and a head tied to the token table plus its own bias. Greedy decoding recomputes the whole
prefix at every step (no cache).

The input is the 128-band log-mel of frontend_reference.py's 1 s signal (seed 2, zero
padding, per-band normalisation), read from tests/fixtures/frontend/, so no audio is
stored. Point-wise convolution weights are rounded to half precision, as the test writes
them. The seed is the first from 1 whose greedy text ends with the end token inside the
budget, uses at least three different tokens, and wins every step by more than 0.05.

Run with /usr/bin/python3; writes tests/fixtures/cohere/reference.json.
"""
import json
import math
import os
import struct

import numpy as np
import torch
import torch.nn.functional as F

import parakeet_encoder as pe_block
from blocks_conformer import pre_encode

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
MEL = os.path.join(ROOT, "tests", "fixtures", "frontend", "mel_constant_per_feature_512.bin")
OUT = os.path.join(ROOT, "tests", "fixtures", "cohere", "reference.json")

M, C, D, EH, FF, K, ENC_LAYERS = 128, 2, 16, 2, 32, 5, 2
H, DH, INNER, DEC_LAYERS, L = 24, 3, 48, 2, 24
EPS = 1e-5
PIECES = ["<unk>", "<|endoftext|>", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", "<|en|>",
          "<|de|>", "<|pnc|>", "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>", "\u2581", "\u2581the", "\u2581quick",
          "\u2581brown", "\u2581fox", "\u2581jumps", "\u2581over", "\u2581lazy", "\u2581dog", "\u2581and", "\u2581a",
          "s", "ed", "ing", "\u2581cat", "\u2581sat", "\u2581on", "\u2581mat", "\u2581hello", "\u2581world",
          "\u2581again"]
EOS = 1
PROMPT = [11, 2, 3, 4, 5, 5, 7, 8, 9, 10]
BUDGET = min(L - len(PROMPT), 512)


class Weights:
    """Seeded float32 weights under the model file's names; numpy shape = reversed ne."""

    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)
        self.store = {}

    def put(self, name, a):
        self.store[name] = np.asarray(a, dtype=np.float32)
        return torch.from_numpy(self.store[name].astype(np.float64))

    def rand(self, name, shape, scale=0.3, offset=0.0, half=False):
        a = (offset + self.rng.standard_normal(shape) * scale).astype(np.float32)
        if half:
            a = a.astype(np.float16).astype(np.float32)
        return self.put(name, a)


def ln(x, w, b):
    return F.layer_norm(x, (x.shape[-1],), w, b, EPS)


def lin(x, w, b=None):
    y = x @ w.T
    return y if b is None else y + b


def read_mel():
    with open(MEL, "rb") as f:
        rows, cols = struct.unpack("<ii", f.read(8))
        values = np.frombuffer(f.read(), dtype="<f4").reshape(rows, cols)
    return torch.from_numpy(values.astype(np.float64))  # (M, frames)


def rel_pos(dist):
    return pe_block.rel_pos_of(dist, D)


def enc_attention(x, W, p):
    t, hd = x.shape[0], D // EH
    q = lin(x, W[p + "attn.linear_q.weight"], W[p + "attn.linear_q.bias"]).view(t, EH, hd)
    k = lin(x, W[p + "attn.linear_k.weight"], W[p + "attn.linear_k.bias"]).view(t, EH, hd)
    v = lin(x, W[p + "attn.linear_v.weight"], W[p + "attn.linear_v.bias"]).view(t, EH, hd)
    qu = q + W[p + "attn.pos_bias_u"]
    qv = q + W[p + "attn.pos_bias_v"]
    i = torch.arange(t)
    pos = lin(rel_pos((i[:, None] - i[None, :]).reshape(-1)), W[p + "attn.linear_pos.weight"]).view(t, t, EH, hd)
    scores = (torch.einsum("ihd,jhd->hij", qu, k) + torch.einsum("ihd,ijhd->hij", qv, pos)) / math.sqrt(hd)
    out = torch.einsum("hij,jhd->ihd", torch.softmax(scores, dim=-1), v).reshape(t, D)
    return lin(out, W[p + "attn.linear_out.weight"], W[p + "attn.linear_out.bias"])


def conv_module(x, W, p):
    y = x.T[None]
    y = F.glu(F.conv1d(y, W[p + "conv.pointwise1.weight"], W[p + "conv.pointwise1.bias"]), dim=1)
    y = F.conv1d(y, W[p + "conv.depthwise.weight"], W[p + "conv.depthwise.bias"], padding=(K - 1) // 2, groups=D)
    y = F.batch_norm(y, W[p + "conv.bn.running_mean"], W[p + "conv.bn.running_var"], W[p + "conv.bn.weight"],
                     W[p + "conv.bn.bias"], training=False, eps=EPS)
    y = F.conv1d(F.silu(y), W[p + "conv.pointwise2.weight"], W[p + "conv.pointwise2.bias"])
    return y[0].T


def half_ff(x, W, p, n):
    h = ln(x, W[p + "norm_%s.weight" % n], W[p + "norm_%s.bias" % n])
    h = lin(F.silu(lin(h, W[p + n + ".linear1.weight"], W[p + n + ".linear1.bias"])),
            W[p + n + ".linear2.weight"], W[p + n + ".linear2.bias"])
    return x + 0.5 * h


def encoder(mel, W):
    S = {"conv0_w": "conv.0.weight", "conv0_b": "conv.0.bias", "dw1_w": "conv.2.weight", "dw1_b": "conv.2.bias",
         "pw1_w": "conv.3.weight", "pw1_b": "conv.3.bias", "dw2_w": "conv.5.weight", "dw2_b": "conv.5.bias",
         "pw2_w": "conv.6.weight", "pw2_b": "conv.6.bias", "out_b": "out.bias"}
    stem = {k: W["enc.pre_encode." + v] for k, v in S.items()}
    x = pre_encode(mel[None, None], [mel.shape[1]], stem, False, W["enc.pre_encode.out.weight"])[0]
    for n in range(ENC_LAYERS):
        p = "enc.blocks.%d." % n
        x = half_ff(x, W, p, "ff1")
        x = x + enc_attention(ln(x, W[p + "norm_attn.weight"], W[p + "norm_attn.bias"]), W, p)
        x = x + conv_module(ln(x, W[p + "norm_conv.weight"], W[p + "norm_conv.bias"]), W, p)
        x = half_ff(x, W, p, "ff2")
        x = ln(x, W[p + "norm_out.weight"], W[p + "norm_out.bias"])
    return lin(x, W["enc_dec_proj.weight"], W["enc_dec_proj.bias"])


def attention(q, k, v, mask=None):
    tq, tk, hd = q.shape[0], k.shape[0], H // DH
    qh = q.reshape(tq, DH, hd).transpose(0, 1)
    kh = k.reshape(tk, DH, hd).transpose(0, 1)
    vh = v.reshape(tk, DH, hd).transpose(0, 1)
    s = qh @ kh.transpose(1, 2) / math.sqrt(hd)
    if mask is not None:
        s = s + mask
    return (torch.softmax(s, dim=-1) @ vh).transpose(0, 1).reshape(tq, H)


def decoder(ids, enc, W):
    """Raw logits of every row for the token ids at positions 0..n-1."""
    n = len(ids)
    x = W["dec.embed.token.weight"][ids] + W["dec.embed.pos_enc"][:n]
    x = ln(x, W["dec.embed.norm.weight"], W["dec.embed.norm.bias"])
    causal = torch.triu(torch.full((n, n), -math.inf, dtype=torch.float64), diagonal=1)
    for l in range(DEC_LAYERS):
        p = "dec.blocks.%d." % l
        a = p + "self_attn."
        y = ln(x, W[p + "norm_self.weight"], W[p + "norm_self.bias"])
        o = attention(lin(y, W[a + "q.weight"], W[a + "q.bias"]), lin(y, W[a + "k.weight"], W[a + "k.bias"]),
                      lin(y, W[a + "v.weight"], W[a + "v.bias"]), causal)
        x = x + lin(o, W[a + "out.weight"], W[a + "out.bias"])
        a = p + "cross_attn."
        y = ln(x, W[p + "norm_cross.weight"], W[p + "norm_cross.bias"])
        o = attention(lin(y, W[a + "q.weight"], W[a + "q.bias"]), lin(enc, W[a + "k.weight"], W[a + "k.bias"]),
                      lin(enc, W[a + "v.weight"], W[a + "v.bias"]))
        x = x + lin(o, W[a + "out.weight"], W[a + "out.bias"])
        y = ln(x, W[p + "norm_ff.weight"], W[p + "norm_ff.bias"])
        y = F.relu(lin(y, W[p + "ff.dense_in.weight"], W[p + "ff.dense_in.bias"]))
        x = x + lin(y, W[p + "ff.dense_out.weight"], W[p + "ff.dense_out.bias"])
    x = ln(x, W["dec.final_norm.weight"], W["dec.final_norm.bias"])
    return x @ W["dec.embed.token.weight"].T + W["head.bias"]


def make_weights(seed):
    w = Weights(seed)
    r = w.rand
    W = {}

    def put(name, *args, **kw):
        W[name] = r(name, *args, **kw)

    def norm(name, n):
        put(name + ".weight", (n,), 0.1, 1.0)
        put(name + ".bias", (n,), 0.1)

    def linear(name, n_in, n_out, scale=None):
        put(name + ".weight", (n_out, n_in), scale if scale is not None else 1.0 / math.sqrt(n_in))
        put(name + ".bias", (n_out,), 0.1)

    for name, shape in (("conv.0", (C, 1, 3, 3)), ("conv.2", (C, 1, 3, 3)), ("conv.3", (C, C, 1, 1)),
                        ("conv.5", (C, 1, 3, 3)), ("conv.6", (C, C, 1, 1))):
        put("enc.pre_encode." + name + ".weight", shape, 0.5)
        put("enc.pre_encode." + name + ".bias", (C,), 0.1)
    linear("enc.pre_encode.out", C * (M // 8), D)
    for n in range(ENC_LAYERS):
        p = "enc.blocks.%d." % n
        norm(p + "norm_ff1", D)
        linear(p + "ff1.linear1", D, FF)
        linear(p + "ff1.linear2", FF, D)
        norm(p + "norm_attn", D)
        for a in ("q", "k", "v", "out"):
            linear(p + "attn.linear_" + a, D, D)
        put(p + "attn.linear_pos.weight", (D, D), 1.0 / math.sqrt(D))
        put(p + "attn.pos_bias_u", (EH, D // EH), 0.2)
        put(p + "attn.pos_bias_v", (EH, D // EH), 0.2)
        norm(p + "norm_conv", D)
        put(p + "conv.pointwise1.weight", (2 * D, D, 1), 0.3, half=True)
        put(p + "conv.pointwise1.bias", (2 * D,), 0.1)
        put(p + "conv.depthwise.weight", (D, 1, K), 0.3)
        put(p + "conv.depthwise.bias", (D,), 0.1)
        put(p + "conv.pointwise2.weight", (D, D, 1), 0.3, half=True)
        put(p + "conv.pointwise2.bias", (D,), 0.1)
        norm(p + "conv.bn", D)
        put(p + "conv.bn.running_mean", (D,), 0.3)
        var = np.abs(w.rng.standard_normal(D) * 0.5).astype(np.float32) + 0.3
        W[p + "conv.bn.running_var"] = w.put(p + "conv.bn.running_var", var)
        norm(p + "norm_ff2", D)
        linear(p + "ff2.linear1", D, FF)
        linear(p + "ff2.linear2", FF, D)
        norm(p + "norm_out", D)
    linear("enc_dec_proj", D, H)
    put("dec.embed.token.weight", (len(PIECES), H), 0.5)
    put("dec.embed.pos_enc", (L, H), 2.0)
    norm("dec.embed.norm", H)
    for n in range(DEC_LAYERS):
        p = "dec.blocks.%d." % n
        norm(p + "norm_self", H)
        for a in ("q", "k", "v", "out"):
            linear(p + "self_attn." + a, H, H)
        norm(p + "norm_cross", H)
        for a in ("q", "k", "v", "out"):
            linear(p + "cross_attn." + a, H, H)
        norm(p + "norm_ff", H)
        linear(p + "ff.dense_in", H, INNER)
        linear(p + "ff.dense_out", INNER, H)
    norm("dec.final_norm", H)
    put("head.bias", (len(PIECES),), 0.5)
    # A little more weight on the end token, so that some seeds end inside the budget.
    w.store["head.bias"][EOS] += 1.0
    W["head.bias"] = w.put("head.bias", w.store["head.bias"])
    return w, W


def greedy(enc, W):
    """Tokens (end token excluded), whether the end token was reached, the smallest winning margin."""
    ids, tokens, margin = list(PROMPT), [], math.inf
    for i in range(1, BUDGET + 1):
        row = decoder(ids, enc, W)[-1]
        top = torch.topk(row, 2).values
        margin = min(margin, float(top[0] - top[1]))
        t = int(torch.argmax(row))
        if t == EOS:
            return tokens, True, margin
        tokens.append(t)
        ids.append(t)
    return tokens, False, margin


def as_list(a):
    """float32 values with the nine significant digits that round-trip them."""
    return [float("%.9g" % v) for v in np.asarray(a, dtype=np.float32).reshape(-1)]


def main():
    torch.set_default_dtype(torch.float64)
    mel = read_mel()
    for seed in range(1, 500):
        w, W = make_weights(seed)
        enc = encoder(mel, W)
        tokens, ended, margin = greedy(enc, W)
        if ended and len(set(tokens)) >= 3 and margin > 0.05:
            break
    else:
        raise SystemExit("no seed gives a usable greedy text")
    logits = decoder(PROMPT, enc, W)
    text = "".join(PIECES[t] for t in tokens).replace("\u2581", " ")
    text = text[1:] if text.startswith(" ") else text
    out = {
        "params": {"seed": seed, "mels": M, "channels": C, "d": D, "enc_heads": EH, "ff": FF, "kernel": K,
                   "enc_layers": ENC_LAYERS, "hidden": H, "dec_heads": DH, "inner": INNER, "dec_layers": DEC_LAYERS,
                   "max_seq_len": L, "pieces": PIECES, "eos": EOS, "prompt": PROMPT, "margin": margin},
        "tensors": {name: {"ne": list(reversed(a.shape)), "data": as_list(a)}
                    for name, a in w.store.items()},
        "encoder_out": {"ne": [H, enc.shape[0]], "data": as_list(enc.numpy())},
        "prompt_logits": {"ne": [len(PIECES), len(PROMPT)], "data": as_list(logits.numpy())},
        "tokens": tokens,
        "text": text,
    }
    os.makedirs(os.path.dirname(OUT), exist_ok=True)
    with open(OUT, "w") as f:
        json.dump(out, f, separators=(",", ":"))
    print("wrote", OUT, "seed", seed, "tokens", tokens, repr(text), "margin %.3f" % margin)


if __name__ == "__main__":
    main()

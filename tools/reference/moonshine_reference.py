"""Reference outputs of a tiny moonshine encoder-decoder, written from its description:
a convolution stem over raw samples (kernel/stride convolutions, tanh, one-group group
norm with affine, two more convolutions with bias and erf GELU), rotary Transformer
encoder layers (layer norms without bias, partial rotary positions on adjacent element
pairs, erf-GELU feed-forward), and a decoder with causal rotary self-attention,
cross-attention over the encoder output without positions, a SwiGLU feed-forward whose
first half is the value and second half the gate, and a head tied to the token table.

Greedy decoding recomputes the whole prefix every step (no cache), so it checks the
engine's cached and stepped decoders independently. The seed is chosen so that every
greedy step wins by a clear margin and float32 rounding cannot flip a token.

Run with /usr/bin/python3; writes tests/fixtures/moonshine/reference.json.
"""
import json
import math
import os

import numpy as np
import torch
import torch.nn.functional as F

from blocks_common import SeededStore

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
OUT = os.path.join(ROOT, "tests", "fixtures", "moonshine", "reference.json")

D, HEADS, ENC_LAYERS, DEC_LAYERS, ENC_FFN, DEC_FFN = 16, 2, 2, 2, 32, 24
VOCAB, MAX_POS, START, EOS = 24, 12, 1, 2
CHANNELS, KERNELS, STRIDES = [16, 20, 16], [10, 3, 3], [5, 2, 2]
ROT_FACTOR, THETA, GN_EPS, N_SAMPLES = 0.9, 10000.0, 1e-5, 400
HD = D // HEADS
ROT = int(np.float32(HD) * np.float32(ROT_FACTOR)) & ~1
PIECES = ["<unk>", "<s>", "</s>"] + ["\u2581" + w for w in
                                     ("the", "a", "cat", "sat", "on", "mat", "and", "dog", "ran", "far", "up")] + \
         ["s", "ed", "ing", "er", "ly", "y", "o", "x", "z", "q"][:VOCAB - 14]
assert len(PIECES) == VOCAB


def layer_norm(x, w):
    return F.layer_norm(x, (x.shape[-1],), w, None, 1e-5)


def rotate_pairs(x, pos, rot, theta):
    """x (T, heads, HD): adjacent pairs (0,1), (2,3), ... of the first rot dims turn with
    the position."""
    out = x.clone()
    half = rot // 2
    inv = theta ** (-2.0 * torch.arange(half, dtype=torch.float64) / rot)
    ang = pos[:, None].double() * inv[None, :]
    c, s = torch.cos(ang)[:, None, :], torch.sin(ang)[:, None, :]
    x0, x1 = x[..., 0:rot:2], x[..., 1:rot:2]
    out[..., 0:rot:2] = x0 * c - x1 * s
    out[..., 1:rot:2] = x0 * s + x1 * c
    return out


def rotate(x, pos):
    return rotate_pairs(x, pos, ROT, THETA)


def attention(q, k, v, mask=None):
    """q (Tq, H, HD), k/v (Tk, H, HD) → (Tq, H*HD)."""
    s = torch.einsum("qhd,khd->hqk", q, k) / math.sqrt(HD)
    if mask is not None:
        s = s + mask
    return torch.einsum("hqk,khd->qhd", torch.softmax(s, -1), v).reshape(q.shape[0], -1)


def heads(x, w):
    return (x @ w.T).view(x.shape[0], HEADS, HD)


def build(seed):
    W = SeededStore(seed)
    P = {}
    P["enc.conv.0.weight"] = W.rand("enc.conv.0.weight", (CHANNELS[0], 1, KERNELS[0]))
    P["enc.conv.1.weight"] = W.rand("enc.conv.1.weight", (CHANNELS[1], CHANNELS[0], KERNELS[1]), 0.2)
    P["enc.conv.1.bias"] = W.rand("enc.conv.1.bias", (CHANNELS[1],), 0.1)
    P["enc.conv.2.weight"] = W.rand("enc.conv.2.weight", (CHANNELS[2], CHANNELS[1], KERNELS[2]), 0.2)
    P["enc.conv.2.bias"] = W.rand("enc.conv.2.bias", (CHANNELS[2],), 0.1)
    P["enc.conv.norm.weight"] = W.rand("enc.conv.norm.weight", (D,), 0.1, 1.0)
    P["enc.conv.norm.bias"] = W.rand("enc.conv.norm.bias", (D,), 0.1)
    P["enc.final_norm.weight"] = W.rand("enc.final_norm.weight", (D,), 0.1, 1.0)
    for l in range(ENC_LAYERS):
        p = f"enc.blocks.{l}."
        P[p + "norm_attn.weight"] = W.rand(p + "norm_attn.weight", (D,), 0.1, 1.0)
        for n in ("q", "k", "v", "out"):
            P[p + f"attn.{n}.weight"] = W.rand(p + f"attn.{n}.weight", (D, D))
        P[p + "norm_ffn.weight"] = W.rand(p + "norm_ffn.weight", (D,), 0.1, 1.0)
        P[p + "ffn.fc1.weight"] = W.rand(p + "ffn.fc1.weight", (ENC_FFN, D))
        P[p + "ffn.fc1.bias"] = W.rand(p + "ffn.fc1.bias", (ENC_FFN,), 0.1)
        P[p + "ffn.fc2.weight"] = W.rand(p + "ffn.fc2.weight", (D, ENC_FFN))
        P[p + "ffn.fc2.bias"] = W.rand(p + "ffn.fc2.bias", (D,), 0.1)
    P["dec.token_embd.weight"] = W.rand("dec.token_embd.weight", (VOCAB, D), 1.0)
    P["dec.final_norm.weight"] = W.rand("dec.final_norm.weight", (D,), 0.1, 1.0)
    for l in range(DEC_LAYERS):
        p = f"dec.blocks.{l}."
        for n in ("self", "cross", "ffn"):
            P[p + f"norm_{n}.weight"] = W.rand(p + f"norm_{n}.weight", (D,), 0.1, 1.0)
        for a in ("self_attn", "cross_attn"):
            for n in ("q", "k", "v", "out"):
                P[p + f"{a}.{n}.weight"] = W.rand(p + f"{a}.{n}.weight", (D, D))
        P[p + "ffn.fc1.weight"] = W.rand(p + "ffn.fc1.weight", (2 * DEC_FFN, D))
        P[p + "ffn.fc1.bias"] = W.rand(p + "ffn.fc1.bias", (2 * DEC_FFN,), 0.1)
        P[p + "ffn.fc2.weight"] = W.rand(p + "ffn.fc2.weight", (D, DEC_FFN))
        P[p + "ffn.fc2.bias"] = W.rand(p + "ffn.fc2.bias", (D,), 0.1)
    return W, P


def encoder(P, audio):
    h = F.conv1d(audio[None, None], P["enc.conv.0.weight"], stride=STRIDES[0])
    h = F.group_norm(torch.tanh(h), 1, P["enc.conv.norm.weight"], P["enc.conv.norm.bias"], GN_EPS)
    h = F.gelu(F.conv1d(h, P["enc.conv.1.weight"], P["enc.conv.1.bias"], stride=STRIDES[1]))
    h = F.gelu(F.conv1d(h, P["enc.conv.2.weight"], P["enc.conv.2.bias"], stride=STRIDES[2]))
    x = h[0].T  # (T, D)
    pos = torch.arange(x.shape[0])
    for l in range(ENC_LAYERS):
        p = f"enc.blocks.{l}."
        n = layer_norm(x, P[p + "norm_attn.weight"])
        q = rotate(heads(n, P[p + "attn.q.weight"]), pos)
        k = rotate(heads(n, P[p + "attn.k.weight"]), pos)
        v = heads(n, P[p + "attn.v.weight"])
        x = x + attention(q, k, v) @ P[p + "attn.out.weight"].T
        n = layer_norm(x, P[p + "norm_ffn.weight"])
        f = F.gelu(n @ P[p + "ffn.fc1.weight"].T + P[p + "ffn.fc1.bias"])
        x = x + f @ P[p + "ffn.fc2.weight"].T + P[p + "ffn.fc2.bias"]
    return layer_norm(x, P["enc.final_norm.weight"])


def decoder_logits(P, enc, tokens):
    """Logits of every position of the token prefix, (T, VOCAB)."""
    x = P["dec.token_embd.weight"][torch.tensor(tokens)]
    t = x.shape[0]
    pos = torch.arange(t)
    causal = torch.triu(torch.full((t, t), -math.inf, dtype=torch.float64), 1)
    for l in range(DEC_LAYERS):
        p = f"dec.blocks.{l}."
        n = layer_norm(x, P[p + "norm_self.weight"])
        q = rotate(heads(n, P[p + "self_attn.q.weight"]), pos)
        k = rotate(heads(n, P[p + "self_attn.k.weight"]), pos)
        v = heads(n, P[p + "self_attn.v.weight"])
        x = x + attention(q, k, v, causal) @ P[p + "self_attn.out.weight"].T
        n = layer_norm(x, P[p + "norm_cross.weight"])
        q = heads(n, P[p + "cross_attn.q.weight"])
        k = heads(enc, P[p + "cross_attn.k.weight"])
        v = heads(enc, P[p + "cross_attn.v.weight"])
        x = x + attention(q, k, v) @ P[p + "cross_attn.out.weight"].T
        n = layer_norm(x, P[p + "norm_ffn.weight"])
        h = n @ P[p + "ffn.fc1.weight"].T + P[p + "ffn.fc1.bias"]
        value, gate = h[:, :DEC_FFN], h[:, DEC_FFN:]
        x = x + (F.silu(gate) * value) @ P[p + "ffn.fc2.weight"].T + P[p + "ffn.fc2.bias"]
    x = layer_norm(x, P["dec.final_norm.weight"])
    return x @ P["dec.token_embd.weight"].T


def greedy(P, enc):
    """Tokens after the start token until end-of-stream or MAX_POS positions, and the
    smallest winning margin."""
    seq, out, margin = [START], [], math.inf
    while len(seq) <= MAX_POS:
        logits = decoder_logits(P, enc, seq)[-1]
        top = torch.topk(logits, 2).values
        margin = min(margin, float(top[0] - top[1]))
        nxt = int(torch.argmax(logits))
        if nxt == EOS or len(seq) == MAX_POS:
            if nxt != EOS:
                out.append(nxt)
            break
        out.append(nxt)
        seq.append(nxt)
    return out, margin


def test_audio():
    t = np.arange(N_SAMPLES, dtype=np.float64) / 16000.0
    a = 0.5 * np.sin(2 * np.pi * 440 * t) + 0.25 * np.sin(2 * np.pi * 1250 * t)
    a += 0.05 * np.random.default_rng(7).standard_normal(N_SAMPLES)
    return a.astype(np.float32)


def main():
    torch.set_default_dtype(torch.float64)
    audio = test_audio()
    for seed in range(100, 200):
        W, P = build(seed)
        enc = encoder(P, torch.from_numpy(audio.astype(np.float64)))
        tokens, margin = greedy(P, enc)
        if margin > 0.05 and len(set(tokens)) >= 3:
            break
    else:
        raise SystemExit("no seed with clear greedy margins")
    first = decoder_logits(P, enc, [START])[0]
    text = "".join(PIECES[t] for t in tokens).replace("\u2581", " ")
    text = text[1:] if text.startswith(" ") else text
    fx = {
        "params": {"d": D, "heads": HEADS, "enc_layers": ENC_LAYERS, "dec_layers": DEC_LAYERS,
                   "enc_ffn": ENC_FFN, "dec_ffn": DEC_FFN, "vocab": VOCAB, "max_pos": MAX_POS,
                   "start": START, "eos": EOS, "channels": CHANNELS, "kernels": KERNELS,
                   "strides": STRIDES, "partial_rotary_factor": ROT_FACTOR, "rope_theta": THETA,
                   "groupnorm_eps": GN_EPS, "seed": seed, "margin": margin},
        "pieces": PIECES,
        "audio": [float(v) for v in audio],
        "weights": {k: {"ne": list(reversed(v.shape)), "data": [float(x) for x in v.reshape(-1)]}
                    for k, v in W.store.items()},
        "enc_final": {"ne": [D, enc.shape[0]], "data": [float(x) for x in enc.reshape(-1)]},
        "first_logits_raw": [float(x) for x in first],
        "tokens": tokens,
        "truncated": len(tokens) == MAX_POS,
        "text": text,
    }
    os.makedirs(os.path.dirname(OUT), exist_ok=True)
    with open(OUT, "w") as f:
        json.dump(fx, f, separators=(",", ":"))
    print("wrote", OUT, "seed", seed, "tokens", tokens, "margin", round(margin, 4))


if __name__ == "__main__":
    main()

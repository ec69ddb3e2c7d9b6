"""Reference outputs of a tiny moonshine_streaming model, written from its description:
fixed frames of FRAME_LEN samples, each normalised on its own (no learned scale), an
inverse-hyperbolic-sine compression with a learned gain, a SiLU linear map, two causal
stride-2 convolutions (4 zero frames in front, kernel 5; SiLU after the first), encoder
layers whose attention sees a sliding window of (left, right) frames and has an inner
width below the model width, an adapter adding learned position rows and projecting to
the decoder width, and a decoder with partial rotary self-attention, cross-attention
over the adapted frames, a SwiGLU feed-forward (value half first, gate half second) and
a separate output head.

Greedy decoding recomputes the whole prefix every step (no cache), within the budget of
6.5 tokens per second of covered audio plus 24. The seed is chosen so every greedy step
wins by a clear margin.

Run with the python3 that has torch; writes tests/fixtures/moonshine_streaming/reference.json.
"""
import json
import math
import os

import numpy as np
import torch
import torch.nn.functional as F

import moonshine_reference as mr
from blocks_common import SeededStore

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
OUT = os.path.join(ROOT, "tests", "fixtures", "moonshine_streaming", "reference.json")

FRAME_LEN, E, ENC_HEADS, ENC_HD, ENC_LAYERS, ENC_FFN = 8, 16, 2, 6, 2, 24
WINDOWS = [3, 2, 2, 2]
D, DEC_HEADS, DEC_LAYERS, DEC_FFN = 16, 2, 2, 20
VOCAB, MAX_POS, START, EOS = 16, 40, 1, 2
ROT_FACTOR, THETA, CMVN_EPS = 0.8, 10000.0, 1e-6
N_SAMPLES = 12 * 4 * FRAME_LEN  # 12 encoder frames
A = ENC_HEADS * ENC_HD
DEC_HD = D // DEC_HEADS
ROT = int(np.float32(DEC_HD) * np.float32(ROT_FACTOR)) & ~1
PIECES = ["<unk>", "<s>", "</s>"] + ["\u2581" + w for w in ("the", "a", "cat", "sat", "on", "mat", "dog")] + \
         ["s", "ed", "ing", "er", "ly", "y"]
assert len(PIECES) == VOCAB


layer_norm = mr.layer_norm


def rotate(x, pos):
    return mr.rotate_pairs(x, pos, ROT, THETA)


def attention(q, k, v, hd, mask=None):
    """q (Tq, H, hd), k/v (Tk, H, hd) → (Tq, H*hd)."""
    s = torch.einsum("qhd,khd->hqk", q, k) / math.sqrt(hd)
    if mask is not None:
        s = s + mask
    return torch.einsum("hqk,khd->qhd", torch.softmax(s, -1), v).reshape(q.shape[0], -1)


def build(seed):
    W = SeededStore(seed)
    P = {}

    def r(name, shape, scale=0.3, offset=0.0):
        P[name] = W.rand(name, shape, scale, offset)

    r("enc.embedder.comp.log_k", (1,), 0.2)
    r("enc.embedder.linear.weight", (E, FRAME_LEN), 0.4)
    r("enc.embedder.conv1.weight", (2 * E, E, 5), 0.2)
    r("enc.embedder.conv1.bias", (2 * E,), 0.1)
    r("enc.embedder.conv2.weight", (E, 2 * E, 5), 0.2)
    r("enc.embedder.conv2.bias", (E,), 0.1)
    r("enc.final_norm.weight", (E,), 0.1, 1.0)
    for l in range(ENC_LAYERS):
        p = f"enc.blocks.{l}."
        r(p + "norm_attn.weight", (E,), 0.1, 1.0)
        for n in ("q", "k", "v"):
            r(p + f"attn.{n}.weight", (A, E))
        r(p + "attn.out.weight", (E, A))
        r(p + "norm_ffn.weight", (E,), 0.1, 1.0)
        r(p + "ffn.fc1.weight", (ENC_FFN, E))
        r(p + "ffn.fc1.bias", (ENC_FFN,), 0.1)
        r(p + "ffn.fc2.weight", (E, ENC_FFN))
        r(p + "ffn.fc2.bias", (E,), 0.1)
    r("adapter.pos_emb.weight", (MAX_POS, E), 0.2)
    r("adapter.proj.weight", (D, E), 0.3)
    r("dec.token_embd.weight", (VOCAB, D), 1.0)
    r("dec.final_norm.weight", (D,), 0.1, 1.0)
    r("dec.lm_head.weight", (VOCAB, D), 1.0)
    for l in range(DEC_LAYERS):
        p = f"dec.blocks.{l}."
        for n in ("self", "cross", "ffn"):
            r(p + f"norm_{n}.weight", (D,), 0.1, 1.0)
        for a in ("self_attn", "cross_attn"):
            for n in ("q", "k", "v", "out"):
                r(p + f"{a}.{n}.weight", (D, D))
        r(p + "ffn.fc1.weight", (2 * DEC_FFN, D))
        r(p + "ffn.fc1.bias", (2 * DEC_FFN,), 0.1)
        r(p + "ffn.fc2.weight", (D, DEC_FFN))
        r(p + "ffn.fc2.bias", (D,), 0.1)
    return W, P


def window_mask(t, left, right):
    m = torch.full((t, t), float("-inf"), dtype=torch.float64)
    for i in range(t):
        for j in range(t):
            if (j <= i and i - j < left) or (j > i and j - i < right):
                m[i, j] = 0.0
    return m


def encoder(P, audio):
    x = audio.view(-1, FRAME_LEN)
    mean = x.mean(-1, keepdim=True)
    var = ((x - mean) ** 2).mean(-1, keepdim=True)
    x = (x - mean) / torch.sqrt(var + CMVN_EPS)
    x = torch.asinh(x * torch.exp(P["enc.embedder.comp.log_k"][0]))
    x = F.silu(x @ P["enc.embedder.linear.weight"].T)  # (N, E)
    h = x.T[None]
    h = F.silu(F.conv1d(F.pad(h, (4, 0)), P["enc.embedder.conv1.weight"], P["enc.embedder.conv1.bias"], stride=2))
    h = F.conv1d(F.pad(h, (4, 0)), P["enc.embedder.conv2.weight"], P["enc.embedder.conv2.bias"], stride=2)
    x = h[0].T  # (T, E)
    t = x.shape[0]
    for l in range(ENC_LAYERS):
        p = f"enc.blocks.{l}."
        n = layer_norm(x, P[p + "norm_attn.weight"])
        q, k, v = ((n @ P[p + f"attn.{c}.weight"].T).view(t, ENC_HEADS, ENC_HD) for c in "qkv")
        a = attention(q, k, v, ENC_HD, window_mask(t, WINDOWS[2 * l], WINDOWS[2 * l + 1]))
        x = x + a @ P[p + "attn.out.weight"].T
        n = layer_norm(x, P[p + "norm_ffn.weight"])
        hdn = F.gelu(n @ P[p + "ffn.fc1.weight"].T + P[p + "ffn.fc1.bias"])
        x = x + hdn @ P[p + "ffn.fc2.weight"].T + P[p + "ffn.fc2.bias"]
    return layer_norm(x, P["enc.final_norm.weight"])


def adapter(P, enc):
    y = enc + P["adapter.pos_emb.weight"][: enc.shape[0]]
    return y @ P["adapter.proj.weight"].T


def decoder_logits(P, ad, tokens):
    x = P["dec.token_embd.weight"][torch.tensor(tokens)]
    t = x.shape[0]
    pos = torch.arange(t)
    causal = torch.triu(torch.full((t, t), float("-inf"), dtype=torch.float64), 1)
    for l in range(DEC_LAYERS):
        p = f"dec.blocks.{l}."
        n = layer_norm(x, P[p + "norm_self.weight"])
        q, k, v = ((n @ P[p + f"self_attn.{c}.weight"].T).view(t, DEC_HEADS, DEC_HD) for c in "qkv")
        x = x + attention(rotate(q, pos), rotate(k, pos), v, DEC_HD, causal) @ P[p + "self_attn.out.weight"].T
        n = layer_norm(x, P[p + "norm_cross.weight"])
        q = (n @ P[p + "cross_attn.q.weight"].T).view(t, DEC_HEADS, DEC_HD)
        k = (ad @ P[p + "cross_attn.k.weight"].T).view(-1, DEC_HEADS, DEC_HD)
        v = (ad @ P[p + "cross_attn.v.weight"].T).view(-1, DEC_HEADS, DEC_HD)
        x = x + attention(q, k, v, DEC_HD) @ P[p + "cross_attn.out.weight"].T
        n = layer_norm(x, P[p + "norm_ffn.weight"])
        hdn = n @ P[p + "ffn.fc1.weight"].T + P[p + "ffn.fc1.bias"]
        value, gate = hdn[:, :DEC_FFN], hdn[:, DEC_FFN:]
        x = x + (F.silu(gate) * value) @ P[p + "ffn.fc2.weight"].T + P[p + "ffn.fc2.bias"]
    return layer_norm(x, P["dec.final_norm.weight"]) @ P["dec.lm_head.weight"].T


def budget(t_enc):
    b = t_enc * 4 * FRAME_LEN * 13 // 32000 + 24
    return min(b, MAX_POS)


def greedy(P, ad):
    tokens, margin = [START], float("inf")
    out = []
    for _ in range(budget(ad.shape[0])):
        row = decoder_logits(P, ad, tokens)[-1]
        top = torch.topk(row, 2).values
        margin = min(margin, float(top[0] - top[1]))
        nxt = int(torch.argmax(row))
        if nxt == EOS:
            return out, False, margin
        out.append(nxt)
        tokens.append(nxt)
    return out, True, margin


def test_audio():
    i = np.arange(N_SAMPLES)
    rng = np.random.default_rng(7)
    a = 0.5 * np.sin(0.17 * i) + 0.2 * np.sin(0.031 * i) + 0.05 * rng.standard_normal(N_SAMPLES)
    return a.astype(np.float32)


def main():
    torch.set_default_dtype(torch.float64)
    audio = test_audio()
    best = None
    for seed in range(200):
        W, P = build(seed)
        enc = encoder(P, torch.from_numpy(audio.astype(np.float64)))
        ad = adapter(P, enc)
        tokens, truncated, margin = greedy(P, ad)
        if len(tokens) < 4:
            continue
        if best is None or margin > best[0]:
            best = (margin, seed, W, enc, ad, tokens, truncated, P)
        if margin > 0.05:
            break
    margin, seed, W, enc, ad, tokens, truncated, P = best
    first = decoder_logits(P, ad, [START])[-1]
    fx = {
        "params": {"frame_len": FRAME_LEN, "e": E, "enc_heads": ENC_HEADS, "enc_head_dim": ENC_HD,
                   "enc_layers": ENC_LAYERS, "enc_ffn": ENC_FFN, "windows": WINDOWS, "d": D, "dec_heads": DEC_HEADS,
                   "dec_layers": DEC_LAYERS, "dec_ffn": DEC_FFN, "vocab": VOCAB, "max_pos": MAX_POS,
                   "start": START, "eos": EOS},
        "pieces": PIECES,
        "weights": {k: {"ne": list(reversed(v.shape)), "data": [float(x) for x in v.reshape(-1)]}
                    for k, v in W.store.items()},
        "audio": [float(x) for x in audio],
        "enc_final": [float(x) for x in enc.reshape(-1)],
        "adapter_out": [float(x) for x in ad.reshape(-1)],
        "first_logits": [float(x) for x in first],
        "tokens": tokens,
        "truncated": truncated,
    }
    os.makedirs(os.path.dirname(OUT), exist_ok=True)
    with open(OUT, "w") as f:
        json.dump(fx, f, separators=(",", ":"))
    print("wrote", OUT, "seed", seed, "tokens", tokens, "truncated", truncated, "margin", round(margin, 4))


if __name__ == "__main__":
    main()

"""Reference outputs of a tiny whisper encoder-decoder, written from its description:
two 1-D convolutions over frame-major log-mel input (kernel 3, padding 1, the second
with stride 2, each plus bias and erf GELU), a learned position table, pre-norm
Transformer encoder layers (layer norms with bias, eps 1e-5; query and value with bias,
key without; erf-GELU feed-forward), a final norm; then a decoder with a token table
and a learned position table, causal self-attention, cross-attention over the encoder
output (keys without bias), the same feed-forward, a final norm and a head tied to the
token table.

Everything is computed in float64 from float32 weights; the outputs are the encoder's
final states and the raw logits of every row of one prompt pass.

Run with /usr/bin/python3; writes tests/fixtures/whisper/reference.json.
"""
import json
import os

import numpy as np
import torch
import torch.nn.functional as F

from blocks_common import SeededStore

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
OUT = os.path.join(ROOT, "tests", "fixtures", "whisper", "reference.json")

D, HEADS, ENC_LAYERS, DEC_LAYERS, N_MELS, FRAMES, VOCAB, TEXT_CTX = 16, 2, 2, 2, 16, 20, 64, 16
FFN = 4 * D
T = FRAMES // 2
HD = D // HEADS
PROMPT = [1, 5, 9, 3, 7]


def layer_norm(x, w, b):
    return F.layer_norm(x, (x.shape[-1],), w, b, 1e-5)


def linear(x, w, b=None):
    y = x @ w.T
    return y if b is None else y + b


def attention(q, k, v, mask=None):
    """q (Tq, D), k and v (Tk, D): heads of width HD, scaled dot products."""
    tq, tk = q.shape[0], k.shape[0]
    qh = q.reshape(tq, HEADS, HD).transpose(0, 1)
    kh = k.reshape(tk, HEADS, HD).transpose(0, 1)
    vh = v.reshape(tk, HEADS, HD).transpose(0, 1)
    s = qh @ kh.transpose(1, 2) / np.sqrt(HD)
    if mask is not None:
        s = s + mask
    return (torch.softmax(s, dim=-1) @ vh).transpose(0, 1).reshape(tq, D)


def gelu(x):
    return F.gelu(x)  # the erf form


def main():
    w = SeededStore(20240611)
    r = w.rand
    conv0_w = r("enc.conv.0.weight", (D, N_MELS, 3))
    conv0_b = r("enc.conv.0.bias", (D,), 0.1)
    conv1_w = r("enc.conv.1.weight", (D, D, 3))
    conv1_b = r("enc.conv.1.bias", (D,), 0.1)
    enc_pos = r("enc.pos_emb.weight", (T, D), 0.5)
    enc_norm = (r("enc.final_norm.weight", (D,), 0.1, 1.0), r("enc.final_norm.bias", (D,), 0.1))
    ws = 1.0 / np.sqrt(D)
    enc_blocks = []
    for i in range(ENC_LAYERS):
        p = f"enc.blocks.{i}."
        enc_blocks.append(dict(
            n1=(r(p + "norm_attn.weight", (D,), 0.1, 1.0), r(p + "norm_attn.bias", (D,), 0.1)),
            q=(r(p + "attn.q.weight", (D, D), ws), r(p + "attn.q.bias", (D,), 0.1)),
            k=r(p + "attn.k.weight", (D, D), ws),
            v=(r(p + "attn.v.weight", (D, D), ws), r(p + "attn.v.bias", (D,), 0.1)),
            o=(r(p + "attn.out.weight", (D, D), ws), r(p + "attn.out.bias", (D,), 0.1)),
            n2=(r(p + "norm_ffn.weight", (D,), 0.1, 1.0), r(p + "norm_ffn.bias", (D,), 0.1)),
            f1=(r(p + "ffn.fc1.weight", (FFN, D), ws), r(p + "ffn.fc1.bias", (FFN,), 0.1)),
            f2=(r(p + "ffn.fc2.weight", (D, FFN), ws * 0.5), r(p + "ffn.fc2.bias", (D,), 0.1)),
        ))
    tok = r("dec.token_embd.weight", (VOCAB, D), 0.5)
    dec_pos = r("dec.pos_emb.weight", (TEXT_CTX, D), 0.5)
    dec_norm = (r("dec.final_norm.weight", (D,), 0.1, 1.0), r("dec.final_norm.bias", (D,), 0.1))
    dec_blocks = []
    for i in range(DEC_LAYERS):
        p = f"dec.blocks.{i}."
        blk = {}
        for side in ("self", "cross"):
            a = p + side + "_attn."
            blk[side] = dict(
                n=(r(p + "norm_" + side + ".weight", (D,), 0.1, 1.0), r(p + "norm_" + side + ".bias", (D,), 0.1)),
                q=(r(a + "q.weight", (D, D), ws), r(a + "q.bias", (D,), 0.1)),
                k=r(a + "k.weight", (D, D), ws),
                v=(r(a + "v.weight", (D, D), ws), r(a + "v.bias", (D,), 0.1)),
                o=(r(a + "out.weight", (D, D), ws), r(a + "out.bias", (D,), 0.1)),
            )
        blk["n2"] = (r(p + "norm_ffn.weight", (D,), 0.1, 1.0), r(p + "norm_ffn.bias", (D,), 0.1))
        blk["f1"] = (r(p + "ffn.fc1.weight", (FFN, D), ws), r(p + "ffn.fc1.bias", (FFN,), 0.1))
        blk["f2"] = (r(p + "ffn.fc2.weight", (D, FFN), ws * 0.5), r(p + "ffn.fc2.bias", (D,), 0.1))
        dec_blocks.append(blk)

    mel_np = w.rng.standard_normal((FRAMES, N_MELS)).astype(np.float32)  # frame-major
    mel = torch.from_numpy(mel_np.astype(np.float64))

    # Encoder.
    x = mel.T.unsqueeze(0)  # (1, mels, frames)
    x = gelu(F.conv1d(x, conv0_w, conv0_b, stride=1, padding=1))
    x = gelu(F.conv1d(x, conv1_w, conv1_b, stride=2, padding=1))
    x = x[0].T + enc_pos  # (T, D)
    for b in enc_blocks:
        h = layer_norm(x, *b["n1"])
        x = x + linear(attention(linear(h, *b["q"]), linear(h, b["k"]), linear(h, *b["v"])), *b["o"])
        h = layer_norm(x, *b["n2"])
        x = x + linear(gelu(linear(h, *b["f1"])), *b["f2"])
    enc = layer_norm(x, *enc_norm)

    # Decoder over the prompt.
    n = len(PROMPT)
    y = tok[PROMPT] + dec_pos[:n]
    causal = torch.triu(torch.full((n, n), -1e30, dtype=torch.float64), diagonal=1)
    for b in dec_blocks:
        s = b["self"]
        h = layer_norm(y, *s["n"])
        y = y + linear(attention(linear(h, *s["q"]), linear(h, s["k"]), linear(h, *s["v"]), causal), *s["o"])
        c = b["cross"]
        h = layer_norm(y, *c["n"])
        y = y + linear(attention(linear(h, *c["q"]), linear(enc, c["k"]), linear(enc, *c["v"])), *c["o"])
        h = layer_norm(y, *b["n2"])
        y = y + linear(gelu(linear(h, *b["f1"])), *b["f2"])
    logits = layer_norm(y, *dec_norm) @ tok.T

    out = {
        "config": dict(d=D, heads=HEADS, enc_layers=ENC_LAYERS, dec_layers=DEC_LAYERS, n_mels=N_MELS,
                       frames=FRAMES, vocab=VOCAB, text_ctx=TEXT_CTX),
        "prompt": PROMPT,
        "mel": [float(v) for v in mel_np.reshape(-1)],
        "weights": {k: {"ne": list(reversed(a.shape)), "data": [float(v) for v in a.reshape(-1)]}
                    for k, a in w.store.items()},
        "enc_final": [float(v) for v in enc.numpy().reshape(-1)],
        "logits": [float(v) for v in logits.numpy().reshape(-1)],
    }
    os.makedirs(os.path.dirname(OUT), exist_ok=True)
    with open(OUT, "w") as f:
        json.dump(out, f)
    print(f"wrote {OUT}")


if __name__ == "__main__":
    main()

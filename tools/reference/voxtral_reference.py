"""Reference outputs of a tiny voxtral model, written from its description.

Encoder: two 1-D convolutions (kernel 3, padding 1, strides 1 and 2) with exact GELU,
learned positions, pre-norm Transformer layers with biases (none on k) and full
attention, a final LayerNorm. Projector: each run of DS consecutive frames concatenated
(earliest first), linear, exact GELU, linear. Decoder: RMSNorm layers with NEOX rotary
grouped-query causal attention and SwiGLU, no q/k norm, a separate output matrix, over
the transcription prompt whose audio placeholders carry the projected frames. Greedy
decoding recomputes the whole sequence at every step.
Run with /usr/bin/python3; writes tests/fixtures/voxtral/reference.json.
"""
import json
import math
import os

import torch
import torch.nn.functional as F

from blocks_common import ROOT, Fixture

MELS, D, EH, FFN, P, DS, ENC_LAYERS = 16, 8, 2, 16, 50, 5, 1
HIDDEN, H, HKV, HD, INTER, DEC_LAYERS = 16, 4, 2, 4, 8, 2
EPS, BASE = 1e-5, 10000.0
STEPS = 48

# The test kit's vocabulary: 256 bytes, the prefixes of " Hello" and " world", then
# bos, eos, [INST], [BEGIN_AUDIO], [/INST], [TRANZODEZO], [AUDIO].
V0 = 256 + 5 + 5
BOS, EOS, INST, BEGIN_AUDIO, INST_END, TRANSCRIBE, AUDIO = range(V0, V0 + 7)
V = V0 + 7
A = P // DS
PROMPT = [BOS, INST, BEGIN_AUDIO] + [AUDIO] * A + [INST_END, TRANSCRIBE]


def layer_norm(x, w, b):
    return F.layer_norm(x, (x.shape[-1],), w, b, 1e-5)


def rms(x, w):
    return x / torch.sqrt((x * x).mean(-1, keepdim=True) + EPS) * w


def rope_neox(x, pos):
    half = HD // 2
    inv = BASE ** (-torch.arange(half, dtype=torch.float64) * 2 / HD)
    ang = pos[:, None].double() * inv[None, :]
    c, s = torch.cos(ang)[:, None, :], torch.sin(ang)[:, None, :]
    x1, x2 = x[..., :half], x[..., half:]
    return torch.cat([x1 * c - x2 * s, x1 * s + x2 * c], dim=-1)


def encoder(W, mel):
    """mel (frames, MELS) -> enc.out (P, D)."""
    x = mel.T[None]
    x = F.gelu(F.conv1d(x, W["enc.conv.0.weight"], W["enc.conv.0.bias"], padding=1))
    x = F.gelu(F.conv1d(x, W["enc.conv.1.weight"], W["enc.conv.1.bias"], stride=2, padding=1))
    x = x[0].T + W["enc.pos_emb.weight"]
    hd = D // EH
    for l in range(ENC_LAYERS):
        p = "enc.blocks.%d." % l
        a = layer_norm(x, W[p + "norm_attn.weight"], W[p + "norm_attn.bias"])
        q = (a @ W[p + "attn.q.weight"].T + W[p + "attn.q.bias"]).view(-1, EH, hd).transpose(0, 1)
        k = (a @ W[p + "attn.k.weight"].T).view(-1, EH, hd).transpose(0, 1)
        v = (a @ W[p + "attn.v.weight"].T + W[p + "attn.v.bias"]).view(-1, EH, hd).transpose(0, 1)
        o = torch.softmax(q @ k.transpose(1, 2) / math.sqrt(hd), -1) @ v
        o = o.transpose(0, 1).reshape(-1, D)
        x = x + o @ W[p + "attn.out.weight"].T + W[p + "attn.out.bias"]
        f = layer_norm(x, W[p + "norm_ffn.weight"], W[p + "norm_ffn.bias"])
        f = F.gelu(f @ W[p + "ffn.fc1.weight"].T + W[p + "ffn.fc1.bias"])
        x = x + f @ W[p + "ffn.fc2.weight"].T + W[p + "ffn.fc2.bias"]
    return layer_norm(x, W["enc.ln_post.weight"], W["enc.ln_post.bias"])


def projector(W, enc):
    stacked = enc.reshape(A, D * DS)
    return F.gelu(stacked @ W["proj.linear_1.weight"].T) @ W["proj.linear_2.weight"].T


def dec_layer(x, W, p, pos):
    n = x.shape[0]
    a = rms(x, W[p + "norm_attn.weight"])
    q = rope_neox((a @ W[p + "attn.q.weight"].T).view(n, H, HD), pos)
    k = rope_neox((a @ W[p + "attn.k.weight"].T).view(n, HKV, HD), pos)
    v = (a @ W[p + "attn.v.weight"].T).view(n, HKV, HD)
    out = torch.zeros(n, H, HD, dtype=torch.float64)
    for h in range(H):
        g = h * HKV // H
        s = (q[:, h] @ k[:, g].T) / math.sqrt(HD)
        s = s + torch.triu(torch.full((n, n), -math.inf, dtype=torch.float64), 1)
        out[:, h] = torch.softmax(s, -1) @ v[:, g]
    y = x + out.reshape(n, H * HD) @ W[p + "attn.o.weight"].T
    f = rms(y, W[p + "norm_ffn.weight"])
    g = F.silu(f @ W[p + "ffn.gate.weight"].T) * (f @ W[p + "ffn.up.weight"].T)
    return y + g @ W[p + "ffn.down.weight"].T


def logits_of(W, audio, tokens):
    ids = PROMPT + tokens
    x = W["dec.token_embd.weight"][ids].clone()
    x[3:3 + A] = audio
    pos = torch.arange(len(ids))
    for l in range(DEC_LAYERS):
        x = dec_layer(x, W, "dec.blocks.%d." % l, pos)
    return rms(x, W["dec.output_norm.weight"]) @ W["dec.output.weight"].T


def build(seed):
    fx = Fixture(seed)
    W = {}

    def w(name, shape, scale=0.3):
        W[name] = fx.rand(name, shape, scale)

    def norm(name, n):
        W[name] = 1 + fx.rand(name, (n,), 0.1)
        fx.put(name, W[name].numpy())

    w("enc.conv.0.weight", (D, MELS, 3), 0.3)
    w("enc.conv.0.bias", (D,), 0.1)
    w("enc.conv.1.weight", (D, D, 3), 0.3)
    w("enc.conv.1.bias", (D,), 0.1)
    w("enc.pos_emb.weight", (P, D), 0.2)
    norm("enc.ln_post.weight", D)
    w("enc.ln_post.bias", (D,), 0.1)
    for l in range(ENC_LAYERS):
        p = "enc.blocks.%d." % l
        for n in ("norm_attn", "norm_ffn"):
            norm(p + n + ".weight", D)
            w(p + n + ".bias", (D,), 0.1)
        for n in ("attn.q", "attn.k", "attn.v", "attn.out"):
            w(p + n + ".weight", (D, D), 0.4)
        for n in ("attn.q", "attn.v", "attn.out"):
            w(p + n + ".bias", (D,), 0.1)
        w(p + "ffn.fc1.weight", (FFN, D), 0.3)
        w(p + "ffn.fc1.bias", (FFN,), 0.1)
        w(p + "ffn.fc2.weight", (D, FFN), 0.3)
        w(p + "ffn.fc2.bias", (D,), 0.1)
    w("proj.linear_1.weight", (HIDDEN, D * DS), 0.2)
    w("proj.linear_2.weight", (HIDDEN, HIDDEN), 0.3)
    w("dec.token_embd.weight", (V, HIDDEN), 1.0)
    w("dec.output.weight", (V, HIDDEN), 0.5)
    for l in range(DEC_LAYERS):
        p = "dec.blocks.%d." % l
        norm(p + "norm_attn.weight", HIDDEN)
        norm(p + "norm_ffn.weight", HIDDEN)
        w(p + "attn.q.weight", (H * HD, HIDDEN), 0.4)
        w(p + "attn.k.weight", (HKV * HD, HIDDEN), 0.4)
        w(p + "attn.v.weight", (HKV * HD, HIDDEN), 0.4)
        w(p + "attn.o.weight", (HIDDEN, H * HD), 0.4)
        w(p + "ffn.gate.weight", (INTER, HIDDEN), 0.4)
        w(p + "ffn.up.weight", (INTER, HIDDEN), 0.4)
        w(p + "ffn.down.weight", (HIDDEN, INTER), 0.4)
    norm("dec.output_norm.weight", HIDDEN)
    mel = fx.rand("enc.mel.in", (2 * P, MELS), 1.0)
    enc = encoder(W, mel)
    fx.out("enc.out", enc)
    audio = projector(W, enc)
    fx.out("proj.out", audio)
    fx.out("dec.logits_raw", logits_of(W, audio, [])[-1])
    tokens, margin = [], math.inf
    while len(tokens) < STEPS:
        row = logits_of(W, audio, tokens)[-1]
        top = torch.topk(row, 2).values
        margin = min(margin, float(top[0] - top[1]))
        tokens.append(int(torch.argmax(row)))
        if tokens[-1] == EOS:
            break
    fx.params = {"prompt": PROMPT, "tokens": tokens, "dec_layers": DEC_LAYERS}
    return fx, tokens, margin


def main():
    # The first seed whose greedy steps each win by more than 0.02 and whose tokens vary.
    for seed in range(9100, 9200):
        fx, tokens, margin = build(seed)
        if margin > 0.02 and len(set(tokens)) >= 3:
            break
    print("seed", seed, "tokens", len(tokens), tokens[:12], "margin", margin)
    out = os.path.join(ROOT, "tests", "fixtures", "voxtral")
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "reference.json"), "w") as f:
        json.dump({"params": fx.params, "tensors": fx.tensors}, f, separators=(",", ":"))


if __name__ == "__main__":
    torch.set_default_dtype(torch.float64)
    main()

"""Reference outputs of a tiny voxtral_realtime model, written from its description.

Encoder: a causal stem (two 1-D convolutions, kernel 3, all padding on the left, strides
1 and 2, exact GELU), RMSNorm Transformer layers with NEOX rotary attention limited to a
sliding window of past frames (biases on q, v and out, none on k) and a SwiGLU
feed-forward with a down bias, a final RMSNorm. Projector: each run of DS consecutive
frames concatenated (earliest first, trailing frames dropped), linear, exact GELU,
linear. Decoder: RMSNorm layers with NEOX rotary grouped-query causal attention and
SwiGLU, whose feed-forward norm weight is scaled by 1 + ada_2 . GELU(ada_1 . t(delay));
every position adds one audio embedding to its token embedding; the head is the token
embedding (tied). Greedy decoding recomputes the whole sequence at every step.
Run with /usr/bin/python3; writes tests/fixtures/voxtral_realtime/reference.json.
"""
import math

import torch
import torch.nn.functional as F

import blocks_causal_lm as lm
from blocks_common import Fixture, Weights, first_varied_seed, greedy_pick, write_json

MELS, D, EH, EHD, FFN, WINDOW, DS, ENC_LAYERS = 16, 8, 2, 4, 16, 8, 2, 2
HIDDEN, H, HKV, HD, INTER, ADA, DEC_LAYERS = 16, 4, 2, 4, 8, 8, 2
EPS, BASE, ENC_MAX_POS = 1e-5, 10000.0, 8192
FRAMES, DELAY = 40, 3

# The test kit's vocabulary: 256 bytes, the prefixes of " Hello" and " world", bos, eos.
V0 = 256 + 5 + 5
BOS, EOS = V0, V0 + 1
V = V0 + 2
PAD = 32
PROMPT = [BOS, PAD, PAD, PAD]


def rms(x, w):
    return x / torch.sqrt((x * x).mean(-1, keepdim=True) + EPS) * w


def rope_neox(x, pos, dim):
    assert x.shape[-1] == dim
    return lm.rope_neox_at(x, pos, BASE)


def encoder(W, mel):
    """mel (frames, MELS) -> enc.out (n_enc, D)."""
    x = mel.T[None]
    x = F.gelu(F.conv1d(F.pad(x, (2, 0)), W["enc.conv.0.weight"], W["enc.conv.0.bias"]))
    x = F.gelu(F.conv1d(F.pad(x, (1, 0)), W["enc.conv.1.weight"], W["enc.conv.1.bias"], stride=2))
    x = x[0].T
    n = x.shape[0]
    pos = torch.arange(n)
    idx = torch.arange(n)
    dist = idx[:, None] - idx[None, :]
    mask = torch.where((dist >= 0) & (dist < WINDOW), 0.0, -math.inf).double()
    for l in range(ENC_LAYERS):
        p = "enc.blocks.%d." % l
        a = rms(x, W[p + "norm_attn.weight"])
        q = rope_neox((a @ W[p + "attn.q.weight"].T + W[p + "attn.q.bias"]).view(n, EH, EHD), pos, EHD)
        k = rope_neox((a @ W[p + "attn.k.weight"].T).view(n, EH, EHD), pos, EHD)
        v = (a @ W[p + "attn.v.weight"].T + W[p + "attn.v.bias"]).view(n, EH, EHD)
        out = torch.zeros(n, EH, EHD, dtype=torch.float64)
        for h in range(EH):
            s = (q[:, h] @ k[:, h].T) / math.sqrt(EHD) + mask
            out[:, h] = torch.softmax(s, -1) @ v[:, h]
        x = x + out.reshape(n, EH * EHD) @ W[p + "attn.out.weight"].T + W[p + "attn.out.bias"]
        f = rms(x, W[p + "norm_ffn.weight"])
        g = F.silu(f @ W[p + "ffn.gate.weight"].T) * (f @ W[p + "ffn.up.weight"].T)
        x = x + g @ W[p + "ffn.down.weight"].T + W[p + "ffn.down.bias"]
    return rms(x, W["enc.final_norm.weight"])


def projector(W, enc):
    n_tok = enc.shape[0] // DS
    stacked = enc[: n_tok * DS].reshape(n_tok, D * DS)
    return F.gelu(stacked @ W["proj.linear_1.weight"].T) @ W["proj.linear_2.weight"].T


def ffn_scales(W):
    inv = W["dec.time_embed.inv_freq"]
    t = torch.cat([torch.cos(DELAY * inv), torch.sin(DELAY * inv)]).float().double()
    scales = []
    for l in range(DEC_LAYERS):
        p = "dec.blocks.%d." % l
        s = W[p + "ada.linear_2.weight"] @ F.gelu(W[p + "ada.linear_1.weight"] @ t)
        scales.append(W[p + "norm_ffn.weight"] * (1 + s))
    return scales


def dec_layer(x, W, p, pos, ffn_norm):
    return lm.plain_layer(x, W, p, pos, H, HKV, HD, EPS, BASE, ffn_norm)


def logits_of(W, audio, scales, tokens):
    ids = PROMPT + tokens
    x = W["dec.token_embd.weight"][ids] + audio[: len(ids)]
    pos = torch.arange(len(ids))
    for l in range(DEC_LAYERS):
        x = dec_layer(x, W, "dec.blocks.%d." % l, pos, scales[l])
    return rms(x, W["dec.output_norm.weight"]) @ W["dec.token_embd.weight"].T


def build(seed):
    fx = Fixture(seed)
    W = Weights(fx)
    w, norm = W.w, W.norm

    W.gelu_stem(MELS, D)
    norm("enc.final_norm.weight", D)
    for l in range(ENC_LAYERS):
        p = "enc.blocks.%d." % l
        norm(p + "norm_attn.weight", D)
        norm(p + "norm_ffn.weight", D)
        for n in ("attn.q", "attn.k", "attn.v", "attn.out"):
            w(p + n + ".weight", (EH * EHD, D), 0.4)
        for n in ("attn.q", "attn.v", "attn.out"):
            w(p + n + ".bias", (D,), 0.1)
        w(p + "ffn.gate.weight", (FFN, D), 0.3)
        w(p + "ffn.up.weight", (FFN, D), 0.3)
        w(p + "ffn.down.weight", (D, FFN), 0.3)
        w(p + "ffn.down.bias", (D,), 0.1)
    w("proj.linear_1.weight", (HIDDEN, D * DS), 0.3)
    w("proj.linear_2.weight", (HIDDEN, HIDDEN), 0.3)
    w("dec.token_embd.weight", (V, HIDDEN), 1.0)
    for l in range(DEC_LAYERS):
        p = "dec.blocks.%d." % l
        W.lm_layer(p, HIDDEN, H, HKV, HD, INTER, 0.4, 0.4, qk_norm=False)
        w(p + "ada.linear_1.weight", (ADA, HIDDEN), 0.3)
        w(p + "ada.linear_2.weight", (HIDDEN, ADA), 0.3)
    norm("dec.output_norm.weight", HIDDEN)
    inv = (BASE ** (-torch.arange(HIDDEN // 2, dtype=torch.float64) * 2 / HIDDEN)).float()
    fx.put("dec.time_embed.inv_freq", inv.numpy())
    W["dec.time_embed.inv_freq"] = inv.double()

    mel = fx.rand("enc.mel.in", (FRAMES, MELS), 1.0)
    audio = projector(W, encoder(W, mel))
    fx.out("proj.out", audio)
    scales = ffn_scales(W)
    n_audio = audio.shape[0]
    fx.out("dec.logits_raw", logits_of(W, audio, scales, [])[-1])
    tokens, margin = [], math.inf
    # Plain greedy steps: one per remaining audio position.
    while len(PROMPT) + len(tokens) <= n_audio:
        row = logits_of(W, audio, scales, tokens)[-1]
        t, margin = greedy_pick(row, margin)
        tokens.append(t)
    verify = logits_of(W, audio, scales, tokens[:3])[len(PROMPT):len(PROMPT) + 3]
    fx.out("verify.logits", verify)
    fx.params = {"prompt": PROMPT, "tokens": tokens, "delay": DELAY, "frames": FRAMES}
    return fx, tokens, margin


def main():
    # The first seed whose greedy steps each win by more than 0.02 and whose tokens vary.
    seed, (fx, tokens, margin) = first_varied_seed(range(9300, 9400), build, 0.02)
    print("seed", seed, "tokens", tokens, "margin", margin)
    # Nine significant digits keep every float32 value exactly and the file small.
    for t in fx.tensors.values():
        t["data"] = [float("%.9g" % v) for v in t["data"]]
    write_json("voxtral_realtime", {"params": fx.params, "tensors": fx.tensors})


if __name__ == "__main__":
    main()

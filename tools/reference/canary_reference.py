"""Reference outputs of a tiny canary encoder-decoder, written from its description.

Independent of the graph code: the subsampling is torch's own convolutions
(blocks_conformer.py), the conformer layers take relative positions per distance and
the batch norm on its raw statistics (parakeet_encoder.py, sized down here), and the
decoder recomputes the whole token sequence at every greedy step, with no cache.
Tensors carry the model file's names and shapes, so the test writes them into a model
file as they are.
Run with /usr/bin/python3; writes tests/fixtures/canary/reference.json.
"""
import math

import numpy as np
import torch
import torch.nn.functional as F

import parakeet_encoder as pe
from blocks_common import Fixture, first_varied_seed, greedy_pick, write_json

M, C, D, H, FF, K, T, ENC_LAYERS = 128, 2, 8, 2, 16, 3, 40, 2
DEC_LAYERS, FFD, V, P = 2, 16, 24, 32
N_CTX = 16  # the test session's cache: 11 tokens after the 5-token prompt
PROMPT = [2, 3, 5, 3, 7]  # startoftranscript, en, transcribe, en, pnc
EOS = 1
EPS = 1e-5

# The parakeet reference's layer reads its sizes from module globals.
pe.D, pe.H, pe.HD, pe.FF, pe.K = D, H, D // H, FF, K


def ln(x, w, b):
    return F.layer_norm(x, (x.shape[-1],), w, b, EPS)


def lin(x, w, b):
    return x @ w.T + b


def mha(xq, xkv, W, pre, causal):
    tq, tk = xq.shape[0], xkv.shape[0]
    hd = D // H
    q = lin(xq, W[pre + "q.weight"], W[pre + "q.bias"]).view(tq, H, hd)
    k = lin(xkv, W[pre + "k.weight"], W[pre + "k.bias"]).view(tk, H, hd)
    v = lin(xkv, W[pre + "v.weight"], W[pre + "v.bias"]).view(tk, H, hd)
    s = torch.einsum("ihd,jhd->hij", q, k) / math.sqrt(hd)
    if causal:
        s = s.masked_fill(torch.ones(tq, tk, dtype=torch.bool).triu(1)[None], -math.inf)
    out = torch.einsum("hij,jhd->ihd", torch.softmax(s, dim=-1), v).reshape(tq, D)
    return lin(out, W[pre + "o.weight"], W[pre + "o.bias"])


def encoder(mel, pre, blocks):
    return pe.whole_utterance(mel, pre, blocks)


def decoder_logits(Wd, enc, tokens):
    n = len(tokens)
    x = Wd["dec.embed.token.weight"][tokens] + Wd["dec.embed.pos_enc"][:n]
    x = ln(x, Wd["dec.embed.norm.weight"], Wd["dec.embed.norm.bias"])
    for l in range(DEC_LAYERS):
        p = "dec.layer.%d." % l
        h = ln(x, Wd[p + "norm1.weight"], Wd[p + "norm1.bias"])
        x = x + mha(h, h, Wd, p + "self_attn.", True)
        h = ln(x, Wd[p + "norm2.weight"], Wd[p + "norm2.bias"])
        x = x + mha(h, enc, Wd, p + "cross_attn.", False)
        h = ln(x, Wd[p + "norm3.weight"], Wd[p + "norm3.bias"])
        x = x + lin(F.relu(lin(h, Wd[p + "ffn.up.weight"], Wd[p + "ffn.up.bias"])),
                    Wd[p + "ffn.down.weight"], Wd[p + "ffn.down.bias"])
    x = ln(x, Wd["dec.norm.weight"], Wd["dec.norm.bias"])
    return lin(x, Wd["dec.head.weight"], Wd["dec.head.bias"])


def greedy(Wd, enc):
    """Tokens after the prompt, recomputing everything each step; also the smallest
    margin between the best and the second-best logit."""
    tokens, margin = list(PROMPT), math.inf
    for _ in range(N_CTX - len(PROMPT)):
        row = decoder_logits(Wd, enc, tokens)[-1]
        t, margin = greedy_pick(row, margin)
        if t == EOS:
            return tokens[len(PROMPT):], True, margin
        tokens.append(t)
    return tokens[len(PROMPT):], False, margin


def build(seed):
    fx = Fixture(seed)
    pre = pe.pre_encode_weights(fx, C, (("out.weight", (D, C * 16), 0.3), ("out.bias", (D,), 0.1)))
    blocks = [pe.block_weights(fx, n) for n in range(ENC_LAYERS)]
    Wd = {}

    def w(name, shape, scale=0.4):
        Wd[name] = fx.rand(name, shape, scale)

    def norm(name):
        Wd[name + ".weight"] = 1 + fx.rand(name + ".weight", (D,), 0.1)
        fx.put(name + ".weight", Wd[name + ".weight"].numpy())
        w(name + ".bias", (D,), 0.1)

    w("dec.embed.token.weight", (V, D), 1.0)
    w("dec.embed.pos_enc", (P, D), 0.5)
    norm("dec.embed.norm")
    for l in range(DEC_LAYERS):
        p = "dec.layer.%d." % l
        for n in ("norm1", "norm2", "norm3"):
            norm(p + n)
        for a in ("self_attn.", "cross_attn."):
            for n in ("q", "k", "v", "o"):
                w(p + a + n + ".weight", (D, D), 0.6)
                w(p + a + n + ".bias", (D,), 0.1)
        w(p + "ffn.up.weight", (FFD, D))
        w(p + "ffn.up.bias", (FFD,), 0.1)
        w(p + "ffn.down.weight", (D, FFD))
        w(p + "ffn.down.bias", (D,), 0.1)
    norm("dec.norm")
    w("dec.head.weight", (V, D), 1.5)
    w("dec.head.bias", (V,), 0.1)
    mel = fx.rand("mel", (1, 1, M, T), 1.0)
    enc = encoder(mel, pre, blocks)
    fx.out("enc.final", enc)
    fx.out("dec.logits_raw", decoder_logits(Wd, enc, PROMPT))
    tokens, ended, margin = greedy(Wd, enc)
    fx.params = {"mels": M, "channels": C, "d": D, "heads": H, "ff": FF, "kernel": K, "frames": T,
                 "enc_layers": ENC_LAYERS, "dec_layers": DEC_LAYERS, "dec_ff": FFD, "vocab": V, "max_position": P,
                 "n_ctx": N_CTX, "prompt": PROMPT, "tokens": tokens, "ended_with_eos": ended}
    return fx, tokens, margin


def main():
    # The first seed whose greedy steps each win by more than 0.05 and whose tokens vary.
    seed, (fx, tokens, margin) = first_varied_seed(range(5120, 5400), build, 0.05)
    print("seed", seed, "tokens", tokens, "margin", margin)
    write_json("canary", {"params": fx.params, "tensors": fx.tensors})


if __name__ == "__main__":
    torch.set_default_dtype(torch.float64)
    main()

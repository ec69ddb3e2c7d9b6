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
import math

import torch
import torch.nn.functional as F

import blocks_causal_lm as lm
from blocks_common import Fixture, Weights, first_varied_seed, greedy_pick, write_json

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
    return lm.plain_layer(x, W, p, pos, H, HKV, HD, EPS, BASE)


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
    W = Weights(fx)
    w, norm = W.w, W.norm

    W.gelu_stem(MELS, D)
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
        W.lm_layer(p, HIDDEN, H, HKV, HD, INTER, 0.4, 0.4, qk_norm=False)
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
        t, margin = greedy_pick(row, margin)
        tokens.append(t)
        if tokens[-1] == EOS:
            break
    fx.params = {"prompt": PROMPT, "tokens": tokens, "dec_layers": DEC_LAYERS}
    return fx, tokens, margin


def main():
    # The first seed whose greedy steps each win by more than 0.02 and whose tokens vary.
    seed, (fx, tokens, margin) = first_varied_seed(range(9100, 9200), build, 0.02)
    print("seed", seed, "tokens", len(tokens), tokens[:12], "margin", margin)
    write_json("voxtral", {"params": fx.params, "tensors": fx.tensors})


if __name__ == "__main__":
    torch.set_default_dtype(torch.float64)
    main()

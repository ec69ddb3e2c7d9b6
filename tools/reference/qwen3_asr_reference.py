"""Reference outputs of a tiny qwen3_asr model, written from its description.

The encoder cuts the log-mel matrix into chunks of 2 x n_window frames, runs three
stride-2 3x3 convolutions with GELU on each chunk, flattens channels x frequency per
audio token, projects, adds a sinusoidal table that restarts in every chunk, drops the
padded tail, and runs pre-norm Transformer layers with full attention, a final
LayerNorm and a two-layer projection head. The language model is the layer of
blocks_causal_lm.py over the chat prompt whose audio placeholders carry the encoder's
vectors; the head is the token table. Greedy decoding recomputes the whole sequence at
every step. Run with /usr/bin/python3; writes tests/fixtures/qwen3_asr/reference.json.
"""
import math

import torch

import blocks_causal_lm as lm
from blocks_common import Fixture, Weights, chat_vocab_ids, greedy_decode, pre_norm_layer, write_json

M, C, D, ENC_HEADS, FFN, N_WINDOW, FRAMES = 16, 4, 8, 2, 16, 50, 250
HIDDEN, HEADS, KV_HEADS, HD, INTER = 16, 2, 1, 8, 8
BUDGET = 256

# The test kit's vocabulary: bytes at their own ids, then every prefix of these words
# (so merges build them), then seven special pieces.
WORDS = ["system", "user", "assistant", "language", " English", " Filipino", "Hello", " world"]


IDS, SP, V = chat_vocab_ids(WORDS, ["eos", "im_start", "im_end", "asr_text", "audio_start", "audio", "audio_end"])
NL = ord("\n")
PREFIX = [SP["im_start"], IDS["system"], NL, SP["im_end"], NL, SP["im_start"], IDS["user"], NL, SP["audio_start"]]
SUFFIX = [SP["audio_end"], SP["im_end"], NL, SP["im_start"], IDS["assistant"], NL]

lm.HIDDEN, lm.H, lm.HKV, lm.HD, lm.INTER = HIDDEN, HEADS, KV_HEADS, HD, INTER
lm.EPS, lm.BASE = 1e-6, 1000000.0
gelu = torch.nn.functional.gelu  # erf form


def layer_norm(x, w, b):
    return torch.nn.functional.layer_norm(x, (x.shape[-1],), w, b, 1e-5)


def sinusoid(d, n):
    half = d // 2
    inc = math.log(10000.0) / (half - 1)
    ang = torch.arange(n, dtype=torch.float64)[:, None] * torch.exp(-inc * torch.arange(half, dtype=torch.float64))
    return torch.cat([torch.sin(ang), torch.cos(ang)], dim=1)


def encoder(W, mel):
    cf = 2 * N_WINDOW
    k = (mel.shape[1] + cf - 1) // cf
    padded = torch.zeros(M, k * cf)
    padded[:, :mel.shape[1]] = mel
    x = padded.view(M, k, cf).permute(1, 0, 2)[:, None]  # (chunks, 1, bins, frames)
    for i in range(3):
        x = gelu(torch.nn.functional.conv2d(x, W["enc.conv.%d.weight" % i], W["enc.conv.%d.bias" % i], 2, 1))
    p = x.shape[3]
    x = x.permute(0, 3, 1, 2).reshape(k, p, -1) @ W["enc.conv_out.weight"].T  # (chunks, tokens, d)
    x = (x + sinusoid(D, p)[None]).reshape(k * p, D)
    last = mel.shape[1] - (k - 1) * cf
    for _ in range(3):
        last = (last + 1) // 2
    x = x[:(k - 1) * p + last]
    x = pre_norm_layer(x, W, "enc.blocks.0.", ENC_HEADS, gelu, 1e-5)
    x = layer_norm(x, W["enc.ln_post.weight"], W["enc.ln_post.bias"])
    x = gelu(x @ W["enc.proj1.weight"].T + W["enc.proj1.bias"])
    return x @ W["enc.proj2.weight"].T + W["enc.proj2.bias"]


def decoder_input(W, audio, tokens):
    ids = PREFIX + [SP["audio"]] * audio.shape[0] + SUFFIX + tokens
    x = W["dec.token_embd.weight"][ids].clone()
    x[len(PREFIX):len(PREFIX) + audio.shape[0]] = audio
    return x


def logits_of(W, audio, tokens):
    x = decoder_input(W, audio, tokens)
    p = "dec.blocks.0."
    L = lm.layer_weights(W, p)
    x = lm.layer(x, L, torch.arange(x.shape[0]))
    return lm.rms(x, W["dec.output_norm.weight"]) @ W["dec.token_embd.weight"].T


def greedy(W, audio):
    return greedy_decode(lambda tokens: logits_of(W, audio, tokens), BUDGET, SP["eos"])


def build(seed):
    fx = Fixture(seed)
    W = Weights(fx)
    w, norm = W.w, W.norm

    m3 = M
    for _ in range(3):
        m3 = (m3 + 1) // 2
    w("enc.conv.0.weight", (C, 1, 3, 3), 0.5)
    w("enc.conv.1.weight", (C, C, 3, 3))
    w("enc.conv.2.weight", (C, C, 3, 3))
    for i in range(3):
        w("enc.conv.%d.bias" % i, (C,), 0.1)
    w("enc.conv_out.weight", (D, C * m3))
    W.transformer_layer("enc.blocks.0.", D, FFN)
    norm("enc.ln_post.weight", D)
    w("enc.ln_post.bias", (D,), 0.1)
    w("enc.proj1.weight", (D, D))
    w("enc.proj1.bias", (D,), 0.1)
    w("enc.proj2.weight", (HIDDEN, D))
    w("enc.proj2.bias", (HIDDEN,), 0.1)
    w("dec.token_embd.weight", (V, HIDDEN), 1.0)
    W.lm_layer("dec.blocks.0.", HIDDEN, HEADS, KV_HEADS, HD, INTER)
    norm("dec.output_norm.weight", HIDDEN)
    mel = fx.rand("mel", (M, FRAMES), 1.0)
    del fx.tensors["mel"]
    audio = encoder(W, mel)
    tokens, margin = greedy(W, audio)
    return fx, mel, audio, tokens, margin, W


def main():
    # Of the seeds tried, the one whose closest greedy step is won by the widest margin,
    # (a greedy run of random weights may repeat one token).
    best = None
    for seed in (6300,):
        r = build(seed)
        fx, mel, audio, tokens, margin, W = r
        print("seed", seed, "margin", margin)
        if best is None or margin > best[4]:
            best = r
    fx, mel, audio, tokens, margin, W = best
    print("tokens", len(tokens), tokens[:12], "margin", margin)
    x = decoder_input(W, audio, [])
    out = {"params": {"frames": FRAMES, "tokens": tokens, "ended_with_eos": tokens[-1] == SP["eos"]},
           "weights": fx.tensors,
           "mel": [float(v) for v in mel.reshape(-1)],
           "enc.proj.out": [float(v) for v in audio.reshape(-1)],
           "dec.audio_injected": [float(v) for v in x.reshape(-1)],
           "dec.logits_raw": [float(v) for v in logits_of(W, audio, [])[-1]]}
    write_json("qwen3_asr", out)


if __name__ == "__main__":
    torch.set_default_dtype(torch.float64)
    main()

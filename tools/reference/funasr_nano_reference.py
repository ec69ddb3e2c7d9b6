"""Reference outputs of the tiny funasr_nano model of
engine/families/funasr_nano/funasr_nano_testutil.h, written from its description.

Encoder: LFR features scaled by sqrt(d_model) plus the sinusoidal table of the input
width (exactly T rows, no prefix rows), the width-changing SAN-M layer, the residual
layers, a layer norm, the second stack and its layer norm (the SAN-M layer and table of
sensevoice_reference.py). Adaptor: linear, ReLU, linear, then pre-norm Transformer
layers with full attention and a ReLU feed-forward. Decoder: the layer of
blocks_causal_lm.py over the chat prompt whose first audio slots carry the adaptor
rows (one slot per 8 LFR frames), a final RMSNorm and the token table as head; greedy
decoding recomputes the whole sequence at every step.

Two cases: seeded LFR features through the encoder and adaptor, and one second of
silence (whose features are log(float32 epsilon) everywhere) through the whole run.
Run with /usr/bin/python3; writes tests/fixtures/funasr_nano/reference.json.
"""
import math

import numpy as np
import torch
import torch.nn.functional as F

import blocks_causal_lm as lm
import sensevoice_reference as sv
from blocks_common import Fixture, Weights, greedy_decode, pre_norm_layer, write_json

MELS, LFR_M, LFR_N = 8, 7, 6
IN, D, ENC_HEADS, ENC_FF, K, N_BLOCKS, TP_BLOCKS = MELS * LFR_M, 16, 2, 16, 3, 3, 1
PRE_FFN, BLOCK_FFN, AD_HEADS, AD_EPS = 16, 16, 2, 1e-5
HIDDEN, HEADS, KV_HEADS, HD, INTER = 16, 2, 1, 8, 8
LOW_FRAME_RATE = 8
BUDGET = 256
T_SEEDED = 12
SILENCE_SAMPLES = 16000

sv.D, sv.H, sv.K, sv.FF = D, ENC_HEADS, K, ENC_FF
lm.HIDDEN, lm.H, lm.HKV, lm.HD, lm.INTER = HIDDEN, HEADS, KV_HEADS, HD, INTER
lm.EPS, lm.BASE = 1e-6, 1000000.0

# The test kit's vocabulary: bytes at their own ids, every prefix of these words (each
# merge adds one byte to the previous prefix, in this order), then three special pieces.
WORDS = ["system", "user", "assistant", "Hello", " world"]


def vocabulary():
    pieces = {bytes([b]): b for b in range(256)}
    merges = {}
    for w in WORDS:
        b = w.encode()
        for i in range(2, len(b) + 1):
            merges[(b[:i - 1], b[i - 1:i])] = len(merges)
            pieces[b[:i]] = len(pieces)
    n = len(pieces)
    return pieces, merges, {"eos": n, "im_start": n + 1, "im_end": n + 2}, n + 3


PIECES, MERGES, SP, V = vocabulary()


def bpe(text):
    parts = [bytes([c]) for c in text.encode()]
    while True:
        ranked = [(MERGES[(a, b)], i) for i, (a, b) in enumerate(zip(parts, parts[1:])) if (a, b) in MERGES]
        if not ranked:
            return [PIECES[p] for p in parts]
        _, i = min(ranked)
        parts[i:i + 2] = [parts[i] + parts[i + 1]]


def chat_ids(segments):
    ids = []
    for s in segments:
        ids += [SP[s[1:]]] if s.startswith("@") else bpe(s)
    return ids


# The default request: no language, no text normalisation.
PREFIX = chat_ids(["@im_start", "system\nYou are a helpful assistant.", "@im_end", "\n", "@im_start",
                   "user\n语音转写，不进行文本规整："])
SUFFIX = chat_ids(["@im_end", "\n", "@im_start", "assistant\n"])


def encoder(W, feats):
    x = feats * math.sqrt(D) + sv.positions(IN, feats.shape[0])
    x = sv.sanm_layer(x, W["enc.encoders0.0."], False)
    for i in range(N_BLOCKS - 1):
        x = sv.sanm_layer(x, W["enc.encoders.%d." % i], True)
    x = sv.ln(x, W["enc.after_norm.weight"], W["enc.after_norm.bias"])
    for i in range(TP_BLOCKS):
        x = sv.sanm_layer(x, W["enc.tp_encoders.%d." % i], True)
    return sv.ln(x, W["enc.tp_norm.weight"], W["enc.tp_norm.bias"])


def adaptor(W, x):
    h = F.relu(x @ W["adaptor.linear1.weight"].T + W["adaptor.linear1.bias"])
    h = h @ W["adaptor.linear2.weight"].T + W["adaptor.linear2.bias"]
    return pre_norm_layer(h, W, "adaptor.blocks.0.", AD_HEADS, F.relu, AD_EPS)


def logits_of(W, audio, tokens):
    ids = PREFIX + [0] * audio.shape[0] + SUFFIX + tokens
    x = W["dec.token_embd.weight"][ids].clone()
    x[len(PREFIX):len(PREFIX) + audio.shape[0]] = audio
    p = "dec.layers.0."
    L = lm.layer_weights(W, p)
    x = lm.layer(x, L, torch.arange(x.shape[0]))
    return lm.rms(x, W["dec.output_norm.weight"]) @ W["dec.token_embd.weight"].T


def greedy(W, audio, budget=BUDGET):
    return greedy_decode(lambda tokens: logits_of(W, audio, tokens), budget, SP["eos"])


# Silence: 98 frames of 25 ms every 10 ms, stacked 7 every 6th into 17 LFR frames, each
# value the log of the power floor.
T_SILENCE = -(-(1 + (SILENCE_SAMPLES - 400) // 160) // LFR_N)
FLOOR = float(np.float32(math.log(np.finfo(np.float32).eps)))


def silence_features():
    return torch.full((T_SILENCE, IN), FLOOR)


def n_audio_of(t_lfr):
    return (t_lfr - 1) // LOW_FRAME_RATE + 1


def weights(fx):
    W = Weights(fx)
    w, norm = W.w, W.norm

    W["enc.encoders0.0."] = sv.block_weights(fx, "enc.encoders0.0.", IN)
    for i in range(N_BLOCKS - 1):
        W["enc.encoders.%d." % i] = sv.block_weights(fx, "enc.encoders.%d." % i, D)
    norm("enc.after_norm.weight", D)
    w("enc.after_norm.bias", (D,), 0.1)
    for i in range(TP_BLOCKS):
        W["enc.tp_encoders.%d." % i] = sv.block_weights(fx, "enc.tp_encoders.%d." % i, D)
    norm("enc.tp_norm.weight", D)
    w("enc.tp_norm.bias", (D,), 0.1)
    w("adaptor.linear1.weight", (PRE_FFN, D))
    w("adaptor.linear1.bias", (PRE_FFN,), 0.1)
    w("adaptor.linear2.weight", (HIDDEN, PRE_FFN))
    w("adaptor.linear2.bias", (HIDDEN,), 0.1)
    W.transformer_layer("adaptor.blocks.0.", HIDDEN, BLOCK_FFN)
    w("dec.token_embd.weight", (V, HIDDEN), 1.0)
    W.lm_layer("dec.layers.0.", HIDDEN, HEADS, KV_HEADS, HD, INTER)
    norm("dec.output_norm.weight", HIDDEN)
    return W


def flat(t):
    return [float(v) for v in t.reshape(-1)]


def short(v):
    """The shortest text of a float32, to keep the fixture small."""
    return float(str(np.float32(v)))


def main():
    torch.set_default_dtype(torch.float64)
    # The first seed whose first 24 greedy steps use three different ids, each step won
    # by more than 0.05, so the step graph's positions and cache matter to the answer.
    for seed in range(2310, 2400):
        fx = Fixture(seed)
        W = weights(fx)
        probe, probe_margin = greedy(W, adaptor(W, encoder(W, silence_features()))[:n_audio_of(T_SILENCE)], 24)
        print("seed", seed, probe[:12], probe_margin)
        if len(set(probe)) >= 3 and probe_margin > 0.05:
            break
    seeded = fx.rand("seeded_features", (T_SEEDED, IN), 1.0)
    del fx.tensors["seeded_features"]
    seeded_enc = encoder(W, seeded)

    t_lfr = T_SILENCE
    enc = encoder(W, silence_features())
    ad = adaptor(W, enc)
    n_audio = n_audio_of(t_lfr)
    audio = ad[:n_audio]
    tokens, margin = greedy(W, audio)
    print("tokens", len(tokens), tokens[:16], "margin", margin)
    out = {"params": {"t_seeded": T_SEEDED, "silence_samples": SILENCE_SAMPLES, "t_lfr": t_lfr,
                      "feature_floor": FLOOR, "prompt": PREFIX + [0] * n_audio + SUFFIX, "tokens": tokens,
                      "ended_with_eos": tokens[-1] == SP["eos"], "closest_greedy_margin": margin},
           "weights": fx.tensors,
           "seeded.features": flat(seeded),
           "seeded.enc.tp_norm.out": flat(seeded_enc),
           "seeded.adaptor.out": flat(adaptor(W, seeded_enc)),
           "enc.tp_norm.out": flat(enc),
           "adaptor.out": flat(ad),
           "dec.logits_raw.prefill": flat(logits_of(W, audio, [])[-1])}
    for t in out["weights"].values():
        t["data"] = [short(v) for v in t["data"]]
    for name in ("seeded.features", "seeded.enc.tp_norm.out", "seeded.adaptor.out", "enc.tp_norm.out", "adaptor.out",
                 "dec.logits_raw.prefill"):
        out[name] = [short(v) for v in out[name]]
    write_json("funasr_nano", out)


if __name__ == "__main__":
    main()

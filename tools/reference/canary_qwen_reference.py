"""Reference outputs of a tiny canary_qwen model, written from its description.

Independent of the graph code: the 8x subsampling is torch's own convolutions
(blocks_conformer.py), the conformer layers take relative positions per distance and
the batch norm on its raw statistics (parakeet_encoder.py, sized down here), the
perception projection is a plain linear map, and the language model is the layer of
blocks_causal_lm.py over the chat prompt whose audio placeholders carry the projected
frames; the head is the token table. Greedy decoding recomputes the whole sequence at
every step, so it stops after a few tokens (the C++ run continues; the test compares the
start of its reply). Tensors carry the model file's names and shapes, so the test writes
them into a model file as they are.
Run with /usr/bin/python3; writes tests/fixtures/canary_qwen/reference.json.
"""

import torch

import blocks_causal_lm as lm
import parakeet_encoder as pe
from blocks_common import Fixture, Weights, chat_vocab_ids, greedy_decode, write_json

M, C, D, ENC_HEADS, FF, K, T, ENC_LAYERS = 128, 2, 8, 2, 16, 3, 40, 1
HIDDEN, HEADS, KV_HEADS, INTER, DEC_LAYERS = 16, 4, 2, 8, 1
HD = HIDDEN // HEADS
STEPS = 12  # greedy tokens computed here

# The test kit's vocabulary: bytes at their own ids, then every prefix of these words
# (so merges build them), then the special pieces.
WORDS = ["user", "Transcribe", " the", " following", "assistant", "hello", " world"]


IDS, SP, V = chat_vocab_ids(WORDS, ["eos", "im_start", "im_end", "audio"])
NL = ord("\n")
# "<|im_start|>user\nTranscribe the following: " | audio | "<|im_end|>\n<|im_start|>assistant\n"
PREFIX = [SP["im_start"], IDS["user"], NL, IDS["Transcribe"], IDS[" the"], IDS[" following"], ord(":"), ord(" ")]
SUFFIX = [SP["im_end"], NL, SP["im_start"], IDS["assistant"], NL]

pe.D, pe.H, pe.HD, pe.FF, pe.K = D, ENC_HEADS, D // ENC_HEADS, FF, K
lm.HIDDEN, lm.H, lm.HKV, lm.HD, lm.INTER = HIDDEN, HEADS, KV_HEADS, HD, INTER
lm.EPS, lm.BASE = 1e-6, 10000.0


def encoder(mel, pre, blocks, W):
    return pe.whole_utterance(mel, pre, blocks) @ W["enc.proj.weight"].T + W["enc.proj.bias"]


def logits_of(W, audio, tokens):
    """Logits of every position of prompt + tokens."""
    ids = PREFIX + [SP["audio"]] * audio.shape[0] + SUFFIX + tokens
    x = W["dec.token_embd.weight"][ids].clone()
    x[len(PREFIX):len(PREFIX) + audio.shape[0]] = audio
    pos = torch.arange(x.shape[0])
    for l in range(DEC_LAYERS):
        p = "dec.blocks.%d." % l
        L = lm.layer_weights(W, p)
        x = lm.layer(x, L, pos)
    return lm.rms(x, W["dec.output_norm.weight"]) @ W["dec.token_embd.weight"].T


def greedy(W, audio):
    """Up to STEPS tokens (stopping after end-of-sequence), the last-row logits after
    each prefix, and the smallest margin between the best and the second-best logit."""
    rows = []
    tokens, margin = greedy_decode(lambda tokens: logits_of(W, audio, tokens), STEPS, SP["eos"], rows)
    return tokens, rows, margin


def build(seed):
    fx = Fixture(seed)
    pre = pe.pre_encode_weights(fx, C, (("out.weight", (D, C * 16), 0.3), ("out.bias", (D,), 0.1)))
    blocks = [pe.block_weights(fx, n) for n in range(ENC_LAYERS)]
    W = Weights(fx)
    w, norm = W.w, W.norm

    w("enc.proj.weight", (HIDDEN, D), 0.5)
    w("enc.proj.bias", (HIDDEN,), 0.1)
    w("dec.token_embd.weight", (V, HIDDEN), 1.0)
    for l in range(DEC_LAYERS):
        W.lm_layer("dec.blocks.%d." % l, HIDDEN, HEADS, KV_HEADS, HD, INTER)
    norm("dec.output_norm.weight", HIDDEN)
    mel = fx.rand("mel", (1, 1, M, T), 1.0)
    del fx.tensors["mel"]
    audio = encoder(mel, pre, blocks, W)
    tokens, rows, margin = greedy(W, audio)
    return fx, mel, audio, tokens, rows, margin


def main():
    # The first seed whose greedy steps each win by more than 0.05 and whose tokens vary.
    for seed in range(7100, 7400):
        fx, mel, audio, tokens, rows, margin = build(seed)
        if margin > 0.05 and len(set(tokens)) >= 3:
            break
    print("seed", seed, "tokens", tokens, "margin", margin)
    out = {"params": {"frames": T, "prompt_prefix": PREFIX, "prompt_suffix": SUFFIX, "tokens": tokens,
                      "ended_with_eos": tokens[-1] == SP["eos"]},
           "weights": fx.tensors,
           "mel": [float(v) for v in mel.reshape(-1)],
           "perception.proj.out": [float(v) for v in audio.reshape(-1)],
           "dec.logits_raw.gen0": [float(v) for v in rows[0]]}
    if len(rows) > 8:
        out["dec.logits_raw.gen8"] = [float(v) for v in rows[8]]
    write_json("canary_qwen", out)


if __name__ == "__main__":
    torch.set_default_dtype(torch.float64)
    main()

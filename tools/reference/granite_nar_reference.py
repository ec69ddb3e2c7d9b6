"""Reference outputs of the tiny granite_speech_nar model of
engine/families/granite_nar/granite_nar_testutil.h (two encoder layers, both captured:
layer list {1, -1}), written from its description:

- encoder (torch, float64): the granite conformer layer of granite_reference.py under
  this family's tensor names; after layer n/2 - 1 the character-CTC logits are kept,
  their softmax's class 0 gives the blank probability of every frame, and the bypass of
  the softmax is added; the captured layers are concatenated in list order; a BPE CTC
  head reads the final output;
- hypothesis (numpy): pools of `pool` frames averaged with weights (1 - blank) / pool
  sum, greedy CTC collapse with blank 0 (class k is token k - 1);
- projector (torch): per-captured-layer layer norms, the layer projection with the
  tanh-approximated GELU, zero frames to whole windows, keys and values = frames plus
  the window position table, queries = the mean of each group of `downsample` frames
  plus the query table, cross-attention-only layers with SiLU feed-forwards, an output
  norm and linear map; only the first min(tokens, T / downsample) rows are used;
- language model (torch): audio rows unscaled, slotted text rows (hypothesis at odd
  positions, end of text elsewhere, at least 8) times the embedding multiplier; RMSNorm
  layers with NEOX rotary positions, unmasked grouped-query attention scaled by the
  attention multiplier, residual branches times the residual multiplier, SwiGLU; the
  token table as head over the text rows, divided by the logits scaling;
- answer (numpy): per-position argmax, end of text dropped, repeats collapsed.

Writes tests/fixtures/granite_nar/reference.json and reference_weights.f32 (float32
weights in the JSON index's order). Run with /usr/bin/python3 from anywhere.
"""
import math
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import granite_reference as gr  # noqa: E402  (its conformer layer)

ROOT = gr.ROOT
OUT = os.path.join(ROOT, "tests", "fixtures", "granite_nar")

MELS, H, ENC_HEADS, CTC, FF_MULT, K, CONV_EXP, MAX_POS, CONTEXT, POOL = 8, 16, 2, 6, 2, 3, 2, 8, 4, 4
ENC_LAYERS, LAYERS = 2, [1, -1]
PRJ_LAYERS, P, MLP, PRJ_HEADS, BLOCK, DOWN, PRJ_EPS = 1, 8, 2, 2, 6, 2, 1e-6
DEC_LAYERS, HEADS, KV_HEADS, HD, INTER = 2, 2, 1, 8, 8
D = HEADS * HD
RMS_EPS, ROPE_BASE = 1e-5, 10000.0
EMB_MULT, LOGITS_SCALE, ATTN_MULT, RES_MULT = 3.0, 2.0, 0.25, 0.5
V = 256 + 3 + 1  # bytes, three word pieces, end of text
EOS = V - 1
BPE = V + 1
T = 14

# The shared conformer layer reads these module globals.
gr.H, gr.ENC_HEADS, gr.K, gr.MAX_POS, gr.CONTEXT, gr.T = H, ENC_HEADS, K, MAX_POS, CONTEXT, T
gr.C = H * CONV_EXP

draw = gr.Uniform(6868)
rng, weights = draw.rng, draw.weights
put, norm, lin = draw.put, draw.norm, draw.lin
apply, layer_norm, rms_w = gr.apply, gr.layer_norm, None
# The language model's norm and rotary positions, with the same epsilon, base and head width.
assert (RMS_EPS, ROPE_BASE, HD) == (gr.RMS_EPS, gr.ROPE_BASE, gr.HD)
rms, rope = gr.rms, gr.rope

C = H * CONV_EXP
W_in = lin("enc.input_linear", 2 * MELS, H)
W_ctc = lin("enc.ctc_proj", H, CTC)
W_byp = lin("enc.ctc_bypass", CTC, H)
W_bpe = lin("enc.ctc_bpe", H, BPE)
enc = [draw.conformer_layer(f"enc.blocks.{l}.", "_", H, FF_MULT, C, K, ENC_HEADS, MAX_POS) for l in range(ENC_LAYERS)]
NL = len(LAYERS)
Pj = lin("prj.layer_projector", H * NL, P)
P_out_norm = norm("prj.out_norm", P)
P_out = lin("prj.out_linear", P, D)
query = put("prj.query", [P, BLOCK // DOWN, 1], 0.5).reshape(BLOCK // DOWN, P)
window_pos = put("prj.window_positions", [P, BLOCK, 1], 0.5).reshape(BLOCK, P)
layer_norms = [norm(f"prj.layer_norms.{i}", H) for i in range(NL)]
prj = []
for l in range(PRJ_LAYERS):
    b = f"prj.blocks.{l}."
    prj.append({"n_attn": norm(b + "norm_attn", P), "n_ffn": norm(b + "norm_ffn", P),
                "q": lin(b + "cross_attn_q", P, P), "k": lin(b + "cross_attn_k", P, P),
                "v": lin(b + "cross_attn_v", P, P), "o": lin(b + "cross_attn_o", P, P),
                "fc1": lin(b + "ffn_fc1", P, P * MLP), "fc2": lin(b + "ffn_fc2", P * MLP, P)})
emb = put("dec.token_embd.weight", [D, V], 1.0)
dec = [draw.decoder_layer(f"dec.blocks.{l}.", D, HEADS, KV_HEADS, HD, INTER) for l in range(DEC_LAYERS)]
out_norm = put("dec.output_norm.weight", [D], 0.1, 1.0)


def encoder(mel):
    x = apply(mel, W_in)
    slots = [None] * len(LAYERS)
    ctc = blank = None
    for l, L in enumerate(enc):
        x = gr.macaron(x, L["n_ff1"], L["ff1_up"], L["ff1_down"])
        x = x + gr.shaw_attention(x, L)
        x = gr.conv_module(x, L)
        x = gr.macaron(x, L["n_ff2"], L["ff2_up"], L["ff2_down"])
        x = layer_norm(x, L["n_post"])
        if l == ENC_LAYERS // 2 - 1:
            ctc = apply(x, W_ctc)
            p = torch.softmax(ctc, -1)
            blank = p[:, 0]
            x = x + apply(p, W_byp)
        for i, e in enumerate(LAYERS):
            if (e - 1 if e > 0 else e + ENC_LAYERS if e < 0 else 0) == l:
                slots[i] = x
    return torch.cat(slots, -1), ctc, blank, apply(x, W_bpe)


def hypothesis(importance, logits):
    out, prev = [], -1
    for a in range(0, T, POOL):
        w = importance[a:a + POOL].astype(np.float32)
        s = np.float32(w.sum())
        label = 0
        if s > 1e-9:
            y = ((w / s)[:, None].astype(np.float64) * logits[a:a + POOL]).sum(0)
            label = int(np.argmax(y))
        if label != 0 and label != prev:
            out.append(label - 1)
        prev = label
    return out


def projector(states):
    nw = (T + BLOCK - 1) // BLOCK
    parts = [layer_norm(states[:, i * H:(i + 1) * H], layer_norms[i], PRJ_EPS) for i in range(NL)]
    h = torch.nn.functional.gelu(apply(torch.cat(parts, -1), Pj), approximate="tanh")
    h = torch.cat([h, torch.zeros(nw * BLOCK - T, P, dtype=h.dtype)])
    rows = []
    for w in range(nw):
        f = h[w * BLOCK:(w + 1) * BLOCK]
        kv = f + window_pos
        x = f.reshape(BLOCK // DOWN, DOWN, P).mean(1) + query
        for L in prj:
            a = layer_norm(x, L["n_attn"], PRJ_EPS)
            x = x + apply(gr.mha(apply(a, L["q"]), apply(kv, L["k"]), apply(kv, L["v"]), PRJ_HEADS), L["o"])
            g = layer_norm(x, L["n_ffn"], PRJ_EPS)
            x = x + apply(torch.nn.functional.silu(apply(g, L["fc1"])), L["fc2"])
        rows.append(apply(layer_norm(x, P_out_norm, PRJ_EPS), P_out))
    return torch.cat(rows)


def language_model(audio, text_ids):
    x = torch.cat([audio, emb[torch.tensor(text_ids)] * EMB_MULT])
    t = x.shape[0]
    for L in dec:
        a = rms(x, L["n_attn"])
        q, k, v = rope(a @ L["q"].T, HEADS), rope(a @ L["k"].T, KV_HEADS), (a @ L["v"].T).reshape(t, KV_HEADS, HD)
        out = torch.zeros(t, HEADS, HD, dtype=x.dtype)
        for h in range(HEADS):
            g = h // (HEADS // KV_HEADS)
            p = torch.softmax((q[:, h] @ k[:, g].T) * ATTN_MULT, -1)
            out[:, h] = p @ v[:, g]
        x = x + RES_MULT * (out.reshape(t, HEADS * HD) @ L["o"].T)
        f = rms(x, L["n_ffn"])
        x = x + RES_MULT * ((torch.nn.functional.silu(f @ L["gate"].T) * (f @ L["up"].T)) @ L["down"].T)
    y = rms(x[audio.shape[0]:], out_norm)
    return (y @ emb.T) / LOGITS_SCALE


def main():
    mel = rng.uniform(-1.0, 1.0, size=(T, 2 * MELS)).astype(np.float32)
    states, ctc, blank, bpe = encoder(torch.from_numpy(mel.astype(np.float64)))
    importance = (1.0 - blank.numpy()).astype(np.float32)
    hyp = hypothesis(importance, bpe.numpy())
    proj = projector(states)
    n_audio = min(proj.shape[0], T // DOWN)
    slotted = [EOS] * max(8, 2 * len(hyp) + 1)
    for k, tok in enumerate(hyp):
        slotted[2 * k + 1] = tok
    logits = language_model(proj[:n_audio], slotted)
    ids, prev = [], -1
    for c in np.argmax(logits.numpy(), 1).tolist():
        if c == EOS:
            prev = EOS
            continue
        if c != prev:
            ids.append(c)
        prev = c

    flat = gr.flat
    fixture = {
        "params": {"t": T, "vocab": V, "n_audio": n_audio, "hypothesis": hyp, "slotted": slotted, "ids": ids},
        "mel_input": [float(v) for v in mel.reshape(-1)],
        "enc.ctc_logits": flat(ctc),
        "proj.out": flat(proj),
        "dec.text_logits": flat(logits),
    }
    offset = draw.write(OUT, fixture)
    print(f"{len(weights)} weights ({offset} floats), hypothesis {hyp}, n_audio {n_audio}, ids {ids}")


if __name__ == "__main__":
    main()

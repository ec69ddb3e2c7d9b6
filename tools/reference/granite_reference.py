"""Reference outputs of the tiny granite_speech model of
engine/families/granite/granite_testutil.h (with the output of encoder layer 1
concatenated in front of the final one), written from its description in torch,
float64, with plain per-block and per-position loops:

- encoder: stacked mel rows through the input projection, then per layer the macaron
  feed-forward, block-local attention with Shaw relative positions (the frames cut into
  blocks of `context` frames; the score of query i and key j in a block adds q_i times
  table row max_pos + i - j; keys past the last block's valid frames are hidden), the
  convolution module (GLU, depth-wise convolution, batch norm, SiLU), the second
  feed-forward and the output norm; the CTC softmax fed back after layer n/2 - 1;
- projector: three learned queries (layer-normed, tiled to window/downsample per
  window) through Q-Former layers of self-attention, cross-attention to the window's
  frames (zero frames past the end) and an exact-GELU feed-forward, each followed by a
  residual layer norm, then a linear map into the language model's width;
- language model: the audio rows spliced into the prompt's embeddings, everything
  times the embedding multiplier; RMSNorm layers with NEOX rotary positions, grouped
  query attention scaled by the attention multiplier, residual branches times the
  residual multiplier, SwiGLU; the untied head divided by the logits scaling; greedy
  decoding recomputes the whole sequence at every step.

Writes tests/fixtures/granite/reference.json (inputs, expected outputs, the weight
index) and reference_weights.f32 (every weight, float32, in index order). Run with
/usr/bin/python3 from anywhere.
"""
import json
import math
import os

import numpy as np
import torch

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
OUT = os.path.join(ROOT, "tests", "fixtures", "granite")

MELS, H, ENC_HEADS, CTC, FF_MULT, K = 8, 16, 2, 6, 2, 3
CONV_EXP = 2
MAX_POS, CONTEXT = 8, 4
ENC_LAYERS, CAT = 2, [1]
PRJ_LAYERS, Q, PRJ_INTER, PRJ_HEADS, PRJ_EPS = 1, 8, 16, 2, 1e-12
WINDOW, DOWNSAMPLE = 6, 2
DEC_LAYERS, HEADS, KV_HEADS, HD, INTER = 2, 2, 1, 8, 8
D = HEADS * HD
RMS_EPS, ROPE_BASE = 1e-5, 10000.0
EMB_MULT, LOGITS_SCALE, ATTN_MULT, RES_MULT = 3.0, 2.0, 0.25, 0.5
T = 14  # stacked rows: 4 blocks of 4 (the last holds 2), 3 windows of 6 (the last holds 2)
STEPS = 12


def vocabulary_size():
    # bytes, the merged prefixes of the prompt words, five answer pieces, five chat pieces
    merged = sum(len(w) - 1 for w in ["system", "user", "assistant", "USER"])
    return 256 + merged + 5 + 5


V = vocabulary_size()
EOT = V - 4  # order: audio, end_of_text, pad, start_of_role, end_of_role

class Uniform:
    """Weights drawn uniformly from a seeded generator in the order asked for, each kept
    under its name as float32 in ggml data order (C order of the reversed shape) and
    returned as float64 torch."""

    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)
        self.weights = {}  # name -> (ne, float32 array)

    def put(self, name, ne, scale=0.3, offset=0.0):
        a = (offset + scale * self.rng.uniform(-1.0, 1.0, size=int(np.prod(ne)))).astype(np.float32)
        self.weights[name] = (list(ne), a)
        return torch.from_numpy(a.astype(np.float64)).reshape(list(reversed(ne)))

    def norm(self, p, n):
        return self.put(p + ".weight", [n], 0.1, 1.0), self.put(p + ".bias", [n], 0.1)

    def lin(self, p, n_in, n_out):
        return self.put(p + ".weight", [n_in, n_out]), self.put(p + ".bias", [n_out], 0.1)

    def conformer_layer(self, b, sep, h, ff_mult, c, k, heads, max_pos):
        """The encoder layer under b, its sub-module names joined by sep ("ff1" sep "up")."""
        put, norm, lin = self.put, self.norm, self.lin
        L = {}
        L["n_ff1"] = norm(b + "norm_ff1", h)
        L["ff1_up"] = lin(b + "ff1" + sep + "up", h, h * ff_mult)
        L["ff1_down"] = lin(b + "ff1" + sep + "down", h * ff_mult, h)
        L["n_attn"] = norm(b + "norm_attn", h)
        L["q"] = put(b + "attn" + sep + "q.weight", [h, h])
        L["kv"] = put(b + "attn" + sep + "kv.weight", [h, 2 * h])
        L["out"] = lin(b + "attn" + sep + "out", h, h)
        L["rel"] = put(b + "attn" + sep + "rel_pos_emb.weight", [h // heads, 2 * max_pos + 1])
        L["n_conv"] = norm(b + "norm_conv", h)
        L["pw1"] = (put(b + "conv" + sep + "pointwise1.weight", [1, h, 2 * c]).reshape(2 * c, h),
                    put(b + "conv" + sep + "pointwise1.bias", [2 * c], 0.1))
        L["dw"] = put(b + "conv" + sep + "depthwise.weight", [k, 1, c])  # torch (C, 1, K)
        bn = b + "conv" + sep + "bn."
        L["bn"] = (put(bn + "weight", [c], 0.1, 1.0), put(bn + "bias", [c], 0.1),
                   put(bn + "running_mean", [c], 0.1), put(bn + "running_var", [c], 0.1, 1.0))
        L["pw2"] = (put(b + "conv" + sep + "pointwise2.weight", [1, c, h]).reshape(h, c),
                    put(b + "conv" + sep + "pointwise2.bias", [h], 0.1))
        L["n_ff2"] = norm(b + "norm_ff2", h)
        L["ff2_up"] = lin(b + "ff2" + sep + "up", h, h * ff_mult)
        L["ff2_down"] = lin(b + "ff2" + sep + "down", h * ff_mult, h)
        L["n_post"] = norm(b + "norm_post", h)
        return L

    def decoder_layer(self, b, d, heads, kv_heads, hd, inter):
        put = self.put
        return {
            "n_attn": put(b + "norm_attn.weight", [d], 0.1, 1.0),
            "n_ffn": put(b + "norm_ffn.weight", [d], 0.1, 1.0),
            "q": put(b + "attn.q.weight", [d, heads * hd], 0.5),
            "k": put(b + "attn.k.weight", [d, kv_heads * hd], 0.5),
            "v": put(b + "attn.v.weight", [d, kv_heads * hd], 0.5),
            "o": put(b + "attn.o.weight", [heads * hd, d], 0.5),
            "gate": put(b + "ffn.gate.weight", [d, inter]),
            "up": put(b + "ffn.up.weight", [d, inter]),
            "down": put(b + "ffn.down.weight", [inter, d]),
        }

    def write(self, out, fixture):
        """Writes every weight to out/reference_weights.f32 in name order, then `fixture`
        with their names, shapes and offsets last under "weights" to out/reference.json;
        returns the count of floats."""
        os.makedirs(out, exist_ok=True)
        index, blob, offset = [], [], 0
        for name in sorted(self.weights):
            ne, a = self.weights[name]
            index.append({"name": name, "ne": ne, "offset": offset})
            blob.append(a)
            offset += a.size
        np.concatenate(blob).astype("<f4").tofile(os.path.join(out, "reference_weights.f32"))
        fixture["weights"] = index
        with open(os.path.join(out, "reference.json"), "w") as f:
            json.dump(fixture, f)
        return offset


def flat(t):
    return [float(v) for v in np.asarray(t.detach().numpy(), dtype=np.float32).reshape(-1)]


draw = Uniform(6767)
rng, weights = draw.rng, draw.weights
put, norm, lin = draw.put, draw.norm, draw.lin


def apply(x, wb):
    return x @ wb[0].T + wb[1]


def layer_norm(x, wb, eps=1e-5):
    return torch.nn.functional.layer_norm(x, (x.shape[-1],), wb[0], wb[1], eps)


# ---- weights, drawn in a fixed order ----
E = H * (1 + len(CAT))
C = H * CONV_EXP
W_in = lin("enc.input_linear", 2 * MELS, H)
W_ctc = lin("enc.ctc_proj", H, CTC)
W_byp = lin("enc.ctc_bypass", CTC, H)
enc = [draw.conformer_layer(f"enc.blocks.{l}.", ".", H, FF_MULT, C, K, ENC_HEADS, MAX_POS) for l in range(ENC_LAYERS)]
query = put("proj.query", [Q, 3, 1], 1.0).reshape(3, Q)
P_lin = lin("proj.linear", Q, D)
P_norm = norm("proj.qformer.final_norm", Q)
prj = []
for l in range(PRJ_LAYERS):
    b = f"proj.qformer.blocks.{l}."
    L = {}
    for n in ["self_attn.q", "self_attn.k", "self_attn.v", "self_attn.out", "cross_attn.q", "cross_attn.out"]:
        L[n] = lin(b + n, Q, Q)
    L["cross_attn.k"] = lin(b + "cross_attn.k", E, Q)
    L["cross_attn.v"] = lin(b + "cross_attn.v", E, Q)
    L["n_sa"] = norm(b + "norm_self_attn", Q)
    L["n_ca"] = norm(b + "norm_cross_attn", Q)
    L["n_ffn"] = norm(b + "norm_ffn", Q)
    L["up"] = lin(b + "ffn.up", Q, PRJ_INTER)
    L["down"] = lin(b + "ffn.down", PRJ_INTER, Q)
    prj.append(L)
emb = put("dec.token_embd.weight", [D, V], 1.0)
dec = [draw.decoder_layer(f"dec.blocks.{l}.", D, HEADS, KV_HEADS, HD, INTER) for l in range(DEC_LAYERS)]
out_norm = put("dec.output_norm.weight", [D], 0.1, 1.0)
head = put("dec.output.weight", [D, V], 1.0)


# ---- encoder ----
def shaw_attention(x, L):
    hd = H // ENC_HEADS
    h = layer_norm(x, L["n_attn"])
    n_blocks = (T + CONTEXT - 1) // CONTEXT
    pad = n_blocks * CONTEXT - T
    h = torch.cat([h, torch.zeros(pad, H, dtype=h.dtype)])
    q = h @ L["q"].T
    kv = h @ L["kv"].T
    k, v = kv[:, :H], kv[:, H:]
    out = torch.zeros(n_blocks * CONTEXT, H, dtype=x.dtype)
    for blk in range(n_blocks):
        valid = CONTEXT if blk < n_blocks - 1 else T - CONTEXT * (n_blocks - 1)
        for head in range(ENC_HEADS):
            sl = slice(head * hd, (head + 1) * hd)
            for i in range(CONTEXT):
                qi = q[blk * CONTEXT + i, sl]
                scores = []
                for j in range(CONTEXT):
                    kj = k[blk * CONTEXT + j, sl]
                    r = L["rel"][MAX_POS + i - j]
                    s = (qi @ kj + qi @ r) / math.sqrt(hd)
                    scores.append(s if j < valid else torch.tensor(-math.inf, dtype=x.dtype))
                p = torch.softmax(torch.stack(scores), 0)
                out[blk * CONTEXT + i, sl] = sum(p[j] * v[blk * CONTEXT + j, sl] for j in range(CONTEXT))
    return apply(out[:T], L["out"])


def conv_module(x, L):
    h = apply(layer_norm(x, L["n_conv"]), L["pw1"])
    h = h[:, :C] * torch.sigmoid(h[:, C:])
    h = torch.nn.functional.conv1d(h.T.unsqueeze(0), L["dw"], padding=(K - 1) // 2, groups=C)[0].T
    g, bta, mean, var = L["bn"]
    h = torch.nn.functional.silu((h - mean) / torch.sqrt(var + 1e-5) * g + bta)
    return x + apply(h, L["pw2"])


def macaron(x, n, up, down):
    return x + 0.5 * apply(torch.nn.functional.silu(apply(layer_norm(x, n), up)), down)


def encoder(mel):
    x = apply(mel, W_in)
    kept = []
    for l, L in enumerate(enc):
        x = macaron(x, L["n_ff1"], L["ff1_up"], L["ff1_down"])
        x = x + shaw_attention(x, L)
        x = conv_module(x, L)
        x = macaron(x, L["n_ff2"], L["ff2_up"], L["ff2_down"])
        x = layer_norm(x, L["n_post"])
        if l + 1 in CAT:
            kept.append(x)
        if l + 1 == ENC_LAYERS // 2:
            x = x + apply(torch.softmax(apply(x, W_ctc), -1), W_byp)
    return torch.cat(kept + [x], -1)


# ---- projector ----
def mha(q, k, v, heads):
    hd = q.shape[-1] // heads
    out = torch.zeros_like(q)
    for h in range(heads):
        sl = slice(h * hd, (h + 1) * hd)
        p = torch.softmax(q[:, sl] @ k[:, sl].T / math.sqrt(hd), -1)
        out[:, sl] = p @ v[:, sl]
    return out


def projector(enc_out):
    n_windows = (T + WINDOW - 1) // WINDOW
    frames = torch.cat([enc_out, torch.zeros(n_windows * WINDOW - T, E, dtype=enc_out.dtype)])
    qpw = WINDOW // DOWNSAMPLE
    base = layer_norm(query, P_norm, PRJ_EPS)
    rows = []
    for w in range(n_windows):
        f = frames[w * WINDOW:(w + 1) * WINDOW]
        h = base.repeat(qpw // 3, 1)
        for L in prj:
            s = mha(apply(h, L["self_attn.q"]), apply(h, L["self_attn.k"]), apply(h, L["self_attn.v"]), PRJ_HEADS)
            h = layer_norm(apply(s, L["self_attn.out"]) + h, L["n_sa"], PRJ_EPS)
            c = mha(apply(h, L["cross_attn.q"]), apply(f, L["cross_attn.k"]), apply(f, L["cross_attn.v"]), PRJ_HEADS)
            h = layer_norm(apply(c, L["cross_attn.out"]) + h, L["n_ca"], PRJ_EPS)
            ffn = apply(torch.nn.functional.gelu(apply(h, L["up"])), L["down"])
            h = layer_norm(ffn + h, L["n_ffn"], PRJ_EPS)
        rows.append(h)
    return apply(torch.cat(rows), P_lin)


# ---- language model ----
def rms(x, w):
    return x / torch.sqrt((x * x).mean(-1, keepdim=True) + RMS_EPS) * w


def rope(x, n_heads):
    # x (T, n_heads * HD); NEOX: dimension i pairs with i + HD/2
    t = x.shape[0]
    x = x.reshape(t, n_heads, HD).clone()
    half = HD // 2
    pos = torch.arange(t, dtype=torch.float64)[:, None]
    theta = pos * ROPE_BASE ** (-torch.arange(half, dtype=torch.float64) * 2 / HD)[None, :]
    cos, sin = torch.cos(theta)[:, None, :], torch.sin(theta)[:, None, :]
    a, b = x[..., :half].clone(), x[..., half:].clone()
    x[..., :half] = a * cos - b * sin
    x[..., half:] = b * cos + a * sin
    return x


def language_model(x):
    t = x.shape[0]
    x = x * EMB_MULT
    for L in dec:
        a = rms(x, L["n_attn"])
        q, k, v = rope(a @ L["q"].T, HEADS), rope(a @ L["k"].T, KV_HEADS), (a @ L["v"].T).reshape(t, KV_HEADS, HD)
        out = torch.zeros(t, HEADS, HD, dtype=x.dtype)
        group = HEADS // KV_HEADS
        for h in range(HEADS):
            g = h // group
            for i in range(t):
                s = (k[:i + 1, g] @ q[i, h]) * ATTN_MULT
                out[i, h] = torch.softmax(s, 0) @ v[:i + 1, g]
        x = x + RES_MULT * (out.reshape(t, HEADS * HD) @ L["o"].T)
        f = rms(x, L["n_ffn"])
        x = x + RES_MULT * ((torch.nn.functional.silu(f @ L["gate"].T) * (f @ L["up"].T)) @ L["down"].T)
    y = rms(x[-1], out_norm)
    return (y @ head.T) / LOGITS_SCALE


def main():
    mel = rng.uniform(-1.0, 1.0, size=(T, 2 * MELS)).astype(np.float32)
    enc_out = encoder(torch.from_numpy(mel.astype(np.float64)))
    proj_out = projector(enc_out)
    n_audio = proj_out.shape[0]
    prefix = list(b"USER: ")
    suffix = list(b"hi?\n ASSISTANT:")
    ids = prefix + [0] * n_audio + suffix

    def embed(seq):
        x = emb[torch.tensor(seq)].clone()
        x[len(prefix):len(prefix) + n_audio] = proj_out
        return x

    logits = language_model(embed(ids))
    seq, tokens = list(ids), []
    nxt = int(torch.argmax(logits))
    while nxt != EOT and len(tokens) < STEPS:
        tokens.append(nxt)
        seq.append(nxt)
        nxt = int(torch.argmax(language_model(embed(seq))))

    fixture = {
        "params": {"t": T, "vocab": V, "n_audio": n_audio, "prefix": prefix, "suffix": suffix,
                   "tokens": tokens, "ended": nxt == EOT, "steps": STEPS},
        "mel_input": [float(v) for v in mel.reshape(-1)],
        "enc.out": flat(enc_out),
        "proj.out": flat(proj_out),
        "dec.logits_raw": flat(logits),
    }
    offset = draw.write(OUT, fixture)
    print(f"{len(weights)} weights ({offset} floats), n_audio {n_audio}, tokens {tokens}")


if __name__ == "__main__":
    main()

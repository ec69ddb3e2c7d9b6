"""Reference outputs of a tiny gigaam model, written from its description: uncentred
log-mel frames (window and filterbank from the file, power spectrum, clamp to
[1e-9, 1e9], natural log), two stride-2 convolutions with ReLU, conformer layers whose
queries and keys read the input rotated by rotary embeddings (halves of each head turn
together, base 5000) while values read it unrotated, a convolution module with a layer
norm, and the two heads: a one-layer LSTM transducer with a ReLU joint searched greedily
(at most 10 tokens per frame, the blank last) and a CTC head searched greedily.

Features are numpy in float64; the encoder, LSTM, joint and searches are torch in
float64. The seed is chosen so that every greedy decision wins by a clear margin.

Run with /usr/bin/python3; writes tests/fixtures/gigaam/reference.json.
"""
import json
import os

import numpy as np
import torch
import torch.nn.functional as F

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
OUT = os.path.join(ROOT, "tests", "fixtures", "gigaam", "reference.json")

D, HEADS, LAYERS, FF, CONV_K, SUBS_K, MELS = 8, 2, 2, 16, 3, 3, 4
N_FFT, WIN, HOP = 400, 400, 160
H, J, CLASSES = 8, 8, 6
N_SAMPLES = 8000
HD = D // HEADS
N_FREQ = N_FFT // 2 + 1
PIECES = ["\u2581" + w for w in ("the", "cat", "sat", "on", "mat")] + ["<blk>"]
assert len(PIECES) == CLASSES
MIN_MARGIN = 0.02


class Weights:
    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)
        self.store = {}

    def put(self, name, ne, a):
        a = np.asarray(a, dtype=np.float32)
        self.store[name] = {"ne": list(ne), "data": a.reshape(-1).tolist()}
        return torch.from_numpy(a.astype(np.float64))

    def rand(self, name, ne, scale=0.3, offset=0.0):
        shape = tuple(reversed(ne))  # ggml ne0 innermost
        return self.put(name, ne, offset + self.rng.standard_normal(shape) * scale)


def log_mel(audio, window, bank):
    frames = (len(audio) - WIN) // HOP + 1
    out = np.zeros((MELS, frames))
    for t in range(frames):
        buf = np.zeros(N_FFT)
        buf[:WIN] = audio[t * HOP:t * HOP + WIN] * window
        power = np.abs(np.fft.fft(buf)[:N_FREQ]) ** 2
        e = bank @ power
        out[:, t] = np.log(np.clip(e, 1e-9, 1e9))
    return out


def ln(x, w, b):
    return F.layer_norm(x, (x.shape[-1],), w, b, 1e-5)


def linear(x, w, b):
    return x @ w.T + b


def rotary(x, pos):
    """x (T, heads, HD): element j turns with element j + HD/2."""
    half = HD // 2
    inv = 5000.0 ** (-2.0 * torch.arange(half, dtype=torch.float64) / HD)
    ang = pos[:, None].double() * inv[None, :]
    c, s = torch.cos(ang)[:, None, :], torch.sin(ang)[:, None, :]
    x0, x1 = x[..., :half], x[..., half:]
    return torch.cat([x0 * c - x1 * s, x0 * s + x1 * c], dim=-1)


def encoder(mel, W):
    x = torch.from_numpy(mel)[None]  # (1, MELS, T)
    pad = (SUBS_K - 1) // 2
    for i in (0, 2):
        x = F.relu(F.conv1d(x, W[f"enc.pre_encode.conv.{i}.weight"], W[f"enc.pre_encode.conv.{i}.bias"],
                            stride=2, padding=pad))
    x = x[0].T  # (T', D)
    t = x.shape[0]
    pos = torch.arange(t)
    for l in range(LAYERS):
        p = lambda n: W[f"enc.blocks.{l}.{n}"]

        def ff(x, k):
            y = ln(x, p(f"norm_{k}.weight"), p(f"norm_{k}.bias"))
            y = F.silu(linear(y, p(f"{k}.linear1.weight"), p(f"{k}.linear1.bias")))
            return x + 0.5 * linear(y, p(f"{k}.linear2.weight"), p(f"{k}.linear2.bias"))

        h = ff(x, "ff1")
        a = ln(h, p("norm_attn.weight"), p("norm_attn.bias"))
        r = rotary(a.reshape(t, HEADS, HD), pos).reshape(t, D)
        q = linear(r, p("attn.linear_q.weight"), p("attn.linear_q.bias")).reshape(t, HEADS, HD).transpose(0, 1)
        k = linear(r, p("attn.linear_k.weight"), p("attn.linear_k.bias")).reshape(t, HEADS, HD).transpose(0, 1)
        v = linear(a, p("attn.linear_v.weight"), p("attn.linear_v.bias")).reshape(t, HEADS, HD).transpose(0, 1)
        att = torch.softmax(q @ k.transpose(1, 2) / np.sqrt(HD), dim=-1) @ v
        h2 = h + linear(att.transpose(0, 1).reshape(t, D), p("attn.linear_out.weight"), p("attn.linear_out.bias"))
        c = ln(h2, p("norm_conv.weight"), p("norm_conv.bias"))
        c = linear(c, p("conv.pointwise1.weight")[:, :, 0], p("conv.pointwise1.bias"))
        c = c[:, :D] * torch.sigmoid(c[:, D:])
        c = F.conv1d(c.T[None], p("conv.depthwise.weight"), p("conv.depthwise.bias"), padding=(CONV_K - 1) // 2,
                     groups=D)[0].T
        c = F.silu(ln(c, p("conv.ln.weight"), p("conv.ln.bias")))
        h3 = h2 + linear(c, p("conv.pointwise2.weight")[:, :, 0], p("conv.pointwise2.bias"))
        x = ln(ff(h3, "ff2"), p("norm_out.weight"), p("norm_out.bias"))
    return x


def margin(v, best):
    others = torch.cat([v[:best], v[best + 1:]])
    return float(v[best] - others.max())


def rnnt_greedy(enc, W):
    proj = linear(enc, W["joint.enc.weight"], W["joint.enc.bias"])
    h = torch.zeros(H, dtype=torch.float64)
    c = torch.zeros(H, dtype=torch.float64)
    ids, frames, margins = [], [], []
    last = None
    for t in range(enc.shape[0]):
        for _ in range(10):
            x = torch.zeros(H, dtype=torch.float64) if last is None else W["pred.embed.weight"][last]
            g = W["pred.lstm.0.bias"] + W["pred.lstm.0.Wh"] @ h + W["pred.lstm.0.Wx"] @ x
            i, f, gg, o = torch.sigmoid(g[:H]), torch.sigmoid(g[H:2 * H]), torch.tanh(g[2 * H:3 * H]), torch.sigmoid(g[3 * H:])
            c2 = f * c + i * gg
            h2 = o * torch.tanh(c2)
            z = F.relu(linear(h2, W["joint.pred.weight"], W["joint.pred.bias"]) + proj[t])
            logits = linear(z, W["joint.out.weight"], W["joint.out.bias"])
            best = int(torch.argmax(logits))
            margins.append(margin(logits, best))
            if best == CLASSES - 1:
                break
            ids.append(best)
            frames.append(t)
            h, c, last = h2, c2, best
    return ids, frames, min(margins)


def ctc_greedy(enc, W):
    logits = linear(enc, W["head.ctc.weight"][:, :, 0], W["head.ctc.bias"])
    ids, frames, prev, margins = [], [], -1, []
    for t in range(enc.shape[0]):
        best = int(torch.argmax(logits[t]))
        margins.append(margin(logits[t], best))
        if best != prev and best != CLASSES - 1:
            ids.append(best)
            frames.append(t)
        prev = best
    return ids, frames, min(margins)


def build(seed):
    w = Weights(seed)
    W = {}
    n = np.arange(WIN)
    W["frontend.window"] = w.put("frontend.window", [WIN], 0.5 - 0.5 * np.cos(2 * np.pi * n / WIN))
    W["frontend.mel_filterbank"] = w.put("frontend.mel_filterbank", [N_FREQ, MELS],
                                         np.abs(w.rng.standard_normal((MELS, N_FREQ))) * 0.05)
    W["enc.pre_encode.conv.0.weight"] = w.rand("enc.pre_encode.conv.0.weight", [SUBS_K, MELS, D], 0.2)
    W["enc.pre_encode.conv.0.bias"] = w.rand("enc.pre_encode.conv.0.bias", [D], 0.1)
    W["enc.pre_encode.conv.2.weight"] = w.rand("enc.pre_encode.conv.2.weight", [SUBS_K, D, D], 0.3)
    W["enc.pre_encode.conv.2.bias"] = w.rand("enc.pre_encode.conv.2.bias", [D], 0.1)
    for l in range(LAYERS):
        pre = f"enc.blocks.{l}."
        for nrm in ("norm_ff1", "norm_conv", "norm_attn", "norm_ff2", "norm_out", "conv.ln"):
            W[pre + nrm + ".weight"] = w.rand(pre + nrm + ".weight", [D], 0.1, 1.0)
            W[pre + nrm + ".bias"] = w.rand(pre + nrm + ".bias", [D], 0.1)
        for k in ("ff1", "ff2"):
            W[pre + k + ".linear1.weight"] = w.rand(pre + k + ".linear1.weight", [D, FF], 0.4)
            W[pre + k + ".linear1.bias"] = w.rand(pre + k + ".linear1.bias", [FF], 0.1)
            W[pre + k + ".linear2.weight"] = w.rand(pre + k + ".linear2.weight", [FF, D], 0.3)
            W[pre + k + ".linear2.bias"] = w.rand(pre + k + ".linear2.bias", [D], 0.1)
        for k in ("linear_q", "linear_k", "linear_v", "linear_out"):
            W[pre + "attn." + k + ".weight"] = w.rand(pre + "attn." + k + ".weight", [D, D], 0.4)
            W[pre + "attn." + k + ".bias"] = w.rand(pre + "attn." + k + ".bias", [D], 0.1)
        W[pre + "conv.pointwise1.weight"] = w.rand(pre + "conv.pointwise1.weight", [1, D, 2 * D], 0.4)
        W[pre + "conv.pointwise1.bias"] = w.rand(pre + "conv.pointwise1.bias", [2 * D], 0.1)
        W[pre + "conv.depthwise.weight"] = w.rand(pre + "conv.depthwise.weight", [CONV_K, 1, D], 0.4)
        W[pre + "conv.depthwise.bias"] = w.rand(pre + "conv.depthwise.bias", [D], 0.1)
        W[pre + "conv.pointwise2.weight"] = w.rand(pre + "conv.pointwise2.weight", [1, D, D], 0.4)
        W[pre + "conv.pointwise2.bias"] = w.rand(pre + "conv.pointwise2.bias", [D], 0.1)
    rnnt = Weights(seed + 1)
    for name, ne, scale in (("pred.embed.weight", [H, CLASSES], 1.0), ("pred.lstm.0.Wx", [H, 4 * H], 0.5),
                            ("pred.lstm.0.Wh", [H, 4 * H], 0.5), ("pred.lstm.0.bias", [4 * H], 0.2),
                            ("joint.enc.weight", [D, J], 0.8), ("joint.enc.bias", [J], 0.2),
                            ("joint.pred.weight", [H, J], 0.8), ("joint.pred.bias", [J], 0.2),
                            ("joint.out.weight", [J, CLASSES], 0.8), ("joint.out.bias", [CLASSES], 0.2)):
        W[name] = rnnt.rand(name, ne, scale)
    ctc = Weights(seed + 2)
    W["head.ctc.weight"] = ctc.rand("head.ctc.weight", [1, D, CLASSES], 1.0)
    W["head.ctc.bias"] = ctc.rand("head.ctc.bias", [CLASSES], 0.3)
    audio = (np.sin(0.07 * np.arange(N_SAMPLES)) * 0.4 + w.rng.standard_normal(N_SAMPLES) * 0.1).astype(np.float32)
    audio[3000:5000] *= 0.05  # a quieter stretch, so the frames differ
    return w, rnnt, ctc, W, audio


def search():
    """The first seed and blank bias whose searches move between frames and classes with
    clear margins."""
    for seed in range(1, 50):
        w, rnnt, ctc, W, audio = build(seed)
        mel = log_mel(audio.astype(np.float64), W["frontend.window"].numpy(), W["frontend.mel_filterbank"].numpy())
        enc = encoder(mel, W)
        c_ids, c_frames, c_margin = ctc_greedy(enc, W)
        if c_margin <= MIN_MARGIN or len(c_ids) < 3:
            continue
        for blank_boost in (0.0, 1.0, 2.0, 3.0, 4.0):
            bias = np.array(rnnt.store["joint.out.bias"]["data"], dtype=np.float32)
            bias[-1] += blank_boost
            W["joint.out.bias"] = torch.from_numpy(bias.astype(np.float64))
            r_ids, r_frames, r_margin = rnnt_greedy(enc, W)
            if r_margin > MIN_MARGIN and len(set(r_ids)) >= 2 and 3 <= len(r_ids) < 2 * enc.shape[0]:
                rnnt.put("joint.out.bias", [CLASSES], bias)
                return seed, w, rnnt, ctc, audio, mel, enc, (r_ids, r_frames), (c_ids, c_frames)
    raise SystemExit("no seed with clear margins")


def main():
    seed, w, rnnt, ctc, audio, mel, enc, (r_ids, r_frames), (c_ids, c_frames) = search()
    fx = {
        "params": {"d": D, "heads": HEADS, "layers": LAYERS, "ff": FF, "conv_kernel": CONV_K, "subs_kernel": SUBS_K,
                   "mels": MELS, "n_fft": N_FFT, "win": WIN, "hop": HOP, "pred_hidden": H, "joint_hidden": J,
                   "classes": CLASSES, "seed": seed},
        "pieces": PIECES,
        "encoder_weights": w.store,
        "rnnt_weights": rnnt.store,
        "ctc_weights": ctc.store,
        "audio": audio.tolist(),
        "mel": mel.reshape(-1).tolist(),
        "rnnt.encoded": enc.numpy().reshape(-1).tolist(),
        "rnnt": {"ids": r_ids, "frames": r_frames},
        "ctc": {"ids": c_ids, "frames": c_frames},
    }
    os.makedirs(os.path.dirname(OUT), exist_ok=True)
    with open(OUT, "w") as f:
        json.dump(fx, f)
    print(f"seed {seed}: rnnt {r_ids} at {r_frames}, ctc {c_ids} at {c_frames}")


if __name__ == "__main__":
    main()

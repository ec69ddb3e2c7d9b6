"""Reference numbers for the parakeet host decoders and the batch-norm fold.

Plain numpy in float64 on seeded float32 weights: the fold of a batch norm into a
scale and shift, one LSTM predictor step and one joint evaluation, the projection of
the encoder frames, and the greedy TDT, RNN-T and CTC searches written the direct way
(every iteration evaluated, nothing skipped or reused). Each fixture is one JSON file
in tests/fixtures/parakeet/ with the layout of blocks_common.py: {"params": {...},
"tensors": {name: {"ne": [...], "data": [...]}}}, "ne" being the reversed numpy shape.
"""
import os

import numpy as np

import blocks_common

OUT_DIR = os.path.join(blocks_common.ROOT, "tests", "fixtures", "parakeet")


class Fixture(blocks_common.Fixture):
    """The blocks fixture layout, with numpy weights and its own folder."""

    out_dir = OUT_DIR

    def rand(self, name, shape, scale=0.5, offset=0.0):
        a = (self.rng.standard_normal(shape) * scale + offset).astype(np.float32)
        self.put(name, a)
        return a.astype(np.float64)


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def lstm_step(layers, x, h, c):
    """One step of stacked LSTM layers; gate order input, forget, cell, output."""
    hs, cs = [], []
    for (wx, wh, b), hp, cp in zip(layers, h, c):
        g = wx @ x + wh @ hp + b
        n = hp.shape[0]
        i, f, gg, o = sigmoid(g[:n]), sigmoid(g[n:2 * n]), np.tanh(g[2 * n:3 * n]), sigmoid(g[3 * n:])
        cn = f * cp + i * gg
        hn = o * np.tanh(cn)
        hs.append(hn)
        cs.append(cn)
        x = hn
    return hs, cs


class Transducer:
    def __init__(self, fx, hp, layers, vocab, d, j, e, act="relu"):
        self.hp, self.vocab = hp, vocab
        self.embed = fx.rand("embed", (vocab, hp))
        self.layers = []
        for l in range(layers):
            self.layers.append((fx.rand("wx%d" % l, (4 * hp, hp)), fx.rand("wh%d" % l, (4 * hp, hp)),
                                fx.rand("b%d" % l, (4 * hp,), 0.2)))
        self.enc_w = fx.rand("enc_w", (j, d))
        self.enc_b = fx.rand("enc_b", (j,), 0.2)
        self.pred_w = fx.rand("pred_w", (j, hp))
        self.pred_b = fx.rand("pred_b", (j,), 0.2)
        self.out_w = fx.rand("out_w", (vocab + e, j), 1.0)
        self.out_b = fx.rand("out_b", (vocab + e,), 0.5)
        self.act = act

    def zero_state(self):
        return [np.zeros(self.hp) for _ in self.layers], [np.zeros(self.hp) for _ in self.layers]

    def pred(self, token, h, c):
        x = np.zeros(self.hp) if token < 0 else self.embed[token]
        return lstm_step(self.layers, x, h, c)

    def joint(self, proj_row, g, n_out=None):
        z = proj_row + self.pred_w @ g + self.pred_b
        a = {"relu": lambda v: np.maximum(v, 0), "tanh": np.tanh, "sigmoid": sigmoid}[self.act](z)
        w, b = self.out_w, self.out_b
        if n_out is not None:
            w, b = w[:n_out], b[:n_out]
        return w @ a + b


def confidence(logits, v):
    x = logits[:v]
    p = np.exp(x - x.max())
    p /= p.sum()
    h = -(p * np.log(p + 1e-10)).sum()
    return 1.0 - h / np.log(v) if np.log(v) > 0 else 1.0


def first_argmax(v):
    return int(np.argmax(v))  # numpy picks the first of equal maxima


def greedy_search(m, proj, max_symbols, joint, advance):
    """The transducer greedy search; advance(logits, k) gives (frames to move, duration
    recorded with an emitted token). RNN-T moves one frame on a blank and none on a token."""
    v, blank = m.vocab, m.vocab - 1
    h, c = m.zero_state()
    last, t, s, out = -1, 0, 0, []
    while t < proj.shape[0]:
        hn, cn = m.pred(last, h, c)
        logits = joint(proj[t], hn[-1])
        k = first_argmax(logits[:v])
        move, d = advance(logits, k)
        if k != blank:
            out.append((k, confidence(logits, v), t, d))
            h, c, last = hn, cn, k
        if move > 0:
            t, s = t + move, 0
        elif max_symbols > 0 and s + 1 >= max_symbols:
            t, s = t + 1, 0
        else:
            s += 1
    return out


def tdt_search(m, proj, durations, max_symbols):
    def advance(logits, k):
        v = m.vocab
        d = durations[first_argmax(logits[v:v + len(durations)])] if len(durations) >= 2 else durations[0]
        return d, d
    return greedy_search(m, proj, max_symbols, m.joint, advance)


def rnnt_search(m, proj, max_symbols, out_b):
    v = m.vocab
    joint = lambda row, g: m.joint(row, g, n_out=v) - m.out_b[:v] + out_b
    return greedy_search(m, proj, max_symbols, joint, lambda logits, k: (1 if k == v - 1 else 0, 1))


def put_tokens(fx, name, tokens):
    fx.put(name + ".id", np.array([t[0] for t in tokens], dtype=np.float32))
    fx.put(name + ".conf", np.array([t[1] for t in tokens], dtype=np.float32))
    fx.put(name + ".frame", np.array([t[2] for t in tokens], dtype=np.float32))
    fx.put(name + ".duration", np.array([t[3] for t in tokens], dtype=np.float32))


def bn_fold():
    fx = Fixture(11)
    d = 8
    gamma = fx.rand("gamma", (2, d))
    beta = fx.rand("beta", (2, d))
    mean = fx.rand("mean", (2, d))
    var = np.abs(fx.rng.standard_normal((2, d))).astype(np.float32) + np.float32(0.05)
    fx.put("var", var)
    scale = gamma / np.sqrt(var.astype(np.float64) + 1e-5)
    fx.put("scale", scale)
    fx.put("shift", beta - mean * scale)
    fx.params = {"d": d, "layers": 2}
    fx.write("bn_fold.json")


def transducer():
    fx = Fixture(7)
    hp, layers, vocab, d, j = 4, 2, 6, 8, 5
    durations = [0, 1, 2, 3, 4]
    t_enc = 9
    m = Transducer(fx, hp, layers, vocab, d, j, len(durations))
    frames = fx.rand("frames", (t_enc, d), 1.0)
    # Blank biases that give both searches a mix of tokens, blanks, repeats and skips.
    m.out_b[vocab - 1] += 0.5
    fx.put("out_b", m.out_b)
    rnnt_out_b = m.out_b[:vocab].copy()
    rnnt_out_b[vocab - 1] += 1.0
    fx.put("rnnt_out_b", rnnt_out_b)
    proj = frames @ m.enc_w.T + m.enc_b
    fx.put("enc_proj", proj)

    h0, c0 = m.zero_state()
    h1, c1 = m.pred(-1, h0, c0)
    h2, c2 = m.pred(2, h1, c1)
    for l in range(layers):
        fx.put("step1.h%d" % l, h1[l])
        fx.put("step1.c%d" % l, c1[l])
        fx.put("step2.h%d" % l, h2[l])
        fx.put("step2.c%d" % l, c2[l])
    fx.put("joint.f3", m.joint(proj[3], h2[-1]))

    tdt = tdt_search(m, proj, durations, 10)
    rnnt = rnnt_search(m, proj, 10, rnnt_out_b)
    put_tokens(fx, "tdt", tdt)
    put_tokens(fx, "rnnt", rnnt)
    fx.params = {"hidden": hp, "layers": layers, "vocab": vocab, "d_enc": d, "joint_hidden": j,
                 "durations": durations, "max_symbols": 10, "t_enc": t_enc, "activation": "relu"}
    print("tdt", [(t[0], t[2], t[3]) for t in tdt])
    print("rnnt", [(t[0], t[2]) for t in rnnt])
    fx.write("transducer.json")


def ctc():
    fx = Fixture(37)
    d, n, t_enc = 8, 7, 12
    frames = fx.rand("frames", (t_enc, d), 1.0)
    w = fx.rand("w", (n, d), 1.0)
    b = fx.rand("b", (n,), 0.5, offset=0.0)
    b[n - 1] += 1.0  # make the blank common
    fx.put("b", b)
    logits = frames @ w.T + b
    m = logits.max(axis=1, keepdims=True)
    lp = logits - m - np.log(np.exp(logits - m).sum(axis=1, keepdims=True))
    fx.put("logprobs", lp)
    out, prev = [], -1
    for t in range(t_enc):
        k = first_argmax(lp[t])
        if k != prev and k != n - 1:
            out.append((k, float(np.exp(lp[t, k])), t, 1))
        prev = k
    put_tokens(fx, "ctc", out)
    print("ctc", [(t[0], t[2]) for t in out])
    fx.params = {"d_enc": d, "classes": n, "t_enc": t_enc}
    fx.write("ctc.json")


if __name__ == "__main__":
    bn_fold()
    transducer()
    ctc()

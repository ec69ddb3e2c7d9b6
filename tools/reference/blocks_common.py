"""Fixture writing shared by the building-block reference scripts.

A fixture is one JSON file: {"params": {...}, "tensors": {name: {"ne": [...], "data": [...]}}}.
"ne" is the ggml shape (fastest axis first), i.e. the reversed numpy shape, and "data"
the C-order flattening, so a numpy array of shape (B, T, d) is a ggml [d, T, B] tensor.
Weights are drawn as float32 and the reference math runs in float64.
"""
import json
import math
import os

import numpy as np
import torch

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
OUT_DIR = os.path.join(ROOT, "tests", "fixtures", "blocks")


class Fixture:
    out_dir = OUT_DIR  # where write() puts the file

    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)
        self.tensors = {}
        self.params = {}

    def rand(self, name, shape, scale=0.3):
        """A seeded float32 tensor, recorded and returned as float64 torch."""
        a = (self.rng.standard_normal(shape) * scale).astype(np.float32)
        self.put(name, a)
        return torch.from_numpy(a.astype(np.float64))

    def put(self, name, a):
        a = np.asarray(a, dtype=np.float32)
        self.tensors[name] = {"ne": list(reversed(a.shape)) or [1],
                              "data": [float(v) for v in a.reshape(-1)]}

    def out(self, name, t):
        self.put(name, t.detach().numpy() if isinstance(t, torch.Tensor) else t)

    def write(self, file_name):
        os.makedirs(self.out_dir, exist_ok=True)
        path = os.path.join(self.out_dir, file_name)
        with open(path, "w") as f:
            json.dump({"params": self.params, "tensors": self.tensors}, f, separators=(",", ":"))
        print("wrote", path)


class Weights(dict):
    """A name -> float64 tensor map whose entries a fixture draws (and records) in the
    order they are asked for."""

    def __init__(self, fx):
        super().__init__()
        self.fx = fx

    def w(self, name, shape, scale=0.3):
        self[name] = self.fx.rand(name, shape, scale)

    def norm(self, name, n):
        """A norm's gain: one plus a small seeded vector."""
        self[name] = 1 + self.fx.rand(name, (n,), 0.1)
        self.fx.put(name, self[name].numpy())

    def gelu_stem(self, mels, d):
        """The two 3-wide convolutions of an encoder's stem, each with its bias."""
        self.w("enc.conv.0.weight", (d, mels, 3), 0.3)
        self.w("enc.conv.0.bias", (d,), 0.1)
        self.w("enc.conv.1.weight", (d, d, 3), 0.3)
        self.w("enc.conv.1.bias", (d,), 0.1)

    def transformer_layer(self, p, d, ffn):
        """A pre-norm Transformer layer under p: two layer norms, then q, k, v and out,
        fc1 and fc2, each with its bias."""
        for n in ("norm_attn", "norm_ffn"):
            self.norm(p + n + ".weight", d)
            self.w(p + n + ".bias", (d,), 0.1)
        for n in ("q", "k", "v", "out"):
            self.w(p + "attn.%s.weight" % n, (d, d))
            self.w(p + "attn.%s.bias" % n, (d,), 0.1)
        self.w(p + "ffn.fc1.weight", (ffn, d))
        self.w(p + "ffn.fc1.bias", (ffn,), 0.1)
        self.w(p + "ffn.fc2.weight", (d, ffn))
        self.w(p + "ffn.fc2.bias", (d,), 0.1)

    def lm_layer(self, p, hidden, heads, kv_heads, hd, inter, attn_scale=0.5, ffn_scale=0.3, qk_norm=True):
        """A decoder-only language-model layer under p: RMSNorm gains, q/k/v/o, the
        per-head q/k norms (with qk_norm) and the SwiGLU feed-forward."""
        self.norm(p + "norm_attn.weight", hidden)
        self.norm(p + "norm_ffn.weight", hidden)
        self.w(p + "attn.q.weight", (heads * hd, hidden), attn_scale)
        self.w(p + "attn.k.weight", (kv_heads * hd, hidden), attn_scale)
        self.w(p + "attn.v.weight", (kv_heads * hd, hidden), attn_scale)
        self.w(p + "attn.o.weight", (hidden, heads * hd), attn_scale)
        if qk_norm:
            self.norm(p + "attn.q_norm.weight", hd)
            self.norm(p + "attn.k_norm.weight", hd)
        self.w(p + "ffn.gate.weight", (inter, hidden), ffn_scale)
        self.w(p + "ffn.up.weight", (inter, hidden), ffn_scale)
        self.w(p + "ffn.down.weight", (hidden, inter), ffn_scale)


def greedy_pick(row, margin):
    """The greedy token of a row of logits, and the smallest margin by which a greedy step
    has won so far."""
    top = torch.topk(row, 2).values
    return int(torch.argmax(row)), min(margin, float(top[0] - top[1]))


def first_varied_seed(seeds, build, least_margin):
    """The first seed whose greedy steps each win by more than least_margin and whose
    tokens vary, and what build made of it (ending with the tokens and the margin); the
    last seed when none does."""
    for seed in seeds:
        made = build(seed)
        tokens, margin = made[-2], made[-1]
        if margin > least_margin and len(set(tokens)) >= 3:
            break
    return seed, made


def pre_norm_layer(x, W, p, heads, act, eps):
    """A pre-norm Transformer layer under p (full attention of `heads` heads, act between
    fc1 and fc2, layer norms of eps)."""
    t, d = x.shape
    hd = d // heads

    def norm(y, n):
        return torch.nn.functional.layer_norm(y, (d,), W[p + n + ".weight"], W[p + n + ".bias"], eps)

    h = norm(x, "norm_attn")
    q, k, v = (h @ W[p + "attn.%s.weight" % n].T + W[p + "attn.%s.bias" % n] for n in "qkv")
    out = torch.zeros(t, d)
    for head in range(heads):
        s = slice(head * hd, (head + 1) * hd)
        out[:, s] = torch.softmax(q[:, s] @ k[:, s].T / math.sqrt(hd), -1) @ v[:, s]
    x = x + out @ W[p + "attn.out.weight"].T + W[p + "attn.out.bias"]
    h = act(norm(x, "norm_ffn") @ W[p + "ffn.fc1.weight"].T + W[p + "ffn.fc1.bias"])
    return x + h @ W[p + "ffn.fc2.weight"].T + W[p + "ffn.fc2.bias"]


def greedy_decode(logits, budget, eos, rows=None):
    """Greedy tokens, each the best of the last row of logits(tokens so far), until eos or
    budget tokens, and the smallest margin a step won by; each such row is added to rows
    where given."""
    tokens, margin = [], math.inf
    while len(tokens) < budget and (not tokens or tokens[-1] != eos):
        row = logits(tokens)[-1]
        if rows is not None:
            rows.append(row)
        t, margin = greedy_pick(row, margin)
        tokens.append(t)
    return tokens, margin


def chat_vocab_ids(words, specials):
    """The test kit's byte-level vocabulary: bytes at their own ids, then every prefix of
    `words` (so merges build them), then `specials`. Returns the ids of the prefixes, the
    ids of the specials by name, and the vocabulary's size."""
    ids, nxt = {}, 256
    for w in words:
        for i in range(2, len(w) + 1):
            ids[w[:i]] = nxt
            nxt += 1
    return ids, {s: nxt + i for i, s in enumerate(specials)}, nxt + len(specials)


def write_json(family, content):
    """Writes tests/fixtures/<family>/reference.json, compact."""
    out = os.path.join(ROOT, "tests", "fixtures", family)
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "reference.json"), "w") as f:
        json.dump(content, f, separators=(",", ":"))


class SeededStore:
    """Seeded float32 weights, kept under the model file's tensor names in ggml order
    (the numpy shape is the reverse of ggml's ne)."""

    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)
        self.store = {}

    def rand(self, name, shape, scale=0.3, offset=0.0):
        a = (offset + self.rng.standard_normal(shape) * scale).astype(np.float32)
        self.store[name] = a
        return torch.from_numpy(a.astype(np.float64))

"""Fixture writing shared by the building-block reference scripts.

A fixture is one JSON file: {"params": {...}, "tensors": {name: {"ne": [...], "data": [...]}}}.
"ne" is the ggml shape (fastest axis first), i.e. the reversed numpy shape, and "data"
the C-order flattening, so a numpy array of shape (B, T, d) is a ggml [d, T, B] tensor.
Weights are drawn as float32 and the reference math runs in float64.
"""
import json
import os

import numpy as np
import torch

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
OUT_DIR = os.path.join(ROOT, "tests", "fixtures", "blocks")


class Fixture:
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
        os.makedirs(OUT_DIR, exist_ok=True)
        path = os.path.join(OUT_DIR, file_name)
        with open(path, "w") as f:
            json.dump({"params": self.params, "tensors": self.tensors}, f, separators=(",", ":"))
        print("wrote", path)

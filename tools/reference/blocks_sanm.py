"""Reference outputs of the SAN-M layers, written from their description: layer norm
(epsilon 1e-12), fused q/k/v projection, multi-head attention, the FSMN memory (a
per-channel convolution over time of the masked values, zero padded (K-1)/2 on both
sides, plus the unmasked values), output projection plus memory, and a ReLU feed-forward.
Run with /usr/bin/python3; writes tests/fixtures/blocks/sanm_layers.json.
"""
import math

import torch
import torch.nn.functional as F

from blocks_common import Fixture

D, H, K, T, IN, FF = 16, 4, 11, 10, 24, 32
HD = D // H
EPS = 1e-12


def ln(x, w, b):
    return F.layer_norm(x, (x.shape[-1],), w, b, EPS)


def attention(x, W, fsmn_mask):
    B, T_, _ = x.shape
    qkv = x @ W["qkv_w"].T + W["qkv_b"]
    q, k, v = qkv[..., :D], qkv[..., D:2 * D], qkv[..., 2 * D:]
    u = v * fsmn_mask[:, :, None] if fsmn_mask is not None else v
    mem = torch.zeros_like(v)
    pad = (K - 1) // 2
    for t in range(T_):
        for j in range(K):
            s = t + j - pad
            if 0 <= s < T_:
                mem[:, t] += W["fsmn_w"][:, 0, j] * u[:, s]
    mem = mem + v
    qh, kh, vh = (a.view(B, T_, H, HD) for a in (q, k, v))
    scores = torch.einsum("bihd,bjhd->bhij", qh, kh) / math.sqrt(HD)
    out = torch.einsum("bhij,bjhd->bihd", torch.softmax(scores, -1), vh).reshape(B, T_, D)
    return out @ W["out_w"].T + W["out_b"] + mem


def ffn(x, W):
    return F.relu(x @ W["ff1_w"].T + W["ff1_b"]) @ W["ff2_w"].T + W["ff2_b"]


def layer(x, W, residual, fsmn_mask=None):
    y = attention(ln(x, W["norm1_w"], W["norm1_b"]), W, fsmn_mask)
    if residual:
        y = x + y
    return y + ffn(ln(y, W["norm2_w"], W["norm2_b"]), W)


def weights(fx, prefix, width):
    W = {}
    W["norm1_w"] = 1 + fx.rand(prefix + "norm1_w", (width,), 0.1)
    fx.put(prefix + "norm1_w", W["norm1_w"].numpy())
    W["norm1_b"] = fx.rand(prefix + "norm1_b", (width,), 0.1)
    W["qkv_w"] = fx.rand(prefix + "qkv_w", (3 * D, width))
    W["qkv_b"] = fx.rand(prefix + "qkv_b", (3 * D,), 0.1)
    W["out_w"] = fx.rand(prefix + "out_w", (D, D))
    W["out_b"] = fx.rand(prefix + "out_b", (D,), 0.1)
    W["fsmn_w"] = fx.rand(prefix + "fsmn_w", (D, 1, K))
    W["norm2_w"] = 1 + fx.rand(prefix + "norm2_w", (D,), 0.1)
    fx.put(prefix + "norm2_w", W["norm2_w"].numpy())
    W["norm2_b"] = fx.rand(prefix + "norm2_b", (D,), 0.1)
    W["ff1_w"] = fx.rand(prefix + "ff1_w", (FF, D))
    W["ff1_b"] = fx.rand(prefix + "ff1_b", (FF,), 0.1)
    W["ff2_w"] = fx.rand(prefix + "ff2_w", (D, FF))
    W["ff2_b"] = fx.rand(prefix + "ff2_b", (D,), 0.1)
    return W


def main():
    torch.set_default_dtype(torch.float64)
    fx = Fixture(8109)
    fx.params = {"d": D, "heads": H, "kernel": K, "frames": T, "input": IN, "ff": FF}
    Wp = weights(fx, "p.", IN)
    Wr = weights(fx, "r.", D)
    x_in = fx.rand("x_in", (2, T, IN), 1.0)
    x = fx.rand("x", (2, T, D), 1.0)
    fx.out("projection_out", layer(x_in, Wp, False))
    fx.out("residual_out", layer(x, Wr, True))
    mask = torch.ones(2, T)
    mask[:, T - 3:] = 0
    fx.put("fsmn_mask", mask.numpy().reshape(2, T, 1))
    fx.out("residual_masked_out", layer(x, Wr, True, mask))
    fx.write("sanm_layers.json")


if __name__ == "__main__":
    main()

"""Reference output of one decoder-only language-model layer, written from its description:
RMSNorm, q/k/v projections, per-head q/k RMSNorm, NEOX rotary embedding (the two halves
of each head rotated together), grouped-query causal attention, output projection with
residual, RMSNorm and a SwiGLU feed-forward with residual.
Run with /usr/bin/python3; writes tests/fixtures/blocks/causal_lm_layer.json.
"""
import math

import torch

from blocks_common import Fixture

HIDDEN, H, HKV, HD, INTER, N = 32, 4, 2, 8, 48, 6
EPS, BASE = 1e-6, 10000.0


def rms(x, w):
    return x / torch.sqrt((x * x).mean(-1, keepdim=True) + EPS) * w


def rope_neox(x, pos):
    """x (N, heads, HD); element i pairs with i + HD/2."""
    half = HD // 2
    inv = BASE ** (-torch.arange(half, dtype=torch.float64) * 2 / HD)
    ang = pos[:, None].double() * inv[None, :]                 # (N, half)
    c, s = torch.cos(ang)[:, None, :], torch.sin(ang)[:, None, :]
    x1, x2 = x[..., :half], x[..., half:]
    return torch.cat([x1 * c - x2 * s, x1 * s + x2 * c], dim=-1)


def layer(x, W, pos):
    n = x.shape[0]
    a = rms(x, W["attn_norm_w"])
    q = (a @ W["q_w"].T).view(n, H, HD)
    k = (a @ W["k_w"].T).view(n, HKV, HD)
    v = (a @ W["v_w"].T).view(n, HKV, HD)
    q = rope_neox(rms(q, W["q_norm_w"]), pos)
    k = rope_neox(rms(k, W["k_norm_w"]), pos)
    out = torch.zeros(n, H, HD, dtype=torch.float64)
    for h in range(H):
        g = h * HKV // H
        s = (q[:, h] @ k[:, g].T) / math.sqrt(HD)
        s = s + torch.triu(torch.full((n, n), -math.inf, dtype=torch.float64), 1)
        out[:, h] = torch.softmax(s, -1) @ v[:, g]
    y = x + out.reshape(n, H * HD) @ W["o_w"].T
    f = rms(y, W["ffn_norm_w"])
    gu = f @ W["gate_up_w"].T
    g = torch.nn.functional.silu(gu[:, :INTER]) * gu[:, INTER:]
    return y + g @ W["down_w"].T


def main():
    torch.set_default_dtype(torch.float64)
    fx = Fixture(8108)
    fx.params = {"hidden": HIDDEN, "heads": H, "kv_heads": HKV, "head_dim": HD, "intermediate": INTER,
                 "tokens": N, "eps": EPS, "rope_base": BASE}
    W = {}
    for name in ("attn_norm_w", "ffn_norm_w"):
        W[name] = 1 + fx.rand(name, (HIDDEN,), 0.1)
        fx.put(name, W[name].numpy())
    for name in ("q_norm_w", "k_norm_w"):
        W[name] = 1 + fx.rand(name, (HD,), 0.1)
        fx.put(name, W[name].numpy())
    W["q_w"] = fx.rand("q_w", (H * HD, HIDDEN))
    W["k_w"] = fx.rand("k_w", (HKV * HD, HIDDEN))
    W["v_w"] = fx.rand("v_w", (HKV * HD, HIDDEN))
    W["o_w"] = fx.rand("o_w", (HIDDEN, H * HD))
    W["gate_up_w"] = fx.rand("gate_up_w", (2 * INTER, HIDDEN))
    W["down_w"] = fx.rand("down_w", (HIDDEN, INTER))
    x = fx.rand("x", (N, HIDDEN), 1.0)
    pos = torch.arange(N)
    fx.out("out", layer(x, W, pos))
    fx.write("causal_lm_layer.json")


if __name__ == "__main__":
    main()

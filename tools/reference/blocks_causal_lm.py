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


def rms_at(x, w, eps):
    return x / torch.sqrt((x * x).mean(-1, keepdim=True) + eps) * w


def rms(x, w):
    return rms_at(x, w, EPS)


def rope_neox_at(x, pos, base):
    """x (N, heads, hd); element i pairs with i + hd/2."""
    hd = x.shape[-1]
    half = hd // 2
    inv = base ** (-torch.arange(half, dtype=torch.float64) * 2 / hd)
    ang = pos[:, None].double() * inv[None, :]                 # (N, half)
    c, s = torch.cos(ang)[:, None, :], torch.sin(ang)[:, None, :]
    x1, x2 = x[..., :half], x[..., half:]
    return torch.cat([x1 * c - x2 * s, x1 * s + x2 * c], dim=-1)


def rope_neox(x, pos):
    """x (N, heads, HD); element i pairs with i + HD/2."""
    return rope_neox_at(x, pos, BASE)


def causal_gqa(q, k, v):
    """Grouped-query causal attention of q (N, heads, hd) over k and v (N, kv_heads, hd),
    flattened to (N, heads * hd)."""
    n, heads, hd = q.shape
    kv_heads = k.shape[1]
    out = torch.zeros(n, heads, hd, dtype=torch.float64)
    for h in range(heads):
        g = h * kv_heads // heads
        s = (q[:, h] @ k[:, g].T) / math.sqrt(hd)
        s = s + torch.triu(torch.full((n, n), -math.inf, dtype=torch.float64), 1)
        out[:, h] = torch.softmax(s, -1) @ v[:, g]
    return out.reshape(n, heads * hd)


def layer(x, W, pos):
    n = x.shape[0]
    a = rms(x, W["attn_norm_w"])
    q = (a @ W["q_w"].T).view(n, H, HD)
    k = (a @ W["k_w"].T).view(n, HKV, HD)
    v = (a @ W["v_w"].T).view(n, HKV, HD)
    q = rope_neox(rms(q, W["q_norm_w"]), pos)
    k = rope_neox(rms(k, W["k_norm_w"]), pos)
    y = x + causal_gqa(q, k, v) @ W["o_w"].T
    f = rms(y, W["ffn_norm_w"])
    gu = f @ W["gate_up_w"].T
    g = torch.nn.functional.silu(gu[:, :INTER]) * gu[:, INTER:]
    return y + g @ W["down_w"].T


def plain_layer(x, W, p, pos, heads, kv_heads, hd, eps, base, ffn_norm=None):
    """The layer without per-head q/k norms, its weights under p in a model's map, its
    feed-forward's RMSNorm gain ffn_norm where given."""
    n = x.shape[0]
    a = rms_at(x, W[p + "norm_attn.weight"], eps)
    q = rope_neox_at((a @ W[p + "attn.q.weight"].T).view(n, heads, hd), pos, base)
    k = rope_neox_at((a @ W[p + "attn.k.weight"].T).view(n, kv_heads, hd), pos, base)
    v = (a @ W[p + "attn.v.weight"].T).view(n, kv_heads, hd)
    y = x + causal_gqa(q, k, v) @ W[p + "attn.o.weight"].T
    f = rms_at(y, W[p + "norm_ffn.weight"] if ffn_norm is None else ffn_norm, eps)
    g = torch.nn.functional.silu(f @ W[p + "ffn.gate.weight"].T) * (f @ W[p + "ffn.up.weight"].T)
    return y + g @ W[p + "ffn.down.weight"].T


def layer_weights(W, p):
    """The weights layer() reads, from a model's map of the layer under p."""
    return {"attn_norm_w": W[p + "norm_attn.weight"], "ffn_norm_w": W[p + "norm_ffn.weight"],
            "q_w": W[p + "attn.q.weight"], "k_w": W[p + "attn.k.weight"], "v_w": W[p + "attn.v.weight"],
            "o_w": W[p + "attn.o.weight"], "q_norm_w": W[p + "attn.q_norm.weight"],
            "k_norm_w": W[p + "attn.k_norm.weight"],
            "gate_up_w": torch.cat([W[p + "ffn.gate.weight"], W[p + "ffn.up.weight"]]),
            "down_w": W[p + "ffn.down.weight"]}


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

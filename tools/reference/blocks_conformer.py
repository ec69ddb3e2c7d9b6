"""Reference outputs of the conformer building blocks, written from their description.

Independent of the graph code: relative positions are looked up by index
(query i, key j -> entry (T_q - 1 - i) + j, or left - (i - j) inside a window) rather
than by the shift trick, and convolutions use torch's own operators.
Run with /usr/bin/python3; writes tests/fixtures/blocks/conformer_*.json.
"""
import math

import torch
import torch.nn.functional as F

from blocks_common import Fixture

D, H, K, T, FF = 16, 4, 9, 12, 32
HD = D // H
EPS = 1e-5


def ln(x, w, b):
    return F.layer_norm(x, (x.shape[-1],), w, b, EPS)


def lin(x, w, b=None):
    y = x @ w.T
    return y + b if b is not None else y


def macaron(x, W, pre):
    h = ln(x, W[pre + "_norm_w"], W[pre + "_norm_b"])
    h = lin(F.silu(lin(h, W[pre + "_w1"], W[pre + "_b1"])), W[pre + "_w2"], W[pre + "_b2"])
    return x + 0.5 * h


def rel_pos_mhsa(xq, xkv, pos, W, window=None):
    """xq (B, Tq, D), xkv (B, Tkv, D), pos (L, D). window=(left, right) for the square case."""
    B, Tq, _ = xq.shape
    Tkv = xkv.shape[1]
    q = lin(xq, W["q_w"], W["q_b"]).view(B, Tq, H, HD)
    k = lin(xkv, W["k_w"], W["k_b"]).view(B, Tkv, H, HD)
    v = lin(xkv, W["v_w"], W["v_b"]).view(B, Tkv, H, HD)
    p = lin(pos, W["pos_w"]).view(-1, H, HD)
    qu = q + W["pos_bias_u"]
    qv = q + W["pos_bias_v"]
    scores = torch.full((B, H, Tq, Tkv), -math.inf, dtype=torch.float64)
    for i in range(Tq):
        for j in range(Tkv):
            if window is None:
                e = (Tq - 1 - i) + j
            else:
                left, right = window
                e = left - (i - j)
                if e < 0 or e > left + right:
                    continue
            ac = (qu[:, i] * k[:, j]).sum(-1)          # (B, H)
            bd = (qv[:, i] * p[e][None]).sum(-1)       # (B, H)
            scores[:, :, i, j] = ac + bd
    attn = torch.softmax(scores / math.sqrt(HD), dim=-1)
    out = torch.einsum("bhij,bjhd->bihd", attn, v).reshape(B, Tq, D)
    return lin(out, W["out_w"], W["out_b"])


def conv_module(x, W, norm_kind):
    y = x.transpose(1, 2)                                    # (B, D, T)
    y = F.conv1d(y, W["conv_pw1_w"], W["conv_pw1_b"])
    y = F.glu(y, dim=1)
    y = F.conv1d(y, W["conv_dw_w"], W["conv_dw_b"], padding=(K - 1) // 2, groups=D)
    if norm_kind == 1:
        y = ln(y.transpose(1, 2), W["conv_ln_w"], W["conv_ln_b"]).transpose(1, 2)
    else:
        y = y * W["conv_bn_scale"][None, :, None] + W["conv_bn_shift"][None, :, None]
    y = F.silu(y)
    y = F.conv1d(y, W["conv_pw2_w"], W["conv_pw2_b"])
    return y.transpose(1, 2)


def block(x, pos, W, norm_kind=0, window=None):
    x1 = macaron(x, W, "ff1")
    a = ln(x1, W["attn_norm_w"], W["attn_norm_b"])
    x2 = x1 + rel_pos_mhsa(a, a, pos, W, window)
    x3 = x2 + conv_module(ln(x2, W["conv_norm_w"], W["conv_norm_b"]), W, norm_kind)
    x4 = macaron(x3, W, "ff2")
    return ln(x4, W["out_norm_w"], W["out_norm_b"])


def block_weights(fx):
    W = {}
    for pre in ("ff1", "ff2"):
        W[pre + "_norm_w"] = 1 + fx.rand(pre + "_norm_w", (D,), 0.1)
        fx.put(pre + "_norm_w", W[pre + "_norm_w"].numpy())
        W[pre + "_norm_b"] = fx.rand(pre + "_norm_b", (D,), 0.1)
        W[pre + "_w1"] = fx.rand(pre + "_w1", (FF, D))
        W[pre + "_b1"] = fx.rand(pre + "_b1", (FF,), 0.1)
        W[pre + "_w2"] = fx.rand(pre + "_w2", (D, FF))
        W[pre + "_b2"] = fx.rand(pre + "_b2", (D,), 0.1)
    for n in ("attn_norm", "conv_norm", "out_norm", "conv_ln"):
        W[n + "_w"] = 1 + fx.rand(n + "_w", (D,), 0.1)
        fx.put(n + "_w", W[n + "_w"].numpy())
        W[n + "_b"] = fx.rand(n + "_b", (D,), 0.1)
    for n in ("q", "k", "v", "out"):
        W[n + "_w"] = fx.rand(n + "_w", (D, D))
        W[n + "_b"] = fx.rand(n + "_b", (D,), 0.1)
    W["pos_w"] = fx.rand("pos_w", (D, D))
    W["pos_bias_u"] = fx.rand("pos_bias_u", (H, HD), 0.2)
    W["pos_bias_v"] = fx.rand("pos_bias_v", (H, HD), 0.2)
    W["conv_pw1_w"] = fx.rand("conv_pw1_w", (2 * D, D, 1))
    W["conv_pw1_b"] = fx.rand("conv_pw1_b", (2 * D,), 0.1)
    W["conv_dw_w"] = fx.rand("conv_dw_w", (D, 1, K))
    W["conv_dw_b"] = fx.rand("conv_dw_b", (D,), 0.1)
    W["conv_pw2_w"] = fx.rand("conv_pw2_w", (D, D, 1))
    W["conv_pw2_b"] = fx.rand("conv_pw2_b", (D,), 0.1)
    W["conv_bn_scale"] = 1 + fx.rand("conv_bn_scale", (D,), 0.2)
    fx.put("conv_bn_scale", W["conv_bn_scale"].numpy())
    W["conv_bn_shift"] = fx.rand("conv_bn_shift", (D,), 0.1)
    return W


def conformer_block_fixture():
    fx = Fixture(8107)
    fx.params = {"d": D, "heads": H, "kernel": K, "frames": T, "ff": FF}
    W = block_weights(fx)
    x = fx.rand("x", (1, T, D), 1.0)
    pos = fx.rand("pos", (2 * T - 1, D), 1.0)
    fx.out("out_bn", block(x, pos, W, 0))
    fx.out("out_ln", block(x, pos, W, 1))
    pos_win = fx.rand("pos_win", (4, D), 1.0)
    fx.out("out_win", block(x, pos_win, W, 0, window=(2, 1)))
    # Rectangular attention: 4 queries over 10 keys (the queries being the last frames).
    xq = fx.rand("xq", (1, 4, D), 1.0)
    xkv = fx.rand("xkv", (1, 10, D), 1.0)
    pos_rect = fx.rand("pos_rect", (4 + 10 - 1, D), 1.0)
    fx.out("mhsa_rect", rel_pos_mhsa(xq, xkv, pos_rect, W))
    fx.write("conformer_block.json")


def pre_encode(feats, lengths, W, causal, out_w):
    """feats (B, 1, F, T) as stored (frames fastest); lengths per item."""
    p = 0 if causal else 1
    x = feats.transpose(2, 3)  # (B, 1, T, F): frames as height, bins as width

    def sub(n):
        return n // 2 + 1 if causal else (n + 2 * p - 3) // 2 + 1

    def masked(y, lens):
        t = torch.arange(y.shape[2])[None, :] < torch.tensor(lens)[:, None]
        return y * t[:, None, :, None].double()

    def pad(y):
        return F.pad(y, (2, 1, 2, 1)) if causal else y

    lens = [sub(n) for n in lengths]
    x = masked(F.relu(F.conv2d(pad(x), W["conv0_w"], W["conv0_b"], stride=2, padding=p)), lens)
    for s in ("1", "2"):
        lens = [sub(n) for n in lens]
        c = x.shape[1]
        x = F.conv2d(pad(x), W["dw%s_w" % s], W["dw%s_b" % s], stride=2, padding=p, groups=c)
        x = F.conv2d(x, W["pw%s_w" % s], W["pw%s_b" % s])
        x = masked(F.relu(x), lens)
    B, C, T3, F3 = x.shape
    flat = x.permute(0, 2, 1, 3).reshape(B, T3, C * F3)
    return lin(flat, out_w, W["out_b"])


def pre_encode_fixture():
    fx = Fixture(8108)
    NB, NT, C, DM, B = 16, 20, 4, 16, 2
    lengths = [20, 13]
    fx.params = {"bins": NB, "frames": NT, "channels": C, "d": DM, "lengths": lengths}
    W = {
        "conv0_w": fx.rand("conv0_w", (C, 1, 3, 3), 0.5),
        "conv0_b": fx.rand("conv0_b", (C,), 0.1),
        "dw1_w": fx.rand("dw1_w", (C, 1, 3, 3), 0.5),
        "dw1_b": fx.rand("dw1_b", (C,), 0.1),
        "pw1_w": fx.rand("pw1_w", (C, C, 1, 1), 0.5),
        "pw1_b": fx.rand("pw1_b", (C,), 0.1),
        "dw2_w": fx.rand("dw2_w", (C, 1, 3, 3), 0.5),
        "dw2_b": fx.rand("dw2_b", (C,), 0.1),
        "pw2_w": fx.rand("pw2_w", (C, C, 1, 1), 0.5),
        "pw2_b": fx.rand("pw2_b", (C,), 0.1),
        "out_b": fx.rand("out_b", (DM,), 0.1),
    }
    out_w = fx.rand("out_w", (DM, C * 2), 0.5)
    out_w_causal = fx.rand("out_w_causal", (DM, C * 3), 0.5)
    feats = fx.rand("features", (B, 1, NB, NT), 1.0)
    fx.out("out", pre_encode(feats, lengths, W, False, out_w))
    fx.out("out_causal", pre_encode(feats, lengths, W, True, out_w_causal))
    fx.write("conformer_pre_encode.json")


if __name__ == "__main__":
    torch.set_default_dtype(torch.float64)
    conformer_block_fixture()
    pre_encode_fixture()

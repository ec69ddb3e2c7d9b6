#!/usr/bin/python3
"""Converts the published int8 Moonshine tiny export (an encoder and a merged decoder in
ONNX) and its sentencepiece vocabulary into one `moonshine` GGUF file for the engine.

What the export leaves implicit is recovered from its graphs: weights are found through the
nodes that use them (most initializers are anonymous), dequantised the way the graph does
it, and transposed into the engine's layout (a projection is [input width, output width]
with the input width innermost). Everything is checked against the hyper-parameters read
from the same graphs; anything unexpected stops the conversion with a message, and the
output appears under its final name only once it is complete.

Run with Debian's interpreter (/usr/bin/python3): it needs python3-onnx, python3-numpy,
python3-yaml and the gguf-py package of the ggml sources (--gguf-py or PYTHONPATH).
"""

from __future__ import annotations

import argparse
import base64
import math
import os
import re
import sys
from pathlib import Path


class ConversionError(Exception):
    """A problem with the input files; the message is for the user."""


# Decode cap of the published model: at most this many decoder positions per utterance,
# so the engine promises 250 ms of audio per position (48.5 s), well above the longest clip
# the tests and benchmarks use (jfk.wav, 11 s).
DEFAULT_MAX_POSITIONS = 194
# Token ids of the sentencepiece vocabulary the model was trained with.
BOS_ID, EOS_ID = 1, 2
SAMPLE_RATE = 16000
LAYER_NORM_EPS = 1e-5


# ---------------------------------------------------------------- reading the graphs


def load_onnx(path: Path):
    import onnx
    from google.protobuf.message import DecodeError

    if not path.is_file():
        raise ConversionError(f"{path}: no such file")
    try:
        model = onnx.load(str(path), load_external_data=False)
    except (DecodeError, RuntimeError, ValueError, OSError) as e:
        raise ConversionError(f"{path}: not a readable ONNX model (truncated or damaged file?): {e}") from None
    if len(model.graph.node) == 0:
        raise ConversionError(f"{path}: the ONNX model has no graph (truncated or damaged file?)")
    return model


class Graph:
    """Nodes of one ONNX graph (or If branch) by name and by output, and the initializers
    they can reach (a branch reads its parent's)."""

    def __init__(self, label: str, nodes, inits: dict):
        self.label = label
        self.nodes = {n.name: n for n in nodes}
        self.producer = {o: n for n in nodes for o in n.output}
        self.inits = inits
        self.used: set[str] = set()

    def node(self, name: str, op: str | None = None):
        n = self.nodes.get(name)
        if n is None:
            return None
        if op is not None and n.op_type != op:
            raise ConversionError(f"{self.label}: node {name} is {n.op_type}, expected {op}")
        return n

    def require(self, name: str, op: str | None = None):
        n = self.node(name, op)
        if n is None:
            raise ConversionError(f"{self.label}: the graph has no node {name}")
        return n

    def init(self, name: str):
        from onnx import numpy_helper

        if name not in self.inits:
            raise ConversionError(f"{self.label}: {name} is not a stored tensor")
        self.used.add(name)
        return numpy_helper.to_array(self.inits[name])

    def is_init(self, name: str) -> bool:
        return name in self.inits

    def scalar(self, name: str) -> float:
        a = self.init(name)
        if a.size != 1:
            raise ConversionError(f"{self.label}: {name} should hold one value, has shape {list(a.shape)}")
        return float(a.reshape(-1)[0])

    def layer_count(self, pattern: str) -> int:
        found = {int(m.group(1)) for name in self.nodes for m in [re.search(pattern, name)] if m}
        if not found:
            raise ConversionError(f"{self.label}: no layers found")
        if found != set(range(len(found))):
            raise ConversionError(f"{self.label}: layer numbers are not 0..{len(found) - 1}: {sorted(found)}")
        return len(found)


def linear_weight(g: Graph, prefix: str):
    """The [input, output] weight of a projection, dequantised, and the name it is stored under."""
    import numpy as np

    q = g.node(f"{prefix}/MatMul_quant", "MatMulInteger")
    if q is not None:
        wname, zname = q.input[1], q.input[3] if len(q.input) > 3 else ""
        scales = g.require(f"{prefix}/MatMul_quant_scales_mul", "Mul")
        sname = next((i for i in scales.input if g.is_init(i)), None)
        if not g.is_init(wname) or not zname or sname is None:
            raise ConversionError(f"{g.label}: {prefix}: quantised weight, zero point or scale not found")
        w = g.init(wname)
        zp, scale = g.init(zname), g.init(sname)
        if zp.size != 1 or scale.size != 1:
            raise ConversionError(f"{g.label}: {prefix}: only one scale and zero point per weight is supported")
        return (w.astype(np.float32) - np.float32(zp.reshape(-1)[0])) * np.float32(scale.reshape(-1)[0]), wname
    m = g.node(f"{prefix}/MatMul", "MatMul")
    if m is not None and g.is_init(m.input[1]):
        return g.init(m.input[1]).astype(np.float32), m.input[1]
    raise ConversionError(f"{g.label}: the graph has no projection {prefix}")


def stored_input(g: Graph, node_name: str, op: str):
    n = g.require(node_name, op)
    names = [i for i in n.input if g.is_init(i)]
    if len(names) != 1:
        raise ConversionError(f"{g.label}: {node_name} should take exactly one stored tensor")
    return g.init(names[0]), names[0]


def layer_norm(g: Graph, prefix: str):
    """The scale of a bias-free layer norm (epsilon checked)."""
    eps_node = g.require(f"{prefix}/Add", "Add")
    eps_name = next((i for i in eps_node.input if g.is_init(i)), None)
    if eps_name is None or not math.isclose(g.scalar(eps_name), LAYER_NORM_EPS, rel_tol=1e-3):
        raise ConversionError(f"{g.label}: {prefix} uses another epsilon than {LAYER_NORM_EPS}")
    w, name = stored_input(g, f"{prefix}/Mul", "Mul")
    mul = g.nodes[f"{prefix}/Mul"]
    for n in g.nodes.values():
        if n.op_type == "Add" and mul.output[0] in n.input and any(g.is_init(i) for i in n.input):
            raise ConversionError(f"{g.label}: {prefix} has a bias, which the engine's layer norm does not take")
    return w, name


def conv_weight(g: Graph, n):
    """A convolution's weight: either stored as floats or rebuilt from the graph's
    Cast → Mul(scale) → Add(offset) dequantisation."""
    import numpy as np

    src = n.input[1]
    if g.is_init(src):
        return g.init(src).astype(np.float32)
    add = g.producer.get(src)
    mul = g.producer.get(add.input[0]) if add is not None and add.op_type == "Add" else None
    cast = g.producer.get(mul.input[0]) if mul is not None and mul.op_type == "Mul" else None
    if cast is None or cast.op_type != "Cast" or not g.is_init(cast.input[0]):
        raise ConversionError(f"{g.label}: {n.name}: weight dequantisation not recognised")
    q = g.init(cast.input[0]).astype(np.float32)
    return q * np.float32(g.scalar(mul.input[1])) + np.float32(g.scalar(add.input[1]))


def inv_freq(g: Graph, node_name: str):
    m = g.require(node_name, "MatMul")
    if not g.is_init(m.input[0]):
        raise ConversionError(f"{g.label}: {node_name}: rotary frequencies not stored")
    return g.init(m.input[0]).reshape(-1)


def heads_of_reshape(g: Graph, node_name: str):
    """(heads, head width) from the shape a projection is split into."""
    r = g.require(node_name, "Reshape")
    concat = g.producer.get(r.input[1])
    if concat is None or concat.op_type != "Concat":
        raise ConversionError(f"{g.label}: {node_name}: head split not recognised")
    dims = [int(g.init(i).reshape(-1)[0]) for i in concat.input[-2:] if g.is_init(i)]
    if len(dims) != 2:
        raise ConversionError(f"{g.label}: {node_name}: head split not recognised")
    return dims[0], dims[1]


def rotary_pairing(g: Graph, attn: str) -> str:
    """How the attention at `attn` pairs the rotated dimensions of a head: "adjacent"
    (0 with 1, 2 with 3, …: the engine's) or "halves" (i with i + rotated/2). Read from the
    slices that take the two members of each pair apart."""
    first, second = g.node(f"{attn}/Slice_4", "Slice"), g.node(f"{attn}/Slice_5", "Slice")
    if first is None or second is None or len(first.input) < 5 or len(second.input) < 5:
        raise ConversionError(f"{g.label}: {attn}: rotary pairing not recognised")
    steps = {int(g.scalar(n.input[4])) for n in (first, second)}
    if steps == {2}:
        return "adjacent"
    if steps == {1}:
        return "halves"
    raise ConversionError(f"{g.label}: {attn}: rotary pairing not recognised")


def adjacent_pairs(w, n_heads: int, head_dim: int, rot_dims: int):
    """Reorders the output columns of a query or key projection whose rotation pairs
    dimension i with i + rot_dims/2 so that pairs sit side by side; the same order on
    queries and keys leaves every attention score as it was."""
    import numpy as np

    half = rot_dims // 2
    within = [x for i in range(half) for x in (i, i + half)] + list(range(rot_dims, head_dim))
    order = np.concatenate([h * head_dim + np.array(within) for h in range(n_heads)])
    return w[:, order]


def rope_theta_of(freqs, rot_dims: int, label: str) -> float:
    import numpy as np

    if len(freqs) * 2 != rot_dims or freqs[0] != 1.0:
        raise ConversionError(f"{label}: rotary frequencies do not cover {rot_dims} dimensions")
    theta = float(freqs[1]) ** (-rot_dims / 2.0)
    want = theta ** (-np.arange(0, rot_dims, 2, dtype=np.float64) / rot_dims)
    if not np.allclose(freqs, want, rtol=1e-4):
        raise ConversionError(f"{label}: rotary frequencies are not a geometric series")
    # The stored frequencies are single precision; the base they came from is a round number.
    return float(round(theta)) if math.isclose(theta, round(theta), rel_tol=1e-5) else theta


def rotary_dims(head_dim: int, factor: float) -> int:
    import numpy as np

    return int(np.float32(head_dim) * np.float32(factor)) & ~1


# ---------------------------------------------------------------- the two models


def read_encoder(model):
    import numpy as np

    g = Graph("encoder", model.graph.node, {i.name: i for i in model.graph.initializer})
    t: dict[str, np.ndarray] = {}
    stem = {"channels": [], "kernel_sizes": [], "strides": []}
    for i in range(3):
        n = g.require(f"/conv{i + 1}/Conv", "Conv")
        attrs = {a.name: a for a in n.attribute}
        ints = lambda k, d: list(attrs[k].ints) if k in attrs else d  # noqa: E731
        if ints("pads", [0, 0]) != [0, 0] or ints("dilations", [1]) != [1] or (attrs["group"].i if "group" in attrs else 1) != 1:
            raise ConversionError(f"encoder: {n.name} uses padding, dilation or groups")
        w = conv_weight(g, n)
        stem["channels"].append(int(w.shape[0]))
        stem["kernel_sizes"].append(int(w.shape[2]))
        stem["strides"].append(ints("strides", [1])[0])
        t[f"enc.conv.{i}.weight"] = w
        if i == 0:
            if len(n.input) > 2 and n.input[2]:
                raise ConversionError("encoder: the first convolution has a bias, which the engine does not take")
        else:
            if len(n.input) < 3 or not g.is_init(n.input[2]):
                raise ConversionError(f"encoder: {n.name} has no stored bias")
            t[f"enc.conv.{i}.bias"] = g.init(n.input[2])
    inorm = next((n for n in g.nodes.values() if n.op_type == "InstanceNormalization"), None)
    if inorm is None:
        raise ConversionError("encoder: the graph has no group norm")
    gn_eps = next((a.f for a in inorm.attribute if a.name == "epsilon"), 1e-5)
    if g.init(inorm.input[1]).size != 1 or g.init(inorm.input[2]).size != 1:
        raise ConversionError("encoder: only a group norm with one group is supported")
    t["enc.conv.norm.weight"], _ = stored_input(g, "/groupnorm/Mul", "Mul")
    t["enc.conv.norm.bias"], _ = stored_input(g, "/groupnorm/Add", "Add")
    g.require("/Tanh", "Tanh")

    n_layers = g.layer_count(r"^/layers\.(\d+)/")
    n_heads, head_dim = heads_of_reshape(g, "/layers.0/self_attn/Reshape_2")
    rot_dims = 2 * len(inv_freq(g, "/rotary_emb/MatMul"))
    for l in range(n_layers):
        p, b = f"/layers.{l}", f"enc.blocks.{l}"
        t[f"{b}.norm_attn.weight"], _ = layer_norm(g, f"{p}/input_layernorm")
        for src, dst in (("q_proj", "q"), ("k_proj", "k"), ("v_proj", "v"), ("dense", "out")):
            t[f"{b}.attn.{dst}.weight"], _ = linear_weight(g, f"{p}/self_attn/{src}")
        if rotary_pairing(g, f"{p}/self_attn") == "halves":
            for dst in ("q", "k"):
                t[f"{b}.attn.{dst}.weight"] = adjacent_pairs(t[f"{b}.attn.{dst}.weight"], n_heads, head_dim, rot_dims)
        t[f"{b}.norm_ffn.weight"], _ = layer_norm(g, f"{p}/post_attention_layernorm")
        for fc in ("fc1", "fc2"):
            t[f"{b}.ffn.{fc}.weight"], _ = linear_weight(g, f"{p}/mlp/{fc}")
            t[f"{b}.ffn.{fc}.bias"], _ = stored_input(g, f"{p}/mlp/{fc}/Add", "Add")
        if g.node(f"{p}/mlp/activation_fn/Erf", "Erf") is None:
            raise ConversionError(f"encoder: layer {l}: the feed-forward activation is not the exact GELU")
    t["enc.final_norm.weight"], _ = layer_norm(g, "/layer_norm")
    freqs = inv_freq(g, "/rotary_emb/MatMul")
    hp = {
        "n_layers": n_layers, "n_heads": n_heads, "head_dim": head_dim,
        "d_model": int(t["enc.final_norm.weight"].shape[0]),
        "ffn_dim": int(t["enc.blocks.0.ffn.fc1.bias"].shape[0]),
        "rot_dims": 2 * len(freqs), "freqs": freqs, "stem": stem, "groupnorm_eps": float(gn_eps),
    }
    return g, t, hp


def read_decoder(model):
    """Both branches of the merged decoder (with and without a cache) use the same stored
    weights; each weight is taken once, and a weight the two branches disagree on stops
    the conversion."""
    import numpy as np

    inits = {i.name: i for i in model.graph.initializer}
    if_node = next((n for n in model.graph.node if n.op_type == "If"), None)
    if if_node is not None:
        graphs = [Graph(f"decoder ({a.name})", a.g.node, inits) for a in if_node.attribute if a.name.endswith("branch")]
    else:
        graphs = [Graph("decoder", model.graph.node, inits)]

    def one(fn, what: str, optional_in_some=False):
        got = []
        for g in graphs:
            try:
                got.append(fn(g))
            except ConversionError:
                if not optional_in_some:
                    raise
        if not got:
            raise ConversionError(f"decoder: {what} not found in any branch")
        names = {name for _, name in got}
        if len(names) != 1:
            raise ConversionError(f"decoder: the branches use different weights for {what}: {sorted(names)}")
        return got[0][0]

    g0 = graphs[0]
    t: dict[str, np.ndarray] = {}
    n_layers = g0.layer_count(r"^/model/decoder/layers\.(\d+)/")
    kv = next((i for i in model.graph.input if i.name == "past_key_values.0.decoder.key"), None)
    if kv is None:
        raise ConversionError("decoder: no past_key_values.0.decoder.key input to read the head layout from")
    dims = [d.dim_value for d in kv.type.tensor_type.shape.dim]
    freqs = one(lambda g: (inv_freq(g, "/model/decoder/rotary_emb/MatMul"), "rotary"), "rotary frequencies")
    for l in range(n_layers):
        p, b = f"/model/decoder/layers.{l}", f"dec.blocks.{l}"
        t[f"{b}.norm_self.weight"] = one(lambda g: layer_norm(g, f"{p}/input_layernorm"), f"layer {l} self norm")
        t[f"{b}.norm_cross.weight"] = one(lambda g: layer_norm(g, f"{p}/post_attention_layernorm"), f"layer {l} cross norm")
        t[f"{b}.norm_ffn.weight"] = one(lambda g: layer_norm(g, f"{p}/final_layernorm"), f"layer {l} ffn norm")
        for site, dst in (("self_attn", "self_attn"), ("encoder_attn", "cross_attn")):
            for src, o in (("q_proj", "q"), ("k_proj", "k"), ("v_proj", "v"), ("dense", "out")):
                # Cross keys and values are projected once, in the branch without a cache.
                cached = site == "encoder_attn" and src in ("k_proj", "v_proj")
                t[f"{b}.{dst}.{o}.weight"] = one(lambda g: linear_weight(g, f"{p}/{site}/{src}"),
                                                 f"layer {l} {dst}.{o}", optional_in_some=cached)
        for src, dst in (("up_proj", "fc1"), ("down_proj", "fc2")):
            t[f"{b}.ffn.{dst}.weight"] = one(lambda g: linear_weight(g, f"{p}/mlp/{src}"), f"layer {l} {dst}")
            t[f"{b}.ffn.{dst}.bias"] = one(lambda g: stored_input(g, f"{p}/mlp/{src}/Add", "Add"), f"layer {l} {dst} bias")
        pairing = {rotary_pairing(g, f"{p}/self_attn") for g in graphs}
        if len(pairing) != 1:
            raise ConversionError(f"decoder: layer {l}: the branches pair rotated dimensions differently")
        if pairing == {"halves"}:
            for o in ("q", "k"):
                name = f"{b}.self_attn.{o}.weight"
                t[name] = adjacent_pairs(t[name], dims[1], dims[3], 2 * len(freqs))
        for g in graphs:
            check_swiglu(g, f"{p}/mlp", int(t[f"{b}.ffn.fc2.weight"].shape[0]))
    t["dec.final_norm.weight"] = one(lambda g: layer_norm(g, "/model/decoder/norm"), "final norm")
    t["dec.token_embd.weight"] = one(token_table, "token embedding")
    for g in graphs:
        check_tied_head(g)
    emb = t["dec.token_embd.weight"]
    hp = {
        "n_layers": n_layers, "n_heads": dims[1], "head_dim": dims[3],
        "d_model": int(emb.shape[1]), "vocab_size": int(emb.shape[0]),
        "ffn_dim": int(t["dec.blocks.0.ffn.fc2.weight"].shape[0]),
        "rot_dims": 2 * len(freqs), "freqs": freqs,
    }
    return graphs, t, hp


def token_table(g: Graph):
    import numpy as np

    gather = g.require("/model/decoder/embed_tokens/Gather", "Gather")
    name = gather.input[0]
    deq = g.node("/model/decoder/embed_tokens/Gather_output_0_DequantizeLinear", "DequantizeLinear")
    if deq is None:
        return g.init(name).astype(np.float32), name
    q = g.init(name).astype(np.float32)
    scale, zp = g.scalar(deq.input[1]), g.scalar(deq.input[2])
    return (q - np.float32(zp)) * np.float32(scale), name


def check_tied_head(g: Graph):
    """The logits must come from the token table itself: the engine has no separate head."""
    logits = g.producer.get("logits")
    table = g.require("/model/decoder/embed_tokens/Gather").input[0]
    seen, todo = set(), [logits.input[1]] if logits is not None and logits.op_type == "MatMul" else []
    while todo:
        name = todo.pop()
        if name == table:
            return
        if name in seen:
            continue
        seen.add(name)
        n = g.producer.get(name)
        if n is not None and n.op_type in ("Transpose", "DequantizeLinear", "Cast"):
            todo.append(n.input[0])
    raise ConversionError(f"{g.label}: the output head is not the token table (untied heads are not supported)")


def check_swiglu(g: Graph, prefix: str, ffn: int):
    """The gate must be the second half of fc1's output and the value the first."""
    sig = g.require(f"{prefix}/act_fn/Sigmoid", "Sigmoid")
    gate = g.producer.get(sig.input[0])
    if gate is None or gate.op_type != "Slice" or not g.is_init(gate.input[1]) or int(g.scalar(gate.input[1])) != ffn:
        raise ConversionError(f"{g.label}: {prefix}: the SiLU gate is not the second half of fc1's output")


def check_all_used(g: Graph, graphs_used: set[str], min_size: int):
    """Any weight-sized stored tensor the layout does not account for is a model this
    converter does not understand."""
    for name, init in g.inits.items():
        if name in graphs_used:
            continue
        size = 1
        for d in init.dims:
            size *= d
        if size >= min_size and init.data_type != 7:  # INT64 shape constants are graph plumbing
            raise ConversionError(f"{g.label}: unexpected stored tensor {name} {list(init.dims)} is not part of the layout")


# ---------------------------------------------------------------- vocabulary


def read_pieces(path: Path) -> list[str]:
    if not path.is_file():
        raise ConversionError(f"{path}: no such file")
    text = path.read_text(encoding="utf-8")
    m = re.search(r'llama_vocab_base64\s*=\s*"([A-Za-z0-9+/=]+)"', text)
    if m is None:
        raise ConversionError(f"{path}: no embedded vocabulary found")
    pieces = base64.b64decode(m.group(1)).decode("utf-8").split("\n")
    if pieces[:3] != ["<unk>", "<s>", "</s>"]:
        raise ConversionError(f"{path}: the vocabulary does not start with <unk>, <s>, </s>")
    return pieces


# ---------------------------------------------------------------- checks and writing


def expect(name: str, arr, shape: tuple[int, ...], where: str = ""):
    """Shapes in numpy order (outermost first); the file stores them reversed."""
    if tuple(arr.shape) != shape:
        raise ConversionError(f"tensor {name} has shape {list(arr.shape)}{where}, expected {list(shape)}")


def layout(tensors: dict, enc: dict, dec: dict):
    """Brings every tensor into the engine's layout and checks its shape; returns them in
    file order with their kind (conv, norm or linear)."""
    import numpy as np

    d, ef, df, V = enc["d_model"], enc["ffn_dim"], dec["ffn_dim"], dec["vocab_size"]
    c, k = enc["stem"]["channels"], enc["stem"]["kernel_sizes"]
    out = []

    def put(name, kind, shape, transpose=False):
        if name not in tensors:
            raise ConversionError(f"tensor {name} was not found in the model")
        a = np.asarray(tensors.pop(name), dtype=np.float32)
        if kind == "norm" and a.ndim == 2 and a.shape[1] == 1:
            a = a.reshape(-1)  # the group norm's per-channel [C, 1] factors
        if transpose:
            # A projection is stored [in, out]; the engine wants the input width innermost.
            # Square ones pass any shape check either way, so this is never skipped.
            expect(name, a, shape[::-1], " in the ONNX file ([input, output])")
            a = a.T
        expect(name, a, shape)
        out.append((name, kind, np.ascontiguousarray(a)))

    put("enc.conv.0.weight", "conv", (c[0], 1, k[0]))
    put("enc.conv.1.weight", "conv", (c[1], c[0], k[1]))
    put("enc.conv.1.bias", "norm", (c[1],))
    put("enc.conv.2.weight", "conv", (c[2], c[1], k[2]))
    put("enc.conv.2.bias", "norm", (c[2],))
    put("enc.conv.norm.weight", "norm", (d,))
    put("enc.conv.norm.bias", "norm", (d,))
    put("enc.final_norm.weight", "norm", (d,))
    for l in range(enc["n_layers"]):
        b = f"enc.blocks.{l}"
        put(f"{b}.norm_attn.weight", "norm", (d,))
        for p in ("q", "k", "v", "out"):
            put(f"{b}.attn.{p}.weight", "linear", (d, d), transpose=True)
        put(f"{b}.norm_ffn.weight", "norm", (d,))
        put(f"{b}.ffn.fc1.weight", "linear", (ef, d), transpose=True)
        put(f"{b}.ffn.fc1.bias", "norm", (ef,))
        put(f"{b}.ffn.fc2.weight", "linear", (d, ef), transpose=True)
        put(f"{b}.ffn.fc2.bias", "norm", (d,))
    put("dec.token_embd.weight", "linear", (V, d))
    put("dec.final_norm.weight", "norm", (d,))
    for l in range(dec["n_layers"]):
        b = f"dec.blocks.{l}"
        put(f"{b}.norm_self.weight", "norm", (d,))
        for p in ("q", "k", "v", "out"):
            put(f"{b}.self_attn.{p}.weight", "linear", (d, d), transpose=True)
        put(f"{b}.norm_cross.weight", "norm", (d,))
        for p in ("q", "k", "v", "out"):
            put(f"{b}.cross_attn.{p}.weight", "linear", (d, d), transpose=True)
        put(f"{b}.norm_ffn.weight", "norm", (d,))
        put(f"{b}.ffn.fc1.weight", "linear", (2 * df, d), transpose=True)
        put(f"{b}.ffn.fc1.bias", "norm", (2 * df,))
        put(f"{b}.ffn.fc2.weight", "linear", (d, df), transpose=True)
        put(f"{b}.ffn.fc2.bias", "norm", (d,))
    if tensors:
        raise ConversionError(f"tensors left over: {sorted(tensors)}")
    return out


def check_hparams(enc: dict, dec: dict, n_pieces: int):
    if enc["d_model"] != dec["d_model"]:
        raise ConversionError(f"encoder width {enc['d_model']} differs from decoder width {dec['d_model']}")
    for label, h in (("encoder", enc), ("decoder", dec)):
        if h["n_heads"] * h["head_dim"] != h["d_model"]:
            raise ConversionError(f"{label}: {h['n_heads']} heads of {h['head_dim']} do not make width {h['d_model']}")
    if enc["stem"]["channels"][0] != enc["d_model"] or enc["stem"]["channels"][2] != enc["d_model"]:
        raise ConversionError(f"encoder: stem channels {enc['stem']['channels']} disagree with width {enc['d_model']}")
    if enc["head_dim"] != dec["head_dim"] or enc["rot_dims"] != dec["rot_dims"]:
        raise ConversionError("encoder and decoder rotate different widths; the file has one rotary factor")
    if not np_allclose(enc["freqs"], dec["freqs"]):
        raise ConversionError("encoder and decoder use different rotary frequencies; the file has one base")
    if n_pieces > dec["vocab_size"]:
        raise ConversionError(f"the vocabulary has {n_pieces} pieces but the model only {dec['vocab_size']} rows")


def np_allclose(a, b) -> bool:
    import numpy as np

    return a.shape == b.shape and bool(np.allclose(a, b))


def rotary_factor(head_dim: int, rot: int) -> float:
    # The published factor is 0.9; any other file gets one that reproduces its width.
    for f in (0.9, min(1.0, (rot + 0.5) / head_dim)):
        if rotary_dims(head_dim, f) == rot:
            return f
    raise ConversionError(f"no rotary factor gives {rot} rotated dimensions of {head_dim}")


def write_gguf(out: Path, tensors, enc: dict, dec: dict, pieces: list[str], linear_type: str, conv_type: str,
               max_positions: int):
    import gguf
    import numpy as np

    theta = rope_theta_of(enc["freqs"], enc["rot_dims"], "encoder")
    w = gguf.GGUFWriter(str(out), "moonshine")
    u32 = lambda k, v: w.add_uint32(f"stt.moonshine.{k}", int(v))  # noqa: E731
    for label, h in (("encoder", enc), ("decoder", dec)):
        u32(f"{label}.n_layers", h["n_layers"])
        u32(f"{label}.d_model", h["d_model"])
        u32(f"{label}.n_heads", h["n_heads"])
        u32(f"{label}.n_kv_heads", h["n_heads"])
        u32(f"{label}.ffn_dim", h["ffn_dim"])
    w.add_string("stt.moonshine.encoder.activation", "gelu")
    w.add_string("stt.moonshine.decoder.activation", "silu")
    u32("decoder.vocab_size", dec["vocab_size"])
    u32("decoder.max_position_embeddings", max_positions)
    w.add_bool("stt.moonshine.decoder.tie_word_embeddings", True)
    u32("bos_token_id", BOS_ID)
    u32("eos_token_id", EOS_ID)
    u32("pad_token_id", EOS_ID)  # the model has no padding piece; end-of-stream stands in
    u32("decoder_start_token_id", BOS_ID)
    w.add_float32("stt.moonshine.partial_rotary_factor", rotary_factor(enc["head_dim"], enc["rot_dims"]))
    w.add_float32("stt.moonshine.rope_theta", theta)
    w.add_bool("stt.moonshine.attention_bias", False)
    for key in ("channels", "kernel_sizes", "strides"):
        w.add_key_value(f"stt.moonshine.conv_stem.{key}", [int(v) for v in enc["stem"][key]],
                        gguf.GGUFValueType.ARRAY, sub_type=gguf.GGUFValueType.UINT32)
    u32("conv_stem.groupnorm_num_groups", 1)
    w.add_float32("stt.moonshine.conv_stem.groupnorm_eps", enc["groupnorm_eps"])
    w.add_string("stt.frontend.type", "raw")
    w.add_uint32("stt.frontend.sample_rate", SAMPLE_RATE)
    w.add_string("tokenizer.ggml.model", "unigram")
    w.add_array("tokenizer.ggml.tokens", pieces)

    for name, kind, a in tensors:
        if kind == "linear" and linear_type == "q8_0":
            w.add_tensor(name, gguf.quants.quantize(a, gguf.GGMLQuantizationType.Q8_0),
                         raw_dtype=gguf.GGMLQuantizationType.Q8_0)
        elif kind == "norm" or (kind == "conv" and conv_type == "f32") or (kind == "linear" and linear_type == "f32"):
            w.add_tensor(name, a.astype(np.float32))
        else:
            w.add_tensor(name, a.astype(np.float16))
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()


def convert(encoder: Path, decoder: Path, vocab: Path, out: Path, linear_type: str, conv_type: str,
            max_positions: int):
    if max_positions < 1:
        raise ConversionError("--max-positions must be at least 1")
    enc_model, dec_model = load_onnx(encoder), load_onnx(decoder)
    pieces = read_pieces(vocab)
    eg, et, enc = read_encoder(enc_model)
    dgraphs, dt, dec = read_decoder(dec_model)
    check_hparams(enc, dec, len(pieces))
    check_all_used(eg, eg.used, enc["d_model"])
    used = set().union(*(g.used for g in dgraphs))
    check_all_used(dgraphs[0], used, dec["d_model"])
    tensors = layout({**et, **dt}, enc, dec)

    tmp = out.with_name(out.name + ".tmp")
    try:
        write_gguf(tmp, tensors, enc, dec, pieces, linear_type, conv_type, max_positions)
        with open(tmp, "rb+") as f:
            os.fsync(f.fileno())
        os.replace(tmp, out)
    finally:
        if tmp.exists():
            tmp.unlink()


def main(argv: list[str]) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--encoder", type=Path, required=True, help="encoder_model.onnx")
    ap.add_argument("--decoder", type=Path, required=True, help="decoder_model_merged.onnx")
    ap.add_argument("--vocab", type=Path, required=True, help="llama-tokenizer.js holding the sentencepiece pieces")
    ap.add_argument("--out", type=Path, required=True, help="the GGUF file to write")
    ap.add_argument("--linear-type", choices=("q8_0", "f16", "f32"), default="q8_0",
                    help="projections and the token table (q8_0: fastest on CPUs, same transcripts)")
    ap.add_argument("--conv-type", choices=("f32", "f16"), default="f32",
                    help="the stem convolutions (f32 lets BLAS take them)")
    ap.add_argument("--max-positions", type=int, default=DEFAULT_MAX_POSITIONS,
                    help="decoder positions per utterance (250 ms of audio each)")
    ap.add_argument("--gguf-py", type=Path, help="folder holding the gguf package, if not on PYTHONPATH")
    args = ap.parse_args(argv)
    if args.gguf_py is not None:
        sys.path.insert(0, str(args.gguf_py))
    os.umask(0o077)  # the output is private like every file the project writes
    try:
        import gguf  # noqa: F401
        import numpy  # noqa: F401
        import onnx  # noqa: F401
    except ImportError as e:
        print(f"moonshine convert: {e.name} is missing: run scripts/deps.sh (it installs python3-onnx, "
              f"python3-numpy, python3-yaml and fetches gguf-py)", file=sys.stderr)
        return 2
    try:
        convert(args.encoder, args.decoder, args.vocab, args.out, args.linear_type, args.conv_type,
                args.max_positions)
    except ConversionError as e:
        print(f"moonshine convert: {e}", file=sys.stderr)
        return 1
    print(f"moonshine convert: wrote {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

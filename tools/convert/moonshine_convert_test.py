#!/usr/bin/python3
"""The Moonshine converter stops on what it does not understand and leaves no output:
a projection of the wrong shape (named in the message) and a truncated ONNX file.
Runs on the published model that scripts/deps.sh fetches into third_party/moonshine. Also:
reordering a query/key projection into adjacent rotary pairs keeps the attention scores."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
THIRD_PARTY = Path(os.environ.get("MURMEL_THIRD_PARTY_DIR", ROOT / "third_party"))
MODEL = THIRD_PARTY / "moonshine"
GGUF_PY = THIRD_PARTY / "ggml-src" / "gguf-py"
CONVERTER = HERE / "moonshine_onnx_to_gguf.py"


def deps_missing() -> str | None:
    for p in (MODEL / "encoder_model.onnx", MODEL / "decoder_model_merged.onnx", MODEL / "llama-tokenizer.js", GGUF_PY):
        if not p.exists():
            return f"{p} is missing: run scripts/deps.sh"
    try:
        import onnx  # noqa: F401
    except ImportError:
        return "python3-onnx is missing: run scripts/deps.sh"
    return None


class ConverterRefuses(unittest.TestCase):
    def setUp(self):
        missing = deps_missing()
        if missing:
            self.fail(missing)
        self.dir = Path(tempfile.mkdtemp(prefix="moonshine-convert-"))
        self.out = self.dir / "out.gguf"

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def convert(self, encoder: Path, decoder: Path):
        return subprocess.run(
            [sys.executable, str(CONVERTER), "--gguf-py", str(GGUF_PY), "--encoder", str(encoder),
             "--decoder", str(decoder), "--vocab", str(MODEL / "llama-tokenizer.js"), "--out", str(self.out)],
            capture_output=True, text=True, timeout=240)

    def assert_no_output(self):
        self.assertEqual(sorted(p.name for p in self.dir.iterdir() if p.name.startswith("out.gguf")), [])

    def test_a_projection_of_the_wrong_shape_is_named(self):
        import numpy as np
        import onnx
        from onnx import numpy_helper

        model = onnx.load(str(MODEL / "encoder_model.onnx"))
        # The anonymous weight of layer 2's first feed-forward projection, one column short.
        node = next(n for n in model.graph.node if n.name == "/layers.2/mlp/fc1/MatMul_quant")
        init = next(i for i in model.graph.initializer if i.name == node.input[1])
        short = numpy_helper.to_array(init)[:, :-1]
        init.CopyFrom(numpy_helper.from_array(np.ascontiguousarray(short), init.name))
        broken = self.dir / "encoder.onnx"
        onnx.save(model, str(broken))

        r = self.convert(broken, MODEL / "decoder_model_merged.onnx")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("enc.blocks.2.ffn.fc1.weight", r.stderr)
        self.assertIn("1151", r.stderr)
        self.assert_no_output()

    def test_a_truncated_file_is_reported(self):
        data = (MODEL / "decoder_model_merged.onnx").read_bytes()
        broken = self.dir / "decoder.onnx"
        broken.write_bytes(data[: len(data) // 2])

        r = self.convert(MODEL / "encoder_model.onnx", broken)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn(f"{broken}: not a readable ONNX model (truncated or damaged file?)", r.stderr)
        self.assert_no_output()


class RotaryPairing(unittest.TestCase):
    """A model that rotates dimension i with i + rotated/2 gives the same attention scores
    once its query and key columns are reordered into adjacent pairs."""

    def test_reordered_columns_keep_the_scores(self):
        import numpy as np

        sys.path.insert(0, str(HERE))
        from moonshine_onnx_to_gguf import adjacent_pairs

        heads, hd, rot, width = 2, 6, 4, 12
        rng = np.random.default_rng(7)
        x = rng.standard_normal((3, width))
        wq, wk = rng.standard_normal((width, heads * hd)), rng.standard_normal((width, heads * hd))
        theta = 10000.0 ** (-np.arange(rot // 2) * 2 / rot)

        def rotate(v, pos, adjacent):
            v = v.reshape(heads, hd).copy()
            for i in range(rot // 2):
                a, b = (2 * i, 2 * i + 1) if adjacent else (i, i + rot // 2)
                c, s = np.cos(pos * theta[i]), np.sin(pos * theta[i])
                v[:, a], v[:, b] = v[:, a] * c - v[:, b] * s, v[:, a] * s + v[:, b] * c
            return v

        def scores(q_w, k_w, adjacent):
            q = [rotate(x[p] @ q_w, p, adjacent) for p in range(3)]
            k = [rotate(x[p] @ k_w, p, adjacent) for p in range(3)]
            return np.array([[(q[i] * k[j]).sum(axis=1) for j in range(3)] for i in range(3)])

        order = adjacent_pairs(np.arange(heads * hd)[None, :], heads, hd, rot)[0]
        self.assertEqual(order.tolist(), [0, 2, 1, 3, 4, 5, 6, 8, 7, 9, 10, 11])
        want = scores(wq, wk, adjacent=False)
        got = scores(adjacent_pairs(wq, heads, hd, rot), adjacent_pairs(wk, heads, hd, rot), adjacent=True)
        np.testing.assert_allclose(got, want, rtol=1e-10)
        self.assertFalse(np.allclose(scores(wq, wk, adjacent=True), want))


if __name__ == "__main__":
    unittest.main()

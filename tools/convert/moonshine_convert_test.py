#!/usr/bin/python3
"""The Moonshine converter stops on what it does not understand and leaves no output:
a projection of the wrong shape (named in the message) and a truncated ONNX file.
Runs on the published model that scripts/deps.sh fetches into third_party/moonshine."""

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


if __name__ == "__main__":
    unittest.main()

"""Writes a small valid legacy Whisper file to seed legacy_whisper_fuzz's corpus.

Random bytes rarely pass the header check (a known geometry and an 80 x 201 mel
filterbank), so without a seed the fuzzer never reaches the vocabulary and tensor
records. Same layout as the parser's unit tests write: tiny geometry, four tokens and
three tensors (F32, F16, Q4_0).

    /usr/bin/python3 tools/fuzz/legacy_whisper_seed.py CORPUS_DIR/seed.bin
"""
import struct
import sys


def pattern(n, seed):
    return bytes((seed + i * 7) & 0xFF for i in range(n))


def seed_file():
    out = struct.pack("<I", 0x67676D6C)
    # n_vocab, audio ctx/state/head/layer, text ctx/state/head/layer, n_mels, file_type
    out += struct.pack("<11i", 51865, 1500, 384, 6, 4, 448, 384, 6, 4, 80, 1)
    out += struct.pack("<ii", 80, 201)
    out += struct.pack("<%df" % (80 * 201), *[i * 0.25 for i in range(80 * 201)])
    vocab = [b"!", b"", b"\xff\x00\xfe", b"hello"]
    out += struct.pack("<i", len(vocab))
    for t in vocab:
        out += struct.pack("<I", len(t)) + t
    tensors = [
        (b"encoder.conv1.weight", 0, [4, 3], pattern(48, 1)),
        (b"decoder.token_embedding.weight", 1, [8], pattern(16, 2)),
        (b"encoder.blocks.0.mlp.0.weight", 2, [32, 2], pattern(36, 3)),
    ]
    for name, ttype, ne, payload in tensors:
        out += struct.pack("<iii", len(ne), len(name), ttype)
        out += b"".join(struct.pack("<i", d) for d in ne) + name + payload
    return out


if __name__ == "__main__":
    with open(sys.argv[1], "wb") as f:
        f.write(seed_file())

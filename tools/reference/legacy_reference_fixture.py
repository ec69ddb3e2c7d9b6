#!/usr/bin/python3
"""Condenses the reference engine's dumps for one random-weight legacy-container file into
the small JSON the equivalence tests read: per-frame sums and sums of squares of the
encoder output (of every step-th frame for long outputs), a subsampled slice of it, the first decoding step's best scores, and
every greedy step's choice with its margin over the runner-up.

Usage: legacy_reference_fixture.py DUMP_DIR D VOCAB_ROWS OUT.json KEY=VALUE...
DUMP_DIR holds enc.f32 (frames x D floats), first_logits.f32 (scores: VOCAB_ROWS token
rows first, then the durations or nothing) and steps.txt ("t token margin dur margin"
or "token margin" per line). KEY=VALUE pairs are stored as they are (ints when they
parse), to say which file and audio the numbers belong to.
"""
import json
import struct
import sys


def floats(path):
    with open(path, "rb") as f:
        b = f.read()
    return list(struct.unpack("<%df" % (len(b) // 4), b))


def main():
    dump, d, rows, out = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    fx = {}
    for kv in sys.argv[5:]:
        k, v = kv.split("=", 1)
        try:
            v = int(v)
        except ValueError:
            pass
        fx[k] = v
    enc = floats(dump + "/enc.f32")
    frames = len(enc) // d
    fx["frames"] = frames
    fx["d"] = d
    # Every frame's sums for short outputs, every step-th frame's for long ones.
    step = max(1, frames // 150)
    fx["enc_sum_step"] = step
    fx["enc_frame_sum"] = [sum(enc[t * d:(t + 1) * d]) for t in range(0, frames, step)]
    fx["enc_frame_sumsq"] = [sum(x * x for x in enc[t * d:(t + 1) * d]) for t in range(0, frames, step)]
    fr = list(range(0, frames, max(1, frames // 8)))
    dims = list(range(0, d, max(1, d // 32)))
    fx["enc_slice"] = {"frames": fr, "dims": dims, "values": [[enc[t * d + j] for j in dims] for t in fr]}
    logits = floats(dump + "/first_logits.f32")
    tok = logits[:rows]
    m = max(tok)
    order = sorted(range(rows), key=lambda i: -tok[i])[:16]
    fx["first_step"] = {"top_tokens": order, "top_scores": [tok[i] - m for i in order]}
    if len(logits) > rows:
        dur = logits[rows:]
        dm = max(dur)
        fx["first_step"]["durations"] = [x - dm for x in dur]
    with open(dump + "/steps.txt") as f:
        fx["steps"] = [[float(x) if "." in x else int(x) for x in line.split()] for line in f if line.strip()]
    with open(out, "w") as f:
        json.dump(fx, f, indent=None, separators=(",", ":"))
        f.write("\n")


if __name__ == "__main__":
    main()

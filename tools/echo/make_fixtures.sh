#!/bin/sh
# Speech for the echo tests: the far side of a call and a local speaker, 16 kHz mono
# 16-bit. The tests build the microphone track (echo, local speech, noise) and the
# other rates from these two files.
set -eu
out="$(cd "$(dirname "$0")/../../tests/fixtures/echo" && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
espeak-ng -v en-us -s 165 -w "$tmp/far.wav" "the quarterly numbers look good and the budget for next year is ready"
espeak-ng -v en-gb -p 30 -s 150 -w "$tmp/local.wav" "I think we should wait"
sox "$tmp/far.wav" -r 16000 -c 1 -b 16 "$out/far.wav"
sox "$tmp/local.wav" -r 16000 -c 1 -b 16 "$out/local.wav"

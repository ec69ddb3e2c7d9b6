#pragma once
// Libraries that keep allocations of their own past exit, whatever we release: the ONNX
// Runtime library (made on creating its environment), the font and script libraries
// under the toolkit (caches kept for the life of the process), the FFT library's planner
// behind the transform plans made once per length and kept, the D-Bus library, which
// keeps the pending call, its timeout and its late reply of an accessibility call that
// timed out on a busy bus (a cycle of its own objects that no caller can free), and the
// calendar client library, whose worker thread keeps the objects it made while
// connecting. And the C library's copy of a thread's CPU set, made as the sanitizer's
// own start of a new thread reads the thread's attributes: glibc 2.36 keeps it in an
// attribute extension the sanitizer never releases, in no frame of ours (seen once in a
// run of the whole suite). Sanitizer builds tell the leak checker so, in the program and
// in every test program, leaving every leak of ours reported.
namespace base::sanitizers {

inline constexpr const char* kLeakSuppressions =
    "leak:libonnxruntime.so\nleak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libfftw3.so\n"
    "leak:libdbus-1.so\nleak:libedataserver-1.2.so\nleak:__pthread_attr_extension\n";

}  // namespace base::sanitizers

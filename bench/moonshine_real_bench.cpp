// The published Moonshine tiny model on recorded speech: our engine on the converted GGUF
// file against ONNX Runtime on the original int8 model, same audio, same thread counts,
// in one run. Reports the real-time factor, the time to the first token and the peak
// memory each adds, and at the end our time over ONNX Runtime's for each case.
//
// Needs what scripts/deps.sh puts in third_party/ (the converted model, the original ONNX
// files, libonnxruntime.so.1, jfk.wav and the LibriVox clips); MURMEL_THIRD_PARTY_DIR
// points elsewhere.
//
// The engine's CPU threads come from OpenMP, whose idle workers spin before they sleep. On
// a busy machine OpenMP's default spinning starves the thread that builds the next graph
// (8 threads took 80 times as long as ONNX Runtime here), so the program restarts itself
// with the murmel program's waiting (base/openmp_waiting.h: a bounded spin, then sleep)
// unless the caller set OMP_WAIT_POLICY or GOMP_SPINCOUNT (an empty value measures
// OpenMP's default).
//
// Decisions taken from these cases and from the engine alone on the same clips (CPU time
// per pass over a clip set, Moonshine tiny Q8_0, passive waiting, pinned cores, on a
// machine whose load stayed at 20-30, so wall times there say little; rounds interleaved):
// - Waiting: OpenMP stays; its workers must not spin long. 2 threads, jfk, per pass:
//   OpenMP's default 27.7 s (24.4 s of it decoding), GOMP_SPINCOUNT=10000 2.9 s, passive
//   1.2 s. With the step on one thread, a bounded spin of 3000 rounds and passive waiting
//   come out alike (BM_Ours, two pinned cores, idle: jfk 367 against 372 ms, LibriVox 624
//   against 645; one busy loop beside each core 825 / 823, 1466 / 1645; two 1430 / 1487,
//   2614 / 2896).
//   ggml's own thread pool (built without OpenMP) spins at every barrier without bound.
// - Backend: the CPU backend alone, not BLAS before it. 2 threads: jfk 640/790/756 ms
//   against 800/1120/998 with BLAS; LibriVox 1141/1363/1397 against 2153/2620/3550. At 4
//   threads BLAS's own spinning pool made it worse: jfk 1750/1302 against 816/810 (wall
//   4.0/3.3 s against 1.3/1.5 s), LibriVox 5973/5069 against 1399/1349.
// - ggml built with its blocked CPU kernels (GGML_LLAMAFILE, scripts/deps.sh): 2 threads,
//   median of three, jfk 1029 -> 751 ms, LibriVox 1558 -> 1338 ms. Q8_0 has no repacked
//   CPU layout on x86 in this ggml (only ARM and RISC-V), so none is used.
// - Decoder: one step graph per run, computed per token, on the CPU too (no graph built
//   and allocated per token), and the attention reads the key/value cache as views rather
//   than copying it at every step.
// - Encoder attention stays flash attention: the plain form (two products and a softmax)
//   cut the encoder's time by about 40 % but moved two commas of the jfk text away from
//   ONNX Runtime's.
// - Encoder attention stays on the CPU's per-pair flash kernel (one short dot product and
//   one exponential per query-key pair). Its tiled kernel (products over 64 x 64 tiles)
//   needs a value width of whole SIMD vectors; padding only the values from 36 to 48 took
//   it. Interleaved, 2 threads on two pinned cores, six other cores building: jfk 352.6
//   -> 255.6 ms (ONNX Runtime 342.1 and 289.1 in the same runs: 1.03 -> 0.88), LibriVox
//   626.3 -> 627.9 ms (0.68 -> 0.59). It moved the same two commas of the jfk text as the
//   plain form, and even so jfk stayed above 0.80. The jfk text sits where any change in
//   the attention's rounding moves those commas (the Q8_0 products quantise their inputs,
//   which magnifies a last-bit difference).
// - Decoder step threads: a step graph whose weights are under 32 MiB runs on one thread
//   (tiny's step reads 19.6 MB), because with passive waiting every node's barrier puts
//   the other threads to sleep and wakes them again, which costs more than a tiny node's
//   arithmetic. BM_Ours, same build, alternating runs on an otherwise idle machine: 2
//   threads (two pinned cores), step on both jfk 432 / 441 / 402 ms and LibriVox 907 /
//   903 / 798 ms, on one jfk 391 / 373 / 389 ms and LibriVox 699 / 547 / 687 ms; 8
//   threads, step on all jfk 449 / 482 ms and LibriVox 1370 / 1507 ms, on one 184 / 179
//   ms and 467 / 513 ms. Interleaved after (with the head padding below and the
//   program's bounded spin), idle machine: jfk 305.1 against 249.0 ms (1.23) and
//   LibriVox 576.6 against 774.1 (0.74) at 2 threads; jfk 155.6 against 253.5 (0.61) and
//   LibriVox 435.2 against 922.9 (0.47) at 8; texts identical at both. Whisper
//   base's step (52-95 MB) took as long on one thread as on two, so it keeps its threads.
// - Head padding: flash attention reads the heads at their true width (36 in tiny, padded
//   to 40 before), in F32 as the padding made them: zero padding adds nothing to its sums,
//   so the texts and the reference tests stay, and the padded copies of queries, keys,
//   values and the key/value cache at every step go. BM_Ours, 2 threads, same build,
//   alternating: jfk 389 / 376 ms against 402 / 403 padded, LibriVox 669 / 653 ms
//   against 726 / 733.
// - Encoder self-attention on our own kernel (engine/core/exact_attention.h), which gives
//   ggml's per-pair kernel's floats bit for bit, 16 query rows at a time in AVX-512 lanes:
//   each lane follows ggml's compiled dot product for width 36 (its 64-float SIMD steps
//   never run, the tail loop sums 32 products rounded alone, then fuses the last 4), its
//   online softmax and glibc's FMA expf reproduced in double (checked on every float
//   from -104 to 0 by bench/exact_attention_bench: 1.12e9 values, none differ). ggml here
//   is built for AVX-512, whose order differs from an AVX2 build's; a small attention
//   computed both ways at first use decides, so another build falls back to ggml's
//   operation. One layer's attention on jfk's 458 frames: ggml 60-72 ms on one thread,
//   25-34 ms on two; ours 3.1-4.3 and 1.6-2.4 ms. Interleaved, 2 threads on two pinned
//   cores, load 8-15 from other developers' builds, four series of three rounds, before
//   and after alternating (ours / ONNX Runtime ms per pass, ratio):
//     first kernel (its keys' sums still through memory), jfk before 511.7/347.1 1.47,
//       546.1/377.4 1.45, 510.2/369.8 1.38; after 297.4/320.5 0.93, 269.5/274.6 0.98,
//       327.2/370.6 0.88. LibriVox before 0.81, 0.81, 0.80; after 0.59, 0.71, 0.66.
//     this kernel, jfk before 487.0/365.4 1.33, 460.3/348.0 1.32, 450.7/325.2 1.39;
//       after 350.1/411.5 0.85, 205.0/254.2 0.81, 215.9/265.5 0.81. LibriVox before
//       1049.7/1217.9 0.86, 737.5/928.5 0.79, 754.2/1031.3 0.73; after 808.6/1237.5 0.65,
//       527.9/881.6 0.60, 595.5/862.5 0.69.
//     with the decoder's cross-attention on it too (below), jfk before 1.35, 1.24, 1.19;
//       after 306.7/365.8 0.84, 266.9/329.4 0.81, 298.7/352.8 0.85.
//     the same, rebuilt after a self-check, jfk before 530.9/413.4 1.28, 556.7/358.2 1.55,
//       471.1/326.1 1.44; after 304.3/338.1 0.90, 341.6/354.5 0.96, 348.1/362.4 0.96.
//       LibriVox before 0.80, 0.96, 0.96; after 917.7/1220.0 0.75, 800.1/1353.9 0.59,
//       826.9/1309.4 0.63.
//   The texts were ONNX Runtime's and the earlier ones in every run, jfk's commas included.
//   At 8 threads on that machine both engines' times moved by a factor of two between
//   runs (jfk before 0.66-1.41, after 0.56-1.06) and say little.
// - Decoder cross-attention on the same kernel, keys in the lanes (a step has one query
//   row per head): 16 keys' dot products side by side from a 16 x 16 transpose of their
//   rows, the softmax key by key as ggml steps, also bit for bit. Alone it was faster
//   (one step, one layer over jfk's frames: 75-99 us against 106-150) but inside a run
//   slower (BM_Ours jfk 266-297 ms against 246-273 without it): a step reads its cache
//   from memory, and ggml's kernel too spends most of its time there on the loads of the
//   value rows. Asking for each pass's value rows and the next pass's key rows ahead
//   (prefetch) turned it: BM_Ours jfk 214 / 193 / 208 ms against 234 / 218 / 235
//   (encoder only), interleaved jfk 237.6 / 338.8 / 234.6 against 263.0 / 386.0 / 324.3,
//   LibriVox 584.5 / 664.2 / 574.3 against 706.9 / 1127.3 / 649.3. From 512 keys a lone
//   row stays with ggml, which splits its keys over threads; the masked self-attention
//   and the batched paths keep ggml's operation. Against the engine before the encoder's
//   kernel, alternating, load 16-17: jfk before 431.8/291.7 1.48, 413.7/283.6 1.46,
//   464.9/321.0 1.45; after 234.0/314.2 0.74, 310.6/345.3 0.90, 249.2/310.0 0.80.
//   LibriVox before 869.7/1003.5 0.87, 901.1/1109.7 0.81, 1038.4/1207.2 0.86; after
//   727.7/1099.8 0.66, 739.8/1095.5 0.68, 740.5/1189.1 0.62. 8 threads, load 11-15: jfk
//   before 0.82, 1.00, 0.77, after 394.4/373.5 1.06, 268.4/412.6 0.65, 329.4/513.3 0.64;
//   LibriVox before 1.20, 0.74, 0.60, after 1.14, 0.71, 0.68. Texts identical throughout.
// Altogether, against the engine before (BLAS, per-token graphs, no blocked kernels), 2
// threads: jfk 876 -> 751 ms, LibriVox 1943 -> 1338 ms of CPU per pass, texts unchanged;
// 4 threads: jfk 1302-1750 -> 810-816, LibriVox 5069-5973 -> 1349-1399. With both
// attentions on our kernel the jfk ratio at 2 threads came to 0.74-0.90 on a machine at
// load 16-17 (1.45-1.48 before in the same series): 0.80 is met in some rounds, not all.
// On a quieter machine (load 4-6, nothing else running; 2 threads pinned to two cores, 8
// unpinned), one interleaved run each: jfk 236.2 against 325.0 ms (0.73) and LibriVox
// 510.8 against 1006.6 (0.51) at 2 threads; jfk 135.3 against 232.3 (0.58) and LibriVox
// 449.5 against 818.0 (0.55) at 8; texts identical at both. What remains leads the
// profile outside the attention (perf, jfk, 2 threads): ggml's F32 dot products under
// mul_mat, the Q8_0 products and the exact GELU's erff.
// - The stem convolutions' F32 products (ggml's per-output dot products were 18 % of our
//   samples: perf, BM_Ours, jfk, 2 threads). ggml's blocked F32 kernel needs an inner
//   size of whole 16-float steps and a first operand with rows in whole 4s.
//   - The first convolution's 127 taps are not whole steps. Zero-padding them to 128
//     took the blocked kernel but moved jfk's two commas away from ONNX Runtime's (its
//     sums round in another order). It runs on our kernel instead
//     (engine/families/moonshine/sample_conv.h), which gives ggml's dot product's floats
//     bit for bit, sixteen output frames in the lanes.
//   - The second and third took the per-output dot products whenever the frames were not
//     a whole number of 4s (jfk's 914 frames at the second), so the kernel (576 and 288
//     channels) is now the first operand: the blocked kernel takes every length, and its
//     floats for a frame do not depend on the operands' order, so the clips whose frames
//     it took before get the same bits. jfk's second convolution changed from the dot
//     products' rounding to the blocked kernel's, and the texts stayed ONNX Runtime's,
//     commas included, on both clip sets at 2 and 8 threads.
//   Interleaved, the build before against after, alternating on two pinned cores of an
//   otherwise idle machine (ours / ONNX Runtime ms, ratio): jfk before 294.7/341.4 0.86,
//   236.1/283.6 0.83, 187.0/265.7 0.70; after 225.9/297.8 0.76, 149.5/249.8 0.60,
//   163.3/257.8 0.63. LibriVox before 0.61, 0.56, 0.64; after 0.65, 0.54, 0.54. 8 threads
//   on eight pinned cores: jfk before 0.60, 0.54, 0.60, after 0.53, 0.55, 0.51; LibriVox
//   before 0.44, 0.53, 0.46, after 0.55, 0.51, 0.51.
//   What leads the profile after: ggml's Q8_0 blocked kernels (23 % of our samples), the
//   exact GELU's erff (11 %), ggml's Q8_0 dot products (10 %), our attention kernel
//   (12 %), the blocked F32 kernel of the stem (7 %); the first convolution's 1 %.
// - ggml built for AVX2 without AVX-512 (an AMD EPYC with AVX2): the exact kernels above
//   did not run there, so ggml's per-pair flash attention (with the C library's expf, 33 %
//   of our samples, jfk, 2 threads) and its per-frame dot products of the first
//   convolution led the profile, and jfk took 1.33 times ONNX Runtime's time at 2
//   threads (load 18). The attention and the first convolution gained AVX2 forms
//   (engine/core/exact_attention_avx2.cpp, avx2_exact.h: eight lanes, that build's dot
//   product of 32-float steps of four sums, then 8- and 4-float blocks rounded alone and
//   the last products fused), bit for bit; one layer's attention over jfk's frames on one
//   thread: ggml 40-48 ms, ours 8.3 ms. Then, each keeping every dumped tensor of jfk and
//   of the last LibriVox clip bit for bit: the GELU on an exact kernel of the C
//   library's erff (engine/core/exact_gelu.h, checked on all 2^32 floats), its bias added
//   in its pass and fc2's bias with the residual in one; the stem's transposes as tiled
//   copies (ggml copied a transposed view one memcpy per float: 3 % of our samples);
//   queries, keys and values in one product (their weights lie one after another) and
//   their rotary turn in one pass. The encoder graph went from 132 compute nodes to 93
//   for jfk. A decoder step on both threads took 4-5 times as long at load 40 and stays
//   on one. Before (main) and after, alternating, four rounds in one sitting, load
//   70-100 from other developers' builds (2 threads on cores 12-13, 8 on 7-14; ours /
//   ONNX Runtime ms, ratio):
//     2 threads, jfk: before 0.90, 0.89, 0.85, 0.87; after 398.1/807.5 0.49,
//       391.8/774.1 0.51, 368.7/688.3 0.54, 423.4/656.5 0.64.
//     2 threads, LibriVox: before 0.60, 0.62, 0.58, 0.60; after 0.41, 0.39, 0.49, 0.42.
//     8 threads, jfk: before 0.73, 0.54, 0.52, 0.61; after 0.40, 0.43, 0.39, 0.46.
//     8 threads, LibriVox: before 0.50, 0.59, 0.59, 0.75; after 0.47, 0.73, 0.45, 0.57.
//   Right after, at load 24-30, 2 threads, jfk: before 363.6/319.5 1.14, 355.8/349.1 1.02,
//   348.3/332.1 1.05; after 236.6/324.6 0.73, 226.2/321.0 0.70, 251.6/339.9 0.74: the
//   busier the machine, the more ONNX Runtime's spinning pool loses, so jfk at 2 threads
//   meets 0.60 only on a busy machine.
//   Texts identical to ONNX Runtime's and to main's throughout. What leads the profile
//   after (jfk, one thread): ggml's Q8_0 blocked kernels (30 %), our attention (15 %),
//   the stem's blocked F32 kernel (12 %), the decoder's Q8_0 dot products (11 %), the
//   decoder's cross-attention (6 %), the exact erf (6 %).
// - Decoder step threads chosen by the steps' own times (engine/core/step_threads.h). On an
//   idle machine a step on two threads now beats one (jfk, two pinned cores: 1.3-1.5 ms
//   against 2.0-2.3 ms a token), but beside one busy loop per core every step on two
//   threads took about 35 ms, ten times one thread's, and in every one of them the system
//   had preempted a thread of ours. So one, two and all threads are each timed, the
//   fastest runs, a step on several threads during which the process was preempted loses
//   outright, and another count is timed only after a run of unpreempted steps that
//   doubles (4 to 64) each time it loses; the session keeps what it learnt. A step whose
//   flash attention has one query row over 512 keys or more stays on one thread (ggml
//   splits those keys over its threads and adds the parts in an order that follows their
//   count). BM_Ours jfk, 2 threads, median of five: decode 55-56 -> 37-42 ms; beside one
//   busy loop per core 567 / 575 / 575 ms before, 577 / 574 / 586 after.
// - The stem's columns straight from the channel-major frames, each thread writing whole
//   rows (moonshine::stem_columns): ggml's im2col gives each thread every other channel of
//   every row, so two threads wrote into the same cache lines and took 7.9 ms for jfk's
//   two convolutions against 6.8 on one (node by node); the two transposed copies went.
// - Fewer nodes for the step's threads to meet at, each keeping ggml's floats bit for bit:
//   a token's queries, keys and values in one product and one rotary pass, its SwiGLU
//   over fc1's halves as they lie, fc2's bias with the residual, and every layer norm
//   with its weight in one node (engine/core/layer_norm.h, where ggml is built for AVX2
//   without AVX-512, whose sum of squares it reproduces): the step from 191 compute
//   nodes to 118, the encoder from 93 to 78. The encoder's frames are quantised once for
//   the twelve cross-attention key and value products (the cache's fill 8.4-9.1 -> 8.2 ms).
//   Interleaved, main before and this after alternating, 2 threads on cores 9-10 (ours /
//   ONNX Runtime ms, ratio), load 4-11 from other developers' builds on cores 0-6:
//     jfk before 195.5/278.2 0.70, 227.4/342.1 0.66, 209.6/322.7 0.65; after
//       172.4/268.9 0.64, 189.8/349.8 0.54, 180.7/314.6 0.57.
//     LibriVox before 0.52, 0.49, 0.49; after 0.44, 0.44, 0.41.
//   An earlier sitting at load 8-10 (without the single quantisation): jfk before 0.72,
//   0.68, 0.70, after 0.59, 0.62, 0.70; LibriVox before 0.48, 0.49, 0.49, after 0.43,
//   0.44, 0.53. 8 threads on cores 3-10 at load 1-5: jfk 131.2/316.2 0.41 -> 86.4/329.4
//   0.26, LibriVox 0.38 -> 0.26; at load 14-21 jfk 0.57, 0.42 -> 0.46, 0.30, LibriVox
//   0.46, 0.34 -> 0.28, 0.29. The texts were main's and ONNX Runtime's in every run, at 1,
//   2 and 8 threads, jfk's commas included. bench/take_latency_bench on cores 9-10, main
//   then this: jfk idle 205.7 / 167.6 ms, ours against ONNX Runtime alternating 0.69 /
//   0.64 (0.59 in a run before), one busy loop per core 456.3 / 438.5 ms, two 750.5 /
//   702.7 ms; the takes' texts the same.
//   jfk at 2 threads meets 0.60 in some rounds, not all: ONNX Runtime's own time moves
//   between 260 and 350 ms from round to round, ours between 170 and 190. What leads the
//   profile after (perf, jfk, 2 threads): ggml's Q8_0 blocked kernels (29 %), our
//   attention (14 %), the stem's blocked F32 kernel (12 %), the decoder's Q8_0 dot
//   products (10 %), the exact erf (6 %), the decoder's cross-attention (5 %): the
//   blocked kernels need the same sums in the same order to keep the texts, and their
//   4 x 2 and 4 x 3 register tiles are what sixteen AVX2 registers hold.
// - The stem's group norm (one group over all of jfk's 288 x 2748 values) ran on one thread
//   in ggml, its weight and bias in two more passes. It now takes three nodes
//   (engine/families/moonshine/group_norm.h): the rows' sums in double split over the
//   threads, then the mean from their one chain in ggml's order and the centred values
//   with their rows' sums of squares, then the scale, weight and bias in place, every
//   float ggml's (checked against its operation at 1, 2, 3 and 8 threads, and every dumped
//   tensor of jfk and of the last LibriVox clip at 1 and 2 threads). Node by node on cores
//   9-10, 2 threads, jfk's shape: 1.71-1.93 ms -> 0.60-0.71 ms; peak memory unchanged
//   (BM_Ours jfk 57.8 -> 56.8 MB). Interleaved, main before and this after alternating, 2
//   threads on cores 9-10, load 1-15 (the tests running on cores 0-6 in the last two
//   rounds): jfk before 198.3/301.0 0.66, 200.8/335.5 0.60, 195.5/333.5 0.59; after
//   200.4/335.1 0.60, 194.1/335.8 0.58, 171.8/289.3 0.59. LibriVox before 0.50, 0.47,
//   0.50; after 0.42, 0.45, 0.49. A millisecond of a jfk pass is within the rounds'
//   spread; the texts were main's and ONNX Runtime's in every round.
// - The decoder step's Q8_0 products on our kernel (engine/core/q8_matvec.h): ggml's dot
//   product took 11 % of our samples (perf, jfk, 2 threads), one row a call in one
//   accumulator chain. The kernel quantises the column with ggml's own routine and takes
//   four rows a pass, each row in its own accumulator in ggml's order, so every row's
//   float is ggml's; the vocabulary head's product comes fused with the argmax (each
//   256-row chunk's largest logit as it is written, then ggml's argmax rule over the
//   chunks). The step's products alone (bench/q8_matvec_bench, cores 13-14): 1303 -> 943
//   us on one thread, 693 -> 504 us on two. Every dumped tensor of the last LibriVox
//   clip's per-token graphs (its logits included) and every text of jfk and the LibriVox
//   clips were main's at 1, 2 and 8 threads. Interleaved, main before and this after
//   alternating, 2 threads on cores 13-14, load 10-15 from other developers' builds
//   (ours / ONNX Runtime ms, ratio; the decoder's ms from BM_Ours in the same run):
//     jfk before 188.1/327.9 0.57, 185.5/334.4 0.55, 169.9/268.5 0.63 (decode 38.6, 35.1,
//       33.0 ms); after 173.3/329.6 0.53, 175.2/334.1 0.52, 161.1/260.4 0.62 (decode
//       30.2, 31.4, 35.0 ms).
//     LibriVox before 442.3/1060.4 0.42, 465.7/1023.1 0.46, 423.3/821.2 0.52 (decode
//       150.3, 128.5, 118.2 ms); after 422.9/915.4 0.46, 382.9/865.3 0.44, 390.1/893.4
//       0.44 (decode 95.1, 99.3, 92.3 ms).
//   jfk at 2 threads still meets 0.60 in some rounds only: ONNX Runtime's own time moved
//   between 260 and 334 ms from round to round, and with it the ratio.
// - The encoder's Q8_0 products and the cross keys' and values' on our own blocked kernel
//   (engine/core/q8_gemm.h), which gives ggml's blocked kernel's floats bit for bit
//   (checked against ggml's product over a table of shapes at 1, 2, 3 and 8 threads, and
//   every dumped tensor of jfk and of the last LibriVox clip at 1, 2 and 8 threads). Alone
//   it is 2-14 % faster than ggml's on the encoder's shapes, level on the attention's
//   output from memory at 1 thread (bench/q8_gemm_bench.cpp). A first form, the threads
//   sharing out row tiles of columns quantised by a copy node before the product, was as
//   fast alone but slower inside the graph: BM_Ours jfk, 2 threads on cores 9-10, eight
//   alternating rounds at load 12-26, the encoder 128.5-131.5 ms (main) against
//   136.0-139.1, peak memory 56.8 -> 60.1 MB (LibriVox 45.7 -> 53.3 MB). Now each thread
//   takes a share of the columns over the rows and quantises its own columns: no copy
//   node, no barrier, no quantised copy in the graph, and a thread reads the frames that
//   it wrote in the node before. Main before and this after, alternating, 2 threads on
//   cores 9-10:
//     BM_Ours jfk, eight rounds at load 2-3: the encoder 121.8-123.3 ms against
//       117.6-122.3 (passes 157-162 against 152-165 ms); eight at load 7-40: 127.6-141.2
//       against 128.3-134.2; six at load 6-15: 126.9-131.3 against 122.8-138.0 (LibriVox
//       264.0-273.2 against 268.4-301.5). Peak memory jfk 56.8 -> 57.1 MB, LibriVox 45.7
//       -> 42.3 MB.
//     Interleaved at load 2-3 (ours / ONNX Runtime ms, ratio): jfk before 172.0/274.7
//       0.63, 179.3/332.1 0.54, 168.4/261.2 0.64; after 181.8/344.8 0.53, 179.8/323.9
//       0.56, 173.5/294.7 0.59. LibriVox before 0.48, 0.42, 0.47; after 0.46, 0.47, 0.46.
//   At 8 threads (cores 7-14, load 4-15, not quiet) the columns alone over eight threads
//   (57 frames each, every thread reading every row) took jfk 161.2 -> 206.6 ms in one
//   interleaved run, so the threads now split the columns only into groups of 96 or more
//   and share each group's rows: BM_Ours jfk, five rounds, the encoder 63.8-84.4 ms
//   against 60.5-80.6. The texts were main's and ONNX Runtime's in every round, at 2 and
//   8 threads. Inside the graph the kernel saves a few milliseconds of jfk's encoder on a
//   quiet machine and is within the rounds' spread on a busy one: jfk at 2 threads still
//   meets 0.60 in some rounds, not all.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/wav.h"
#include "base/openmp_waiting.h"
#include "bench/moonshine_ort.h"
#include "bench/onnx_runtime.h"
#include "bench/peak_memory.h"
#include "transcribe.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path third_party() {
  const char* dir = std::getenv("MURMEL_THIRD_PARTY_DIR");
  return dir != nullptr && *dir != '\0' ? fs::path(dir) : fs::path(MURMEL_SOURCE_DIR) / "third_party";
}

struct ClipSet {
  std::string name;
  std::vector<std::vector<float>> clips;
  double seconds = 0;
};

std::vector<ClipSet>& clip_sets() {
  static std::vector<ClipSet> sets = [] {
    std::vector<ClipSet> out;
    auto load = [](ClipSet& set, const fs::path& p) {
      auto pcm = audio::record::read_wav_16k_mono(p);
      if (!pcm) {
        std::fprintf(stderr, "%s: %s (run scripts/deps.sh)\n", p.c_str(), pcm.error().c_str());
        std::exit(1);
      }
      set.seconds += static_cast<double>(pcm->size()) / 16000.0;
      set.clips.push_back(std::move(*pcm));
    };
    const fs::path speech = third_party() / "speech";
    ClipSet jfk{"jfk", {}, 0};
    load(jfk, speech / "jfk.wav");
    ClipSet libri{"librivox", {}, 0};
    std::vector<fs::path> files;
    if (fs::is_directory(speech / "librivox")) {
      for (const auto& e : fs::directory_iterator(speech / "librivox")) {
        if (e.path().extension() == ".wav") files.push_back(e.path());
      }
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) load(libri, f);
    out.push_back(std::move(jfk));
    out.push_back(std::move(libri));
    return out;
  }();
  return sets;
}

// ---- memory: the peak resident size a case adds over what the process held before it

struct PeakMemory {
  long base_kb = bench::peak_memory::status_kib("VmRSS");
  PeakMemory() { bench::peak_memory::reset(); }
  double added_mb() const { return bench::peak_memory::peak_mib() - static_cast<double>(base_kb) / 1024.0; }
};

// ---- what the interleaved cases record for the closing summary

struct Comparison {
  double ours_ms = 0, onnxrt_ms = 0;  // per pass over the clips
  std::string ours_text, onnxrt_text;
};
std::map<std::pair<std::string, int>, Comparison>& summary() {
  static std::map<std::pair<std::string, int>, Comparison> s;
  return s;
}

// ---- our engine

struct FirstToken {
  Clock::time_point start;
  int polls = 0;
  double ms = -1;
};

// The run asks whether to stop before it starts and again before every token after the
// first: the second question marks the first token.
bool note_first_token(void* user) {
  auto* f = static_cast<FirstToken*>(user);
  if (++f->polls == 2) f->ms = std::chrono::duration<double, std::milli>(Clock::now() - f->start).count();
  return false;
}

class OursMoonshine {
 public:
  static std::expected<OursMoonshine, std::string> open(int threads) {
    const fs::path path = third_party() / "moonshine" / "moonshine-tiny.gguf";
    OursMoonshine m;
    if (transcribe_model_load_file(path.c_str(), nullptr, &m.model_) != TRANSCRIBE_OK) {
      return std::unexpected(path.string() + " does not load");
    }
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = threads;
    if (transcribe_session_init(m.model_, &sp, &m.session_) != TRANSCRIBE_OK) {
      return std::unexpected("no session");
    }
    return m;
  }
  OursMoonshine(OursMoonshine&& o) noexcept
      : model_(std::exchange(o.model_, nullptr)), session_(std::exchange(o.session_, nullptr)) {}
  OursMoonshine& operator=(OursMoonshine&&) = delete;
  ~OursMoonshine() {
    transcribe_session_free(session_);
    transcribe_model_free(model_);
  }

  // The encoder's (with the cross-attention cache) and the decoder's time over every run
  // so far, ms.
  double encode_ms() const { return encode_ms_; }
  double decode_ms() const { return decode_ms_; }

  std::expected<std::string, std::string> transcribe(const std::vector<float>& pcm, double& first_ms) {
    FirstToken first{Clock::now(), 0, -1};
    transcribe_set_abort_callback(session_, note_first_token, &first);
    const transcribe_status st = transcribe_run(session_, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr);
    first_ms = first.ms >= 0 ? first.ms : std::chrono::duration<double, std::milli>(Clock::now() - first.start).count();
    if (st != TRANSCRIBE_OK) return std::unexpected(std::string("run: ") + transcribe_status_string(st));
    transcribe_timings tm;
    transcribe_timings_init(&tm);
    if (transcribe_get_timings(session_, &tm) == TRANSCRIBE_OK) {
      encode_ms_ += tm.encode_ms;
      decode_ms_ += tm.decode_ms;
    }
    const char* t = transcribe_full_text(session_);
    return std::string(t != nullptr ? t : "");
  }

 private:
  OursMoonshine() = default;
  transcribe_model* model_ = nullptr;
  transcribe_session* session_ = nullptr;
  double encode_ms_ = 0, decode_ms_ = 0;
};

// ---- ONNX Runtime on the original int8 export

// ONNX Runtime opened as the cases open an engine.
struct OnnxRuntime {
  static std::expected<bench::bench_ort::OrtMoonshine, std::string> open(int threads) {
    return bench::bench_ort::OrtMoonshine::open(third_party(), threads);
  }
};

// One engine alone: its real-time factor, first token and the memory it adds.
template <typename Engine>
void BM_Engine(benchmark::State& state) {
  const ClipSet& set = clip_sets()[static_cast<size_t>(state.range(0))];
  PeakMemory mem;
  auto engine = Engine::open(static_cast<int>(state.range(1)));
  if (!engine) {
    state.SkipWithError((engine.error() + " (run scripts/deps.sh)").c_str());
    return;
  }
  double first_ms = 0;
  for (auto _ : state) {
    first_ms = 0;
    for (const auto& pcm : set.clips) {
      double first = 0;
      if (auto text = engine->transcribe(pcm, first); !text) {
        state.SkipWithError(text.error().c_str());
        return;
      }
      first_ms += first;
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["rtf"] = benchmark::Counter(n * set.seconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["first_token_ms"] = first_ms / static_cast<double>(set.clips.size());
  state.counters["peak_MB"] = mem.added_mb();
  if constexpr (requires { engine->encode_ms(); }) {  // per pass over the clips
    state.counters["encode_ms"] = engine->encode_ms() / n;
    state.counters["decode_ms"] = engine->decode_ms() / n;
  }
}

// Both engines on every clip in turn, which starts first alternating, so that a machine
// whose load drifts weighs on both alike: the time ratio comes from here.
void BM_Interleaved(benchmark::State& state) {
  const ClipSet& set = clip_sets()[static_cast<size_t>(state.range(0))];
  const int threads = static_cast<int>(state.range(1));
  auto ours = OursMoonshine::open(threads);
  auto ort = OnnxRuntime::open(threads);
  if (!ours || !ort) {
    state.SkipWithError(((!ours ? ours.error() : ort.error()) + " (run scripts/deps.sh)").c_str());
    return;
  }
  Comparison c;
  bool ours_first = true;
  for (auto _ : state) {
    c.ours_text.clear();
    c.onnxrt_text.clear();
    for (const auto& pcm : set.clips) {
      for (int turn = 0; turn < 2; ++turn) {
        const bool mine = (turn == 0) == ours_first;
        double first = 0;
        const auto t0 = Clock::now();
        auto text = mine ? ours->transcribe(pcm, first) : ort->transcribe(pcm, first);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (!text) {
          state.SkipWithError(text.error().c_str());
          return;
        }
        (mine ? c.ours_ms : c.onnxrt_ms) += ms;
        std::string& all = mine ? c.ours_text : c.onnxrt_text;
        all += (all.empty() ? "" : " | ") + *text;
      }
      ours_first = !ours_first;
    }
  }
  const double n = static_cast<double>(state.iterations());
  c.ours_ms /= n;
  c.onnxrt_ms /= n;
  state.counters["ours_ms"] = c.ours_ms;
  state.counters["onnxrt_ms"] = c.onnxrt_ms;
  state.counters["ratio"] = c.ours_ms / c.onnxrt_ms;
  summary()[{set.name, threads}] = std::move(c);
}

void cases(benchmark::internal::Benchmark* b) {
  b->ArgNames({"clips", "threads"});
  for (int64_t set : {0, 1}) {
    for (int64_t threads : {1, 2, 8}) b->Args({set, threads});
  }
  b->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
}
BENCHMARK_TEMPLATE(BM_Engine, OursMoonshine)->Name("BM_Ours")->Apply(cases);
BENCHMARK_TEMPLATE(BM_Engine, OnnxRuntime)->Name("BM_OnnxRuntime")->Apply(cases);
BENCHMARK(BM_Interleaved)->Apply(cases)->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  // OpenMP reads its variables when it is loaded, before main: it takes a restart.
  if (base::openmp_waiting::choose()) {
    execv("/proc/self/exe", argv);
    std::perror("restart with the program's OpenMP waiting");
    return 1;
  }
  std::printf("OMP_WAIT_POLICY=%s GOMP_SPINCOUNT=%s\n", std::getenv("OMP_WAIT_POLICY"),
              std::getenv("GOMP_SPINCOUNT") ? std::getenv("GOMP_SPINCOUNT") : "(unset)");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\nOur time over ONNX Runtime's, interleaved (same audio, same threads; target at 2 and 8 threads: "
              "0.60 or less)\n");
  std::printf("%-10s %7s %12s %12s %7s\n", "clips", "threads", "ours ms", "onnxrt ms", "ratio");
  for (const auto& [key, c] : summary()) {
    std::printf("%-10s %7d %12.1f %12.1f %7.2f\n", key.first.c_str(), key.second, c.ours_ms, c.onnxrt_ms,
                c.ours_ms / c.onnxrt_ms);
  }
  // The texts of every thread count: more threads must not change what is heard.
  for (const auto& [key, c] : summary()) {
    std::printf("\n%s, %d threads, ours:   %s\n%s, %d threads, onnxrt: %s\n", key.first.c_str(), key.second,
                c.ours_text.c_str(), key.first.c_str(), key.second, c.onnxrt_text.c_str());
  }
  benchmark::Shutdown();
  return 0;
}

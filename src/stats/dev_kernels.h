// The deviation estimators' inner loops, for the plain and the wider vector unit.
#pragma once
#include <cstdint>

constexpr int32_t block_terms = 16384; // terms between two keep-alive calls
constexpr int32_t piece_terms = 8192;  // window pieces of the non-overlapping MDEV
constexpr int32_t slide_terms = 4096;  // window slides of the overlapping MDEV per pass (L1-sized)

// One estimate of kind 0 ADEV, 1 HDEV, 2 MDEV over x[0 .. N) with averaging factor m,
// in the samples' units; *n gets the number of terms.
double dev_estimate_plain(int kind, const float* x, int32_t N, int32_t m, int overlap, int32_t* n);
// The same with 256-bit vectors; only where the processor has AVX2.
double dev_estimate_avx2(int kind, const float* x, int32_t N, int32_t m, int overlap, int32_t* n);

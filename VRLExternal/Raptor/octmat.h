#pragma once
// Dense byte matrices over GF(256) whose rows are padded to the kernels'
// stride, and the row operations the codec applies to them.

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "VRLExternal/Raptor/oblas.h"

struct octmat {
    uint8_t* data = nullptr;
    uint32_t rows = 0;
    uint32_t cols = 0;
    uint32_t stride = 0;
    size_t bytes = 0;  // size of the storage block

    octmat() = default;
    ~octmat();
    octmat(const octmat&) = delete;
    octmat& operator=(const octmat&) = delete;
    octmat(octmat&& o) noexcept;
    octmat& operator=(octmat&& o) noexcept;

    uint8_t* row(size_t i) { return data + i * stride; }
    const uint8_t* row(size_t i) const { return data + i * stride; }
};

// Aligned, zero-filled storage of at least rows * stride bytes (the size it
// has goes to *bytes); null when the allocation fails. Large blocks released
// by om_destroy are kept per thread and handed out again, so a thread that
// codes block after block does not fault fresh pages in every time.
uint8_t* oalloc(size_t rows, size_t stride, size_t align, size_t* bytes);
// Releases storage from oalloc.
void ofree(uint8_t* p, size_t bytes);

// Gives m new zero-filled storage of rows x cols (earlier storage is freed).
// False, with m left empty, when the storage cannot be had.
bool om_resize(octmat* m, uint32_t rows, uint32_t cols);
// Grows m to at least rows rows, keeping its contents. False when it cannot.
bool om_grow_rows(octmat* m, uint32_t rows);
// Copies sizes and bytes. False when the storage cannot be had.
bool om_copy(octmat* dst, const octmat* src);
void om_destroy(octmat* m);
void om_print(FILE* f, const octmat* m);

// Row kernels on the active set. Rows are addressed by index; cols is the
// logical column count and whole strides are processed.
void ocopy(octmat* dst, const octmat* src, uint32_t i, uint32_t j);
void oswaprow(octmat* m, uint32_t i, uint32_t j);
void oaxpy(octmat* dst, const octmat* src, uint32_t i, uint32_t j, uint8_t beta);
void oaddrow(octmat* dst, const octmat* src, uint32_t i, uint32_t j);
void oscal(octmat* m, uint32_t i, uint8_t beta);
void ozero(octmat* m, uint32_t i);
// Byte k of row i ^= beta for every set bit k < m->cols of the bit row.
void oaxpy_b32(octmat* m, const uint32_t* bits, uint32_t i, uint8_t beta);
void oswapcol(octmat* m, uint32_t a, uint32_t b);
// C (m x k) = A (m x n) * B (n x k). False when C cannot be sized.
bool ogemm(const octmat* A, const octmat* B, octmat* C);
// Non-zero bytes of row i in columns [start, end).
uint32_t onnz(const octmat* m, uint32_t i, uint32_t start, uint32_t end);

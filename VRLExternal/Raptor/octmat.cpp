#include "VRLExternal/Raptor/octmat.h"

#include <cstdlib>
#include <cstring>
#include <utility>

using raptor_oblas::active_kernels;

octmat::~octmat() { om_destroy(this); }

octmat::octmat(octmat&& o) noexcept : data(o.data), rows(o.rows), cols(o.cols), stride(o.stride) {
    o.data = nullptr;
    o.rows = o.cols = o.stride = 0;
}

octmat& octmat::operator=(octmat&& o) noexcept {
    if (this != &o) {
        om_destroy(this);
        std::swap(data, o.data);
        std::swap(rows, o.rows);
        std::swap(cols, o.cols);
        std::swap(stride, o.stride);
    }
    return *this;
}

uint8_t* oalloc(size_t rows, size_t stride, size_t align) {
    size_t bytes = rows * stride;
    if (stride && bytes / stride != rows) return nullptr;
    if (bytes == 0) bytes = align;
    void* p = nullptr;
    if (posix_memalign(&p, align, bytes) != 0) return nullptr;
    std::memset(p, 0, bytes);
    return static_cast<uint8_t*>(p);
}

bool om_resize(octmat* m, uint32_t rows, uint32_t cols) {
    om_destroy(m);
    const size_t stride = raptor_oblas::oblas_stride(cols);
    uint8_t* p = oalloc(rows, stride, raptor_oblas::kOctmatAlign);
    if (!p) return false;
    m->data = p;
    m->rows = rows;
    m->cols = cols;
    m->stride = static_cast<uint32_t>(stride);
    return true;
}

bool om_grow_rows(octmat* m, uint32_t rows) {
    if (rows <= m->rows) return true;
    uint8_t* p = oalloc(rows, m->stride, raptor_oblas::kOctmatAlign);
    if (!p) return false;
    if (m->data) std::memcpy(p, m->data, static_cast<size_t>(m->rows) * m->stride);
    std::free(m->data);
    m->data = p;
    m->rows = rows;
    return true;
}

bool om_copy(octmat* dst, const octmat* src) {
    if (!om_resize(dst, src->rows, src->cols)) return false;
    if (src->data) std::memcpy(dst->data, src->data, static_cast<size_t>(src->rows) * src->stride);
    return true;
}

void om_destroy(octmat* m) {
    std::free(m->data);
    m->data = nullptr;
    m->rows = m->cols = m->stride = 0;
}

void om_print(FILE* f, const octmat* m) {
    std::fprintf(f, "dense [%ux%u]\n", m->rows, m->cols);
    std::fprintf(f, "|     ");
    for (uint32_t j = 0; j < m->cols; ++j) std::fprintf(f, "| %03u ", j);
    std::fprintf(f, "|\n");
    for (uint32_t i = 0; i < m->rows; ++i) {
        std::fprintf(f, "| %03u | %3u ", i, m->cols ? m->row(i)[0] : 0u);
        for (uint32_t j = 1; j < m->cols; ++j) std::fprintf(f, "| %3u ", m->row(i)[j]);
        std::fprintf(f, "|\n");
    }
}

void ocopy(octmat* dst, const octmat* src, uint32_t i, uint32_t j) {
    std::memcpy(dst->row(i), src->row(j), dst->stride);
}

void oswaprow(octmat* m, uint32_t i, uint32_t j) {
    if (i == j) return;
    uint8_t* a = m->row(i);
    uint8_t* b = m->row(j);
    for (uint32_t k = 0; k < m->stride; ++k) std::swap(a[k], b[k]);
}

void oaxpy(octmat* dst, const octmat* src, uint32_t i, uint32_t j, uint8_t beta) {
    active_kernels().axpy(dst->row(i), src->row(j), dst->stride, beta);
}

void oaddrow(octmat* dst, const octmat* src, uint32_t i, uint32_t j) {
    active_kernels().addrow(dst->row(i), src->row(j), dst->stride);
}

void oscal(octmat* m, uint32_t i, uint8_t beta) { active_kernels().scal(m->row(i), m->stride, beta); }

void ozero(octmat* m, uint32_t i) { std::memset(m->row(i), 0, m->stride); }

void oaxpy_b32(octmat* m, const uint32_t* bits, uint32_t i, uint8_t beta) {
    active_kernels().axpy_b32(m->row(i), bits, m->cols, beta);
}

void oswapcol(octmat* m, uint32_t a, uint32_t b) {
    if (a == b) return;
    for (uint32_t r = 0; r < m->rows; ++r) std::swap(m->row(r)[a], m->row(r)[b]);
}

bool ogemm(const octmat* A, const octmat* B, octmat* C) {
    if (!om_resize(C, A->rows, B->cols)) return false;
    const auto& k = active_kernels();
    for (uint32_t i = 0; i < A->rows; ++i)
        for (uint32_t j = 0; j < A->cols && j < B->rows; ++j) k.axpy(C->row(i), B->row(j), C->stride, A->row(i)[j]);
    return true;
}

uint32_t onnz(const octmat* m, uint32_t i, uint32_t start, uint32_t end) {
    uint32_t n = 0;
    for (uint32_t j = start; j < end && j < m->cols; ++j) n += m->row(i)[j] != 0;
    return n;
}

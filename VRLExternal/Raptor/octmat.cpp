/*
 * Owns the storage of the byte matrices and runs their row operations on the active kernel set.
 * om_resize and om_grow_rows draw zeroed blocks from oalloc; om_destroy and growth return them to
 * ofree, which may park them for the same thread's next request. The block size travels with the
 * pointer in the matrix, and both must change together. Most row operations cover the whole
 * stride, padding included. Row indexes are not checked, so callers must keep them below rows.
 */
#include "VRLExternal/Raptor/octmat.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "VRLSdwan/Utils/ThreadRecord.h"

using raptor_oblas::active_kernels;

octmat::~octmat() { om_destroy(this); }

// The source is emptied so that its destructor does not release the block a second time.
octmat::octmat(octmat&& o) noexcept : data(o.data), rows(o.rows), cols(o.cols), stride(o.stride), bytes(o.bytes) {
    o.data = nullptr;
    o.rows = o.cols = o.stride = 0;
    o.bytes = 0;
}

octmat& octmat::operator=(octmat&& o) noexcept {
    // Without this test a self-move would destroy the matrix's own contents. After om_destroy the
    // swaps leave o empty.
    if (this != &o) {
        om_destroy(this);
        std::swap(data, o.data);
        std::swap(rows, o.rows);
        std::swap(cols, o.cols);
        std::swap(stride, o.stride);
        std::swap(bytes, o.bytes);
    }
    return *this;
}

namespace {

// Blocks smaller than this come cheaply from malloc's heap anyway; larger
// ones are mapped fresh by malloc and fault in page by page.
constexpr size_t kSpareMinBytes = 64 * 1024;
// Larger blocks are not kept, so with two slots a thread holds at most 32 MiB of spares.
constexpr size_t kSpareMaxBytes = 16 * 1024 * 1024;
constexpr size_t kSpares = 2;

// An empty slot is a null pointer with size 0. free accepts null, so the destructor needs no test.
struct SpareBlocks {
    uint8_t* p[kSpares] = {};
    size_t bytes[kSpares] = {};
    ~SpareBlocks() {
        for (size_t i = 0; i < kSpares; ++i) std::free(p[i]);
    }
};

// A thread's spares. Once they are gone (a matrix made or released from an
// exit hook or a static destructor, after the main thread's thread_local
// objects), blocks come from malloc and go straight back to it.
SpareBlocks* threadSpares() { return vrl::ThreadRecord<SpareBlocks, SpareBlocks>::get(); }

}  // namespace

// Spares are matched by size alone, so all callers must ask for the same align; those here pass
// kOctmatAlign.
uint8_t* oalloc(size_t rows, size_t stride, size_t align, size_t* bytesOut) {
    size_t bytes = rows * stride;
    // Detects a wrapped product: dividing it by stride then no longer gives rows.
    if (stride && bytes / stride != rows) return nullptr;
    // An empty matrix still gets a real block, so null means only failure.
    if (bytes == 0) bytes = align;
    SpareBlocks* spares = bytes >= kSpareMinBytes ? threadSpares() : nullptr;
    if (spares != nullptr) {
        SpareBlocks& s = *spares;
        for (size_t i = 0; i < kSpares; ++i) {
            // A spare of up to twice the size serves; a larger one would
            // pin memory the caller does not need.
            if (s.p[i] && s.bytes[i] >= bytes && s.bytes[i] <= 2 * bytes) {
                uint8_t* p = s.p[i];
                *bytesOut = s.bytes[i];
                // The slot gives up ownership; left filled, it would hand the same block to a
                // second matrix.
                s.p[i] = nullptr;
                s.bytes[i] = 0;
                // Only the requested bytes are cleared. The rest of a larger spare keeps old
                // contents, which is why om_grow_rows clears the rows it adds.
                std::memset(p, 0, bytes);
                return p;
            }
        }
    }
    void* p = nullptr;
    if (posix_memalign(&p, align, bytes) != 0) return nullptr;
    std::memset(p, 0, bytes);
    *bytesOut = bytes;
    return static_cast<uint8_t*>(p);
}

// bytes must be the size oalloc reported, since it decides whether and for what requests the block
// is reused.
void ofree(uint8_t* p, size_t bytes) {
    if (!p) return;
    SpareBlocks* spares = bytes >= kSpareMinBytes && bytes <= kSpareMaxBytes ? threadSpares() : nullptr;
    if (spares != nullptr) {
        SpareBlocks& s = *spares;
        size_t slot = 0;
        // Finds the smallest spare; an empty slot has size 0 and so goes first. With 1 and 4 MiB
        // parked, a released 2 MiB block replaces the 1 MiB one, while a 512 KiB block is freed.
        for (size_t i = 1; i < kSpares; ++i)
            if (s.bytes[i] < s.bytes[slot]) slot = i;
        if (s.bytes[slot] < bytes) {
            std::free(s.p[slot]);
            s.p[slot] = p;
            s.bytes[slot] = bytes;
            return;
        }
    }
    std::free(p);
}

bool om_resize(octmat* m, uint32_t rows, uint32_t cols) {
    // Releasing first lets the old block serve the new request as a spare, but the contents are
    // lost even when the allocation fails.
    om_destroy(m);
    const size_t stride = raptor_oblas::oblas_stride(cols);
    size_t bytes = 0;
    uint8_t* p = oalloc(rows, stride, raptor_oblas::kOctmatAlign, &bytes);
    if (!p) return false;
    m->data = p;
    m->rows = rows;
    m->cols = cols;
    m->stride = static_cast<uint32_t>(stride);
    m->bytes = bytes;
    return true;
}

// Changes only the row count, so cols and stride must already be set by om_resize.
bool om_grow_rows(octmat* m, uint32_t rows) {
    if (rows <= m->rows) return true;
    if (static_cast<size_t>(rows) * m->stride <= m->bytes) {
        // Room in the block already; the rows past the old end are zero.
        std::memset(m->data + static_cast<size_t>(m->rows) * m->stride, 0,
                    static_cast<size_t>(rows - m->rows) * m->stride);
        m->rows = rows;
        return true;
    }
    size_t bytes = 0;
    uint8_t* p = oalloc(rows, m->stride, raptor_oblas::kOctmatAlign, &bytes);
    if (!p) return false;
    // Copy first, release after: if the allocation above fails, m is still whole.
    if (m->data) std::memcpy(p, m->data, static_cast<size_t>(m->rows) * m->stride);
    ofree(m->data, m->bytes);
    m->data = p;
    m->rows = rows;
    m->bytes = bytes;
    return true;
}

// dst and src must be different matrices, because sizing dst frees its storage. Equal column
// counts give equal strides, so one memcpy covers all rows.
bool om_copy(octmat* dst, const octmat* src) {
    if (!om_resize(dst, src->rows, src->cols)) return false;
    if (src->data) std::memcpy(dst->data, src->data, static_cast<size_t>(src->rows) * src->stride);
    return true;
}

void om_destroy(octmat* m) {
    ofree(m->data, m->bytes);
    m->data = nullptr;
    m->rows = m->cols = m->stride = 0;
    m->bytes = 0;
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

// Row i belongs to dst and row j to src, as in oaxpy and oaddrow. The length is dst's stride, so
// src must be at least as wide.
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

// A beta of 0 leaves the row as it is; ozero is the way to clear it.
void oscal(octmat* m, uint32_t i, uint8_t beta) { active_kernels().scal(m->row(i), m->stride, beta); }

void ozero(octmat* m, uint32_t i) { std::memset(m->row(i), 0, m->stride); }

// Passes cols, not stride: the bit row need not have bits for the padding.
void oaxpy_b32(octmat* m, const uint32_t* bits, uint32_t i, uint8_t beta) {
    active_kernels().axpy_b32(m->row(i), bits, m->cols, beta);
}

void oswapcol(octmat* m, uint32_t a, uint32_t b) {
    if (a == b) return;
    for (uint32_t r = 0; r < m->rows; ++r) std::swap(m->row(r)[a], m->row(r)[b]);
}

// C must be neither A nor B, as it is resized before they are read. Its rows start at zero and
// gather one scaled row of B per column of A; zero entries return at once in axpy.
bool ogemm(const octmat* A, const octmat* B, octmat* C) {
    if (!om_resize(C, A->rows, B->cols)) return false;
    const auto& k = active_kernels();
    for (uint32_t i = 0; i < A->rows; ++i)
        for (uint32_t j = 0; j < A->cols && j < B->rows; ++j) k.axpy(C->row(i), B->row(j), C->stride, A->row(i)[j]);
    return true;
}

// An end beyond the last column is cut to cols, so padding is not counted.
uint32_t onnz(const octmat* m, uint32_t i, uint32_t start, uint32_t end) {
    uint32_t n = 0;
    for (uint32_t j = start; j < end && j < m->cols; ++j) n += m->row(i)[j] != 0;
    return n;
}

#pragma once
// Running statistics of a stream of samples without storing them: count,
// sum, minimum, maximum, mean, a P-square median and, optionally, extended
// P-square 0.90, 0.95 and 0.99 quantiles. One owner serialises its adds and
// reads; `clean` starts a new period.

#include <cstdint>
#include <memory>

class OXMetrixItemHistoryAccumulator {
public:
    // Integer mode takes add_int samples, real mode add_double samples; a
    // sample of the other kind is dropped.
    OXMetrixItemHistoryAccumulator(bool isInteger, bool withQuantiles);
    OXMetrixItemHistoryAccumulator(const OXMetrixItemHistoryAccumulator& other);
    OXMetrixItemHistoryAccumulator& operator=(const OXMetrixItemHistoryAccumulator& other);
    virtual ~OXMetrixItemHistoryAccumulator();

    virtual void add_int(int sample);
    virtual void add_double(double sample);
    virtual void clean();

    // Number of samples (low 32 bits).
    virtual uint32_t count() const;
    // Integer mode: extremes (INT_MAX and INT_MIN while empty); real mode: 0.
    virtual int min_int() const;
    virtual int max_int() const;
    // Integer mode: the sum's low 32 bits; real mode: the sum truncated
    // toward zero and clamped to the int range.
    virtual int sum() const;
    // Real mode: sum and extremes (the largest finite double and its negative
    // while empty); integer mode: 0.
    virtual double sum_double() const;
    virtual double min_double() const;
    virtual double max_double() const;
    // Sum over count; not a number while empty.
    virtual double avg() const;
    // P-square estimate; before five samples, the third sample received (0 before three).
    virtual double median() const;
    virtual bool has_other_quantitle() const;
    // Extended P-square estimates; 0 without quantiles.
    virtual double quantile_90() const;
    virtual double quantile_95() const;
    virtual double quantile_99() const;

    bool isInteger() const { return isInteger_; }

private:
    struct Set;

    bool isInteger_;
    bool withQuantiles_;
    std::unique_ptr<Set> set_;
};

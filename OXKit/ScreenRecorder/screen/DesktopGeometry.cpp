/*
 * Does the arithmetic for points, sizes and rectangles, in integers with right and bottom
 * exclusive. Changes are made in place, and the two Scale forms share one rounding rule.
 * Intersections that come out empty are reset to all zeros, so they compare equal whatever their
 * inputs were.
 */
#include "OXKit/ScreenRecorder/screen/DesktopGeometry.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace {
// The largest double below one half: adding it never rounds x.5 - epsilon up.
constexpr double kJustBelowHalf = 0.49999999999999994;
}  // namespace

int32_t RoundHalfAwayFromZero(double value) {
    return static_cast<int32_t>(value + std::copysign(kJustBelowHalf, value));
}

std::string DesktopVector::to_string() const {
    std::ostringstream s;
    s << "(" << "x: " << x_ << ", y: " << y_ << ")";
    return s.str();
}

std::string DesktopSize::to_string() const {
    std::ostringstream s;
    s << "(" << "width: " << width_ << ", height: " << height_ << ")";
    return s.str();
}

DesktopRect DesktopRect::Intersect(const DesktopRect& a, const DesktopRect& b) {
    DesktopRect r = a;
    r.IntersectWith(b);
    return r;
}

// Half-open: (0,0)-(10,10) holds (9,9) but not (10,10), so a point on a shared edge belongs to one
// neighbour only.
bool DesktopRect::Contains(const DesktopVector& p) const {
    return p.x() >= left_ && p.x() < right_ && p.y() >= top_ && p.y() < bottom_;
}

// Edges may coincide, so a rectangle contains itself.
bool DesktopRect::ContainsRect(const DesktopRect& r) const {
    return r.left_ >= left_ && r.right_ <= right_ && r.top_ >= top_ && r.bottom_ <= bottom_;
}

void DesktopRect::IntersectWith(const DesktopRect& r) {
    left_ = std::max(left_, r.left_);
    top_ = std::max(top_, r.top_);
    right_ = std::min(right_, r.right_);
    bottom_ = std::min(bottom_, r.bottom_);
    if (is_empty()) *this = DesktopRect();
}

// Gives the bounding box, which can cover area that is in neither rectangle.
void DesktopRect::UnionWith(const DesktopRect& r) {
    if (is_empty()) {
        *this = r;
        return;
    }
    if (r.is_empty()) return;
    left_ = std::min(left_, r.left_);
    top_ = std::min(top_, r.top_);
    right_ = std::max(right_, r.right_);
    bottom_ = std::max(bottom_, r.bottom_);
}

void DesktopRect::Translate(int32_t dx, int32_t dy) {
    left_ += dx;
    right_ += dx;
    top_ += dy;
    bottom_ += dy;
}

// Positive amounts push the edges outward; negative ones pull them in, possibly past each other.
void DesktopRect::Extend(int32_t l, int32_t t, int32_t r, int32_t b) {
    left_ -= l;
    top_ -= t;
    right_ += r;
    bottom_ += b;
}

void DesktopRect::Scale(double horizontal, double vertical) {
    right_ += RoundHalfAwayFromZero(width() * (horizontal - 1));
    bottom_ += RoundHalfAwayFromZero(height() * (vertical - 1));
}

// Each edge is rounded by itself, so rectangles that share an edge still share it, though widths
// may differ. At 1.5, the columns 0-1 and 1-2 become 0-2 and 2-3.
void DesktopRect::Scale(double factor) {
    left_ = RoundHalfAwayFromZero(left_ * factor);
    top_ = RoundHalfAwayFromZero(top_ * factor);
    right_ = RoundHalfAwayFromZero(right_ * factor);
    bottom_ = RoundHalfAwayFromZero(bottom_ * factor);
}

std::string DesktopRect::to_string() const {
    std::ostringstream s;
    s << "(" << left_ << "," << top_ << ")-(" << right_ << "," << bottom_ << ")";
    return s.str();
}

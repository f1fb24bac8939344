#pragma once
// The value types every capture part measures with: a point or offset, an
// extent and an axis-aligned rectangle (right and bottom exclusive). Desktop
// positions are in points with the origin at the top left of the primary
// display; frame positions are in pixels.

#include <cstdint>
#include <string>

class DesktopVector {
public:
    DesktopVector() = default;
    DesktopVector(int32_t x, int32_t y) : x_(x), y_(y) {}

    int32_t x() const { return x_; }
    int32_t y() const { return y_; }
    bool is_zero() const { return x_ == 0 && y_ == 0; }
    void set(int32_t x, int32_t y) {
        x_ = x;
        y_ = y;
    }
    bool equals(const DesktopVector& o) const { return x_ == o.x_ && y_ == o.y_; }
    bool operator==(const DesktopVector& o) const { return equals(o); }
    bool operator!=(const DesktopVector& o) const { return !equals(o); }
    DesktopVector add(const DesktopVector& o) const { return DesktopVector(x_ + o.x_, y_ + o.y_); }
    DesktopVector subtract(const DesktopVector& o) const { return DesktopVector(x_ - o.x_, y_ - o.y_); }
    DesktopVector operator-() const { return DesktopVector(-x_, -y_); }

    // "(x: 10, y: -3)"
    std::string to_string() const;

private:
    int32_t x_ = 0;
    int32_t y_ = 0;
};

class DesktopSize {
public:
    DesktopSize() = default;
    DesktopSize(int32_t width, int32_t height) : width_(width), height_(height) {}

    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    bool is_empty() const { return width_ <= 0 || height_ <= 0; }
    void set(int32_t width, int32_t height) {
        width_ = width;
        height_ = height;
    }
    bool equals(const DesktopSize& o) const { return width_ == o.width_ && height_ == o.height_; }
    bool operator==(const DesktopSize& o) const { return equals(o); }
    bool operator!=(const DesktopSize& o) const { return !equals(o); }

    // "(width: 1920, height: 1080)"
    std::string to_string() const;

private:
    int32_t width_ = 0;
    int32_t height_ = 0;
};

class DesktopRect {
public:
    static DesktopRect MakeSize(const DesktopSize& size) { return DesktopRect(0, 0, size.width(), size.height()); }
    static DesktopRect MakeWH(int32_t width, int32_t height) { return DesktopRect(0, 0, width, height); }
    static DesktopRect MakeXYWH(int32_t x, int32_t y, int32_t width, int32_t height) {
        return DesktopRect(x, y, x + width, y + height);
    }
    static DesktopRect MakeLTRB(int32_t left, int32_t top, int32_t right, int32_t bottom) {
        return DesktopRect(left, top, right, bottom);
    }
    static DesktopRect MakeOriginSize(const DesktopVector& origin, const DesktopSize& size) {
        return MakeXYWH(origin.x(), origin.y(), size.width(), size.height());
    }
    // The intersection of a and b; (0,0,0,0) when they do not overlap.
    static DesktopRect Intersect(const DesktopRect& a, const DesktopRect& b);

    DesktopRect() = default;
    DesktopRect(int32_t left, int32_t top, int32_t right, int32_t bottom)
        : left_(left), top_(top), right_(right), bottom_(bottom) {}

    int32_t left() const { return left_; }
    int32_t top() const { return top_; }
    int32_t right() const { return right_; }
    int32_t bottom() const { return bottom_; }
    int32_t width() const { return right_ - left_; }
    int32_t height() const { return bottom_ - top_; }
    DesktopVector top_left() const { return DesktopVector(left_, top_); }
    DesktopSize size() const { return DesktopSize(width(), height()); }
    bool is_empty() const { return left_ >= right_ || top_ >= bottom_; }

    bool equals(const DesktopRect& o) const {
        return left_ == o.left_ && top_ == o.top_ && right_ == o.right_ && bottom_ == o.bottom_;
    }
    bool operator==(const DesktopRect& o) const { return equals(o); }
    bool operator!=(const DesktopRect& o) const { return !equals(o); }

    bool Contains(const DesktopVector& point) const;
    // Emptiness of either rectangle is not looked at.
    bool ContainsRect(const DesktopRect& rect) const;
    void IntersectWith(const DesktopRect& rect);
    // An empty rectangle is the neutral element on both sides.
    void UnionWith(const DesktopRect& rect);
    void Translate(int32_t dx, int32_t dy);
    void Translate(const DesktopVector& d) { Translate(d.x(), d.y()); }
    void Extend(int32_t left, int32_t top, int32_t right, int32_t bottom);
    void Extend(int32_t n) { Extend(n, n, n, n); }
    // Grows right and bottom by (s - 1) times the extent; left and top stay.
    void Scale(double horizontal, double vertical);
    // Multiplies every coordinate.
    void Scale(double factor);

    // "(0,0)-(1920,1080)"
    std::string to_string() const;

private:
    int32_t left_ = 0;
    int32_t top_ = 0;
    int32_t right_ = 0;
    int32_t bottom_ = 0;
};

// Nearest integer, halves away from zero (double precision).
int32_t RoundHalfAwayFromZero(double value);

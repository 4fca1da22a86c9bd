#pragma once

#include <memory>

namespace qeif {

// A position in a plane (the pointing position): x and y.
class XY {
public:
    XY() = default;
    XY(double x, double y) : x_(x), y_(y) {}
    XY(const XY&) = default;
    XY& operator=(const XY&) = default;
    virtual ~XY() = default;

    double getX() const { return x_; }
    void setX(double x) { x_ = x; }
    double getY() const { return y_; }
    void setY(double y) { y_ = y; }

    virtual std::unique_ptr<XY> clone() const { return std::make_unique<XY>(*this); }
    bool operator==(const XY&) const = default;

private:
    double x_ = 0.0;
    double y_ = 0.0;
};

}  // namespace qeif

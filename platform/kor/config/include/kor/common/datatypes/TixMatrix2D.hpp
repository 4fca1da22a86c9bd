/*
 * Keeps a rows-by-columns grid in one flat vector, row after row, behind a shared pointer, so
 * copies share and change the same elements. Access through `at` checks bounds in Index;
 * comparison looks at the dimensions before the elements.
 */
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kor::common::datatypes {

// A row-major matrix. Copies share the element storage of the matrix they
// were copied from.
template <typename E>
class TixMatrix2D {
public:
    TixMatrix2D() : data_(std::make_shared<std::vector<E>>()) {}
    TixMatrix2D(std::size_t rows, std::size_t columns)
        : rows_(rows), columns_(columns), data_(std::make_shared<std::vector<E>>(rows * columns)) {}

    std::size_t rows() const { return rows_; }
    std::size_t columns() const { return columns_; }
    std::size_t size() const { return data_->size(); }

    // A write through this reference is seen by every copy that shares the storage.
    E& at(std::size_t row, std::size_t column) { return (*data_).at(Index(row, column)); }
    const E& at(std::size_t row, std::size_t column) const { return (*data_).at(Index(row, column)); }
    const std::vector<E>& data() const { return *data_; }

    bool operator==(const TixMatrix2D& other) const {
        return rows_ == other.rows_ && columns_ == other.columns_ && *data_ == *other.data_;
    }
    bool operator<(const TixMatrix2D& other) const {
        // Orders by row count, then column count, then elements lexicographically, so a 1x5 matrix
        // sorts before any 2x1 one.
        if (rows_ != other.rows_) return rows_ < other.rows_;
        if (columns_ != other.columns_) return columns_ < other.columns_;
        return *data_ < *other.data_;
    }

private:
    std::size_t Index(std::size_t row, std::size_t column) const {
        if (row >= rows_ || column >= columns_) {
            throw std::out_of_range("matrix index (" + std::to_string(row) + ", " + std::to_string(column) +
                                    ") outside " + std::to_string(rows_) + "x" + std::to_string(columns_));
        }
        // In a 3x4 matrix, (1, 2) maps to 1*4+2 = 6, while (3, 0) throws "matrix index (3, 0)
        // outside 3x4".
        return row * columns_ + column;
    }

    std::size_t rows_ = 0;
    std::size_t columns_ = 0;
    std::shared_ptr<std::vector<E>> data_;
};

}  // namespace kor::common::datatypes

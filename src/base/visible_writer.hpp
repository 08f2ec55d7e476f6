#pragma once
// Server text made safe for a terminal (as `visible` makes it) on its way to
// a stream in pieces, for texts too long to copy whole.
#include <string>
#include <string_view>

#include "base/output.hpp"

namespace qm {

class VisibleWriter {
public:
    explicit VisibleWriter(OutputStream to) : to_(to) {}
    VisibleWriter(const VisibleWriter&) = delete;
    VisibleWriter& operator=(const VisibleWriter&) = delete;

    // Takes the next piece of the text; writes what is ready.
    void feed(std::string_view piece);
    // Writes the rest.
    void finish();

private:
    void flush(bool all);
    OutputStream to_;
    std::string pending_;
};

}  // namespace qm

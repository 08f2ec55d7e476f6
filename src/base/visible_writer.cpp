#include "base/visible_writer.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace qm {
namespace {

constexpr size_t kSlice = 64 << 10;

// Where `s` may be cut so that `visible` treats both parts as it treats the
// whole: before a byte that starts a character (or that no lead byte can
// still claim) and never between a carriage return and a line feed.
size_t safeCut(std::string_view s) {
    for (size_t i = s.size() - 1; i + 8 > s.size() && i > 0; --i) {
        bool continuation = (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
        if (!continuation && s[i - 1] != '\r') return i;
    }
    // Eight continuation bytes (or lone carriage returns) in a row: no
    // character can span the last four.
    return s.size() - 4;
}

}  // namespace

void VisibleWriter::feed(std::string_view piece) {
    while (!piece.empty()) {
        size_t take = std::min(piece.size(), kSlice);
        pending_.append(piece.substr(0, take));
        piece.remove_prefix(take);
        if (pending_.size() >= kSlice) flush(false);
    }
}

void VisibleWriter::finish() { flush(true); }

void VisibleWriter::flush(bool all) {
    size_t cut = all ? pending_.size() : safeCut(pending_);
    if (cut == 0) return;
    write_(visible(std::string_view(pending_).substr(0, cut)));
    pending_.erase(0, cut);
}

}  // namespace qm

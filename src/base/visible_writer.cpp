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

// Printable ASCII, tab and line feed: what `visible` keeps as it is.
bool plain(std::string_view s) {
    unsigned char bad = 0;
    for (unsigned char c : s) bad |= static_cast<unsigned char>((c < 0x20 && c != '\t' && c != '\n') || c >= 0x7F);
    return bad == 0;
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
    std::string_view piece = std::string_view(pending_).substr(0, cut);
    if (plain(piece)) to_.write(piece);
    else to_.write(visible(piece));
    pending_.erase(0, cut);
}

}  // namespace qm

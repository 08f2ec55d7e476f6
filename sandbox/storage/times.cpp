/*
 * Splits epoch milliseconds into UTC calendar fields and appends a date made from such fields.
 */
#include "sandbox/storage/times.hpp"

#include "base/text.hpp"

namespace sandbox {

std::tm utcFields(int64_t ms) {
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    return tm;
}

void appendDate(std::string& out, const std::tm& tm, char separator) {
    // tm_year counts from 1900 and tm_mon from 0: 124 and 0 mean January 2024.
    qm::appendDecimal(out, static_cast<uint64_t>(tm.tm_year) + 1900, 4);
    out += separator;
    qm::appendDecimal(out, static_cast<uint64_t>(tm.tm_mon) + 1, 2);
    out += separator;
    qm::appendDecimal(out, static_cast<uint64_t>(tm.tm_mday), 2);
}

}  // namespace sandbox

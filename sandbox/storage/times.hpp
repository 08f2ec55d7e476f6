#pragma once
// The sandbox's times (milliseconds since the epoch, as the records hold
// them) as calendar fields and date text, in UTC.
#include <cstdint>
#include <ctime>
#include <string>

namespace sandbox {

// The UTC calendar fields of a time in milliseconds since the epoch.
std::tm utcFields(int64_t ms);

// Appends the date of `tm` as "YYYY<separator>MM<separator>DD".
void appendDate(std::string& out, const std::tm& tm, char separator);

}  // namespace sandbox

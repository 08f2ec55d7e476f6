#pragma once
// Reading the error of a result in a test: a result that unexpectedly holds
// a value fails the test with a clear message instead of reading an error
// that is not there.
#include <gtest/gtest.h>

#include "base/error.hpp"

namespace qmtest {

template <class T>
qm::Error errorOf(const std::expected<T, qm::Error>& result) {
    if (result) {
        ADD_FAILURE() << "expected an error, but the step succeeded";
        return qm::Error::plain("<no error: the step succeeded>");
    }
    return result.error();
}

}  // namespace qmtest

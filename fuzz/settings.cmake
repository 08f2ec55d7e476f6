# Initial cache for the fuzzing build: `cmake -S . -B build-fuzz -C fuzz/settings.cmake`.
# The whole program is built with clang, AddressSanitizer, UBSan and
# libFuzzer's coverage instrumentation, so the targets link the same
# libraries as the binary and follow every file the libraries gain or lose.
set(CMAKE_CXX_COMPILER clang++-16 CACHE STRING "")
# clang 16 reports __cpp_concepts as 201907L, below what libstdc++ 12 asks of
# the compiler before it offers <expected>; clang 16 handles what <expected>
# needs, so the value is raised for this build only.
set(CMAKE_CXX_FLAGS "-O1 -fsanitize=fuzzer-no-link -U__cpp_concepts -D__cpp_concepts=202002L"
    CACHE STRING "")
set(CMAKE_BUILD_TYPE Debug CACHE STRING "")
set(QM_SANITIZE ON CACHE BOOL "")
set(QM_FUZZ ON CACHE BOOL "")
set(QM_TESTS OFF CACHE BOOL "")
set(QM_SERVER OFF CACHE BOOL "")
set(QM_BENCH OFF CACHE BOOL "")

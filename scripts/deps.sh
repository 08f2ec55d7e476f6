# shellcheck shell=bash disable=SC2034 # sets variables for the scripts that source it
# Sourced by the scripts: installs the Debian packages the build and the
# tests use, when any is missing.
QM_PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates openssl
  libcurl4-openssl-dev libutf8proc-dev libssl-dev zlib1g-dev
  # --jq: the headers build src/json/jq.cpp, the library it opens runs it.
  libjq-dev libjq1
  libgtest-dev libgmock-dev
  libsqlite3-dev
  # scdoc builds the man pages; CPack's Debian packages need file and
  # dpkg-shlibdeps (dpkg-dev).
  scdoc file dpkg-dev
)
# clang 16 and its sanitizer and libFuzzer runtimes build the fuzz targets
# for fuzzing (scripts/fuzz); the test run replays their seeds in its
# sanitizer build instead.
QM_FUZZ_PACKAGES=(clang-16 libclang-rt-16-dev)
# The formatter (scripts/format) needs nothing else.
QM_FORMAT_PACKAGES=(git clang-format-16)
# The linters (scripts/lint): the lint preset compiles every target,
# benchmarks included, with clang 16 and clang-tidy beside it, through ccache.
QM_LINT_PACKAGES=(clang-16 clang-tidy-16 shellcheck libbenchmark-dev ccache)
# Packages used only by the test runs: the compiler cache, nginx, a forward
# proxy, the curl CLI that drives the sandbox server directly, the man page
# linters, the shells and terminal that drive shell completion, the browser
# and the formatter.
QM_TEST_PACKAGES=(ccache jq nginx tinyproxy curl mandoc groff-base zsh fish tmux chromium nodejs
  "${QM_FORMAT_PACKAGES[@]}")
# Packages used only by scripts/bench (whole-run timings, peak memory, the
# jq and curl it is compared with, Google Benchmark).
QM_BENCH_PACKAGES=(hyperfine jq time curl libbenchmark-dev)

qm_install() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  echo "installing: ${missing[*]}" >&2
  "${sudo[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# Sourced by the scripts: installs the Debian packages the build and the
# tests use, when any is missing.
QM_PACKAGES=(
  build-essential cmake pkg-config git ca-certificates openssl
  libcurl4-openssl-dev libutf8proc-dev libssl-dev zlib1g-dev
  libgtest-dev libgmock-dev
  libsqlite3-dev
  # scdoc builds the man pages; CPack's Debian packages need file and
  # dpkg-shlibdeps (dpkg-dev).
  scdoc file dpkg-dev
)
# clang 16 and its sanitizer and libFuzzer runtimes build the fuzz targets
# (scripts/fuzz); the test run fuzzes each target briefly.
QM_FUZZ_PACKAGES=(clang-16 libclang-rt-16-dev)
# Packages used only by the test runs (nginx, a forward proxy, the curl CLI
# that drives the sandbox server directly), the man page linters, the shells
# and terminal that drive shell completion, and the fuzzing compiler.
QM_TEST_PACKAGES=(nginx tinyproxy curl mandoc groff-base zsh fish tmux chromium nodejs "${QM_FUZZ_PACKAGES[@]}")
# Packages used only by scripts/bench (whole-run timings, peak memory, the
# jq and curl it is compared with, Google Benchmark).
QM_BENCH_PACKAGES=(hyperfine jq time curl libbenchmark-dev)

# The options of a user's build: scripts/package builds with these, and the
# test command builds them too (with warnings as errors and the tests), so
# what users build is what CI has built and tested.
QM_RELEASE_OPTIONS=(-DCMAKE_BUILD_TYPE=Release)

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

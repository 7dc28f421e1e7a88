#!/usr/bin/env bash
# The project's own checks, run as ctest tests so that the one test command
# runs them too: sanitized | fuzz | tidy | format | cross-ARCH.
# Usage: checks.sh CHECK SOURCE_DIR BUILD_DIR
set -euo pipefail
check=$1 source=$2 build=$3

need() {
    for tool in "$@"; do
        if ! command -v "$tool" >/dev/null; then
            echo "$tool is not installed"
            # ctest counts 77 as skipped; under CI a skip is a failure.
            [ "${CI:-}" = true ] && exit 1 || exit 77
        fi
    done
}

# Configures and builds for ARCH with Debian's cross compiler, statically,
# so that qemu needs none of that architecture's libraries; the targets
# named, or all.
cross_build() {
    local arch=$1
    shift
    need "$arch-linux-gnu-gcc" "$arch-linux-gnu-g++" "qemu-$arch-static"
    local dir=$build/cross-$arch
    cmake -S "$source" -B "$dir" -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR="$arch" \
        -DCMAKE_C_COMPILER="$arch-linux-gnu-gcc" -DCMAKE_CXX_COMPILER="$arch-linux-gnu-g++" \
        -DCMAKE_EXE_LINKER_FLAGS=-static \
        -DCMAKE_CROSSCOMPILING_EMULATOR="qemu-$arch-static" \
        -DPMTU6_GTEST_SOURCE=/usr/src/googletest/googletest -DPMTU6_E2E_TESTS=OFF \
        -DPMTU6_CHECKS=OFF -DPMTU6_EXPORTER=OFF >/dev/null
    cmake --build "$dir" -j2 ${1:+--target "$@"} >/dev/null
}

case $check in
sanitized)
    # The whole suite again, built with AddressSanitizer and UBSan.
    need g++
    dir=$build/sanitized
    # A filter refuses what the leak checker calls at exit: the sanitized
    # build runs the same code unconfined; the main build tests confinement.
    cmake -S "$source" -B "$dir" -DPMTU6_SANITIZE=ON -DPMTU6_SANDBOX=OFF -DPMTU6_CHECKS=OFF \
        >/dev/null
    cmake --build "$dir" -j2 >/dev/null
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
        ctest --test-dir "$dir" --output-on-failure
    ;;
fuzz)
    need clang++
    dir=$build/fuzz
    CXX=clang++ cmake -S "$source" -B "$dir" -DPMTU6_FUZZ=ON -DPMTU6_SANITIZE=ON \
        -DPMTU6_SANDBOX=OFF -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$dir" -j2 --target fuzz_reply fuzz_query >/dev/null
    # New inputs go to a scratch corpus; the seeds in the repo stay as they are.
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    mkdir "$scratch/reply" "$scratch/query"
    "$dir/fuzz_reply" -max_total_time="${FUZZ_SECONDS:-60}" -print_final_stats=1 \
        -artifact_prefix="$dir/" \
        "$scratch/reply" "$source/tests/fuzz/corpus"
    # What a scrape sends the exporter: its query, its timeout header.
    "$dir/fuzz_query" -max_total_time="${FUZZ_QUERY_SECONDS:-30}" -print_final_stats=1 \
        -artifact_prefix="$dir/" \
        "$scratch/query" "$source/tests/fuzz/corpus_query"
    ;;
cross-*)
    # The tool and the unit tests built for another architecture (s390x:
    # big-endian; aarch64) and run under qemu-user. Left out: what qemu-user
    # cannot do. It refuses seccomp for its guest, so the confined calls
    # are judged by the filter's interpreter rows alone here; the confined
    # tool itself runs on a real s390x kernel (vm-s390x).
    arch=${check#cross-}
    cross_build "$arch"
    ctest --test-dir "$build/cross-$arch" --output-on-failure --no-tests=error -L unit \
        -E 'Confine\.NothingButProbingIsLeft'
    ;;
vm-s390x)
    # The s390x kernel and busybox .debs, as .ci/run downloads them.
    need qemu-system-s390x python3
    cross_build s390x pmtu6
    python3 "$source/tests/e2e/s390x_test.py" --binary "$build/cross-s390x/pmtu6" \
        --debs /var/cache/pmtu6/s390x
    ;;
tidy)
    need clang-tidy
    clang-tidy -p "$build" --quiet "$source"/src/*/*.cpp
    ;;
format)
    need clang-format
    clang-format --dry-run -Werror "$source"/src/*/*.cpp "$source"/src/*/*.h \
        "$source"/tests/*.cpp "$source"/tests/fuzz/*.cpp
    ;;
*)
    echo "unknown check $check" >&2
    exit 2
    ;;
esac

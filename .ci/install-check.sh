#!/usr/bin/env bash
# Orvo as another project meets it: installed into a temporary prefix from
# the dev build (scripts/test.sh made it), a tiny program outside the tree is
# built against the install once through find_package and once through
# pkg-config, and once with Orvo as its subproject, and run each time: it
# parses a .env file and writes a reference in place of one value.
#
# The component envfiles, and the subproject, must need only libsodium and
# libutf8proc: both builds run where pkg-config sees nothing else and
# nlohmann_json cannot be found. So must the component protocol (the
# records and their JSON, without the XPC of the agent service): a second
# program, in .ci/downstream-protocol, is built against it alone.
set -euo pipefail
cd "$(dirname "$0")/.."
downstream="$PWD/.ci/downstream"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

run_downstream() {
  "$1" "$downstream/sample.env" API_KEY "my shop" > "$work/out.txt"
  diff -u "$downstream/expected.txt" "$work/out.txt"
}

# Only the pkg-config modules the env files need, and no nlohmann_json.
mkdir -p "$work/few-modules"
for module in libsodium libutf8proc; do
  cp "$(pkg-config --variable=pcfiledir "$module")/$module.pc" "$work/few-modules/"
done
few_libraries=(--no-warn-unused-cli -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
               -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)

# Configures the downstream project in the folder $1 with the further
# settings that follow, where only those libraries can be found, builds and
# runs it.
build_downstream_with_few_libraries() {
  local build="$1"
  shift
  PKG_CONFIG_LIBDIR="$work/few-modules" cmake -S "$downstream" -B "$build" -G Ninja \
    "$@" "${few_libraries[@]}" > /dev/null
  cmake --build "$build" > /dev/null
  run_downstream "$build/downstream"
}

cmake --install build/dev --prefix "$work/prefix" > "$work/install.log"
for forbidden in internal testing testdata; do
  if find "$work/prefix/include" -path "*/$forbidden/*" | grep -q .; then
    echo "install-check: $forbidden headers were installed" >&2
    exit 1
  fi
done

echo "install-check: find_package(orvo COMPONENTS envfiles)" >&2
build_downstream_with_few_libraries "$work/find-package" -DCMAKE_PREFIX_PATH="$work/prefix"

echo "install-check: pkg-config orvo" >&2
# shellcheck disable=SC2046  # the flags are words
c++ -std=c++20 -o "$work/pkg-config-downstream" "$downstream/main.cpp" \
  $(PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" pkg-config --cflags --libs orvo)
run_downstream "$work/pkg-config-downstream"

echo "install-check: add_subdirectory" >&2
build_downstream_with_few_libraries "$work/subproject" -DORVO_SOURCE_DIR="$PWD"
echo "install-check: find_package(orvo COMPONENTS protocol)" >&2
PKG_CONFIG_LIBDIR="$work/few-modules" cmake -S "$PWD/.ci/downstream-protocol" -B "$work/protocol" \
  -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" "${few_libraries[@]}" > /dev/null
cmake --build "$work/protocol" > /dev/null
if grep -E 'orvo_(platform|agentservice)' "$work/protocol/build.ninja"; then
  echo "install-check: the protocol component brought XPC with it" >&2
  exit 1
fi
"$work/protocol/downstream-protocol" > "$work/protocol.txt"
echo '{"list":{"_0":{"cwd":"\/home\/me\/shop","client":{"via":"downstream"}}}}' |
  diff -u - "$work/protocol.txt"

echo "install-check: passed" >&2

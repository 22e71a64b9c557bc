#!/usr/bin/env bash
# Orvo as a packager meets it: the package preset is built for a throwaway
# team whose keys sign the installed programs, cpack -G DEB makes the
# package, and dpkg-deb must list exactly what the install rules install,
# with the maintainer scripts, the programs correctly signed and the service
# units valid. systemd-analyze then verifies the units and rates the
# broker's service within its exposure bound, unhardened and hardened.
# Last, a hardened package is built, and installed and purged for real
# where this runs as root (.ci/dpkg-check.sh, in a private mount namespace).
# Uses the dev build's orvo-codesign (scripts/test.sh made it).
set -euo pipefail
cd "$(dirname "$0")/.."
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
codesign="$PWD/build/dev/tools/orvo-codesign/orvo-codesign"
team=ORVOCI0001
app=dev.orvo.app

fail() {
  echo "package-check: $*" >&2
  exit 1
}

"$codesign" anchor-key "$work/anchor.key" "$work/orvo-ci.anchor"
"$codesign" team-key --anchor-key "$work/anchor.key" --team "$team" "$work/team.key" "$work/team.cert"

echo "package-check: cpack -G DEB" >&2
cmake --preset package -B "$work/package" -DORVO_TEAM_ID="$team" -DORVO_APP_BUNDLE_ID="$app" \
  -DORVO_SIGNING_KEY="$work/team.key" -DORVO_SIGNING_CERTIFICATE="$work/team.cert" \
  -DORVO_TRUST_ANCHOR="$work/orvo-ci.anchor" > /dev/null
cmake --build "$work/package" > /dev/null
(cd "$work/package" && cpack -G DEB -B "$work/cpack" > /dev/null)
deb="$(ls "$work"/cpack/orvo-core_*.deb)"

# What the install rules install, and what the package holds: the same.
DESTDIR="$work/stage" cmake --install "$work/package" > /dev/null
(cd "$work/stage" && find . ! -type d | sed 's|^\./|/|' | sort) > "$work/installed.txt"
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./|/|' | sort > "$work/packaged.txt"
diff -u "$work/installed.txt" "$work/packaged.txt" || fail "the package differs from the install"
lib="/usr/$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$work/package/CMakeCache.txt")"
for path in /usr/bin/orvo-codesign /usr/bin/orvo-probe /usr/libexec/orvo/orvo-broker \
            "$lib/liborvo_envfiles.a" /usr/include/orvo/envfiles/dotenv.hpp \
            "$lib/cmake/orvo/orvo-config.cmake" "$lib/cmake/orvo/orvo-config-version.cmake" \
            "$lib/cmake/orvo/orvo-envfiles-targets.cmake" "$lib/pkgconfig/orvo.pc" \
            "/usr/share/systemd/user/$app.broker.service" \
            "/usr/share/systemd/user/$app.broker-publish.socket" \
            "/usr/share/systemd/user/$app.broker-lookup.socket" \
            "/usr/lib/systemd/system/$app.broker@.service" \
            "/usr/share/orvo/launchd/$app.broker.plist" \
            /usr/share/man/man1/orvo-codesign.1 /usr/share/man/man1/orvo-probe.1 \
            /usr/share/man/man8/orvo-broker.8 /etc/orvo/trust-anchors/orvo-ci.anchor; do
  grep -qxF "$path" "$work/packaged.txt" || fail "$path is not in the package"
done
if grep -E '/(internal|testing|testdata)/' "$work/packaged.txt"; then
  fail "private headers are in the package"
fi
dpkg-deb -I "$deb" postinst > /dev/null || fail "no postinst"
dpkg-deb -I "$deb" postrm > /dev/null || fail "no postrm"
dpkg-deb -I "$deb" prerm > /dev/null || fail "no prerm"
[ -n "$(dpkg-deb -f "$deb" Depends)" ] || fail "the package has no dependencies"

# The packaged programs carry the signatures of their roles.
dpkg-deb -x "$deb" "$work/root"
requirement() {
  echo "anchor apple generic and certificate leaf[subject.OU] = \"$team\" and identifier \"$1\""
}
"$codesign" verify --anchors "$work/root/etc/orvo/trust-anchors" \
  --requirement "$(requirement "$app.broker")" "$work/root/usr/libexec/orvo/orvo-broker"
"$codesign" verify --anchors "$work/root/etc/orvo/trust-anchors" \
  --requirement "$(requirement "$app.helper")" "$work/root/usr/bin/orvo-probe"

echo "package-check: systemd-analyze verify and security" >&2
mkdir -p "$work/runtime" && chmod 0700 "$work/runtime"
export XDG_RUNTIME_DIR="$work/runtime"
# verify checks that ExecStart= names a program: point it at the packaged one.
units="$work/units"
cp -r "$work/root/usr/share/systemd/user" "$units"
sed -i "s|^ExecStart=/|ExecStart=$work/root/|" "$units/$app.broker.service"
systemd-analyze verify --user --man=no "$units/$app.broker.service" \
  "$units/$app.broker-publish.socket" "$units/$app.broker-lookup.socket"
# The bounds that a user service can reach while the broker still opens its
# peers' /proc/<pid>/exe (packaging/BrokerUnits.cmake): 5.9 unhardened, and
# 9.6 hardened, where nothing may set no_new_privs (tenths, up to 100).
systemd-analyze security --offline=yes --user --no-pager --threshold=59 \
  "$units/$app.broker.service" | tail -1
cmake -DORVO_TEAM_ID="$team" -DORVO_APP_BUNDLE_ID="$app" -DORVO_BROKER_PROGRAM=/bin/true \
  -DORVO_BROKER_GROUP=orvo-broker -DOUTPUT_DIR="$work/hardened" -P packaging/BrokerUnits.cmake
# A hardened broker takes no passed socket, so its user service has none.
[ ! -e "$work/hardened/$app.broker-publish.socket" ] || fail "a hardened build wrote socket units"
systemd-analyze verify --user --man=no "$work/hardened/$app.broker.service"
systemd-analyze security --offline=yes --user --no-pager --threshold=96 \
  "$work/hardened/$app.broker.service" | tail -1
# The broker's system service, one instance per user: exposure at most 2.0
# (tenths), unhardened and hardened. The analyser reads an instance, so each
# template is rated as the instance of uid 65534.
for template in "$work/root/usr/lib/systemd/system/$app.broker@.service" \
                "$work/hardened/$app.broker@.service"; do
  instance="$work/$(basename "$template" | sed 's/@\.service$/@65534.service/')"
  sed "s|^ExecStart=/usr/|ExecStart=$work/root/usr/|" "$template" > "$instance"
  systemd-analyze verify --man=no "$instance"
  systemd-analyze security --offline=yes --no-pager --threshold=20 "$instance" | tail -1
  rm "$instance"
done
echo "package-check: a hardened package, installed and purged" >&2
groups=(orvo-ci-app orvo-ci-helper orvo-ci-broker)
cmake "$work/package" -DORVO_APP_GROUP="${groups[0]}" -DORVO_HELPER_GROUP="${groups[1]}" \
  -DORVO_BROKER_GROUP="${groups[2]}" > /dev/null
cmake --build "$work/package" > /dev/null
(cd "$work/package" && cpack -G DEB -B "$work/hardened" > /dev/null)
if [ "$(id -u)" = 0 ] && unshare -m true 2> /dev/null; then
  mkdir -p "$work/overlay"
  unshare -m bash .ci/dpkg-check.sh "$deb" "$(ls "$work"/hardened/orvo-core_*.deb)" \
    "$work/overlay" "$app" "${groups[@]}" "$work/team.key" "$work/team.cert"
else
  echo "package-check: not root, or no private mount namespace here: the hardened package" \
    "was built, not installed" >&2
fi
echo "package-check: passed" >&2

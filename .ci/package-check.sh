#!/usr/bin/env bash
# Orvo as a packager meets it: the package preset is built for a throwaway
# team whose keys sign the installed programs, cpack -G DEB makes the
# packages (orvo-core and orvo-core-dev), lintian finds nothing to report
# in them, and together they must hold exactly what the install rules
# install, split the Debian way, with the maintainer scripts, the programs
# stripped and still correctly signed, and the service units valid. systemd-analyze then verifies the units and rates the
# broker's service within its exposure bound, unhardened and hardened.
# Last, a hardened package is built, and installed and purged for real
# where this runs as root (.ci/dpkg-check.sh, in a private mount namespace),
# and a new user's road walked on it (.ci/road-check.sh).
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
dev_deb="$(ls "$work"/cpack/orvo-core-dev_*.deb)"

# No error and no warning: those that stand are overridden, with reasons.
echo "package-check: lintian" >&2
lintian --fail-on error,warning --tag-display-limit 0 "$deb" "$dev_deb" > "$work/lintian.txt" 2>&1 &&
  status=0 || status=$?
grep -v '^running with root privileges' "$work/lintian.txt" >&2 || true
[ "$status" = 0 ] || fail "lintian reports errors or warnings"

# What the install rules install, and what the package holds: the same.
DESTDIR="$work/stage" cmake --install "$work/package" > /dev/null
(cd "$work/stage" && find . ! -type d | sed 's|^\./|/|' | sort) > "$work/installed.txt"
listing() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./|/|' | sort; }
listing "$deb" > "$work/runtime.txt"
listing "$dev_deb" > "$work/development.txt"
sort "$work/runtime.txt" "$work/development.txt" > "$work/packaged.txt"
diff -u "$work/installed.txt" "$work/packaged.txt" || fail "the packages differ from the install"
lib="/usr/$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$work/package/CMakeCache.txt")"

# Installed to another prefix, everything lands below it, the trust anchor
# included, at the path it has below /.
[ ! -e /etc/orvo/trust-anchors/orvo-ci.anchor ] || fail "/etc/orvo/trust-anchors/orvo-ci.anchor exists"
cmake --install "$work/package" --prefix "$work/prefixed" > /dev/null
[ ! -e /etc/orvo/trust-anchors/orvo-ci.anchor ] || fail "--prefix installed the anchor into /etc"
for path in etc/orvo/trust-anchors/orvo-ci.anchor "lib/systemd/user/$app.broker.service" \
            bin/orvo-probe; do
  [ -f "$work/prefixed/$path" ] || fail "--prefix did not install $path below the prefix"
done
user_units="$(pkg-config systemd --variable=systemduserunitdir)"
for path in /usr/bin/orvo /usr/bin/orvo-app /usr/bin/orvo-codesign /usr/bin/orvo-probe \
            /usr/libexec/orvo/orvo-broker /usr/libexec/orvo/orvo-harden \
            "$user_units/$app.broker.service" \
            "$user_units/$app.broker-publish.socket" \
            "$user_units/$app.broker-lookup.socket" \
            "/usr/lib/systemd/system/$app.broker@.service" \
            "/usr/lib/systemd/system/$app.app@.service" "$user_units/$app.app.service" \
            /usr/share/man/man1/orvo.1.gz /usr/share/man/man1/orvo-app.1.gz \
            /usr/share/man/man1/orvo-codesign.1.gz /usr/share/man/man1/orvo-probe.1.gz \
            /usr/share/man/man8/orvo-broker.8.gz /usr/share/man/man8/orvo-harden.8.gz \
            /etc/orvo/trust-anchors/orvo-ci.anchor \
            /usr/share/doc/orvo-core/copyright /usr/share/doc/orvo-core/changelog.Debian.gz; do
  grep -qxF "$path" "$work/runtime.txt" || fail "$path is not in orvo-core"
done
for path in "$lib/liborvo_envfiles.a" /usr/include/orvo/envfiles/dotenv.hpp \
            "$lib/cmake/orvo/orvo-config.cmake" "$lib/cmake/orvo/orvo-config-version.cmake" \
            "$lib/cmake/orvo/orvo-envfiles-targets.cmake" "$lib/pkgconfig/orvo.pc" \
            /usr/share/doc/orvo-core-dev/copyright; do
  grep -qxF "$path" "$work/development.txt" || fail "$path is not in orvo-core-dev"
done
if grep -E '^/usr/include/|\.a$|/cmake/|/pkgconfig/' "$work/runtime.txt"; then
  fail "files for development are in orvo-core"
fi
if grep -E '/(internal|testing|testdata)/' "$work/packaged.txt"; then
  fail "private headers are in the package"
fi
if grep -E '/launchd/|\.plist$' "$work/packaged.txt"; then
  fail "the macOS launch agent is in a Linux package"
fi
dpkg-deb -I "$deb" postinst > /dev/null || fail "no postinst"
dpkg-deb -I "$deb" postrm > /dev/null || fail "no postrm"
dpkg-deb -I "$deb" prerm > /dev/null || fail "no prerm"
[ "$(dpkg-deb -I "$deb" conffiles)" = /etc/orvo/trust-anchors/orvo-ci.anchor ] ||
  fail "the trust anchor is not orvo-core's conffile"
# The programs need the runtime libraries only; a build against the headers
# needs the -dev package of every library that they and orvo.pc use.
depends="$(dpkg-deb -f "$deb" Depends)"
[ -n "$depends" ] || fail "the package has no dependencies"
if grep -q -- '-dev' <<< "$depends"; then fail "orvo-core depends on -dev packages: $depends"; fi
dev_depends="$(dpkg-deb -f "$dev_deb" Depends)"
for module in $(PKG_CONFIG_PATH="$work/stage/$lib/pkgconfig" pkg-config --print-requires \
                  --print-requires-private orvo | awk '{print $1}'); do
  owner="$(dpkg-query -S "$(realpath "$(pkg-config --variable=pcfiledir "$module")/$module.pc")" |
           cut -d: -f1)"
  grep -qw -- "$owner" <<< "$dev_depends" ||
    fail "orvo-core-dev does not depend on $owner, whose $module orvo.pc requires"
done

# The packaged programs are stripped, and then signed: they carry the
# signatures of their roles.
dpkg-deb -x "$deb" "$work/root"
for program in usr/bin/orvo usr/bin/orvo-app usr/bin/orvo-codesign usr/bin/orvo-probe \
               usr/libexec/orvo/orvo-broker; do
  file "$work/root/$program" | grep -q ', stripped' || fail "$program is not stripped"
done
version="$(dpkg-deb -f "$deb" Version)"
[ "$("$work/root/usr/libexec/orvo/orvo-harden" --version)" = "orvo-harden ${version%-*}" ] ||
  fail "orvo-harden --version does not give ${version%-*}"
requirement() {
  echo "anchor apple generic and certificate leaf[subject.OU] = \"$team\" and identifier \"$1\""
}
"$codesign" verify --anchors "$work/root/etc/orvo/trust-anchors" \
  --requirement "$(requirement "$app.broker")" "$work/root/usr/libexec/orvo/orvo-broker"
"$codesign" verify --anchors "$work/root/etc/orvo/trust-anchors" \
  --requirement "$(requirement "$app")" "$work/root/usr/bin/orvo-app"
"$codesign" verify --anchors "$work/root/etc/orvo/trust-anchors" \
  --requirement "$(requirement "$app.helper")" "$work/root/usr/bin/orvo"
"$codesign" verify --anchors "$work/root/etc/orvo/trust-anchors" \
  --requirement "$(requirement "$app.helper")" "$work/root/usr/bin/orvo-probe"

echo "package-check: systemd-analyze verify and security" >&2
mkdir -p "$work/runtime" && chmod 0700 "$work/runtime"
export XDG_RUNTIME_DIR="$work/runtime"
# verify checks that ExecStart= names a program: point it at the packaged one.
units="$work/units"
cp -r "$work/root$user_units" "$units"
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
rate_system_service() {
  local template instance
  for template in "$@"; do
    instance="$work/$(basename "$template" | sed 's/@\.service$/@65534.service/')"
    sed "s|^ExecStart=/usr/|ExecStart=$work/root/usr/|" "$template" > "$instance"
    systemd-analyze verify --man=no "$instance"
    systemd-analyze security --offline=yes --no-pager --threshold=20 "$instance" | tail -1
    rm "$instance"
  done
}
rate_system_service "$work/root/usr/lib/systemd/system/$app.broker@.service" \
                    "$work/hardened/$app.broker@.service"
# The app's units: its user unit (unhardened) and its system service, whose
# exposure stays at most 2.0 though it reaches the system bus, the user's
# session bus and, read-only, the user's files it imports and scans.
sed -i "s|^ExecStart=/|ExecStart=$work/root/|" "$units/$app.app.service"
systemd-analyze verify --user --man=no "$units/$app.app.service"
cmake -DORVO_APP_BUNDLE_ID="$app" -DORVO_APP_PROGRAM=/bin/true -DORVO_APP_GROUP=orvo-app \
  -DOUTPUT_DIR="$work/hardened" -P packaging/AppUnits.cmake
rate_system_service "$work/root/usr/lib/systemd/system/$app.app@.service" \
                    "$work/hardened/$app.app@.service"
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
  bash .ci/road-check.sh "$(ls "$work"/hardened/orvo-core_*.deb)"
else
  echo "package-check: not root, or no private mount namespace here: the hardened package" \
    "was built, not installed" >&2
fi
echo "package-check: passed" >&2

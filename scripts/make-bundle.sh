#!/usr/bin/env bash
# Makes a release bundle of a build, its package for the update feed, the package's signature and the
# feed entry for this platform.
#
#   scripts/make-bundle.sh BUILD_DIR FRPC SECRET_KEY OUT_DIR PACKAGE_BASE_URL
#
# BUILD_DIR is a release build (cmake --preset release), FRPC the tunnel program to ship, SECRET_KEY the
# release key's minisign secret key file (kept outside the repository), PACKAGE_BASE_URL the HTTPS folder
# the package will be published in. See docs/update-feed.md.
set -euo pipefail

if [ $# -ne 5 ]; then
  sed -n '2,9p' "$0" >&2
  exit 2
fi
build=$1 frpc=$2 key=$3 out=$4 base=$5
case "$base" in https://*) ;; *) echo "make-bundle: the package address must be HTTPS" >&2; exit 2 ;; esac

exe="$build/bin/zelk-bridge-connect"
version=$("$exe" --version)
platform="linux-$(uname -m)"
bundle="$out/zelk-bridge-connect"

rm -rf "$bundle"
mkdir -p "$bundle"
install -m 0755 "$exe" "$bundle/zelk-bridge-connect"
if [ -x "$build/bin/zelk-bridge-connect-window" ]; then
  install -m 0755 "$build/bin/zelk-bridge-connect-window" "$bundle/zelk-bridge-connect-window"
fi
# The desktop module: in a bundle it sits beside the program, where the program looks first.
if [ -f "$build/lib/zelk-bridge-connect/desktop.so" ]; then
  install -m 0644 "$build/lib/zelk-bridge-connect/desktop.so" "$bundle/desktop.so"
fi
install -m 0755 "$frpc" "$bundle/frpc"
printf '{"application":"zelk-bridge-connect","version":"%s","platform":"%s"}\n' "$version" "$platform" \
  > "$bundle/bundle.json"

name="zelk-bridge-connect-$version-$platform.tar.gz"
package="$out/$name"
tar -czf "$package" --owner=0 --group=0 --numeric-owner -C "$bundle" .
rm -f "$package.minisig"
minisign -S -s "$key" -m "$package" -x "$package.minisig" -t "zelk-bridge-connect $version $platform" >/dev/null

jq -n --arg version "$version" --arg platform "$platform" --arg url "${base%/}/$name" \
  --argjson size "$(stat -c %s "$package")" --arg signature "$(base64 -w0 "$package.minisig")" \
  '{version: $version, packages: {($platform): {url: $url, size: $size, signature: $signature}}}' \
  > "$out/feed-$platform.json"
echo "make-bundle: $package, $package.minisig and $out/feed-$platform.json"

#!/usr/bin/env bash
# Builds the Windows DLL (the windows preset, into build/windows, the build
# the tests load it from) and packs the release:
#   dist/Corvanta.zUVI-<version>-win64.zip      the DLL, its symbols file,
#                                               README.txt, SHA256SUMS
#   dist/Corvanta.zUVI-<version>-win64.zip.sha256
# The version is the project's (CMakeLists.txt). The zip is reproducible: its
# entries are in a fixed order with fixed times and no extra attributes.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset windows >/dev/null
cmake --build --preset windows --target corvanta_plugin -j "$jobs" >/dev/null

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/windows/CMakeCache.txt)
[ -n "$version" ] || { echo "package: no project version in build/windows" >&2; exit 1; }
name="Corvanta.zUVI-$version-win64"
bin=build/windows/bin
stage="build/package/$name"

rm -rf "build/package"
mkdir -p "$stage" dist
cp "$bin/Corvanta.zUVI" "$bin/Corvanta.zUVI.debug" "$stage/"
sed "s/@VERSION@/$version/g" package/README.txt | sed 's/$/\r/' >"$stage/README.txt"
(cd "$stage" && sha256sum Corvanta.zUVI Corvanta.zUVI.debug README.txt >SHA256SUMS)

# Fixed times (zip keeps local times: UTC for everyone) and order.
find "$stage" -exec touch -d "2000-01-01 00:00:00" {} +
rm -f "dist/$name.zip"
(cd build/package && TZ=UTC zip -q -X -D "../../dist/$name.zip" \
    "$name/Corvanta.zUVI" "$name/Corvanta.zUVI.debug" "$name/README.txt" "$name/SHA256SUMS")
(cd dist && sha256sum "$name.zip" >"$name.zip.sha256")

shipped=$(unzip -p "dist/$name.zip" "$name/Corvanta.zUVI" | sha256sum | cut -d' ' -f1)
tested=$(sha256sum "$bin/Corvanta.zUVI" | cut -d' ' -f1)
if [ "$shipped" != "$tested" ]; then
    echo "package: the DLL in the zip ($shipped) is not $bin/Corvanta.zUVI ($tested)" >&2
    exit 1
fi
echo "package: dist/$name.zip"
echo "package: Corvanta.zUVI $shipped (the DLL the Windows tests load from $bin)"

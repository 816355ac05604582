#!/usr/bin/env bash
# Builds the Windows DLL (the windows preset, into build/windows, the build
# the tests load it from) and packs the release:
#   dist/Corvanta.zUVI-<version>-win64.zip      the DLL, its symbols file,
#                                               the recording build and its
#                                               symbols file, README.txt,
#                                               SHA256SUMS
#   dist/Corvanta.zUVI-<version>-win64.zip.sha256
# The version is the project's (CMakeLists.txt). The zip is reproducible: its
# entries are in a fixed order with fixed times and no extra attributes.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset windows >/dev/null
cmake --build --preset windows --target corvanta_plugin corvanta_record_plugin -j "$jobs" >/dev/null

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/windows/CMakeCache.txt)
[ -n "$version" ] || { echo "package: no project version in build/windows" >&2; exit 1; }
name="Corvanta.zUVI-$version-win64"
bin=build/windows/bin
stage="build/package/$name"

rm -rf "build/package"
mkdir -p "$stage" dist
files="Corvanta.zUVI Corvanta.zUVI.debug Corvanta-record.zUVI Corvanta-record.zUVI.debug"
for f in $files; do cp "$bin/$f" "$stage/"; done
sed "s/@VERSION@/$version/g" package/README.txt | sed 's/$/\r/' >"$stage/README.txt"
(cd "$stage" && sha256sum $files README.txt >SHA256SUMS)

# Fixed times (zip keeps local times: UTC for everyone) and order.
find "$stage" -exec touch -d "2000-01-01 00:00:00" {} +
rm -f "dist/$name.zip"
(cd build/package && TZ=UTC zip -q -X -D "../../dist/$name.zip" \
    $(for f in $files README.txt SHA256SUMS; do echo "$name/$f"; done))
(cd dist && sha256sum "$name.zip" >"$name.zip.sha256")

echo "package: dist/$name.zip"
for dll in Corvanta.zUVI Corvanta-record.zUVI; do
    shipped=$(unzip -p "dist/$name.zip" "$name/$dll" | sha256sum | cut -d' ' -f1)
    tested=$(sha256sum "$bin/$dll" | cut -d' ' -f1)
    if [ "$shipped" != "$tested" ]; then
        echo "package: $dll in the zip ($shipped) is not $bin/$dll ($tested)" >&2
        exit 1
    fi
    echo "package: $dll $shipped (the DLL the Windows tests load from $bin)"
done

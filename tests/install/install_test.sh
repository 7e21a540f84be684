#!/usr/bin/env bash
# Installs the build tree into a temporary prefix, builds the consumer program against the
# installed libdiro.so through pkg-config and through the CMake package, and runs both.
# Arguments: build tree, consumer source folder, cmake, C compiler, CMake generator, link flags
# of the build (the sanitizer runtime of a sanitized build).
set -euo pipefail
build=$1 consumer=$2 cmake=$3 cc=$4 generator=$5 link_flags=$6

work=$(mktemp -d "${TMPDIR:-/tmp}/diro-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }
for f in lib/libdiro.so include/diro/algorithm.h lib/pkgconfig/diro.pc lib/cmake/diro/diroConfig.cmake \
         lib/cmake/diro/diroConfigVersion.cmake; do
    [ -f "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done

# Through pkg-config (its flags and the link flags are word lists).
pc_flags=$(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --cflags --libs diro)
# shellcheck disable=SC2086
"$cc" -std=c11 -Wall -Wextra -Werror "$consumer/main.c" $pc_flags $link_flags -o "$work/by-pkg-config"

# Through find_package in a project of its own.
"$cmake" -S "$consumer" -B "$work/by-cmake" -G "$generator" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_EXE_LINKER_FLAGS="$link_flags" >"$work/configure.log" ||
    { cat "$work/configure.log"; exit 1; }
"$cmake" --build "$work/by-cmake" >"$work/build.log" || { cat "$work/build.log"; exit 1; }

for program in "$work/by-pkg-config" "$work/by-cmake/consumer"; do
    # The module has no SONAME: a program must need it by its name, not by the path it was
    # linked from, or it would not run from another prefix.
    if ! readelf -d "$program" | grep -q 'NEEDED.*\[libdiro\.so\]'; then
        echo "$program does not need libdiro.so by name:"
        readelf -d "$program" | grep NEEDED
        exit 1
    fi
    LD_LIBRARY_PATH=$prefix/lib "$program"
done

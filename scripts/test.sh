#!/usr/bin/env bash
# Builds everything and runs the whole test suite twice: in a normal build
# and in a build with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/paquetes.sh
instalar_paquetes "${PAQUETES_PRUEBAS[@]}"
trabajos=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVELA_WERROR=ON
cmake --build build -j "$trabajos"
(cd build && ctest --output-on-failure --timeout 300 -j "$trabajos")

cmake -S . -B build-san -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1" \
  -DORVELA_WERROR=ON -DORVELA_SANITIZE=ON -DORVELA_BENCH=OFF
cmake --build build-san -j "$trabajos"
(cd build-san && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure --timeout 600 -j "$trabajos")
echo "Todas las pruebas han pasado en las dos compilaciones."

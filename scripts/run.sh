#!/usr/bin/env bash
# Builds the engine and starts it on its defaults.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/paquetes.sh
instalar_paquetes "${PAQUETES_MOTOR[@]}"
cmake -S . -B build-run -DCMAKE_BUILD_TYPE=Release -DORVELA_TESTS=OFF -DORVELA_BENCH=OFF
cmake --build build-run -j "$(nproc)" --target orvela
exec ./build-run/orvela

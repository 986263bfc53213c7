#!/usr/bin/env bash
# Builds the engine and every test for Windows and runs them under wine
# (scripts/windows.sh, which installs what it needs), then builds everything
# and runs the whole test suite: in a normal build and in a
# build with AddressSanitizer and UndefinedBehaviorSanitizer; then the tests
# that exercise threads in a build with ThreadSanitizer. Run as root, it also
# runs the tests that need a folder their user cannot write as an
# unprivileged user, since root writes everywhere and they skip.
# The builds use Ninja, which compiles the sources of every library and test
# at once instead of one library after another. Every build is configured afresh, so that no cached option changes what a
# pass tests. TRABAJOS=n sets how many builds and tests run at once (default: nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/paquetes.sh
instalar_paquetes "${PAQUETES_PRUEBAS[@]}"
trabajos=${TRABAJOS:-$(nproc)}  # builds and tests at once

# The Windows part first (a few minutes: its own build in build-win, its
# suite and an end-to-end check under wine); a failure there stops the run
# before the longer Linux builds.
TRABAJOS=$trabajos scripts/windows.sh

# The test programs that run threads (through the helpers of
# tests/apoyo/hilos.hpp and apoyo.hpp, or directly) or other processes, the
# engine among them (directly or through tests/apoyo/motor.hpp), beside the database.
mapfile -t PRUEBAS_HILOS < <(grep -lE 'std::thread|apoyo::Hilo|Escritores|con_escritura_ajena|posix_spawn|apoyo/motor\.hpp' tests/*/*.cpp |
  grep -v '^tests/apoyo/' | sed -E 's|.*/([^/]+)\.cpp$|test_\1|' | sort -u)

# Runs, as the user nobody, every test program of the build $1 that has tests
# skipped for root; fails if any of them fails or still skips.
sin_privilegios() {
  local compilacion=$1
  if [ "$(id -u)" -ne 0 ]; then
    return 0
  fi
  local carpeta
  carpeta=$(mktemp -d)
  chown nobody:nogroup "$carpeta"
  local fuente prueba salida
  for fuente in $(grep -l 'geteuid() == 0' tests/*/*.cpp); do
    prueba=test_$(basename "$fuente" .cpp)
    # A copy the user can run, wherever the build folder is.
    install -o nobody -g nogroup -m 0755 "$compilacion/tests/$prueba" "$carpeta/$prueba"
    if ! salida=$(cd "$carpeta" && env HOME="$carpeta" TMPDIR="$carpeta" \
        ASAN_OPTIONS="${ASAN_OPTIONS:-}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-}" \
        setpriv --reuid=nobody --regid=nogroup --clear-groups "./$prueba" 2>&1); then
      echo "$salida"
      echo "$prueba falla sin privilegios."
      return 1
    fi
    if grep -q '^\[  SKIPPED \]' <<<"$salida"; then
      echo "$salida"
      echo "$prueba se salta pruebas sin privilegios."
      return 1
    fi
    echo "$prueba, sin privilegios: $(grep '^\[  PASSED  \]' <<<"$salida")"
  done
  rm -rf "$carpeta"
}

cmake --fresh -G Ninja -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVELA_WERROR=ON
cmake --build build -j "$trabajos"
(cd build && ctest --output-on-failure --timeout 300 -j "$trabajos")
sin_privilegios build

cmake --fresh -G Ninja -S . -B build-san -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1" \
  -DORVELA_WERROR=ON -DORVELA_SANITIZE=ON -DORVELA_BENCH=OFF
cmake --build build-san -j "$trabajos"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1
(cd build-san && ctest --output-on-failure --timeout 600 -j "$trabajos")
sin_privilegios build-san
unset ASAN_OPTIONS UBSAN_OPTIONS

cmake --fresh -G Ninja -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1" \
  -DORVELA_WERROR=ON -DORVELA_SANITIZE_THREAD=ON -DORVELA_BENCH=OFF
cmake --build build-tsan -j "$trabajos" --target orvela "${PRUEBAS_HILOS[@]}"
# Reports go to files, so that those of the engine, which the tests start,
# are seen too; any report fails the pass.
informes=$(mktemp -d)
etiquetas="^($(IFS='|'; echo "${PRUEBAS_HILOS[*]}"))\$"
resultado=0
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 log_path=$informes/tsan" \
  ctest --output-on-failure --timeout 600 -j "$trabajos" -L "$etiquetas") || resultado=$?
if compgen -G "$informes/tsan*" >/dev/null; then
  cat "$informes"/tsan*
  echo "ThreadSanitizer ha encontrado carreras."
  resultado=1
fi
rm -rf "$informes"
if [ "$resultado" -ne 0 ]; then
  exit "$resultado"
fi
echo "Todas las pruebas han pasado en las tres compilaciones."

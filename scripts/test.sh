#!/usr/bin/env bash
# Runs every test, on both platforms side by side:
#   Windows  scripts/windows.sh: the engine and every test built with
#            MinGW-w64 and run under wine, and the engine end to end; its
#            output is kept and printed once the Linux part is over.
#   Linux    the checks of the scripts (tests/guiones) and of the folders'
#            includes (scripts/capas.sh); the whole suite in a normal build
#            and in a build with AddressSanitizer and UndefinedBehaviorSanitizer;
#            the test programs of the group hilos (tests/CMakeLists.txt) in a
#            build with ThreadSanitizer. Run as root, it also runs the
#            programs of the group sin_privilegios as an unprivileged user,
#            since root writes everywhere and they skip.
# A failure of one part does not stop the other; the run fails when either
# fails, and each ends with its own summary line.
# The builds use Ninja, which compiles the sources of every library and test
# at once instead of one library after another. Every build is configured
# afresh, so that no cached option changes what a pass tests; ccache gives
# back what an earlier run compiled. Nothing reads their debug information
# beyond the sanitizers' reports, so it is kept to line tables.
# TRABAJOS=n sets how many builds and tests each part runs at once (default:
# nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/paquetes.sh
# Both parts' packages at once: one apt-get before either starts.
instalar_paquetes "${PAQUETES_PRUEBAS[@]}" "${PAQUETES_WINDOWS[@]}"
trabajos=${TRABAJOS:-$(nproc)}  # builds and tests at once

# The Windows part in the background: its output and, once it ends, its
# status and seconds go to files.
inicio=$SECONDS
windows_registro=$(mktemp)
windows_fin=$(mktemp)
(
  trap 'kill "$hijo" 2>/dev/null' TERM
  TRABAJOS=$trabajos scripts/windows.sh &
  hijo=$!
  r=0
  wait "$hijo" || r=$?
  echo "$r $((SECONDS - inicio))" >"$windows_fin"
) >"$windows_registro" 2>&1 </dev/null &
pid_windows=$!
terminar() {
  kill "$pid_windows" 2>/dev/null || true
  rm -f "$windows_registro" "$windows_fin"
}
trap terminar EXIT

# Runs, as the user nobody, every test program of the group sin_privilegios
# of the build $1; fails if any of them fails or still skips.
sin_privilegios() {
  local compilacion=$1
  if [ "$(id -u)" -ne 0 ]; then
    return 0
  fi
  local carpeta
  carpeta=$(mktemp -d)
  chown nobody:nogroup "$carpeta"
  local prueba salida
  while read -r prueba; do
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
  done <"$compilacion/tests/grupos/sin_privilegios"
  rm -rf "$carpeta"
}

# Configures the build folder $1 afresh with the options that follow and
# builds it (or the targets named after `--`); says how long it took.
compilar() {
  local compilacion=$1 opciones=() objetivos=()
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do opciones+=("$1"); shift; done
  [ $# -gt 0 ] && shift && objetivos=(--target "$@")
  local inicio=$SECONDS
  cmake --fresh -G Ninja -S . -B "$compilacion" -DORVELA_WERROR=ON "${opciones[@]}" >/dev/null || return
  cmake --build "$compilacion" -j "$trabajos" "${objetivos[@]}" || return
  echo "Compilación $compilacion: $((SECONDS - inicio)) s"
}

# Runs the tests of the build $1 with the ctest options that follow.
probar() {
  local compilacion=$1 inicio=$SECONDS r=0
  shift
  (cd "$compilacion" && ctest --output-on-failure -j "$trabajos" "$@") || r=$?
  echo "Pruebas de $compilacion: $((SECONDS - inicio)) s"
  return "$r"
}

linux() {
  # The checks of the scripts themselves, then of the includes.
  local guion
  for guion in tests/guiones/*.sh; do "$guion"; done
  scripts/capas.sh

  compilar build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
  probar build --timeout 300
  sin_privilegios build

  compilar build-san -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1" -DCMAKE_CXX_FLAGS_DEBUG="-g1" \
    -DORVELA_SANITIZE=ON -DORVELA_BENCH=OFF
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1
  probar build-san --timeout 600
  sin_privilegios build-san
  unset ASAN_OPTIONS UBSAN_OPTIONS

  compilar build-tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1" -DCMAKE_CXX_FLAGS_DEBUG="-g1" \
    -DORVELA_SANITIZE_THREAD=ON -DORVELA_BENCH=OFF -- grupo_hilos
  # Reports go to files, so that those of the engine, which the tests start,
  # are seen too; any report fails the pass.
  local informes resultado=0
  informes=$(mktemp -d)
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 log_path=$informes/tsan" \
    probar build-tsan --timeout 600 -L '^hilos$' || resultado=$?
  if compgen -G "$informes/tsan*" >/dev/null; then
    cat "$informes"/tsan*
    echo "ThreadSanitizer ha encontrado carreras."
    resultado=1
  fi
  rm -rf "$informes"
  return "$resultado"
}

# In a process of its own, so that its first failure ends it (set -e).
linux &
estado_linux=0
wait "$!" || estado_linux=$?
tiempo_linux=$((SECONDS - inicio))
estado_windows=0
wait "$pid_windows" || true
read -r estado_windows tiempo_windows <"$windows_fin" || { estado_windows=1; tiempo_windows=$((SECONDS - inicio)); }
echo
echo "==== Parte de Windows (scripts/windows.sh) ===="
cat "$windows_registro"
echo
resumen() {
  if [ "$2" -eq 0 ]; then
    echo "$1: todas las pruebas han pasado ($3 s)."
  else
    echo "$1: HA FALLADO (estado $2, $3 s)."
  fi
}
resumen "Windows (MinGW-w64, bajo wine)" "$estado_windows" "$tiempo_windows"
resumen "Linux (normal, ASan/UBSan, TSan)" "$estado_linux" "$tiempo_linux"
[ "$estado_windows" -eq 0 ] && [ "$estado_linux" -eq 0 ]

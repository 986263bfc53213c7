#!/usr/bin/env bash
# Runs every test, on both platforms side by side:
#   Windows  scripts/windows.sh: the engine and every test built with
#            MinGW-w64 and run under wine, and the engine end to end.
#   Linux    the checks of the scripts (tests/guiones) and of the folders'
#            includes (scripts/capas.sh); then three builds, one after
#            another, each build's tests running beside the next build: the
#            test programs of the group hilos (tests/CMakeLists.txt) with
#            ThreadSanitizer, the whole suite in a normal build, and in a
#            build with AddressSanitizer and UndefinedBehaviorSanitizer. Run
#            as root, it also runs the programs of the group sin_privilegios
#            as an unprivileged user, since root writes everywhere and they
#            skip.
# Builds run at a lower priority than tests, and the tests of only one build
# run at a time (scripts/turno.sh): some wait for answers within a deadline.
# The output of what runs in the background is kept and printed once it is
# over. A failure of one platform does not stop the other; the run fails
# when either fails, and each ends with its own summary line.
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
. scripts/turno.sh
# Both parts' packages at once: one apt-get before either starts.
instalar_paquetes "${PAQUETES_PRUEBAS[@]}" "${PAQUETES_WINDOWS[@]}"
trabajos=${TRABAJOS:-$(nproc)}  # builds and tests at once

registros=$(mktemp -d)
export ORVELA_TURNO_PRUEBAS="$registros/turno"
declare -A PARTES
# Stops whatever part is still running.
parar_partes() {
  local pid
  for pid in "${PARTES[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap 'parar_partes; rm -rf "$registros"' EXIT

# Runs "$@" in the background as the part $1: its output goes to a file and,
# once it ends, its status and seconds to another; `recoger $1` waits for it.
aparte() {
  local nombre=$1
  shift
  (
    trap 'kill "$hijo" 2>/dev/null' TERM
    empieza=$SECONDS
    "$@" &
    hijo=$!
    r=0
    wait "$hijo" || r=$?
    echo "$r $((SECONDS - empieza))" >"$registros/$nombre.fin"
  ) >"$registros/$nombre" 2>&1 </dev/null &
  PARTES[$nombre]=$!
}

# Waits for the part $1 and prints its output under the title $2; sets
# ESTADO and SEGUNDOS to its status and seconds.
recoger() {
  wait "${PARTES[$1]}" || true
  unset "PARTES[$1]"
  echo
  echo "==== $2 ===="
  cat "$registros/$1"
  echo "==== fin de $2 ===="
  ESTADO=1 SEGUNDOS=0
  if [ -f "$registros/$1.fin" ]; then read -r ESTADO SEGUNDOS <"$registros/$1.fin"; fi
}

# Runs, as the user nobody, every test program of the group sin_privilegios
# of the build $1; fails if any of them fails or still skips.
sin_privilegios() {
  local compilacion=$1
  if [ "$(id -u)" -ne 0 ]; then
    return 0
  fi
  local carpeta r=0
  carpeta=$(mktemp -d)
  chown nobody:nogroup "$carpeta"
  tomar_turno
  local prueba salida
  while read -r prueba; do
    # A copy the user can run, wherever the build folder is.
    install -o nobody -g nogroup -m 0755 "$compilacion/tests/$prueba" "$carpeta/$prueba"
    if ! salida=$(cd "$carpeta" && env HOME="$carpeta" TMPDIR="$carpeta" \
        ASAN_OPTIONS="${ASAN_OPTIONS:-}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-}" \
        setpriv --reuid=nobody --regid=nogroup --clear-groups "./$prueba" 2>&1); then
      echo "$salida"
      echo "$prueba falla sin privilegios."
      r=1
      break
    fi
    if grep -q '^\[  SKIPPED \]' <<<"$salida"; then
      echo "$salida"
      echo "$prueba se salta pruebas sin privilegios."
      r=1
      break
    fi
    echo "$prueba, sin privilegios: $(grep '^\[  PASSED  \]' <<<"$salida")"
  done <"$compilacion/tests/grupos/sin_privilegios"
  dejar_turno
  rm -rf "$carpeta"
  return "$r"
}

# Configures the build folder $1 afresh with the options that follow and
# builds it (or the targets named after `--`); says how long it took. Builds
# run at a lower priority, so that the tests that run beside them (of the
# other platform, or of the ThreadSanitizer pass) get the processor first:
# some wait for answers within a deadline.
compilar() {
  local compilacion=$1 opciones=() objetivos=()
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do opciones+=("$1"); shift; done
  [ $# -gt 0 ] && shift && objetivos=(--target "$@")
  local inicio=$SECONDS
  cmake --fresh -G Ninja -S . -B "$compilacion" -DORVELA_WERROR=ON "${opciones[@]}" >/dev/null || return
  nice -n 10 cmake --build "$compilacion" -j "$trabajos" "${objetivos[@]}" || return
  echo "Compilación $compilacion: $((SECONDS - inicio)) s"
}

# Runs the tests of the build $1 with the ctest options that follow, in its
# turn (scripts/turno.sh).
probar() {
  local compilacion=$1 inicio=$SECONDS r=0
  shift
  tomar_turno
  local espera=$((SECONDS - inicio))
  (cd "$compilacion" && ctest --output-on-failure -j "$trabajos" "$@") || r=$?
  dejar_turno
  echo "Pruebas de $compilacion: $((SECONDS - inicio - espera)) s (tras esperar su turno $espera s)"
  return "$r"
}

# The ThreadSanitizer pass over the group hilos of build-tsan. Reports go to
# files, so that those of the engine, which the tests start, are seen too;
# any report fails the pass.
tsan() {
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

pruebas_normal() {
  probar build --timeout 300 || return
  sin_privilegios build
}

pruebas_san() {
  local r=0
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1
  probar build-san --timeout 600 && sin_privilegios build-san || r=$?
  unset ASAN_OPTIONS UBSAN_OPTIONS
  return "$r"
}

# The builds one after another, each build's tests beside the next build.
linux() {
  # The checks of the scripts themselves, then of the includes.
  local guion r=0
  for guion in tests/guiones/*.sh; do "$guion" || return; done
  scripts/capas.sh || return

  trap 'parar_partes; exit 143' TERM
  # The smallest build first: its pass has the longest tests.
  compilar build-tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1" -DCMAKE_CXX_FLAGS_DEBUG="-g1" \
    -DORVELA_SANITIZE_THREAD=ON -DORVELA_BENCH=OFF -- grupo_hilos || return
  aparte tsan tsan
  if compilar build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"; then
    aparte normal pruebas_normal
    if compilar build-san -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1" -DCMAKE_CXX_FLAGS_DEBUG="-g1" \
        -DORVELA_SANITIZE=ON -DORVELA_BENCH=OFF; then
      pruebas_san || r=1
    else
      r=1
    fi
    recoger normal "Pruebas de la compilación normal (build)"
    [ "$ESTADO" -eq 0 ] || r=1
  else
    r=1
  fi
  recoger tsan "ThreadSanitizer (build-tsan)"
  echo "ThreadSanitizer: $([ "$ESTADO" -eq 0 ] && echo bien || echo "HA FALLADO (estado $ESTADO)"), $SEGUNDOS s."
  [ "$ESTADO" -eq 0 ] || r=1
  return "$r"
}

inicio=$SECONDS
aparte windows env TRABAJOS="$trabajos" scripts/windows.sh
estado_linux=0
# In a process of its own, where set -e holds.
linux &
PARTES[linux]=$!
wait "$!" || estado_linux=$?
unset "PARTES[linux]"
tiempo_linux=$((SECONDS - inicio))
recoger windows "Parte de Windows (scripts/windows.sh)"
echo
resumen() {
  if [ "$2" -eq 0 ]; then
    echo "$1: todas las pruebas han pasado ($3 s)."
  else
    echo "$1: HA FALLADO (estado $2, $3 s)."
  fi
}
resumen "Windows (MinGW-w64, bajo wine)" "$ESTADO" "$SEGUNDOS"
resumen "Linux (normal, ASan/UBSan, TSan)" "$estado_linux" "$tiempo_linux"
[ "$ESTADO" -eq 0 ] && [ "$estado_linux" -eq 0 ]

#!/usr/bin/env bash
# The engine on Windows: builds the engine and every test program with
# MinGW-w64 (cmake/mingw-w64.cmake, static, the same CMakeLists.txt), runs the
# whole test suite under wine, then checks the engine under wine end to end,
# driven from Linux over HTTP: start, GET /api/estado, a save, the import of
# a workbook by a path with "ñ", many short connections, the stop, and the
# start and stop lines. A program that wine fails to start (it ends at once
# with no output) is run again, and named at the end: the tests through
# cmake/wine.sh, the engines the tests start through their support (there
# CreateProcessW fails with ERROR_INTERNAL_ERROR), the engine here.
#   scripts/windows.sh
#   TRABAJOS=n                 builds and tests at once (default: nproc)
#   ORVELA_WINDOWS=carpeta     build folder (default: build-win); the wine
#                              prefix lives inside it
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/paquetes.sh
. scripts/turno.sh
instalar_paquetes "${PAQUETES_WINDOWS[@]}"

trabajos=${TRABAJOS:-$(nproc)}
compilacion=${ORVELA_WINDOWS:-build-win}
wine=/usr/lib/wine/wine64
servidor=/usr/lib/wine/wineserver64

# One wine server for the whole run, started before anything runs under it,
# so that no test starts it (or the services, which would hold the test's
# output pipe open); stopped on exit.
mkdir -p "$compilacion"
export WINEPREFIX="$PWD/$compilacion/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
# The programs that wine failed to start and that passed when run again
# (cmake/wine.sh writes them here), printed at the end whatever the result.
export ORVELA_REINTENTOS="$PWD/$compilacion/reintentos-wine.txt"
: >"$ORVELA_REINTENTOS"
PID_MOTOR=
terminar() {
  dejar_turno
  if [ -n "$PID_MOTOR" ]; then kill "$PID_MOTOR" 2>/dev/null || true; fi
  "$servidor" -k >/dev/null 2>&1 || true
  if [ -s "$ORVELA_REINTENTOS" ]; then
    echo "Pasaron al repetirlos, porque wine no los había arrancado:"
    sed 's/^/  /' "$ORVELA_REINTENTOS"
  fi
}
trap terminar EXIT
# A prefix whose set-up did not finish (a run stopped in the middle) is
# made again: wine would take it as ready.
listo="$WINEPREFIX/.orvela-listo"
[ -f "$listo" ] || rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
# A server left by an interrupted run of this prefix goes first.
"$servidor" -k >/dev/null 2>&1 || true
"$servidor" -p </dev/null >/dev/null 2>&1
# The first program of a server's run sets the prefix up (or brings it up to
# date) and starts the services, and waits for them. (Running wineboot
# itself would start them twice, one set fighting the other.)
cmake/wine.sh cmd /c exit </dev/null >/dev/null 2>&1 &
PREFIJO=$!

inicio=$(date +%s)
# Debug information as line tables only, which is all a backtrace reads; no
# precompiled header, so that a test file that lacks an include of its own
# fails here.
cmake --fresh -G Ninja -S . -B "$compilacion" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DORVELA_PCH=OFF \
  -DORVELA_WERROR=ON >/dev/null
# The amalgamation comes first in the build graph, so it starts at once. At a
# lower priority, as the builds of scripts/test.sh, whose tests may run beside.
nice -n 10 cmake --build "$compilacion" -j "$trabajos"
wait "$PREFIJO"
touch "$listo"
x86_64-w64-mingw32-strip -o "$compilacion/orvela-sin-simbolos.exe" "$compilacion/orvela.exe"
echo "Compilación para Windows: $(($(date +%s) - inicio)) s; orvela.exe: $(stat -c %s "$compilacion/orvela.exe") bytes" \
  "($(stat -c %s "$compilacion/orvela-sin-simbolos.exe") sin símbolos)"

# Listing each program's tests under wine (CTest does it before the first
# run) may go on beside other tests; the suite and the end-to-end check wait
# for their turn when scripts/test.sh runs tests beside them (scripts/turno.sh).
(cd "$compilacion" && ctest -N >/dev/null)
tomar_turno
(cd "$compilacion" && ctest --output-on-failure --timeout 600 -j "$trabajos")

# ---- The engine end to end ----

e2e=$(mktemp -d)
carpeta="$e2e/Begoña"
mkdir -p "$carpeta"
cp tests/import/ficheros/openpyxl.xlsx "$carpeta/clientes.xlsx"
salida="$e2e/salida.txt"
# Windows paths: wine's drive Z: is the Linux root.
windows() { printf 'Z:%s' "$1" | tr / '\\'; }
fallar() {
  echo "Prueba del motor bajo wine: $1" >&2
  cat "$salida" >&2
  exit 1
}
# The engine writes its lines to salida.txt, which exists before it starts.
# When wine fails to start it (it ends at once, having printed nothing), it
# is started again, as cmake/wine.sh does for the tests.
arrancar() {
  : >"$salida"
  ORVELA_DATOS="$(windows "$e2e/datos")" ORVELA_PUERTO=0 ORVELA_SIN_NAVEGADOR=1 ORVELA_LANZADOR=1 \
    "$wine" "$compilacion/orvela.exe" </dev/null >"$salida" 2>&1 &
  PID_MOTOR=$!
}
ESPERA_INICIO=60  # seconds
arrancar
intento=1
limite=$((SECONDS + ESPERA_INICIO))
puerto=
while :; do
  puerto=$(sed -n 's/.*escuchando en http:\/\/127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$salida")
  [ -n "$puerto" ] && break
  if ! kill -0 "$PID_MOTOR" 2>/dev/null; then
    fin=0
    wait "$PID_MOTOR" || fin=$?
    PID_MOTOR=
    if [ "$fin" -ne 0 ] && [ ! -s "$salida" ] && [ "$intento" -le 3 ]; then
      intento=$((intento + 1))
      arrancar
      limite=$((SECONDS + ESPERA_INICIO))
      continue
    fi
    fallar "el motor ha terminado (estado $fin, intento $intento) sin escribir su línea de inicio («Orvela … escuchando en http://127.0.0.1:PUERTO …»)"
  fi
  [ "$SECONDS" -lt "$limite" ] ||
    fallar "en $ESPERA_INICIO s el motor no ha escrito su línea de inicio («Orvela … escuchando en http://127.0.0.1:PUERTO …») en $salida"
  sleep 0.1
done
if [ "$intento" -gt 1 ]; then
  echo "orvela.exe (de extremo a extremo): ha arrancado al intento $intento; wine no lo había arrancado." >>"$ORVELA_REINTENTOS"
fi
url="http://127.0.0.1:$puerto/api"
pedir() { curl -s -m 60 -H 'X-Orvela: 1' -H 'Content-Type: application/json' -X POST -d "$2" "$url/$1"; }
estado=$(curl -s -m 30 "$url/estado")
[[ $estado == '{"app": "orvela-motor", "version": "'*'", "puerto": '"$puerto"'}' ]] || fallar "estado: $estado"
guardado=$(pedir clientes/guardar '{"nombre": "Begoña", "movil": "612 345 678"}')
[[ $guardado == '{"id": '[0-9]*'}' ]] || fallar "guardar: $guardado"
ruta=$(windows "$carpeta/clientes.xlsx" | sed 's/\\/\\\\/g')
importado=$(pedir importar/aplicar '{"ruta": "'"$ruta"'", "mapeo": ["nombre", "movil", "ignorar", "ignorar", "ignorar", "notas"]}')
[[ $importado == *'"creadas": '[1-9]* ]] || fallar "importar: $importado"
lista=$(pedir clientes/contar_seleccion '{"todos": true}')
[[ $lista == '{"n": '[2-9]*'}' ]] || fallar "contar: $lista"
bench/conexiones.sh "$puerto" 16 100 || fallar "conexiones nuevas"
[[ $(pedir apagar '{}') == '{"ok": true}' ]] || fallar "apagar"
wait "$PID_MOTOR" || fallar "el motor termina con $?"
PID_MOTOR=
linea_inicio="Orvela $(tr -d '[:space:]' <app/VERSION) escuchando en http://127.0.0.1:$puerto  datos: $(windows "$e2e/datos")"$'\r'
[ "$(sed -n 1p "$salida")" = "$linea_inicio" ] || fallar "línea de inicio"
[ "$(tail -n 1 "$salida")" = $'Orvela detenido.\r' ] || fallar "línea de parada"
dejar_turno
rm -rf "$e2e"
echo "El motor bajo wine: arranque, estado, guardar, importar desde una ruta con ñ, conexiones nuevas y parada, bien."
echo "Parte de Windows: $(($(date +%s) - inicio)) s"

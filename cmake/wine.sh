#!/usr/bin/env bash
# Runs a Windows program under wine: the emulator of cmake/mingw-w64.cmake,
# through which CTest lists each test program's tests and runs every test.
#   cmake/wine.sh PROGRAM.exe [ARGUMENTS...]
# Now and then wine fails to start a program at all: it ends at once with an
# error status and prints nothing, on either stream. A run that ends so, and
# only such a run, is made again, up to 3 more times; the program's output
# streams stay apart and pass through once it ends. Each run that passed on a
# retry is recorded, one line each, in the file named by ORVELA_REINTENTOS
# (scripts/windows.sh prints it at the end); a run that never started fails.
#   ORVELA_WINE64   the wine loader (default: /usr/lib/wine/wine64)
set -uo pipefail
wine=${ORVELA_WINE64:-/usr/lib/wine/wine64}
REINTENTOS=3

carpeta=$(mktemp -d)
trap 'rm -rf "$carpeta"' EXIT
nombre="$(basename "$1")${2+ ${*:2}}"
for ((intento = 0; ; intento++)); do
  # Files, not pipes: a process the program leaves behind (wine's services,
  # started by the first program of a server's run) keeps nothing waiting.
  # (So a test that CTest stops at its time-out shows no output.)
  "$wine" "$@" >"$carpeta/salida" 2>"$carpeta/errores"
  estado=$?
  cat "$carpeta/salida"
  cat "$carpeta/errores" >&2
  if [ "$estado" -eq 0 ] || [ -s "$carpeta/salida" ] || [ -s "$carpeta/errores" ]; then
    break
  fi
  if [ "$intento" -eq "$REINTENTOS" ]; then
    echo "wine no ha arrancado $nombre: $((intento + 1)) intentos, todos sin salida (estado $estado)." >&2
    exit "$estado"
  fi
done
if [ "$intento" -gt 0 ] && [ "$estado" -eq 0 ]; then
  linea="$nombre: ha pasado al intento $((intento + 1)); wine no lo había arrancado."
  if [ -n "${ORVELA_REINTENTOS:-}" ]; then
    echo "$linea" >>"$ORVELA_REINTENTOS"
  else
    echo "$linea" >&2
  fi
fi
exit "$estado"

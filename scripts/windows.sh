#!/usr/bin/env bash
# Compiles (without linking) every source of the engine as Windows code, with
# Debian's MinGW-w64 cross compiler, which defines _WIN32 itself. The
# libraries' headers come from a small include folder assembled here from
# Debian's packages, never from the whole Linux include folder, so that no
# Linux-only header slips into a Windows build. Reports each file; fails if
# any does not compile.
#   scripts/windows.sh [source ...]     (default: every source)
#   TRABAJOS=n                          compilations at once (default: nproc)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/paquetes.sh
instalar_paquetes "${PAQUETES_PRUEBAS[@]}"

compilador=x86_64-w64-mingw32-g++-posix
trabajos=${TRABAJOS:-$(nproc)}
carpeta=$(mktemp -d)
trap 'rm -rf "$carpeta"' EXIT

# The include folder: only the libraries' own headers.
inc=$carpeta/include
mkdir -p "$inc"
for h in sqlite3.h sqlite3ext.h zlib.h zconf.h; do
  ln -s "/usr/include/$h" "$inc/$h"
done
ln -s /usr/include/nlohmann "$inc/nlohmann"
ln -s /usr/include/boost "$inc/boost"

if [ $# -gt 0 ]; then
  fuentes=("$@")
else
  mapfile -t fuentes < <(ls common/*.cpp storage/*.cpp customers/*.cpp import/*.cpp web/*.cpp 2>/dev/null)
fi

# Windows 10 is the oldest system the engine runs on.
opciones=(-std=c++20 -fsyntax-only -Wall -Wextra -Wshadow -Wconversion -Wsign-conversion -Wpedantic -Wold-style-cast -Werror -D_WIN32_WINNT=0x0A00 -DWIN32_LEAN_AND_MEAN -DNOMINMAX
  -I. -isystem "$inc")
export compilador carpeta
export opciones_texto="${opciones[*]}"
printf '%s\n' "${fuentes[@]}" | xargs -P "$trabajos" -I{} bash -c '
  f={}
  salida=$carpeta/$(echo "$f" | tr / _).txt
  # shellcheck disable=SC2086
  if $compilador $opciones_texto "$f" >"$salida.log" 2>&1; then echo ok >"$salida"; else echo falla >"$salida"; fi
'

fallos=0
for f in "${fuentes[@]}"; do
  salida=$carpeta/$(echo "$f" | tr / _).txt
  if [ "$(cat "$salida")" = ok ]; then
    echo "ok     $f"
  else
    echo "FALLA  $f"
    grep -E 'error|warning' "$salida.log" | sed 's/^/         /' | head -n 20
    fallos=$((fallos + 1))
  fi
done
if [ "$fallos" -ne 0 ]; then
  echo "$fallos de ${#fuentes[@]} ficheros no compilan para Windows."
  exit 1
fi
echo "Los ${#fuentes[@]} ficheros compilan para Windows."

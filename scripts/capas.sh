#!/usr/bin/env bash
# The layers of the engine's folders, lowest first: common → storage →
# customers → import → web. No file of a folder includes a header of a folder
# above it; inside a folder, the rows below the first ones say which files
# may include a given header, and the orders which files go above which.
# scripts/test.sh runs this check.
#   scripts/capas.sh [CARPETA]     the sources' root (default: this repository)
#
# Each rule is one row: FILES FORBIDDEN [ALLOWED...]
#   FILES      the files the rule covers, a glob from the root (folder/*)
#   FORBIDDEN  an extended regular expression for the included path, as
#              written from the root ("import/lector.hpp"); an include
#              without a folder is read as one of the including file's folder
#   ALLOWED    files among FILES that may include it all the same
# For example, "inside import/ only lector.cpp and importar.cpp include the
# reader's entry":
#   'import/*  ^import/lector\.hpp$  import/lector.cpp import/importar.cpp'
REGLAS=(
  'common/*     ^(storage|customers|import|web)/'
  'storage/*    ^(customers|import|web)/'
  'customers/*  ^(import|web)/'
  'import/*     ^web/'
)
# The order of the files inside a folder, from the top down: a file includes
# the folder's headers only of the files listed after it (and its own). Every
# source of the folder must be listed, so that a new file finds its place.
#   FOLDER NAME...   names without their extension
ORDENES=(
  'import  importar aplicar analizar registro mapeo lector tabla hoja libro paquete csv zip xml separador fichero
           fila filas tipos limites'
  'web     main arranque servicio peticiones estaticos api rutas_escritorio rutas_importar seleccion ruta sistema
           reposo respuesta salida'
)
set -euo pipefail
raiz=${1:-"$(dirname "$0")/.."}
cd "$raiz"

fallos=0
for regla in "${REGLAS[@]}"; do
  read -r ficheros prohibido permitidos <<<"$regla"
  for fichero in $ficheros; do
    case $fichero in *.cpp | *.hpp | *.h) ;; *) continue ;; esac
    [ -f "$fichero" ] || continue
    [[ " $permitidos " == *" $fichero "* ]] && continue
    carpeta=$(dirname "$fichero")
    while IFS=: read -r linea incluido; do
      [[ $incluido == */* ]] || incluido="$carpeta/$incluido"
      if [[ $incluido =~ $prohibido ]]; then
        echo "$fichero:$linea incluye \"$incluido\", que la regla «$regla» de scripts/capas.sh no le deja incluir."
        fallos=$((fallos + 1))
      fi
    done < <(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/; T; =; p' "$fichero" | paste -d: - -)
  done
done
# The included paths of folder `$2` in the file `$1`, as "line:name" (the
# name without its folder and extension).
incluidos_de() {
  sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/; T; =; p' "$1" | paste -d: - - |
    while IFS=: read -r linea incluido; do
      [[ $incluido == */* ]] || incluido="$(dirname "$1")/$incluido"
      [[ $incluido == "$2"/* ]] || continue
      nombre=${incluido#"$2"/}
      echo "$linea:${nombre%.*}"
    done
}
for orden in "${ORDENES[@]}"; do
  read -r -d '' carpeta nombres <<<"$orden" || true
  declare -A lugar=()
  i=0
  for nombre in $nombres; do
    lugar[$nombre]=$i
    i=$((i + 1))
  done
  for fichero in "$carpeta"/*.cpp "$carpeta"/*.hpp; do
    [ -f "$fichero" ] || continue
    base=$(basename "${fichero%.*}")
    if [ -z "${lugar[$base]+x}" ]; then
      echo "$fichero no está en el orden de $carpeta/ de scripts/capas.sh: póngase en su lugar."
      fallos=$((fallos + 1))
      continue
    fi
    while IFS=: read -r linea nombre; do
      [ "$nombre" = "$base" ] && continue
      if [ -z "${lugar[$nombre]+x}" ] || [ "${lugar[$nombre]}" -le "${lugar[$base]}" ]; then
        echo "$fichero:$linea incluye \"$carpeta/$nombre\", que no va después de $base en el orden de $carpeta/ de scripts/capas.sh."
        fallos=$((fallos + 1))
      fi
    done < <(incluidos_de "$fichero" "$carpeta")
  done
  unset lugar
done
if [ "$fallos" -gt 0 ]; then
  echo "Capas: $fallos faltas contra las reglas."
  exit 1
fi
echo "Capas: ninguna carpeta incluye una de encima (${#REGLAS[@]} reglas) y ningún fichero uno de encima en su carpeta (${#ORDENES[@]} órdenes)."

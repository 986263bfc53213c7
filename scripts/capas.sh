#!/usr/bin/env bash
# The layers of the engine's folders, lowest first: common → storage →
# customers → import → web. No file of a folder includes a header of a folder
# above it; inside a folder, the rows below the first ones say which files
# may include a given header. scripts/test.sh runs this check.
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
if [ "$fallos" -gt 0 ]; then
  echo "Capas: $fallos inclusiones contra las reglas."
  exit 1
fi
echo "Capas: ninguna carpeta incluye una de encima (${#REGLAS[@]} reglas)."

#!/usr/bin/env bash
# scripts/capas.sh on small trees of its own: a tree that keeps the layers
# passes; each include against a rule fails the check, named by file and line;
# a row added for the inside of a folder holds for every file but those it
# allows.
set -euo pipefail
raiz=$(cd "$(dirname "$0")/../.." && pwd)
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
fallar() {
  echo "tests/guiones/capas.sh: $1"
  exit 1
}

# A tree that keeps the layers, with the check beside it; $1 adds a row.
arbol() {
  rm -rf "$t/a"
  mkdir -p "$t/a"/{common,storage,customers,import,web,scripts}
  cp "$raiz/scripts/capas.sh" "$t/a/scripts/"
  if [ $# -gt 0 ]; then
    printf '%s\n' "/^)/i\\" "  '$1'" >"$t/fila.sed"
    sed -i -f "$t/fila.sed" "$t/a/scripts/capas.sh"
  fi
  printf '#include <string>\n' >"$t/a/common/texto.hpp"
  printf '#include "common/texto.hpp"\n' >"$t/a/storage/db.cpp"
  printf '#include "storage/db.hpp"\n#include "common/texto.hpp"\n' >"$t/a/customers/clientes.cpp"
  printf '#include "customers/clientes.hpp"\n#include "import/lector.hpp"\n' >"$t/a/import/importar.cpp"
  printf '#include "import/lector.hpp"\n#include "import/tabla.hpp"\n' >"$t/a/web/api.cpp"
  printf '#include "tabla.hpp"\n' >"$t/a/import/lector.cpp"
  printf '#include "common/texto.hpp"\n' >"$t/a/import/tabla.hpp"
}

# Runs the check; $1 is the status it must end with, $2 what it must print.
comprobar() {
  local salida estado=0
  salida=$("$t/a/scripts/capas.sh" 2>&1) || estado=$?
  [ "$estado" -eq "$1" ] || fallar "termina con $estado y no $1: $salida"
  [[ $salida == *"$2"* ]] || fallar "no dice «$2»: $salida"
}

arbol
comprobar 0 "ninguna carpeta incluye una de encima"

# file | line to add at its end | what the check must say
casos=(
  'common/texto.hpp|#include "storage/db.hpp"|common/texto.hpp:2 incluye "storage/db.hpp"'
  'storage/db.cpp|  #  include "web/api.hpp" // spaced|storage/db.cpp:2 incluye "web/api.hpp"'
  'customers/clientes.cpp|#include "import/importar.hpp"|customers/clientes.cpp:3 incluye "import/importar.hpp"'
  'import/tabla.hpp|#include "web/servicio.hpp"|import/tabla.hpp:2 incluye "web/servicio.hpp"'
)
for caso in "${casos[@]}"; do
  IFS='|' read -r fichero linea aviso <<<"$caso"
  arbol
  printf '%s\n' "$linea" >>"$t/a/$fichero"
  comprobar 1 "$aviso"
done

# An include without a folder is one of the including file's own folder.
arbol
printf '#include "clientes.hpp"\n' >"$t/a/storage/copias.cpp"
comprobar 0 "ninguna carpeta"
printf '#include "db.hpp"\n' >"$t/a/common/valores.cpp"
comprobar 0 "ninguna carpeta"

# A rule inside a folder: only the listed files include the header.
arbol 'import/*  ^import/lector\.hpp$  import/importar.cpp'
comprobar 0 "(5 reglas)"
printf '#include "lector.hpp"\n' >"$t/a/import/csv.cpp"
comprobar 1 'import/csv.cpp:1 incluye "import/lector.hpp"'
# The order inside a folder: a file includes only the headers of files after
# it; a file that the order does not list fails the check.
arbol
printf '#include "import/importar.hpp"\n' >>"$t/a/import/tabla.hpp"
comprobar 1 'import/tabla.hpp:2 incluye "import/importar", que no va después de tabla'
arbol
printf '#include "common/texto.hpp"\n' >"$t/a/import/nuevo.cpp"
comprobar 1 'import/nuevo.cpp no está en el orden de import/'
echo "scripts/capas.sh: bien en ${#casos[@]} inclusiones prohibidas, las de la misma carpeta, una regla de dentro de una carpeta y el orden de una carpeta."

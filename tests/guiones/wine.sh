#!/usr/bin/env bash
# cmake/wine.sh with a stand-in for wine that fails to start the program a
# given number of times (ending with status 1 and no output) before it runs:
# such runs, and only they, are made again, at most 3 times; the output
# streams pass through apart; what passed on a retry is recorded; any other
# failure ends the run as it came.
set -euo pipefail
raiz=$(cd "$(dirname "$0")/../.." && pwd)
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
fallar() {
  echo "tests/guiones/wine.sh: $1"
  exit 1
}

# The stand-in: fails while $t/fallos counts above 0 (silently, or printing
# FALSO_AVISO on the error stream), then prints a line on each stream and
# ends with FALSO_ESTADO (0 by default); each start adds a line to
# $t/arranques.
cat >"$t/wine" <<EOF
#!/usr/bin/env bash
echo x >>"$t/arranques"
n=\$(cat "$t/fallos")
if [ "\$n" -gt 0 ]; then
  echo \$((n - 1)) >"$t/fallos"
  [ -z "\${FALSO_AVISO:-}" ] || echo "\$FALSO_AVISO" >&2
  exit 1
fi
echo "salida de \$*"
echo "errores de \$*" >&2
exit \${FALSO_ESTADO:-0}
EOF
chmod +x "$t/wine"

# fails before it runs | status the stand-in ends with | status expected | starts | recorded lines
casos=(
  '0 0 0 1 0'  # starts at once
  '2 0 0 3 1'  # passes on the third start: recorded
  '3 0 0 4 1'  # on the last start allowed
  '9 0 1 4 0'  # never starts: fails after 4 starts
  '0 3 3 1 0'  # fails with output: no retry
  '1 3 3 2 0'  # starts on the retry, then fails: not recorded
)
for caso in "${casos[@]}"; do
  read -r fallos falso esperado arranques registradas <<<"$caso"
  echo "$fallos" >"$t/fallos"
  : >"$t/arranques"
  : >"$t/registro"
  estado=0
  FALSO_ESTADO=$falso ORVELA_WINE64="$t/wine" ORVELA_REINTENTOS="$t/registro" \
    "$raiz/cmake/wine.sh" /ruta/prueba.exe --gtest_list_tests >"$t/salida" 2>"$t/errores" || estado=$?
  [ "$estado" -eq "$esperado" ] || fallar "caso «$caso»: termina con $estado"
  [ "$(wc -l <"$t/arranques")" -eq "$arranques" ] || fallar "caso «$caso»: $(wc -l <"$t/arranques") arranques"
  [ "$(wc -l <"$t/registro")" -eq "$registradas" ] || fallar "caso «$caso»: registro $(cat "$t/registro")"
  if [ "$registradas" -eq 1 ]; then
    grep -qx "prueba.exe --gtest_list_tests: ha pasado al intento $arranques; wine no lo había arrancado." \
      "$t/registro" || fallar "caso «$caso»: registro $(cat "$t/registro")"
  fi
  if [ "$fallos" -lt 4 ]; then
    [ "$(cat "$t/salida")" = "salida de /ruta/prueba.exe --gtest_list_tests" ] || fallar "caso «$caso»: salida $(cat "$t/salida")"
    [ "$(cat "$t/errores")" = "errores de /ruta/prueba.exe --gtest_list_tests" ] ||
      fallar "caso «$caso»: errores $(cat "$t/errores")"
  else
    [ ! -s "$t/salida" ] || fallar "caso «$caso»: salida $(cat "$t/salida")"
    grep -q "wine no ha arrancado prueba.exe --gtest_list_tests: 4 intentos" "$t/errores" ||
      fallar "caso «$caso»: errores $(cat "$t/errores")"
  fi
done
# A failure that printed anything, if only on the error stream, is the
# program's own: no retry.
echo 1 >"$t/fallos"
: >"$t/arranques"
estado=0
FALSO_AVISO="no se encuentra una DLL" ORVELA_WINE64="$t/wine" "$raiz/cmake/wine.sh" prueba.exe >"$t/salida" 2>"$t/errores" || estado=$?
[ "$estado" -eq 1 ] && [ "$(wc -l <"$t/arranques")" -eq 1 ] && [ "$(cat "$t/errores")" = "no se encuentra una DLL" ] ||
  fallar "un fallo con avisos: estado $estado, $(wc -l <"$t/arranques") arranques, $(cat "$t/errores")"
echo "cmake/wine.sh: bien en $((${#casos[@]} + 1)) casos."

#!/usr/bin/env bash
# Many short connections against a running engine: CLIENTES clients at once,
# each sending PETICIONES requests (GET /api/estado), every request on a new
# connection, so that every request gets a connection thread of its own
# that starts and ends. Prints how many answered 200 and how many failed,
# and the time taken; fails when any request failed.
#
#   bench/conexiones.sh PUERTO [CLIENTES] [PETICIONES]     (defaults: 16, 100)
#
# Needs curl. scripts/windows.sh runs it against the engine under wine.
set -euo pipefail
PUERTO=${1:?puerto del motor}
CLIENTES=${2:-16}
PETICIONES=${3:-100}
command -v curl >/dev/null || { echo "Falta curl" >&2; exit 2; }

resultados=$(mktemp)
trap 'rm -f "$resultados"' EXIT
inicio=$(date +%s.%N)
export PUERTO PETICIONES
seq "$CLIENTES" | xargs -P "$CLIENTES" -I{} bash -c '
  for _ in $(seq "$PETICIONES"); do
    curl -s -o /dev/null -m 30 -w "%{http_code}\n" "http://127.0.0.1:$PUERTO/api/estado" || echo 000
  done' >"$resultados"
fin=$(date +%s.%N)
bien=$(grep -c '^200$' "$resultados" || true)
total=$(wc -l <"$resultados")
fallos=$((CLIENTES * PETICIONES - bien))
printf '%s peticiones en conexiones nuevas desde %s clientes: %s con 200, %s fallidas, %.1f s\n' \
  "$((CLIENTES * PETICIONES))" "$CLIENTES" "$bien" "$fallos" "$(awk -v a="$inicio" -v b="$fin" 'BEGIN { print b - a }')"
[ "$total" -eq $((CLIENTES * PETICIONES)) ] && [ "$fallos" -eq 0 ]

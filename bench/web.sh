#!/usr/bin/env bash
# Load run against the running engine with wrk: GET /api/estado and
# POST /api/clientes/listar over 64 keep-alive connections, on a database of
# 10000 customers. Prints wrk's report (requests per second and latency
# percentiles, the 99th among them).
#
#   bench/web.sh [engine binary] [seconds per run]
#
# Needs wrk and sqlite3 (Debian packages of the same names).
set -euo pipefail
cd "$(dirname "$0")/.."
BINARIO=${1:-build/orvela}
SEGUNDOS=${2:-10}
HILOS=${HILOS:-4}
CONEXIONES=64

for programa in wrk sqlite3 curl; do
  command -v "$programa" >/dev/null || { echo "Falta $programa" >&2; exit 2; }
done

DATOS=$(mktemp -d)
SALIDA="$DATOS/salida.txt"
PID=
terminar() {
  if [ -n "$PID" ]; then kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; fi
  rm -rf "$DATOS"
}
trap terminar EXIT

ORVELA_DATOS="$DATOS" ORVELA_PUERTO=0 ORVELA_SIN_NAVEGADOR=1 ORVELA_LANZADOR=1 "$BINARIO" >"$SALIDA" 2>&1 &
PID=$!
for _ in $(seq 100); do
  grep -q "escuchando" "$SALIDA" && break
  sleep 0.1
done
PUERTO=$(sed -n 's/.*escuchando en http:\/\/127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$SALIDA")
[ -n "$PUERTO" ] || { cat "$SALIDA" >&2; exit 1; }

# 10000 customers with valid mobiles, towns and a tag each.
sqlite3 "$DATOS/orvela.db" <<'SQL'
.timeout 30000
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)
INSERT INTO clientes(nombre, apellidos, movil, movil_original, movil_valido, poblacion, provincia, alta, modificado)
SELECT 'Cliente ' || i, 'Apellido ' || (i % 97), '346' || printf('%08d', i), '6' || printf('%08d', i), 1,
       'Pueblo ' || (i % 50), 'Provincia ' || (i % 10), datetime('now'), datetime('now') FROM n;
INSERT INTO etiquetas(nombre) VALUES('vip'), ('nuevo');
INSERT INTO cliente_etiquetas(cliente_id, etiqueta_id) SELECT id, 1 + id % 2 FROM clientes;
COMMIT;
SQL

LUA="$DATOS/listar.lua"
cat >"$LUA" <<'LUA'
wrk.method = "POST"
wrk.body = '{"busqueda": "", "orden": "nombre", "desde": 0, "cuantos": 50}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["X-Orvela"] = "1"
LUA

echo "== GET /api/estado ($CONEXIONES conexiones, ${SEGUNDOS}s)"
wrk -t"$HILOS" -c"$CONEXIONES" -d"${SEGUNDOS}s" --latency "http://127.0.0.1:$PUERTO/api/estado"
echo
echo "== POST /api/clientes/listar, 50 de 10000 clientes ($CONEXIONES conexiones, ${SEGUNDOS}s)"
wrk -t"$HILOS" -c"$CONEXIONES" -d"${SEGUNDOS}s" --latency -s "$LUA" "http://127.0.0.1:$PUERTO/api/clientes/listar"

curl -s -X POST -H "X-Orvela: 1" "http://127.0.0.1:$PUERTO/api/apagar" >/dev/null
wait "$PID" || true
PID=

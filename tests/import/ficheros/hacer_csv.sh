#!/usr/bin/env bash
# Makes the text files beside this script with real programs: LibreOffice
# Calc (headless) and the csv module of Python. Run by hand when the files
# must change; the tests only read the files it leaves here.
#   needs: soffice (libreoffice-calc-nogui), python3
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The customer sheet that every file holds, as LibreOffice reads it in.
cat > "$tmp/clientes.csv" <<'CSV'
Nombre,Apellidos,Móvil,Población,Notas
José,Núñez García,612345678,Logroño,"Cliente ""VIP""; desde 2020"
María Ángeles,Pérez,+34 699 111 222,A Coruña,"Dos
líneas"
Íñigo,Urquijo,699000111,Vitoria-Gasteiz,
Begoña,Muñoz,6.5,Cádiz,"€ 30, pagado"
CSV

# LibreOffice: CSV import (comma, double quote, UTF-8), then three exports:
# semicolon in UTF-8, comma in Windows-1252, tab in UTF-16 ("Unicode").
calc() {  # calc <separator code> <character set> <name>
    mkdir -p "$tmp/$3"
    HOME="$tmp" soffice --headless --infilter="CSV:44,34,76,1" \
        --convert-to "csv:Text - txt - csv (StarCalc):$1,34,$2,1" --outdir "$tmp/$3" "$tmp/clientes.csv" >/dev/null
    mv "$tmp/$3/clientes.csv" "$3"
}
calc 59 76 calc_punto_y_coma_utf8.csv
calc 44 1 calc_coma_cp1252.csv
calc 9 65535 calc_tab_utf16.txt

# Python: the excel dialect (comma, CRLF, minimal quoting) with a UTF-8
# byte-order mark, and semicolons with every field quoted in Windows-1252.
python3 - "$tmp/clientes.csv" <<'PY'
import csv, sys
with open(sys.argv[1], encoding="utf-8", newline="") as f:
    filas = list(csv.reader(f))
with open("python_excel_bom.csv", "w", encoding="utf-8-sig", newline="") as f:
    csv.writer(f).writerows(filas)
with open("python_todo_entre_comillas.csv", "w", encoding="cp1252", newline="") as f:
    csv.writer(f, delimiter=";", quoting=csv.QUOTE_ALL).writerows(filas)
PY

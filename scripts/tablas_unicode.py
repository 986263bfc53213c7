#!/usr/bin/env python3
"""Writes common/unicode.cpp, the engine's Unicode tables, from the Unicode
Character Database as Debian's unicode-data package installs it.

    python3 scripts/tablas_unicode.py [--datos DIR] [--salida FILE]

DIR defaults to /usr/share/unicode (UnicodeData.txt for the data, DerivedAge.txt
for the version), FILE to common/unicode.cpp of this repository. The output
depends only on the data: the same files give the same bytes.

Two lookups, each a three-stage table (a root indexed by the high bits of the
code point gives a middle block, whose entry for the middle bits gives a leaf
block, whose entry for the low bits is the value); equal blocks are stored
once, and the split of the bits is the one that gives the fewest bytes:
  - properties: the leaf value indexes a list of distinct records (general
    category, canonical combining class, lower-case and upper-case offsets);
  - decompositions: the leaf value is 0, or 1 + the position in a pool of code
    points where the full decomposition starts; the first code point of each
    sequence carries its length in the bits above 21. Equal sequences are
    stored once. Hangul syllables are decomposed in code, not stored.
"""

import argparse
import os
import re
import sys

MAX_CP = 0x110000
CATEGORIAS = ["Cn", "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd", "Nl", "No", "Pc", "Pd", "Ps",
              "Pe", "Pi", "Pf", "Po", "Sm", "Sc", "Sk", "So", "Zs", "Zl", "Zp", "Cc", "Cf", "Cs", "Co"]
HANGUL_PRIMERO, HANGUL_CUENTA = 0xAC00, 11172
# Must match MAX_DESCOMPOSICION in common/unicode.hpp.
MAX_DESCOMPOSICION = 18
BITS_LARGO = 21
# Upper-case mappings beyond UnicodeData.txt. SHARP S has no simple upper
# case there (its full one is "SS"); the engine upper-cases it to CAPITAL
# SHARP S, one letter for one, as utf8proc and musl do, and as the lower case
# of CAPITAL SHARP S is SHARP S.
MAYUSCULA_ANADIDA = {0x00DF: 0x1E9E}


def leer_datos(carpeta):
    """Per-code-point lists of UnicodeData.txt: category, combining class,
    decomposition mapping (one level, tag dropped), simple lower and upper case."""
    categoria = ["Cn"] * MAX_CP
    clase = [0] * MAX_CP
    mapeo = {}
    minuscula = list(range(MAX_CP))
    mayuscula = list(range(MAX_CP))
    primero = None
    with open(os.path.join(carpeta, "UnicodeData.txt"), encoding="utf-8") as f:
        for linea in f:
            campos = linea.rstrip("\n").split(";")
            if len(campos) != 15:
                sys.exit(f"UnicodeData.txt: línea inesperada: {linea!r}")
            cp = int(campos[0], 16)
            nombre = campos[1]
            if nombre.endswith(", First>"):
                primero = cp
                continue
            if nombre.endswith(", Last>"):
                if primero is None:
                    sys.exit(f"UnicodeData.txt: fin de rango sin principio en {cp:04X}")
                codigos = range(primero, cp + 1)
                primero = None
            else:
                codigos = (cp,)
            for c in codigos:
                categoria[c] = campos[2]
                clase[c] = int(campos[3])
                if campos[5]:
                    partes = campos[5].split()
                    if partes[0].startswith("<"):
                        partes = partes[1:]
                    mapeo[c] = [int(p, 16) for p in partes]
                if campos[12]:
                    mayuscula[c] = int(campos[12], 16)
                if campos[13]:
                    minuscula[c] = int(campos[13], 16)
    for c, m in MAYUSCULA_ANADIDA.items():
        if mayuscula[c] != c:
            sys.exit(f"UnicodeData.txt ya trae mayúscula para {c:04X}: revísese MAYUSCULA_ANADIDA")
        mayuscula[c] = m
    for c in range(HANGUL_PRIMERO, HANGUL_PRIMERO + HANGUL_CUENTA):
        if c in mapeo:
            sys.exit(f"UnicodeData.txt: la sílaba hangul {c:04X} trae descomposición")
    return categoria, clase, mapeo, minuscula, mayuscula


def leer_version(carpeta):
    with open(os.path.join(carpeta, "DerivedAge.txt"), encoding="utf-8") as f:
        m = re.match(r"# DerivedAge-(\d+\.\d+\.\d+)\.txt", f.readline())
    if not m:
        sys.exit("DerivedAge.txt: no se encuentra la versión")
    return m.group(1)


def descomposicion_completa(cp, mapeo):
    if cp not in mapeo:
        return [cp]
    r = []
    for c in mapeo[cp]:
        r.extend(descomposicion_completa(c, mapeo))
    return r


def ancho(n):
    """The C++ type and size in bytes of an unsigned integer holding 0..n."""
    if n < 1 << 8:
        return "std::uint8_t", 1
    if n < 1 << 16:
        return "std::uint16_t", 2
    return "std::uint32_t", 4


def bloques(valores, tam):
    """Splits `valores` into blocks of `tam`, storing equal blocks once: the
    list of distinct blocks and, per block, its index in that list."""
    distintos = {}
    indices = []
    for i in range(0, len(valores), tam):
        b = tuple(valores[i:i + tam])
        indices.append(distintos.setdefault(b, len(distintos)))
    return list(distintos), indices


def tres_niveles(valores, bytes_valor):
    """The three-stage table of `valores` with the fewest bytes."""
    mejor = None
    for bits_hoja in range(2, 10):
        hojas, indices_hoja = bloques(valores, 1 << bits_hoja)
        for bits_medio in range(2, 10):
            medios, raiz = bloques(indices_hoja, 1 << bits_medio)
            tipo_medio, b_medio = ancho(len(hojas) - 1)
            tipo_raiz, b_raiz = ancho(len(medios) - 1)
            total = (len(raiz) * b_raiz + len(medios) * (1 << bits_medio) * b_medio
                     + len(hojas) * (1 << bits_hoja) * bytes_valor)
            if mejor is None or total < mejor["bytes"]:
                mejor = {"bytes": total, "bits_hoja": bits_hoja, "bits_medio": bits_medio,
                         "raiz": raiz, "tipo_raiz": tipo_raiz,
                         "medio": [i for b in medios for i in b], "tipo_medio": tipo_medio,
                         "hoja": [v for b in hojas for v in b]}
    return mejor


def lista(valores, formato="{}", por_linea=16):
    textos = [formato.format(v) for v in valores]
    return "\n".join("    " + ", ".join(textos[i:i + por_linea]) + ","
                     for i in range(0, len(textos), por_linea))


def tabla_cpp(prefijo, t, tipo_hoja):
    return (f"constexpr unsigned {prefijo}_BITS_HOJA = {t['bits_hoja']};\n"
            f"constexpr unsigned {prefijo}_BITS_MEDIO = {t['bits_medio']};\n"
            f"constexpr {t['tipo_raiz']} {prefijo}_RAIZ[] = {{\n{lista(t['raiz'])}\n}};\n"
            f"constexpr {t['tipo_medio']} {prefijo}_MEDIO[] = {{\n{lista(t['medio'])}\n}};\n"
            f"constexpr {tipo_hoja} {prefijo}_HOJA[] = {{\n{lista(t['hoja'])}\n}};\n")


def generar(carpeta):
    version = leer_version(carpeta)
    categoria, clase, mapeo, minuscula, mayuscula = leer_datos(carpeta)

    # Properties: record 0 is the one of an unassigned code point, which
    # also answers for values beyond U+10FFFF.
    registros = {("Cn", 0, 0, 0): 0}
    indice_registro = []
    for c in range(MAX_CP):
        r = (categoria[c], clase[c], minuscula[c] - c, mayuscula[c] - c)
        indice_registro.append(registros.setdefault(r, len(registros)))
    tipo_registro, b_registro = ancho(len(registros) - 1)
    props = tres_niveles(indice_registro, b_registro)

    # Decompositions.
    pool = []
    inicio_de = {}
    valor_desc = [0] * MAX_CP
    largo_max = 0
    for c in sorted(mapeo):
        seq = tuple(descomposicion_completa(c, mapeo))
        largo_max = max(largo_max, len(seq))
        if seq not in inicio_de:
            inicio_de[seq] = len(pool)
            pool.append(seq[0] | len(seq) << BITS_LARGO)
            pool.extend(seq[1:])
        valor_desc[c] = inicio_de[seq] + 1
    if largo_max > MAX_DESCOMPOSICION:
        sys.exit(f"Una descomposición tiene {largo_max} caracteres: súbase MAX_DESCOMPOSICION "
                 "en common/unicode.hpp y en este script.")
    tipo_desc, b_desc = ancho(len(pool))
    desc = tres_niveles(valor_desc, b_desc)

    b_registros = len(registros) * 12
    b_pool = len(pool) * 4
    total = props["bytes"] + b_registros + desc["bytes"] + b_pool
    lista_registros = sorted(registros.items(), key=lambda kv: kv[1])
    texto_registros = "\n".join(
        f"    {{Categoria::{cat}, {ccc}, {lo}, {up}}},"
        for (cat, ccc, lo, up), _ in lista_registros)

    return f"""\
// Generated by scripts/tablas_unicode.py from UnicodeData.txt of the Unicode
// Character Database {version}; do not edit. To regenerate, with Debian's
// unicode-data installed:   python3 scripts/tablas_unicode.py
//
// Sizes: properties {props['bytes']} bytes of stages and {b_registros} of records
// ({len(registros)} distinct); decompositions {desc['bytes']} bytes of stages and
// {b_pool} of pool ({len(pool)} code points); {total} bytes in all.
#include "common/unicode.hpp"

#include <cstdint>

namespace unicode {{

namespace {{

// Three-stage lookup: the root entry of the high bits of `cp` picks a middle
// block, its entry for the middle bits a leaf block, and the leaf entry for
// the low bits is the value. `cp` must be below 0x110000.
template <unsigned BitsHoja, unsigned BitsMedio, typename Raiz, typename Medio, typename Hoja>
constexpr Hoja buscar(const Raiz* raiz, const Medio* medio, const Hoja* hoja, char32_t cp) {{
    const unsigned m = raiz[cp >> (BitsHoja + BitsMedio)];
    const unsigned h = medio[(m << BitsMedio) | ((cp >> BitsHoja) & ((1u << BitsMedio) - 1))];
    return hoja[(h << BitsHoja) | (cp & ((1u << BitsHoja) - 1))];
}}

constexpr char32_t LIMITE = 0x110000;

// ---- Properties ----

struct Registro {{
    Categoria categoria;
    std::uint8_t clase;
    std::int32_t a_minuscula;  // lower case minus the code point
    std::int32_t a_mayuscula;  // upper case minus the code point
}};

constexpr Registro REGISTROS[] = {{
{texto_registros}
}};

{tabla_cpp("PROP", props, tipo_registro)}
const Registro& registro(char32_t cp) {{
    if (cp >= LIMITE) return REGISTROS[0];
    return REGISTROS[buscar<PROP_BITS_HOJA, PROP_BITS_MEDIO>(PROP_RAIZ, PROP_MEDIO, PROP_HOJA, cp)];
}}

// ---- Decompositions ----

constexpr unsigned BITS_LARGO = {BITS_LARGO};
constexpr char32_t MASCARA_CP = (char32_t{{1}} << BITS_LARGO) - 1;

constexpr char32_t POOL[] = {{
{lista(pool, "0x{:X}", 12)}
}};

{tabla_cpp("DESC", desc, tipo_desc)}
// Hangul syllables: leading consonant, vowel and optional trailing consonant.
constexpr char32_t HANGUL_S = 0xAC00, HANGUL_L = 0x1100, HANGUL_V = 0x1161, HANGUL_T = 0x11A7;
constexpr char32_t HANGUL_CUENTA_V = 21, HANGUL_CUENTA_T = 28;
constexpr char32_t HANGUL_CUENTA = {HANGUL_CUENTA};

}}  // namespace

const char* version() {{ return "{version}"; }}

Categoria categoria(char32_t cp) {{ return registro(cp).categoria; }}

std::uint8_t clase_combinacion(char32_t cp) {{ return registro(cp).clase; }}

char32_t minuscula(char32_t cp) {{
    return static_cast<char32_t>(static_cast<std::int32_t>(cp) + registro(cp).a_minuscula);
}}

char32_t mayuscula(char32_t cp) {{
    return static_cast<char32_t>(static_cast<std::int32_t>(cp) + registro(cp).a_mayuscula);
}}

std::size_t descomponer(char32_t cp, char32_t (&destino)[MAX_DESCOMPOSICION]) {{
    if (cp - HANGUL_S < HANGUL_CUENTA) {{
        const char32_t s = cp - HANGUL_S;
        destino[0] = HANGUL_L + s / (HANGUL_CUENTA_V * HANGUL_CUENTA_T);
        destino[1] = HANGUL_V + (s % (HANGUL_CUENTA_V * HANGUL_CUENTA_T)) / HANGUL_CUENTA_T;
        if (s % HANGUL_CUENTA_T == 0) return 2;
        destino[2] = HANGUL_T + s % HANGUL_CUENTA_T;
        return 3;
    }}
    const unsigned v = cp < LIMITE ? buscar<DESC_BITS_HOJA, DESC_BITS_MEDIO>(DESC_RAIZ, DESC_MEDIO, DESC_HOJA, cp) : 0u;
    if (v == 0) {{
        destino[0] = cp;
        return 1;
    }}
    const char32_t* const p = POOL + (v - 1);
    const std::size_t largo = p[0] >> BITS_LARGO;
    destino[0] = p[0] & MASCARA_CP;
    for (std::size_t i = 1; i < largo; ++i) destino[i] = p[i];
    return largo;
}}

}}  // namespace unicode
"""


def main():
    raiz = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    p = argparse.ArgumentParser(description="Genera common/unicode.cpp a partir de la base de datos de Unicode.")
    p.add_argument("--datos", default="/usr/share/unicode", help="carpeta de UnicodeData.txt")
    p.add_argument("--salida", default=os.path.join(raiz, "common", "unicode.cpp"), help="fichero que se escribe")
    args = p.parse_args()
    texto = generar(args.datos)
    temporal = args.salida + ".tmp"
    with open(temporal, "w", encoding="utf-8", newline="\n") as f:
        f.write(texto)
    os.replace(temporal, args.salida)


if __name__ == "__main__":
    main()

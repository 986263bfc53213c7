// Cell values and row records: the text of a cell, a birth date, a consent
// answer, and what one data row says about one customer under a mapping.
#include <cmath>
#include <cstdio>
#include <limits>

#include "common/texto.hpp"
#include "import/registro.hpp"
#include "import/mapeo.hpp"

namespace importar {

namespace {

// Writes a date as "YYYY-MM-DD", so that 7 March 1985 gives "1985-03-07". It does not check that
// the date exists; `_fecha` does that for dates it reads from text.
std::string forma_fecha(const lector::Fecha& f) {
    // These bounds make each quotient below a single digit, which is what lets '0' + n yield the
    // right character. Anything outside them, a negative part included, takes the print further
    // down.
    if (f.anio >= 0 && f.anio <= 9999 && f.mes >= 0 && f.mes <= 99 && f.dia >= 0 && f.dia <= 99) {
        // The common case without the cost of a formatted print.
        std::string r(10, '-');
        r[0] = static_cast<char>('0' + f.anio / 1000);
        r[1] = static_cast<char>('0' + f.anio / 100 % 10);
        r[2] = static_cast<char>('0' + f.anio / 10 % 10);
        r[3] = static_cast<char>('0' + f.anio % 10);
        r[5] = static_cast<char>('0' + f.mes / 10);
        r[6] = static_cast<char>('0' + f.mes % 10);
        r[8] = static_cast<char>('0' + f.dia / 10);
        r[9] = static_cast<char>('0' + f.dia % 10);
        return r;
    }
    // Three ints of at most 11 characters, two hyphens and the terminator need 36 bytes, so 40
    // hold any values.
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", f.anio, f.mes, f.dia);
    return buf;
}

// The decimal digits of a whole real number of any size, exactly.
std::string entero_exacto(double x) {
    // Below 2^63 the cast is exact, as the caller passes only finite whole numbers. From 2^63 on
    // the cast would be undefined, so the digits are worked out by hand.
    if (std::fabs(x) < 9223372036854775808.0) {
        const auto n = static_cast<std::int64_t>(x);
        return std::to_string(n);  // minus zero gives "0"
    }
    int exp = 0;
    const double f = std::frexp(std::fabs(x), &exp);  // |x| = f * 2^exp, f in [0.5, 1)
    // A double carries 53 significant bits, so scaling the fraction by 2^53 gives a whole number
    // and loses nothing. For 2^63, f is 0.5 and exp 64, hence m = 2^52 and doblar = 11.
    auto m = static_cast<std::uint64_t>(std::ldexp(f, 53));
    int doblar = exp - 53;  // |x| = m * 2^doblar, doblar > 0 here
    // Little-endian limbs of nine decimal digits.
    std::vector<std::uint32_t> limbs;
    while (m > 0) {
        limbs.push_back(static_cast<std::uint32_t>(m % 1000000000u));
        m /= 1000000000u;
    }
    // Multiplies the limbs by 2^doblar in steps of at most 29 bits: a limb is below 2^30, so the
    // shifted limb plus carry stays well inside 64 bits. For 2^63 the limbs 627370496 and 4503599,
    // shifted by 11, become 854775808 and 223372036 with 9 carried into a new limb, which reads
    // 9223372036854775808.
    while (doblar > 0) {
        const int paso = doblar > 29 ? 29 : doblar;
        doblar -= paso;
        std::uint64_t acarreo = 0;
        for (auto& l : limbs) {
            const std::uint64_t v = (static_cast<std::uint64_t>(l) << paso) + acarreo;
            l = static_cast<std::uint32_t>(v % 1000000000u);
            acarreo = v / 1000000000u;
        }
        while (acarreo > 0) {
            limbs.push_back(static_cast<std::uint32_t>(acarreo % 1000000000u));
            acarreo /= 1000000000u;
        }
    }
    std::string r = x < 0 ? "-" : "";
    // The top limb goes out unpadded and the lower ones with nine digits; without the padding,
    // zeros inside the number would vanish. There is a top limb because m is at least 2^52 here.
    r += std::to_string(limbs.back());
    for (std::size_t i = limbs.size() - 1; i-- > 0;) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%09u", static_cast<unsigned>(limbs[i]));
        r += buf;
    }
    return r;
}

bool bisiesto(int a) { return (a % 4 == 0 && a % 100 != 0) || a % 400 == 0; }

// Whether the day exists in the calendar: 29 February passes for 2000 and 2024 but not for 1900 or
// 2023. The month is checked before it indexes DIAS.
bool fecha_real(int a, int m, int d) {
    static constexpr int DIAS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (a < 1 || m < 1 || m > 12 || d < 1) return false;
    const int tope = DIAS[m - 1] + (m == 2 && bisiesto(a) ? 1 : 0);
    return d <= tope;
}

// Three runs of decimal digits joined by single characters, covering the
// whole text: the runs' values and lengths and the two separators.
struct Partes {
    int valor[3] = {0, 0, 0};
    int largo[3] = {0, 0, 0};
    char32_t sep[2] = {0, 0};
};

// Splits only by shape; which run is the day, month or year, and which separators are allowed, is
// left to `_fecha`. "7/3/1985" gives values 7, 3, 1985 and lengths 1, 1, 4.
std::optional<Partes> partir_fecha(std::string_view t) {
    Partes p;
    std::size_t pos = 0;
    for (int k = 0; k < 3; ++k) {
        int n = 0;
        int v = 0;
        while (pos < t.size()) {
            // Decoding moves a copy of the position, so a character that is not a digit stays
            // unread and can serve as the separator.
            std::size_t sig = pos;
            const int d = texto::valor_digito(texto::siguiente(t, sig));
            if (d < 0) break;
            // Only the first four digits are added up, which keeps v from overflowing on a long
            // run; n still counts them all, so the run is refused below.
            if (n < 4) v = v * 10 + d;
            ++n;
            pos = sig;
        }
        if (n == 0 || n > 4) return std::nullopt;
        p.valor[k] = v;
        p.largo[k] = n;
        if (k < 2) {
            if (pos >= t.size()) return std::nullopt;
            p.sep[k] = texto::siguiente(t, pos);
        }
    }
    // Text after the third run refuses the whole, so "12/03/1985 10:00" is no date.
    if (pos != t.size()) return std::nullopt;
    return p;
}

bool corto(int n) { return n == 1 || n == 2; }
bool barra_o_punto(char32_t c) { return c == U'/' || c == U'.'; }

// Appends every tag of a cell, split at "," ";" and "|".
void anadir_etiquetas(const std::string& t, std::vector<std::string>& destino) {
    // The pieces are trimmed and the empty ones dropped: "vip; ,oro" adds "vip" and "oro". Tags
    // are appended without looking for duplicates, so several tag columns add up in one list.
    std::size_t i = 0;
    while (i <= t.size()) {
        std::size_t fin = t.find_first_of(",;|", i);
        if (fin == std::string::npos) fin = t.size();
        std::string pieza = texto::recortar_amplio(std::string_view(t).substr(i, fin - i));
        if (!pieza.empty()) destino.push_back(std::move(pieza));
        i = fin + 1;
    }
}

// Sets a free field. A name already present keeps its place in the list and takes the new value,
// so names stay unique and the later column wins.
void poner_extra(Registro& r, const std::string& nombre, std::string valor) {
    for (auto& [k, v] : r.extra) {
        if (k == nombre) {
            v = std::move(valor);
            return;
        }
    }
    r.extra.emplace_back(nombre, std::move(valor));
}

// Position of a column in COLUMNAS, or COLUMNAS.size() when it is not there; callers must test for
// that value before using it as an index.
constexpr std::size_t indice(std::string_view columna) {
    for (std::size_t i = 0; i < COLUMNAS.size(); ++i) {
        if (COLUMNAS[i] == columna) return i;
    }
    return COLUMNAS.size();
}

// An empty text leaves the field as it was, so an empty cell does not erase what an earlier column
// mapped to the same field has set.
void poner_campo(Registro& r, std::size_t i, std::string t) {
    if (!t.empty()) r.campos[i] = std::move(t);
}

}  // namespace

std::string _texto(const CeldaVista& v) {
    if (const auto* s = std::get_if<std::string_view>(&v)) return texto::recortar_amplio(*s);
    if (const auto* n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
    if (const auto* x = std::get_if<double>(&v)) {
        // A whole real is written without a decimal part, so 3.0 reads "3". Infinity equals its
        // own truncation, so it must be kept out of `entero_exacto` by the first test.
        if (std::isfinite(*x) && std::trunc(*x) == *x) return entero_exacto(*x);
        return valores::real_a_texto(*x);
    }
    if (const auto* f = std::get_if<lector::Fecha>(&v)) return forma_fecha(*f);
    if (const auto* e = std::get_if<lector::EnteroGrandeVista>(&v)) return std::string(e->digitos);
    return {};
}

// A date cell is formatted as it stands, while any other cell goes through its text and must be a
// real calendar date. None means that no date could be read.
std::optional<std::string> _fecha(const CeldaVista& v) {
    if (const auto* f = std::get_if<lector::Fecha>(&v)) return forma_fecha(*f);
    const std::string t = _texto(v);
    const auto p = partir_fecha(t);
    if (!p) return std::nullopt;
    int a = 0, m = 0, d = 0;
    // With slashes or dots, mixed or not, the day comes first: "3/4/1985" is 3 April. With
    // hyphens, the four-digit run tells year first from day first. A two-digit year fits none of
    // the shapes.
    if (corto(p->largo[0]) && barra_o_punto(p->sep[0]) && corto(p->largo[1]) && barra_o_punto(p->sep[1]) &&
        p->largo[2] == 4) {
        d = p->valor[0], m = p->valor[1], a = p->valor[2];
    } else if (p->largo[0] == 4 && p->sep[0] == U'-' && corto(p->largo[1]) && p->sep[1] == U'-' &&
               corto(p->largo[2])) {
        a = p->valor[0], m = p->valor[1], d = p->valor[2];
    } else if (corto(p->largo[0]) && p->sep[0] == U'-' && corto(p->largo[1]) && p->sep[1] == U'-' &&
               p->largo[2] == 4) {
        d = p->valor[0], m = p->valor[1], a = p->valor[2];
    } else {
        return std::nullopt;
    }
    if (!fecha_real(a, m, d)) return std::nullopt;
    return forma_fecha(lector::Fecha{a, m, d});
}

// None stands for an empty or unrecognised answer, distinct from "no". The text is folded first,
// since SI and NO are compared in folded form.
std::optional<std::string> _consentimiento(const CeldaVista& v) {
    const std::string t = _normalizar(_texto(v));
    if (SI.count(t) != 0) return std::string("si");
    if (NO.count(t) != 0) return std::string("no");
    return std::nullopt;
}

std::string _texto(const Celda& v) { return _texto(lector::vista(v)); }
std::optional<std::string> _fecha(const Celda& v) { return _fecha(lector::vista(v)); }
std::optional<std::string> _consentimiento(const Celda& v) { return _consentimiento(lector::vista(v)); }

// Returns a reference to avoid a copy; an unknown column gets a shared empty value that lives as
// long as the program.
const std::optional<std::string>& Registro::campo(std::string_view columna) const {
    static const std::optional<std::string> ninguno;
    const std::size_t i = indice(columna);
    return i < campos.size() ? campos[i] : ninguno;
}

// Resolves the keys once, so that rows need no text comparison. `moviles` and `consentimientos`
// hold running counts with one entry more than there are columns: entry i counts such columns
// before column i. For movil, nombre, consentimiento they are 0,1,1,1 and 0,0,0,1, and a range
// holds one exactly when the counts at its two ends differ.
Destinos _destinos(const std::vector<std::string>& mapeo) {
    Destinos r;
    r.lista.reserve(mapeo.size());
    r.moviles.reserve(mapeo.size() + 1);
    r.consentimientos.reserve(mapeo.size() + 1);
    r.moviles.push_back(0);
    r.consentimientos.push_back(0);
    for (const std::string& clave : mapeo) {
        Destino d;
        using T = Destino::Tipo;
        if (clave == "ignorar" || clave == "libre") {
            d.tipo = T::Nada;
        } else if (clave == "movil") {
            d.tipo = T::Movil;
        } else if (clave == "nombre_completo") {
            d.tipo = T::NombreCompleto;
        } else if (clave == "fecha_nacimiento") {
            d.tipo = T::Fecha;
        } else if (clave == "etiquetas") {
            d.tipo = T::Etiquetas;
        } else if (clave == "consentimiento") {
            d.tipo = T::Consentimiento;
        } else if (clave.starts_with("libre:")) {
            d.tipo = T::Libre;
            d.libre = texto::recortar_amplio(std::string_view(clave).substr(6));
        } else if (clave == "cp") {
            // Keys with a treatment of their own are tested before the general lookup in COLUMNAS,
            // which would map them as plain text fields.
            d.tipo = T::Cp;
        } else if (const std::size_t k = indice(clave); k < COLUMNAS.size()) {
            d.tipo = T::Campo;
            d.campo = k;
        }
        r.moviles.push_back(r.moviles.back() + (d.tipo == Destino::Tipo::Movil ? 1 : 0));
        r.consentimientos.push_back(r.consentimientos.back() + (d.tipo == Destino::Tipo::Consentimiento ? 1 : 0));
        r.lista.push_back(std::move(d));
    }
    return r;
}

namespace {

constexpr std::size_t NOMBRE = indice("nombre");
constexpr std::size_t APELLIDOS = indice("apellidos");
constexpr std::size_t FECHA = indice("fecha_nacimiento");
constexpr std::size_t CP = indice("cp");

// The caller may reuse one record for many rows, so everything `poner` can write must be reset
// here, or a value would leak into the next customer.
void vaciar(Registro& r) {
    for (auto& c : r.campos) c.reset();
    r.extra.clear();
    r.etiquetas.clear();
    r.consentimiento.reset();
    r.movil_crudo.reset();
}

// The cell `valor` of a column mapped to `d`.
void poner(Registro& r, const Destino& d, const CeldaVista& valor) {
    switch (d.tipo) {
        case Destino::Tipo::Nada:
            break;
        case Destino::Tipo::Movil:
            // The mobile is kept as the raw cell, not as text, and even when empty; with several
            // mobile columns the last one stands.
            r.movil_crudo = lector::copia(valor);
            break;
        case Destino::Tipo::NombreCompleto: {
            const std::string t = _texto(valor);
            if (t.empty()) break;
            // Split once at the first run of white space.
            std::size_t pos = 0, corte = t.size(), resto = t.size();
            while (pos < t.size()) {
                std::size_t sig = pos;
                if (texto::es_espacio_amplio(texto::siguiente(t, sig))) {
                    corte = pos;
                    resto = sig;
                    while (resto < t.size()) {
                        std::size_t s2 = resto;
                        if (!texto::es_espacio_amplio(texto::siguiente(t, s2))) break;
                        resto = s2;
                    }
                    break;
                }
                pos = sig;
            }
            // "Ana  García López" gives "Ana" and "García López". A single word sets only the
            // first name and leaves any surname from another column alone.
            r.campos[NOMBRE] = t.substr(0, corte);
            if (resto < t.size()) r.campos[APELLIDOS] = t.substr(resto);
            break;
        }
        case Destino::Tipo::Fecha:
            if (auto f = _fecha(valor)) r.campos[FECHA] = std::move(*f);
            break;
        case Destino::Tipo::Etiquetas:
            anadir_etiquetas(_texto(valor), r.etiquetas);
            break;
        case Destino::Tipo::Consentimiento:
            // Unlike the other fields, this one is overwritten even by none, so an empty or
            // unclear answer in a later consent column cancels an earlier one.
            r.consentimiento = _consentimiento(valor);
            break;
        case Destino::Tipo::Libre: {
            std::string t = _texto(valor);
            if (!t.empty()) poner_extra(r, d.libre, std::move(t));
            break;
        }
        case Destino::Tipo::Cp: {
            std::string t = _texto(valor);
            std::size_t digitos = 0, pos = 0;
            bool solo = true;
            while (pos < t.size()) {
                if (!texto::es_digito(texto::siguiente(t, pos))) solo = false;
                ++digitos;
            }
            // A numeric cell cannot hold a leading zero, so four digits get it back: 8001 becomes
            // "08001". Other lengths and texts with other characters pass unchanged.
            if (solo && digitos == 4) t = "0" + t;
            poner_campo(r, CP, std::move(t));
            break;
        }
        case Destino::Tipo::Campo:
            poner_campo(r, d.campo, _texto(valor));
            break;
    }
}

// The record of a row of `largo` cells whose runs `recorrer` gives (as
// FilaTabla::tramos does). A run of empty cells counts only where its
// columns feed the mobile or the consent, whose empty cell is a value.
template <class Recorrer>
void registro_de(Recorrer&& recorrer, std::size_t largo, const Destinos& destinos, std::size_t ancho, Registro& r) {
    vaciar(r);
    // Columns from n on are ignored. With five mapped columns, `ancho` 4 and a row of two cells, n
    // is 4, and columns 2 and 3 count as empty cells.
    const std::size_t n = std::min(destinos.lista.size(), std::max(ancho, largo));
    // Has the effect of empty cells in columns `desde` up to but not including `hasta`, in
    // constant time. The mobile becomes an empty text rather than none, which tells an empty
    // mobile cell from a record no mobile column has reached.
    const auto huecos = [&](std::size_t desde, std::size_t hasta) {
        if (destinos.moviles[hasta] != destinos.moviles[desde]) r.movil_crudo = std::string();
        if (destinos.consentimientos[hasta] != destinos.consentimientos[desde]) r.consentimiento.reset();
    };
    recorrer([&](std::size_t col, std::size_t cuantas, const CeldaVista& valor) {
        if (col >= n) return;
        if (cuantas == 1) {
            poner(r, destinos.lista[col], valor);
        } else {
            // A run may reach past the last column that counts, and the running counts must not be
            // read beyond it.
            huecos(col, std::min(n, col + cuantas));
        }
    });
    // A row shorter than n lacks its trailing cells; they are treated as empty, as if they had
    // been written.
    if (largo < n) huecos(largo, n);
}

}  // namespace

// Fills `r` in place from a table row, with destinations resolved beforehand, so both can be
// reused from row to row.
void _registro(const lector::FilaTabla& fila, const Destinos& destinos, std::size_t ancho, Registro& r) {
    registro_de([&](const auto& f) { fila.tramos(f); }, fila.size(), destinos, ancho, r);
}

// Resolves the mapping on each call and passes every cell as a run of one, so empty cells go
// through `poner` instead of `huecos`.
Registro _registro(const std::vector<Celda>& fila, const std::vector<std::string>& mapeo, std::size_t ancho) {
    Registro r;
    registro_de(
        [&](const auto& f) {
            for (std::size_t i = 0; i < fila.size(); ++i) f(i, 1, lector::vista(fila[i]));
        },
        fila.size(), _destinos(mapeo), ancho, r);
    return r;
}

// Keeps numbers as numbers and text untrimmed, unlike `_texto`; dates become "YYYY-MM-DD" texts
// and an empty cell an empty text.
Json celda_json(const CeldaVista& v) {
    if (const auto* s = std::get_if<std::string_view>(&v)) return Json(*s);
    if (const auto* n = std::get_if<std::int64_t>(&v)) return Json(*n);
    if (const auto* x = std::get_if<double>(&v)) return Json(*x);
    if (const auto* f = std::get_if<lector::Fecha>(&v)) return Json(forma_fecha(*f));
    if (const auto* e = std::get_if<lector::EnteroGrandeVista>(&v)) return valores::entero_grande(e->digitos);
    return Json("");
}

Json celda_json(const Celda& v) { return celda_json(lector::vista(v)); }

}  // namespace importar

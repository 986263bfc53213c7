/*
 * Decides from a file's first bytes and its name how it is to be read, and turns the rows pushed
 * by a source into a table. `_tabla` hands the source a receiver that passes each row to one
 * `Formador`, which takes headers from the first non-blank row and stores later ones in the arena.
 * The final width is known only once the source has finished, so the headers are padded and named
 * at the end. Errors leave as exceptions, and the half-built table is dropped with the `Formador`.
 */
#include "import/tabla.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "common/texto.hpp"
#include "common/valores.hpp"
#include "import/fichero.hpp"

namespace lector {

namespace {

const char* const NO_RECONOCIDO = "Formato no reconocido. Usa un fichero de Excel (.xlsx) o CSV.";

// The extension of the file-name part of `ruta` (after the last slash or
// backslash), from its last dot, in ASCII lower case; empty when the name has
// no dot other than leading ones.
std::string extension(const std::string& ruta) {
    const std::size_t barra = ruta.find_last_of("/\\");
    const std::size_t inicio = barra == std::string::npos ? 0 : barra + 1;
    // The last dot is sought in the whole path, so in "a.b/datos" it lies before `inicio` and
    // counts as no extension. For ".csv" the first non-dot character comes after the dot, which
    // also gives an empty result.
    const std::size_t punto = ruta.rfind('.');
    if (punto == std::string::npos || punto < inicio) return {};
    const std::size_t letra = ruta.find_first_not_of('.', inicio);
    if (letra == std::string::npos || letra > punto) return {};
    return texto::minusculas_ascii(std::string_view(ruta).substr(punto));
}

std::string texto_de_fecha(const Fecha& f) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", f.anio, f.mes, f.dia);
    return buf;
}

// The text form of a header cell, stripped of white space.
std::string cabecera(const CeldaVista& c) {
    struct Visita {
        std::string operator()(std::monostate) const { return {}; }
        std::string operator()(std::string_view s) const { return texto::recortar_amplio(s); }
        std::string operator()(std::int64_t n) const { return std::to_string(n); }
        std::string operator()(double x) const { return valores::real_a_texto(x); }
        std::string operator()(const Fecha& f) const { return texto_de_fecha(f); }
        std::string operator()(const EnteroGrandeVista& e) const { return std::string(e.digitos); }
    };
    return std::visit(Visita{}, c);
}

bool en_blanco(std::string_view s) {
    for (std::size_t pos = 0; pos < s.size();) {
        const auto b = static_cast<unsigned char>(s[pos]);
        // A visible ASCII byte settles the answer without decoding; any other byte goes through
        // `texto::siguiente`, which also advances `pos`.
        if (b > 0x20 && b < 0x80) return false;
        if (!texto::es_espacio_amplio(texto::siguiente(s, pos))) return false;
    }
    return true;
}

class Formador {
public:
    Formador(std::optional<std::int64_t> max_filas, Presupuesto& presupuesto)
        : max_filas_(max_filas), presupuesto_(presupuesto) {}

    void anadir(const Fila& fila) {
        if (_vacia(fila)) return;
        if (!con_cabecera_) {
            con_cabecera_ = true;
            tabla_.cabeceras.reserve(fila.size());
            for (const CeldaVista& c : fila) tabla_.cabeceras.push_back(cabecera(c));
            ancho_ = fila.size();
            return;
        }
        // Counted before the limit is checked, so rows that are not kept still add to `total`;
        // they do not widen the table.
        ++tabla_.total;
        if (max_filas_ && static_cast<std::int64_t>(tabla_.filas.size()) >= *max_filas_) return;
        // Absent cells at the end of a row are not stored: they read as empty texts.
        const std::vector<CeldaEn>& celdas = fila.celdas();
        std::size_t ultima = celdas.size();
        while (ultima > 0 && std::holds_alternative<std::monostate>(celdas[ultima - 1].valor)) --ultima;
        // With held cells in columns 0 and 3 and an absent one in column 5, `ultima` is 2 and
        // `largo` is 4.
        const std::size_t largo = ultima > 0 ? celdas[ultima - 1].col + 1 : 0;
        tabla_.filas.anadir(std::span<const CeldaEn>(celdas.data(), ultima), largo, &presupuesto_);
        // The width follows `fila.size()`, not `largo`, so trailing cells dropped from storage can
        // still add columns.
        ancho_ = std::max(ancho_, fila.size());
    }

    Tabla terminar() {
        if (!con_cabecera_) throw ErrorLectura("El fichero está vacío.");
        // Only the headers are made as wide as the table; rows keep their own
        // length and the missing cells at their end read as empty texts.
        tabla_.cabeceras.resize(ancho_);
        for (std::size_t i = 0; i < ancho_; ++i) {
            // Numbered from 1 by position: a blank third header becomes "Columna 3".
            if (tabla_.cabeceras[i].empty()) tabla_.cabeceras[i] = "Columna " + std::to_string(i + 1);
        }
        // Moves the member out, so this can be called only once, after the last row.
        return std::move(tabla_);
    }

private:
    std::optional<std::int64_t> max_filas_;
    Presupuesto& presupuesto_;
    Tabla tabla_;
    bool con_cabecera_ = false;
    std::size_t ancho_ = 0;
};

}  // namespace

TipoFichero _tipo(const std::string& ruta) {
    std::string inicio;
    try {
        inicio = _leer_inicio(ruta, 8);
    } catch (const ErrorFichero& e) {
        if (e.no_existe()) throw ErrorLectura("No se encuentra el fichero.");
        throw ErrorLectura(std::string("No se puede abrir el fichero: ") + e.what() + ".");
    }
    // Equality needs all 8 bytes of the signature, which is why 8 are read.
    if (inicio == OLE) {
        throw ErrorLectura(
            "Este fichero es un Excel antiguo (.xls) o está protegido con contraseña. Ábrelo en Excel y guárdalo "
            "como .xlsx sin contraseña.");
    }
    // Tested before the extension, so a file starting with "PK" is taken as a workbook even when
    // named .csv.
    if (inicio.starts_with("PK")) return TipoFichero::xlsx;
    const std::string ext = extension(ruta);
    // A text extension accepts the file before the NUL and PDF checks below, which therefore apply
    // only to other names.
    if (ext == ".csv" || ext == ".txt" || ext == ".tsv" || inicio.empty()) return TipoFichero::csv;
    if (inicio.find('\0') != std::string::npos || inicio.starts_with("%PDF")) throw ErrorLectura(NO_RECONOCIDO);
    return TipoFichero::csv;
}

bool _vacia(const Fila& fila) {
    for (const CeldaEn& c : fila.celdas()) {
        if (std::holds_alternative<std::monostate>(c.valor)) continue;
        const auto* s = std::get_if<std::string_view>(&c.valor);
        // A number or a date is never blank, whatever its value: a lone 0 keeps the row.
        if (s == nullptr || !en_blanco(*s)) return false;
    }
    return true;
}

Tabla _tabla(const Emisor& emisor, std::optional<std::int64_t> max_filas, std::size_t limite_memoria) {
    Presupuesto presupuesto(limite_memoria);
    return _tabla(emisor, max_filas, presupuesto);
}

Tabla _tabla(const Emisor& emisor, std::optional<std::int64_t> max_filas, Presupuesto& presupuesto) {
    Formador formador(max_filas, presupuesto);
    emisor([&](const Fila& fila) { formador.anadir(fila); });
    return formador.terminar();
}

}  // namespace lector

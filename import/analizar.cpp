// The import analysis: what an import of a table would do, counted from its
// mobile column and the database, without writing; and the two reads of
// the database that it shares with the application.
#include "customers/moviles.hpp"
#include "import/analizar.hpp"
#include "import/registro.hpp"
#include "storage/db.hpp"

namespace importar {

namespace {

// Caps each example list, not the counters: an eleventh invalid row is still counted but not
// listed.
constexpr std::size_t EJEMPLOS = 10;

}  // namespace

namespace {

// The number written by `s`, when it is ASCII digits without a leading zero
// and fits comfortably in 64 bits.
std::optional<std::int64_t> numero(std::string_view s) {
    // Eighteen digits stay below 10^18, under the signed 64-bit maximum of about 9.2 x 10^18, so
    // the loop cannot overflow. Refusing a leading zero keeps "0612" and "612" apart, which as
    // numbers would share one key.
    if (s.empty() || s.size() > 18 || s[0] == '0') return std::nullopt;
    std::int64_t n = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

// A row of SQL_EXISTENTES: the id, then the mobile.
void poner_fila(Moviles& r, const db::FilaSql& f) {
    if (f.tipo(1) == db::TipoValor::Texto && f.tipo(0) == db::TipoValor::Entero) r.poner(f.texto(1), f.entero(0));
}

// No ORDER BY: when two customers hold the same mobile, the row read last keeps it, because poner
// replaces the id.
const char* const SQL_EXISTENTES = "SELECT id, movil FROM clientes WHERE movil_valido=1";

}  // namespace

std::optional<std::int64_t> Moviles::buscar(std::string_view movil) const {
    // Must pick the map by the same test as poner. A numeric key is never filed among the texts,
    // so a miss here ends the search.
    if (const auto n = numero(movil)) {
        const auto it = numeros_.find(*n);
        if (it != numeros_.end()) return it->second;
        return std::nullopt;
    }
    const auto it = textos_.find(std::string(movil));
    if (it != textos_.end()) return it->second;
    return std::nullopt;
}

void Moviles::poner(std::string_view movil, std::int64_t id) {
    if (const auto n = numero(movil)) numeros_[*n] = id;
    else textos_[std::string(movil)] = id;
}

Moviles _existentes(db::Conexion& c) {
    Moviles r;
    c.recorrer(SQL_EXISTENTES, {}, [&](const db::FilaSql& f) { poner_fila(r, f); });
    return r;
}

Moviles _existentes() {
    Moviles r;
    db::recorrer(SQL_EXISTENTES, {}, [&](const db::FilaSql& f) { poner_fila(r, f); });
    return r;
}

std::unordered_set<std::string> _excluidos() {
    std::unordered_set<std::string> r;
    for (const Json& f : db::filas("SELECT movil FROM exclusiones")) r.insert(valores::texto_de(f["movil"]));
    return r;
}

Json _analizar(const lector::Tabla& tabla, const std::vector<std::string>& mapeo) {
    std::size_t columna = 0;
    while (columna < mapeo.size() && mapeo[columna] != "movil") ++columna;

    const auto existentes = _existentes();
    const auto excluidos = _excluidos();
    Moviles vistos;
    vistos.reservar(tabla.filas.size());

    std::int64_t nuevos = 0, duplicados = 0, no_validos = 0, excluidas = 0;
    Json ejemplos_no_validos = Json::array();
    Json ejemplos_duplicados = Json::array();
    std::int64_t numero = 1;
    for (const auto& fila : tabla.filas) {
        // Raised before use, so the first data row is reported as 2, leaving 1 for the header.
        ++numero;
        const Json crudo = columna < fila.size() ? celda_json(fila[columna]) : Json("");
        const auto [movil, valido] = moviles::normalizar(crudo);
        if (!valido) {
            ++no_validos;
            if (ejemplos_no_validos.size() < EJEMPLOS) {
                ejemplos_no_validos.push_back(Json{{"fila", numero}, {"movil", moviles::como_texto(crudo)}});
            }
        }
        if (valido && excluidos.count(*movil) != 0) ++excluidas;
        const bool en_base = valido && existentes.buscar(*movil);
        // Each row adds to exactly one of duplicados and nuevos; an invalid mobile therefore
        // counts in nuevos as well as in no_validos. A mobile absent from the database and met
        // three times gives one nuevo and two duplicados marked "fichero"; if the database has it,
        // all three are marked "base de datos".
        if (valido && (en_base || vistos.buscar(*movil))) {
            ++duplicados;
            if (ejemplos_duplicados.size() < EJEMPLOS) {
                ejemplos_duplicados.push_back(
                    Json{{"fila", numero}, {"movil", *movil}, {"en", en_base ? "base de datos" : "fichero"}});
            }
        } else {
            ++nuevos;
        }
        // Comes after the test above, or every valid row would match itself. The id 0 is a filler:
        // vistos is asked just for presence.
        if (valido) vistos.poner(*movil, 0);
    }
    return Json{{"leidas", tabla.total},
                {"nuevos", nuevos},
                {"duplicados", duplicados},
                {"no_validos", no_validos},
                {"excluidos", excluidas},
                {"ejemplos_no_validos", std::move(ejemplos_no_validos)},
                {"ejemplos_duplicados", std::move(ejemplos_duplicados)}};
}

}  // namespace importar

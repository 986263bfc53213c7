// The import analysis: what an import of a table would do, counted from its
// mobile column and the database, without writing; and the two reads of
// the database that it shares with the application.
#include "customers/moviles.hpp"
#include "import/importar.hpp"
#include "storage/db.hpp"

namespace importar {

namespace {

constexpr std::size_t EJEMPLOS = 10;

}  // namespace

std::unordered_map<std::string, std::int64_t> _existentes(db::Conexion& c) {
    std::unordered_map<std::string, std::int64_t> r;
    c.cada_fila("SELECT id, movil FROM clientes WHERE movil_valido=1", {}, [&](const Json& f) {
        const Json& movil = f["movil"];
        if (movil.is_string()) r[movil.get<std::string>()] = f["id"].get<std::int64_t>();
    });
    return r;
}

std::unordered_map<std::string, std::int64_t> _existentes() {
    std::unordered_map<std::string, std::int64_t> r;
    for (const Json& f : db::filas("SELECT id, movil FROM clientes WHERE movil_valido=1")) {
        const Json& movil = f["movil"];
        if (movil.is_string()) r[movil.get<std::string>()] = f["id"].get<std::int64_t>();
    }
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
    std::unordered_set<std::string> vistos;

    std::int64_t nuevos = 0, duplicados = 0, no_validos = 0, excluidas = 0;
    Json ejemplos_no_validos = Json::array();
    Json ejemplos_duplicados = Json::array();
    std::int64_t numero = 1;
    for (const auto& fila : tabla.filas) {
        ++numero;
        const Json crudo = columna < fila.size() ? _json(fila[columna]) : Json("");
        const auto [movil, valido] = moviles::normalizar(crudo);
        if (!valido) {
            ++no_validos;
            if (ejemplos_no_validos.size() < EJEMPLOS) {
                ejemplos_no_validos.push_back(Json{{"fila", numero}, {"movil", moviles::como_texto(crudo)}});
            }
        }
        if (valido && excluidos.count(*movil) != 0) ++excluidas;
        const bool en_base = valido && existentes.count(*movil) != 0;
        if (valido && (en_base || vistos.count(*movil) != 0)) {
            ++duplicados;
            if (ejemplos_duplicados.size() < EJEMPLOS) {
                ejemplos_duplicados.push_back(
                    Json{{"fila", numero}, {"movil", *movil}, {"en", en_base ? "base de datos" : "fichero"}});
            }
        } else {
            ++nuevos;
        }
        if (valido) vistos.insert(*movil);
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

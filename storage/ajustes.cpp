/*
 * Reads and writes settings as JSON text in one table; both readers pass a stored text through
 * _valor and fall back on the defaults.
 */
#include "storage/ajustes.hpp"

#include "storage/db.hpp"

namespace db {

const Json AJUSTES_POR_DEFECTO = Json{{"tema", "claro"}};

Json _valor(const std::string& t) {
    if (auto v = valores::leer_o_nada(t)) return std::move(*v);
    return Json(t);
}

Json ajustes() {
    Json r = AJUSTES_POR_DEFECTO;
    for (const auto& f : filas("SELECT clave, valor FROM ajustes")) {
        r[valores::texto_de(f["clave"])] = _valor(valores::texto_de(f["valor"]));
    }
    return r;
}

std::optional<Json> ajuste(const std::string& clave) {
    // A stored row wins over the default even when it holds JSON null.
    if (auto f = fila("SELECT valor FROM ajustes WHERE clave=?", {Json(clave)})) {
        return _valor(valores::texto_de((*f)["valor"]));
    }
    const auto it = AJUSTES_POR_DEFECTO.find(clave);
    if (it != AJUSTES_POR_DEFECTO.end()) return *it;
    return std::nullopt;
}

void guardar_ajuste(const std::string& clave, const Json& valor) {
    // The upsert needs a unique key on clave, or SQLite rejects the ON CONFLICT clause.
    ejecutar("INSERT INTO ajustes(clave, valor) VALUES(?, ?) ON CONFLICT(clave) DO UPDATE SET valor=excluded.valor",
             {Json(clave), Json(valores::escribir(valor))});
}


}  // namespace db

/*
 * Keeps customer groups in the table `grupos`, and the members of fixed ones in `grupo_clientes`.
 * A dynamic group stores only its filter, so its count, description and translation are worked out
 * by `filtros` on demand; a fixed group stores rows and an empty filter. Reads of a stored filter
 * go through one tolerant parser, while saving validates the document and then translates it
 * inside the write transaction. Manual membership changes first require a fixed group. Conversion
 * goes one way, from dynamic to fixed, by copying the customers selected at that moment.
 */
#include "customers/grupos.hpp"

#include "common/errores.hpp"
#include "common/texto.hpp"
#include "customers/clientes.hpp"
#include "customers/filtros.hpp"
#include "storage/db.hpp"

namespace grupos {

namespace {

// Used both when a read finds no row and when an update changes none, so a group deleted midway
// gives the same message.
const char* const NO_EXISTE = "Ese grupo ya no existe.";

// COUNT without GROUP BY gives a row even when nothing matches, so an empty group and an unknown
// id both give 0.
std::int64_t miembros(const Json& gid) {
    const auto r = db::fila("SELECT COUNT(*) n FROM grupo_clientes WHERE grupo_id=?", {gid});
    return r ? (*r)["n"].get<std::int64_t>() : 0;
}

const Json& lista_de(const Json& cliente_ids) {
    if (!cliente_ids.is_array()) throw ErrorTipo("La lista de clientes no es válida.");
    return cliente_ids;
}

}  // namespace

// Text that is not valid UTF-8 is repaired before parsing, and text that still does not parse
// counts as the empty document, which selects every customer.
Json _filtro(const Json& g) {
    const Json* f = valores::miembro(g, "filtro");
    if (f == nullptr || f->is_null()) return Json::object();
    const std::string t = f->is_string() ? f->get<std::string>() : valores::texto_de(*f);
    if (t.empty()) return Json::object();
    auto leido = valores::leer_o_nada(texto::utf8_valido(t) ? t : texto::utf8_reparado(t));
    return leido ? std::move(*leido) : Json::object();
}

Json listar() {
    Json r = Json::array();
    for (const auto& g : db::filas("SELECT * FROM grupos ORDER BY nombre COLLATE NOCASE")) {
        Json e = g;
        const Json filtro = _filtro(g);
        e["filtro"] = filtro;
        // The catch is per group: a filter that no longer holds marks its own entry and the
        // listing goes on. Other exceptions, such as a database failure, end the whole listing.
        try {
            if (g["tipo"] == "fijo") {
                e["total"] = miembros(g["id"]);
                e["descripcion"] = "Lista fija de clientes";
            } else {
                e["total"] = filtros::contar(filtro);
                e["descripcion"] = filtros::describir(filtro);
            }
            e["error"] = nullptr;
        } catch (const ErrorValor& err) {
            // The count may already be set when the description raises, so both fields are reset.
            e["total"] = 0;
            e["descripcion"] = "";
            e["error"] = err.what();
        }
        r.push_back(std::move(e));
    }
    return r;
}

Json guardar(const Json& datos) {
    // 1. Id.
    const Json* p_id = valores::miembro(datos, "id");
    const bool actualizar = valores::puesto(p_id);
    std::optional<Json> anterior;
    if (actualizar) {
        anterior = db::fila("SELECT * FROM grupos WHERE id=?", {*p_id});
        if (!anterior) throw ErrorValor(NO_EXISTE);
    }

    // 2. Name.
    std::string nombre;
    // An absent name keeps the stored one on update, but a name sent empty does not: {id: 5} keeps
    // it, {id: 5, nombre: ""} is refused below.
    if (const Json* v = valores::miembro(datos, "nombre")) {
        nombre = valores::vacio(*v) ? std::string() : valores::texto_de(*v);
    } else if (anterior) {
        nombre = valores::texto_de((*anterior)["nombre"]);
    }
    nombre = texto::recortar(nombre);
    if (nombre.empty()) throw ErrorValor("Escribe un nombre para el grupo.");

    // 3. Type: fixed at creation.
    std::string tipo;
    // On update a `tipo` in the request is ignored, without even being checked.
    if (anterior) {
        tipo = valores::texto_de((*anterior)["tipo"]);
    } else {
        const Json* v = valores::miembro(datos, "tipo");
        if (v == nullptr || !v->is_string() || (*v != "fijo" && *v != "dinamico")) {
            throw ErrorValor("Tipo de grupo no válido.");
        }
        tipo = v->get<std::string>();
    }

    // 4-5. Filter: validated for a dynamic group, none for a fixed one.
    Json filtro = Json::object();
    if (tipo == "dinamico") {
        // An absent filter keeps the stored one, which is validated again; one sent empty replaces
        // it with the empty document.
        if (const Json* v = valores::miembro(datos, "filtro")) {
            if (!valores::vacio(*v)) filtro = *v;
        } else if (anterior) {
            filtro = _filtro(*anterior);
        }
        if (valores::vacio(filtro)) filtro = Json::object();
        filtros::validar(filtro);
    }

    // 6. One timestamp.
    const std::string ahora = db::ahora();
    const std::string texto_filtro = valores::escribir(filtro);

    // 7-8. The write and the translation of the stored filter together: the
    // translation reads every group it names, the one saved here included,
    // so a missing group or a circle is found with the new filter in place,
    // and then nothing of the save remains.
    return db::transaccion([&](db::Conexion& c) -> Json {
        Json gid;
        try {
            if (actualizar) {
                // A group deleted by another thread since it was read.
                if (c.ejecutar("UPDATE grupos SET nombre=?, filtro=?, modificado=? WHERE id=?",
                               {Json(nombre), Json(texto_filtro), Json(ahora), *p_id})
                        .filas == 0) {
                    throw ErrorValor(NO_EXISTE);
                }
                gid = *p_id;
            } else {
                gid = c.ejecutar("INSERT INTO grupos(nombre, tipo, filtro, creado, modificado) VALUES(?, ?, ?, ?, ?)",
                                 {Json(nombre), Json(tipo), Json(texto_filtro), Json(ahora), Json(ahora)})
                          .id;
            }
        } catch (const db::ErrorIntegridad& e) {
            // Only a uniqueness conflict means a taken name; any other integrity error goes on
            // unchanged.
            if (!e.es_unicidad()) throw;
            throw ErrorValor("Ya hay un grupo llamado " + nombre + ".");
        }
        // Called for its errors alone. If group 3 is saved with a filter naming group 3,
        // translating before the update would still read the old filter and miss the circle.
        if (tipo == "dinamico") filtros::a_sql(filtro);
        return gid;
    });
}

void borrar(const Json& gid) { db::ejecutar("DELETE FROM grupos WHERE id=?", {gid}); }

void _fijo(const Json& gid) {
    const auto g = db::fila("SELECT tipo FROM grupos WHERE id=?", {gid});
    if (!g) throw ErrorValor(NO_EXISTE);
    if ((*g)["tipo"] != "fijo") throw ErrorValor("Solo se pueden añadir o quitar clientes a mano en los grupos fijos.");
}

namespace {

// Runs `sql` (group id, customer id) once per customer of the list, inside
// one transaction, after the fixed-group test; the rows it changed.
std::int64_t cambiar_miembros(const Json& gid, const Json& cliente_ids, const char* sql) {
    // Tested before the list is looked at, so a missing or dynamic group is reported ahead of a
    // malformed list.
    _fijo(gid);
    return db::transaccion([&](db::Conexion& c) {
        std::int64_t n = 0;
        for (const auto& v : lista_de(cliente_ids)) n += c.ejecutar(sql, {gid, Json(valores::a_entero(v))}).filas;
        return n;
    });
}

}  // namespace

// Only new memberships count: for [7, 7, 9] with 7 not yet a member and 9 no customer, the result
// is 1.
std::int64_t anadir(const Json& gid, const Json& cliente_ids) {
    return cambiar_miembros(gid, cliente_ids,
                            "INSERT OR IGNORE INTO grupo_clientes(grupo_id, cliente_id) SELECT ?, id FROM clientes "
                            "WHERE id=?");
}

std::int64_t quitar(const Json& gid, const Json& cliente_ids) {
    return cambiar_miembros(gid, cliente_ids, "DELETE FROM grupo_clientes WHERE grupo_id=? AND cliente_id=?");
}

std::int64_t convertir_en_fijo(const Json& gid) {
    const auto g = db::fila("SELECT * FROM grupos WHERE id=?", {gid});
    if (!g) throw ErrorValor(NO_EXISTE);
    // Nothing is written here, so `modificado` stays as it was.
    if ((*g)["tipo"] == "fijo") return miembros(gid);
    // The members as the filter selects them now.
    const Json instantanea = clientes::ids(_filtro(*g));
    const std::string ahora = db::ahora();
    // Type change and member rows share one transaction: if an insert fails, the group stays
    // dynamic with its filter.
    return db::transaccion([&](db::Conexion& c) {
        if (c.ejecutar("UPDATE grupos SET tipo='fijo', filtro='{}', modificado=? WHERE id=?", {Json(ahora), gid})
                .filas == 0) {
            throw ErrorValor(NO_EXISTE);
        }
        // Through a select on the customers, so that one deleted since the
        // snapshot is skipped.
        std::int64_t n = 0;
        for (const auto& id : instantanea) {
            n += c.ejecutar("INSERT OR IGNORE INTO grupo_clientes(grupo_id, cliente_id) SELECT ?, id FROM clientes "
                            "WHERE id=?",
                            {gid, id})
                     .filas;
        }
        return n;
    });
}

// A fixed group is expressed as a membership condition, for id 7 {"y": [{"campo": "grupo", "op":
// "en", "valor": 7}]}, so callers can handle both types as filters.
Json filtro_de(const Json& gid) {
    const auto g = db::fila("SELECT tipo, filtro FROM grupos WHERE id=?", {gid});
    if (!g) throw ErrorValor(NO_EXISTE);
    if ((*g)["tipo"] == "fijo") {
        return Json{{"y", Json::array({Json{{"campo", "grupo"}, {"op", "en"}, {"valor", gid}}})}};
    }
    return _filtro(*g);
}

}  // namespace grupos

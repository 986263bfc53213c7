// The route tables with their entries, and the route operations with logic
// of their own.
#include "web/api.hpp"

#include <cstdint>
#include <thread>
#include <vector>

#include "customers/clientes.hpp"
#include "customers/filtros.hpp"
#include "customers/grupos.hpp"
#include "storage/copias.hpp"
#include "storage/db.hpp"
#include "storage/producto.hpp"
#include "storage/rutas.hpp"
#include "web/peticiones.hpp"
#include "web/rutas_escritorio.hpp"
#include "web/rutas_importar.hpp"
#include "web/servicio.hpp"

namespace server {

const std::vector<std::string> TEMAS = {"claro", "oscuro", "sistema"};

// ---- Reading members of a request record ----

// The member's value, or null when it is absent.
Json leer(const Json& d, std::string_view nombre) {
    const Json* m = valores::miembro(d, nombre);
    return m != nullptr ? *m : Json(nullptr);
}

// The member's value (null when it is null), or `defecto` when it is absent.
Json leer(const Json& d, std::string_view nombre, Json defecto) {
    const Json* m = valores::miembro(d, nombre);
    return m != nullptr ? *m : std::move(defecto);
}

// A member that must be there.
const Json& requerido(const Json& d, std::string_view nombre) {
    const Json* m = valores::miembro(d, nombre);
    if (m == nullptr) throw ErrorFalta("Falta el miembro " + std::string(nombre) + ".");
    return *m;
}

Json ok() { return Json{{"ok", true}}; }

namespace {

bool bandera(const Json& d, std::string_view nombre) { return valores::puesto(valores::miembro(d, nombre)); }

// The motive of an unsubscription as text.
std::string texto_motivo(const Json& d) {
    const Json* m = valores::miembro(d, "motivo");
    return valores::puesto(m) ? valores::texto_de(*m) : std::string();
}

// ---- Read routes ----

std::int64_t contar(std::string_view sql, const db::Args& args = {}) {
    const auto f = db::fila(sql, args);
    if (!f) return 0;
    const Json* n = valores::miembro(*f, "n");
    return n != nullptr && n->is_number_integer() ? n->get<std::int64_t>() : 0;
}

// The first column `v` of every row.
Json columna(std::string_view sql) {
    Json lista = Json::array();
    for (const Json& f : db::filas(sql)) lista.push_back(leer(f, "v"));
    return lista;
}

Json estado(const Json&) {
    return Json{{"app", std::string(producto::CLAVE) + "-motor"}, {"version", rutas::version()}, {"puerto", PUERTO}};
}

Json lista_copias(const Json&) {
    Json lista = copias::listar();
    const auto datos = rutas::actuales();
    return Json{{"copias", std::move(lista)}, {"datos", datos->DATOS}, {"carpeta_copias", datos->COPIAS}};
}

// ---- The selection of a bulk action ----

// The member `ids` of a selection by ids; ErrorApi when it is not a list or
// is an empty one.
const Json& lista_de_ids(const Json& d) {
    const Json* lista = valores::miembro(d, "ids");
    if (lista == nullptr || !lista->is_array() || lista->empty()) throw ErrorApi("No hay ningún cliente seleccionado.");
    return *lista;
}

// The selection of `_ids`, converted once into plain ids.
std::vector<std::int64_t> seleccion(const Json& d) {
    if (bandera(d, "todos")) return clientes::_enteros(clientes::ids(leer(d, "filtro"), leer(d, "busqueda", "")));
    return clientes::_enteros(lista_de_ids(d));
}

// ---- Customer and filter routes ----

// The page is written straight from its rows into the reply's text.
Json clientes_listar(const Json& d) {
    return valores::json_escrito(clientes::listar_json(leer(d, "filtro"), leer(d, "busqueda", ""),
                                                       leer(d, "orden", "nombre"), bandera(d, "desc"),
                                                       leer(d, "desde", 0), leer(d, "cuantos", 100)));
}

Json clientes_guardar(const Json& d) { return Json{{"id", clientes::guardar(d)}}; }

Json clientes_baja(const Json& d) {
    const auto sel = seleccion(d);
    return Json{{"n", clientes::dar_baja(clientes::Ids(sel), texto_motivo(d))}};
}

Json clientes_quitar_baja(const Json& d) {
    const std::int64_t id = valores::a_entero(requerido(d, "id"));
    clientes::quitar_baja(Json(id));
    return ok();
}

Json clientes_borrar(const Json& d) {
    const auto sel = seleccion(d);
    return Json{{"n", clientes::borrar(clientes::Ids(sel))}};
}

Json clientes_consentimiento(const Json& d) {
    const auto sel = seleccion(d);
    return Json{{"n", clientes::marcar_consentimiento(clientes::Ids(sel), leer(d, "valor"))}};
}

Json clientes_etiquetar(const Json& d) {
    const auto sel = seleccion(d);
    return Json{{"n", clientes::etiquetar(clientes::Ids(sel), leer(d, "nombre"), bandera(d, "quitar"))}};
}

// The length of the selection as `_ids` resolves it, without keeping it:
// `todos` is counted by the database, and the elements of `ids` are only
// converted, so that a bad one fails as it does for the bulk actions.
Json clientes_contar_seleccion(const Json& d) {
    if (bandera(d, "todos")) {
        const auto [fragmento, params] = clientes::_where(leer(d, "filtro"), leer(d, "busqueda", ""));
        return Json{{"n", contar("SELECT COUNT(*) n FROM clientes c WHERE " + fragmento, params)}};
    }
    const Json& lista = lista_de_ids(d);
    for (const Json& e : lista) static_cast<void>(valores::a_entero(e));
    return Json{{"n", lista.size()}};
}

Json filtros_contar(const Json& d) { return Json{{"total", filtros::contar(leer(d, "filtro"))}}; }

Json filtros_describir(const Json& d) { return Json{{"texto", filtros::describir(leer(d, "filtro"))}}; }

// ---- Stop ----

Json apagar(const Json&) {
    std::thread(_apagar).detach();
    return ok();
}

}  // namespace

// ---- Route tables ----

const TablaApi& GET() {
    static const TablaApi tabla = {
        {"estado", estado},
        {"inicio", [](const Json&) { return inicio(); }},
        {"valores", [](const Json& q) { return valores(leer(q, "campo")); }},
        {"grupos", [](const Json&) { return grupos::listar(); }},
        {"ajustes", [](const Json&) { return db::ajustes(); }},
        {"copias", lista_copias},
    };
    return tabla;
}

const TablaApi& POST() {
    static const TablaApi tabla = {
        {"clientes/listar", clientes_listar},
        {"clientes/guardar", clientes_guardar},
        {"clientes/baja", clientes_baja},
        {"clientes/quitar_baja", clientes_quitar_baja},
        {"clientes/borrar", clientes_borrar},
        {"clientes/consentimiento", clientes_consentimiento},
        {"clientes/etiquetar", clientes_etiquetar},
        {"clientes/contar_seleccion", clientes_contar_seleccion},
        {"filtros/contar", filtros_contar},
        {"filtros/describir", filtros_describir},
        {"importar/vista_previa", vista_previa},
        {"importar/analizar", importar_analizar},
        {"importar/aplicar", importar_aplicar},
        {"elegir_fichero", elegir_fichero},
        {"grupos/guardar", grupos_guardar},
        {"grupos/borrar", grupos_borrar},
        {"grupos/anadir", grupos_anadir},
        {"grupos/quitar", grupos_quitar},
        {"grupos/convertir", grupos_convertir},
        {"ajustes/guardar", guardar_ajustes},
        {"copias/crear", copias_crear},
        {"copias/guardar_como", copias_guardar_como},
        {"copias/elegir", copias_elegir},
        {"copias/restaurar", copias_restaurar},
        {"copias/carpeta", copias_carpeta},
        {"copias/abrir_carpeta", copias_abrir_carpeta},
        {"abrir_url", abrir_url},
        {"apagar", apagar},
    };
    return tabla;
}

const Operacion* buscar(const TablaApi& tabla, std::string_view clave) {
    for (const auto& [nombre, op] : tabla) {
        if (nombre == clave) return &op;
    }
    return nullptr;
}

// ---- Route operations ----

Json inicio() {
    Json r = Json::object();
    r["clientes"] = contar("SELECT COUNT(*) n FROM clientes");
    r["validos"] =
        contar("SELECT COUNT(*) n FROM clientes WHERE movil_valido=1 AND baja_fecha IS NULL AND consentimiento!='no'");
    r["no_validos"] = contar("SELECT COUNT(*) n FROM clientes WHERE movil_valido=0");
    r["bajas"] = contar("SELECT COUNT(*) n FROM clientes WHERE baja_fecha IS NOT NULL");
    r["sin_consentimiento"] = contar("SELECT COUNT(*) n FROM clientes WHERE consentimiento='desconocido'");
    r["grupos"] = contar("SELECT COUNT(*) n FROM grupos");
    r["ultimas_importaciones"] = db::filas("SELECT * FROM importaciones ORDER BY id DESC LIMIT 5");
    r["version"] = rutas::version();
    r["producto"] = std::string(producto::NOMBRE);
    return r;
}

Json valores(const Json& campo) {
    const std::string c = campo.is_string() ? campo.get<std::string>() : std::string();
    // The column name comes from this fixed pair only.
    if (c == "poblacion") {
        return columna(
            "SELECT MIN(poblacion) v, COUNT(*) n FROM clientes WHERE poblacion!='' "
            "GROUP BY plano(poblacion) ORDER BY n DESC, v LIMIT 500");
    }
    if (c == "provincia") {
        return columna(
            "SELECT MIN(provincia) v, COUNT(*) n FROM clientes WHERE provincia!='' "
            "GROUP BY plano(provincia) ORDER BY n DESC, v LIMIT 500");
    }
    if (c == "etiqueta") return columna("SELECT nombre v FROM etiquetas ORDER BY nombre COLLATE NOCASE LIMIT 500");
    if (c == "libre") {
        return columna(
            "SELECT DISTINCT j.key v FROM clientes c, json_each(c.extra) j ORDER BY j.key COLLATE NOCASE LIMIT 500");
    }
    if (c == "campana") return db::filas("SELECT id, nombre FROM campanas ORDER BY id DESC LIMIT 500");
    if (c == "grupo") return db::filas("SELECT id, nombre, tipo FROM grupos ORDER BY nombre COLLATE NOCASE");
    throw ErrorApi("Campo desconocido.");
}

Json _ids(const Json& d) {
    if (bandera(d, "todos")) return clientes::ids(leer(d, "filtro"), leer(d, "busqueda", ""));
    return Json(seleccion(d));
}

}  // namespace server

// The route tables with their entries, and the route operations with logic
// of their own.
#include "web/api.hpp"

#include <cstdint>
#include <thread>
#include <type_traits>
#include <vector>

#include "customers/clientes.hpp"
#include "customers/filtros.hpp"
#include "customers/grupos.hpp"
#include "storage/copias.hpp"
#include "storage/db.hpp"
#include "storage/producto.hpp"
#include "storage/rutas.hpp"
#include "web/rutas_escritorio.hpp"
#include "web/rutas_importar.hpp"
#include "web/seleccion.hpp"

namespace server {

namespace {

// The motive of an unsubscription as text.
std::string texto_motivo(const Json& d) {
    // `m` is null when the record has no such member, so `puesto` has to be asked before `m` is
    // dereferenced. Without a motive the result is empty text, not an error.
    const Json* m = valores::miembro(d, "motivo");
    return valores::puesto(m) ? valores::texto_de(*m) : std::string();
}

// ---- Read routes ----

std::int64_t contar(std::string_view sql, const db::Args& args = {}) {
    // The statement must name its count `n`. No row, no such column or a value that is not an
    // integer all give 0, while a database error passes on to the caller.
    const auto f = db::fila(sql, args);
    if (!f) return 0;
    const Json* n = valores::miembro(*f, "n");
    return n != nullptr && n->is_number_integer() ? n->get<std::int64_t>() : 0;
}

// The first column `v` of every row.
Json columna(std::string_view sql) {
    // Starts as an array so that a query without rows replies `[]` and not null. Other columns of
    // the row, such as a count used for sorting, are left out.
    Json lista = Json::array();
    for (const Json& f : db::filas(sql)) lista.push_back(leer(f, "v"));
    return lista;
}

// Takes the context because the port belongs to the listener that received the request. It does
// not query the database.
Json estado(const Json&, const Contexto& c) {
    return Json{{"app", std::string(producto::CLAVE) + "-motor"}, {"version", rutas::version()}, {"puerto", c.puerto}};
}

Json lista_copias(const Json&) {
    Json lista = copias::listar();
    // Both folders are read through this one pointer, so they come from the same set of paths.
    const auto datos = rutas::actuales();
    return Json{{"copias", std::move(lista)}, {"datos", datos->DATOS}, {"carpeta_copias", datos->COPIAS}};
}

bool solo_digitos_ascii(std::string_view s) {
    // Empty text is refused, which keeps a bare "clientes/" from matching the key with `<id>`.
    if (s.empty()) return false;
    for (const char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// The customer of GET clientes/<id>, the digits of the path in `id`. Ids
// beyond the database's 64-bit keys name no customer.
Json cliente(const Json& q) {
    const Json& digitos = leer(q, "id");
    if (digitos.is_string()) {
        const std::string_view t = digitos.get_ref<const std::string&>();
        std::size_t i = 0;
        while (i + 1 < t.size() && t[i] == '0') ++i;
        // Leading zeros are dropped but one digit is left: "007" becomes "7" and "000" becomes
        // "0". Without this, zeros in front would count towards the length compared below.
        const std::string_view cifras = t.substr(i);
        const std::string_view MAXIMO = "9223372036854775807";
        // Among digit strings of equal length, text order is numeric order. "9223372036854775807"
        // fits, the same with a final 8 does not, and anything with fewer than 19 digits does.
        const bool cabe = cifras.size() < MAXIMO.size() || (cifras.size() == MAXIMO.size() && cifras <= MAXIMO);
        // Both conditions protect `std::stoll`, which throws on text without digits and on numbers
        // out of range.
        if (solo_digitos_ascii(cifras) && cabe) {
            std::optional<Json> c = clientes::obtener(Json(std::stoll(std::string(cifras))));
            // No value, null and an empty object all count as a customer that is gone.
            if (c && !(c->is_object() && c->empty()) && !c->is_null()) return std::move(*c);
        }
    }
    // A missing `id`, one that is not digits, one too large and one without a customer all end
    // here, with the same 404.
    throw ErrorApi("Ese cliente ya no existe.", 404);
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
    // The selection is resolved before anything is written, so a request whose selection fails
    // changes no customer. The other bulk operations keep this order.
    const auto sel = _seleccion(d);
    return Json{{"n", clientes::dar_baja(clientes::Ids(sel), texto_motivo(d))}};
}

Json clientes_quitar_baja(const Json& d) {
    // Converted before the call, so an `id` that cannot be read as an integer fails without
    // touching the database.
    const std::int64_t id = valores::a_entero(requerido(d, "id"));
    clientes::quitar_baja(Json(id));
    return ok();
}

Json clientes_borrar(const Json& d) {
    const auto sel = _seleccion(d);
    return Json{{"n", clientes::borrar(clientes::Ids(sel))}};
}

Json clientes_consentimiento(const Json& d) {
    const auto sel = _seleccion(d);
    return Json{{"n", clientes::marcar_consentimiento(clientes::Ids(sel), leer(d, "valor"))}};
}

Json clientes_etiquetar(const Json& d) {
    const auto sel = _seleccion(d);
    return Json{{"n", clientes::etiquetar(clientes::Ids(sel), leer(d, "nombre"), bandera(d, "quitar"))}};
}

// The length of the selection as `_ids` resolves it, without keeping it:
// `todos` is counted by the database, and the elements of `ids` are only
// converted, so that a bad one fails as it does for the bulk actions.
Json clientes_contar_seleccion(const Json& d) {
    if (bandera(d, "todos")) {
        const auto [fragmento, params] = clientes::_where(leer(d, "filtro"), leer(d, "busqueda", ""));
        // The table needs the alias `c` because the fragment from `_where` is pasted in as it
        // comes; its values travel apart in `params`.
        return Json{{"n", contar("SELECT COUNT(*) n FROM clientes c WHERE " + fragmento, params)}};
    }
    const Json& lista = _lista_de_ids(d);
    for (const Json& e : lista) static_cast<void>(valores::a_entero(e));
    // Counts the elements of the list, repeats included: `[5, 5]` gives 2.
    return Json{{"n", lista.size()}};
}

Json filtros_contar(const Json& d) { return Json{{"total", filtros::contar(leer(d, "filtro"))}}; }

Json filtros_describir(const Json& d) { return Json{{"texto", filtros::describir(leer(d, "filtro"))}}; }

// ---- Stop ----

// The stop of the listener that took the request, on a thread of its own
// so that the reply goes out first.
Json apagar(const Json&, const Contexto& c) {
    // The thread gets its own copy of the function, since the request's context may be gone when
    // it runs. It is detached because nobody joins it; without a stop function the reply is still
    // ok.
    if (c.apagar) std::thread(c.apagar).detach();
    return ok();
}

// A table entry; an operation that does not look at the request's context
// is given one that does.
template <class F>
std::pair<std::string, Operacion> ruta(std::string clave, F f) {
    // Decided at compile time: the branch not taken is discarded, so an operation with two
    // parameters never meets the call `f(d)`, which would not compile for it.
    if constexpr (std::is_invocable_v<F, const Json&, const Contexto&>) {
        return {std::move(clave), Operacion(std::move(f))};
    } else {
        // `f` is captured by value because the entry outlives this call.
        return {std::move(clave), [f](const Json& d, const Contexto&) { return f(d); }};
    }
}

}  // namespace

// ---- Route tables ----

const TablaApi& GET() {
    // Filled once, on the first call, even if several threads arrive together. It is not changed
    // afterwards, so the pointers that `buscar` returns into it stay valid.
    static const TablaApi tabla = {
        ruta("estado", estado),
        ruta("inicio", [](const Json&) { return inicio(); }),
        ruta("valores", [](const Json& q) { return valores(leer(q, "campo")); }),
        ruta("grupos", [](const Json&) { return grupos::listar(); }),
        ruta("ajustes", [](const Json&) { return db::ajustes(); }),
        ruta("copias", lista_copias),
        ruta("clientes/<id>", cliente),
    };
    return tabla;
}

const TablaApi& POST() {
    static const TablaApi tabla = {
        ruta("clientes/listar", clientes_listar),
        ruta("clientes/guardar", clientes_guardar),
        ruta("clientes/baja", clientes_baja),
        ruta("clientes/quitar_baja", clientes_quitar_baja),
        ruta("clientes/borrar", clientes_borrar),
        ruta("clientes/consentimiento", clientes_consentimiento),
        ruta("clientes/etiquetar", clientes_etiquetar),
        ruta("clientes/contar_seleccion", clientes_contar_seleccion),
        ruta("filtros/contar", filtros_contar),
        ruta("filtros/describir", filtros_describir),
        ruta("importar/vista_previa", vista_previa),
        ruta("importar/analizar", importar_analizar),
        ruta("importar/aplicar", importar_aplicar),
        ruta("elegir_fichero", elegir_fichero),
        ruta("grupos/guardar", grupos_guardar),
        ruta("grupos/borrar", grupos_borrar),
        ruta("grupos/anadir", grupos_anadir),
        ruta("grupos/quitar", grupos_quitar),
        ruta("grupos/convertir", grupos_convertir),
        ruta("ajustes/guardar", guardar_ajustes),
        ruta("copias/crear", copias_crear),
        ruta("copias/guardar_como", copias_guardar_como),
        ruta("copias/elegir", copias_elegir),
        ruta("copias/restaurar", copias_restaurar),
        ruta("copias/carpeta", copias_carpeta),
        ruta("copias/abrir_carpeta", copias_abrir_carpeta),
        ruta("abrir_url", abrir_url),
        ruta("apagar", apagar),
    };
    return tabla;
}

const Operacion* buscar(const TablaApi& tabla, std::string_view clave, std::optional<std::string>* id) {
    constexpr std::string_view ID = "<id>";
    // Tried in table order, and the first match wins.
    for (const auto& [nombre, op] : tabla) {
        const std::string_view n = nombre;
        if (n.ends_with(ID)) {
            const std::string_view antes = n.substr(0, n.size() - ID.size());
            // The prefix test has to come first: it ensures that `clave` is long enough for
            // `substr`, which throws past the end. "clientes/42" leaves "42" and matches;
            // "clientes/" and "clientes/4a" do not.
            if (clave.starts_with(antes) && solo_digitos_ascii(clave.substr(antes.size()))) {
                // The digits are handed over as text, zeros included; their range is checked
                // later, in `cliente`.
                if (id != nullptr) *id = std::string(clave.substr(antes.size()));
                return &op;
            }
        } else if (n == clave) {
            // Clears a value left from an earlier search, so that the caller does not take it for
            // this route's id.
            if (id != nullptr) id->reset();
            return &op;
        }
    }
    // Without a match, `id` keeps whatever it held.
    return nullptr;
}

// ---- Route operations ----

Json inicio() {
    Json r = Json::object();
    // The customer counts overlap and do not add up to the total: someone with a valid mobile, no
    // unsubscription and consent 'desconocido' is counted both in `validos` and in
    // `sin_consentimiento`.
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
    // Anything but a string becomes empty text, matches no field and ends in the error at the
    // bottom.
    const std::string c = campo.is_string() ? campo.get<std::string>() : std::string();
    // The column name comes from this fixed pair only.
    if (c == "poblacion") {
        // Spellings that `plano` makes equal form one group, shown by its smallest spelling. The
        // most frequent groups come first, and `n` serves only for that order, since `columna`
        // keeps `v` alone.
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
        // `json_each` gives a row for each key of a customer's `extra`, and DISTINCT joins them:
        // customers with the keys a, b and b, c yield a, b, c.
        return columna(
            "SELECT DISTINCT j.key v FROM clientes c, json_each(c.extra) j ORDER BY j.key COLLATE NOCASE LIMIT 500");
    }
    // Campaigns and groups reply with whole records, id included, where the fields above give a
    // plain list of values.
    if (c == "campana") return db::filas("SELECT id, nombre FROM campanas ORDER BY id DESC LIMIT 500");
    if (c == "grupo") return db::filas("SELECT id, nombre, tipo FROM grupos ORDER BY nombre COLLATE NOCASE");
    throw ErrorApi("Campo desconocido.");
}

}  // namespace server

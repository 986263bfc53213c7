/*
 * Turns each desktop request into one main call to the groups, settings, backup or system module
 * and wraps the result in a small record. Handlers hold no state between calls and catch nothing,
 * so an exception from a module reaches the caller unchanged. Group handlers convert `id` before
 * they resolve the customer selection, so a bad id costs no query.
 */
#include "web/rutas_escritorio.hpp"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <optional>

#include "customers/grupos.hpp"
#include "storage/copias.hpp"
#include "storage/db.hpp"
#include "storage/producto.hpp"
#include "storage/rutas.hpp"
#include "web/ruta.hpp"
#include "web/seleccion.hpp"
#include "web/sistema.hpp"

namespace server {

const std::vector<std::string> TEMAS = {"claro", "oscuro", "sistema"};

namespace {

// The group of the request, read before anything else.
Json id_de(const Json& d) { return Json(valores::a_entero(requerido(d, "id"))); }

// An empty optional becomes null, which is how the client tells a dialog closed without a choice
// from a chosen path.
Json ruta_o_nada(const std::optional<std::string>& ruta) {
    return Json{{"ruta", ruta ? Json(*ruta) : Json(nullptr)}};
}

}  // namespace

// ---- Groups ----

Json grupos_guardar(const Json& d) { return Json{{"id", grupos::guardar(d)}}; }

Json grupos_borrar(const Json& d) {
    grupos::borrar(id_de(d));
    return ok();
}

// The selection is freed member by member: it may hold millions of ids.
Json grupos_anadir(const Json& d) {
    const Json id = id_de(d);
    Json ids = _ids(d);
    // The count is kept apart from `ids`, so the selection can be released before the reply is
    // built.
    const std::int64_t n = grupos::anadir(id, ids);
    valores::soltar(ids);
    return Json{{"n", n}};
}

// Follows the same order as grupos_anadir: id, selection, change, release.
Json grupos_quitar(const Json& d) {
    const Json id = id_de(d);
    Json ids = _ids(d);
    const std::int64_t n = grupos::quitar(id, ids);
    valores::soltar(ids);
    return Json{{"n", n}};
}

Json grupos_convertir(const Json& d) { return Json{{"n", grupos::convertir_en_fijo(id_de(d))}}; }

// ---- Settings ----

Json guardar_ajustes(const Json& d) {
    // Without `tema` the check and the save are skipped and the call is a plain read; a `tema`
    // that is present but null enters the block and is refused.
    if (const Json* tema = valores::miembro(d, "tema")) {
        // Exact equality with one of the texts: case counts, null is no theme.
        const bool permitido =
            tema->is_string() && std::find(TEMAS.begin(), TEMAS.end(), tema->get_ref<const std::string&>()) != TEMAS.end();
        if (!permitido) throw ErrorApi("Tema no válido.");
        db::guardar_ajuste("tema", *tema);
    }
    // Read after the save, so the reply already carries the new theme.
    return db::ajustes();
}

// ---- Backups and the data folder ----

Json copias_crear(const Json& d) { return Json{{"ruta", copias::crear(leer(d, "destino"))}}; }

// Year, month and day come in that order with leading zeros, so suggested names sort by date.
std::string _nombre_sugerido() {
    return std::string(producto::CLAVE) + "-" + db::hora_local(std::time(nullptr), "%Y%m%d") + ".db";
}

Json copias_guardar_como(const Json&) {
    const std::optional<std::string> elegida = sistema::elegir_destino(_nombre_sugerido());
    // An empty path counts as no choice, so crear_fichero is not called with one.
    if (!elegida || elegida->empty()) return ruta_o_nada(std::nullopt);
    // The chosen path is the file the user asked for, whatever its ending.
    return ruta_o_nada(copias::crear_fichero(*elegida));
}

Json copias_elegir(const Json&) {
    return ruta_o_nada(sistema::elegir_fichero(sistema::FILTRO_COPIAS, sistema::TITULO_ELEGIR_COPIA));
}

Json copias_restaurar(const Json& d) {
    const Json* ruta = valores::miembro(d, "ruta");
    // An absent or unset `ruta` goes on as empty text instead of raising ErrorFalta here; the
    // answer to it is left to copias::restaurar.
    copias::restaurar(valores::puesto(ruta) ? valores::texto_de(*ruta) : std::string());
    return ok();
}

Json copias_carpeta(const Json& d) { return Json{{"carpeta", copias::cambiar_carpeta(leer(d, "carpeta"))}}; }

std::string _carpeta_a_mostrar(const Json& d) {
    const Json* que = valores::miembro(d, "que");
    // The type is tested before get_ref, which throws on a value that is not text. A number, a
    // list or "Datos" therefore selects the backup folder.
    const bool datos = que != nullptr && que->is_string() && que->get_ref<const std::string&>() == "datos";
    // Asked for on each call and not kept, because copias_carpeta can move the data folder while
    // the engine runs.
    const auto actuales = rutas::actuales();
    return datos ? actuales->DATOS : actuales->COPIAS;
}

Json copias_abrir_carpeta(const Json& d) {
    sistema::abrir_explorador(_carpeta_a_mostrar(d));
    return ok();
}

// ---- Links ----

Json abrir_url(const Json& d) {
    sistema::abrir_url(leer(d, "url"));
    return ok();
}

}  // namespace server

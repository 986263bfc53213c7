// The reading of members of a request record.
#include "web/ruta.hpp"

namespace server {

// Copies the value, so the result outlives `d`; an absent member and a null one come out alike.
Json leer(const Json& d, std::string_view nombre) {
    const Json* m = valores::miembro(d, nombre);
    return m != nullptr ? *m : Json(nullptr);
}

Json leer(const Json& d, std::string_view nombre, Json defecto) {
    const Json* m = valores::miembro(d, nombre);
    return m != nullptr ? *m : std::move(defecto);
}

// Only absence throws: a member holding null passes. Nothing is copied here, so keep `d` alive
// while the reference is in use.
const Json& requerido(const Json& d, std::string_view nombre) {
    const Json* m = valores::miembro(d, nombre);
    if (m == nullptr) throw ErrorFalta("Falta el miembro " + std::string(nombre) + ".");
    return *m;
}

bool bandera(const Json& d, std::string_view nombre) { return valores::puesto(valores::miembro(d, nombre)); }

Json ok() { return Json{{"ok", true}}; }

}  // namespace server

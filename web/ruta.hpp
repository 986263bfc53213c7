// What every route of the API works with: the context of the request, the
// API's own error, the reading of members of the request record, and the
// reply of a route with nothing to return.
//
// A route takes the query record (GET) or the body record (POST) with the
// request's context and returns the reply value; its failures are turned
// into replies by the request layer (web/peticiones.hpp), which tells them
// apart by their kind (common/errores.hpp). Nothing here touches the
// database.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/errores.hpp"
#include "common/valores.hpp"

namespace server {

// The API's own error: a message for the client and the HTTP status.
class ErrorApi : public ErrorOrvela {
public:
    explicit ErrorApi(const std::string& mensaje, int codigo_ = 400) : ErrorOrvela(mensaje), codigo(codigo_) {}
    int codigo;
};

// What a request brings along from the listener that took it: the port it
// listens on and the stop of its serve loop. The service fills one per
// listener before serving and only reads it afterwards; a request handled
// outside a service has the port 0 and no stop.
struct Contexto {
    int puerto = 0;
    // Stops the serve loop a moment later and returns once it has stopped
    // (the route runs it on a thread of its own). Empty outside a service.
    std::function<void()> apagar;
};

// A route: the record of the request and its context to the reply value.
using Operacion = std::function<Json(const Json& registro, const Contexto& contexto)>;

// ---- Reading members of a request record ----

// The member's value, or null when it is absent (or `d` is no record).
Json leer(const Json& d, std::string_view nombre);
// The member's value (null when it is null), or `defecto` when it is absent.
Json leer(const Json& d, std::string_view nombre, Json defecto);
// A member that must be there; ErrorFalta when it is absent.
const Json& requerido(const Json& d, std::string_view nombre);
// Whether the member counts as set (a flag).
bool bandera(const Json& d, std::string_view nombre);

// The reply of an operation with nothing to return: {"ok": true}.
Json ok();

}  // namespace server

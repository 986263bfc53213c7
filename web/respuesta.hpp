// One reply of the engine, whole, before it is written: what the request
// layer and the static files build and the socket service writes.
#pragma once

#include <string>

#include "common/valores.hpp"

namespace server {

struct Respuesta {
    int codigo = 200;
    std::string cuerpo;
    std::string tipo = "application/json; charset=utf-8";
    bool cerrar = false;  // adds "Connection: close" and ends the connection
    // The request handled much data (a large body, a whole file read): the
    // memory it freed is handed back to the system at the engine's next
    // idle moment (server::devolver_memoria).
    bool devolver_memoria = false;
};

// A reply built from a record, a list or null (JSON text) ...
Respuesta _enviar(int codigo, const Json& cuerpo);
// ... or from bytes with their type.
Respuesta _enviar(int codigo, std::string cuerpo, std::string tipo);

}  // namespace server

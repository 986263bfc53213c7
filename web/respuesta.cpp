// Replies built from a JSON value or from bytes.
#include "web/respuesta.hpp"

#include <utility>

namespace server {

Respuesta _enviar(int codigo, const Json& cuerpo) {
    Respuesta r;
    r.codigo = codigo;
    r.cuerpo = valores::escribir(cuerpo);
    return r;
}

Respuesta _enviar(int codigo, std::string cuerpo, std::string tipo) {
    Respuesta r;
    r.codigo = codigo;
    r.cuerpo = std::move(cuerpo);
    r.tipo = std::move(tipo);
    return r;
}

}  // namespace server

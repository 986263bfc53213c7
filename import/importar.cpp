// The import's entries from a file: the checks that come before the file is
// opened, the whole read of the table, then the analysis or the application.
#include <algorithm>

#include "common/errores.hpp"
#include "import/importar.hpp"

namespace importar {

namespace {

const std::vector<std::string> OPCIONES = {"actualizar", "ignorar", "nuevo"};

}  // namespace

Json analizar(const std::string& ruta, const std::optional<std::string>& hoja, const Json& mapeo) {
    const std::vector<std::string> m = _validar_mapeo(mapeo);
    const lector::Tabla tabla = lector::leer(ruta, hoja);
    return _analizar(tabla, m);
}

Json aplicar(const std::string& ruta, const std::optional<std::string>& hoja, const Json& mapeo,
             const Json& duplicados) {
    const bool conocida =
        duplicados.is_string() &&
        std::find(OPCIONES.begin(), OPCIONES.end(), duplicados.get_ref<const std::string&>()) != OPCIONES.end();
    if (!conocida) throw ErrorValor("Opción de duplicados no válida.");
    const std::vector<std::string> m = _validar_mapeo(mapeo);
    const lector::Tabla tabla = lector::leer(ruta, hoja);
    return _aplicar(tabla, ruta, m, duplicados.get<std::string>());
}

}  // namespace importar

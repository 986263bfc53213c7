#include "import/lector.hpp"

#include <utility>

#include "import/csv.hpp"
#include "import/hoja.hpp"
#include "import/paquete.hpp"
#include "import/tabla.hpp"

namespace lector {

std::vector<std::optional<std::string>> hojas(const std::string& ruta) {
    if (_tipo(ruta) == TipoFichero::csv) return {"CSV"};
    Paquete z = _abrir_zip(ruta);
    std::vector<std::optional<std::string>> nombres;
    for (auto& par : _hojas(z)) nombres.push_back(std::move(par.first));
    return nombres;
}

Tabla leer(const std::string& ruta, const std::optional<std::string>& hoja, std::optional<std::int64_t> max_filas) {
    if (_tipo(ruta) == TipoFichero::csv) {
        // The text of the file is charged to the same budget as its rows.
        Presupuesto presupuesto(LIMITE_MEMORIA_TABLA);
        return _tabla([&](const Receptor& r) { _filas_csv(ruta, r, &presupuesto); }, max_filas, presupuesto);
    }
    // What the workbook holds for the whole read is charged to the same
    // budget as the rows.
    Presupuesto presupuesto(LIMITE_MEMORIA_TABLA);
    Paquete z = _abrir_zip(ruta);
    return _tabla([&](const Receptor& r) { _filas_xlsx(z, hoja, r, &presupuesto); }, max_filas, presupuesto);
}

}  // namespace lector

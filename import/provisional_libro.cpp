// TEMPORARY: stand-ins for the workbook side until it is merged. Delete.
#include "import/fuentes.hpp"

namespace lector {
class Paquete {};
void LiberarPaquete::operator()(Paquete* z) const { delete z; }
PaquetePtr _abrir_zip(const std::string&) { throw ErrorLectura("El fichero está dañado o no es un Excel (.xlsx) válido."); }
std::vector<std::pair<std::string, std::string>> _hojas_xlsx(Paquete&) { return {}; }
void _filas_xlsx(Paquete&, const std::optional<std::string>&, const Receptor&) {}
}  // namespace lector

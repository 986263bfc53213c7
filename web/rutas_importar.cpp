// The import routes over the reader and the import module.
#include "web/rutas_importar.hpp"

#include <algorithm>

#include "common/texto.hpp"
#include "import/importar.hpp"
#include "import/lector.hpp"
#include "web/ruta.hpp"
#include "web/sistema.hpp"

namespace server {

namespace {

// Bounds the rows shown, not the count: `total` is reported separately.
constexpr std::int64_t FILAS_VISTA = 20;

// A member that counts as set, as text; none otherwise.
std::optional<std::string> texto_puesto(const Json& d, std::string_view nombre) {
    // `m` is null when the member is absent; the `puesto` test has to come before the dereference.
    const Json* m = valores::miembro(d, nombre);
    if (!valores::puesto(m)) return std::nullopt;
    return valores::texto_de(*m);
}

}  // namespace

std::string _ruta(const Json& d) {
    // White space goes first, since blanks outside the quotes would hide them. Blanks inside the
    // quotes stay, as they may belong to the name.
    const std::string t = texto::recortar_amplio(texto_puesto(d, "ruta").value_or(""));
    const std::size_t i = t.find_first_not_of('"');
    // For "a.csv" in quotes, i is 1 and the last other character is at 5, so 5 - 1 + 1 = 5
    // characters are kept. Text made only of quotes gives npos and ends as empty. Quotes in the
    // middle are untouched.
    const std::string r = i == std::string::npos ? std::string() : t.substr(i, t.find_last_not_of('"') - i + 1);
    if (r.empty()) throw ErrorApi("Elige el fichero que quieres importar.");
    return r;
}

// Unlike vista_previa, this does not compare the name with the file's sheets, and a value that is
// not text is converted.
std::optional<std::string> _hoja(const Json& d) { return texto_puesto(d, "hoja"); }

Json vista_previa(const Json& d) {
    const std::string ruta = _ruta(d);
    const std::vector<std::optional<std::string>> lista = lector::hojas(ruta);
    // Only a text that counts as set can name one of the file's sheets, and a
    // sheet without a name has none to match; anything else reads the first.
    const Json* pedida = valores::miembro(d, "hoja");
    // Stays empty unless the request names an existing sheet, so an outdated name falls back to
    // the first sheet instead of failing.
    std::optional<std::string> hoja;
    if (valores::puesto(pedida) && pedida->is_string() &&
        std::find(lista.begin(), lista.end(), pedida->get_ref<const std::string&>()) != lista.end()) {
        hoja = pedida->get<std::string>();
    }
    const lector::Tabla t = lector::leer(ruta, hoja, FILAS_VISTA);

    const std::size_t ancho = t.cabeceras.size();
    Json filas = Json::array();
    for (const auto& fila : t.filas) {
        Json f = Json::array();
        for (const auto& celda : fila) f.push_back(importar::celda_json(celda));
        // Pads short rows so that cells line up with the headers: with 3 headers, a row of 1 cell
        // gains two empty texts.
        for (std::size_t i = fila.size(); i < ancho; ++i) f.push_back("");
        filas.push_back(std::move(f));
    }
    Json campos = Json::array();
    for (const auto& [clave, etiqueta] : importar::CAMPOS) campos.push_back(Json::array({clave, etiqueta}));
    Json hojas = Json::array();
    for (const auto& n : lista) hojas.push_back(n ? Json(*n) : Json(nullptr));
    // Must be settled before `hojas` is moved into the reply below. With sheets A and B and a
    // request for C, `hoja` is empty and A is reported; a file without sheets reports null.
    Json leida = hoja ? Json(*hoja) : hojas.empty() ? Json(nullptr) : hojas.front();
    return Json{{"hojas", std::move(hojas)},
                {"hoja", std::move(leida)},
                {"cabeceras", t.cabeceras},
                {"filas", std::move(filas)},
                {"total", t.total},
                {"mapeo", importar::proponer_mapeo(t.cabeceras)},
                {"campos", std::move(campos)},
                {"fichero", importar::nombre_fichero(ruta)}};
}

// Reads the path, sheet and mapping just as importar_aplicar does, so the same body describes the
// same import in both.
Json importar_analizar(const Json& d) {
    const std::string ruta = _ruta(d);
    const auto hoja = _hoja(d);
    const Json* mapeo = valores::miembro(d, "mapeo");
    return importar::analizar(ruta, hoja, valores::puesto(mapeo) ? *mapeo : Json::array());
}

Json importar_aplicar(const Json& d) {
    const std::string ruta = _ruta(d);
    const auto hoja = _hoja(d);
    const Json* mapeo = valores::miembro(d, "mapeo");
    const Json* duplicados = valores::miembro(d, "duplicados");
    // The two defaults differ: an unset `mapeo` becomes an empty list, while `duplicados` falls
    // back only when absent, so an explicit null is passed on as null.
    return importar::aplicar(ruta, hoja, valores::puesto(mapeo) ? *mapeo : Json::array(),
                             duplicados != nullptr ? *duplicados : Json("actualizar"));
}

// The path is only returned, not opened or remembered; the client sends it back as `ruta` in later
// requests.
Json elegir_fichero(const Json&) {
    const auto ruta = sistema::elegir_fichero();
    return Json{{"ruta", ruta ? Json(*ruta) : Json(nullptr)}};
}

}  // namespace server

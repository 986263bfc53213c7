// The vocabulary of the import and the column mapping: folding of header
// texts, the header rules, the proposal and the validation of a mapping.
#include <algorithm>

#include "common/errores.hpp"
#include "common/texto.hpp"
#include "import/mapeo.hpp"

namespace importar {

// "libre" and "ignorar" are keys like the others, so `_validar_mapeo` accepts both as they stand.
const std::vector<std::pair<std::string, std::string>> CAMPOS = {
    {"nombre", "Nombre"},
    {"apellidos", "Apellidos"},
    {"nombre_completo", "Nombre y apellidos"},
    {"movil", "Móvil"},
    {"poblacion", "Población"},
    {"provincia", "Provincia"},
    {"cp", "Código postal"},
    {"fecha_nacimiento", "Fecha de nacimiento"},
    {"etiquetas", "Etiquetas"},
    {"notas", "Notas"},
    {"consentimiento", "Consentimiento SMS"},
    {"libre", "Campo libre"},
    {"ignorar", "No importar"},
};

// Built from CAMPOS during static initialisation, so it must stay below it in the same source
// file: the order of initialisation is only guaranteed within one.
const std::unordered_set<std::string> CLAVES = [] {
    std::unordered_set<std::string> r;
    for (const auto& [clave, etiqueta] : CAMPOS) r.insert(clave);
    return r;
}();

const std::string MOTIVO_EXCLUSION = "En la lista de exclusión";

// Entries have to be written in folded form, lower case and without accents, or they could not
// match: "SÍ" is folded to "si" before it is looked up.
const std::unordered_set<std::string> SI = {"1", "acepta", "ok", "s", "si", "true", "verdadero", "x", "y", "yes"};
const std::unordered_set<std::string> NO = {"0", "false", "falso", "n", "no"};

namespace {

using Palabras = std::vector<std::string_view>;

// A header rule over folded text. Folded text holds only a-z, 0-9 and
// single blanks, so a word boundary falls only at a blank or an end: a
// pattern of whole words bounded on both sides is found exactly when its
// words stand one after another among the header's words.
struct Regla {
    std::vector<Palabras> secuencias;  // any of them, anywhere in the header
    std::vector<std::string_view> enteros;  // or the whole folded header equal to one of these
    // The key of CAMPOS that the rule proposes.
    std::string clave;
};

// One-word alternatives.
std::vector<Palabras> una(std::initializer_list<std::string_view> palabras) {
    std::vector<Palabras> r;
    for (const auto p : palabras) r.push_back({p});
    return r;
}

// The order is the priority, as `proponer_mapeo` takes the first rule that fits. The full-name
// rule has to come before those for "apellidos" and "nombre", either of which would also claim
// "Nombre y apellidos".
const std::vector<Regla>& reglas() {
    static const std::vector<Regla> r = {
        // \bnombre (y )?apellidos?\b|\bapellidos?,? (y )?nombre\b|\bnombre completo\b|\brazon social\b
        {{{"nombre", "apellido"},
          {"nombre", "apellidos"},
          {"nombre", "y", "apellido"},
          {"nombre", "y", "apellidos"},
          {"apellido", "nombre"},
          {"apellidos", "nombre"},
          {"apellido", "y", "nombre"},
          {"apellidos", "y", "nombre"},
          {"nombre", "completo"},
          {"razon", "social"}},
         {},
         "nombre_completo"},
        {una({"movil", "moviles", "telefono", "telefonos", "tlf", "tlfno", "telf", "tel", "celular", "whatsapp", "sms"}),
         {},
         "movil"},
        {una({"apellido", "apellidos"}), {}, "apellidos"},
        {una({"nombre"}), {}, "nombre"},
        {una({"poblacion", "localidad", "ciudad", "municipio", "pueblo"}), {}, "poblacion"},
        {una({"provincia"}), {}, "provincia"},
        // ^c ?p$|\bcodigo postal\b|\bcod postal\b|\bpostal\b: the last covers the two before it.
        {una({"postal"}), {"cp", "c p"}, "cp"},
        {{{"nacimiento"}, {"fecha", "nac"}, {"f", "nac"}, {"cumpleanos"}}, {}, "fecha_nacimiento"},
        {una({"etiqueta", "etiquetas", "tag", "tags", "categoria", "categorias"}), {}, "etiquetas"},
        {una({"nota", "notas", "observaciones", "comentario", "comentarios"}), {}, "notas"},
        {una({"consentimiento", "acepta", "rgpd", "lopd", "publicidad"}), {}, "consentimiento"},
    };
    return r;
}

// The words that name a mobile beyond doubt.
const Regla& movil_claro() {
    // A subset of the mobile words in `reglas`, without the telephone ones such as "telefono" and
    // "tel". A word added here must be added there too, since only that table proposes a key.
    static const Regla r{una({"movil", "moviles", "celular", "whatsapp", "sms"}), {}, "movil"};
    return r;
}

// The words are views into `plegado`, whose text must outlive them. An empty text gives no words.
Palabras palabras(std::string_view plegado) {
    Palabras r;
    std::size_t i = 0;
    while (i < plegado.size()) {
        std::size_t fin = plegado.find(' ', i);
        if (fin == std::string_view::npos) fin = plegado.size();
        r.push_back(plegado.substr(i, fin - i));
        i = fin + 1;
    }
    return r;
}

// `ps` must be the words of `plegado`: whole-header patterns are compared with the text, sequences
// with the words.
bool encaja(const Regla& regla, std::string_view plegado, const Palabras& ps) {
    for (const auto e : regla.enteros) {
        if (plegado == e) return true;
    }
    for (const auto& s : regla.secuencias) {
        if (s.size() > ps.size()) continue;
        // Tries each starting word: "fecha", "nac" fits "su fecha nac" at position 1, but not
        // "fecha de nac", where the words are not adjacent.
        for (std::size_t i = 0; i + s.size() <= ps.size(); ++i) {
            if (std::equal(s.begin(), s.end(), ps.begin() + static_cast<std::ptrdiff_t>(i))) return true;
        }
    }
    return false;
}

}  // namespace

std::string _normalizar(std::string_view t) {
    std::string plegado;
    texto::plegar(t, plegado);
    std::string r;
    r.reserve(plegado.size());
    bool hueco = false;
    for (const char ch : plegado) {
        const auto b = static_cast<unsigned char>(ch);
        // An accent split off by the folding disappears here without opening a gap, so "Teléfono"
        // becomes "telefono" and not two words.
        if (b >= 0x80) continue;  // outside ASCII: dropped without a trace
        const char c = (b >= 'A' && b <= 'Z') ? static_cast<char>(b + 32) : ch;
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            // The blank is written only when another word follows, which collapses runs and trims
            // both ends: " Cód. postal " becomes "cod postal".
            if (hueco && !r.empty()) r.push_back(' ');
            hueco = false;
            r.push_back(c);
        } else {
            hueco = true;
        }
    }
    return r;
}

std::vector<std::string> proponer_mapeo(const std::vector<std::string>& cabeceras) {
    std::vector<std::string> normalizadas;
    std::vector<Palabras> partidas;
    normalizadas.reserve(cabeceras.size());
    for (const auto& c : cabeceras) normalizadas.push_back(_normalizar(c));
    // A separate loop, run once all the folded texts are in place: `partidas` holds views into
    // them, and moving a short string can move its characters. `normalizadas` must not change
    // after this.
    for (const auto& n : normalizadas) partidas.push_back(palabras(n));

    // Looks at every header before any is assigned, so that a clear mobile column wins over a
    // telephone column to its left. "Teléfono", "Móvil" gives "libre:Teléfono" and "movil";
    // without a clear one, "Teléfono" itself would become "movil".
    bool hay_claro = false;
    for (std::size_t i = 0; i < normalizadas.size(); ++i) {
        hay_claro = hay_claro || encaja(movil_claro(), normalizadas[i], partidas[i]);
    }

    std::unordered_set<std::string> usados;
    std::vector<std::string> r;
    r.reserve(cabeceras.size());
    for (std::size_t i = 0; i < cabeceras.size(); ++i) {
        const bool claro = encaja(movil_claro(), normalizadas[i], partidas[i]);
        const std::string* clave = nullptr;
        for (const Regla& regla : reglas()) {
            if (regla.clave == "movil" && hay_claro && !claro) continue;
            // Each key is proposed once, but a later rule may still claim the header: a second
            // "Nombre y apellidos" finds "nombre_completo" taken and becomes "apellidos".
            if (usados.count(regla.clave) != 0) continue;
            if (encaja(regla, normalizadas[i], partidas[i])) {
                // Points into the static rule table, so it stays valid after the loop.
                clave = &regla.clave;
                break;
            }
        }
        if (clave != nullptr) {
            usados.insert(*clave);
            r.push_back(*clave);
        } else {
            // Uses the header as written, with its accents and capitals. A blank one would give
            // "libre:" without a name, which `_validar_mapeo` refuses; the tables from
            // `lector::leer` carry "Columna N" there instead.
            r.push_back("libre:" + texto::recortar_amplio(cabeceras[i]));
        }
    }
    return r;
}

// Checks the members in order and stops at the first bad one. The number of members is not
// compared with the table's columns, which are not known here.
std::vector<std::string> _validar_mapeo(const Json& mapeo) {
    if (!mapeo.is_array()) throw ErrorValor("La asignación de columnas no es válida.");
    std::vector<std::string> r;
    r.reserve(mapeo.size());
    bool hay_movil = false;
    for (const Json& m : mapeo) {
        if (!m.is_string()) {
            throw ErrorValor("Campo desconocido en la asignación de columnas: " + valores::escribir(m) + ".");
        }
        const std::string& s = m.get_ref<const std::string&>();
        // 6 is the length of "libre:", and the prefix test before it keeps `substr` within the
        // text. A name of white space alone counts as missing.
        const bool libre = s.starts_with("libre:") && !texto::recortar_amplio(std::string_view(s).substr(6)).empty();
        if (CLAVES.count(s) == 0 && !libre) {
            throw ErrorValor("Campo desconocido en la asignación de columnas: " + s + ".");
        }
        hay_movil = hay_movil || s == "movil";
        // Kept exactly as received: blanks around a free field's name are ignored for the check
        // but not removed.
        r.push_back(s);
    }
    // Tested after the loop, so an unknown field is reported first. An empty list ends here too,
    // while several "movil" members are accepted.
    if (!hay_movil) throw ErrorValor("Asigna la columna del móvil: es imprescindible para enviar SMS.");
    return r;
}

}  // namespace importar

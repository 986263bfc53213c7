/*
 * Searches, lists, saves and bulk-edits the customers kept in an SQLite database. `_where` turns a
 * filter and a search text into one condition with its values, which the listings and `ids` share,
 * and `_publico` shapes the rows read. `guardar` checks everything it can before it opens a
 * transaction, then writes the customer, the tags and the opt-out state together. The bulk actions
 * cut their selection into batches inside one transaction and return how many rows changed. The
 * table `exclusiones` ties these parts together: saving, unsubscribing and reinstating all keep it
 * in step with `baja_fecha`.
 */
#include "customers/clientes.hpp"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include "common/errores.hpp"
#include "common/texto.hpp"
#include "customers/moviles.hpp"
#include "storage/db.hpp"

namespace clientes {

// Each name is both the member read from a request and the column written, since `guardar` puts it
// into the SQL text as it is. A name added here needs a column of the same name.
const std::vector<std::string> CAMPOS_TEXTO = {"nombre", "apellidos", "poblacion", "provincia", "cp", "notas"};
const std::vector<std::string> CONSENTIMIENTOS = {"si", "no", "desconocido"};
const std::string MOTIVO_EXCLUSION = "En la lista de exclusión";

// `{d}` marks where the chosen direction goes. The first entry is also the fallback for an unknown
// order. Each one ends in `c.id`, so that equal names or towns keep a fixed order and a customer
// does not show up on two pages.
const std::vector<std::pair<std::string, std::string>> ORDENES = {
    {"nombre", "c.nombre COLLATE NOCASE {d}, c.apellidos COLLATE NOCASE {d}, c.id"},
    {"poblacion", "c.poblacion COLLATE NOCASE {d}, c.nombre COLLATE NOCASE, c.id"},
    {"alta", "c.alta {d}, c.id {d}"},
    {"movil", "c.movil {d}, c.id"},
};

// The tag names travel as a JSON array, so that a name holding any
// character (the vertical bar included) comes back whole.
const std::string ETIQUETAS_SQL =
    "(SELECT json_group_array(e.nombre) FROM cliente_etiquetas ce JOIN etiquetas e ON e.id=ce.etiqueta_id "
    "WHERE ce.cliente_id=c.id) AS etiquetas";

namespace {

// Ends in a comma because `ETIQUETAS_SQL` follows directly. `extra` is left out, and `listar_json`
// relies on that: it reshapes the tag column only.
const std::string COLUMNAS_LISTADO =
    "c.id, c.nombre, c.apellidos, c.movil, c.movil_original, c.movil_valido, c.poblacion, c.provincia, c.cp, "
    "c.consentimiento, c.baja_fecha, c.alta, ";

// ---- Small helpers ----

// The field text of a request value: an empty value gives the empty text;
// anything else its text form, trimmed.
std::string texto_campo(const Json& v) {
    // Zero and false count as empty here and give no text, unlike in `texto_elemento`, where 0
    // becomes "0" and false becomes "False".
    if (valores::vacio(v)) return {};
    return texto::recortar(valores::texto_de(v));
}

// The element text of a value (free fields, tag names): its text form,
// trimmed; only a text that is empty or white space gives the empty text.
std::string texto_elemento(const Json& v) { return texto::recortar(valores::texto_de(v)); }

// A text read from the database as JSON, or no value.
std::optional<Json> json_de_texto(const std::string& t) {
    // The reader refuses invalid UTF-8, so a text holding a broken byte is repaired first instead
    // of being lost whole.
    if (texto::utf8_valido(t)) return valores::leer_o_nada(t);
    return valores::leer_o_nada(texto::utf8_reparado(t));
}

// Whether the search text reads as a phone number: at least one digit, and
// nothing but digits, white space and the characters + ( ) . -
bool parece_telefono(std::string_view s) {
    // Blanks and punctuation alone are not enough: "( )" gives false, "+34 600-12" gives true, and
    // a single letter anywhere gives false.
    bool digito = false;
    std::size_t pos = 0;
    while (pos < s.size()) {
        const char32_t cp = texto::siguiente(s, pos);
        if (texto::es_digito(cp)) {
            digito = true;
            continue;
        }
        if (texto::es_espacio(cp)) continue;
        switch (cp) {
            case U'+': case U'(': case U')': case U'.': case U'-':
                continue;
            default:
                return false;
        }
    }
    return digito;
}

// A birth date of the shape YYYY-MM-DD written with ASCII digits.
bool forma_de_fecha(std::string_view f) {
    if (f.size() != 10) return false;
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (i == 4 || i == 7) {
            if (f[i] != '-') return false;
        } else if (f[i] < '0' || f[i] > '9') {
            return false;
        }
    }
    return true;
}

// Page bounds: an empty value stands for `defecto`; the rest through the
// integer conversion of request values (a text that is not a whole number,
// or a number beyond the 64-bit range, is an invalid value; a non-empty list
// or object a mistyped member).
std::int64_t entero_o(const Json& v, std::int64_t defecto) {
    // Zero is empty too and so stands for the default: a page size of 0 becomes 100, not the lower
    // limit of 1.
    if (valores::vacio(v)) return defecto;
    return valores::a_entero(v);
}

std::string plantilla_orden(const Json& orden) {
    // Refused even when empty. Any other value that matches no key, null and numbers included,
    // falls back to the first order, so the request's own text never reaches the ORDER BY clause.
    if (orden.is_array() || orden.is_object()) throw ErrorTipo("El orden de la lista no es válido.");
    const std::string* clave = orden.is_string() ? &orden.get_ref<const std::string&>() : nullptr;
    for (const auto& [k, plantilla] : ORDENES) {
        if (clave != nullptr && *clave == k) return plantilla;
    }
    return ORDENES.front().second;
}

std::string con_direccion(std::string plantilla, bool desc) {
    const std::string d = desc ? "DESC" : "ASC";
    for (std::size_t pos = plantilla.find("{d}"); pos != std::string::npos; pos = plantilla.find("{d}", pos)) {
        plantilla.replace(pos, 3, d);
        // Steps over the word just written, so the search goes on behind it. The order "alta"
        // holds two marks and becomes "c.alta DESC, c.id DESC".
        pos += d.size();
    }
    return plantilla;
}

bool es_consentimiento(const Json& v) {
    if (!v.is_string()) return false;
    const auto& s = v.get_ref<const std::string&>();
    // An exact comparison, without trimming or folding: "Si" and " si" are not accepted.
    return std::find(CONSENTIMIENTOS.begin(), CONSENTIMIENTOS.end(), s) != CONSENTIMIENTOS.end();
}

db::Args con_ids(db::Args delante, Ids lote) {
    // The values in `delante` belong to the placeholders that come before the IN list in the
    // statement, so they must be given in that same order.
    delante.reserve(delante.size() + lote.size());
    for (const auto id : lote) delante.emplace_back(id);
    return delante;
}

}  // namespace

// ---- Search and listing ----

filtros::Where _where(const Json& filtro, const Json& busqueda) {
    // Pieces and values grow side by side, because each "?" is matched to its value by position. A
    // new condition has to add to both in the same place.
    std::vector<std::string> partes;
    db::Args params;
    if (!valores::vacio(filtro)) {
        auto [fragmento, ps] = filtros::a_sql(filtro);
        // The brackets keep an OR inside the filter from mixing with the AND that joins the
        // pieces.
        partes.push_back("(" + fragmento + ")");
        for (auto& p : ps) params.push_back(std::move(p));
    }
    std::string buscar;
    // Null, false, 0 and the empty text mean no search; any other value that is not a text is an
    // error. A text of blanks is trimmed to nothing further down and adds no condition either.
    if (!valores::vacio(busqueda)) {
        if (!busqueda.is_string()) throw ErrorOrvela("La búsqueda debe ser un texto.");
        buscar = texto::recortar(busqueda.get_ref<const std::string&>());
    }
    if (!buscar.empty()) {
        // The columns are joined with blanks, so a search for "ana lopez" can match a first name
        // and a surname kept apart. The pattern is folded with `db::plano` to match the folding
        // done in the SQL; one folded without the other would miss accents and capitals.
        std::string condicion =
            "plano(c.nombre || ' ' || c.apellidos || ' ' || c.poblacion || ' ' || c.notas || ' ' || c.provincia || "
            "' ' || c.cp) LIKE ? ESCAPE '\\'";
        const std::string largo = "El texto de búsqueda es demasiado largo.";
        params.emplace_back(
            filtros::patron_like("%" + texto::escapar_like(db::plano(std::string_view(buscar))) + "%", largo));
        if (parece_telefono(buscar)) {
            // The order of the two patterns matters: digits alone for the normalised number, then
            // the text as typed for the original. "600 12-34" looks for 6001234 in `movil` and for
            // "600 12-34" in `movil_original`.
            condicion += " OR c.movil LIKE ? ESCAPE '\\' OR c.movil_original LIKE ? ESCAPE '\\'";
            params.emplace_back(filtros::patron_like("%" + texto::solo_digitos(buscar) + "%", largo));
            params.emplace_back(filtros::patron_like("%" + texto::escapar_like(buscar) + "%", largo));
        }
        partes.push_back("(" + condicion + ")");
    }
    // A condition that is true for every row, so that a caller can always put it after WHERE.
    // `selecciona_todos` recognises this exact text.
    if (partes.empty()) return {"1=1", {}};
    std::string fragmento = partes[0];
    for (std::size_t i = 1; i < partes.size(); ++i) fragmento += " AND " + partes[i];
    return {std::move(fragmento), std::move(params)};
}

Json _publico(const Json& f) {
    Json r = f;
    if (auto it = r.find("etiquetas"); it != r.end()) {
        Json nombres = Json::array();
        // The tags come as the JSON text built by `ETIQUETAS_SQL` or as a list already decoded.
        // Null, the empty text and any other type give no names.
        if (it->is_array()) {
            nombres = *it;
        } else if (it->is_string() && !it->get_ref<const std::string&>().empty()) {
            const auto& t = it->get_ref<const std::string&>();
            auto leido = json_de_texto(t);
            // A tag text that cannot be read is an error, while an unreadable `extra` below turns
            // into an empty object.
            if (!leido || !leido->is_array()) throw ErrorOrvela("La lista de etiquetas leída no es válida.");
            nombres = std::move(*leido);
        }
        std::vector<std::pair<std::string, Json>> orden;
        orden.reserve(nombres.size());
        for (auto& n : nombres) {
            // The lower-case key is finished before the name is moved: the arguments are worked
            // out first, and the move happens only when the pair is built.
            orden.emplace_back(texto::minusculas(n.is_string() ? n.get_ref<const std::string&>() : valores::texto_de(n)),
                               std::move(n));
        }
        // Sorts by the bytes of the lower-case names: "beta" and "Alfa" come out as "Alfa",
        // "beta", and a name starting with "é" goes after "z". `escribir_etiquetas` repeats this
        // sort and must change together with it.
        std::stable_sort(orden.begin(), orden.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        Json lista = Json::array();
        for (auto& [clave, n] : orden) lista.push_back(std::move(n));
        *it = std::move(lista);
    } else {
        // A row read without the tag column still gets an empty list, so readers can count on the
        // member being there. `extra` is not added in that way.
        r["etiquetas"] = Json::array();
    }
    if (auto it = r.find("extra"); it != r.end()) {
        // A value that is not a text goes through its JSON text and back, so an object already
        // decoded keeps its members.
        const std::string t = it->is_string() ? it->get<std::string>() : valores::texto_de(*it);
        if (t.empty()) {
            *it = Json::object();
        } else {
            auto leido = json_de_texto(t);
            *it = leido ? std::move(*leido) : Json::object();
        }
    }
    return r;
}

namespace {

// Whether a WHERE pair selects every customer. The statements leave such a
// condition out, so that SQLite counts the whole table by its shortcut
// instead of visiting every row.
bool selecciona_todos(const filtros::Where& w) {
    // The bracketed form is what a filter whose own fragment is "1=1" becomes once `_where` has
    // wrapped it. The values must be empty too, as a dropped clause would leave them without a
    // placeholder.
    return w.second.empty() && (w.first == "1=1" || w.first == "(1=1)");
}

// The WHERE clause of a pair, with its leading blank, or nothing.
std::string clausula_where(const filtros::Where& w) { return selecciona_todos(w) ? std::string() : " WHERE " + w.first; }

// The listing's two statements: the count, then the page, which `pagina`
// runs with the count, its text, its values and its size at most, and whose
// result is returned.
template <class F>
auto listado(const Json& filtro, const Json& busqueda, const Json& orden, bool desc, const Json& desde,
             const Json& cuantos, F&& pagina) {
    // One condition and one set of values serve both statements, so the total counts the same rows
    // that the page is cut from.
    const filtros::Where w = _where(filtro, busqueda);
    const std::string donde = clausula_where(w);
    const auto cuenta = db::fila("SELECT COUNT(*) n FROM clientes c" + donde, w.second);
    const Json total = cuenta ? (*cuenta)["n"] : Json(0);
    const std::string clausula = con_direccion(plantilla_orden(orden), desc);
    // A negative start is read as 0.
    const std::int64_t saltar = std::max<std::int64_t>(0, entero_o(desde, 0));
    // Keeps the page between 1 and 1000 rows: -5 gives 1, 5000 gives 1000, and an empty value
    // gives 100.
    const std::int64_t tamano = std::clamp<std::int64_t>(entero_o(cuantos, 100), 1, 1000);
    db::Args ps = w.second;
    // Size first and start second, behind the values of the condition, to match "LIMIT ? OFFSET ?"
    // at the end of the statement.
    ps.emplace_back(tamano);
    ps.emplace_back(saltar);
    return pagina(total,
                  "SELECT " + COLUMNAS_LISTADO + ETIQUETAS_SQL + " FROM clientes c" + donde + " ORDER BY " + clausula +
                      " LIMIT ? OFFSET ?",
                  ps, static_cast<std::size_t>(tamano));
}

// The names of a tag list in the form the database writes it (a JSON list
// of texts without escapes, in valid UTF-8, without blanks), as views into
// it; false for any other text, which takes the general road.
bool nombres_simples(std::string_view t, std::vector<std::string_view>& nombres) {
    nombres.clear();
    if (t.size() < 2 || t.front() != '[' || t.back() != ']') return false;
    // With no backslash in the text no quote can be escaped, so the next quote found is the one
    // that closes the name. Such a text is left to the JSON reader.
    for (const char c : t) {
        if (c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
    }
    if (!texto::utf8_valido(t)) return false;
    std::size_t pos = 1;
    const std::size_t fin = t.size() - 1;
    // Takes a name, then a comma or the end. In ["a","b"], `fin` is 8: the first name closes at 3,
    // the comma is at 4, and the second closes at 7, just before the end. "[]" skips the loop and
    // gives no names.
    while (pos < fin) {
        if (t[pos] != '"') return false;
        const std::size_t cierre = t.find('"', pos + 1);
        // Also true when no quote is found, because `npos` is the largest value.
        if (cierre >= fin) return false;
        nombres.push_back(t.substr(pos + 1, cierre - pos - 1));
        pos = cierre + 1;
        if (pos == fin) break;
        if (t[pos] != ',') return false;
        ++pos;
        // A comma with nothing behind it is not valid JSON. On a false return `nombres` may hold
        // some names already, so it must not be used.
        if (pos == fin) return false;
    }
    return true;
}

// The tag column of a listing row as `_publico` makes it, written.
void escribir_etiquetas(std::string& s, const db::FilaSql& f, int i, std::vector<std::string_view>& nombres) {
    // `nombres` is handed in by the caller to reuse its memory from row to row. Its views lead
    // into the text of the current row and are used up before the next one is read.
    if (f.tipo(i) == db::TipoValor::Texto && nombres_simples(f.texto(i), nombres)) {
        if (nombres.size() > 1) {
            std::vector<std::pair<std::string, std::string_view>> orden;
            orden.reserve(nombres.size());
            for (const std::string_view n : nombres) orden.emplace_back(texto::minusculas(n), n);
            std::stable_sort(orden.begin(), orden.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            // Only the views are put in order; the names themselves stay in the row's text.
            for (std::size_t k = 0; k < orden.size(); ++k) nombres[k] = orden[k].second;
        }
        s.push_back('[');
        for (std::size_t k = 0; k < nombres.size(); ++k) {
            if (k > 0) s += ", ";
            valores::escribir_texto(s, nombres[k]);
        }
        s.push_back(']');
        return;
    }
    // The general road: a record with this one column goes through `_publico`, so odd tag texts
    // get the same result and the same errors as in `listar`.
    Json r = Json::object();
    r["etiquetas"] = f.valor(i);
    s += valores::escribir(_publico(r)["etiquetas"]);
}

void escribir_columna(std::string& s, const db::FilaSql& f, int i) {
    switch (f.tipo(i)) {
        case db::TipoValor::Nulo:
            s += "null";
            break;
        case db::TipoValor::Entero:
            valores::escribir_entero(s, f.entero(i));
            break;
        case db::TipoValor::Real:
            valores::escribir_real(s, f.real(i));
            break;
        case db::TipoValor::Texto:
        case db::TipoValor::Blob:
            // The bytes of a blob are written as a quoted text, with invalid UTF-8 replaced, which
            // is what `escribir` does with a binary value of no special subtype.
            valores::escribir_texto(s, f.texto(i));
            break;
    }
}

}  // namespace

Json listar(const Json& filtro, const Json& busqueda, const Json& orden, bool desc, const Json& desde,
            const Json& cuantos) {
    // Builds the page as values, each row through `_publico`. `listar_json` gives the same record
    // as text without building those values, so a change to the shape of one belongs in the other
    // too.
    return listado(filtro, busqueda, orden, desc, desde, cuantos,
                   [](const Json& total, const std::string& sql, const db::Args& ps, std::size_t) {
                       const Json filas = db::filas(sql, ps);
                       Json r = Json::object();
                       r["total"] = total;
                       Json lista = Json::array();
                       for (const auto& f : filas) lista.push_back(_publico(f));
                       r["filas"] = std::move(lista);
                       return r;
                   });
}

std::string listar_json(const Json& filtro, const Json& busqueda, const Json& orden, bool desc, const Json& desde,
                        const Json& cuantos) {
    return listado(
        filtro, busqueda, orden, desc, desde, cuantos, [](const Json& total, const std::string& sql, const db::Args& ps, std::size_t tamano) {
            std::string s;
            // Room for a page of rows of the usual size.
            s.reserve(256 + 320 * tamano);
            // Written by hand with the separators that `escribir` uses, ", " and ": ", so that the
            // reply reads like any other JSON text of the program.
            s += "{\"total\": " + valores::escribir(total) + ", \"filas\": [";
            // Each column's name as the record's key, written once.
            std::vector<std::string> claves;
            int etiquetas = -1;
            std::vector<std::string_view> nombres;
            bool primera = true;
            db::recorrer(sql, ps, [&](const db::FilaSql& f) {
                const int n = f.columnas();
                // The column names are taken from the first row, as they are the same for each row
                // of a statement. With no rows this never runs and the list closes empty.
                if (primera) {
                    for (int i = 0; i < n; ++i) {
                        std::string clave;
                        valores::escribir_texto(clave, f.nombre(i));
                        clave += ": ";
                        claves.push_back(std::move(clave));
                        // Remembers which column needs the tag treatment, so that later rows
                        // compare a number instead of a name.
                        if (f.nombre(i) == "etiquetas") etiquetas = i;
                    }
                } else {
                    s += ", ";
                }
                primera = false;
                s.push_back('{');
                for (int i = 0; i < n; ++i) {
                    if (i > 0) s += ", ";
                    s += claves[static_cast<std::size_t>(i)];
                    if (i == etiquetas) escribir_etiquetas(s, f, i, nombres);
                    else escribir_columna(s, f, i);
                }
                s.push_back('}');
            });
            s += "]}";
            return s;
        });
}

Json ids(const Json& filtro, const Json& busqueda) {
    const auto [fragmento, params] = _where(filtro, busqueda);
    Json r = Json::array();
    db::Paso paso;
    // The condition can follow WHERE directly, since `_where` gives "1=1" when there is nothing to
    // filter. There is no page limit: every matching id is returned, in ascending order.
    db::_con()->cada_fila("SELECT c.id FROM clientes c WHERE " + fragmento + " ORDER BY c.id", params,
                          [&](const Json& f) { r.push_back(f["id"]); });
    return r;
}

std::optional<Json> obtener(const Json& cid) {
    // Reads all columns, `extra` and the opt-out fields included, unlike the listing. `guardar`
    // uses this record as the state before the save, so it needs `consentimiento`, `movil`,
    // `baja_fecha` and `baja_motivo` in it.
    const auto f = db::fila("SELECT c.*, " + ETIQUETAS_SQL + " FROM clientes c WHERE c.id=?", {cid});
    if (!f) return std::nullopt;
    Json r = _publico(*f);
    r["grupos"] = db::filas(
        "SELECT g.id, g.nombre FROM grupo_clientes gc JOIN grupos g ON g.id=gc.grupo_id WHERE gc.cliente_id=? "
        "ORDER BY g.nombre COLLATE NOCASE",
        {cid});
    return r;
}

// ---- Saving ----

std::int64_t _etiqueta_id(const std::string& nombre) {
    // Finds the tag whatever its capitals and creates it only when there is none, so "VIP" and
    // "vip" share one tag under the spelling that came first. SQLite's NOCASE folds ASCII letters
    // only: "Ñ" and "ñ" stay two tags.
    if (auto r = db::fila("SELECT id FROM etiquetas WHERE nombre=? COLLATE NOCASE", {Json(nombre)})) {
        return (*r)["id"].get<std::int64_t>();
    }
    return db::ejecutar("INSERT INTO etiquetas(nombre) VALUES(?)", {Json(nombre)});
}

bool _excluido(const Json& movil) {
    // Without a number there is nothing to look up, so the answer is given without a query.
    if (movil.is_null() || (movil.is_string() && movil.get_ref<const std::string&>().empty())) return false;
    return db::fila("SELECT 1 FROM exclusiones WHERE movil=?", {movil}).has_value();
}

// Handles a new customer and a partial change alike: a member missing from `datos` leaves its
// column alone, while one that is present but empty clears it. Returns the customer's id.
Json guardar(const Json& datos) {
    const Json* p_id = valores::miembro(datos, "id");
    const Json cid_dado = p_id != nullptr ? *p_id : Json(nullptr);
    // An id of null, 0 or "" means a new customer.
    const bool actualizar = !valores::vacio(cid_dado);

    // 1. The stored customer.
    std::optional<Json> anterior;
    if (actualizar) {
        anterior = obtener(cid_dado);
        if (!anterior) throw ErrorValor("Ese cliente ya no existe.");
    }

    // 2. One timestamp for the whole save.
    const std::string ahora = db::ahora();
    // The keys gathered here become the column names of the UPDATE or INSERT. They come from this
    // code, never from the request; the request's values go in as bound parameters.
    Json campos = Json::object();

    // 3. Text fields.
    for (const auto& k : CAMPOS_TEXTO) {
        if (const Json* v = valores::miembro(datos, k)) campos[k] = texto_campo(*v);
    }

    // 4. Birth date.
    if (const Json* v = valores::miembro(datos, "fecha_nacimiento")) {
        const std::string f = texto_campo(*v);
        if (!f.empty() && !forma_de_fecha(f)) throw ErrorValor("La fecha de nacimiento no es válida.");
        // An empty date is stored as NULL, not as an empty text.
        campos["fecha_nacimiento"] = f.empty() ? Json(nullptr) : Json(f);
    }

    // 5. Free fields, replaced as a whole.
    if (const Json* v = valores::miembro(datos, "extra")) {
        // An empty value of any type, such as null or [], clears the free fields; only a non-empty
        // value that is not an object is refused.
        if (!valores::vacio(*v) && !v->is_object()) throw ErrorOrvela("Los campos libres deben llegar como un objeto.");
        valores::Objeto limpio(v->is_object() ? v->size() : 0);
        if (v->is_object()) {
            for (const auto& [k, valor] : v->items()) {
                std::string nombre = texto::recortar(k);
                std::string texto_valor = texto_elemento(valor);
                // Pairs whose name or value is empty after trimming are dropped: {" talla ": 0,
                // "x": ""} is stored as {"talla": "0"}. Two names that become equal by trimming
                // share the first one's place and keep the last value.
                if (!nombre.empty() && !texto_valor.empty()) limpio.poner(std::move(nombre), Json(std::move(texto_valor)));
            }
        }
        campos["extra"] = valores::escribir(limpio.terminar());
    }

    // 6. Mobile, unique among valid mobiles.
    const Json* p_movil = valores::miembro(datos, "movil");
    if (p_movil != nullptr) {
        const auto [movil, valido] = moviles::normalizar(*p_movil);
        campos["movil"] = movil ? Json(*movil) : Json(nullptr);
        campos["movil_valido"] = valido ? 1 : 0;
        campos["movil_original"] = moviles::como_texto(*p_movil);
        // A number that is not valid is stored with `movil_valido` 0 and is not compared with the
        // others, so several customers may hold the same one.
        if (valido) {
            const auto otro = db::fila(
                "SELECT id, nombre, apellidos FROM clientes WHERE movil=? AND movil_valido=1 AND id IS NOT ?",
                {Json(*movil), actualizar ? cid_dado : Json(nullptr)});
            if (otro) {
                const std::string nombre =
                    valores::texto_de((*otro)["nombre"]) + " " + valores::texto_de((*otro)["apellidos"]);
                // The message leaves out the first two characters of the normalised number.
                throw ErrorValor("Ya existe un cliente con el móvil " + movil->substr(2) + ": " +
                                 texto::recortar(nombre) + ".");
            }
        }
    }

    // 7. Consent, stamped only when it changes.
    if (const Json* v = valores::miembro(datos, "consentimiento")) {
        if (!es_consentimiento(*v)) throw ErrorValor("Valor de consentimiento no válido.");
        // Sending the same value again keeps the old date and origin, so saving a form without
        // touching the consent does not renew it. A new customer has nothing to compare with and
        // gets the stamp.
        if (!anterior || (*anterior)["consentimiento"] != *v) {
            campos["consentimiento"] = *v;
            campos["consentimiento_fecha"] = ahora;
            campos["consentimiento_origen"] = "manual";
        }
    }

    // 8. A new customer needs a name or a mobile.
    if (!actualizar) {
        // `get_ref` needs a text here, and there is one because `texto_campo` gives nothing else.
        // A mobile counts as soon as there is a normalised form, valid or not.
        const bool con_nombre = campos.contains("nombre") && !campos["nombre"].get_ref<const std::string&>().empty();
        const bool con_movil = campos.contains("movil") && !campos["movil"].is_null();
        if (!con_nombre && !con_movil) throw ErrorValor("Escribe al menos el nombre o el móvil.");
    }

    // The tag list is walked only when it is a list.
    const Json* p_etiquetas = valores::miembro(datos, "etiquetas");
    // Checked before the transaction, so a wrong type stops the save with nothing written. An
    // empty value such as null passes and later removes all tags; a missing member leaves them
    // alone.
    if (p_etiquetas != nullptr && !valores::vacio(*p_etiquetas) && !p_etiquetas->is_array()) {
        throw ErrorTipo("Las etiquetas deben llegar como una lista.");
    }

    // 9. The write.
    return db::transaccion([&](db::Conexion& c) -> Json {
        // Set on each save, so there is at least one column and the SET list below is never empty.
        campos["modificado"] = ahora;
        Json cid = cid_dado;
        db::Args valores_campos;
        valores_campos.reserve(campos.size() + 1);
        if (actualizar) {
            std::string sql = "UPDATE clientes SET ";
            bool primero = true;
            // Names and values are gathered in the same pass, which keeps each "?" in line with
            // its value; the id goes last, for the WHERE.
            for (const auto& [k, v] : campos.items()) {
                if (!primero) sql += ", ";
                primero = false;
                sql += k + "=?";
                valores_campos.push_back(v);
            }
            sql += " WHERE id=?";
            // SQLite counts the rows an UPDATE matches even when the values stay the same, so a
            // count of zero means that the row is gone.
            valores_campos.push_back(cid);
            // A customer deleted by another thread since the check above.
            if (c.ejecutar(sql, valores_campos).filas == 0) throw ErrorValor("Ese cliente ya no existe.");
        } else {
            // Set only on insertion, so later saves do not change it. On a new customer it equals
            // `modificado`.
            campos["alta"] = ahora;
            std::string columnas;
            std::string marcas;
            for (const auto& [k, v] : campos.items()) {
                if (!columnas.empty()) {
                    columnas += ",";
                    marcas += ",";
                }
                columnas += k;
                marcas += "?";
                valores_campos.push_back(v);
            }
            cid = c.ejecutar("INSERT INTO clientes(" + columnas + ") VALUES(" + marcas + ")", valores_campos).id;
        }

        if (p_etiquetas != nullptr) {
            // The list sent replaces the old one whole: all links go first, then those named are
            // put back.
            c.ejecutar("DELETE FROM cliente_etiquetas WHERE cliente_id=?", {cid});
            std::vector<std::string> nombres;
            std::unordered_set<std::string> vistos;
            if (p_etiquetas->is_array()) {
                for (const auto& e : *p_etiquetas) {
                    std::string n = texto_elemento(e);
                    // Drops blank names and exact repeats. "VIP" and "vip" both get through, lead
                    // to the same tag id, and the second link is left to OR IGNORE.
                    if (n.empty() || !vistos.insert(n).second) continue;
                    nombres.push_back(std::move(n));
                }
            }
            for (const auto& n : nombres) {
                c.ejecutar("INSERT OR IGNORE INTO cliente_etiquetas VALUES(?, ?)", {cid, Json(_etiqueta_id(n))});
            }
        }

        // The mobile after the save.
        Json movil = nullptr;
        if (p_movil != nullptr) movil = campos["movil"];
        else if (anterior) movil = (*anterior)["movil"];
        // True only when this save brought a valid number; a number that was already stored does
        // not count, even if it is valid.
        const bool movil_valido_nuevo = p_movil != nullptr && campos["movil_valido"] == 1;

        // A new valid mobile of an unsubscribed customer goes onto the opt-out list.
        if (anterior && !valores::vacio((*anterior)["baja_fecha"]) && movil_valido_nuevo &&
            movil != (*anterior)["movil"]) {
            // An unsubscribed customer who changes number must not become reachable at the new
            // one, so it goes onto the list with the customer's own reason. An entry already there
            // is kept by OR IGNORE.
            std::string motivo = valores::texto_de((*anterior)["baja_motivo"]);
            // The null test is needed because `texto_de` turns null into the word "null", which
            // would otherwise be stored as the reason.
            if ((*anterior)["baja_motivo"].is_null() || motivo.empty()) motivo = "Baja";
            c.ejecutar("INSERT OR IGNORE INTO exclusiones(movil, fecha, motivo) VALUES(?, ?, ?)",
                       {movil, Json(ahora), Json(motivo)});
        }

        // A mobile on the opt-out list unsubscribes an active customer.
        if ((movil_valido_nuevo || p_movil == nullptr) && _excluido(movil)) {
            // Someone already unsubscribed keeps the old date and reason. SQLite works out all new
            // values from the row as it was, so the CASE still sees the old `baja_fecha` although
            // the same statement sets it. A save without a mobile gets here as well, by the stored
            // number.
            c.ejecutar(
                "UPDATE clientes SET baja_fecha=COALESCE(baja_fecha, ?), "
                "baja_motivo=CASE WHEN baja_fecha IS NULL THEN ? ELSE baja_motivo END WHERE id=?",
                {Json(ahora), Json(MOTIVO_EXCLUSION), cid});
        }
        return cid;
    });
}

// ---- Bulk actions ----

std::vector<std::int64_t> _enteros(const Json& ids_) {
    if (!ids_.is_array()) throw ErrorTipo("La selección de clientes debe ser una lista.");
    std::vector<std::int64_t> todos;
    todos.reserve(ids_.size());
    // One element that cannot be converted stops the whole action. "3" and 3.9 both give 3;
    // repeated ids are kept.
    for (const auto& v : ids_) todos.push_back(valores::a_entero(v));
    return todos;
}

std::vector<Ids> _tramos(Ids ids_, std::size_t n) {
    // A size of zero would divide by zero below and the loop would never move on.
    if (n == 0) throw std::invalid_argument("El tamaño de lote debe ser mayor que cero.");
    std::vector<Ids> tramos;
    tramos.reserve((ids_.size() + n - 1) / n);
    // The pieces are views into the caller's ids, which must outlive them. 1201 ids in batches of
    // 500 make three pieces of 500, 500 and 201; an empty selection makes none, so no statement
    // ends up with an empty IN list.
    for (std::size_t i = 0; i < ids_.size(); i += n) tramos.push_back(ids_.subspan(i, std::min(n, ids_.size() - i)));
    return tramos;
}

std::vector<std::vector<std::int64_t>> _lotes(const Json& ids_, std::size_t n) {
    if (n == 0) throw std::invalid_argument("El tamaño de lote debe ser mayor que cero.");
    const std::vector<std::int64_t> todos = _enteros(ids_);
    std::vector<std::vector<std::int64_t>> lotes;
    for (const Ids tramo : _tramos(todos, n)) lotes.emplace_back(tramo.begin(), tramo.end());
    return lotes;
}

// For 3 gives "?,?,?". Values are bound one by one, and SQLite limits how many a statement may
// have, which is why selections travel in batches.
std::string _marcas(std::size_t n) {
    std::string r;
    r.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) r.push_back(',');
        r.push_back('?');
    }
    return r;
}

namespace {

// The bulk actions take their selection from `seleccion()`, called where the
// selection is first needed: a JSON list is converted there, inside the
// transaction and after the checks of the other values.
template <class F>
std::int64_t dar_baja_de(const F& seleccion, const Json& motivo) {
    // One timestamp for all batches, so that the whole action carries the same date.
    const std::string sello = db::ahora();
    const std::string razon = valores::vacio(motivo) ? std::string() : valores::texto_de(motivo);
    return db::transaccion([&](db::Conexion& c) {
        // Held in a local variable because the batches are views into it.
        const auto ids_ = seleccion();
        std::int64_t n = 0;
        for (const Ids lote : _tramos(ids_)) {
            const std::string marcas = _marcas(lote.size());
            // Puts every valid mobile of the batch on the opt-out list, also those of customers
            // who were unsubscribed before, in case theirs is not there yet. An existing entry
            // keeps its date and reason.
            c.ejecutar("INSERT OR IGNORE INTO exclusiones(movil, fecha, motivo) SELECT movil, ?, ? FROM clientes "
                       "WHERE id IN (" + marcas + ") AND movil_valido=1",
                       con_ids({Json(sello), Json(razon)}, lote));
            // Only customers still active are changed and counted. An id that appears twice adds
            // one, because by the second time its date is set.
            n += c.ejecutar("UPDATE clientes SET baja_fecha=?, baja_motivo=?, modificado=? WHERE id IN (" + marcas +
                                ") AND baja_fecha IS NULL",
                            con_ids({Json(sello), Json(razon), Json(sello)}, lote))
                     .filas;
        }
        return n;
    });
}

template <class F>
std::int64_t borrar_de(const F& seleccion) {
    return db::transaccion([&](db::Conexion& c) {
        const auto ids_ = seleccion();
        std::int64_t n = 0;
        for (const Ids lote : _tramos(ids_)) {
            // Counts the rows really deleted: an id that does not exist, or was already deleted by
            // an earlier batch, adds nothing.
            n += c.ejecutar("DELETE FROM clientes WHERE id IN (" + _marcas(lote.size()) + ")", con_ids({}, lote)).filas;
        }
        return n;
    });
}

template <class F>
std::int64_t marcar_consentimiento_de(const F& seleccion, const Json& valor, const std::string& origen) {
    // Comes first, so that with both a bad value and a bad selection it is the value that gets
    // reported.
    if (!es_consentimiento(valor)) throw ErrorValor("Valor de consentimiento no válido.");
    const std::string sello = db::ahora();
    return db::transaccion([&](db::Conexion& c) {
        const auto ids_ = seleccion();
        std::int64_t n = 0;
        for (const Ids lote : _tramos(ids_)) {
            // Unlike `guardar`, this stamps date and origin even when the value stays the same,
            // and counts each customer found. An id repeated in two batches is counted twice.
            n += c.ejecutar("UPDATE clientes SET consentimiento=?, consentimiento_fecha=?, consentimiento_origen=?, "
                            "modificado=? WHERE id IN (" + _marcas(lote.size()) + ")",
                            con_ids({valor, Json(sello), Json(origen), Json(sello)}, lote))
                     .filas;
        }
        return n;
    });
}

template <class F>
std::int64_t etiquetar_de(const F& seleccion, const Json& nombre, bool quitar) {
    const std::string etiqueta = texto_campo(nombre);
    // 0 and false are refused as well, since `texto_campo` reads them as empty.
    if (etiqueta.empty()) throw ErrorValor("Escribe el nombre de la etiqueta.");
    // The return type is spelled out because `return 0` would otherwise give int and clash with
    // the type of `n`.
    return db::transaccion([&](db::Conexion& c) -> std::int64_t {
        const auto ids_ = seleccion();
        // Converted and cut before the tag is looked up, so a selection that is not valid fails
        // before any tag is created.
        const auto lotes = _tramos(ids_);
        std::int64_t eid = 0;
        if (quitar) {
            // A name that no tag has removes nothing and creates no tag.
            const auto r = c.fila("SELECT id FROM etiquetas WHERE nombre=? COLLATE NOCASE", {Json(etiqueta)});
            if (!r) return 0;
            eid = (*r)["id"].get<std::int64_t>();
        } else {
            // Creates the tag if it is missing, even when the selection turns out to hold no
            // existing customer.
            eid = _etiqueta_id(etiqueta);
        }
        std::int64_t n = 0;
        for (const Ids lote : lotes) {
            const std::string marcas = _marcas(lote.size());
            if (quitar) {
                // Counts the links removed; customers who did not have the tag add nothing.
                n += c.ejecutar("DELETE FROM cliente_etiquetas WHERE etiqueta_id=? AND cliente_id IN (" + marcas + ")",
                                con_ids({Json(eid)}, lote))
                         .filas;
            } else {
                // Going through a SELECT on `clientes` leaves out ids that do not exist, and OR
                // IGNORE leaves out customers who already have the tag. The count is therefore of
                // those newly tagged.
                n += c.ejecutar("INSERT OR IGNORE INTO cliente_etiquetas(cliente_id, etiqueta_id) SELECT id, ? FROM "
                                "clientes WHERE id IN (" + marcas + ")",
                                con_ids({Json(eid)}, lote))
                         .filas;
            }
        }
        return n;
    });
}

}  // namespace

std::int64_t dar_baja(const Json& ids_, const Json& motivo) {
    // The conversion waits inside the lambda, so a malformed list is reported from within the
    // transaction, after the other values have been prepared. The overloads for a JSON list
    // further down work the same way.
    return dar_baja_de([&] { return _enteros(ids_); }, motivo);
}

std::int64_t dar_baja(Ids ids_, const Json& motivo) {
    // Hands over the view itself without copying the ids, so the caller's array must stay alive
    // and unchanged until the call returns.
    return dar_baja_de([&] { return ids_; }, motivo);
}

void quitar_baja(const Json& cid) {
    db::transaccion([&](db::Conexion& c) {
        // Read inside the transaction, so that the mobile taken off the list
        // is that of the customer reinstated here.
        const auto f = c.fila("SELECT movil, movil_valido FROM clientes WHERE id=?", {cid});
        if (!f) throw ErrorValor("Ese cliente ya no existe.");
        const std::string sello = db::ahora();
        // Clears date and reason together, as `dar_baja` sets them together.
        c.ejecutar("UPDATE clientes SET baja_fecha=NULL, baja_motivo='', modificado=? WHERE id=?", {Json(sello), cid});
        const Json& movil = (*f)["movil"];
        if (!valores::vacio(movil) && !valores::vacio((*f)["movil_valido"])) {
            // Needed for the reinstatement to last: `guardar` unsubscribes again any customer
            // whose stored mobile is still on the list. The entry goes by number, and only for a
            // valid one, in line with `dar_baja`, which adds only valid ones.
            c.ejecutar("DELETE FROM exclusiones WHERE movil=?", {movil});
        }
    });
}

std::int64_t borrar(const Json& ids_) {
    return borrar_de([&] { return _enteros(ids_); });
}

std::int64_t borrar(Ids ids_) {
    return borrar_de([&] { return ids_; });
}

std::int64_t marcar_consentimiento(const Json& ids_, const Json& valor, const std::string& origen) {
    return marcar_consentimiento_de([&] { return _enteros(ids_); }, valor, origen);
}

std::int64_t marcar_consentimiento(Ids ids_, const Json& valor, const std::string& origen) {
    return marcar_consentimiento_de([&] { return ids_; }, valor, origen);
}

std::int64_t etiquetar(const Json& ids_, const Json& nombre, bool quitar) {
    return etiquetar_de([&] { return _enteros(ids_); }, nombre, quitar);
}

std::int64_t etiquetar(Ids ids_, const Json& nombre, bool quitar) {
    return etiquetar_de([&] { return ids_; }, nombre, quitar);
}

}  // namespace clientes

/*
 * Turns a filter document, an object whose "y" list holds conditions and "o" groups of
 * alternatives, into a SQL WHERE fragment over the alias `c` with its arguments, and into a
 * Spanish sentence. Translation validates each document first and then appends text and arguments
 * in step, so that the "?" marks and the values stay in the same order. A condition on a dynamic
 * group re-enters the translation with that group's stored document, sharing one state that
 * carries the reference day and the limits on nesting. The sentence path does not run the
 * validation; it makes its own checks while it words each condition.
 */
#include "customers/filtros.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>

#include "common/errores.hpp"
#include "common/texto.hpp"

namespace filtros {

// Validation takes both the known fields and their operators from this table. A field added here
// also needs a branch in `_condicion`, which otherwise ends in its unknown-field error. The entry
// "libre" serves every field written as "libre:" plus a key.
const std::vector<std::pair<std::string, std::vector<std::string>>> OPERADORES = {
    {"poblacion", {"es", "no_es", "contiene"}},
    {"provincia", {"es", "no_es", "contiene"}},
    {"cp", {"es", "empieza"}},
    {"edad", {"entre"}},
    {"cumple_mes", {"es"}},
    {"fecha_nacimiento", {"entre"}},
    {"alta", {"entre"}},
    {"etiqueta", {"tiene", "no_tiene"}},
    {"libre", {"es", "contiene", "vacio"}},
    {"consentimiento", {"es"}},
    {"baja", {"es"}},
    {"movil_valido", {"es"}},
    {"campana", {"recibio", "no_recibio"}},
    {"grupo", {"en", "no_en"}},
};

// A field listed here is described by the shared pattern of label, verb and values; the other
// fields have their own branch in `_describir_condicion`.
const std::vector<std::pair<std::string, std::string>> NOMBRES = {
    {"poblacion", "Población"},
    {"provincia", "Provincia"},
    {"cp", "Código postal"},
};

// The first text is the value compared with the column and the only one validation accepts; the
// second is its wording in a sentence.
const std::vector<std::pair<std::string, std::string>> CONSENTIMIENTO = {
    {"si", "sí"},
    {"no", "no"},
    {"desconocido", "desconocido"},
};

// Indexed by month number minus one, so callers check the range 1 to 12 first.
const std::vector<std::string> MESES = {"enero",   "febrero", "marzo",      "abril",   "mayo",      "junio",
                                        "julio",   "agosto",  "septiembre", "octubre", "noviembre", "diciembre"};

namespace {

constexpr std::string_view PREFIJO_LIBRE = "libre:";

// How far a translation may follow dynamic groups: groups nested on one
// path, and group expansions in the whole translation.
constexpr std::size_t MAX_PROFUNDIDAD = 32;
// The depth limit alone would not bound the work: a filter naming 40 groups that each name 40 more
// is only two levels deep but makes 40 + 1,600 expansions.
constexpr int MAX_EXPANSIONES = 1000;

// Has static lifetime because `leer` returns a reference to it.
const Json NULO;

// A member of a condition; an absent one reads as null.
const Json& leer(const Json& c, std::string_view nombre) {
    const Json* m = valores::miembro(c, nombre);
    return m != nullptr ? *m : NULO;
}

// Linear search by key. The result points into the table, so it stays valid as long as the table
// does; nullptr means the key is absent.
template <class Tabla>
const auto* buscar(const Tabla& tabla, std::string_view clave) {
    for (const auto& entrada : tabla) {
        if (entrada.first == clave) return &entrada.second;
    }
    // The cast gives the null pointer the same type as the return above, which the deduced return
    // type requires.
    return static_cast<decltype(&tabla.front().second)>(nullptr);
}

// A 64-bit integer (a JSON number without fraction or exponent).
std::optional<std::int64_t> entero(const Json& v) {
    // The JSON library keeps signed and unsigned integers as separate types, so both have to be
    // read here.
    if (v.type() == Json::value_t::number_integer) return v.get<std::int64_t>();
    if (v.type() == Json::value_t::number_unsigned) {
        const auto u = v.get<std::uint64_t>();
        // A larger unsigned number gives no value instead of wrapping round to a negative one.
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(u);
        }
    }
    return std::nullopt;
}

// Also true for unsigned numbers too large for `entero`. An age bound of that size therefore
// passes validation and is refused later by `anios`.
bool es_numero_entero(const Json& v) { return v.is_number_integer(); }

// A text, an integer or a boolean whose text form is not blank.
bool es_valor_texto(const Json& v) {
    if (v.is_string()) return !texto::en_blanco(v.get_ref<const std::string&>());
    return v.is_boolean() || es_numero_entero(v);
}

// The trimmed text form of a text value.
std::string recortado(const Json& v) { return texto::recortar(valores::texto_de(v)); }

// Whether `v` holds lists or objects no deeper than `niveles`.
bool poco_profundo(const Json& v, int niveles) {
    // The recursion goes no further than `niveles`, however deep the value is. With 1, [5] passes
    // and [[5]] does not; with 0, even an empty list fails.
    if (!v.is_structured()) return true;
    if (niveles == 0) return false;
    for (const auto& e : v) {
        if (!poco_profundo(e, niveles - 1)) return false;
    }
    return true;
}

// A field or an operator as written inside a message: the text form of a
// text, a number or a boolean; the JSON text of null, a list or an object.
std::string en_mensaje(const Json& v) {
    if (v.is_structured() && !poco_profundo(v, 8)) return v.is_array() ? "[…]" : "{…}";
    return valores::texto_de(v);
}

// The bare text "libre" is not a free field, because the prefix includes the colon.
bool es_libre(const Json& campo) {
    return campo.is_string() && campo.get_ref<const std::string&>().starts_with(PREFIJO_LIBRE);
}

// The key of a free field: the name after "libre:", trimmed.
std::string clave_libre(const Json& campo) {
    // Call only after `es_libre` has returned true: the code takes for granted that the value is a
    // string and that the prefix is there.
    return texto::recortar(std::string_view(campo.get_ref<const std::string&>()).substr(PREFIJO_LIBRE.size()));
}

// The presence of "o" decides, whatever its value; callers check afterwards that it is a list with
// members.
bool es_alternativas(const Json& e) { return e.is_object() && e.contains("o"); }

// The element list of a document, or nullptr when it has none.
const Json* lista_elementos(const Json& filtro) {
    // An empty filter and an object without "y" both mean no restriction, while any other wrong
    // shape is an error. The returned pointer looks into `filtro`, which must outlive it.
    if (valores::vacio(filtro)) return nullptr;
    if (!filtro.is_object()) throw ErrorValor("Filtro no válido.");
    const auto it = filtro.find("y");
    if (it == filtro.end()) return nullptr;
    if (!it->is_array()) throw ErrorValor("Filtro no válido.");
    return &*it;
}

// `ok()` knows the length of each month and leap years: 2024-02-29 passes, 2023-02-29 and month 13
// do not.
bool es_dia_valido(int anio, unsigned mes, unsigned dia) {
    using namespace std::chrono;
    return year_month_day{year{anio}, month{mes}, day{dia}}.ok();
}

}  // namespace

// ---- Validation ----

Json _elementos(const Json& filtro) {
    // Returns a copy that does not depend on the life of `filtro`; the code in this namespace uses
    // `lista_elementos` to avoid copying.
    const Json* lista = lista_elementos(filtro);
    return lista != nullptr ? *lista : Json::array();
}

// "libre:Color" becomes "libre"; anything else comes back unchanged, null and numbers included, so
// the caller still has to check the type.
Json _campo_base(const Json& campo) { return es_libre(campo) ? Json("libre") : campo; }

// Null passes because it stands for an open bound. Text must be exactly YYYY-MM-DD, since the SQL
// compares dates as text and only a fixed width with leading zeros sorts in date order.
bool _es_fecha(const Json& v) {
    if (v.is_null()) return true;
    if (!v.is_string()) return false;
    const std::string& t = v.get_ref<const std::string&>();
    if (t.size() != 10 || t[4] != '-' || t[7] != '-') return false;
    int numeros[3] = {0, 0, 0};
    const std::pair<std::size_t, std::size_t> partes[3] = {{0, 4}, {5, 2}, {8, 2}};
    for (int i = 0; i < 3; ++i) {
        for (std::size_t j = partes[i].first; j < partes[i].first + partes[i].second; ++j) {
            if (t[j] < '0' || t[j] > '9') return false;
            numeros[i] = numeros[i] * 10 + (t[j] - '0');
        }
    }
    // The digits alone would allow year 0000, so the year is checked separately before the
    // calendar check.
    return numeros[0] >= 1 && es_dia_valido(numeros[0], static_cast<unsigned>(numeros[1]),
                                            static_cast<unsigned>(numeros[2]));
}

std::string _escapar_like(std::string_view t) { return texto::escapar_like(t); }

// Measures the finished pattern, with its escapes and wildcards, so a text just under the limit
// can still be refused. The caller supplies the message for the user.
std::string patron_like(std::string patron, const std::string& mensaje) {
    if (patron.size() > static_cast<std::size_t>(db::LARGO_MAXIMO_PATRON)) throw ErrorValor(mensaje);
    return patron;
}

void _validar_condicion(const Json& c) {
    if (!c.is_object()) throw ErrorValor("Condición de filtro no válida.");
    const Json& campo = leer(c, "campo");
    const Json& op = leer(c, "op");
    const Json& valor = leer(c, "valor");
    // Checked before the table lookup so that a list or an object raises a type error and not the
    // unknown-field message.
    if (campo.is_structured()) throw ErrorTipo("El campo del filtro no puede ser una lista ni un objeto.");
    const Json base = _campo_base(campo);
    const std::vector<std::string>* operadores =
        base.is_string() ? buscar(OPERADORES, base.get_ref<const std::string&>()) : nullptr;
    // The table lookup alone would accept the bare field "libre" and "libre:" followed by blanks;
    // neither names a key, so both count as unknown.
    if (operadores == nullptr || (base == "libre" && (!es_libre(campo) || clave_libre(campo).empty()))) {
        throw ErrorValor("Campo de filtro desconocido: " + en_mensaje(campo) + ".");
    }
    const std::string& nombre_base = base.get_ref<const std::string&>();

    if (!op.is_string() ||
        std::find(operadores->begin(), operadores->end(), op.get_ref<const std::string&>()) == operadores->end()) {
        throw ErrorValor("Operador " + en_mensaje(op) + " no válido para " + en_mensaje(campo) + ".");
    }
    const std::string& operador = op.get_ref<const std::string&>();

    // A range has exactly two bounds and either may be null. Age bounds must be integers; the
    // other ranges take dates.
    if (operador == "entre") {
        if (!valor.is_array() || valor.size() != 2) throw ErrorValor("El rango del filtro no es válido.");
        for (const Json& limite : valor) {
            if (nombre_base == "edad") {
                if (!limite.is_null() && !es_numero_entero(limite)) throw ErrorValor("La edad debe ser un número.");
            } else if (!_es_fecha(limite)) {
                throw ErrorValor("Las fechas del filtro no son válidas.");
            }
        }
        return;
    }
    if (nombre_base == "cumple_mes") {
        const auto mes = entero(valor);
        // `true` counts as month 1, and both the translation and the description read it that way;
        // `false` is refused.
        if (!(valor.is_boolean() && valor.get<bool>()) && !(mes && *mes >= 1 && *mes <= 12)) {
            throw ErrorValor("El mes debe estar entre 1 y 12.");
        }
        return;
    }
    if (nombre_base == "baja" || nombre_base == "movil_valido") {
        if (!valor.is_boolean()) throw ErrorValor("Valor de filtro no válido.");
        return;
    }
    if (nombre_base == "consentimiento") {
        if (valor.is_structured()) throw ErrorTipo("El consentimiento del filtro no puede ser una lista ni un objeto.");
        if (!valor.is_string() || buscar(CONSENTIMIENTO, valor.get_ref<const std::string&>()) == nullptr) {
            throw ErrorValor("Valor de consentimiento no válido.");
        }
        return;
    }
    if (nombre_base == "campana" || nombre_base == "grupo") {
        // Only the type is checked here. Whether a group exists is found out in `_grupo`, when the
        // filter is translated.
        if (!entero(valor)) throw ErrorValor("Valor de filtro no válido.");
        return;
    }
    // This operator uses no value, so whatever the condition carries in "valor" is ignored.
    if (operador == "vacio") return;

    // Only `es` takes a list. It needs at least one member and no blank ones: ["Madrid", " "] is
    // refused as a whole.
    const bool lista = valor.is_array() && operador == "es";
    const bool valido = lista ? !valor.empty() && std::all_of(valor.begin(), valor.end(), es_valor_texto)
                              : es_valor_texto(valor);
    if (!valido) throw ErrorValor("Falta el valor del filtro de " + en_mensaje(campo) + ".");
}

// Alternatives do not nest: each member of "o" is read as a plain condition. The stored filters of
// groups are not followed here; `_a_sql` validates each one when it expands it.
void validar(const Json& filtro) {
    const Json* elementos = lista_elementos(filtro);
    if (elementos == nullptr) return;
    for (const Json& e : *elementos) {
        if (es_alternativas(e)) {
            const Json& o = e["o"];
            if (!o.is_array() || o.empty()) throw ErrorValor("Grupo de alternativas vacío.");
            for (const Json& c : o) _validar_condicion(c);
        } else {
            _validar_condicion(e);
        }
    }
}

// ---- Translation ----

namespace {

using Fecha = std::chrono::year_month_day;

// The state of one translation: the reference day, the dynamic groups being
// expanded on the current path and the expansions made so far.
struct Traduccion {
    // Fixed once per translation, so ages inside nested groups are measured from the same day as
    // those outside.
    Fecha hoy;
    // Ids from the outermost dynamic group to the current one; `_grupo` uses it to detect circles
    // and to measure depth.
    std::vector<std::int64_t> pila;
    // Only grows, even after a group has been left, so it bounds the total and not the depth.
    int expansiones = 0;
};

// Declared ahead because the calls form a loop: `_a_sql` calls `_condicion`, which calls `_grupo`,
// which calls `_a_sql` for the stored filter.
Where _a_sql(const Json& filtro, Traduccion& t);

Fecha hoy_local() {
    // Today's date on the local clock, from the same local time as every timestamp.
    const std::string t = db::hora_local(std::time(nullptr), "%Y %m %d");
    // The zeros make an invalid date if the text cannot be parsed, and `_restar_anios` refuses to
    // calculate with one.
    int anio = 0;
    unsigned mes = 0;
    unsigned dia = 0;
    std::sscanf(t.c_str(), "%d %u %u", &anio, &mes, &dia);
    return Fecha{std::chrono::year{anio}, std::chrono::month{mes}, std::chrono::day{dia}};
}

// Pads to four, two and two digits so that the result compares correctly, as text, with the stored
// dates.
std::string texto_fecha(const Fecha& d) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                  static_cast<unsigned>(d.day()));
    return buf;
}

const char* const EDAD_FUERA = "La edad del filtro está fuera de los límites posibles.";

// `d` moved back `n` years; 29 February becomes 28 February in a year without it.
Fecha _restar_anios(const Fecha& d, std::int64_t n) {
    if (!d.ok()) throw ErrorValor("La fecha de referencia del filtro no es válida.");
    const std::int64_t anio = static_cast<int>(d.year());
    // Keeps the resulting year between 1 and 9999 and is tested before the subtraction, so a huge
    // `n` cannot overflow. From 2024, `n` may run from -7975 to 2023.
    if (n > anio - 1 || n < anio - 9999) throw ErrorValor(EDAD_FUERA);
    const std::chrono::year destino{static_cast<int>(anio - n)};
    const Fecha r{destino, d.month(), d.day()};
    if (r.ok()) return r;
    // Reached only for 29 February in a year without it, where the last day of the month is the
    // 28th.
    return Fecha{std::chrono::year_month_day_last{destino, std::chrono::month_day_last{d.month()}}};
}

// "?" once per value, joined with ",".
std::string marcas(std::size_t n) {
    std::string r;
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) r += ',';
        r += '?';
    }
    return r;
}

// The values of a condition: the members of a list under `es`, otherwise the value alone.
std::vector<const Json*> candidatos(const std::string& op, const Json& valor) {
    // The pointers look into `valor`, which must outlive the result.
    std::vector<const Json*> r;
    if (op == "es" && valor.is_array()) {
        for (const Json& v : valor) r.push_back(&v);
    } else {
        r.push_back(&valor);
    }
    return r;
}

// The value is folded with `db::plano` just as the SQL applies `plano()` to the column, so both
// sides of a comparison have the same form.
std::string plegado(const Json& v) { return db::plano(std::string_view(recortado(v))); }

const std::string TEXTO_LARGO = "El texto del filtro es demasiado largo.";

// The text is escaped before the outer "%" are added, so a "%" typed by the user matches literally
// and only the outer two act as wildcards.
std::string patron_contiene(const Json& v) { return patron_like("%" + _escapar_like(plegado(v)) + "%", TEXTO_LARGO); }

Where _texto(const std::string& col, const std::string& op, const Json& valor) {
    if (op == "contiene") return {"plano(" + col + ") LIKE ? ESCAPE '\\'", {Json(patron_contiene(valor))}};
    db::Args args;
    for (const Json* v : candidatos(op, valor)) args.emplace_back(plegado(*v));
    const std::string negacion = op == "no_es" ? "NOT " : "";
    // COALESCE turns a missing value into an empty text. Without it, NULL NOT IN (...) would be
    // NULL and `no_es` would leave out the customers with no town or province.
    return {"plano(COALESCE(" + col + ", '')) " + negacion + "IN (" + marcas(args.size()) + ")", std::move(args)};
}

// Old SQLite versions find a quoted path label by comparing its bytes with
// the key as written in the stored JSON, and end the label at the first
// double quote: a key that JSON has to escape is looked up by its value.
bool clave_con_escapes(std::string_view clave) {
    // These are the characters that JSON must escape: the double quote, the backslash and the
    // control characters below 0x20.
    return std::any_of(clave.begin(), clave.end(), [](char ch) {
        return ch == '"' || ch == '\\' || static_cast<unsigned char>(ch) < 0x20;
    });
}

Where _libre(const std::string& clave, const std::string& op, const Json& valor) {
    std::string expresion;
    db::Args args;
    if (clave_con_escapes(clave)) {
        expresion = "(SELECT value FROM json_each(c.extra) WHERE key=?)";
        // In both branches the key is the first argument, since its "?" comes before those of the
        // values.
        args.emplace_back(clave);
    } else {
        expresion = "json_extract(c.extra, ?)";
        // Writing the key as a JSON string puts it in quotes, so a dot stays part of the name:
        // "talla.pie" gives $."talla.pie" and not a member "pie" inside "talla".
        args.emplace_back("$." + valores::escribir(Json(clave)));
    }
    // A missing key, a JSON null and an empty text all count as empty.
    if (op == "vacio") return {"COALESCE(" + expresion + ", '') = ''", std::move(args)};
    if (op == "contiene") {
        args.emplace_back(patron_contiene(valor));
        return {"plano(" + expresion + ") LIKE ? ESCAPE '\\'", std::move(args)};
    }
    if (!valor.is_array()) {
        args.emplace_back(plegado(valor));
        return {"plano(" + expresion + ") = ?", std::move(args)};
    }
    for (const Json& v : valor) args.emplace_back(plegado(v));
    // The first argument is the key, so it gets no mark in the list: two values make three
    // arguments and "?,?".
    return {"plano(" + expresion + ") IN (" + marcas(args.size() - 1) + ")", std::move(args)};
}

// "c.col IS NOT NULL" followed by the bounds that are given.
Where rango(const std::string& col, const std::string& desde, const std::string& hasta, const Json* primero,
            const Json* segundo) {
    // With both bounds open this test stands alone and selects the customers whose date is known,
    // which `_rango` words as "conocida".
    std::string sql = col + " IS NOT NULL";
    db::Args args;
    if (primero != nullptr) {
        sql += " AND " + col + " " + desde + " ?";
        args.push_back(*primero);
    }
    if (segundo != nullptr) {
        sql += " AND " + col + " " + hasta + " ?";
        args.push_back(*segundo);
    }
    return {std::move(sql), std::move(args)};
}

// An age bound as a 64-bit integer; larger integers lie outside every calendar anyway.
std::int64_t anios(const Json& limite) {
    const auto n = entero(limite);
    if (!n) throw ErrorValor(EDAD_FUERA);
    return *n;
}

// Ages become birth dates, so the minimum age gives the latest date. On 2024-05-10, 18 to 30 means
// born on or before 2006-05-10 and after 1993-05-10. The upper limit goes back 31 years and is
// exclusive: whoever turns 31 today is out, and whoever does so tomorrow is still in.
Where _edad(const Json& valor, const Fecha& hoy) {
    std::optional<Json> minimo;
    std::optional<Json> maximo;
    if (!valor[0].is_null()) minimo = texto_fecha(_restar_anios(hoy, anios(valor[0])));
    if (!valor[1].is_null()) {
        std::int64_t siguiente = 0;
        // The largest 64-bit integer passes `anios`, and adding one to it would overflow.
        if (__builtin_add_overflow(anios(valor[1]), 1, &siguiente)) throw ErrorValor(EDAD_FUERA);
        maximo = texto_fecha(_restar_anios(hoy, siguiente));
    }
    return rango("c.fecha_nacimiento", "<=", ">", minimo ? &*minimo : nullptr, maximo ? &*maximo : nullptr);
}

Where _fechas(const std::string& col, const Json& valor) {
    // Both ends are inclusive, and a null bound is left out of the SQL.
    return rango(col, ">=", "<=", valor[0].is_null() ? nullptr : &valor[0], valor[1].is_null() ? nullptr : &valor[1]);
}

Where _grupo(const std::string& op, std::int64_t id, Traduccion& t) {
    const auto g = db::fila("SELECT id, tipo, filtro FROM grupos WHERE id=?", {Json(id)});
    if (!g) throw ErrorValor("El grupo del filtro ya no existe.");
    const std::string prefijo = op == "no_en" ? "NOT " : "";
    // A fixed group is tested by its membership rows; any other type is treated as dynamic and
    // expanded from its stored filter.
    if (leer(*g, "tipo") == "fijo") {
        return {prefijo + "EXISTS (SELECT 1 FROM grupo_clientes gc WHERE gc.cliente_id=c.id AND gc.grupo_id=?)",
                {Json(id)}};
    }
    // Only the current path is searched, so a group may appear twice side by side. A group that
    // leads back to itself, such as 1 to 2 to 1, would otherwise recurse until the depth limit and
    // give a less useful message.
    if (std::find(t.pila.begin(), t.pila.end(), id) != t.pila.end()) {
        throw ErrorValor("Hay grupos que se contienen entre sí en un círculo. Revisa sus filtros.");
    }
    // Tested before the group is pushed, so 32 groups may be open at once and a 33rd fails. The
    // counter lets the 1,000th expansion through and stops the next.
    if (t.pila.size() >= MAX_PROFUNDIDAD || ++t.expansiones > MAX_EXPANSIONES) {
        throw ErrorValor("El filtro de grupos es demasiado complejo.");
    }
    const Json& guardado = leer(*g, "filtro");
    // A dynamic group with no stored filter keeps this empty document, which translates to "1=1"
    // and so contains every customer.
    Json documento = Json::object();
    if (guardado.is_string() && !guardado.get_ref<const std::string&>().empty()) {
        documento = valores::leer(guardado.get_ref<const std::string&>());
        if (valores::vacio(documento)) documento = Json::object();
    }
    // The id must be on the path while its own filter is translated and off it afterwards, or a
    // sibling condition on the same group would look like a circle. An exception skips the pop,
    // but it also ends the translation that owns the state.
    t.pila.push_back(id);
    auto interior = _a_sql(documento, t);
    t.pila.pop_back();
    // The parentheses make NOT cover the whole inner filter and not just its first condition.
    return {prefijo + "(" + interior.first + ")", std::move(interior.second)};
}

// Tied to the outer query through `c.id`, so any query using the fragment must name the customers
// table `c`.
const std::string EXISTE_ETIQUETA =
    "EXISTS (SELECT 1 FROM cliente_etiquetas ce JOIN etiquetas e ON e.id=ce.etiqueta_id "
    "WHERE ce.cliente_id=c.id AND e.nombre=? COLLATE NOCASE)";
// Only these two states count as received, so `no_recibio` also selects customers whose sending is
// in some other state.
const std::string EXISTE_ENVIO =
    "EXISTS (SELECT 1 FROM envios en WHERE en.cliente_id=c.id AND en.campana_id=? "
    "AND en.estado IN ('enviado', 'entregado'))";

// One condition of a validated document.
Where _condicion(const Json& c, Traduccion& t) {
    // Relies on the earlier validation: the operator is read as a string, and the integers are
    // dereferenced without a further check.
    const Json& campo = leer(c, "campo");
    const std::string& op = leer(c, "op").get_ref<const std::string&>();
    const Json& valor = leer(c, "valor");
    const Json base_json = _campo_base(campo);
    const std::string base = base_json.is_string() ? base_json.get<std::string>() : std::string();

    if (base == "poblacion") return _texto("c.poblacion", op, valor);
    if (base == "provincia") return _texto("c.provincia", op, valor);
    // Postcodes are compared as trimmed text, without the folding used for town and province.
    if (base == "cp") {
        if (op == "empieza") return {"c.cp LIKE ? ESCAPE '\\'", {Json(patron_like(_escapar_like(recortado(valor)) + "%", TEXTO_LARGO))}};
        db::Args args;
        for (const Json* v : candidatos(op, valor)) args.emplace_back(recortado(*v));
        return {"c.cp IN (" + marcas(args.size()) + ")", std::move(args)};
    }
    if (base == "edad") return _edad(valor, t.hoy);
    if (base == "cumple_mes") {
        const std::int64_t mes = valor.is_boolean() ? 1 : *entero(valor);
        char buf[8];
        std::snprintf(buf, sizeof buf, "%02d", static_cast<int>(mes));
        // Characters 6 and 7 of YYYY-MM-DD are the month, hence the two-digit form: March is "03".
        // A customer without a birth date does not match.
        return {"substr(c.fecha_nacimiento, 6, 2) = ?", {Json(buf)}};
    }
    if (base == "fecha_nacimiento") return _fechas("c.fecha_nacimiento", valor);
    // Cuts off the time of day. Otherwise "2024-03-31 18:00" would sort after the bound
    // "2024-03-31" and the last day of the range would be lost.
    if (base == "alta") return _fechas("substr(c.alta, 1, 10)", valor);
    if (base == "etiqueta") return {(op == "no_tiene" ? "NOT " : "") + EXISTE_ETIQUETA, {Json(recortado(valor))}};
    if (base == "libre") return _libre(clave_libre(campo), op, valor);
    if (base == "consentimiento") return {"c.consentimiento = ?", {valor}};
    if (base == "baja") return {valor.get<bool>() ? "c.baja_fecha IS NOT NULL" : "c.baja_fecha IS NULL", {}};
    if (base == "movil_valido") return {"c.movil_valido = ?", {Json(valor.get<bool>() ? 1 : 0)}};
    if (base == "campana") return {(op == "no_recibio" ? "NOT " : "") + EXISTE_ENVIO, {Json(*entero(valor))}};
    if (base == "grupo") return _grupo(op, *entero(valor), t);
    throw ErrorValor("Campo de filtro desconocido: " + en_mensaje(campo) + ".");
}

// Appends in order, which is what keeps each argument under its "?".
void anadir(db::Args& destino, db::Args&& origen) {
    for (auto& v : origen) destino.push_back(std::move(v));
}

// Validates one document (the top-level one or a group's stored one) and translates it.
Where _a_sql(const Json& filtro, Traduccion& t) {
    // Runs at every level of recursion, so a group's stored filter meets the same rules as the
    // top-level one before `_condicion` reads it.
    validar(filtro);
    const Json* elementos = lista_elementos(filtro);
    // A condition that is always true, so callers can put the fragment after WHERE or AND without
    // a special case.
    if (elementos == nullptr || elementos->empty()) return {"1=1", {}};
    std::string sql;
    db::Args args;
    for (const Json& e : *elementos) {
        if (!sql.empty()) sql += " AND ";
        if (es_alternativas(e)) {
            // Each condition and each set of alternatives gets its own parentheses, so the joining
            // words cannot regroup them: A together with the alternatives B and C gives (A) AND
            // ((B) OR (C)).
            sql += '(';
            bool primera = true;
            for (const Json& c : e["o"]) {
                if (!primera) sql += " OR ";
                primera = false;
                auto [parte, valores_parte] = _condicion(c, t);
                sql += '(' + parte + ')';
                anadir(args, std::move(valores_parte));
            }
            sql += ')';
        } else {
            auto [parte, valores_parte] = _condicion(e, t);
            sql += '(' + parte + ')';
            anadir(args, std::move(valores_parte));
        }
    }
    return {std::move(sql), std::move(args)};
}

}  // namespace

// Without a given day, today is read once here and used for the whole translation, groups
// included.
Where a_sql(const Json& filtro, std::optional<std::chrono::year_month_day> hoy) {
    static const Json VACIO = Json::object();
    Traduccion t{hoy ? *hoy : hoy_local(), {}, 0};
    return _a_sql(valores::vacio(filtro) ? VACIO : filtro, t);
}

std::int64_t contar(const Json& filtro) {
    const auto [sql, args] = a_sql(filtro);
    const auto r = db::fila("SELECT COUNT(*) n FROM clientes c WHERE " + sql, args);
    // COUNT(*) without GROUP BY returns one row even when nothing matches, so the row can be
    // dereferenced.
    return (*r)["n"].get<std::int64_t>();
}

// ---- Descriptions ----

namespace {

// The text form of one value inside a sentence: a text as written, a number
// or a boolean in its text form, null as nothing. A list or an object inside
// it has no wording.
std::string palabra(const Json& v) {
    if (v.is_null()) return "";
    if (v.is_structured()) throw ErrorTipo("El valor del filtro no puede ser una lista ni un objeto.");
    return valores::texto_de(v);
}

// The values of a condition: the members of a list joined with " o ", or the value alone.
std::string los_valores(const Json& v) {
    if (!v.is_array()) return palabra(v);
    std::string r;
    bool primero = true;
    for (const Json& e : v) {
        if (!primero) r += " o ";
        primero = false;
        r += palabra(e);
    }
    return r;
}

const Json& limite(const Json& rango, std::size_t i) {
    // Repeats the shape check of the validation because `describir` can receive a document that
    // has not been validated.
    if (!rango.is_array() || rango.size() != 2) throw ErrorValor("El rango del filtro no es válido.");
    return rango[i];
}

std::string _rango(const Json& valor, const std::string& unidad = "") {
    const Json& a = limite(valor, 0);
    const Json& b = limite(valor, 1);
    const std::string u = unidad.empty() ? "" : " " + unidad;
    // [18, 30] reads "entre 18 y 30 años", [18, null] "de 18 años o más" and [null, 30] "hasta 30
    // años".
    if (!a.is_null() && !b.is_null()) return "entre " + palabra(a) + " y " + palabra(b) + u;
    if (!a.is_null()) return "de " + palabra(a) + u + " o más";
    if (!b.is_null()) return "hasta " + palabra(b) + u;
    // No bound: every customer whose date is known.
    return "conocida";
}

std::string _fecha_es(const Json& t) {
    // The string test is needed because `_es_fecha` also accepts null. "2024-03-05" becomes
    // "05/03/2024", and text that is not a date is left as written.
    if (t.is_string() && _es_fecha(t)) {
        const std::string& f = t.get_ref<const std::string&>();
        return f.substr(8, 2) + "/" + f.substr(5, 2) + "/" + f.substr(0, 4);
    }
    return palabra(t);
}

// Each phrase starts with a space because the caller joins it directly to "nacido" or "dado de
// alta".
std::string frase_fechas(const Json& valor) {
    const Json& a = limite(valor, 0);
    const Json& b = limite(valor, 1);
    const bool hay_a = !valores::vacio(a);
    const bool hay_b = !valores::vacio(b);
    if (hay_a && hay_b) return " entre el " + _fecha_es(a) + " y el " + _fecha_es(b);
    if (hay_a) return " desde el " + _fecha_es(a);
    if (hay_b) return " hasta el " + _fecha_es(b);
    return " en cualquier fecha";
}

bool booleano(const Json& v) {
    if (!v.is_boolean()) throw ErrorValor("Valor de filtro no válido.");
    return v.get<bool>();
}

// The name of a campaign or a group, or its number when it no longer exists.
std::string nombre_de(const char* sql, const Json& valor) {
    const auto id = entero(valor);
    if (!id) throw ErrorValor("Valor de filtro no válido.");
    const auto f = db::fila(sql, {Json(*id)});
    if (f) {
        const Json& nombre = leer(*f, "nombre");
        if (nombre.is_string()) return nombre.get<std::string>();
    }
    return "nº " + std::to_string(*id);
}

std::string _describir_condicion(const Json& c) {
    if (!c.is_object()) throw ErrorTipo("La condición del filtro no es un objeto.");
    const Json* campo_json = valores::miembro(c, "campo");
    const Json* op_json = valores::miembro(c, "op");
    if (campo_json == nullptr || op_json == nullptr) throw ErrorFalta("Falta el campo o el operador del filtro.");
    if (!campo_json->is_string()) throw ErrorTipo("El campo del filtro no es un texto.");
    const std::string& campo = campo_json->get_ref<const std::string&>();
    if (texto::en_blanco(campo)) throw ErrorFalta("Falta el campo del filtro.");
    const std::string op = op_json->is_string() ? op_json->get<std::string>() : std::string();
    const Json& valor = leer(c, "valor");
    const std::string base = _campo_base(*campo_json).get<std::string>();

    if (const std::string* etiqueta = buscar(NOMBRES, base)) {
        static const std::vector<std::pair<std::string, std::string>> VERBOS = {
            {"es", "es"}, {"no_es", "no es"}, {"contiene", "contiene"}, {"empieza", "empieza por"}};
        const std::string* verbo = op_json->is_string() ? buscar(VERBOS, op) : nullptr;
        if (verbo == nullptr) throw ErrorTipo("El operador del filtro no es válido para " + campo + ".");
        // The label is lowercased because the condition may stand in mid-sentence; `describir`
        // capitalises the finished text once.
        return texto::minusculas(*etiqueta) + " " + *verbo + " " + los_valores(valor);
    }
    if (base == "edad") return "edad " + _rango(valor, "años");
    if (base == "cumple_mes") {
        const auto mes = valor.is_boolean() && valor.get<bool>() ? std::optional<std::int64_t>(1) : entero(valor);
        // This check also guards the index into `MESES` below.
        if (!mes || *mes < 1 || *mes > 12) throw ErrorValor("El mes debe estar entre 1 y 12.");
        return "cumple años en " + MESES[static_cast<std::size_t>(*mes - 1)];
    }
    if (base == "fecha_nacimiento") return "nacido" + frase_fechas(valor);
    if (base == "alta") return "dado de alta" + frase_fechas(valor);
    if (base == "etiqueta") return std::string(op == "tiene" ? "tiene" : "no tiene") + " la etiqueta " + los_valores(valor);
    if (base == "libre" && es_libre(*campo_json) && !clave_libre(*campo_json).empty()) {
        const std::string clave = clave_libre(*campo_json);
        if (op == "vacio") return clave + " está vacío";
        if (op == "es") return clave + " es " + los_valores(valor);
        return clave + " contiene " + los_valores(valor);
    }
    if (base == "consentimiento") {
        const std::string* palabra_consentimiento =
            valor.is_string() ? buscar(CONSENTIMIENTO, valor.get_ref<const std::string&>()) : nullptr;
        if (palabra_consentimiento == nullptr) throw ErrorTipo("El consentimiento del filtro no es válido.");
        return "consentimiento " + *palabra_consentimiento;
    }
    if (base == "baja") return booleano(valor) ? "dado de baja" : "no dado de baja";
    if (base == "movil_valido") return booleano(valor) ? "con móvil válido" : "con móvil no válido";
    if (base == "campana") {
        return std::string(op == "recibio" ? "recibió" : "no recibió") + " la campaña " +
               nombre_de("SELECT nombre FROM campanas WHERE id=?", valor);
    }
    if (base == "grupo") {
        return std::string(op == "en" ? "está" : "no está") + " en el grupo " +
               nombre_de("SELECT nombre FROM grupos WHERE id=?", valor);
    }
    // A field with no wording of its own is shown by its name, where validation would have refused
    // it.
    return campo;
}

}  // namespace

// Joins the elements with " y " and the alternatives with " o ", for example "Población es Madrid
// y edad entre 18 y 30 años".
std::string describir(const Json& filtro) {
    const Json* elementos = lista_elementos(filtro);
    std::string r;
    if (elementos != nullptr) {
        bool primero = true;
        for (const Json& e : *elementos) {
            if (!primero) r += " y ";
            primero = false;
            if (!es_alternativas(e)) {
                r += _describir_condicion(e);
                continue;
            }
            const Json& o = e["o"];
            if (!o.is_array() || o.empty()) throw ErrorValor("Grupo de alternativas vacío.");
            // A single alternative needs no parentheses; with several, they show where the " o "
            // ends and the next " y " begins.
            if (o.size() == 1) {
                r += _describir_condicion(o[0]);
                continue;
            }
            r += '(';
            for (std::size_t i = 0; i < o.size(); ++i) {
                if (i > 0) r += " o ";
                r += _describir_condicion(o[i]);
            }
            r += ')';
        }
    }
    if (elementos == nullptr || elementos->empty()) return "Todos los clientes";
    return texto::con_mayuscula(r);
}

}  // namespace filtros

// Filters without a database: the validation of a document and its messages,
// and the SQL fragments of each field.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "apoyo/apoyo.hpp"
#include "apoyo/filtros.hpp"
#include "common/errores.hpp"
#include "customers/filtros.hpp"
#include "storage/db.hpp"

using namespace std::chrono;
using apoyo::alternativas;
using apoyo::BISIESTO;
using apoyo::cond;
using apoyo::doc;
using apoyo::lista;
using apoyo::mensaje;


// ---- Validation ----

TEST(FiltrosValidacion, DocumentosSinElementos) {
    // An empty filter may arrive in many shapes: null, false, 0, an empty text, list or object, an
    // empty "y", or an object without "y". A value that is not empty is no filter at all:
    // MensajesEnSuOrden has 7 and "texto" refused.
    for (const Json& f : {Json(nullptr), Json(false), Json(0), Json(""), Json::array(), Json::object(),
                          Json{{"y", Json::array()}}, Json{{"otro", 1}}}) {
        // The inputs share these assertions, so the document written after << is what tells which
        // of them failed.
        EXPECT_NO_THROW(filtros::validar(f)) << valores::escribir(f);
        EXPECT_TRUE(filtros::_elementos(f).empty());
        // With 1=1 and no parameters the fragment still stands after WHERE, so a caller needs no
        // separate path for an empty filter.
        EXPECT_EQ(filtros::a_sql(f, BISIESTO), filtros::Where("1=1", {}));
    }
}

// Each row pairs a document with the exact text of its error. The comparison is of the whole
// message, so the rows also fix how a wrong field or operator is printed: a text bare, a missing
// member as null, true as True, and a short list as its JSON text.
TEST(FiltrosValidacion, MensajesEnSuOrden) {
    const Json pob = "poblacion";
    // A condition with "o" is read as a group whatever else it holds: the row with both "o" and
    // "campo" fails on the operator inside the group. Groups do not nest. Inside one, a further
    // {"o": ...} is taken for a plain condition, and its missing campo gives "Campo de filtro
    // desconocido: null."
    const std::pair<Json, const char*> casos[] = {
        // The document.
        {Json::array({cond(pob, "es", "Madrid")}), "Filtro no válido."},
        {"texto", "Filtro no válido."},
        {7, "Filtro no válido."},
        {Json{{"y", nullptr}}, "Filtro no válido."},
        {Json{{"y", Json::object()}}, "Filtro no válido."},
        {Json{{"y", "a"}}, "Filtro no válido."},
        {doc({"a"}), "Condición de filtro no válida."},
        {doc({nullptr}), "Condición de filtro no válida."},
        {doc({Json::array()}), "Condición de filtro no válida."},
        // Alternatives.
        {doc({Json{{"o", Json::array()}}}), "Grupo de alternativas vacío."},
        {doc({Json{{"o", nullptr}}}), "Grupo de alternativas vacío."},
        {doc({Json{{"o", Json::object()}}}), "Grupo de alternativas vacío."},
        {doc({Json{{"o", Json::array({cond(pob, "xx", "a")})}, {"campo", "poblacion"}}}),
         "Operador xx no válido para poblacion."},
        {doc({alternativas({alternativas({cond(pob, "es", "a")})})}), "Campo de filtro desconocido: null."},
        {doc({alternativas({cond(pob, "es", "a"), 5})}), "Condición de filtro no válida."},
        // Fields.
        {doc({cond("libre", "es", "a")}), "Campo de filtro desconocido: libre."},
        {doc({cond("libre:", "es", "a")}), "Campo de filtro desconocido: libre:."},
        {doc({cond("libre: \t", "es", "a")}), "Campo de filtro desconocido: libre: \t."},
        {doc({cond("Libre:color", "es", "a")}), "Campo de filtro desconocido: Libre:color."},
        {doc({cond("nombre", "es", "a")}), "Campo de filtro desconocido: nombre."},
        {doc({cond(12, "es", "a")}), "Campo de filtro desconocido: 12."},
        {doc({cond(true, "es", "a")}), "Campo de filtro desconocido: True."},
        {doc({Json{{"op", "es"}}}), "Campo de filtro desconocido: null."},
        // The field is checked before the operator, the operator before the value.
        {doc({cond("nombre", "zz", nullptr)}), "Campo de filtro desconocido: nombre."},
        {doc({cond("edad", "es", 5)}), "Operador es no válido para edad."},
        {doc({cond("libre:color", "empieza", "a")}), "Operador empieza no válido para libre:color."},
        {doc({cond(pob, "ES", "a")}), "Operador ES no válido para poblacion."},
        {doc({cond(pob, 3, "a")}), "Operador 3 no válido para poblacion."},
        {doc({cond(pob, false, "a")}), "Operador False no válido para poblacion."},
        {doc({Json{{"campo", "cp"}}}), "Operador null no válido para cp."},
        {doc({cond(pob, Json::array({"es"}), "a")}), "Operador [\"es\"] no válido para poblacion."},
        // Ranges.
        {doc({cond("edad", "entre", Json::array({30}))}), "El rango del filtro no es válido."},
        {doc({cond("edad", "entre", Json::array({30, 40, 50}))}), "El rango del filtro no es válido."},
        {doc({cond("edad", "entre", nullptr)}), "El rango del filtro no es válido."},
        {doc({cond("edad", "entre", Json{{"a", 1}, {"b", 2}})}), "El rango del filtro no es válido."},
        {doc({cond("edad", "entre", Json::array({30.0, 40}))}), "La edad debe ser un número."},
        {doc({cond("edad", "entre", Json::array({true, 40}))}), "La edad debe ser un número."},
        {doc({cond("edad", "entre", Json::array({30, "40"}))}), "La edad debe ser un número."},
        {doc({cond("fecha_nacimiento", "entre", Json::array({"2023-02-29", nullptr}))}),
         "Las fechas del filtro no son válidas."},
        {doc({cond("fecha_nacimiento", "entre", Json::array({nullptr, "20240131"}))}),
         "Las fechas del filtro no son válidas."},
        {doc({cond("alta", "entre", Json::array({"2024-1-31", nullptr}))}), "Las fechas del filtro no son válidas."},
        {doc({cond("alta", "entre", Json::array({"", nullptr}))}), "Las fechas del filtro no son válidas."},
        {doc({cond("alta", "entre", Json::array({"0000-01-01", nullptr}))}), "Las fechas del filtro no son válidas."},
        {doc({cond("alta", "entre", Json::array({"2024-13-01", nullptr}))}), "Las fechas del filtro no son válidas."},
        {doc({cond("alta", "entre", Json::array({"2024-04-31", nullptr}))}), "Las fechas del filtro no son válidas."},
        {doc({cond("alta", "entre", Json::array({"2024-0a-01", nullptr}))}), "Las fechas del filtro no son válidas."},
        {doc({cond("alta", "entre", Json::array({20240101, nullptr}))}), "Las fechas del filtro no son válidas."},
        // Single values.
        {doc({cond("cumple_mes", "es", 0)}), "El mes debe estar entre 1 y 12."},
        {doc({cond("cumple_mes", "es", 13)}), "El mes debe estar entre 1 y 12."},
        {doc({cond("cumple_mes", "es", 5.0)}), "El mes debe estar entre 1 y 12."},
        {doc({cond("cumple_mes", "es", false)}), "El mes debe estar entre 1 y 12."},
        {doc({cond("cumple_mes", "es", "5")}), "El mes debe estar entre 1 y 12."},
        {doc({cond("baja", "es", 1)}), "Valor de filtro no válido."},
        {doc({cond("movil_valido", "es", "true")}), "Valor de filtro no válido."},
        {doc({cond("campana", "recibio", true)}), "Valor de filtro no válido."},
        {doc({cond("campana", "recibio", "7")}), "Valor de filtro no válido."},
        {doc({cond("grupo", "en", 2.0)}), "Valor de filtro no válido."},
        {doc({cond("grupo", "en", Json(18446744073709551615ULL))}), "Valor de filtro no válido."},
        {doc({cond("consentimiento", "es", "sí")}), "Valor de consentimiento no válido."},
        {doc({cond("consentimiento", "es", "SI")}), "Valor de consentimiento no válido."},
        {doc({cond("consentimiento", "es", nullptr)}), "Valor de consentimiento no válido."},
        // Text values.
        {doc({cond(pob, "es", Json::array())}), "Falta el valor del filtro de poblacion."},
        {doc({cond(pob, "es", Json::array({"Madrid", " "}))}), "Falta el valor del filtro de poblacion."},
        {doc({cond(pob, "es", Json::array({Json::array({"Madrid"})}))}), "Falta el valor del filtro de poblacion."},
        {doc({cond(pob, "no_es", Json::array({"Madrid"}))}), "Falta el valor del filtro de poblacion."},
        {doc({cond(pob, "contiene", nullptr)}), "Falta el valor del filtro de poblacion."},
        {doc({cond(pob, "contiene", "\u00a0\u3000")}), "Falta el valor del filtro de poblacion."},
        {doc({cond("cp", "es", 28001.0)}), "Falta el valor del filtro de cp."},
        {doc({cond("cp", "empieza", Json::object())}), "Falta el valor del filtro de cp."},
        {doc({cond("etiqueta", "tiene", Json::array({"VIP"}))}), "Falta el valor del filtro de etiqueta."},
        {doc({cond("libre: color ", "es", "")}), "Falta el valor del filtro de libre: color ."},
        // The first failure ends the check.
        {doc({cond(pob, "es", "Madrid"), cond("baja", "es", 1), cond("nombre", "es", "a")}),
         "Valor de filtro no válido."},
        {doc({alternativas({cond(pob, "es", "a"), cond("cp", "es", nullptr)}), Json{{"o", Json::array()}}}),
         "Falta el valor del filtro de cp."},
    };
    // Numbers are judged by their JSON kind as well as their worth: 30.0 as an age, 5.0 as a month
    // and 2.0 as a group fail although they are whole. The group 18446744073709551615 is an
    // integer, but it lies above the signed 64-bit range and is refused too.
    for (const auto& [f, esperado] : casos) {
        // mensaje runs the lambda and returns the text of the ErrorValor, or "sin error" when
        // nothing is thrown. A document that wrongly passes therefore shows up here as a
        // difference in text.
        EXPECT_EQ(mensaje<ErrorValor>([&] { filtros::validar(f); }), esperado) << valores::escribir(f);
    }
}

// Validation looks at form, not at sense. A range from 40 down to 30, an age of 200 and a group
// numbered -3 pass here. Reversed ranges select nobody, and a missing group or an age too far for
// a date is refused only by a_sql, which needs the database or the reference day to know.
TEST(FiltrosValidacion, DocumentosAdmitidos) {
    const Json pob = "poblacion";
    // The operator vacio takes no value, so a null valor and an absent one both pass. A null bound
    // leaves its side of a range open. The month accepts true, which a_sql turns into 01, while an
    // age range refuses it. Extra members beside "o" or "y" are ignored, even a campo that would
    // fail in a condition.
    const Json casos[] = {
        doc({Json{{"o", Json::array({cond(pob, "es", "a")})}, {"campo", "nombre"}}}),
        doc({cond("libre: color ", "es", "rojo")}),
        doc({cond("libre:color", "vacio", nullptr)}),
        doc({Json{{"campo", "libre:color"}, {"op", "vacio"}}}),
        doc({cond("libre:color", "es", Json::array({"rojo", 3, true}))}),
        doc({cond("edad", "entre", Json::array({30, nullptr}))}),
        doc({cond("edad", "entre", Json::array({nullptr, nullptr}))}),
        doc({cond("edad", "entre", Json::array({40, 30}))}),
        doc({cond("edad", "entre", Json::array({-5, 200}))}),
        doc({cond("fecha_nacimiento", "entre", Json::array({"2024-02-29", nullptr}))}),
        doc({cond("alta", "entre", Json::array({"0001-01-01", "9999-12-31"}))}),
        doc({cond("cumple_mes", "es", 12)}),
        doc({cond("cumple_mes", "es", true)}),
        doc({cond("campana", "recibio", 7)}),
        doc({cond("grupo", "no_en", -3)}),
        doc({cond("baja", "es", false)}),
        doc({cond("movil_valido", "es", true)}),
        doc({cond("consentimiento", "es", "desconocido")}),
        doc({cond(pob, "es", Json::array({"Madrid", "Toledo"}))}),
        doc({cond(pob, "contiene", 28)}),
        doc({cond("etiqueta", "tiene", true)}),
        doc({cond("cp", "empieza", -28)}),
        Json{{"y", Json::array({cond(pob, "es", "a")})}, {"nombre", "otro"}},
    };
    for (const Json& f : casos) EXPECT_NO_THROW(filtros::validar(f)) << valores::escribir(f);
}

// A list or an object raises ErrorTipo in these two places, where a wrong scalar such as 12 or
// "SI" raises ErrorValor. As operator or as a town's value, a list stays an ErrorValor, as the
// table of messages shows.
TEST(FiltrosValidacion, ListasYObjetosComoCampoOConsentimiento) {
    for (const Json& campo : {Json::array({"poblacion"}), Json{{"a", 1}}}) {
        EXPECT_THROW(filtros::validar(doc({cond(campo, "es", "a")})), ErrorTipo);
    }
    // Both values hold the accepted word, one as an element and one as a key, so neither
    // unwrapping a list nor searching an object may let them through.
    for (const Json& valor : {Json::array({"si"}), Json{{"si", 1}}}) {
        EXPECT_THROW(filtros::validar(doc({cond("consentimiento", "es", valor)})), ErrorTipo);
    }
}

// A function that called itself once per level would run out of stack on these values, and that
// ends the whole process instead of failing one assertion. Each part of a condition is made the
// deep one in turn, and the functions must answer with an ordinary error.
TEST(FiltrosValidacion, ValoresMuyAnidadosNoAgotanLaPila) {
    // Built by moving, never copying, so that only the code under test could recurse.
    const auto anidado = [] {
        // The text "x" is wrapped in one more list per turn, which gives 200,000 levels from a
        // plain loop.
        Json v = "x";
        for (int i = 0; i < 200000; ++i) {
            Json fuera = Json::array();
            fuera.push_back(std::move(v));
            v = std::move(fuera);
        }
        return v;
    };
    // Puts the deep value in the member named by miembro. For campo and op it replaces the text
    // set just before; valor is not there yet and is added.
    const auto documento = [&](const char* miembro, const char* campo, const char* op) {
        Json c = Json{{"campo", campo}, {"op", op}};
        c[miembro] = anidado();
        Json d = Json{{"y", Json::array()}};
        // push_back can take the condition by move, so the deep value reaches the document without
        // being copied.
        d["y"].push_back(std::move(c));
        return d;
    };
    const Json op = documento("op", "poblacion", "es");
    // The operator appears as […] instead of being written out level by level. The one-level list
    // ["es"] in the table of messages is printed whole.
    EXPECT_EQ(mensaje<ErrorValor>([&] { filtros::validar(op); }), "Operador […] no válido para poblacion.");
    // describir does not give validar's errors: the operator that is an ErrorValor there is an
    // ErrorTipo here.
    EXPECT_THROW(filtros::describir(op), ErrorTipo);
    const Json valor = documento("valor", "poblacion", "es");
    // a_sql gives the validation message, the same one that an empty value gets, so the deep list
    // never reaches the SQL parameters.
    EXPECT_EQ(mensaje<ErrorValor>([&] { filtros::a_sql(valor); }), "Falta el valor del filtro de poblacion.");
    EXPECT_THROW(filtros::describir(valor), ErrorTipo);
    const Json campo = documento("campo", "poblacion", "es");
    // A list as campo is an ErrorTipo at this depth too, just as the one-level list in the
    // previous test.
    EXPECT_THROW(filtros::validar(campo), ErrorTipo);
    EXPECT_THROW(filtros::describir(campo), ErrorTipo);
}

TEST(FiltrosValidacion, Auxiliares) {
    // Only the exact prefix "libre:" is cut down to the base name. Anything else comes back as it
    // was, be it "Libre:x" with its capital or the number 5.
    EXPECT_EQ(filtros::_campo_base("libre:x"), "libre");
    EXPECT_EQ(filtros::_campo_base("libre"), "libre");
    EXPECT_EQ(filtros::_campo_base("Libre:x"), "Libre:x");
    EXPECT_EQ(filtros::_campo_base(5), 5);
    // Null counts as a date because it stands for an open end of a range.
    EXPECT_TRUE(filtros::_es_fecha(nullptr));
    EXPECT_TRUE(filtros::_es_fecha("2024-02-29"));
    EXPECT_FALSE(filtros::_es_fecha("2023-02-29"));
    // The last character is the Arabic-Indic digit nine. The text would read as 29 February to a
    // check that takes any Unicode digit, so this row holds the check to ASCII digits.
    EXPECT_FALSE(filtros::_es_fecha("2024-02-2\u0669"));
    // The backslash is doubled along with % and _ because the fragments declare it as the ESCAPE
    // character. Escaping it after the other two would double the backslashes that had just been
    // added for them.
    EXPECT_EQ(filtros::_escapar_like("50%_a\\b"), "50\\%\\_a\\\\b");
    // Fourteen is also the number of fields that these tests accept, with the libre: keys counted
    // as one.
    EXPECT_EQ(filtros::OPERADORES.size(), 14u);
    EXPECT_EQ(filtros::_elementos(doc({cond("cp", "es", "1")})), Json::array({cond("cp", "es", "1")}));
    EXPECT_THROW(filtros::_elementos(Json{{"y", 1}}), ErrorValor);
}

// ---- The fragments ----

TEST(FiltrosSql, FragmentosDeCadaCampo) {
    // Values for poblacion and provincia are trimmed, lowered and stripped of accents before they
    // are bound, to agree with plano on the column: "  Mérida " becomes merida. A postcode is only
    // trimmed, and a tag keeps its capitals and leaves case to NOCASE. COALESCE matters most for
    // no_es: NULL NOT IN (...) is NULL in SQL and would leave out a customer without a town.
    const std::pair<Json, filtros::Where> casos[] = {
        {cond("poblacion", "es", "  Mérida "), {"plano(COALESCE(c.poblacion, '')) IN (?)", {"merida"}}},
        {cond("poblacion", "es", Json::array({"Madrid", 28, true})),
         {"plano(COALESCE(c.poblacion, '')) IN (?,?,?)", {"madrid", "28", "true"}}},
        {cond("provincia", "no_es", "Cádiz"), {"plano(COALESCE(c.provincia, '')) NOT IN (?)", {"cadiz"}}},
        {cond("provincia", "contiene", " 5Ñ%_\\ "), {"plano(c.provincia) LIKE ? ESCAPE '\\'", {"%5n\\%\\_\\\\%"}}},
        {cond("cp", "es", Json::array({" 28001", 8001})), {"c.cp IN (?,?)", {"28001", "8001"}}},
        {cond("cp", "empieza", "2_%"), {"c.cp LIKE ? ESCAPE '\\'", {"2\\_\\%%"}}},
        {cond("edad", "entre", Json::array({18, 18})),
         {"c.fecha_nacimiento IS NOT NULL AND c.fecha_nacimiento <= ? AND c.fecha_nacimiento > ?",
          {"2010-02-28", "2009-02-28"}}},
        {cond("edad", "entre", Json::array({nullptr, nullptr})), {"c.fecha_nacimiento IS NOT NULL", {}}},
        {cond("edad", "entre", Json::array({nullptr, 0})),
         {"c.fecha_nacimiento IS NOT NULL AND c.fecha_nacimiento > ?", {"2027-02-28"}}},
        {cond("cumple_mes", "es", 3), {"substr(c.fecha_nacimiento, 6, 2) = ?", {"03"}}},
        {cond("cumple_mes", "es", true), {"substr(c.fecha_nacimiento, 6, 2) = ?", {"01"}}},
        {cond("fecha_nacimiento", "entre", Json::array({nullptr, "1989-12-31"})),
         {"c.fecha_nacimiento IS NOT NULL AND c.fecha_nacimiento <= ?", {"1989-12-31"}}},
        {cond("alta", "entre", Json::array({"2024-01-01", "2024-01-31"})),
         {"substr(c.alta, 1, 10) IS NOT NULL AND substr(c.alta, 1, 10) >= ? AND substr(c.alta, 1, 10) <= ?",
          {"2024-01-01", "2024-01-31"}}},
        {cond("etiqueta", "tiene", " VIP "),
         {"EXISTS (SELECT 1 FROM cliente_etiquetas ce JOIN etiquetas e ON e.id=ce.etiqueta_id WHERE "
          "ce.cliente_id=c.id AND e.nombre=? COLLATE NOCASE)",
          {"VIP"}}},
        {cond("etiqueta", "no_tiene", false),
         {"NOT EXISTS (SELECT 1 FROM cliente_etiquetas ce JOIN etiquetas e ON e.id=ce.etiqueta_id WHERE "
          "ce.cliente_id=c.id AND e.nombre=? COLLATE NOCASE)",
          {"False"}}},
        {cond("libre: color ", "vacio", nullptr), {"COALESCE(json_extract(c.extra, ?), '') = ''", {"$.\"color\""}}},
        {cond("libre:Año.x", "contiene", "Ñ"),
         {"plano(json_extract(c.extra, ?)) LIKE ? ESCAPE '\\'", {"$.\"Año.x\"", "%n%"}}},
        {cond("libre:color", "es", "Rojo"), {"plano(json_extract(c.extra, ?)) = ?", {"$.\"color\"", "rojo"}}},
        {cond("libre:color", "es", Json::array({"Rojo"})),
         {"plano(json_extract(c.extra, ?)) IN (?)", {"$.\"color\"", "rojo"}}},
        {cond("libre:a\"b", "es", "x"),
         {"plano((SELECT value FROM json_each(c.extra) WHERE key=?)) = ?", {"a\"b", "x"}}},
        {cond("consentimiento", "es", "si"), {"c.consentimiento = ?", {"si"}}},
        {cond("baja", "es", true), {"c.baja_fecha IS NOT NULL", {}}},
        {cond("baja", "es", false), {"c.baja_fecha IS NULL", {}}},
        {cond("movil_valido", "es", true), {"c.movil_valido = ?", {1}}},
        {cond("movil_valido", "es", false), {"c.movil_valido = ?", {0}}},
        {cond("campana", "recibio", 7),
         {"EXISTS (SELECT 1 FROM envios en WHERE en.cliente_id=c.id AND en.campana_id=? AND en.estado IN "
          "('enviado', 'entregado'))",
          {7}}},
        {cond("campana", "no_recibio", 7),
         {"NOT EXISTS (SELECT 1 FROM envios en WHERE en.cliente_id=c.id AND en.campana_id=? AND en.estado IN "
          "('enviado', 'entregado'))",
          {7}}},
    };
    // A free key costs one more parameter, bound ahead of the value because its question mark
    // comes first. Most keys go in as a quoted JSON path such as $."color"; one with a double
    // quote inside is compared as it is against the keys from json_each. A single text gives "=
    // ?", and a list gives IN even with one element.
    for (const auto& [c, esperado] : casos) {
        SCOPED_TRACE(valores::escribir(c));
        const auto [sql, args] = filtros::a_sql(doc({c}), BISIESTO);
        // The table holds bare fragments, while a_sql puts each condition in parentheses so that
        // an AND inside it cannot mix with its neighbours.
        EXPECT_EQ(sql, "(" + esperado.first + ")");
        // Comparing as Json keeps the kinds apart: the campaign must be bound as the number 7, not
        // as the text "7".
        EXPECT_EQ(Json(args), Json(esperado.second));
    }
}

// Elements of "y" are joined with AND and members of "o" with OR. A group keeps its own
// parentheses even with one member, hence the double pair around the last condition.
TEST(FiltrosSql, ElementosYAlternativasEnOrden) {
    const Json f = doc({cond("cp", "es", "1"), alternativas({cond("cp", "es", "2"), cond("cp", "empieza", "3")}),
                        alternativas({cond("baja", "es", false)})});
    const auto [sql, args] = filtros::a_sql(f, BISIESTO);
    EXPECT_EQ(sql, "(c.cp IN (?)) AND ((c.cp IN (?)) OR (c.cp LIKE ? ESCAPE '\\')) AND ((c.baja_fecha IS NULL))");
    // The parameters are positional, so their order must follow the question marks from left to
    // right, through the group and out again.
    EXPECT_EQ(Json(args), Json::array({"1", "2", "3%"}));
}

TEST(FiltrosSql, EdadesEnDiasLimite) {
    // Ages are whole years on the reference day; 29 February moves to 28
    // February in a year without it.
    const auto limites = [](year_month_day hoy, int minimo, int maximo) {
        // At least minimo years means born on or before the day minimo years ago; at most maximo
        // means born after the day maximo + 1 years ago. For 18 to 18 on 29 February 2028 the
        // years are 2010 and 2009. Neither has a 29 February, so the bounds are 2010-02-28
        // inclusive and 2009-02-28 exclusive.
        return Json(filtros::a_sql(doc({cond("edad", "entre", Json::array({minimo, maximo}))}), hoy).second);
    };
    EXPECT_EQ(limites(BISIESTO, 18, 18), Json::array({"2010-02-28", "2009-02-28"}));
    // A reference day of 1 March is never moved, even when the year it lands in, 2008, has a 29
    // February.
    EXPECT_EQ(limites(year_month_day{year{2027}, month{3}, day{1}}, 19, 20), Json::array({"2008-03-01", "2006-03-01"}));
    // Here both target years are leap years, 2028 - 4 = 2024 and 2028 - 8 = 2020, so the 29th
    // stays.
    EXPECT_EQ(limites(year_month_day{year{2028}, month{2}, day{29}}, 4, 7), Json::array({"2024-02-29", "2020-02-29"}));
    const year_month_day mayo{year{2024}, month{5}, day{6}};
    // These are ages nobody has, yet they still give dates: 2024 + 5 = 2029, and 2024 - 2023 = 1,
    // the first year allowed.
    EXPECT_EQ(limites(mayo, -5, 2022), Json::array({"2029-05-06", "0001-05-06"}));
    // A bound that leaves the years 1 to 9999 cannot be translated.
    const auto fuera = [&](const Json& rango) {
        return mensaje<ErrorValor>([&] { filtros::a_sql(doc({cond("edad", "entre", rango)}), mayo); });
    };
    const char* const FUERA = "La edad del filtro está fuera de los límites posibles.";
    // The upper bound uses one year more than it says: 2024 - (2023 + 1) = 0 is out of range,
    // while a lower bound needs 2024 itself to get there.
    EXPECT_EQ(fuera(Json::array({0, 2023})), FUERA);
    EXPECT_EQ(fuera(Json::array({2024, nullptr})), FUERA);
    // 2024 + 7976 = 10000 is one year too far; -7975 in the last row gives 9999 and passes.
    EXPECT_EQ(fuera(Json::array({-7976, nullptr})), FUERA);
    // Adding one to this bound, or subtracting the INT64_MIN of the next row from a year, would
    // overflow a signed 64-bit integer, so the limits have to be checked without relying on that
    // sum.
    EXPECT_EQ(fuera(Json::array({nullptr, INT64_MAX})), FUERA);
    EXPECT_EQ(fuera(Json::array({INT64_MIN, nullptr})), FUERA);
    // This number passes validation as an integer although it does not fit in a signed 64-bit one,
    // so the refusal has to come from the translation. Read as signed it would turn into -1 and
    // wrongly pass.
    EXPECT_EQ(fuera(Json::array({Json(18446744073709551615ULL), nullptr})), FUERA);
    EXPECT_EQ(fuera(Json::array({-7975, nullptr})), "sin error");
}

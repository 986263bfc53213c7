#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "apoyo/apoyo.hpp"
#include "common/errores.hpp"
#include "customers/filtros.hpp"
#include "storage/db.hpp"

using namespace std::chrono;

namespace {

Json cond(const Json& campo, const Json& op, const Json& valor) {
    return Json{{"campo", campo}, {"op", op}, {"valor", valor}};
}

Json lista(std::initializer_list<Json> elementos) {
    Json r = Json::array();
    for (const Json& e : elementos) r.push_back(e);
    return r;
}

Json doc(std::initializer_list<Json> elementos) { return Json{{"y", lista(elementos)}}; }

Json alternativas(std::initializer_list<Json> condiciones) { return Json{{"o", lista(condiciones)}}; }

// The message of the error that `f` throws, checking its kind.
template <class Error, class F>
std::string mensaje(F&& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("otro error: ") + e.what();
    }
    return "sin error";
}

constexpr year_month_day BISIESTO{year{2028}, month{2}, day{29}};

}  // namespace

// ---- Validation ----

TEST(FiltrosValidacion, DocumentosSinElementos) {
    for (const Json& f : {Json(nullptr), Json(false), Json(0), Json(""), Json::array(), Json::object(),
                          Json{{"y", Json::array()}}, Json{{"otro", 1}}}) {
        EXPECT_NO_THROW(filtros::validar(f)) << valores::escribir(f);
        EXPECT_TRUE(filtros::_elementos(f).empty());
        EXPECT_EQ(filtros::a_sql(f, BISIESTO), filtros::Where("1=1", {}));
    }
}

TEST(FiltrosValidacion, MensajesEnSuOrden) {
    const Json pob = "poblacion";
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
    for (const auto& [f, esperado] : casos) {
        EXPECT_EQ(mensaje<ErrorValor>([&] { filtros::validar(f); }), esperado) << valores::escribir(f);
    }
}

TEST(FiltrosValidacion, DocumentosAdmitidos) {
    const Json pob = "poblacion";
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

TEST(FiltrosValidacion, ListasYObjetosComoCampoOConsentimiento) {
    for (const Json& campo : {Json::array({"poblacion"}), Json{{"a", 1}}}) {
        EXPECT_THROW(filtros::validar(doc({cond(campo, "es", "a")})), ErrorTipo);
    }
    for (const Json& valor : {Json::array({"si"}), Json{{"si", 1}}}) {
        EXPECT_THROW(filtros::validar(doc({cond("consentimiento", "es", valor)})), ErrorTipo);
    }
}

TEST(FiltrosValidacion, ValoresMuyAnidadosNoAgotanLaPila) {
    // Built by moving, never copying, so that only the code under test could recurse.
    const auto anidado = [] {
        Json v = "x";
        for (int i = 0; i < 200000; ++i) {
            Json fuera = Json::array();
            fuera.push_back(std::move(v));
            v = std::move(fuera);
        }
        return v;
    };
    const auto documento = [&](const char* miembro, const char* campo, const char* op) {
        Json c = Json{{"campo", campo}, {"op", op}};
        c[miembro] = anidado();
        Json d = Json{{"y", Json::array()}};
        d["y"].push_back(std::move(c));
        return d;
    };
    const Json op = documento("op", "poblacion", "es");
    EXPECT_EQ(mensaje<ErrorValor>([&] { filtros::validar(op); }), "Operador […] no válido para poblacion.");
    EXPECT_THROW(filtros::describir(op), ErrorTipo);
    const Json valor = documento("valor", "poblacion", "es");
    EXPECT_EQ(mensaje<ErrorValor>([&] { filtros::a_sql(valor); }), "Falta el valor del filtro de poblacion.");
    EXPECT_THROW(filtros::describir(valor), ErrorTipo);
    const Json campo = documento("campo", "poblacion", "es");
    EXPECT_THROW(filtros::validar(campo), ErrorTipo);
    EXPECT_THROW(filtros::describir(campo), ErrorTipo);
}

TEST(FiltrosValidacion, Auxiliares) {
    EXPECT_EQ(filtros::_campo_base("libre:x"), "libre");
    EXPECT_EQ(filtros::_campo_base("libre"), "libre");
    EXPECT_EQ(filtros::_campo_base("Libre:x"), "Libre:x");
    EXPECT_EQ(filtros::_campo_base(5), 5);
    EXPECT_TRUE(filtros::_es_fecha(nullptr));
    EXPECT_TRUE(filtros::_es_fecha("2024-02-29"));
    EXPECT_FALSE(filtros::_es_fecha("2023-02-29"));
    EXPECT_FALSE(filtros::_es_fecha("2024-02-2\u0669"));
    EXPECT_EQ(filtros::_escapar_like("50%_a\\b"), "50\\%\\_a\\\\b");
    EXPECT_EQ(filtros::OPERADORES.size(), 14u);
    EXPECT_EQ(filtros::_elementos(doc({cond("cp", "es", "1")})), Json::array({cond("cp", "es", "1")}));
    EXPECT_THROW(filtros::_elementos(Json{{"y", 1}}), ErrorValor);
}

// ---- The fragments ----

TEST(FiltrosSql, FragmentosDeCadaCampo) {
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
    for (const auto& [c, esperado] : casos) {
        SCOPED_TRACE(valores::escribir(c));
        const auto [sql, args] = filtros::a_sql(doc({c}), BISIESTO);
        EXPECT_EQ(sql, "(" + esperado.first + ")");
        EXPECT_EQ(Json(args), Json(esperado.second));
    }
}

TEST(FiltrosSql, ElementosYAlternativasEnOrden) {
    const Json f = doc({cond("cp", "es", "1"), alternativas({cond("cp", "es", "2"), cond("cp", "empieza", "3")}),
                        alternativas({cond("baja", "es", false)})});
    const auto [sql, args] = filtros::a_sql(f, BISIESTO);
    EXPECT_EQ(sql, "(c.cp IN (?)) AND ((c.cp IN (?)) OR (c.cp LIKE ? ESCAPE '\\')) AND ((c.baja_fecha IS NULL))");
    EXPECT_EQ(Json(args), Json::array({"1", "2", "3%"}));
}

TEST(FiltrosSql, EdadesEnDiasLimite) {
    // Ages are whole years on the reference day; 29 February moves to 28
    // February in a year without it.
    const auto limites = [](year_month_day hoy, int minimo, int maximo) {
        return Json(filtros::a_sql(doc({cond("edad", "entre", Json::array({minimo, maximo}))}), hoy).second);
    };
    EXPECT_EQ(limites(BISIESTO, 18, 18), Json::array({"2010-02-28", "2009-02-28"}));
    EXPECT_EQ(limites(year_month_day{year{2027}, month{3}, day{1}}, 19, 20), Json::array({"2008-03-01", "2006-03-01"}));
    EXPECT_EQ(limites(year_month_day{year{2028}, month{2}, day{29}}, 4, 7), Json::array({"2024-02-29", "2020-02-29"}));
    const year_month_day mayo{year{2024}, month{5}, day{6}};
    EXPECT_EQ(limites(mayo, -5, 2022), Json::array({"2029-05-06", "0001-05-06"}));
    // A bound that leaves the years 1 to 9999 cannot be translated.
    const auto fuera = [&](const Json& rango) {
        return mensaje<ErrorValor>([&] { filtros::a_sql(doc({cond("edad", "entre", rango)}), mayo); });
    };
    const char* const FUERA = "La edad del filtro está fuera de los límites posibles.";
    EXPECT_EQ(fuera(Json::array({0, 2023})), FUERA);
    EXPECT_EQ(fuera(Json::array({2024, nullptr})), FUERA);
    EXPECT_EQ(fuera(Json::array({-7976, nullptr})), FUERA);
    EXPECT_EQ(fuera(Json::array({nullptr, INT64_MAX})), FUERA);
    EXPECT_EQ(fuera(Json::array({INT64_MIN, nullptr})), FUERA);
    EXPECT_EQ(fuera(Json::array({Json(18446744073709551615ULL), nullptr})), FUERA);
    EXPECT_EQ(fuera(Json::array({-7975, nullptr})), "sin error");
}

// ---- The customers each filter selects ----

namespace {

class FiltrosClientes : public BaseLimpia {
protected:
    void SetUp() override {
        BaseLimpia::SetUp();
        // name, town, province, postcode, birth date, registration, consent, unsubscribed, valid mobile, extra
        struct Fila {
            const char* nombre;
            const char* poblacion;
            const char* provincia;
            const char* cp;
            Json nacimiento;
            const char* alta;
            const char* consentimiento;
            Json baja;
            int valido;
            const char* extra;
        };
        const Fila filas[] = {
            {"ana", "Mérida", "Badajoz", "06800", "2010-02-28", "2024-01-15 10:00:00", "si", nullptr, 1,
             R"({"color": "Rojo", "talla": 0, "a\"b": "Sí"})"},
            {"beto", "MERIDA", "badajoz", "08001", "2010-03-01", "2024-01-31 23:59:59", "no", "2024-03-01 10:00:00", 1,
             R"({"color": "rojo oscuro", "nota": "  "})"},
            {"carla", "", "", "28001", "2009-02-28", "2024-02-01 00:00:00", "desconocido", nullptr, 0,
             R"({"color": null, "50%_a": "x"})"},
            {"dani", "Madrid", "Madrid", "28999", nullptr, "2023-12-31 08:00:00", "si", nullptr, 0, "{}"},
            {"eva", "Mé%rida_x", "Cáceres", "8001", "2008-02-29", "2024-01-01 00:00:00", "si", nullptr, 1,
             R"({"color": "", "x\\y": "1"})"},
            {"fede", "Toledo", "Toledo", "45001", "2009-03-01", "2024-06-30 12:00:00", "no", nullptr, 1,
             R"({"color": "Azul"})"},
        };
        for (const auto& f : filas) {
            db::ejecutar(
                "INSERT INTO clientes(nombre, poblacion, provincia, cp, fecha_nacimiento, alta, modificado, "
                "consentimiento, baja_fecha, movil_valido, extra) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {f.nombre, f.poblacion, f.provincia, f.cp, f.nacimiento, f.alta, f.alta, f.consentimiento, f.baja,
                 f.valido, f.extra});
        }
        for (const char* e : {"VIP", "Ñu", "ñu"}) db::ejecutar("INSERT INTO etiquetas(nombre) VALUES(?)", {e});
        etiquetar("ana", "VIP");
        etiquetar("beto", "Ñu");
        etiquetar("carla", "ñu");
        etiquetar("carla", "VIP");
        db::ejecutar("INSERT INTO campanas(id, nombre, creada) VALUES(1, 'Primavera', '2024-01-01 00:00:00')");
        db::ejecutar("INSERT INTO campanas(id, nombre, creada) VALUES(2, 'Verano', '2024-01-01 00:00:00')");
        enviar("ana", "enviado");
        enviar("beto", "entregado");
        enviar("carla", "fallido");
        enviar("dani", "pendiente");
    }

    static void etiquetar(const char* cliente, const char* etiqueta) {
        db::ejecutar(
            "INSERT INTO cliente_etiquetas(cliente_id, etiqueta_id) SELECT c.id, e.id FROM clientes c, etiquetas e "
            "WHERE c.nombre=? AND e.nombre=? COLLATE BINARY",
            {cliente, etiqueta});
    }

    static void enviar(const char* cliente, const char* estado) {
        db::ejecutar("INSERT INTO envios(campana_id, cliente_id, movil, estado) SELECT 1, id, '34600000000', ? "
                     "FROM clientes WHERE nombre=?",
                     {estado, cliente});
    }

    static std::int64_t grupo(const char* nombre, const char* tipo, const std::string& filtro,
                              std::initializer_list<const char*> miembros = {}) {
        const auto id = db::ejecutar("INSERT INTO grupos(nombre, tipo, filtro, creado, modificado) VALUES(?, ?, ?, ?, ?)",
                                     {nombre, tipo, filtro, db::ahora(), db::ahora()});
        for (const char* m : miembros) {
            db::ejecutar("INSERT INTO grupo_clientes(grupo_id, cliente_id) SELECT ?, id FROM clientes WHERE nombre=?",
                         {id, m});
        }
        return id;
    }

    static void guardar_filtro(std::int64_t id, const Json& filtro) {
        db::ejecutar("UPDATE grupos SET filtro=? WHERE id=?", {valores::escribir(filtro), id});
    }

    // The names of the customers that a document selects, in id order.
    static std::string elegidos(const Json& filtro, year_month_day hoy = BISIESTO) {
        const auto [sql, args] = filtros::a_sql(filtro, hoy);
        std::string r;
        for (const auto& f : db::filas("SELECT nombre FROM clientes c WHERE " + sql + " ORDER BY id", args)) {
            if (!r.empty()) r += ' ';
            r += f["nombre"].get<std::string>();
        }
        return r;
    }
};

}  // namespace

TEST_F(FiltrosClientes, CadaCampoYOperador) {
    const std::pair<Json, const char*> casos[] = {
        {Json(nullptr), "ana beto carla dani eva fede"},
        // Town and province: folded on both sides; no_es takes in the empty ones.
        {cond("poblacion", "es", "Mérida"), "ana beto"},
        {cond("poblacion", "es", " merida "), "ana beto"},
        {cond("poblacion", "es", Json::array({"MÉRIDA", "toledo"})), "ana beto fede"},
        {cond("poblacion", "no_es", "Mérida"), "carla dani eva fede"},
        {cond("poblacion", "contiene", "rid"), "ana beto dani eva"},
        {cond("poblacion", "contiene", "%r"), "eva"},
        {cond("poblacion", "contiene", "a_"), "eva"},
        {cond("provincia", "es", "BADAJOZ"), "ana beto"},
        {cond("provincia", "contiene", "ce"), "eva"},
        {cond("provincia", "no_es", Json("madrid")), "ana beto carla eva fede"},
        // Postcodes as stored.
        {cond("cp", "es", 8001), "eva"},
        {cond("cp", "es", "08001"), "beto"},
        {cond("cp", "es", Json::array({"08001", "45001"})), "beto fede"},
        {cond("cp", "empieza", 28), "carla dani"},
        {cond("cp", "empieza", "0"), "ana beto"},
        // Tags: ASCII letters without regard to case, other letters as written.
        {cond("etiqueta", "tiene", "vip"), "ana carla"},
        {cond("etiqueta", "tiene", "ÑU"), "beto"},
        {cond("etiqueta", "tiene", "ñU"), "carla"},
        {cond("etiqueta", "no_tiene", "vip"), "beto dani eva fede"},
        {cond("etiqueta", "no_tiene", "otra"), "ana beto carla dani eva fede"},
        // Ages on 29 February 2028; nobody without a birth date.
        {cond("edad", "entre", Json::array({18, 18})), "ana fede"},
        {cond("edad", "entre", Json::array({19, nullptr})), "carla eva"},
        {cond("edad", "entre", Json::array({nullptr, 17})), "beto"},
        {cond("edad", "entre", Json::array({nullptr, nullptr})), "ana beto carla eva fede"},
        {cond("edad", "entre", Json::array({19, 18})), ""},
        // Birthday month and birth dates.
        {cond("cumple_mes", "es", 2), "ana carla eva"},
        {cond("cumple_mes", "es", 3), "beto fede"},
        {cond("cumple_mes", "es", true), ""},
        {cond("fecha_nacimiento", "entre", Json::array({"2009-02-28", "2010-02-28"})), "ana carla fede"},
        {cond("fecha_nacimiento", "entre", Json::array({nullptr, "2008-12-31"})), "eva"},
        {cond("fecha_nacimiento", "entre", Json::array({nullptr, nullptr})), "ana beto carla eva fede"},
        // Registration by its day: the whole of the last day is inside.
        {cond("alta", "entre", Json::array({"2024-01-01", "2024-01-31"})), "ana beto eva"},
        {cond("alta", "entre", Json::array({"2024-02-01", nullptr})), "carla fede"},
        // Consent, opt-out, mobile.
        {cond("consentimiento", "es", "si"), "ana dani eva"},
        {cond("consentimiento", "es", "desconocido"), "carla"},
        {cond("baja", "es", true), "beto"},
        {cond("baja", "es", false), "ana carla dani eva fede"},
        {cond("movil_valido", "es", true), "ana beto eva fede"},
        {cond("movil_valido", "es", false), "carla dani"},
        // Campaigns: only sent or delivered counts as received.
        {cond("campana", "recibio", 1), "ana beto"},
        {cond("campana", "no_recibio", 1), "carla dani eva fede"},
        {cond("campana", "recibio", 2), ""},
        {cond("campana", "no_recibio", 2), "ana beto carla dani eva fede"},
        {cond("campana", "no_recibio", 99), "ana beto carla dani eva fede"},
        // Free fields.
        {cond("libre:color", "es", "rojo"), "ana"},
        {cond("libre: color ", "es", Json::array({"ROJO", "azul"})), "ana fede"},
        {cond("libre:color", "contiene", "ROJ"), "ana beto"},
        {cond("libre:color", "vacio", nullptr), "carla dani eva"},
        {cond("libre:talla", "vacio", nullptr), "beto carla dani eva fede"},
        {cond("libre:talla", "es", 0), "ana"},
        {cond("libre:nota", "vacio", nullptr), "ana carla dani eva fede"},
        {cond("libre:50%_a", "contiene", "x"), "carla"},
        {cond("libre:a\"b", "es", "si"), "ana"},
        {cond("libre:a\"b", "contiene", "S"), "ana"},
        {cond("libre:a\"b", "vacio", nullptr), "beto carla dani eva fede"},
        {cond("libre:x\\y", "es", 1), "eva"},
        {cond("libre:x\\y", "vacio", nullptr), "ana beto carla dani fede"},
    };
    for (const auto& [c, esperado] : casos) {
        EXPECT_EQ(elegidos(c.is_null() ? c : doc({c})), esperado) << valores::escribir(c);
    }
    EXPECT_EQ(elegidos(doc({cond("poblacion", "es", "merida"), alternativas({cond("consentimiento", "es", "no"),
                                                                             cond("etiqueta", "tiene", "VIP")})})),
              "ana beto");
    EXPECT_EQ(filtros::contar(doc({cond("baja", "es", false)})), 5);
    EXPECT_EQ(filtros::contar(nullptr), 6);
    EXPECT_EQ(filtros::contar(Json{{"y", Json::array()}}), 6);
}

TEST_F(FiltrosClientes, UnTextoDemasiadoLargoParaLikeSeRechaza) {
    // "contiene" wraps the escaped text in two "%", "empieza" adds one: 50,000 bytes pass.
    const std::pair<Json, bool> casos[] = {
        {cond("poblacion", "contiene", std::string(49998, 'a')), true},
        {cond("poblacion", "contiene", std::string(49999, 'a')), false},
        {cond("provincia", "contiene", std::string(25000, '_')), false},
        {cond("libre:color", "contiene", std::string(24999, '%')), true},
        {cond("libre:color", "contiene", std::string(25000, '%')), false},
        {cond("cp", "empieza", std::string(49999, '1')), true},
        {cond("cp", "empieza", std::string(50000, '1')), false},
    };
    for (const auto& [c, admitido] : casos) {
        EXPECT_EQ(mensaje<ErrorValor>([&] { filtros::contar(doc({c})); }),
                  admitido ? "sin error" : "El texto del filtro es demasiado largo.")
            << valores::escribir(c).substr(0, 60);
    }
}

TEST_F(FiltrosClientes, ClavesLibresPorCualquierCamino) {
    // A key that the JSON path can address and one that it cannot (looked up
    // through json_each) must select the same customers for the same values.
    db::ejecutar("DELETE FROM clientes");
    const char* const valores_guardados[] = {"\"Rojo\"", "0", "1", "true", "false", "null", "\"\"", "\"  \"",
                                             "{\"a\": 1}", "[1, 2]", "1.5", "\"Ñandú\""};
    int i = 0;
    for (const char* v : valores_guardados) {
        for (const char* clave : {"k", "k\\\"", "k\\\\", "k\\u0001z"}) {
            db::ejecutar("INSERT INTO clientes(nombre, extra, alta, modificado) VALUES(?, ?, '', '')",
                         {std::to_string(i), std::string("{\"") + clave + "\": " + v + "}"});
        }
        ++i;
    }
    db::ejecutar("INSERT INTO clientes(nombre, extra, alta, modificado) VALUES('sin', '{}', '', '')");
    const auto por_clave = [](const std::string& campo, const char* op, const Json& valor) {
        const auto [sql, args] = filtros::a_sql(doc({cond(campo, op, valor)}));
        std::string r;
        for (const auto& f : db::filas("SELECT nombre FROM clientes c WHERE " + sql + " ORDER BY id", args)) {
            r += f["nombre"].get<std::string>() + " ";
        }
        return r;
    };
    const std::pair<const char*, Json> consultas[] = {
        {"vacio", nullptr}, {"es", "rojo"}, {"es", 1},  {"es", Json::array({"0", "1.5"})}, {"contiene", "1"},
        {"contiene", "ñ"},  {"es", true},   {"es", "{\"a\": 1}"},
    };
    for (const auto& [op, valor] : consultas) {
        const std::string referencia = por_clave("libre:k", op, valor);
        for (const char* clave : {"libre:k\"", "libre:k\\", "libre:k\x01z"}) {
            // Each customer of the reference has its twin under the other key.
            EXPECT_EQ(por_clave(clave, op, valor), referencia) << op << " " << valores::escribir(valor) << " " << clave;
        }
    }
}

TEST_F(FiltrosClientes, GruposFijosYDinamicos) {
    const auto fijo = grupo("Fijos", "fijo", "{}", {"ana", "carla"});
    const auto madrid = grupo("Madrid", "dinamico", valores::escribir(doc({cond("poblacion", "es", "madrid")})));
    const auto todos = grupo("Todos", "dinamico", "");
    const auto vacio = grupo("Vacío", "dinamico", "[]");
    const auto rojos = grupo("Rojos", "dinamico", valores::escribir(doc({cond("libre:color", "es", "rojo")})));
    EXPECT_EQ(elegidos(doc({cond("grupo", "en", fijo)})), "ana carla");
    EXPECT_EQ(elegidos(doc({cond("grupo", "no_en", fijo)})), "beto dani eva fede");
    EXPECT_EQ(elegidos(doc({cond("grupo", "en", madrid)})), "dani");
    EXPECT_EQ(elegidos(doc({cond("grupo", "no_en", madrid)})), "ana beto carla eva fede");
    EXPECT_EQ(elegidos(doc({cond("grupo", "en", todos)})), "ana beto carla dani eva fede");
    EXPECT_EQ(elegidos(doc({cond("grupo", "no_en", vacio)})), "");
    EXPECT_EQ(filtros::a_sql(doc({cond("grupo", "no_en", todos)})).first, "(NOT (1=1))");
    // Where the nested fragment is NULL (no such key, or a JSON null), neither
    // en nor no_en selects.
    EXPECT_EQ(elegidos(doc({cond("grupo", "en", rojos)})), "ana");
    EXPECT_EQ(elegidos(doc({cond("grupo", "no_en", rojos)})), "beto eva fede");
    // The parameters of a nested document stand where its condition stands.
    const auto mixto = grupo("Mixto", "dinamico",
                             valores::escribir(doc({cond("cp", "empieza", "2"), cond("grupo", "en", fijo)})));
    const auto [sql, args] = filtros::a_sql(doc({cond("cp", "es", "1"), cond("grupo", "en", mixto),
                                                  cond("cp", "es", "3")}));
    EXPECT_EQ(sql,
              "(c.cp IN (?)) AND (((c.cp LIKE ? ESCAPE '\\') AND (EXISTS (SELECT 1 FROM grupo_clientes gc WHERE "
              "gc.cliente_id=c.id AND gc.grupo_id=?)))) AND (c.cp IN (?))");
    EXPECT_EQ(Json(args), Json::array({"1", "2%", fijo, "3"}));
    EXPECT_EQ(elegidos(doc({cond("grupo", "en", mixto)})), "carla");
}

TEST_F(FiltrosClientes, GruposQueFaltanCirculosYDocumentosMalos) {
    const char* const FALTA = "El grupo del filtro ya no existe.";
    const char* const CIRCULO = "Hay grupos que se contienen entre sí en un círculo. Revisa sus filtros.";
    const auto fallo = [](const Json& f) { return mensaje<ErrorValor>([&] { filtros::a_sql(f); }); };

    EXPECT_EQ(fallo(doc({cond("grupo", "en", 99)})), FALTA);
    const auto a = grupo("A", "dinamico", "{}");
    guardar_filtro(a, doc({cond("grupo", "no_en", 99)}));
    EXPECT_EQ(fallo(doc({cond("grupo", "en", a)})), FALTA);

    guardar_filtro(a, doc({cond("grupo", "en", a)}));
    EXPECT_EQ(fallo(doc({cond("grupo", "en", a)})), CIRCULO);
    const auto b = grupo("B", "dinamico", valores::escribir(doc({cond("grupo", "en", a)})));
    guardar_filtro(a, doc({alternativas({cond("baja", "es", true), cond("grupo", "no_en", b)})}));
    EXPECT_EQ(fallo(doc({cond("grupo", "en", b)})), CIRCULO);
    EXPECT_EQ(fallo(doc({cond("grupo", "en", a)})), CIRCULO);

    // The same group on two branches is expanded twice, without error.
    const auto c = grupo("C", "dinamico", valores::escribir(doc({cond("cp", "es", "28001")})));
    guardar_filtro(a, doc({cond("grupo", "en", c)}));
    guardar_filtro(b, doc({cond("grupo", "en", c)}));
    const auto [sql, args] = filtros::a_sql(doc({cond("grupo", "en", a), cond("grupo", "en", b)}));
    EXPECT_EQ(sql, "(((((c.cp IN (?)))))) AND (((((c.cp IN (?))))))");
    EXPECT_EQ(Json(args), Json::array({"28001", "28001"}));
    EXPECT_EQ(elegidos(doc({cond("grupo", "en", a), cond("grupo", "en", b)})), "carla");

    // A stored filter is validated in full; text that is not JSON fails with the reader's account.
    guardar_filtro(c, doc({cond("cp", "es", "28001"), cond("edad", "es", 3)}));
    EXPECT_EQ(fallo(doc({cond("grupo", "en", a)})), "Operador es no válido para edad.");
    db::ejecutar("UPDATE grupos SET filtro='{\"y\": [' WHERE id=?", {c});
    EXPECT_TRUE(fallo(doc({cond("grupo", "en", a)})).starts_with("Texto JSON no válido"));
    db::ejecutar("UPDATE grupos SET filtro='[1]' WHERE id=?", {c});
    EXPECT_EQ(fallo(doc({cond("grupo", "en", a)})), "Filtro no válido.");
}

TEST_F(FiltrosClientes, GruposDemasiadoComplejos) {
    const char* const COMPLEJO = "El filtro de grupos es demasiado complejo.";
    const auto fallo = [](const Json& f) { return mensaje<ErrorValor>([&] { filtros::a_sql(f); }); };
    // A chain of dynamic groups: 32 levels translate, 33 do not.
    std::vector<std::int64_t> cadena;
    for (int i = 0; i < 33; ++i) cadena.push_back(grupo(("cadena " + std::to_string(i)).c_str(), "dinamico", "{}"));
    for (std::size_t i = 0; i + 1 < cadena.size(); ++i) guardar_filtro(cadena[i], doc({cond("grupo", "en", cadena[i + 1])}));
    EXPECT_EQ(fallo(doc({cond("grupo", "en", cadena[1])})), "sin error");
    EXPECT_EQ(fallo(doc({cond("grupo", "en", cadena[0])})), COMPLEJO);

    // Every level naming the next one twice: 511 expansions pass, 1023 do not,
    // and the refusal comes long before the doubling gets anywhere.
    std::vector<std::int64_t> doble;
    for (int i = 0; i < 30; ++i) doble.push_back(grupo(("doble " + std::to_string(i)).c_str(), "dinamico", "{}"));
    for (std::size_t i = 0; i + 1 < doble.size(); ++i) {
        guardar_filtro(doble[i], doc({cond("grupo", "en", doble[i + 1]), cond("grupo", "no_en", doble[i + 1])}));
    }
    EXPECT_EQ(fallo(doc({cond("grupo", "en", doble[doble.size() - 9])})), "sin error");
    EXPECT_EQ(fallo(doc({cond("grupo", "en", doble[doble.size() - 10])})), COMPLEJO);
    EXPECT_EQ(fallo(doc({cond("grupo", "en", doble[0])})), COMPLEJO);
}

// ---- Descriptions ----

TEST_F(FiltrosClientes, FrasesDeCadaCondicion) {
    const auto grupo_vip = grupo("Clientes VIP", "fijo", "{}");
    const std::pair<Json, const char*> casos[] = {
        {Json(nullptr), "Todos los clientes"},
        {Json::object(), "Todos los clientes"},
        {Json{{"y", Json::array()}}, "Todos los clientes"},
        {doc({cond("edad", "entre", Json::array({30, 40})), cond("consentimiento", "es", "si")}),
         "Edad entre 30 y 40 años y consentimiento sí"},
        {doc({alternativas({cond("poblacion", "es", "Madrid"), cond("poblacion", "es", "Toledo")}),
              cond("etiqueta", "tiene", "VIP")}),
         "(población es Madrid o población es Toledo) y tiene la etiqueta VIP"},
        {doc({alternativas({cond("cp", "es", "28001")}), cond("baja", "es", true)}),
         "Código postal es 28001 y dado de baja"},
        {doc({cond("poblacion", "es", Json::array({"Madrid", "Toledo"}))}), "Población es Madrid o Toledo"},
        {doc({cond("poblacion", "contiene", "rid")}), "Población contiene rid"},
        {doc({cond("cp", "empieza", 28)}), "Código postal empieza por 28"},
        {doc({cond("provincia", "no_es", " Cádiz")}), "Provincia no es  Cádiz"},
        {doc({cond("poblacion", "es", Json::array({"Ávila", 5, true}))}), "Población es Ávila o 5 o True"},
        {doc({cond("edad", "entre", Json::array({30, nullptr}))}), "Edad de 30 años o más"},
        {doc({cond("edad", "entre", Json::array({nullptr, 40}))}), "Edad hasta 40 años"},
        {doc({cond("edad", "entre", Json::array({0, 5}))}), "Edad entre 0 y 5 años"},
        {doc({cond("edad", "entre", Json::array({40, 30}))}), "Edad entre 40 y 30 años"},
        {doc({cond("edad", "entre", Json::array({nullptr, nullptr}))}), "Edad conocida"},
        {doc({cond("cumple_mes", "es", 3)}), "Cumple años en marzo"},
        {doc({cond("cumple_mes", "es", true)}), "Cumple años en enero"},
        {doc({cond("cumple_mes", "es", 12)}), "Cumple años en diciembre"},
        {doc({cond("fecha_nacimiento", "entre", Json::array({"1980-01-01", "1989-12-31"}))}),
         "Nacido entre el 01/01/1980 y el 31/12/1989"},
        {doc({cond("fecha_nacimiento", "entre", Json::array({"1980-01-01", nullptr}))}), "Nacido desde el 01/01/1980"},
        {doc({cond("alta", "entre", Json::array({nullptr, "2024-06-30"}))}), "Dado de alta hasta el 30/06/2024"},
        {doc({cond("alta", "entre", Json::array({"", "2024-06-30"}))}), "Dado de alta hasta el 30/06/2024"},
        {doc({cond("alta", "entre", Json::array({nullptr, nullptr}))}), "Dado de alta en cualquier fecha"},
        {doc({cond("alta", "entre", Json::array({"2023-02-29", "ayer"}))}), "Dado de alta entre el 2023-02-29 y el ayer"},
        {doc({cond("etiqueta", "tiene", "VIP")}), "Tiene la etiqueta VIP"},
        {doc({cond("etiqueta", "no_tiene", "VIP")}), "No tiene la etiqueta VIP"},
        {doc({cond("libre: color ", "vacio", nullptr)}), "Color está vacío"},
        {doc({cond("libre: color ", "contiene", "roj")}), "Color contiene roj"},
        {doc({cond("libre:color", "es", Json::array({"rojo", "azul"}))}), "Color es rojo o azul"},
        {doc({cond("libre:ñu", "es", "sí")}), "Ñu es sí"},
        {doc({Json{{"campo", "libre:color"}, {"op", "vacio"}}}), "Color está vacío"},
        {doc({cond("consentimiento", "es", "desconocido")}), "Consentimiento desconocido"},
        {doc({cond("consentimiento", "es", "no")}), "Consentimiento no"},
        {doc({cond("baja", "es", false)}), "No dado de baja"},
        {doc({cond("movil_valido", "es", true)}), "Con móvil válido"},
        {doc({cond("movil_valido", "es", false)}), "Con móvil no válido"},
        {doc({cond("campana", "recibio", 1)}), "Recibió la campaña Primavera"},
        {doc({cond("campana", "no_recibio", 7)}), "No recibió la campaña nº 7"},
        {doc({cond("grupo", "en", grupo_vip)}), "Está en el grupo Clientes VIP"},
        {doc({cond("grupo", "no_en", 3)}), "No está en el grupo nº 3"},
        // Fields without a phrase of their own are named as given.
        {doc({cond("nombre", "es", "Ana")}), "Nombre"},
        {doc({cond("libre", "es", "x")}), "Libre"},
        {doc({cond("libre:  ", "es", "x")}), "Libre:  "},
    };
    for (const auto& [f, esperado] : casos) {
        EXPECT_EQ(filtros::describir(f), esperado) << valores::escribir(f);
    }
}

TEST_F(FiltrosClientes, DocumentosSinValidarFallanComoPeticionOValor) {
    const auto tipo = [](const Json& f) {
        try {
            filtros::describir(f);
            return std::string("sin error");
        } catch (const ErrorFalta&) {
            return std::string("falta");
        } catch (const ErrorTipo&) {
            return std::string("tipo");
        } catch (const ErrorValor& e) {
            return std::string("valor: ") + e.what();
        } catch (const std::exception& e) {
            return std::string("otro: ") + e.what();
        }
    };
    const std::pair<Json, const char*> casos[] = {
        {Json::array({1}), "valor: Filtro no válido."},
        {Json{{"y", "x"}}, "valor: Filtro no válido."},
        {doc({"texto"}), "tipo"},
        {doc({5}), "tipo"},
        {doc({Json{{"op", "es"}}}), "falta"},
        {doc({Json{{"campo", "poblacion"}}}), "falta"},
        {doc({cond("", "es", "a")}), "falta"},
        {doc({cond(7, "es", "a")}), "tipo"},
        {doc({cond(Json::array({"poblacion"}), "es", "a")}), "tipo"},
        {doc({cond("poblacion", "tiene", "a")}), "tipo"},
        {doc({cond("cp", nullptr, "a")}), "tipo"},
        {doc({cond("consentimiento", "es", "sí")}), "tipo"},
        {doc({cond("consentimiento", "es", Json::array({"si"}))}), "tipo"},
        {doc({cond("poblacion", "es", Json{{"a", 1}})}), "tipo"},
        {doc({cond("poblacion", "es", Json::array({Json::array({"a"})}))}), "tipo"},
        {doc({cond("edad", "entre", Json::array({Json::object(), 3}))}), "tipo"},
        {doc({cond("cumple_mes", "es", 13)}), "valor: El mes debe estar entre 1 y 12."},
        {doc({cond("cumple_mes", "es", 0)}), "valor: El mes debe estar entre 1 y 12."},
        {doc({cond("cumple_mes", "es", -9223372036854775807LL - 1)}), "valor: El mes debe estar entre 1 y 12."},
        {doc({cond("cumple_mes", "es", "3")}), "valor: El mes debe estar entre 1 y 12."},
        {doc({cond("edad", "entre", 30)}), "valor: El rango del filtro no es válido."},
        {doc({cond("edad", "entre", Json::array({30}))}), "valor: El rango del filtro no es válido."},
        {doc({cond("alta", "entre", Json{{"a", 1}, {"b", 2}})}), "valor: El rango del filtro no es válido."},
        {doc({Json{{"o", "x"}}}), "valor: Grupo de alternativas vacío."},
        {doc({Json{{"o", Json::array()}}}), "valor: Grupo de alternativas vacío."},
        {doc({Json{{"o", Json::array({"x"})}}}), "tipo"},
        {doc({cond("baja", "es", 1)}), "valor: Valor de filtro no válido."},
        {doc({cond("campana", "recibio", Json::array({1}))}), "valor: Valor de filtro no válido."},
        {doc({cond("grupo", "en", Json(18446744073709551615ULL))}), "valor: Valor de filtro no válido."},
        // Values that have a text form are worded as they come.
        {doc({cond("poblacion", "es", nullptr)}), "sin error"},
        {doc({cond("cp", "es", 28001.5)}), "sin error"},
        {doc({cond("edad", "entre", Json::array({"30", 2.5}))}), "sin error"},
    };
    for (const auto& [f, esperado] : casos) EXPECT_EQ(tipo(f), esperado) << valores::escribir(f);
    EXPECT_EQ(filtros::describir(doc({cond("cp", "es", 28001.5), cond("poblacion", "es", nullptr)})),
              "Código postal es 28001.5 y población es ");
}

// Filters over customers in a database: whom each condition selects, groups
// inside filters, and the descriptions of filters.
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

// ---- The customers each filter selects ----

namespace {

// Gives each test six customers, three tags, two campaigns and one message for each of the first
// four customers. The helpers find customers by name, so the names must stay unique. Expected
// results are names joined by spaces in id order, which is the order of the rows in SetUp.
class FiltrosClientes : public BaseLimpia {
protected:
    void SetUp() override {
        // The base fixture goes first because the inserts below need the database. The totals of
        // six customers and the fixed campaign ids 1 and 2 also depend on tables that start empty.
        BaseLimpia::SetUp();
        // name, town, province, postcode, birth date, registration, consent, unsubscribed, valid mobile, extra
        struct Fila {
            const char* nombre;
            const char* poblacion;
            const char* provincia;
            // Text, so that a leading zero survives: "08001" and "8001" are two different
            // postcodes.
            const char* cp;
            // Json so that it can be null: dani has no birth date and must stay out of the age and
            // birthday filters.
            Json nacimiento;
            // Carries the time of day, while the filter compares only its first ten characters.
            const char* alta;
            const char* consentimiento;
            // The moment of the opt-out; null means that the customer has not opted out.
            Json baja;
            int valido;
            // The JSON text exactly as stored, so keys with quotes or backslashes are written here
            // with their JSON escapes.
            const char* extra;
        };
        // The rows sit on the edges of the filters. On 29 February 2028 ana (2010-02-28) is 18 and
        // beto, born a day later, is 17; carla (2009-02-28) is 19 and fede, a day later, is 18.
        // Ana and beto spell one town in two ways, eva's town holds a real % and _, and beto
        // registered in the last second of January. Changing a value here can change many expected
        // lists below.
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
            // The registration is passed twice in a row, once for alta and once for modificado.
            db::ejecutar(
                "INSERT INTO clientes(nombre, poblacion, provincia, cp, fecha_nacimiento, alta, modificado, "
                "consentimiento, baja_fecha, movil_valido, extra) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {f.nombre, f.poblacion, f.provincia, f.cp, f.nacimiento, f.alta, f.alta, f.consentimiento, f.baja,
                 f.valido, f.extra});
        }
        // "Ñu" and "ñu" live side by side as two tags, because NOCASE in SQLite folds ASCII
        // letters only.
        for (const char* e : {"VIP", "Ñu", "ñu"}) db::ejecutar("INSERT INTO etiquetas(nombre) VALUES(?)", {e});
        etiquetar("ana", "VIP");
        etiquetar("beto", "Ñu");
        etiquetar("carla", "ñu");
        etiquetar("carla", "VIP");
        db::ejecutar("INSERT INTO campanas(id, nombre, creada) VALUES(1, 'Primavera', '2024-01-01 00:00:00')");
        db::ejecutar("INSERT INTO campanas(id, nombre, creada) VALUES(2, 'Verano', '2024-01-01 00:00:00')");
        // The four states are split two and two: enviado and entregado count as received, fallido
        // and pendiente do not. Eva and fede get no message at all, so no_recibio is tried both on
        // a failed message and on none.
        enviar("ana", "enviado");
        enviar("beto", "entregado");
        enviar("carla", "fallido");
        enviar("dani", "pendiente");
    }

    // The pair is found by an INSERT from a SELECT, so a misspelt name adds no row and raises no
    // error; it would only show in the expected lists.
    static void etiquetar(const char* cliente, const char* etiqueta) {
        // COLLATE BINARY compares the tag byte for byte whatever collation the column has, so the
        // link goes to the tag spelt exactly this way.
        db::ejecutar(
            "INSERT INTO cliente_etiquetas(cliente_id, etiqueta_id) SELECT c.id, e.id FROM clientes c, etiquetas e "
            "WHERE c.nombre=? AND e.nombre=? COLLATE BINARY",
            {cliente, etiqueta});
    }

    // Writes to campaign 1 only. Campaign 2 stays without messages, and the cases that expect
    // nobody for it depend on that.
    static void enviar(const char* cliente, const char* estado) {
        db::ejecutar("INSERT INTO envios(campana_id, cliente_id, movil, estado) SELECT 1, id, '34600000000', ? "
                     "FROM clientes WHERE nombre=?",
                     {estado, cliente});
    }

    // Takes the filter as raw text, so a test can store an empty text or broken JSON. The id it
    // returns is what conditions on grupo refer to. Members are given for fixed groups.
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

    // Replaces the filter of a group that already exists. A circle can only be built this way,
    // since a filter must name ids that are known only after the insert.
    static void guardar_filtro(std::int64_t id, const Json& filtro) {
        db::ejecutar("UPDATE grupos SET filtro=? WHERE id=?", {valores::escribir(filtro), id});
    }

    // The names of the customers that a document selects, in id order.
    static std::string elegidos(const Json& filtro, year_month_day hoy = BISIESTO) {
        // The fragments name their columns through the alias c, so the query has to call the table
        // clientes c. The parameters are passed on in the order in which a_sql returns them.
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

// Runs the fragments against real rows, where the effects of collation, NULL and JSON values show
// that the SQL text alone cannot.
TEST_F(FiltrosClientes, CadaCampoYOperador) {
    // Some rows turn on a single detail. "%r" finds only eva, because the percent sign is escaped
    // and must really be in the town. The number 8001 finds eva and not beto's "08001". A talla of
    // 0 and a nota of two spaces are not empty for vacio, but a null, an empty text or a missing
    // key is. The month true means January, when nobody was born.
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
        // The null row is passed bare because it stands for a whole document. Wrapped in doc it
        // would be a null condition, which validation refuses.
        EXPECT_EQ(elegidos(c.is_null() ? c : doc({c})), esperado) << valores::escribir(c);
    }
    // Ana comes in by her tag and beto by his consent. Without the parentheses round the
    // alternatives, AND would bind first and carla, who has the tag but no town, would be selected
    // as well.
    EXPECT_EQ(elegidos(doc({cond("poblacion", "es", "merida"), alternativas({cond("consentimiento", "es", "no"),
                                                                             cond("etiqueta", "tiene", "VIP")})})),
              "ana beto");
    // All six but beto, the one with an opt-out date.
    EXPECT_EQ(filtros::contar(doc({cond("baja", "es", false)})), 5);
    EXPECT_EQ(filtros::contar(nullptr), 6);
    EXPECT_EQ(filtros::contar(Json{{"y", Json::array()}}), 6);
}

// SQLite by default refuses a LIKE pattern of more than 50,000 bytes. What counts is the length
// after escaping: 24,999 percent signs become 49,998 bytes and with the two around them make
// exactly 50,000, while 25,000 underscores make 50,002 and fail.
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
        // contar runs the query as well as building it, so the accepted lengths are shown to work
        // in the database and not only in the check. The condition is cut to 60 bytes in the
        // output because these texts are huge.
        EXPECT_EQ(mensaje<ErrorValor>([&] { filtros::contar(doc({c})); }),
                  admitido ? "sin error" : "El texto del filtro es demasiado largo.")
            << valores::escribir(c).substr(0, 60);
    }
}

// There are 12 stored values under 4 keys each, plus one customer with no key: 49 rows. The four
// customers that share a value share its index as their name, which is what lets the answers for
// different keys be compared as plain text.
TEST_F(FiltrosClientes, ClavesLibresPorCualquierCamino) {
    // A key that the JSON path can address and one that it cannot (looked up
    // through json_each) must select the same customers for the same values.
    db::ejecutar("DELETE FROM clientes");
    // JSON texts that cover texts, numbers, booleans, null, a list and an object, since the two
    // ways of looking up a key could return some of these kinds in different forms.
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
    // A customer with none of the keys, who must appear for vacio whichever key is asked for.
    db::ejecutar("INSERT INTO clientes(nombre, extra, alta, modificado) VALUES('sin', '{}', '', '')");
    // Does the work of elegidos without naming a day, as no condition here depends on an age.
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
        // The plain key sets the standard: the test does not spell out which customers a query
        // finds, only that the other keys find the same ones in the same order.
        const std::string referencia = por_clave("libre:k", op, valor);
        // The same three keys in C++ spelling. The escape \x01 ends before z because z is not a
        // hexadecimal digit.
        for (const char* clave : {"libre:k\"", "libre:k\\", "libre:k\x01z"}) {
            // Each customer of the reference has its twin under the other key.
            EXPECT_EQ(por_clave(clave, op, valor), referencia) << op << " " << valores::escribir(valor) << " " << clave;
        }
    }
}

TEST_F(FiltrosClientes, GruposFijosYDinamicos) {
    // A fixed group goes by its list of members and not by its filter: "{}" would select
    // everybody, yet only ana and carla are in it.
    const auto fijo = grupo("Fijos", "fijo", "{}", {"ana", "carla"});
    const auto madrid = grupo("Madrid", "dinamico", valores::escribir(doc({cond("poblacion", "es", "madrid")})));
    // An empty text is not valid JSON, but as a stored filter it counts as no condition and the
    // group holds everyone. The "[]" of the next group does the same.
    const auto todos = grupo("Todos", "dinamico", "");
    const auto vacio = grupo("Vacío", "dinamico", "[]");
    const auto rojos = grupo("Rojos", "dinamico", valores::escribir(doc({cond("libre:color", "es", "rojo")})));
    EXPECT_EQ(elegidos(doc({cond("grupo", "en", fijo)})), "ana carla");
    EXPECT_EQ(elegidos(doc({cond("grupo", "no_en", fijo)})), "beto dani eva fede");
    EXPECT_EQ(elegidos(doc({cond("grupo", "en", madrid)})), "dani");
    EXPECT_EQ(elegidos(doc({cond("grupo", "no_en", madrid)})), "ana beto carla eva fede");
    EXPECT_EQ(elegidos(doc({cond("grupo", "en", todos)})), "ana beto carla dani eva fede");
    // The opposite of everybody is nobody: the nested 1=1 is negated as it stands, with no special
    // case.
    EXPECT_EQ(elegidos(doc({cond("grupo", "no_en", vacio)})), "");
    EXPECT_EQ(filtros::a_sql(doc({cond("grupo", "no_en", todos)})).first, "(NOT (1=1))");
    // Where the nested fragment is NULL (no such key, or a JSON null), neither
    // en nor no_en selects.
    EXPECT_EQ(elegidos(doc({cond("grupo", "en", rojos)})), "ana");
    // Carla, whose color is a JSON null, and dani, who has no color, are missing from both lists,
    // because NOT NULL is still NULL in SQL. Eva's empty text is a real value and counts as not
    // red.
    EXPECT_EQ(elegidos(doc({cond("grupo", "no_en", rojos)})), "beto eva fede");
    // The parameters of a nested document stand where its condition stands.
    const auto mixto = grupo("Mixto", "dinamico",
                             valores::escribir(doc({cond("cp", "empieza", "2"), cond("grupo", "en", fijo)})));
    const auto [sql, args] = filtros::a_sql(doc({cond("cp", "es", "1"), cond("grupo", "en", mixto),
                                                  cond("cp", "es", "3")}));
    // A dynamic group is replaced by its own translated filter inside one more pair of
    // parentheses; a fixed one becomes a lookup in grupo_clientes by its id.
    EXPECT_EQ(sql,
              "(c.cp IN (?)) AND (((c.cp LIKE ? ESCAPE '\\') AND (EXISTS (SELECT 1 FROM grupo_clientes gc WHERE "
              "gc.cliente_id=c.id AND gc.grupo_id=?)))) AND (c.cp IN (?))");
    EXPECT_EQ(Json(args), Json::array({"1", "2%", fijo, "3"}));
    // The postcode leaves carla and dani, the fixed group ana and carla, and only carla is in
    // both.
    EXPECT_EQ(elegidos(doc({cond("grupo", "en", mixto)})), "carla");
}

// These errors depend on what the groups hold in the database, so they come from a_sql, while
// validar alone accepts the same conditions.
TEST_F(FiltrosClientes, GruposQueFaltanCirculosYDocumentosMalos) {
    const char* const FALTA = "El grupo del filtro ya no existe.";
    const char* const CIRCULO = "Hay grupos que se contienen entre sí en un círculo. Revisa sus filtros.";
    const auto fallo = [](const Json& f) { return mensaje<ErrorValor>([&] { filtros::a_sql(f); }); };

    EXPECT_EQ(fallo(doc({cond("grupo", "en", 99)})), FALTA);
    const auto a = grupo("A", "dinamico", "{}");
    // A missing group is an error under no_en too, and also when it is named by another group's
    // filter; it is not read as "nobody is in it".
    guardar_filtro(a, doc({cond("grupo", "no_en", 99)}));
    EXPECT_EQ(fallo(doc({cond("grupo", "en", a)})), FALTA);

    guardar_filtro(a, doc({cond("grupo", "en", a)}));
    // The shortest circle: a group whose filter names itself.
    EXPECT_EQ(fallo(doc({cond("grupo", "en", a)})), CIRCULO);
    const auto b = grupo("B", "dinamico", valores::escribir(doc({cond("grupo", "en", a)})));
    // The circle now runs through a second group, inside a list of alternatives and through a
    // negation. None of that excuses it, and it is found from either end.
    guardar_filtro(a, doc({alternativas({cond("baja", "es", true), cond("grupo", "no_en", b)})}));
    EXPECT_EQ(fallo(doc({cond("grupo", "en", b)})), CIRCULO);
    EXPECT_EQ(fallo(doc({cond("grupo", "en", a)})), CIRCULO);

    // The same group on two branches is expanded twice, without error.
    const auto c = grupo("C", "dinamico", valores::escribir(doc({cond("cp", "es", "28001")})));
    guardar_filtro(a, doc({cond("grupo", "en", c)}));
    guardar_filtro(b, doc({cond("grupo", "en", c)}));
    const auto [sql, args] = filtros::a_sql(doc({cond("grupo", "en", a), cond("grupo", "en", b)}));
    // Going through a group adds two parentheses, one for the condition and one for the nested
    // document. Two groups and the final condition make five. The check for circles must look at
    // the groups on the current path only: a record of all groups seen so far would refuse c on
    // the second branch.
    EXPECT_EQ(sql, "(((((c.cp IN (?)))))) AND (((((c.cp IN (?))))))");
    // Each expansion brings its own copy of the parameter, one for each question mark.
    EXPECT_EQ(Json(args), Json::array({"28001", "28001"}));
    EXPECT_EQ(elegidos(doc({cond("grupo", "en", a), cond("grupo", "en", b)})), "carla");

    // A stored filter is validated in full; text that is not JSON fails with the reader's account.
    guardar_filtro(c, doc({cond("cp", "es", "28001"), cond("edad", "es", 3)}));
    EXPECT_EQ(fallo(doc({cond("grupo", "en", a)})), "Operador es no válido para edad.");
    db::ejecutar("UPDATE grupos SET filtro='{\"y\": [' WHERE id=?", {c});
    // Only the start is compared, because the rest of the message comes from the JSON reader.
    EXPECT_TRUE(fallo(doc({cond("grupo", "en", a)})).starts_with("Texto JSON no válido"));
    db::ejecutar("UPDATE grupos SET filtro='[1]' WHERE id=?", {c});
    // This text is good JSON but not a filter. The empty list "[]" was accepted in
    // GruposFijosYDinamicos; one with an element is not.
    EXPECT_EQ(fallo(doc({cond("grupo", "en", a)})), "Filtro no válido.");
}

// Two limits are tried here, one on how deep groups may nest and one on how many expansions a
// filter may need in all. Neither case contains a circle.
TEST_F(FiltrosClientes, GruposDemasiadoComplejos) {
    const char* const COMPLEJO = "El filtro de grupos es demasiado complejo.";
    const auto fallo = [](const Json& f) { return mensaje<ErrorValor>([&] { filtros::a_sql(f); }); };
    // A chain of dynamic groups: 32 levels translate, 33 do not.
    std::vector<std::int64_t> cadena;
    // All groups are created first with an empty filter, so that each can then name the id of the
    // next. The last one keeps "{}" and ends the chain.
    for (int i = 0; i < 33; ++i) cadena.push_back(grupo(("cadena " + std::to_string(i)).c_str(), "dinamico", "{}"));
    for (std::size_t i = 0; i + 1 < cadena.size(); ++i) guardar_filtro(cadena[i], doc({cond("grupo", "en", cadena[i + 1])}));
    // Starting at index 1 passes through 32 of the 33 groups, and starting at index 0 through all
    // 33.
    EXPECT_EQ(fallo(doc({cond("grupo", "en", cadena[1])})), "sin error");
    EXPECT_EQ(fallo(doc({cond("grupo", "en", cadena[0])})), COMPLEJO);

    // Every level naming the next one twice: 511 expansions pass, 1023 do not,
    // and the refusal comes long before the doubling gets anywhere.
    std::vector<std::int64_t> doble;
    for (int i = 0; i < 30; ++i) doble.push_back(grupo(("doble " + std::to_string(i)).c_str(), "dinamico", "{}"));
    for (std::size_t i = 0; i + 1 < doble.size(); ++i) {
        // Each group expands the next one twice, so n levels cost 1 + 2 + 4 + ... = 2^n - 1
        // expansions.
        guardar_filtro(doble[i], doc({cond("grupo", "en", doble[i + 1]), cond("grupo", "no_en", doble[i + 1])}));
    }
    // Nine levels are left from here, 2^9 - 1 = 511 expansions. The next line starts one group
    // earlier and needs 1023. Ten levels are far below the 32 allowed, so it is the total that is
    // refused there, not the depth.
    EXPECT_EQ(fallo(doc({cond("grupo", "en", doble[doble.size() - 9])})), "sin error");
    EXPECT_EQ(fallo(doc({cond("grupo", "en", doble[doble.size() - 10])})), COMPLEJO);
    // Thirty levels still fit the depth limit but would need over a thousand million expansions,
    // so the count has to stop the work while it is under way.
    EXPECT_EQ(fallo(doc({cond("grupo", "en", doble[0])})), COMPLEJO);
}

// ---- Descriptions ----

TEST_F(FiltrosClientes, FrasesDeCadaCondicion) {
    // describir looks up the names of groups and campaigns. An id that is not there is worded by
    // its number, so this must remain the only group of the test for 3 to be missing.
    const auto grupo_vip = grupo("Clientes VIP", "fijo", "{}");
    // Only the first letter of the sentence is raised, "ñ" included; later conditions start in
    // lower case. Alternatives get parentheses, except when there is just one. Texts are worded as
    // given, so the space before Cádiz stays and leaves two in the sentence. A valid date is
    // turned round to day/month/year, and one that is not valid is shown as it came.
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
    // The table includes documents that validar refuses, such as the field nombre or an empty text
    // as a date bound. describir words them all the same, and takes the empty bound as an open
    // one.
    for (const auto& [f, esperado] : casos) {
        EXPECT_EQ(filtros::describir(f), esperado) << valores::escribir(f);
    }
}

// describir can be handed a document that nobody has validated. The rows fix the kind of error for
// each defect: a missing member, a value of the wrong kind, or a value out of bounds with its
// message.
TEST_F(FiltrosClientes, DocumentosSinValidarFallanComoPeticionOValor) {
    // Turns the outcome into one text, so that the table can hold the kind of error and, for
    // ErrorValor, its message. Handlers are tried from top to bottom, so std::exception has to
    // stay last; ahead of the others it would take the errors derived from it.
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
    // An empty campo counts as missing, but a null operator as one of the wrong kind. The smallest
    // 64-bit integer is tried as a month because subtracting one from it to get an index would
    // overflow; it is written as a subtraction since its positive counterpart does not fit in a
    // long long.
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
    // A null value becomes an empty text, so the sentence ends in a space, and 28001.5 keeps its
    // decimals although validation would not take a fraction as a postcode.
    EXPECT_EQ(filtros::describir(doc({cond("cp", "es", 28001.5), cond("poblacion", "es", nullptr)})),
              "Código postal es 28001.5 y población es ");
}

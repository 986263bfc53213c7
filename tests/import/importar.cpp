// The analysis and the application of an import over tables already read,
// against a real database.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "apoyo/apoyo.hpp"
#include "customers/clientes.hpp"
#include "import/importar.hpp"
#include "storage/db.hpp"

using importar::Celda;
using Textos = std::vector<std::string>;

namespace {

// Wraps the literal as std::string so the cell holds text. Numbers and dates are written in the
// rows as their own types, because the import treats a text "612345678" and a number cell
// differently in some cases.
Celda t(const char* s) { return std::string(s); }

// Builds in memory what a reader would hand over. Rows may be shorter than the headers, and
// several tests rely on that.
lector::Tabla tabla(Textos cabeceras, std::vector<std::vector<Celda>> filas) {
    lector::Tabla r;
    r.cabeceras = std::move(cabeceras);
    // The count is taken before the rows are moved into the result; after the move the size of
    // filas can no longer be relied on.
    r.total = static_cast<std::int64_t>(filas.size());
    r.filas = std::move(filas);
    return r;
}

const std::string RUTA = "C:\\datos\\clientes.xlsx";

// Goes straight to the application step and skips reading and the checks on the arguments, so
// mapeo must hold valid field names, one per column and in the order of the headers.
Json aplicar(const lector::Tabla& tb, const Textos& mapeo, const std::string& duplicados = "actualizar") {
    return importar::_aplicar(tb, RUTA, mapeo, duplicados);
}

// Saves the way the form does and returns the new id. The mobile is normalised on the way in:
// "612345678" is later found as "34612345678".
std::int64_t guardar(const Json& datos) { return clientes::guardar(datos).get<std::int64_t>(); }

// Dereferences the result without a check, so the id must belong to a stored customer.
Json cliente(std::int64_t id) {
    return *db::fila("SELECT * FROM clientes WHERE id=?", {Json(id)});
}

// Takes the first column of the first row, so the query must yield one integer, as count(*) does
// even on an empty table.
std::int64_t contar(const std::string& sql) { return db::fila(sql)->begin()->get<std::int64_t>(); }

// Date of the newest import, by highest id. An import uses one stamp for everything it writes, so
// this is the value to expect in alta, modificado, consent dates and baja_fecha. At least one
// import must have been recorded.
std::string ultima_fecha() {
    return db::fila("SELECT fecha FROM importaciones ORDER BY id DESC LIMIT 1")->at("fecha").get<std::string>();
}

// Every table of the customer base as text, to compare before and after.
std::string foto() {
    // The fixed table list and the order by rowid make equal contents give equal text, so a plain
    // string comparison shows any row added, changed or removed in these five tables.
    std::string r;
    for (const char* tb : {"clientes", "etiquetas", "cliente_etiquetas", "exclusiones", "importaciones"}) {
        r += valores::escribir(db::filas(std::string("SELECT * FROM ") + tb + " ORDER BY rowid"));
    }
    return r;
}

}  // namespace

// Adds nothing to the base fixture. The tests count whole tables and read "the" import without a
// filter, so each one needs to start with those tables empty.
class Importar : public BaseLimpia {};

// The counters overlap. Of 9 rows, 3 are duplicates (2, 4, 9) and the other 6 count as new,
// including the 4 without a valid mobile (5, 6, 7, 10) and the listed one (8). Rows are numbered
// from 2 because the headers are row 1.
TEST_F(Importar, AnalisisCuentaYDaEjemplos) {
    guardar({{"nombre", "Ya"}, {"movil", "600000001"}});
    // The list holds mobiles in normalised form, with the 34 prefix. Row 8 says "600000009" and
    // must still match it.
    db::ejecutar("INSERT INTO exclusiones(movil, fecha, motivo) VALUES('34600000009', '2020-01-01 00:00:00', '')");
    const auto tb = tabla({"Nombre", "Móvil"}, {
                                                   {t("a"), t("600000001")},                              // 2: in the database
                                                   {t("b"), std::int64_t{612345678}},                     // 3: new
                                                   {t("c"), t("+34 612 345 678")},                        // 4: repeats row 3
                                                   {t("d"), t("")},                                       // 5: empty
                                                   {t("e")},                                              // 6: short row
                                                   {t("f"), std::numeric_limits<double>::infinity()},     // 7: no number
                                                   {t("g"), t("600000009")},                              // 8: listed
                                                   {t("h"), t("0034 600 000 001")},                       // 9: in the database
                                                   {t("i"), t("912 34 56 78")},                           // 10: landline
                                               });
    // Taken after the set-up, so that any write made by the analysis would show in the comparison
    // at the end.
    const std::string antes = foto();
    const Json r = importar::_analizar(tb, {"nombre", "movil"});
    // Comparing the written text pins the order of the keys as well as the values. Row 9 repeats
    // row 2 inside the file, yet it is reported as "base de datos": a match in the database wins
    // over one in the file.
    EXPECT_EQ(valores::escribir(r),
              "{\"leidas\": 9, \"nuevos\": 6, \"duplicados\": 3, \"no_validos\": 4, \"excluidos\": 1, "
              "\"ejemplos_no_validos\": [{\"fila\": 5, \"movil\": \"\"}, {\"fila\": 6, \"movil\": \"\"}, "
              "{\"fila\": 7, \"movil\": \"\"}, {\"fila\": 10, \"movil\": \"912 34 56 78\"}], "
              "\"ejemplos_duplicados\": [{\"fila\": 2, \"movil\": \"34600000001\", \"en\": \"base de datos\"}, "
              "{\"fila\": 4, \"movil\": \"34612345678\", \"en\": \"fichero\"}, "
              "{\"fila\": 9, \"movil\": \"34600000001\", \"en\": \"base de datos\"}]}");
    // A second run must agree with the first: the numbers seen in one analysis may not carry over
    // as duplicates into the next.
    EXPECT_EQ(importar::_analizar(tb, {"nombre", "movil"}), r);
    EXPECT_EQ(foto(), antes);
}

// Both columns are mapped to the mobile and only the first counts. Column B holds a valid number
// in each row, so reading it instead would give no invalid rows at all.
TEST_F(Importar, AnalisisLeeLaPrimeraColumnaDelMovilYGuardaDiezEjemplos) {
    std::vector<std::vector<Celda>> filas;
    for (int i = 0; i < 12; ++i) filas.push_back({t(("x" + std::to_string(i)).c_str()), t("612345678")});
    const Json r = importar::_analizar(tabla({"A", "B"}, filas), {"movil", "movil"});
    EXPECT_EQ(r["no_validos"], 12);
    EXPECT_EQ(r["nuevos"], 12);
    // Twelve rows are invalid but the examples stop at ten, so they run from row 2 to row 11 while
    // the counter still says 12.
    ASSERT_EQ(r["ejemplos_no_validos"].size(), 10u);
    EXPECT_EQ(r["ejemplos_no_validos"][0], (Json{{"fila", 2}, {"movil", "x0"}}));
    EXPECT_EQ(r["ejemplos_no_validos"][9], (Json{{"fila", 11}, {"movil", "x9"}}));

    // With no rows the result keeps its full shape: zeros and empty lists, not nulls or missing
    // keys.
    const Json vacio = importar::_analizar(tabla({"Móvil"}, {}), {"movil"});
    EXPECT_EQ(valores::escribir(vacio),
              "{\"leidas\": 0, \"nuevos\": 0, \"duplicados\": 0, \"no_validos\": 0, \"excluidos\": 0, "
              "\"ejemplos_no_validos\": [], \"ejemplos_duplicados\": []}");
}

// Row 1 is new, row 2 repeats it in another spelling and row 3 matches the stored customer.
// "actualizar" creates 1 and updates 2, "ignorar" creates 1 and skips 2, and "nuevo" creates 3,
// which with the earlier customer makes 4.
TEST_F(Importar, OpcionesDeDuplicados) {
    struct Caso {
        std::string opcion;
        std::int64_t creadas, actualizadas, ignoradas, clientes;
    };
    const std::vector<Caso> casos = {
        {"actualizar", 1, 2, 0, 2},
        {"ignorar", 1, 0, 2, 2},
        {"nuevo", 3, 0, 0, 4},
    };
    for (const Caso& c : casos) {
        // Each option starts from one known customer; otherwise row 1 would match what the
        // previous round created.
        db::ejecutar("DELETE FROM clientes");
        const std::int64_t previo = guardar({{"nombre", "Previo"}, {"movil", "700000000"}});
        const auto tb = tabla({"Nombre", "Móvil"}, {{t("Uno"), t("612345678")},
                                                     {t("Dos"), t("+34 612 345 678")},
                                                     {t("Tres"), t("700 000 000")}});
        const Json r = aplicar(tb, {"nombre", "movil"}, c.opcion);
        EXPECT_EQ(r["creadas"], c.creadas) << c.opcion;
        EXPECT_EQ(r["actualizadas"], c.actualizadas) << c.opcion;
        EXPECT_EQ(r["ignoradas"], c.ignoradas) << c.opcion;
        EXPECT_EQ(r["erroneas"], 0) << c.opcion;
        EXPECT_EQ(contar("SELECT count(*) FROM clientes"), c.clientes) << c.opcion;
        // Finds a single customer under every option, because with "nuevo" the repeated row is
        // stored without the normalised number.
        const auto nuevo = db::fila("SELECT id FROM clientes WHERE movil='34612345678'")->at("id").get<std::int64_t>();
        if (c.opcion == "actualizar") {
            // Row 1 creates the customer and row 2 updates it, yet its id appears once, at the
            // place where it was first touched.
            EXPECT_EQ(r["ids"], (Json{nuevo, previo}));
            EXPECT_EQ(cliente(nuevo)["nombre"], "Dos");
            EXPECT_EQ(cliente(previo)["nombre"], "Tres");
        } else if (c.opcion == "ignorar") {
            // Skipped rows leave no id: the stored customer matched by row 3 is absent from the
            // list.
            EXPECT_EQ(r["ids"], Json{nuevo});
            EXPECT_EQ(cliente(nuevo)["nombre"], "Uno");
            EXPECT_EQ(cliente(previo)["nombre"], "Previo");
        } else {
            ASSERT_EQ(r["ids"].size(), 3u);
            const Json dos = cliente(r["ids"][1].get<std::int64_t>());
            EXPECT_EQ(dos["nombre"], "Dos");
            // A repeat created on purpose does not take the number from its holder: movil stays
            // null and is marked not valid, while the text of the cell survives in movil_original.
            EXPECT_EQ(dos["movil"], nullptr);
            EXPECT_EQ(dos["movil_valido"], 0);
            EXPECT_EQ(dos["movil_original"], "+34 612 345 678");
            EXPECT_EQ(cliente(r["ids"][2].get<std::int64_t>())["movil_original"], "700 000 000");
        }
    }
}

TEST_F(Importar, CreaCadaFilaConSuMovil) {
    // A stored landline equal to the one in row "Fijo2". That row is still created, not treated as
    // an update, because a number that is no valid mobile does not count as a match.
    guardar({{"nombre", "Fijo"}, {"movil", "912345678"}});
    const auto tb = tabla({"Nombre", "Móvil", "Acepta"},
                          {
                              {t("Sin"), t("sin móvil"), t("si")},
                              {t("Fijo2"), t("912 34 56 78"), t("no")},
                              {t("Num"), std::int64_t{612345678}, t("")},
                              {t("Txt"), t("0034712345678")},
                              {t(""), t("sin número"), t("si")},  // neither a digit nor a name
                              {t("Inf"), std::numeric_limits<double>::infinity()},
                          });
    // Five of the six rows are created. A row without a usable mobile is kept if it has a name;
    // only the row with neither is counted as an error.
    const Json r = aplicar(tb, {"nombre", "movil", "consentimiento"});
    EXPECT_EQ(r["creadas"], 5);
    EXPECT_EQ(r["erroneas"], 1);
    const std::string fecha = ultima_fecha();
    struct Esperado {
        std::string nombre;
        Json movil;
        int valido;
        std::string original, consentimiento, origen;
    };
    // The expected rows leave out the failed one. Texts without digits and infinity give a null
    // mobile, whereas the landline keeps its digits with valido 0. An empty or missing consent
    // cell gives "desconocido" with no origin.
    const std::vector<Esperado> esperados = {
        {"Sin", nullptr, 0, "sin móvil", "si", "importacion:clientes.xlsx"},
        {"Fijo2", "912345678", 0, "912 34 56 78", "no", "importacion:clientes.xlsx"},
        {"Num", "34612345678", 1, "612345678", "desconocido", ""},
        {"Txt", "34712345678", 1, "0034712345678", "desconocido", ""},
        {"Inf", nullptr, 0, "", "desconocido", ""},
    };
    // Stops here if the sizes differ, since the loop pairs ids and expected rows by index. The
    // failed row adds no id, so the two lists line up.
    ASSERT_EQ(r["ids"].size(), esperados.size());
    for (std::size_t i = 0; i < esperados.size(); ++i) {
        const Json c = cliente(r["ids"][i].get<std::int64_t>());
        const Esperado& e = esperados[i];
        EXPECT_EQ(c["nombre"], e.nombre);
        EXPECT_EQ(c["movil"], e.movil) << e.nombre;
        EXPECT_EQ(c["movil_valido"], e.valido) << e.nombre;
        EXPECT_EQ(c["movil_original"], e.original) << e.nombre;
        EXPECT_EQ(c["consentimiento"], e.consentimiento) << e.nombre;
        EXPECT_EQ(c["consentimiento_origen"], e.origen) << e.nombre;
        // The consent date goes with the origin: both are set when the cell gave an answer, even
        // "no", and the date is null otherwise.
        EXPECT_EQ(c["consentimiento_fecha"], e.origen.empty() ? Json(nullptr) : Json(fecha)) << e.nombre;
        EXPECT_EQ(c["alta"], fecha);
        EXPECT_EQ(c["modificado"], fecha);
        EXPECT_EQ(c["extra"], "{}");
    }
    EXPECT_EQ(valores::escribir(*db::fila("SELECT fichero, leidas, creadas, actualizadas, ignoradas, erroneas FROM "
                                          "importaciones")),
              "{\"fichero\": \"clientes.xlsx\", \"leidas\": 6, \"creadas\": 5, \"actualizadas\": 0, "
              "\"ignoradas\": 0, \"erroneas\": 1}");
}

TEST_F(Importar, UnMovilEnNotacionCientificaSinTodasSusCifras) {
    // A file saved "as shown" writes 612345678 as 6.12E+08: that text holds
    // three of its digits and is no mobile; a number cell is the number itself.
    const auto tb = tabla({"Nombre", "Móvil"}, {
                                                   {t("Mostrado"), t("6.12E+08")},
                                                   {t("Entero"), t("6.12345678E+08")},
                                                   {t("Numero"), 612000000.0},
                                               });
    // Only row 2 is reported. The second text carries all nine digits and expands to 612345678,
    // and the third cell is a number, so its zeros are real.
    const Json analisis = importar::_analizar(tb, {"nombre", "movil"});
    EXPECT_EQ(analisis["no_validos"], 1);
    EXPECT_EQ(analisis["ejemplos_no_validos"], Json::array({Json{{"fila", 2}, {"movil", "6.12E+08"}}}));
    const Json r = aplicar(tb, {"nombre", "movil"});
    ASSERT_EQ(r["ids"].size(), 3u);
    // Pairs of movil and movil_original. "6.12E+08" is not expanded: its digits are gathered as
    // they stand, giving 61208, and the text is kept. A complete number is stored expanded in both
    // places, with the 34 prefix in movil.
    const std::pair<Json, std::string> esperados[] = {
        {"61208", "6.12E+08"}, {"34612345678", "612345678"}, {"34612000000", "612000000"}};
    for (std::size_t i = 0; i < 3; ++i) {
        const Json c = cliente(r["ids"][i].get<std::int64_t>());
        EXPECT_EQ(c["movil"], esperados[i].first) << c["nombre"];
        EXPECT_EQ(c["movil_original"], esperados[i].second) << c["nombre"];
    }
    // A save from the form reads it the same way.
    const Json guardado = cliente(guardar({{"nombre", "Ficha"}, {"movil", "6.1E8"}}));
    // The digits 6, 1 and 8 in the order written, not the value 610000000.
    EXPECT_EQ(guardado["movil"], "618");
    EXPECT_EQ(guardado["movil_valido"], 0);
    EXPECT_EQ(guardado["movil_original"], "6.1E8");
}

// Covers the merge of a row into a stored customer: a blank cell (nombre) and an unmapped field
// (cp) keep the stored value, and a filled cell (poblacion) replaces it.
TEST_F(Importar, ActualizarFusionaSinBorrar) {
    const std::int64_t id = guardar({{"nombre", "Ana"},
                                     {"poblacion", "Bilbao"},
                                     {"cp", "48001"},
                                     {"movil", "612345678"},
                                     {"extra", {{"talla", "M"}, {"color", "rojo"}}},
                                     {"etiquetas", {"Vip"}}});
    // Old stamps make the two dates distinguishable: alta must survive the update and modificado
    // must move to the time of the import.
    db::ejecutar("UPDATE clientes SET alta='2001-01-01 00:00:00', modificado='2001-01-01 00:00:00' WHERE id=?", {Json(id)});
    const auto tb = tabla({"Nombre", "Pob", "Móvil", "Color", "Zona", "Etiquetas"},
                          {{t(""), t("Getxo"), t("+34612345678"), t("azul"), t("norte"), t("VIP, vip; Nuevo")}});
    const Json r = aplicar(tb, {"nombre", "poblacion", "movil", "libre:color", "libre:zona", "etiquetas"});
    EXPECT_EQ(r["actualizadas"], 1);
    EXPECT_EQ(r["ids"], Json{id});
    const Json c = cliente(id);
    EXPECT_EQ(c["nombre"], "Ana");
    EXPECT_EQ(c["poblacion"], "Getxo");
    EXPECT_EQ(c["cp"], "48001");
    // Free fields merge by name: talla stays, color changes in its own place and zona goes to the
    // end. The text comparison depends on that order.
    EXPECT_EQ(c["extra"], "{\"talla\": \"M\", \"color\": \"azul\", \"zona\": \"norte\"}");
    // The row spelled the number "+34612345678"; an update that matches by mobile leaves the
    // original text alone.
    EXPECT_EQ(c["movil_original"], "612345678");
    EXPECT_EQ(c["alta"], "2001-01-01 00:00:00");
    EXPECT_EQ(c["modificado"], ultima_fecha());
    // "VIP" and "vip" both resolve to the stored "Vip", so "Nuevo" is the only tag created. The
    // customer ends with two links, without a repeat for the second spelling.
    EXPECT_EQ(valores::escribir(db::filas("SELECT nombre FROM etiquetas ORDER BY id")),
              "[{\"nombre\": \"Vip\"}, {\"nombre\": \"Nuevo\"}]");
    EXPECT_EQ(contar("SELECT count(*) FROM cliente_etiquetas"), 2);

    // A row without free fields leaves the stored ones alone.
    aplicar(tabla({"Móvil"}, {{t("612345678")}}), {"movil"});
    EXPECT_EQ(cliente(id)["extra"], "{\"talla\": \"M\", \"color\": \"azul\", \"zona\": \"norte\"}");
}

// A stored "no" is not lifted by a "si" in a file, but a "no" in a file does replace a stored
// "si". An empty cell or the same answer changes nothing, so the origin and date of the earlier
// consent remain.
TEST_F(Importar, ConsentimientoAlActualizar) {
    struct Caso {
        std::string guardado;
        const char* fila;
        std::string queda;
        bool de_la_importacion;
    };
    const std::vector<Caso> casos = {
        {"no", "si", "no", false},
        {"si", "no", "no", true},
        {"si", "si", "si", false},
        {"si", "", "si", false},
        {"desconocido", "Sí", "si", true},
        {"no", "no", "no", false},
    };
    for (const Caso& c : casos) {
        db::ejecutar("DELETE FROM clientes");
        const std::int64_t id = guardar({{"nombre", "Ana"}, {"movil", "612345678"}, {"consentimiento", c.guardado}});
        // Backdates the consent so that a date kept from before can be told from one written by
        // the import.
        db::ejecutar("UPDATE clientes SET consentimiento_fecha='2001-01-01 00:00:00' WHERE id=?", {Json(id)});
        aplicar(tabla({"Móvil", "RGPD"}, {{t("612345678"), t(c.fila)}}), {"movil", "consentimiento"});
        const Json cl = cliente(id);
        // Names the case in the failure messages, as the stored answer and the one in the row.
        const std::string que = c.guardado + apoyo::SEP + c.fila;
        EXPECT_EQ(cl["consentimiento"], c.queda) << que;
        EXPECT_EQ(cl["consentimiento_origen"], c.de_la_importacion ? "importacion:clientes.xlsx" : "manual") << que;
        EXPECT_EQ(cl["consentimiento_fecha"], c.de_la_importacion ? ultima_fecha() : "2001-01-01 00:00:00") << que;
    }
}

TEST_F(Importar, LaListaDeExclusionSiempreDaDeBaja) {
    const std::int64_t fuera = guardar({{"nombre", "Fuera"}, {"movil", "600000002"}});
    const std::int64_t ya = guardar({{"nombre", "Ya"}, {"movil", "600000003"}});
    // Unsubscribing this customer also puts the mobile on the exclusion list, which accounts for
    // one of the three entries counted at the end.
    clientes::dar_baja(Json{ya}, "Pidió la baja");
    db::ejecutar("UPDATE clientes SET baja_fecha='2001-01-01 00:00:00' WHERE id=?", {Json(ya)});
    // Inserted directly into the list, so the customer "Fuera" is still subscribed when the import
    // begins, although the mobile is listed.
    for (const char* m : {"34600000001", "34600000002"}) {
        db::ejecutar("INSERT INTO exclusiones(movil, fecha, motivo) VALUES(?, '2020-01-01 00:00:00', '')", {Json(m)});
    }
    for (const std::string opcion : {"nuevo", "actualizar"}) {
        const Json r = aplicar(tabla({"Nombre", "Móvil"}, {{t("Nueva"), t("600000001")}}), {"nombre", "movil"}, opcion);
        const Json n = cliente(r["ids"][0].get<std::int64_t>());
        EXPECT_EQ(n["baja_fecha"], ultima_fecha()) << opcion;
        EXPECT_EQ(n["baja_motivo"], "En la lista de exclusión") << opcion;
    }
    // This customer is in no imported row. The import applies the list to the whole customer base,
    // not only to the customers it touches.
    EXPECT_EQ(cliente(fuera)["baja_motivo"], "En la lista de exclusión");
    // A customer already unsubscribed keeps the first date and reason; the list must not overwrite
    // them.
    EXPECT_EQ(cliente(ya)["baja_fecha"], "2001-01-01 00:00:00");
    EXPECT_EQ(cliente(ya)["baja_motivo"], "Pidió la baja");
    EXPECT_EQ(contar("SELECT count(*) FROM exclusiones"), 3);  // nothing added by the import
}

// An import without rows is still an import: it is recorded with zero counts and still applies the
// exclusion list to stored customers.
TEST_F(Importar, SoloCabecerasDejaConstancia) {
    const std::int64_t fuera = guardar({{"nombre", "Fuera"}, {"movil", "600000002"}});
    db::ejecutar("INSERT INTO exclusiones(movil, fecha, motivo) VALUES('34600000002', '2020-01-01 00:00:00', '')");
    const Json r = aplicar(tabla({"Móvil"}, {}), {"movil"});
    const auto id = db::fila("SELECT id FROM importaciones")->at("id").get<std::int64_t>();
    EXPECT_EQ(valores::escribir(r), "{\"creadas\": 0, \"actualizadas\": 0, \"ignoradas\": 0, \"erroneas\": 0, \"ids\": [], "
                                    "\"importacion_id\": " + std::to_string(id) + "}");
    EXPECT_EQ(cliente(fuera)["baja_motivo"], "En la lista de exclusión");
    EXPECT_EQ(valores::escribir(*db::fila("SELECT leidas, creadas, actualizadas, ignoradas, erroneas FROM importaciones")),
              "{\"leidas\": 0, \"creadas\": 0, \"actualizadas\": 0, \"ignoradas\": 0, \"erroneas\": 0}");
}

TEST_F(Importar, UnFalloNoDejaNada) {
    const std::int64_t id = guardar({{"nombre", "Roto"}, {"movil", "600000005"}});
    // Valid JSON but a list, not an object, so the free field of the last row cannot be merged
    // into it.
    db::ejecutar("UPDATE clientes SET extra='[1]' WHERE id=?", {Json(id)});
    // Lists the same customer, so an unsubscription left behind by the failed import would also
    // show in the comparison.
    db::ejecutar("INSERT INTO exclusiones(movil, fecha, motivo) VALUES('34600000005', '2020-01-01 00:00:00', '')");
    const std::string antes = foto();
    // New customers and tags come first; the broken stored free fields fail the last row.
    const auto tb = tabla({"Nombre", "Móvil", "Etiquetas", "Color"}, {{t("A"), t("611111111"), t("Nueva"), t("")},
                                                                      {t("B"), t("622222222"), t("Otra"), t("")},
                                                                      {t("C"), t("600000005"), t(""), t("verde")}});
    EXPECT_THROW(aplicar(tb, {"nombre", "movil", "etiquetas", "libre:color"}), ErrorOrvela);
    // The picture includes importaciones and etiquetas: neither the record of the import nor the
    // tags of the first two rows may remain after the third fails.
    EXPECT_EQ(foto(), antes);
}

// What an import writes, row by row, for a table that takes every road of
// the application (each kind of cell and field, tags in several spellings,
// repeated and listed mobiles, stored free fields in the engine's own form
// and in others, each consent answer), applied with each duplicates option
// in turn. The expected rows, in ficheros/aplicacion.txt, are those that the
// application wrote when each statement was bound through JSON values; the
// import's time stamp reads there as <ahora>.
TEST_F(Importar, LasFilasEscritasSonLasDeSiempre) {
    const char* extras[] = {
        "{\"talla\": \"M\", \"color\": \"rojo\"}",  // the engine's own form
        "{\"año\": \"ñ\", \"Color\": \"gris\"}",
        "{\"talla\":\"M\",\"color\":\"rojo\"}",  // another spacing
        "{\"nota\": \"dijo \\\"hola\\\"\", \"color\": \"a\\u00f1\"}",  // escapes
        "{\"n\": 5, \"color\": \"rojo\", \"o\": {\"x\": [1]}}",  // values that are not texts
        "{\"a\": \"1\", \"color\": \"x\", \"a\": \"2\"}",  // a name twice
        "",
        "null",
        "{}",
        " {\"color\": \"rojo\"} ",
    };
    // Stored answers repeat every three customers and the answers in the rows every two, so the
    // first six customers already cover each pairing of the two.
    const char* consentimientos[] = {"si", "no", "desconocido"};
    for (std::size_t i = 0; i < std::size(extras); ++i) {
        // The index is the last digit: 0 gives "34600000100" and 9 gives "34600000109". Extras
        // must hold at most ten entries, or the numbers would grow a digit and stop being mobiles.
        const std::string movil = "3460000010" + std::to_string(i);
        apoyo::cliente({{"nombre", "Guardado " + std::to_string(i)},
                 {"movil", movil},
                 {"movil_valido", 1},
                 {"movil_original", movil.substr(2)},
                 {"extra", extras[i]},
                 {"consentimiento", consentimientos[i % 3]},
                 {"consentimiento_fecha", apoyo::ANTES}});
    }
    // The rows spell these tags "VIP", "vip" and "ñu", which differ from the stored names only in
    // case, one of them in a letter outside ASCII.
    db::ejecutar("INSERT INTO etiquetas(nombre) VALUES('Vip'), ('Ñu')");
    // One listed mobile belongs to a stored customer (index 2) and the other to a row that creates
    // a new one.
    db::ejecutar("INSERT INTO exclusiones(movil, fecha, motivo) VALUES('34600000102', ?, ''), ('34611111111', ?, '')",
                 {Json(apoyo::ANTES), Json(apoyo::ANTES)});

    const Textos cabeceras = {"Nombre completo", "Móvil", "Apellidos", "Población", "Provincia", "CP", "Nacido",
                              "Etiquetas", "Notas", "RGPD", "Color", "Año", "Nota", "Otra"};
    // One entry per header, by position. The free names vary in case and in surrounding spaces,
    // and the last column is mapped to "ignorar".
    const Textos mapeo = {"nombre_completo", "movil", "apellidos", "poblacion", "provincia", "cp", "fecha_nacimiento",
                          "etiquetas", "notas", "consentimiento", "libre:Color", "libre: año ", "libre:nota", "ignorar"};
    std::vector<std::vector<Celda>> filas;
    for (std::size_t i = 0; i < std::size(extras); ++i) {
        // Matches the stored customer with the same index, here without the 34 prefix. The row
        // mixes blanks, a double space, a postcode held as a number, a date that does not exist
        // and, at index 4, quotes and a backslash that need escaping when written as JSON.
        filas.push_back({t("Guardado  de nuevo"), t(("60000010" + std::to_string(i)).c_str()), t(""), t("Getxo"),
                         t(""), std::int64_t{8001}, t("31/02/2024"), t("VIP, vip; Nuevo|ñu"), t(""),
                         t(i % 2 == 0 ? "Sí" : "no"), t(i % 3 == 0 ? "" : "azul"), t("ü"),
                         t(i == 4 ? "con \"comillas\" y \\" : ""), t("x")});
    }
    // A new customer with a listed mobile, a real date cell, repeated and empty tags, control
    // characters in the notes and a fraction in a free field.
    filas.push_back({t("Ana María  López"), std::int64_t{611111111}, t("Pérez"), t(" Bilbao "), t("Bizkaia"),
                     t("48001"), lector::Fecha{1990, 6, 5}, t("a;b;;a"), t("línea 1\nlínea 2\t\x01"), t("X"),
                     t("rojo"), 12.5, t(""), t("")});
    filas.push_back({t("Luis"), t("+34 622 222 222"), t(""), t(""), t(""), 4001.0, t("1.2.2024"), t(""), t(""),
                     t("ok!"), t(""), std::int64_t{-3}, t(""), t("")});
    // Same mobile as the row above in another spelling, so the duplicates option decides what
    // becomes of it even within one file.
    filas.push_back({t("Luis Otra Vez"), t("0034622222222"), t("Gómez"), t(""), t(""), t(""), t("2024-1-31"), t("Nuevo"),
                     t(""), t("falso"), t(""), t(""), t(""), t("")});
    filas.push_back({t("Fijo"), t("912 34 56 78"), t(""), t(""), t(""), t(""), t("31-1-2024"), t(""), t(""), t(""),
                     t(""), t(""), t(""), t("")});
    filas.push_back({t(""), t("sin número"), t("Nadie")});
    filas.push_back({t("Sin móvil"), t("")});
    filas.push_back({t("Científico"), t("6.33333333E+08"), t(""), t(""), t(""), t(""), 36526.0});
    filas.push_back({t("Real"), 644444444.0});
    const auto tb = tabla(cabeceras, filas);

    std::string resultados;
    // The three passes run over the same database without clearing it, so the later ones meet the
    // customers created by the first. Changing the order of the options changes the expected file.
    for (const std::string opcion : {"actualizar", "ignorar", "nuevo"}) {
        resultados += valores::escribir(aplicar(tb, mapeo, opcion)) + "\n";
    }

    std::string escrito = resultados;
    for (const char* nombre : {"clientes", "etiquetas", "cliente_etiquetas", "exclusiones", "importaciones"}) {
        for (const Json& f : db::filas(std::string("SELECT * FROM ") + nombre + " ORDER BY rowid")) {
            escrito += std::string(nombre) + " " + valores::escribir(f) + "\n";
        }
    }
    // The passes may fall in different seconds, so there can be more than one stamp to replace.
    for (const Json& f : db::filas("SELECT DISTINCT fecha FROM importaciones")) {
        // The quotes are part of the search, so only a whole JSON value equal to the stamp is
        // replaced, not a longer text that contains it.
        const std::string fecha = "\"" + f["fecha"].get<std::string>() + "\"";
        // The search resumes at the position just replaced. The marker does not contain the stamp,
        // so the loop always moves on and ends.
        for (std::size_t pos = escrito.find(fecha); pos != std::string::npos; pos = escrito.find(fecha, pos)) {
            escrito.replace(pos, fecha.size(), "\"<ahora>\"");
        }
    }
    // Located from the path of this source at compile time, so the source tree must still be there
    // when the test runs.
    const std::string fichero = (std::filesystem::path(__FILE__).parent_path() / "ficheros" / "aplicacion.txt").string();
    EXPECT_EQ(escrito, apoyo::leer(fichero));
}

// A stored free-field text that is not a record fails the row as before,
// and the import leaves nothing.
TEST_F(Importar, CamposLibresGuardadosQueNoSonUnRegistro) {
    // Two kinds of bad text: valid JSON that is not an object, such as "[1]" or "5", and objects
    // that are cut short, followed by something else or left with a trailing comma. Both must give
    // the same message.
    for (const char* guardado : {"[1]", "5", "{\"a\": \"b\"", "\"texto\"", "{\"a\": \"b\"} x", "{\"a\": \"b\",}"}) {
        db::ejecutar("DELETE FROM clientes");
        const std::int64_t id = guardar({{"nombre", "Roto"}, {"movil", "600000005"}});
        db::ejecutar("UPDATE clientes SET extra=? WHERE id=?", {Json(guardado), Json(id)});
        const std::string antes = foto();
        const auto tb = tabla({"Móvil", "Color"}, {{t("600000005"), t("verde")}});
        // Stays empty if nothing is thrown, so a missing error fails the comparison below.
        std::string mensaje;
        try {
            aplicar(tb, {"movil", "libre:color"});
        } catch (const ErrorOrvela& e) {
            mensaje = e.what();
        }
        EXPECT_EQ(mensaje, "Los campos libres guardados del cliente " + std::to_string(id) + " no son un objeto JSON.")
            << guardado;
        EXPECT_EQ(foto(), antes) << guardado;
    }
    // Stores a blob instead of text in the customer left by the last round. The type of the value
    // alone is enough for the import to refuse it.
    db::ejecutar("UPDATE clientes SET extra=X'7B7D'");
    EXPECT_THROW(aplicar(tabla({"Móvil", "Color"}, {{t("600000005"), t("verde")}}), {"movil", "libre:color"}),
                 ErrorOrvela);
}

// The name starts after the last slash, backslash or drive colon, whatever the platform:
// "C:clientes.xlsx" gives "clientes.xlsx", and "d:/a\\b/c.txt", which mixes both separators, gives
// "c.txt".
TEST_F(Importar, NombreDelFichero) {
    const std::vector<std::pair<std::string, std::string>> casos = {
        {"C:\\datos\\clientes.xlsx", "clientes.xlsx"},
        {"/home/ana/clientes.csv", "clientes.csv"},
        {"C:clientes.xlsx", "clientes.xlsx"},
        {"d:/a\\b/c.txt", "c.txt"},
        {"clientes.csv", "clientes.csv"},
        {"\\\\servidor\\compartida\\x.xlsx", "x.xlsx"},
    };
    for (const auto& [ruta, esperado] : casos) EXPECT_EQ(importar::nombre_fichero(ruta), esperado) << ruta;
}

TEST_F(Importar, DesdeUnFicheroLasComprobacionesVanAntes) {
    const std::string ruta = apoyo::nueva_carpeta("f") + apoyo::SEP + "c.csv";
    // Blank lines above the headers and between rows are not numbered.
    apoyo::escribir(ruta, "\n;;\nNombre;Móvil\nAna;123\n\nEva;;\nLuis;456\n");
    const Json r = importar::analizar(ruta, std::nullopt, Json{"nombre", "movil"});
    EXPECT_EQ(r["ejemplos_no_validos"], (Json{{{"fila", 2}, {"movil", "123"}}, {{"fila", 3}, {"movil", ""}},
                                              {{"fila", 4}, {"movil", "456"}}}));

    // A path that does not exist. A case that uses it and still gets a message about its arguments
    // proves that the check ran before the file was opened.
    const std::string falta = ruta + ".no";
    const Json bueno = {"movil"};
    const std::string sin_movil = "Asigna la columna del móvil: es imprescindible para enviar SMS.";
    struct Caso {
        Json duplicados, mapeo;
        std::string ruta, mensaje;
    };
    // The first case is wrong in option, mapping and path, and the option is reported, so it is
    // checked first. Options are matched exactly: null and "Nuevo" are both refused. In the last
    // case the mobile is assigned, and the unknown field "x" is what fails.
    const std::vector<Caso> casos = {
        {"otro", Json{"x"}, falta, "Opción de duplicados no válida."},
        {nullptr, bueno, ruta, "Opción de duplicados no válida."},
        {"Nuevo", bueno, ruta, "Opción de duplicados no válida."},
        {"nuevo", Json::array(), falta, sin_movil},
        {"ignorar", Json{"x", "movil"}, falta, "Campo desconocido en la asignación de columnas: x."},
    };
    for (const Caso& c : casos) {
        EXPECT_EQ(apoyo::mensaje_de([&] { importar::aplicar(c.ruta, std::nullopt, c.mapeo, c.duplicados); }), c.mensaje)
            << c.duplicados.dump();
    }
    EXPECT_EQ(apoyo::mensaje_de([&] { importar::analizar(falta, std::nullopt, Json::array()); }), sin_movil);
    // With valid arguments the missing file is at last what fails, with the reader's own error
    // type.
    EXPECT_THROW(importar::aplicar(falta, std::nullopt, bueno), lector::ErrorLectura);
    // None of the refused calls may leave a record of an import.
    EXPECT_EQ(contar("SELECT count(*) FROM importaciones"), 0);
}

// The read routes and the customer and filter routes, through the dispatch
// of the request layer, on an empty and on a filled database.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "apoyo/apoyo.hpp"
#include "customers/clientes.hpp"
#include "customers/grupos.hpp"
#include "storage/copias.hpp"
#include "storage/db.hpp"
#include "storage/rutas.hpp"
#include "web/api.hpp"
#include "web/peticiones.hpp"
#include "web/seleccion.hpp"

namespace {

struct Dada {
    int codigo;
    Json cuerpo;
};

// Goes straight to do_GET, with no socket in between, and checks the content type of each reply on
// the way. The context stays null except where a test needs the port of the listener.
Dada get(const std::string& destino, const server::Contexto* contexto = nullptr) {
    const server::Respuesta r = server::do_GET({destino, "127.0.0.1:8810", std::nullopt, contexto});
    EXPECT_EQ(r.tipo, "application/json; charset=utf-8") << destino;
    return {r.codigo, valores::leer(r.cuerpo)};
}

// do_POST takes the body as a function, so the text is produced only when the request layer asks
// for it. The lambda refers to cuerpo, which outlives the call.
Dada post(const std::string& ruta, const Json& cuerpo) {
    const server::Respuesta r =
        server::do_POST({"/api/" + ruta, "127.0.0.1:8810", "1"}, [&] { return valores::escribir(cuerpo); });
    return {r.codigo, valores::leer(r.cuerpo)};
}

Json error(const std::string& m) { return Json{{"error", m}}; }

// The defaults describe a customer with no mobile, unknown consent and no unsubscription, so a
// test names only what matters to it. Designated initialisers must follow the order of these
// fields; moving one breaks the calls that would then name it out of order.
struct Nuevo {
    std::string nombre = "";
    std::optional<std::string> movil = std::nullopt;
    bool valido = false;
    std::string consentimiento = "desconocido";
    bool baja = false;
    std::string poblacion = "";
    std::string provincia = "";
    std::string extra = "{}";
};

// Builds the row without going through clientes/guardar, so a test can set up states such as
// mobile 123 marked as not valid. A missing mobile becomes null in movil but empty text in
// movil_original. The dates, including that of an unsubscription, share one timestamp.
std::int64_t alta(const Nuevo& n) {
    const std::string t = db::ahora();
    return apoyo::cliente({{"nombre", n.nombre}, {"movil", n.movil ? Json(*n.movil) : Json(nullptr)},
                           {"movil_original", n.movil.value_or("")}, {"movil_valido", n.valido ? 1 : 0},
                           {"consentimiento", n.consentimiento}, {"baja_fecha", n.baja ? Json(t) : Json(nullptr)},
                           {"poblacion", n.poblacion}, {"provincia", n.provincia}, {"extra", n.extra},
                           {"alta", t}, {"modificado", t}});
}

std::vector<std::string> textos(const Json& lista) {
    std::vector<std::string> r;
    for (const Json& e : lista) r.push_back(e.get<std::string>());
    return r;
}

}  // namespace

// The tests count on BaseLimpia for an empty database at the start of each: they expect zero
// totals and ids that begin at 1.
class Api : public BaseLimpia {};

TEST_F(Api, PanelDeInicio) {
    // Compared as text, so the order of the members is checked as well as their values.
    const std::string vacio = "{\"clientes\": 0, \"validos\": 0, \"no_validos\": 0, \"bajas\": 0, \"sin_consentimiento\": 0, "
                              "\"grupos\": 0, \"ultimas_importaciones\": [], \"version\": \"" +
                              rutas::version() + "\", \"producto\": \"Orvela\"}";
    EXPECT_EQ(valores::escribir(get("/api/inicio").cuerpo), vacio);

    alta({.nombre = "A", .movil = "34600000001", .valido = true});                           // valid, unknown consent
    alta({.nombre = "B", .movil = "34600000002", .valido = true, .consentimiento = "no"});   // neither count
    alta({.nombre = "C", .consentimiento = "si"});                                           // no mobile
    alta({.nombre = "D", .movil = "34600000004", .valido = true, .consentimiento = "si", .baja = true});
    alta({.nombre = "E", .movil = "123"});                                                   // invalid mobile
    db::ejecutar("INSERT INTO grupos(nombre, tipo, creado, modificado) VALUES('G', 'fijo', '', '')");
    // Six imports for a list that holds five: ids 6 down to 2 are expected, and the oldest drops
    // out.
    for (int i = 1; i <= 6; ++i) {
        db::ejecutar("INSERT INTO importaciones(fichero, fecha, leidas, creadas) VALUES(?, ?, ?, ?)",
                     {"f" + std::to_string(i) + ".csv", "2026-01-0" + std::to_string(i) + " 10:00:00", i * 10, i});
    }
    const Dada r = get("/api/inicio");
    ASSERT_EQ(r.codigo, 200);
    EXPECT_EQ(r.cuerpo["clientes"], 5);
    // Of the five customers, A alone counts as valid, since B refused consent and D is
    // unsubscribed. C and E make the two not valid, and A and E the two with unknown consent.
    EXPECT_EQ(r.cuerpo["validos"], 1);
    EXPECT_EQ(r.cuerpo["no_validos"], 2);
    EXPECT_EQ(r.cuerpo["bajas"], 1);
    EXPECT_EQ(r.cuerpo["sin_consentimiento"], 2);
    EXPECT_EQ(r.cuerpo["grupos"], 1);
    const Json& ultimas = r.cuerpo["ultimas_importaciones"];
    ASSERT_EQ(ultimas.size(), 5u);
    EXPECT_EQ(ultimas[0]["id"], 6);
    EXPECT_EQ(ultimas[4]["id"], 2);
    EXPECT_EQ(valores::escribir(ultimas[0]),
              "{\"id\": 6, \"fichero\": \"f6.csv\", \"fecha\": \"2026-01-06 10:00:00\", \"leidas\": 60, \"creadas\": 6, "
              "\"actualizadas\": 0, \"ignoradas\": 0, \"erroneas\": 0}");
}

TEST_F(Api, ListasDeValores) {
    // Badajoz has three customers, and so have the three spellings of Mérida, which share one
    // entry shown as MERIDA. Those two come first, in text order, ahead of the rarer towns; the
    // empty town is left out.
    for (const char* p : {"Mérida", "MERIDA", "merida", "Badajoz", "Badajoz", "Badajoz", "Cáceres", "Avila", ""}) {
        alta({.nombre = "x", .poblacion = p, .provincia = std::string(p).empty() ? "" : "Extremadura"});
    }
    alta({.nombre = "y", .baja = true, .poblacion = "Avila", .extra = R"({"Color": 1, "talla": "M"})"});
    alta({.nombre = "z", .extra = R"({"color": "rojo", "marca": 2})"});
    EXPECT_EQ(textos(get("/api/valores?campo=poblacion").cuerpo),
              (std::vector<std::string>{"Badajoz", "MERIDA", "Avila", "Cáceres"}));
    EXPECT_EQ(textos(get("/api/valores?campo=provincia").cuerpo), (std::vector<std::string>{"Extremadura"}));

    // Names of free fields are case-sensitive: Color and color are separate entries, and both come
    // before marca and talla.
    std::vector<std::string> libres = textos(get("/api/valores?campo=libre").cuerpo);
    ASSERT_EQ(libres.size(), 4u);
    EXPECT_EQ(libres[2], "marca");
    EXPECT_EQ(libres[3], "talla");
    // The order of Color and color between themselves is left open, so the pair is sorted here
    // before it is compared; upper case sorts first.
    std::sort(libres.begin(), libres.begin() + 2);
    EXPECT_EQ(libres[0], "Color");
    EXPECT_EQ(libres[1], "color");

    for (const char* e : {"zeta", "Alfa", "beta"}) db::ejecutar("INSERT INTO etiquetas(nombre) VALUES(?)", {e});
    EXPECT_EQ(textos(get("/api/valores?campo=etiqueta").cuerpo), (std::vector<std::string>{"Alfa", "beta", "zeta"}));

    // Both rows go in with one statement, as ids 1 and 2, and the list gives the higher id first.
    db::ejecutar("INSERT INTO campanas(nombre, creada) VALUES('Primera', ''), ('Segunda', '')");
    EXPECT_EQ(valores::escribir(get("/api/valores?campo=campana").cuerpo),
              R"([{"id": 2, "nombre": "Segunda"}, {"id": 1, "nombre": "Primera"}])");

    // Missing, empty, wrongly cased and unknown fields share one error. libre:color is refused
    // although libre is accepted on its own.
    for (const char* campo : {"", "?campo=", "?campo=libre:color", "?campo=Poblacion", "?otro=poblacion"}) {
        const Dada r = get(std::string("/api/valores") + campo);
        EXPECT_EQ(r.codigo, 400) << campo;
        EXPECT_EQ(r.cuerpo, error("Campo desconocido."));
    }
}

TEST_F(Api, ListasLargas) {
    // One transaction holds the whole load: 85 full rounds of 28 customers and a last one of 15
    // make 2395, plus the 600 groups.
    db::transaccion([](db::Conexion& c) {
        const std::string t = db::ahora();
        for (int i = 0; i < 600; ++i) {
            // Town i has i % 7 + 1 customers, so the most frequent come first.
            for (int k = 0; k <= i % 7; ++k) {
                c.ejecutar("INSERT INTO clientes(nombre, poblacion, alta, modificado) VALUES('x', ?, ?, ?)",
                           {"Pueblo " + std::to_string(i), t, t});
            }
            c.ejecutar("INSERT INTO grupos(nombre, tipo, creado, modificado) VALUES(?, 'fijo', ?, ?)",
                       {"Grupo " + std::to_string(i), t, t});
        }
    });
    const Json pueblos = get("/api/valores?campo=poblacion").cuerpo;
    // Towns are cut at 500 of the 600, while the groups below come complete.
    ASSERT_EQ(pueblos.size(), 500u);
    // 104 % 7 is 6, hence seven customers. Ties go by text, where Pueblo 104 comes before Pueblo
    // 13 and Pueblo 6.
    EXPECT_EQ(pueblos[0], "Pueblo 104");  // 7 customers, smallest text among them
    const Json grupos = get("/api/valores?campo=grupo").cuerpo;
    ASSERT_EQ(grupos.size(), 600u);
    EXPECT_EQ(valores::escribir(grupos[0]), R"({"id": 1, "nombre": "Grupo 0", "tipo": "fijo"})");
}

TEST_F(Api, EstadoAjustesGruposYCopias) {
    // The port is the one of the listener that took the request.
    const server::Contexto escuchando{8810, {}};
    EXPECT_EQ(valores::escribir(get("/api/estado", &escuchando).cuerpo),
              "{\"app\": \"orvela-motor\", \"version\": \"" + rutas::version() + "\", \"puerto\": 8810}");
    EXPECT_EQ(valores::escribir(get("/api/ajustes").cuerpo), R"({"tema": "claro"})");
    db::guardar_ajuste("tema", "oscuro");
    EXPECT_EQ(valores::escribir(get("/api/ajustes").cuerpo), R"({"tema": "oscuro"})");

    EXPECT_EQ(get("/api/grupos").cuerpo, Json::array());
    grupos::guardar(Json{{"nombre", "VIP"}, {"tipo", "fijo"}});
    const Json lista = get("/api/grupos").cuerpo;
    ASSERT_EQ(lista.size(), 1u);
    std::vector<std::string> claves;
    // The loop follows the stored order, so the comparison checks the position of each member and
    // not only its presence.
    for (const auto& [k, v] : lista[0].items()) claves.push_back(k);
    EXPECT_EQ(claves, (std::vector<std::string>{"id", "nombre", "tipo", "filtro", "creado", "modificado", "total",
                                                "descripcion", "error"}));
    EXPECT_EQ(lista[0]["descripcion"], "Lista fija de clientes");

    const Json vacia = get("/api/copias").cuerpo;
    EXPECT_EQ(valores::escribir(vacia), valores::escribir(Json{{"copias", Json::array()},
                                                               {"datos", rutas::DATOS()},
                                                               {"carpeta_copias", rutas::COPIAS()}}));
    const std::string ruta = copias::crear();
    const Json una = get("/api/copias").cuerpo;
    ASSERT_EQ(una["copias"].size(), 1u);
    EXPECT_EQ(una["copias"][0]["ruta"], ruta);
    // A change of data folder shows at once.
    const std::string otra = apoyo::nueva_carpeta("otra");
    // The database in use belongs to the old folder, so it is closed before the paths move to the
    // new one.
    db::cerrar();
    rutas::usar_datos(otra);
    const Json despues = get("/api/copias").cuerpo;
    EXPECT_EQ(despues["datos"], rutas::DATOS());
    EXPECT_EQ(despues["carpeta_copias"], rutas::COPIAS());
    EXPECT_EQ(despues["copias"], Json::array());
}

TEST_F(Api, SeleccionDeClientes) {
    const std::int64_t a = alta({.nombre = "Ana"});
    alta({.nombre = "Bea"});
    alta({.nombre = "Carla"});
    const std::string nadie = "No hay ningún cliente seleccionado.";
    // Each of the five routes is tried with six bodies that select nobody. ids given as text, null
    // or an object is treated like an empty list, not as a malformed request.
    for (const char* ruta : {"clientes/baja", "clientes/borrar", "clientes/consentimiento", "clientes/etiquetar",
                             "clientes/contar_seleccion"}) {
        for (const Json& cuerpo : {Json{{"ids", Json::array()}}, Json{{"ids", "5"}}, Json{{"ids", nullptr}},
                                   Json::object(), Json{{"todos", 0}}, Json{{"ids", Json::object()}}}) {
            const Dada r = post(ruta, cuerpo);
            EXPECT_EQ(r.codigo, 400) << ruta << " " << valores::escribir(cuerpo);
            EXPECT_EQ(r.cuerpo, error(nadie));
        }
    }
    // The selection is reported before the other members are read.
    EXPECT_EQ(post("clientes/etiquetar", Json{{"ids", Json::array()}, {"nombre", ""}}).cuerpo, error(nadie));
    EXPECT_EQ(post("clientes/consentimiento", Json{{"ids", Json::array()}, {"valor", "x"}}).cuerpo, error(nadie));

    // Ids may arrive as text or as numbers: 8.9 is cut to 8, and the text -2 with blanks around it
    // becomes the number -2.
    EXPECT_EQ(server::_ids(Json{{"ids", {"5", 7, 8.9, " -2 "}}}), Json({5, 7, 8, -2}));
    // One unreadable id refuses the whole request, although 1 is valid, and the message repeats
    // the text that failed.
    const Dada abc = post("clientes/contar_seleccion", Json{{"ids", {1, "abc"}}});
    EXPECT_EQ(abc.codigo, 400);
    EXPECT_NE(abc.cuerpo["error"].get<std::string>().find("abc"), std::string::npos);
    // A null or a list inside ids is reported differently from abc: as an incomplete request.
    EXPECT_EQ(post("clientes/borrar", Json{{"ids", {nullptr}}}).cuerpo, error("Petición incompleta."));
    EXPECT_EQ(post("clientes/borrar", Json{{"ids", {Json::array()}}}).cuerpo, error("Petición incompleta."));

    const std::pair<Json, int> cuentas[] = {
        {Json{{"todos", true}, {"ids", {1}}}, 3},
        {Json{{"todos", 1}}, 3},
        {Json{{"todos", "sí"}}, 3},
        {Json{{"todos", 0}, {"ids", {1}}}, 1},
        {Json{{"todos", ""}, {"ids", {1, 2}}}, 2},
        {Json{{"todos", true}, {"busqueda", "carla"}}, 1},
        {Json{{"todos", true}, {"busqueda", "nadie se llama asi"}}, 0},
        {Json{{"ids", {3, 3, 999999}}}, 3},
    };
    for (const auto& [cuerpo, n] : cuentas) {
        EXPECT_EQ(post("clientes/contar_seleccion", cuerpo).cuerpo, Json({{"n", n}})) << valores::escribir(cuerpo);
    }
    // A search that matches nobody is still a selection, so it gives 0 and not the error for an
    // empty one.
    EXPECT_EQ(post("clientes/baja", Json{{"todos", true}, {"busqueda", "nadie se llama asi"}}).cuerpo, Json({{"n", 0}}));
    // Unlike contar_seleccion, this counts the rows deleted: a counts once although given twice,
    // and 999999 adds nothing.
    EXPECT_EQ(post("clientes/borrar", Json{{"ids", {a, a, 999999}}}).cuerpo, Json({{"n", 1}}));
    EXPECT_EQ(post("clientes/contar_seleccion", Json{{"todos", true}}).cuerpo, Json({{"n", 2}}));
}

TEST_F(Api, RutasDeClientes) {
    // The spaces go and the prefix 34 is added, so 600 000 001 is stored as 34600000001, as the
    // record read back below shows.
    const Dada nuevo = post("clientes/guardar", Json{{"nombre", "Íñigo"}, {"movil", "600 000 001"}, {"etiquetas", {"vip"}}});
    ASSERT_EQ(nuevo.codigo, 200) << valores::escribir(nuevo.cuerpo);
    const Json id = nuevo.cuerpo["id"];
    EXPECT_TRUE(id.is_number_integer());
    // Duplicates are looked for after normalising, so another way of writing the number still
    // meets Íñigo. The message leaves out the 34.
    EXPECT_EQ(post("clientes/guardar", Json{{"movil", "600-000-001"}, {"nombre", "Otro"}}).cuerpo,
              error("Ya existe un cliente con el móvil 600000001: Íñigo."));
    EXPECT_EQ(post("clientes/guardar", Json::object()).cuerpo, error("Escribe al menos el nombre o el móvil."));

    const Json ficha = get("/api/clientes/" + std::to_string(id.get<std::int64_t>())).cuerpo;
    EXPECT_EQ(ficha["nombre"], "Íñigo");
    EXPECT_EQ(ficha["movil"], "34600000001");
    EXPECT_EQ(ficha["etiquetas"], Json({"vip"}));
    EXPECT_EQ(ficha["grupos"], Json::array());

    // Padding to three digits makes text order match number order: 7 becomes Cliente 007.
    for (int i = 0; i < 120; ++i) alta({.nombre = "Cliente " + std::string(i < 10 ? "00" : i < 100 ? "0" : "") + std::to_string(i)});
    const Json lista = post("clientes/listar", Json::object()).cuerpo;
    // The 120 new customers plus Íñigo; with no cuantos in the request, a page holds 100.
    EXPECT_EQ(lista["total"], 121);
    ASSERT_EQ(lista["filas"].size(), 100u);
    EXPECT_EQ(lista["filas"][0]["nombre"], "Cliente 000");
    std::vector<std::string> claves;
    for (const auto& [k, v] : lista["filas"][0].items()) claves.push_back(k);
    EXPECT_EQ(claves, (std::vector<std::string>{"id", "nombre", "apellidos", "movil", "movil_original", "movil_valido",
                                                "poblacion", "provincia", "cp", "consentimiento", "baja_fecha", "alta",
                                                "etiquetas"}));
    // The reply's bytes are those of the listing's record.
    const server::Respuesta bytes = server::do_POST({"/api/clientes/listar", "127.0.0.1:8810", "1"},
                                                    [] { return std::string(R"({"orden": "alta", "cuantos": 7})"); });
    // The arguments spell out the defaults for what the request leaves out: no filter, no search,
    // ascending, from 0.
    EXPECT_EQ(bytes.cuerpo, valores::escribir(clientes::listar(nullptr, "", "alta", false, 0, 7)));
    // desc is the text "no", which is not empty and therefore counts as true, so the last name
    // comes first.
    const Json bajando = post("clientes/listar", Json{{"desc", "no"}, {"cuantos", 2}}).cuerpo;
    EXPECT_EQ(bajando["filas"][0]["nombre"], "Íñigo");
    EXPECT_EQ(bajando["filas"].size(), 2u);
    // A cuantos of 0 is taken as not given, so the page goes back to 100 rows.
    EXPECT_EQ(post("clientes/listar", Json{{"cuantos", 0}, {"desde", nullptr}}).cuerpo["filas"].size(), 100u);
    // Rows are counted from 0, so row 120 is the last of 121.
    EXPECT_EQ(post("clientes/listar", Json{{"desde", 120}, {"busqueda", nullptr}, {"orden", nullptr}}).cuerpo["filas"].size(),
              1u);
    EXPECT_EQ(post("clientes/listar", Json{{"desde", "abc"}}).codigo, 400);
    EXPECT_EQ(post("clientes/listar", Json{{"filtro", "x"}}).cuerpo, error("Filtro no válido."));

    // Unsubscription with its motive as text, and back.
    const auto motivo = [&] { return db::fila("SELECT baja_motivo m FROM clientes WHERE id=?", {id})->at("m"); };
    EXPECT_EQ(post("clientes/baja", Json{{"ids", {id}}, {"motivo", 12}}).cuerpo, Json({{"n", 1}}));
    EXPECT_EQ(motivo(), "12");
    // The customer is already unsubscribed, so nothing changes and n is 0.
    EXPECT_EQ(post("clientes/baja", Json{{"ids", {id}}}).cuerpo, Json({{"n", 0}}));
    EXPECT_EQ(post("clientes/quitar_baja", Json{{"id", " " + std::to_string(id.get<std::int64_t>()) + " "}}).cuerpo,
              Json({{"ok", true}}));
    EXPECT_EQ(motivo(), "");
    // A null motive is stored as empty text, not as the word null.
    EXPECT_EQ(post("clientes/baja", Json{{"ids", {id}}, {"motivo", nullptr}}).cuerpo, Json({{"n", 1}}));
    EXPECT_EQ(motivo(), "");
    EXPECT_EQ(post("clientes/quitar_baja", Json::object()).cuerpo, error("Petición incompleta."));
    EXPECT_EQ(post("clientes/quitar_baja", Json{{"id", nullptr}}).cuerpo, error("Petición incompleta."));
    const Dada x = post("clientes/quitar_baja", Json{{"id", "x"}});
    EXPECT_EQ(x.codigo, 400);
    EXPECT_NE(x.cuerpo["error"].get<std::string>().find("x"), std::string::npos);
    // A single id that does not exist is an error here, while clientes/borrar passes over one in
    // its list.
    const Dada falta = post("clientes/quitar_baja", Json{{"id", 999999}});
    EXPECT_EQ(falta.codigo, 400);
    EXPECT_EQ(falta.cuerpo, error("Ese cliente ya no existe."));

    // The repeated id counts once. Consent changed through this route is recorded with the origin
    // manual.
    EXPECT_EQ(post("clientes/consentimiento", Json{{"ids", {id, id}}, {"valor", "si"}}).cuerpo, Json({{"n", 1}}));
    EXPECT_EQ(db::fila("SELECT consentimiento_origen o FROM clientes WHERE id=?", {id})->at("o"), "manual");
    EXPECT_EQ(post("clientes/consentimiento", Json{{"ids", {id}}, {"valor", "quizá"}}).cuerpo,
              error("Valor de consentimiento no válido."));

    EXPECT_EQ(post("clientes/etiquetar", Json{{"ids", {id}}, {"nombre", " Nueva "}}).cuerpo, Json({{"n", 1}}));
    EXPECT_EQ(post("clientes/etiquetar", Json{{"ids", {id}}, {"nombre", "NUEVA"}, {"quitar", "sí"}}).cuerpo,
              Json({{"n", 1}}));
    // A name made of blanks alone is treated as empty.
    EXPECT_EQ(post("clientes/etiquetar", Json{{"ids", {id}}, {"nombre", "  "}}).cuerpo,
              error("Escribe el nombre de la etiqueta."));

    EXPECT_EQ(post("filtros/contar", Json::object()).cuerpo, Json({{"total", 121}}));
    // A filter whose y list is empty sets no condition and matches all 121.
    EXPECT_EQ(post("filtros/contar", Json{{"filtro", Json{{"y", Json::array()}}}}).cuerpo, Json({{"total", 121}}));
    EXPECT_EQ(post("filtros/contar", Json{{"filtro", "x"}}).cuerpo, error("Filtro no válido."));
    EXPECT_EQ(post("filtros/describir", Json::object()).cuerpo, Json({{"texto", "Todos los clientes"}}));
    // The condition names a field and nothing else, which is refused as incomplete.
    EXPECT_EQ(post("filtros/describir", Json{{"filtro", Json{{"y", {Json{{"campo", "poblacion"}}}}}}}).cuerpo,
              error("Petición incompleta."));
}

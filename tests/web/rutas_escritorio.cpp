// The group, settings, backup, folder and link routes through the dispatch
// of the request layer, on a real database.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "apoyo/apoyo.hpp"
#include "apoyo/dialogo.hpp"
#include "common/ficheros.hpp"
#include "common/texto.hpp"
#include "customers/grupos.hpp"
#include "storage/copias.hpp"
#include "storage/db.hpp"
#include "storage/rutas.hpp"
#include "web/rutas_escritorio.hpp"
#include "web/api.hpp"
#include "web/peticiones.hpp"
#include "web/sistema.hpp"

namespace fs = std::filesystem;

namespace {

// Drives the desktop routes the way the page does: a JSON body goes through do_POST and the parsed
// reply is compared, then the database, the folders or the recorded dialog requests are checked
// for the effect. The tests share state through globals: the open database, the data folder, and
// the replaced file dialog with its next choice and its list of requests. The fixture below resets
// the dialog part after each test. Refusals are tested in tables, often followed by a check that
// nothing changed, and some expectations differ between Windows and other systems.
struct Dada {
    int codigo;
    Json cuerpo;
};

// The host and the product header are fixed to values that pass, so what a test sees comes from
// the route or from reading the body. The reply must be JSON, or the parse throws. It takes raw
// text so that a test can send an empty body, which no record would produce.
Dada post_bruto(const std::string& ruta, const std::string& cuerpo) {
    const server::Respuesta r = server::do_POST({"/api/" + ruta, "127.0.0.1:8810", "1"}, [&] { return cuerpo; });
    return {r.codigo, valores::leer(r.cuerpo)};
}

// The record is written to text and read back by the request layer, so member order and number
// kinds go through the same path as a real request.
Dada post(const std::string& ruta, const Json& cuerpo) { return post_bruto(ruta, valores::escribir(cuerpo)); }

Json error(const std::string& m) { return Json{{"error", m}}; }
const Json OK = Json{{"ok", true}};
const std::string INCOMPLETA = "Petición incompleta.";

// Each customer gets the town Soria, which is what the saved filters in the group tests select on.
std::int64_t cliente(const std::string& nombre) {
    const std::string t = db::ahora();
    return apoyo::cliente({{"nombre", nombre}, {"poblacion", "Soria"}, {"alta", t}, {"modificado", t}});
}

// Inserts the row directly, past the checks of the save route, so a test can choose the id. The
// dates are the plain word "antes".
void grupo(std::int64_t id, const std::string& nombre, const std::string& tipo, const std::string& filtro = "{}") {
    db::ejecutar("INSERT INTO grupos(id, nombre, tipo, filtro, creado, modificado) VALUES(?, ?, ?, ?, 'antes', 'antes')",
                 {id, nombre, tipo, filtro});
}

std::int64_t miembros(std::int64_t gid) {
    // COUNT gives one row even when nothing matches, so there is a row to dereference, with 0 for
    // a group that has no members or does not exist.
    return db::fila("SELECT COUNT(*) n FROM grupo_clientes WHERE grupo_id=?", {gid})->at("n").get<std::int64_t>();
}

// A fake backup of another day, to be pruned.
void copia_antigua(int dia) {
    // The day is padded to two digits, so day 3 gives orvela-20200103-000000.db and the names sort
    // by date. The content is not a database, which is enough for pruning.
    const std::string nombre = "orvela-202001" + std::string(dia < 10 ? "0" : "") + std::to_string(dia) + "-000000.db";
    apoyo::escribir(rutas::unir(rutas::COPIAS(), nombre), "x");
}

// The dialog shown in place of the platform's.
using apoyo::dialogo_de_prueba;
using apoyo::g_eleccion;
using apoyo::g_pedidos;
using apoyo::Pedido;

}  // namespace

class RutasEscritorio : public BaseLimpia {
protected:
    // The dialog, its choice and its requests are globals and would leak into the next test: the
    // cancel test relies on having no dialog at first, and another counts exactly one request.
    void TearDown() override {
        sistema::_sustituir_dialogo(nullptr);
        g_pedidos.clear();
        g_eleccion.reset();
        BaseLimpia::TearDown();
    }
};

// Checks relative order only: other routes may stand between these. For each key the table is
// searched from the start, and the position found may not come before that of the previous key.
TEST(TablaPost, LasRutasEnSuOrden) {
    const char* claves[] = {"grupos/guardar",   "grupos/borrar",      "grupos/anadir",   "grupos/quitar",
                            "grupos/convertir", "ajustes/guardar",    "copias/crear",    "copias/guardar_como",
                            "copias/elegir",    "copias/restaurar",   "copias/carpeta",  "copias/abrir_carpeta",
                            "abrir_url",        "apagar"};
    const auto& tabla = server::POST();
    std::size_t anterior = 0;
    for (const char* clave : claves) {
        std::size_t pos = 0;
        while (pos < tabla.size() && tabla[pos].first != clave) ++pos;
        // Fatal, because a missing key leaves pos at the size of the table, which would then be
        // taken as the previous position and blur the later checks.
        ASSERT_LT(pos, tabla.size()) << clave;
        EXPECT_GE(pos, anterior) << clave;
        anterior = pos;
    }
}

TEST_F(RutasEscritorio, LecturaDelIdDeGrupo) {
    grupo(7, "Siete", "fijo");
    const std::int64_t ana = cliente("Ana");
    struct Caso {
        Json id;                  // null: the member is absent
        std::string error;        // empty: the call reaches group 7
        bool con_texto = false;   // the error shows the refused value
    };
    // A number in text may have blanks around it, and a real loses its fraction: 7.9 names group
    // 7. Absent ids, lists and records are incomplete, while text that is no number gets a message
    // that shows it.
    const Caso casos[] = {
        {nullptr, INCOMPLETA}, {Json::array({7}), INCOMPLETA}, {Json::object(), INCOMPLETA},
        {"siete", "siete", true}, {"7", ""}, {" 7 ", ""}, {7.9, ""}, {7, ""},
    };
    // The four routes must read the id alike, so each one goes through the whole table. The
    // removal comes last, since it destroys the group the others use.
    const char* rutas_de_grupo[] = {"grupos/anadir", "grupos/quitar", "grupos/convertir", "grupos/borrar"};
    for (const char* ruta : rutas_de_grupo) {
        for (const Caso& c : casos) {
            Json cuerpo = Json{{"ids", {ana}}};
            if (!c.id.is_null()) cuerpo["id"] = c.id;
            const Dada r = post(ruta, cuerpo);
            const std::string caso = std::string(ruta) + " " + valores::escribir(cuerpo);
            if (c.error.empty()) {
                EXPECT_EQ(r.codigo, 200) << caso << " " << valores::escribir(r.cuerpo);
                // A successful removal took the group away, and the next case needs it again. This
                // also leaves group 7 in place, with no members, for the checks after the loop.
                if (std::string(ruta) == "grupos/borrar") grupo(7, "Siete", "fijo");
                continue;
            }
            EXPECT_EQ(r.codigo, 400) << caso;
            if (c.con_texto) {
                EXPECT_NE(r.cuerpo["error"].get<std::string>().find(c.error), std::string::npos) << caso;
            } else {
                EXPECT_EQ(r.cuerpo, error(c.error)) << caso;
            }
        }
        // A null member is a wrong type, not an absent one; both are incomplete.
        EXPECT_EQ(post(ruta, Json{{"id", nullptr}, {"ids", {ana}}}).cuerpo, error(INCOMPLETA)) << ruta;
    }

    // Text, real and integer all name group 7.
    const std::int64_t bea = cliente("Bea");
    EXPECT_EQ(post("grupos/anadir", Json{{"id", "7"}, {"ids", {ana}}}).cuerpo, Json({{"n", 1}}));
    // The count is of customers really added: Ana is in already, so only Bea counts, and the group
    // ends with two.
    EXPECT_EQ(post("grupos/anadir", Json{{"id", 7.9}, {"ids", {ana, bea}}}).cuerpo, Json({{"n", 1}}));
    EXPECT_EQ(miembros(7), 2);
    EXPECT_EQ(post("grupos/convertir", Json{{"id", "7"}}).cuerpo, Json({{"n", 2}}));
    // Id 999 is in no group, so it is passed over and the count is 1 for Bea alone.
    EXPECT_EQ(post("grupos/quitar", Json{{"id", " 7"}, {"ids", {bea, 999}}}).cuerpo, Json({{"n", 1}}));
    EXPECT_EQ(post("grupos/borrar", Json{{"id", 7.9}}).cuerpo, OK);
    EXPECT_FALSE(db::fila("SELECT id FROM grupos WHERE id=7").has_value());
}

// Fixes which refusal wins when several apply: the id, then the selection, then whether the group
// exists, then its type. The page shows a single message, so a change of order would change what
// the user reads.
TEST_F(RutasEscritorio, NegativasDeLosGruposEnOrden) {
    grupo(3, "Sorianos", "dinamico", R"({"y": [{"campo": "poblacion", "op": "es", "valor": "Soria"}]})");
    const std::int64_t ana = cliente("Ana");
    const std::string nadie = "No hay ningún cliente seleccionado.";
    const std::string no_existe = "Ese grupo ya no existe.";
    const std::string solo_fijos = "Solo se pueden añadir o quitar clientes a mano en los grupos fijos.";
    for (const char* ruta : {"grupos/anadir", "grupos/quitar"}) {
        const std::pair<Json, std::string> casos[] = {
            {Json::object(), INCOMPLETA},                             // no id and no selection
            {Json{{"ids", Json::array()}}, INCOMPLETA},               // the id comes first
            {Json{{"id", 999}}, nadie},                               // then the selection
            {Json{{"id", 999}, {"ids", Json::array()}}, nadie},
            {Json{{"id", 999}, {"ids", {ana}}}, no_existe},           // then the group
            {Json{{"id", 3}, {"ids", {ana}}}, solo_fijos},
            {Json{{"id", 3}, {"todos", true}}, solo_fijos},
        };
        for (const auto& [cuerpo, mensaje] : casos) {
            const Dada r = post(ruta, cuerpo);
            EXPECT_EQ(r.codigo, 400) << ruta << " " << valores::escribir(cuerpo);
            EXPECT_EQ(r.cuerpo, error(mensaje)) << ruta << " " << valores::escribir(cuerpo);
        }
    }
    EXPECT_EQ(post("grupos/convertir", Json{{"id", 999}}).cuerpo, error(no_existe));
    // Removing a group that is already gone succeeds, unlike converting it: the end state is the
    // one asked for.
    EXPECT_EQ(post("grupos/borrar", Json{{"id", 999}}).cuerpo, OK);
    EXPECT_EQ(miembros(3), 0);
}

TEST_F(RutasEscritorio, GuardarYConvertirGrupos) {
    const std::int64_t ana = cliente("Ana");
    cliente("Bea");
    // The blanks around the name are trimmed when it is saved. The duplicate case in the table
    // below depends on it, as it sends the name without them.
    const Dada nuevo = post("grupos/guardar", Json{{"nombre", " Clientes VIP "}, {"tipo", "fijo"}});
    ASSERT_EQ(nuevo.codigo, 200) << valores::escribir(nuevo.cuerpo);
    const Json fijo = nuevo.cuerpo["id"];
    ASSERT_TRUE(fijo.is_number_integer());
    // The duplicate is found whatever the letter case, and the message repeats the name as it was
    // just typed, not as it is stored.
    const std::pair<Json, std::string> negativas[] = {
        {Json{{"nombre", "  "}, {"tipo", "fijo"}}, "Escribe un nombre para el grupo."},
        {Json{{"nombre", "Otro"}, {"tipo", "mixto"}}, "Tipo de grupo no válido."},
        {Json{{"nombre", "clientes vip"}, {"tipo", "fijo"}}, "Ya hay un grupo llamado clientes vip."},
        {Json{{"id", 999}, {"nombre", "Nadie"}}, "Ese grupo ya no existe."},
        {Json{{"nombre", "Roto"}, {"tipo", "dinamico"}, {"filtro", "x"}}, "Filtro no válido."},
    };
    for (const auto& [cuerpo, mensaje] : negativas) {
        EXPECT_EQ(post("grupos/guardar", cuerpo).cuerpo, error(mensaje)) << valores::escribir(cuerpo);
    }
    // Saving with an id renames that group and answers the same id; the type may be left out. The
    // group keeps its type, as the steps after this show.
    EXPECT_EQ(post("grupos/guardar", Json{{"id", fijo}, {"nombre", "VIP"}}).cuerpo, Json({{"id", fijo}}));

    // A fixed group keeps what it is: its member count, nothing rewritten.
    ASSERT_EQ(post("grupos/anadir", Json{{"id", fijo}, {"ids", {ana}}}).cuerpo, Json({{"n", 1}}));
    // The modification date is part of the snapshot, so even a rewrite with the same values would
    // be noticed.
    const auto antes = db::fila("SELECT tipo, filtro, modificado FROM grupos WHERE id=?", {fijo});
    EXPECT_EQ(post("grupos/convertir", Json{{"id", fijo}}).cuerpo, Json({{"n", 1}}));
    EXPECT_EQ(db::fila("SELECT tipo, filtro, modificado FROM grupos WHERE id=?", {fijo}), antes);

    // A saved filter becomes the list of the customers it selects now.
    const Dada dinamico = post("grupos/guardar", Json{{"nombre", "Sorianos"},
                                                      {"tipo", "dinamico"},
                                                      {"filtro", {{"y", {{{"campo", "poblacion"}, {"op", "es"}, {"valor", "soria"}}}}}}});
    ASSERT_EQ(dinamico.codigo, 200) << valores::escribir(dinamico.cuerpo);
    const Json gid = dinamico.cuerpo["id"];
    // The filter says "soria" and the customers have "Soria", so the comparison ignores case. Both
    // customers match, hence 2, though neither was ever added by hand.
    EXPECT_EQ(post("grupos/convertir", Json{{"id", gid}}).cuerpo, Json({{"n", 2}}));
    // The filter is emptied along with the change of type, so the group no longer follows later
    // customers.
    EXPECT_EQ(db::fila("SELECT tipo, filtro FROM grupos WHERE id=?", {gid}), Json({{"tipo", "fijo"}, {"filtro", "{}"}}));
    EXPECT_EQ(miembros(gid.get<std::int64_t>()), 2);
}

TEST_F(RutasEscritorio, GuardarAjustes) {
    // Reads the stored rows and not the settings as the program gives them, because those include
    // the default theme even when nothing is saved.
    const auto guardados = [] { return db::filas("SELECT clave, valor FROM ajustes"); };
    // No body, an empty object and other members save nothing.
    EXPECT_EQ(post_bruto("ajustes/guardar", "").cuerpo, Json({{"tema", "claro"}}));
    EXPECT_EQ(post("ajustes/guardar", Json::object()).cuerpo, Json({{"tema", "claro"}}));
    EXPECT_EQ(post("ajustes/guardar", Json{{"idioma", "eu"}}).cuerpo, Json({{"tema", "claro"}}));
    // The three replies above said "claro", yet no row exists: the default is given, never
    // written.
    EXPECT_EQ(guardados(), Json::array());

    for (const char* tema : {"oscuro", "sistema", "claro"}) {
        const Dada r = post("ajustes/guardar", Json{{"tema", tema}});
        EXPECT_EQ(r.codigo, 200);
        EXPECT_EQ(r.cuerpo, Json({{"tema", tema}}));
        EXPECT_EQ(db::ajustes(), Json({{"tema", tema}}));
    }
    ASSERT_EQ(post("ajustes/guardar", Json{{"tema", "oscuro"}}).codigo, 200);
    // The theme must be one of the known words exactly: no other case, no blank, no null and no
    // list holding a good word. A null is refused here, where an absent member is simply ignored.
    for (const Json& malo : {Json("Oscuro"), Json(nullptr), Json(""), Json(" oscuro"), Json(1), Json::array({"oscuro"})}) {
        const Dada r = post("ajustes/guardar", Json{{"tema", malo}});
        EXPECT_EQ(r.codigo, 400) << valores::escribir(malo);
        EXPECT_EQ(r.cuerpo, error("Tema no válido.")) << valores::escribir(malo);
    }
    // The value is stored as JSON text, so the quotes are part of it. It is still the last good
    // theme, which shows that the refused ones wrote nothing.
    EXPECT_EQ(guardados(), Json({{{"clave", "tema"}, {"valor", "\"oscuro\""}}}));
    EXPECT_EQ(post_bruto("ajustes/guardar", "").cuerpo, Json({{"tema", "oscuro"}}));
}

TEST_F(RutasEscritorio, CrearCopias) {
    apoyo::insertar("Ana");
    // Ten old files already fill the quota of the folder, so a single further backup is enough to
    // show whether pruning ran.
    for (int dia = 1; dia <= 10; ++dia) copia_antigua(dia);
    const auto en_copias = [] { return apoyo::ficheros(rutas::COPIAS()); };

    // A destination, even the backup folder itself, is never pruned.
    const Dada a_la_carpeta = post("copias/crear", Json{{"destino", rutas::COPIAS()}});
    ASSERT_EQ(a_la_carpeta.codigo, 200) << valores::escribir(a_la_carpeta.cuerpo);
    // Ten old files and the new one: the destination was named, so nothing was pruned even in this
    // folder.
    EXPECT_EQ(en_copias().size(), 11u);
    EXPECT_EQ(apoyo::nombres_en(a_la_carpeta.cuerpo["ruta"].get<std::string>()), std::set<std::string>{"Ana"});

    const std::string fuera = apoyo::nueva_carpeta("fuera");
    // The subfolder does not exist yet and has to be made. The ending in capitals still marks the
    // path as a file, so the reply gives it back unchanged.
    const std::string fichero = rutas::unir(fuera, "sub/Mi copia.DB");
    EXPECT_EQ(post("copias/crear", Json{{"destino", fichero}}).cuerpo, Json({{"ruta", fichero}}));
    EXPECT_EQ(apoyo::nombres_en(fichero), std::set<std::string>{"Ana"});
    // An existing folder as destination gets a file with a generated name inside it.
    const Dada a_otra = post("copias/crear", Json{{"destino", fuera}});
    const std::string generada = a_otra.cuerpo["ruta"].get<std::string>();
    EXPECT_TRUE(generada.starts_with(rutas::unir(fuera, "orvela-"))) << generada;
    EXPECT_EQ(en_copias().size(), 11u);

    // Without one (null counts as none) the backup goes into the backup folder,
    // which keeps the newest ten.
    for (const Json& cuerpo : {Json::object(), Json{{"destino", nullptr}}, Json{{"destino", ""}}}) {
        const Dada r = post("copias/crear", cuerpo);
        ASSERT_EQ(r.codigo, 200) << valores::escribir(r.cuerpo);
        const std::string ruta = r.cuerpo["ruta"].get<std::string>();
        EXPECT_EQ(fs::path(ruta).parent_path().string(), rutas::COPIAS());
        // The folder starts with 11 files. The first pass adds one and removes two, and each of
        // the others adds one and removes one, so it is back at ten each time.
        EXPECT_EQ(en_copias().size(), 10u);
        EXPECT_TRUE(en_copias().count(fs::path(ruta).filename().string()));
    }
    // The three passes remove four old files in all, days 1 to 4. Day 5 is thus the oldest left:
    // six old backups and four new ones.
    EXPECT_FALSE(en_copias().count("orvela-20200101-000000.db"));
    EXPECT_FALSE(en_copias().count("orvela-20200103-000000.db"));
    EXPECT_TRUE(en_copias().count("orvela-20200105-000000.db"));

    // A destination that is not text fails as an unexpected error.
    EXPECT_EQ(post("copias/crear", Json{{"destino", 5}}).codigo, 500);
}

// Bea is added after the backup is made, so the names in the database tell whether it was
// restored: both before, only Ana after.
TEST_F(RutasEscritorio, RestaurarCopia) {
    apoyo::insertar("Ana");
    const std::string copia = copias::crear();
    apoyo::insertar("Bea");
    const std::string otro = rutas::unir(apoyo::nueva_carpeta("otro"), "notas.txt");
    // This file exists but is no database, so it gets past the check for a missing file and meets
    // the one on content.
    apoyo::escribir(otro, "no soy una base de datos");
    const std::string no_se_encuentra = "No se encuentra el fichero de la copia.";
#ifdef _WIN32
    // Windows takes neither a quote nor the colon of a drive in a name.
    const std::string entre_comillas = "El nombre «\"" + copia.substr(0, 2) +
                                       "» no es válido en Windows: no puede llevar ninguno de los caracteres < > : \" "
                                       "| ? * ni caracteres de control.";
    // The leading blank becomes part of the first name in the path, before the drive letter, and
    // the colon then makes that name invalid. The message quotes the name with its blank.
    const std::string con_blanco = "El nombre « " + copia.substr(0, 2) +
                                   "» no es válido en Windows: no puede llevar ninguno de los caracteres < > : \" | ? "
                                   "* ni caracteres de control.";
#else
    // Here such a path is merely the name of a file that does not exist, so the answer is the
    // ordinary one for a missing backup.
    const std::string entre_comillas = no_se_encuentra;
    const std::string con_blanco = no_se_encuentra;
#endif
    const std::pair<Json, std::string> negativas[] = {
        {Json::object(), no_se_encuentra},
        {Json{{"ruta", nullptr}}, no_se_encuentra},
        {Json{{"ruta", ""}}, no_se_encuentra},
        {Json{{"ruta", "\"" + copia + "\""}}, entre_comillas},  // quotes are part of the path here
        {Json{{"ruta", " " + copia}}, con_blanco},              // and blanks are not trimmed
        {Json{{"ruta", otro}}, "Ese fichero no es una copia de seguridad de Orvela."},
    };
    for (const auto& [cuerpo, mensaje] : negativas) {
        const Dada r = post("copias/restaurar", cuerpo);
        EXPECT_EQ(r.codigo, 400) << valores::escribir(cuerpo);
        EXPECT_EQ(r.cuerpo, error(mensaje)) << valores::escribir(cuerpo);
    }
    // The refusals came before anything was replaced: Bea, who is not in the backup, is still
    // there.
    EXPECT_EQ(apoyo::nombres(), (std::set<std::string>{"Ana", "Bea"}));

    EXPECT_EQ(post("copias/restaurar", Json{{"ruta", copia}}).cuerpo, OK);
    EXPECT_EQ(apoyo::nombres(), std::set<std::string>{"Ana"});
}

TEST_F(RutasEscritorio, CambiarLaCarpetaDeDatos) {
    apoyo::insertar("Ana");
    const std::string actual = rutas::DATOS();
    const std::string llena = apoyo::nueva_carpeta("llena");
    // An empty file with the name of the database is enough for the folder to count as taken; its
    // content is not what decides.
    apoyo::escribir(rutas::unir(llena, "orvela.db"), "");
    const std::string distinta = "Elige una carpeta distinta de la actual.";
    // No folder, null and blanks alone get the same message as the current folder itself. A folder
    // inside the current one has a message of its own, even though it does not exist.
    const std::pair<Json, std::string> negativas[] = {
        {Json::object(), distinta},
        {Json{{"carpeta", nullptr}}, distinta},
        {Json{{"carpeta", "   "}}, distinta},
        {Json{{"carpeta", actual}}, distinta},
        {Json{{"carpeta", rutas::unir(actual, "dentro")}}, "La carpeta nueva no puede estar dentro de la actual."},
        {Json{{"carpeta", llena}}, "En esa carpeta ya hay datos de Orvela. Elige una carpeta vacía."},
    };
    for (const auto& [cuerpo, mensaje] : negativas) {
        const Dada r = post("copias/carpeta", cuerpo);
        EXPECT_EQ(r.codigo, 400) << valores::escribir(cuerpo);
        EXPECT_EQ(r.cuerpo, error(mensaje)) << valores::escribir(cuerpo);
    }
    EXPECT_EQ(rutas::DATOS(), actual);

    const std::string nueva = rutas::unir(apoyo::nueva_carpeta("destino"), "Orvela datos");
    // The blanks around the path are trimmed, while the one inside the folder name stays. The
    // reply gives the path without them, and the folder is made by the move.
    const Dada r = post("copias/carpeta", Json{{"carpeta", " " + nueva + " "}});
    ASSERT_EQ(r.codigo, 200) << valores::escribir(r.cuerpo);
    EXPECT_EQ(r.cuerpo, Json({{"carpeta", nueva}}));
    EXPECT_EQ(rutas::DATOS(), nueva);
    // Asked of the program and not of a file, so it shows that the open database now has the data
    // that was in the old folder.
    EXPECT_EQ(apoyo::nombres(), std::set<std::string>{"Ana"});

    // The listing and new backups use the new folder; the old one is left as it was.
    const std::string copia = post("copias/crear", Json::object()).cuerpo["ruta"].get<std::string>();
    EXPECT_EQ(fs::path(copia).parent_path().string(), rutas::unir(nueva, "copias"));
    const server::Respuesta lista = server::do_GET({"/api/copias", "127.0.0.1", std::nullopt});
    const Json l = valores::leer(lista.cuerpo);
    EXPECT_EQ(l["datos"], nueva);
    EXPECT_EQ(l["carpeta_copias"], rutas::unir(nueva, "copias"));
    // One entry, the backup just made: the listing reads the new folder only.
    ASSERT_EQ(l["copias"].size(), 1u);
    EXPECT_EQ(l["copias"][0]["ruta"], copia);
    EXPECT_TRUE(fs::exists(rutas::unir(actual, "orvela.db")));
    // The change of folder itself leaves no backup behind in the old place.
    EXPECT_TRUE(apoyo::ficheros(rutas::unir(actual, "copias")).empty());
    // The folder to show is worked out at the time of the call, so it follows the move without a
    // restart.
    EXPECT_EQ(server::_carpeta_a_mostrar(Json{{"que", "datos"}}), nueva);
    EXPECT_EQ(server::_carpeta_a_mostrar(Json::object()), rutas::unir(nueva, "copias"));
}

TEST_F(RutasEscritorio, GuardarComoCancelado) {
    apoyo::insertar("Ana");
    // Compared again after the three cancelled attempts, to show that no file was left in the data
    // folder.
    const auto antes = apoyo::ficheros(rutas::DATOS());
    // Here there is no desktop: the dialog gives nothing, as a cancel does.
    EXPECT_EQ(post("copias/guardar_como", Json::object()).cuerpo, Json({{"ruta", nullptr}}));
    sistema::_sustituir_dialogo(dialogo_de_prueba);
    g_eleccion = std::nullopt;
    // A path in the body has no effect: only the dialog decides where the file goes. The last
    // check of this test looks for that very file.
    EXPECT_EQ(post("copias/guardar_como", Json{{"ruta", "/tmp/no.db"}}).cuerpo, Json({{"ruta", nullptr}}));
    // An empty choice counts as a cancel too, the same as no choice.
    g_eleccion = "";
    EXPECT_EQ(post("copias/guardar_como", Json::object()).cuerpo, Json({{"ruta", nullptr}}));
    EXPECT_EQ(apoyo::ficheros(rutas::DATOS()), antes);
    EXPECT_TRUE(apoyo::ficheros(rutas::COPIAS()).empty());
    EXPECT_FALSE(fs::exists("/tmp/no.db"));
}

TEST_F(RutasEscritorio, GuardarComoElegido) {
    apoyo::insertar("Ana");
    sistema::_sustituir_dialogo(dialogo_de_prueba);
    const std::string carpeta = apoyo::nueva_carpeta("elegida");
    // The chosen name is the file, whatever its ending.
    for (const char* nombre : {"copia de hoy", "copia.bak", "copia.DB", "orvela-20260101.db"}) {
        const std::string ruta = rutas::unir(carpeta, nombre);
        g_eleccion = ruta;
        // The day is taken before the request and again after it. If midnight falls between the
        // two, the suggested name may carry either, and both are accepted.
        const std::string dia = db::hora_local(std::time(nullptr), "%Y%m%d");
        const Dada r = post("copias/guardar_como", Json::object());
        ASSERT_EQ(r.codigo, 200) << nombre << " " << valores::escribir(r.cuerpo);
        EXPECT_EQ(r.cuerpo, Json({{"ruta", ruta}})) << nombre;
        EXPECT_TRUE(fs::is_regular_file(ruta)) << nombre;
        EXPECT_EQ(apoyo::nombres_en(ruta), std::set<std::string>{"Ana"}) << nombre;

        ASSERT_FALSE(g_pedidos.empty());
        // The reference is used only until the end of this pass, before the next request is
        // recorded in the list.
        const Pedido& p = g_pedidos.back();
        EXPECT_TRUE(p.guardar);
        EXPECT_EQ(p.filtro, sistema::FILTRO_COPIAS);
        EXPECT_EQ(p.titulo, "Guardar la copia de seguridad");
        EXPECT_EQ(p.extension, "db");
        const std::string hoy = db::hora_local(std::time(nullptr), "%Y%m%d");
        EXPECT_TRUE(p.nombre == "orvela-" + dia + ".db" || p.nombre == "orvela-" + hoy + ".db") << p.nombre;
    }
    // Four names and four files: no temporary or journal file stays beside the backups.
    EXPECT_EQ(apoyo::ficheros(carpeta).size(), 4u);
    // Saving never prunes the backup folder.
    EXPECT_TRUE(apoyo::ficheros(rutas::COPIAS()).empty());
    // Only the length is compared, as the date changes: the name is "orvela-", eight digits and
    // ".db".
    EXPECT_EQ(server::_nombre_sugerido().size(), std::string("orvela-20260101.db").size());
}

TEST_F(RutasEscritorio, UnaCopiaEncimaDeLaBaseEnUsoSeRechaza) {
    apoyo::insertar("Ana");
    const std::string bd = rutas::BD();
#ifdef _WIN32
    // Windows names the same file in any letter case and with either slash
    // (the extension is kept as it is: a destination ending in ".db" is
    // also tried as a plain backup).
    std::string enlace = bd;
    // The bound leaves out the last three characters, the ".db". Writing it as i + 3 avoids a
    // subtraction on an unsigned size.
    for (std::size_t i = 0; i + 3 < enlace.size(); ++i) {
        char& c = enlace[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        else if (c == '\\') c = '/';
    }
#else
    // The link stands in another folder under the same file name, so comparing paths as text would
    // not find it; the file it leads to has to be compared.
    const std::string enlace = rutas::unir(apoyo::nueva_carpeta("enlace"), "orvela.db");
    fs::create_symlink(bd, enlace);
#endif
    const Json encima = error("No se puede guardar la copia encima de la base de datos en uso.");
    sistema::_sustituir_dialogo(dialogo_de_prueba);
    // The database itself however it is written; the save dialog may also
    // name the files of its journal, which a backup destination cannot.
    for (const std::string& destino : {bd, rutas::unir(rutas::DATOS(), "./orvela.db"), enlace, bd + "-wal", bd + "-shm"}) {
        const auto antes = apoyo::ficheros(rutas::DATOS());
        // The journal names do not end in ".db", so they are tried through the dialog only.
        if (destino.ends_with(".db")) {
            const Dada crear = post("copias/crear", Json{{"destino", destino}});
            EXPECT_EQ(crear.codigo, 400) << destino << " " << valores::escribir(crear.cuerpo);
            EXPECT_EQ(crear.cuerpo, encima) << destino;
        }
        g_eleccion = destino;
        const Dada guardar = post("copias/guardar_como", Json::object());
        EXPECT_EQ(guardar.codigo, 400) << destino << " " << valores::escribir(guardar.cuerpo);
        EXPECT_EQ(guardar.cuerpo, encima) << destino;
        // A refused attempt must leave the data folder with the same files, with no half-made copy
        // beside the database.
        EXPECT_EQ(apoyo::ficheros(rutas::DATOS()), antes) << destino;
    }
    // The live database goes on as it was.
    apoyo::insertar("Bea");
    // Writing and reading after the refusals shows that the connection still works on the same
    // file, with the earlier customer in it.
    EXPECT_EQ(apoyo::nombres(), (std::set<std::string>{"Ana", "Bea"}));
    EXPECT_TRUE(apoyo::ficheros(rutas::COPIAS()).empty());
}

TEST_F(RutasEscritorio, ElegirCopia) {
    // No dialog is replaced yet, so this request is not recorded. That is why the list holds just
    // one after the next call.
    EXPECT_EQ(post("copias/elegir", Json::object()).cuerpo, Json({{"ruta", nullptr}}));
    sistema::_sustituir_dialogo(dialogo_de_prueba);
    g_eleccion = "/una/copia.db";
    // The path comes back as the dialog gave it, without a check that the file exists; that is
    // left to the restore. The path in the body is ignored.
    EXPECT_EQ(post("copias/elegir", Json{{"ruta", "otra"}}).cuerpo, Json({{"ruta", "/una/copia.db"}}));
    ASSERT_EQ(g_pedidos.size(), 1u);
    // The open form of the dialog, which suggests neither a name nor an extension, unlike the one
    // for saving.
    EXPECT_FALSE(g_pedidos[0].guardar);
    EXPECT_EQ(g_pedidos[0].filtro, sistema::FILTRO_COPIAS);
    EXPECT_EQ(g_pedidos[0].titulo, "Elige la copia que quieres restaurar");
    EXPECT_EQ(g_pedidos[0].nombre, "");
    EXPECT_EQ(g_pedidos[0].extension, "");
}

TEST_F(RutasEscritorio, CarpetaQueSeAbre) {
    // Only the exact word "datos" opens the data folder. Another case, a trailing blank, a null or
    // a list holding the word all fall back to the backup folder, without an error.
    const std::pair<Json, std::string> casos[] = {
        {Json{{"que", "datos"}}, rutas::DATOS()},   {Json{{"que", "Datos"}}, rutas::COPIAS()},
        {Json{{"que", "datos "}}, rutas::COPIAS()}, {Json{{"que", "copias"}}, rutas::COPIAS()},
        {Json{{"que", nullptr}}, rutas::COPIAS()},  {Json{{"que", Json::array({"datos"})}}, rutas::COPIAS()},
        {Json::object(), rutas::COPIAS()},
    };
    for (const auto& [cuerpo, carpeta] : casos) {
        EXPECT_EQ(server::_carpeta_a_mostrar(cuerpo), carpeta) << valores::escribir(cuerpo);
        // The route answers the same for each folder, so the choice itself is checked on the
        // function above.
        EXPECT_EQ(post("copias/abrir_carpeta", cuerpo).cuerpo, OK) << valores::escribir(cuerpo);
    }
}

TEST_F(RutasEscritorio, EnlacesIgnoradosSinError) {
    // A link of another scheme, or a value that is not text, is dropped and the reply is still ok,
    // so the page cannot tell from it whether anything was opened.
    for (const Json& url : {Json("file:///etc/passwd"), Json(nullptr), Json(3), Json("javascript:alert(1)")}) {
        EXPECT_EQ(post("abrir_url", Json{{"url", url}}).cuerpo, OK) << valores::escribir(url);
    }
    EXPECT_EQ(post("abrir_url", Json::object()).cuerpo, OK);
}

// ---- Names, held files and long paths, as Windows has them ----

TEST_F(RutasEscritorio, NombresQueWindowsNoAdmite) {
    apoyo::insertar("Ana");
    const std::string base = apoyo::nueva_carpeta("nombres");
    // A second folder is needed because each name is used in two ways: as the last part of a path
    // in the first folder, and as a folder on the way in this one. One place could not hold both.
    const std::string otra = apoyo::nueva_carpeta("nombres");
    const std::string datos = rutas::DATOS();
    // One name of each kind: devices in any case and with an extension,
    // every reserved character, a control character, a trailing dot or blank.
    const std::vector<std::string> nombres = {"com1.db", "NUL", "Lpt9.txt", "aux.tar.gz", "con", "a<b.db", "a>b",
                                              "a:b.db",  "a\"b", "a|b",      "a?b",        "a*b", "a\x01" "b", "copia.",
                                              "copia "};
    sistema::_sustituir_dialogo(dialogo_de_prueba);
    for (const std::string& n : nombres) {
        SCOPED_TRACE(n);
        const std::string ruta = rutas::unir(base, n);
        const std::string por_medio = rutas::unir(rutas::unir(otra, n), "copia.db");
        const auto crear = [](const std::string& destino) { return post("copias/crear", Json{{"destino", destino}}); };
        // The choice has to be set before the request, since the route takes it from the dialog
        // while it runs.
        const auto guardar = [](const std::string& destino) {
            g_eleccion = destino;
            return post("copias/guardar_como", Json::object());
        };
#ifdef _WIN32
        // Refused before anything is touched, naming the name. (The folder
        // and import routes trim the text they are given: a blank at its
        // end never reaches them.)
        const std::string nombrado = "«" + n + "»";
        // The items of a braced list are evaluated from left to right, so each save sees the
        // choice set for it. The name must be refused both at the end of the path and in the
        // middle, by each route that takes a path.
        std::vector<Dada> respuestas = {crear(ruta), crear(por_medio), guardar(ruta), guardar(por_medio),
                                        post("copias/restaurar", Json{{"ruta", ruta}}),
                                        post("copias/restaurar", Json{{"ruta", por_medio}}),
                                        post("copias/carpeta", Json{{"carpeta", por_medio}}),
                                        post("importar/vista_previa", Json{{"ruta", por_medio}})};
        // With the bad name last, trimming removes its final blank and leaves a good name, so
        // these two routes are not expected to refuse it.
        if (!n.ends_with(" ")) {
            respuestas.push_back(post("copias/carpeta", Json{{"carpeta", ruta}}));
            respuestas.push_back(post("importar/vista_previa", Json{{"ruta", ruta}}));
        }
        for (const Dada& r : respuestas) {
            EXPECT_EQ(r.codigo, 400) << r.cuerpo.dump();
            EXPECT_NE(r.cuerpo.value("error", "").find(nombrado + " no es válido en Windows: "), std::string::npos)
                << r.cuerpo.dump();
        }
#else
        // Legal names elsewhere: the backups are made.
        for (const std::string& destino : {ruta, por_medio}) {
            const Dada r = crear(destino);
            EXPECT_EQ(r.codigo, 200) << r.cuerpo.dump();
            // The path checked is the one in the reply, as a destination taken for a folder gets a
            // generated file name inside it.
            EXPECT_TRUE(fs::exists(r.cuerpo["ruta"].get<std::string>()));
        }
        // The prefix keeps this file apart from what the backup above has already made under the
        // bare name.
        EXPECT_EQ(guardar(rutas::unir(base, "guardada " + n)).codigo, 200);
        // Restores the backup made two steps before, so a path through such a folder can be read
        // as well as written.
        EXPECT_EQ(post("copias/restaurar", Json{{"ruta", por_medio}}).cuerpo, OK);
#endif
    }
#ifdef _WIN32
    // The refusals left nothing behind, not even the folders on the way to the file.
    EXPECT_TRUE(apoyo::ficheros(base).empty());
    EXPECT_TRUE(apoyo::ficheros(otra).empty());
    EXPECT_TRUE(apoyo::ficheros(rutas::COPIAS()).empty());
#else
    // And a data folder of such a name.
    const std::string carpeta = rutas::unir(base, "com1:<datos>.");
    EXPECT_EQ(post("copias/carpeta", Json{{"carpeta", carpeta}}).cuerpo, Json({{"carpeta", carpeta}}));
#endif
    // One check for both systems: on Windows the data folder is still the first one, and elsewhere
    // the last step has moved it.
    EXPECT_EQ(rutas::DATOS() == datos, sistema::ES_WINDOWS);
    // Each backup restored held only Ana, so the data is the same after the restores and the move.
    EXPECT_EQ(apoyo::nombres(), std::set<std::string>{"Ana"});
}

#ifdef _WIN32
TEST_F(RutasEscritorio, FicherosQueOtroProgramaRetiene) {
    apoyo::insertar("Ana");
    const std::string carpeta = apoyo::nueva_carpeta("retenidos");
    const std::string copia = rutas::unir(carpeta, "copia.db");
    // The backup is made before Bea is added, so a later restore can be seen in the names.
    ASSERT_EQ(copias::crear(Json(copia)), copia);
    apoyo::insertar("Bea");
    const std::string destino = rutas::unir(carpeta, "destino.db");
    // An empty file, so that any write to it while it is held would show in its content
    // afterwards.
    apoyo::escribir(destino, "");
    const std::string hoja = rutas::unir(carpeta, "clientes.csv");
    apoyo::escribir(hoja, "Nombre;Móvil\nCarla;612345678\n");
    sistema::_sustituir_dialogo(dialogo_de_prueba);
    // The message, then the system's reason, then a full stop.
    const auto con_motivo = [](const Dada& r, const std::string& inicio) {
        EXPECT_EQ(r.codigo, 400) << r.cuerpo.dump();
        const std::string m = r.cuerpo.value("error", "");
        // The extra length asks for at least one character between the opening and the final full
        // stop, so a message with no reason in it fails.
        EXPECT_TRUE(m.starts_with(inicio) && m.size() > inicio.size() + 1 && m.ends_with(".")) << m;
        // The reason comes from the system, and its text has to be converted before it goes into a
        // JSON reply.
        EXPECT_TRUE(texto::utf8_valido(m));
    };
    {
        // A good backup that another program holds is not called a bad one,
        // and nothing is changed: no safety copy.
        const apoyo::Retenido retenida(copia);
        con_motivo(post("copias/restaurar", Json{{"ruta", copia}}),
                   "No se puede leer la copia porque otro programa la está usando: ");
        EXPECT_EQ(apoyo::nombres(), (std::set<std::string>{"Ana", "Bea"}));
        EXPECT_TRUE(apoyo::ficheros(rutas::COPIAS()).empty());
    }
    for (const auto comparte : {apoyo::Retenido::Comparte::nada, apoyo::Retenido::Comparte::lectura}) {
        // A destination that another program holds, without sharing or
        // sharing reading only: never written, whichever route asks.
        const apoyo::Retenido retenido(destino, comparte);
        const std::string inicio = "No se puede guardar la copia en ese fichero porque otro programa lo está usando: ";
        con_motivo(post("copias/crear", Json{{"destino", destino}}), inicio);
        g_eleccion = destino;
        con_motivo(post("copias/guardar_como", Json::object()), inicio);
    }
    // Both ways of holding the file and both routes have been tried, and not a byte was written.
    EXPECT_EQ(apoyo::leer(destino), "");
    {
        // An import file held so: the reader's message, as before.
        const apoyo::Retenido retenida(hoja);
        con_motivo(post("importar/vista_previa", Json{{"ruta", hoja}}), "No se puede abrir el fichero: ");
    }
    // Released, each works.
    EXPECT_EQ(post("copias/crear", Json{{"destino", destino}}).codigo, 200);
    // The same destination now works: the empty file is replaced by a full backup, with Bea as
    // well.
    EXPECT_EQ(apoyo::nombres_en(destino), (std::set<std::string>{"Ana", "Bea"}));
    EXPECT_EQ(post("importar/vista_previa", Json{{"ruta", hoja}}).codigo, 200);
    EXPECT_EQ(post("copias/restaurar", Json{{"ruta", copia}}).cuerpo, OK);
    EXPECT_EQ(apoyo::nombres(), std::set<std::string>{"Ana"});
}
#endif

TEST_F(RutasEscritorio, RutasDeMasDe260Caracteres) {
    apoyo::insertar("Ana");
    // A folder deep in a user's synchronised folders.
    std::string larga = apoyo::nueva_carpeta("larga");
    while (larga.size() < 300) larga = rutas::unir(larga, "Documentos compartidos de la empresa Begoña");
    // The path goes through the program's own conversion, since the plain text of one this long
    // may not be accepted by Windows.
    fs::create_directories(ficheros::camino(larga));
    const std::string hoja = rutas::unir(larga, "clientes.csv");
    apoyo::escribir(hoja, "Nombre;Móvil\nCarla;612345678\n");
    // An import.
    EXPECT_EQ(post("importar/vista_previa", Json{{"ruta", hoja}}).cuerpo["total"], 1);
    // The mapping goes by position: the first column of the sheet is the name and the second the
    // mobile number.
    const Dada importada = post("importar/aplicar", Json{{"ruta", hoja}, {"mapeo", Json::array({"nombre", "movil"})}});
    EXPECT_EQ(importada.cuerpo["creadas"], 1) << importada.cuerpo.dump();
    // A backup, then a restore of it.
    const std::string copia = rutas::unir(larga, "copia.db");
    EXPECT_EQ(post("copias/crear", Json{{"destino", copia}}).cuerpo, Json({{"ruta", copia}}));
    apoyo::insertar("Bea");
    EXPECT_EQ(post("copias/restaurar", Json{{"ruta", copia}}).cuerpo, OK);
    // Carla was imported before the backup and Bea added after it, so the restore keeps one and
    // drops the other.
    EXPECT_EQ(apoyo::nombres(), (std::set<std::string>{"Ana", "Carla"}));
    // A change of data folder, and backups in its backup folder.
    const std::string datos = rutas::unir(larga, "datos");
    EXPECT_EQ(post("copias/carpeta", Json{{"carpeta", datos}}).cuerpo, Json({{"carpeta", datos}}));
    EXPECT_EQ(apoyo::nombres(), (std::set<std::string>{"Ana", "Carla"}));
    const Dada nueva = post("copias/crear", Json::object());
    ASSERT_EQ(nueva.codigo, 200) << nueva.cuerpo.dump();
    const server::Respuesta lista = server::do_GET({"/api/copias", "127.0.0.1", std::nullopt});
    const Json listado = valores::leer(lista.cuerpo);
    // The listing has only the backup just made: what the earlier backup folder held is not
    // brought along by the move.
    ASSERT_EQ(listado["copias"].size(), 1u) << lista.cuerpo;
    EXPECT_EQ(listado["copias"][0]["ruta"], nueva.cuerpo["ruta"]);
    EXPECT_EQ(listado["datos"], datos);
    // A write after the move shows that the database is open for use at the long path, and not
    // merely copied there.
    apoyo::insertar("Dora");
    EXPECT_EQ(apoyo::nombres(), (std::set<std::string>{"Ana", "Carla", "Dora"}));
}

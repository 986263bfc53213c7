/*
 * Exercises the customer group module through its public calls and then checks the database rows
 * behind them, so a test sees both the answer and what was really stored. Small helpers build
 * customers, filters and row snapshots. The tests save groups, provoke a refusal or a concurrent
 * deletion, and compare messages, counts and whole rows. Steps inside a test build on each other:
 * totals and row counts depend on everything created or deleted earlier in the same test, so
 * inserting a step can shift later expectations.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "apoyo/apoyo.hpp"
#include "common/errores.hpp"
#include "customers/clientes.hpp"
#include "customers/filtros.hpp"
#include "customers/grupos.hpp"
#include "storage/db.hpp"

using namespace std::chrono_literals;

namespace {

using apoyo::mensaje_de;
using apoyo::con_escritura_ajena;

using apoyo::ANTES;

// Returns the new customer's id. With baja set, baja_fecha gets the fixed ANTES stamp, which makes
// the customer match DE_BAJA; otherwise the column is null.
std::int64_t cliente(const std::string& nombre, bool baja = false) {
    return apoyo::cliente({{"nombre", nombre}, {"baja_fecha", baja ? Json(ANTES) : Json(nullptr)}});
}

// Reads the raw row, so filtro comes back as the stored text and not as parsed JSON. The lookup is
// dereferenced unchecked: call it only with the id of a group that exists.
Json grupo(const Json& id) { return *db::fila("SELECT * FROM grupos WHERE id=?", {id}); }

using apoyo::cuenta;

// Builds a filter with a single condition on group membership. For gid 7 it gives {"y": [{"campo":
// "grupo", "op": "en", "valor": 7}]}; passing "no_en" negates it.
Json en_grupo(const Json& gid, const char* op = "en") {
    return {{"y", Json::array({{{"campo", "grupo"}, {"op", op}, {"valor", gid}}})}};
}

const Json DE_BAJA = {{"y", Json::array({{{"campo", "baja"}, {"op", "es"}, {"valor", true}}})}};

// The entry of the listing with that name.
Json entrada(const Json& lista, const std::string& nombre) {
    for (const auto& e : lista) {
        if (e["nombre"] == nombre) return e;
    }
    // A missing name gives null, and indexing that null by key gives null again, so the caller's
    // comparison with a number fails without a crash.
    return nullptr;
}

// Messages are compared in full, so rewording one in the module means changing it here too.
const char* const CIRCULO = "Hay grupos que se contienen entre sí en un círculo. Revisa sus filtros.";
const char* const FALTA_GRUPO = "El grupo del filtro ya no existe.";

}  // namespace

using Grupos = BaseLimpia;

TEST_F(Grupos, ElListadoConTotalesYFrases) {
    EXPECT_EQ(grupos::listar(), Json::array());
    // One of these three customers is unsubscribed. They take ids 1, 2 and 3, which the
    // hand-written ids 2 and 3 further down rely on.
    const auto a = cliente("Ana");
    cliente("Luis", true);
    cliente("Eva");

    // Created out of alphabetical order and with mixed case to test the sorting: the listing must
    // give alfa, Medio, Zeta, whereas plain byte order would put alfa last. The fixed group is
    // also handed a filter, which must be dropped.
    const Json fijo = grupos::guardar({{"nombre", "Zeta"}, {"tipo", "fijo"}, {"filtro", DE_BAJA}});
    grupos::guardar({{"nombre", "alfa"}, {"tipo", "dinamico"}, {"filtro", ""}});
    grupos::guardar({{"nombre", "Medio"}, {"tipo", "dinamico"}, {"filtro", DE_BAJA}});

    Json l = grupos::listar();
    ASSERT_EQ(l.size(), 3u);
    // Keys are gathered in iteration order, so the comparison fixes the order of the fields as
    // well as their names.
    std::vector<std::string> claves;
    for (const auto& [k, v] : l[0].items()) claves.push_back(k);
    EXPECT_EQ(claves, (std::vector<std::string>{"id", "nombre", "tipo", "filtro", "creado", "modificado", "total",
                                                 "descripcion", "error"}));
    EXPECT_EQ(l[0]["nombre"], "alfa");
    // An empty filter on a dynamic group matches everyone, unsubscribed customers included, hence
    // 3.
    EXPECT_EQ(l[0]["total"], 3);
    EXPECT_EQ(l[0]["descripcion"], "Todos los clientes");
    EXPECT_EQ(l[0]["filtro"], Json::object());
    EXPECT_EQ(l[1]["nombre"], "Medio");
    EXPECT_EQ(l[1]["total"], 1);
    EXPECT_EQ(l[1]["descripcion"], filtros::describir(DE_BAJA));
    EXPECT_EQ(l[1]["filtro"], DE_BAJA);
    // The creation time is taken from the result itself, so only its equality with modificado is
    // tested. The total is 0 although DE_BAJA would match Luis, which shows that the filter passed
    // at creation plays no part in a fixed group.
    EXPECT_EQ(l[2], (Json{{"id", fijo}, {"nombre", "Zeta"}, {"tipo", "fijo"}, {"filtro", Json::object()},
                          {"creado", l[2]["creado"]}, {"modificado", l[2]["creado"]}, {"total", 0},
                          {"descripcion", "Lista fija de clientes"}, {"error", nullptr}}));
    EXPECT_EQ(grupo(fijo)["filtro"], "{}");

    // A dynamic group whose filter names a deleted group lists with its error.
    const Json g = grupos::guardar({{"nombre", "G"}, {"tipo", "fijo"}});
    const Json usa = grupos::guardar({{"nombre", "Usa G"}, {"tipo", "dinamico"}, {"filtro", en_grupo(g)}});
    grupos::borrar(g);
    l = grupos::listar();
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(l[2]["nombre"], "Usa G");
    EXPECT_EQ(l[2]["total"], 0);
    EXPECT_EQ(l[2]["descripcion"], "");
    EXPECT_EQ(l[2]["error"], FALTA_GRUPO);
    EXPECT_EQ(entrada(l, "Medio")["total"], 1);  // the others are counted as usual
    // The whole row is kept so that a failed conversion is caught if it changes the type, the
    // filter or the modification time.
    const Json antes = grupo(usa);
    EXPECT_EQ(mensaje_de([&] { grupos::convertir_en_fijo(usa); }), FALTA_GRUPO);
    EXPECT_EQ(grupo(usa), antes);

    // Members by hand; deleting a customer shrinks the total.
    EXPECT_EQ(grupos::anadir(fijo, Json{a, 2, 3}), 3);
    EXPECT_EQ(entrada(grupos::listar(), "Zeta")["total"], 3);
    // Ana belongs to the fixed group and also matches the dynamic one, so both totals drop from 3
    // to 2.
    clientes::borrar(Json{a});
    EXPECT_EQ(entrada(grupos::listar(), "Zeta")["total"], 2);
    EXPECT_EQ(entrada(grupos::listar(), "alfa")["total"], 2);
}

TEST_F(Grupos, UnGuardadoRechazadoNoDejaNada) {
    const Json a = grupos::guardar({{"nombre", "A"}, {"tipo", "dinamico"}, {"filtro", DE_BAJA}});
    // Stamping a known value makes any later write to modificado visible, even when the test runs
    // faster than the clock's resolution.
    db::ejecutar("UPDATE grupos SET modificado=?", {Json(ANTES)});
    const Json antes = grupo(a);

    // A filter naming its own group closes a circle.
    EXPECT_EQ(mensaje_de([&] { grupos::guardar({{"id", a}, {"filtro", en_grupo(a)}}); }), CIRCULO);
    EXPECT_EQ(grupo(a), antes);

    // B may name A; then A naming B closes a circle, and neither its new name
    // nor its new filter remains.
    const Json b = grupos::guardar({{"nombre", "B"}, {"tipo", "dinamico"}, {"filtro", en_grupo(a, "no_en")}});
    // B already refers to A through "no_en", so pointing A at B gives A -> B -> A. A negated
    // reference counts towards a circle just like a positive one.
    EXPECT_EQ(mensaje_de([&] { grupos::guardar({{"id", a}, {"nombre", "A nuevo"}, {"filtro", en_grupo(b)}}); }),
              CIRCULO);
    EXPECT_EQ(grupo(a), antes);

    // A creation naming a missing group leaves no row.
    EXPECT_EQ(mensaje_de([] { grupos::guardar({{"nombre", "C"}, {"tipo", "dinamico"}, {"filtro", en_grupo(999)}}); }),
              FALTA_GRUPO);
    // Only A and B are left.
    EXPECT_EQ(cuenta("SELECT id FROM grupos"), 2);

    // A rename alone re-translates the stored filter: when the group it names
    // is gone, the rename does not remain either.
    const Json f = grupos::guardar({{"nombre", "F"}, {"tipo", "fijo"}});
    const Json d = grupos::guardar({{"nombre", "D"}, {"tipo", "dinamico"}, {"filtro", en_grupo(f)}});
    grupos::borrar(f);
    const Json d_antes = grupo(d);
    EXPECT_EQ(mensaje_de([&] { grupos::guardar({{"id", d}, {"nombre", "D2"}}); }), FALTA_GRUPO);
    EXPECT_EQ(grupo(d), d_antes);

    // A filter that does not validate is refused before anything is written.
    const Json malo = {{"y", Json::array({{{"campo", "inventado"}, {"op", "es"}, {"valor", 1}}})}};
    std::string esperado;
    // The expected text comes from the validator itself, so this test checks that guardar passes
    // the message on unchanged and needn't know its wording.
    try {
        filtros::validar(malo);
    } catch (const ErrorValor& e) {
        esperado = e.what();
    }
    // Stops here if the validator accepted the filter, since there would then be no message to
    // compare with.
    ASSERT_FALSE(esperado.empty());
    EXPECT_EQ(mensaje_de([&] { grupos::guardar({{"id", a}, {"nombre", "Otro"}, {"filtro", malo}}); }), esperado);
    EXPECT_EQ(grupo(a), antes);

    // An accepted filter is stored as written, accents as they are.
    const Json fija = grupos::guardar({{"nombre", "Fija"}, {"tipo", "fijo"}});
    const Json ok = {
        {"y", Json::array({{{"campo", "poblacion"}, {"op", "es"}, {"valor", "Mérida"}}, en_grupo(fija)["y"][0]})}};
    grupos::guardar({{"id", a}, {"filtro", ok}});
    // The stored text has a space after each comma and colon, which the default dump() doesn't
    // write, so the comparison is with a literal. Only the group id is spliced in.
    EXPECT_EQ(grupo(a)["filtro"],
              "{\"y\": [{\"campo\": \"poblacion\", \"op\": \"es\", \"valor\": \"Mérida\"}, "
              "{\"campo\": \"grupo\", \"op\": \"en\", \"valor\": " +
                  fija.dump() + "}]}");
    // An accepted save replaces the ANTES stamp but leaves the creation time alone.
    EXPECT_NE(grupo(a)["modificado"], ANTES);
    EXPECT_EQ(grupo(a)["creado"], antes["creado"]);
}

TEST_F(Grupos, LasReglasDelGuardado) {
    // Empty ids create.
    for (const Json& vacio : {Json(0), Json(false), Json(nullptr), Json("")}) {
        // Adding the dumped id keeps the names distinct (G0, Gfalse, Gnull, G""), so the
        // duplicate-name rule can't interfere.
        const Json id = grupos::guardar({{"id", vacio}, {"nombre", "G" + vacio.dump()}, {"tipo", "fijo"}});
        EXPECT_TRUE(id.is_number_integer());
    }
    EXPECT_EQ(cuenta("SELECT id FROM grupos"), 4);
    // An id that isn't empty must exist; it is never taken as a request to create.
    EXPECT_EQ(mensaje_de([] { grupos::guardar({{"id", 999}, {"nombre", "X"}}); }), "Ese grupo ya no existe.");

    const Json vip = grupos::guardar({{"nombre", " VIP "}, {"tipo", "dinamico"}});
    EXPECT_EQ(grupo(vip)["nombre"], "VIP");
    const Json otro = grupos::guardar({{"nombre", "Otro"}, {"tipo", "fijo"}});
    // The name is trimmed first and then compared without regard to case, so "  vip " clashes with
    // "VIP". The message quotes the trimmed new name, not the one already stored.
    EXPECT_EQ(mensaje_de([&] { grupos::guardar({{"id", otro}, {"nombre", "  vip "}}); }), "Ya hay un grupo llamado vip.");
    EXPECT_EQ(mensaje_de([] { grupos::guardar({{"nombre", "VIp"}, {"tipo", "fijo"}}); }), "Ya hay un grupo llamado VIp.");
    // A group doesn't clash with itself, so changing only the case of its own name is allowed.
    EXPECT_EQ(grupos::guardar({{"id", vip}, {"nombre", "vip"}}), vip);
    EXPECT_EQ(grupo(vip)["nombre"], "vip");
    // Accents do count: "Vìp" and "vip" are different names.
    EXPECT_EQ(grupos::guardar({{"nombre", "Vìp"}, {"tipo", "fijo"}}).is_number_integer(), true);

    // Names: missing keeps, empty values fail, the text "0" is a name.
    grupos::guardar({{"id", otro}});
    EXPECT_EQ(grupo(otro)["nombre"], "Otro");
    // The third value has a non-breaking space between ordinary ones, so trimming must go beyond
    // ASCII. The number 0 and false are empty here, unlike the text "0" saved below.
    for (const Json& vacio : {Json(nullptr), Json(""), Json(" \u00A0 "), Json(0), Json(false)}) {
        EXPECT_EQ(mensaje_de([&] { grupos::guardar({{"id", otro}, {"nombre", vacio}}); }),
                  "Escribe un nombre para el grupo.")
            << vacio;
        EXPECT_EQ(mensaje_de([&] { grupos::guardar({{"nombre", vacio}, {"tipo", "fijo"}}); }),
                  "Escribe un nombre para el grupo.")
            << vacio;
    }
    grupos::guardar({{"id", otro}, {"nombre", "0"}});
    EXPECT_EQ(grupo(otro)["nombre"], "0");
    // A number other than zero is accepted and stored as text.
    grupos::guardar({{"id", otro}, {"nombre", 12}});
    EXPECT_EQ(grupo(otro)["nombre"], "12");

    // The type is set at creation only.
    for (const Json& malo : {Json("Fijo"), Json("fijo "), Json(1), Json(nullptr)}) {
        // Types must match exactly: unlike a name, "fijo " isn't trimmed.
        EXPECT_EQ(mensaje_de([&] { grupos::guardar({{"nombre", "T"}, {"tipo", malo}}); }), "Tipo de grupo no válido.")
            << malo;
    }
    EXPECT_EQ(mensaje_de([] { grupos::guardar({{"nombre", "T"}}); }), "Tipo de grupo no válido.");
    // A type sent for an existing group is ignored without an error.
    grupos::guardar({{"id", vip}, {"tipo", "fijo"}});
    EXPECT_EQ(grupo(vip)["tipo"], "dinamico");

    // A fixed group stores no filter and does not validate one.
    const Json malo = {{"y", Json::array({{{"campo", "inventado"}, {"op", "es"}, {"valor", 1}}})}};
    grupos::guardar({{"id", otro}, {"filtro", malo}});
    EXPECT_EQ(grupo(otro)["filtro"], "{}");
    EXPECT_EQ(cuenta("SELECT id FROM grupos WHERE nombre='T'"), 0);
}

TEST_F(Grupos, AnadirYQuitarAMano) {
    const auto a = cliente("Ana");
    const auto b = cliente("Luis", true);
    const Json g = grupos::guardar({{"nombre", "G"}, {"tipo", "fijo"}});
    const Json d = grupos::guardar({{"nombre", "D"}, {"tipo", "dinamico"}});
    db::ejecutar("UPDATE grupos SET modificado=?", {Json(ANTES)});

    // The result counts new memberships, not ids received: the repeated id counts once and the
    // unknown 9999 is skipped, giving 1.
    EXPECT_EQ(grupos::anadir(g, Json{a, a, 9999}), 1);
    EXPECT_EQ(grupos::anadir(g, Json{a}), 0);
    // Ids may come as text with spaces around them.
    EXPECT_EQ(grupos::anadir(g, Json{" " + std::to_string(b) + " "}), 1);  // unsubscribed customers too
    // Changing members doesn't touch the group's modification time.
    EXPECT_EQ(grupo(g)["modificado"], ANTES);
    EXPECT_EQ(grupos::quitar(g, Json{9999}), 0);
    EXPECT_EQ(grupos::quitar(g, Json{a, a}), 1);
    EXPECT_EQ(cuenta("SELECT cliente_id FROM grupo_clientes"), 1);

    // A bad element undoes the whole call.
    EXPECT_THROW(grupos::anadir(g, Json{a, "x"}), ErrorValor);
    // The valid id comes first and is a real member, so its row surviving proves that the removal
    // was rolled back. Null raises a different error type from unreadable text.
    EXPECT_THROW(grupos::quitar(g, Json{b, nullptr}), ErrorTipo);
    EXPECT_EQ(cuenta("SELECT cliente_id FROM grupo_clientes"), 1);
    EXPECT_EQ(cuenta("SELECT cliente_id FROM grupo_clientes WHERE cliente_id=?", {Json(b)}), 1);

    // Both functions share one signature and must refuse in the same way: first for a dynamic
    // group, then for a missing one.
    for (const auto& op : {grupos::anadir, grupos::quitar}) {
        EXPECT_EQ(mensaje_de([&] { op(d, Json{a}); }),
                  "Solo se pueden añadir o quitar clientes a mano en los grupos fijos.");
        EXPECT_EQ(mensaje_de([&] { op(999, Json{a}); }), "Ese grupo ya no existe.");
    }
    EXPECT_EQ(cuenta("SELECT cliente_id FROM grupo_clientes"), 1);
}

TEST_F(Grupos, ConvertirEnFijo) {
    const auto a = cliente("Ana", true);
    const auto b = cliente("Luis", true);
    cliente("Eva");

    // A fixed group stays as it is.
    const Json fijo = grupos::guardar({{"nombre", "F"}, {"tipo", "fijo"}});
    grupos::anadir(fijo, Json{a, b});
    db::ejecutar("UPDATE grupos SET modificado=?", {Json(ANTES)});
    // Returns the current member count and writes nothing, as the unchanged stamp shows.
    EXPECT_EQ(grupos::convertir_en_fijo(fijo), 2);
    EXPECT_EQ(grupo(fijo)["modificado"], ANTES);

    // The two conditions must hold together and contradict each other, so nobody matches.
    // Converting still succeeds and leaves an empty fixed group.
    const Json vacio = grupos::guardar(
        {{"nombre", "Activos con baja"}, {"tipo", "dinamico"},
         {"filtro", {{"y", Json::array({DE_BAJA["y"][0], {{"campo", "baja"}, {"op", "es"}, {"valor", false}}})}}}});
    EXPECT_EQ(grupos::convertir_en_fijo(vacio), 0);
    EXPECT_EQ(grupo(vacio)["tipo"], "fijo");
    EXPECT_EQ(grupo(vacio)["filtro"], "{}");

    const Json bajas = grupos::guardar({{"nombre", "Bajas"}, {"tipo", "dinamico"}, {"filtro", DE_BAJA}});
    db::ejecutar("UPDATE grupos SET modificado=?", {Json(ANTES)});
    EXPECT_EQ(grupos::convertir_en_fijo(bajas), 2);
    const Json g = grupo(bajas);
    EXPECT_EQ(g["tipo"], "fijo");
    EXPECT_EQ(g["filtro"], "{}");
    EXPECT_NE(g["modificado"], ANTES);
    // Checks which customers were stored, not just how many; Eva isn't unsubscribed and must stay
    // out.
    EXPECT_EQ(cuenta("SELECT cliente_id FROM grupo_clientes WHERE grupo_id=? AND cliente_id IN (?, ?)",
                     {bajas, Json(a), Json(b)}),
              2);
    EXPECT_EQ(entrada(grupos::listar(), "Bajas")["descripcion"], "Lista fija de clientes");
    EXPECT_EQ(mensaje_de([] { grupos::convertir_en_fijo(999); }), "Ese grupo ya no existe.");

    // A customer deleted after the snapshot is skipped.
    const auto c = cliente("Pepe", true);
    const Json otra = grupos::guardar({{"nombre", "Otra"}, {"tipo", "dinamico"}, {"filtro", DE_BAJA}});
    // Starts at a value no conversion returns, so the check below also proves that the call ran to
    // its end.
    std::int64_t n = -1;
    // Ana, Luis and Pepe match the filter, but Pepe is deleted by another connection in the middle
    // of the conversion, which leaves 2 members.
    con_escritura_ajena([&](db::Conexion& con) { con.ejecutar("DELETE FROM clientes WHERE id=?", {Json(c)}); },
                        [&] { n = grupos::convertir_en_fijo(otra); });
    EXPECT_EQ(n, 2);
    EXPECT_EQ(grupo(otra)["tipo"], "fijo");
    EXPECT_EQ(cuenta("SELECT cliente_id FROM grupo_clientes WHERE grupo_id=?", {otra}), 2);

    // A group deleted after the snapshot is reported as gone.
    const Json ultima = grupos::guardar({{"nombre", "Ultima"}, {"tipo", "dinamico"}, {"filtro", DE_BAJA}});
    con_escritura_ajena([&](db::Conexion& con) { con.ejecutar("DELETE FROM grupos WHERE id=?", {ultima}); },
                        [&] { EXPECT_EQ(mensaje_de([&] { grupos::convertir_en_fijo(ultima); }), "Ese grupo ya no existe."); });
    // The failed conversion must leave no membership rows pointing at the deleted group.
    EXPECT_EQ(cuenta("SELECT grupo_id FROM grupo_clientes WHERE grupo_id=?", {ultima}), 0);
}

TEST_F(Grupos, FiltroDeBorrarYLecturaDelFiltro) {
    const Json f = grupos::guardar({{"nombre", "F"}, {"tipo", "fijo"}});
    const Json d = grupos::guardar({{"nombre", "D"}, {"tipo", "dinamico"}, {"filtro", DE_BAJA}});
    // A fixed group is expressed as a condition on its own id, while a dynamic one gives back its
    // stored filter, so callers can treat both as filters.
    EXPECT_EQ(grupos::filtro_de(f), en_grupo(f));
    EXPECT_EQ(grupos::filtro_de(d), DE_BAJA);
    EXPECT_EQ(mensaje_de([] { grupos::filtro_de(999); }), "Ese grupo ya no existe.");

    EXPECT_EQ(grupos::_filtro({{"filtro", ""}}), Json::object());
    // Unreadable text counts as an empty filter and raises nothing. Text that parses is returned
    // as it is, even when it's an array and not an object.
    EXPECT_EQ(grupos::_filtro({{"filtro", "{no json"}}), Json::object());
    EXPECT_EQ(grupos::_filtro({{"filtro", "[1, 2]"}}), (Json{1, 2}));
    EXPECT_EQ(grupos::_filtro({{"filtro", "{\"y\": []}"}}), (Json{{"y", Json::array()}}));

    const auto a = cliente("Ana");
    grupos::anadir(f, Json{a});
    // Deleting a group that doesn't exist does nothing and raises no error.
    grupos::borrar(999);
    grupos::borrar(f);
    EXPECT_EQ(cuenta("SELECT id FROM grupos"), 1);
    // The memberships go with the group, while the customer and the other group remain.
    EXPECT_EQ(cuenta("SELECT cliente_id FROM grupo_clientes"), 0);
    EXPECT_EQ(cuenta("SELECT id FROM clientes"), 1);
}

TEST_F(Grupos, UnGrupoBorradoMientrasSeGuardaNoSeDaPorGuardado) {
    const Json g = grupos::guardar({{"nombre", "G"}, {"tipo", "fijo"}});
    // The group exists when the rename is prepared but is deleted by another connection before it
    // completes. Guardar must then report it as gone instead of returning its id as if saved.
    con_escritura_ajena([&](db::Conexion& c) { c.ejecutar("DELETE FROM grupos WHERE id=?", {g}); },
                        [&] { EXPECT_EQ(mensaje_de([&] { grupos::guardar({{"id", g}, {"nombre", "H"}}); }),
                                        "Ese grupo ya no existe."); });
    // The rename must not bring the row back either.
    EXPECT_EQ(cuenta("SELECT id FROM grupos"), 0);
}

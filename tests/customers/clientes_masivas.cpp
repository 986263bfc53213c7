// Customers in bulk: unsubscription and its reversal, deletion, consent and
// tags over a selection, in batches inside one transaction.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <thread>

#include "apoyo/apoyo.hpp"
#include "common/errores.hpp"
#include "customers/clientes.hpp"
#include "customers/filtros.hpp"
#include "storage/db.hpp"

using namespace std::chrono_literals;

namespace {

using apoyo::con_escritura_ajena;
using apoyo::mensaje_de;

using apoyo::ANTES;
using apoyo::cliente;
using apoyo::cuenta;
using apoyo::etiquetas_de;
using apoyo::fila_de;

}  // namespace

// ---------------------------------------------------------------- Bulk actions

class Masivas : public BaseLimpia {
protected:
    // `n` customers with valid mobiles 346000000001 and on.
    std::vector<std::int64_t> muchos(int n) {
        std::vector<std::int64_t> r;
        // One transaction around all the inserts avoids a commit per customer, which matters with
        // 1,201 of them. The ids come back in insertion order, so the last element belongs to the
        // last customer created.
        db::transaccion([&](db::Conexion&) {
            for (int i = 1; i <= n; ++i) {
                r.push_back(cliente({{"nombre", "c" + std::to_string(i)},
                                     {"movil", std::to_string(34600000000LL + i)},
                                     {"movil_valido", 1}}));
            }
        });
        return r;
    }
    // The bulk functions take their selection as a JSON array, so typed ids pass through here
    // first.
    static Json como_json(const std::vector<std::int64_t>& v) { return Json(v); }
};

// Covers the two helpers under the bulk actions: the one that reads ids out of JSON and cuts them
// into batches, and the one that builds the SQL placeholders. No customer rows are needed.
TEST_F(Masivas, LotesYMarcas) {
    std::vector<std::int64_t> v;
    // With the default size of 500, 1201 ids give 500 + 500 + 201, so the second batch starts at
    // 501 and the last one ends at 1201.
    for (int i = 1; i <= 1201; ++i) v.push_back(i);
    const auto lotes = clientes::_lotes(como_json(v));
    ASSERT_EQ(lotes.size(), 3u);
    EXPECT_EQ(lotes[0].size(), 500u);
    EXPECT_EQ(lotes[1].size(), 500u);
    EXPECT_EQ(lotes[2].size(), 201u);
    EXPECT_EQ(lotes[1].front(), 501);
    EXPECT_EQ(lotes[2].back(), 1201);
    EXPECT_TRUE(clientes::_lotes(Json::array()).empty());
    // With a batch size of 4, the seven values split into 4 + 3. Decimals are cut towards zero
    // (2.9 becomes 2, -2.9 becomes -2), booleans become 1 and 0, and text may carry a sign and
    // surrounding blanks.
    EXPECT_EQ(clientes::_lotes(Json{3, 2.9, -2.9, true, false, " -7 ", "+8"}, 4),
              (std::vector<std::vector<std::int64_t>>{{3, 2, -2, 1}, {0, -7, 8}}));
    // Text has to be a whole number: "1.5" is refused, although the JSON number 2.9 above is
    // accepted and cut. The error is ErrorValor because the type is acceptable and the content is
    // not.
    EXPECT_THROW(clientes::_lotes(Json{1, "x"}), ErrorValor);
    EXPECT_THROW(clientes::_lotes(Json{1, "1.5"}), ErrorValor);
    // Null, arrays and objects can never be an id, so they raise ErrorTipo instead of ErrorValor.
    for (const Json& malo : {Json(nullptr), Json::array(), Json::object()}) {
        EXPECT_THROW(clientes::_lotes(Json{1, malo}), ErrorTipo) << malo;
    }
    EXPECT_EQ(clientes::_marcas(3), "?,?,?");
    EXPECT_EQ(clientes::_marcas(1), "?");
}

// Each bulk action must be all or nothing. The refusing customer is number 1201, in the third
// batch, so a failure there must also undo what was done for the 1000 ids before it.
TEST_F(Masivas, UnFalloEnElUltimoLoteNoDejaNada) {
    const auto v = muchos(1201);
    // The last customer refuses every change.
    for (const char* accion : {"UPDATE", "DELETE"}) {
        // In SQLite, RAISE(ABORT) undoes the failing statement but leaves the transaction open.
        // Earlier batches therefore disappear only if the surrounding transaction is rolled back,
        // which is what the counts below check.
        db::ejecutar(std::string("CREATE TRIGGER no_") + accion + " BEFORE " + accion +
                     " ON clientes WHEN OLD.id=" + std::to_string(v.back()) + " BEGIN SELECT RAISE(ABORT, 'no'); END");
    }
    // Tagging inserts into the link table and leaves the customer row alone, so the two triggers
    // on clientes would not stop it.
    db::ejecutar("CREATE TRIGGER no_enlace BEFORE INSERT ON cliente_etiquetas WHEN NEW.cliente_id=" +
                 std::to_string(v.back()) + " BEGIN SELECT RAISE(ABORT, 'no'); END");
    EXPECT_THROW(clientes::dar_baja(como_json(v), "fin"), db::ErrorBD);
    EXPECT_THROW(clientes::borrar(como_json(v)), db::ErrorBD);
    EXPECT_THROW(clientes::marcar_consentimiento(como_json(v), "si"), db::ErrorBD);
    EXPECT_THROW(clientes::etiquetar(como_json(v), "Nueva"), db::ErrorBD);
    EXPECT_EQ(cuenta("SELECT id FROM clientes"), 1201);
    // A row counts here if any action left a mark on it: an unsubscription date, a consent value
    // or a newer modification date. Zero means that all 1201 rows are as they were created.
    EXPECT_EQ(cuenta("SELECT id FROM clientes WHERE baja_fecha IS NOT NULL OR consentimiento<>'desconocido' "
                     "OR modificado<>?",
                     {Json(ANTES)}),
              0);
    EXPECT_EQ(cuenta("SELECT movil FROM exclusiones"), 0);
    // The tag "Nueva" did not exist before, so its creation must be rolled back together with the
    // links.
    EXPECT_EQ(cuenta("SELECT id FROM etiquetas"), 0);
    EXPECT_EQ(cuenta("SELECT cliente_id FROM cliente_etiquetas"), 0);

    // Without the guard the same selection runs whole.
    db::ejecutar("DROP TRIGGER no_UPDATE");
    db::ejecutar("DROP TRIGGER no_DELETE");
    db::ejecutar("DROP TRIGGER no_enlace");
    // Deletion has to come last, since the other three actions need the customers to exist. Every
    // mobile is valid and distinct, hence 1201 exclusion entries as well.
    EXPECT_EQ(clientes::marcar_consentimiento(como_json(v), "si"), 1201);
    EXPECT_EQ(clientes::etiquetar(como_json(v), "Nueva"), 1201);
    EXPECT_EQ(clientes::dar_baja(como_json(v), "fin"), 1201);
    EXPECT_EQ(cuenta("SELECT movil FROM exclusiones"), 1201);
    EXPECT_EQ(clientes::borrar(como_json(v)), 1201);
}

// Unsubscribing does two separate things: it marks customers not yet unsubscribed, and it puts
// valid mobiles on the exclusion list. The five customers differ in which of the two applies to
// them.
TEST_F(Masivas, DarDeBaja) {
    const auto activo = cliente({{"movil", "34611111111"}, {"movil_valido", 1}});
    const auto ya_baja = cliente({{"movil", "34622222222"}, {"movil_valido", 1}, {"baja_fecha", ANTES},
                                  {"baja_motivo", "primera"}});
    const auto invalido = cliente({{"movil", "912345678"}});
    const auto sin_movil = cliente();
    const auto listado = cliente({{"movil", "34633333333"}, {"movil_valido", 1}});
    // This number is already excluded while its customer is still subscribed, so the customer must
    // change and the entry must not.
    db::ejecutar("INSERT INTO exclusiones VALUES('34633333333', ?, 'vieja')", {Json(ANTES)});

    // The 4 are activo, invalido, sin_movil and listado. The customer already unsubscribed is not
    // counted, 9999 matches no row, and the repeated id in the same batch counts once.
    EXPECT_EQ(clientes::dar_baja(Json{activo, ya_baja, invalido, sin_movil, listado, 9999, activo}, "No quiere SMS"), 4);
    const Json a = fila_de(activo);
    EXPECT_EQ(a["baja_motivo"], "No quiere SMS");
    EXPECT_NE(a["baja_fecha"], ANTES);
    EXPECT_EQ(a["modificado"], a["baja_fecha"]);
    const Json b = fila_de(ya_baja);
    // A second unsubscription must not overwrite the first: date, reason and modification date all
    // stay.
    EXPECT_EQ(b["baja_fecha"], ANTES);
    EXPECT_EQ(b["baja_motivo"], "primera");
    EXPECT_EQ(b["modificado"], ANTES);
    EXPECT_EQ(fila_de(invalido)["baja_motivo"], "No quiere SMS");
    EXPECT_EQ(fila_de(sin_movil)["baja_motivo"], "No quiere SMS");

    Json entradas = Json::object();
    for (const auto& e : db::filas("SELECT * FROM exclusiones")) entradas[e["movil"].get<std::string>()] = e;
    // Three entries for five customers: the number not marked valid and the missing one add
    // nothing to the list.
    EXPECT_EQ(entradas.size(), 3u);
    EXPECT_EQ(entradas["34611111111"]["motivo"], "No quiere SMS");
    EXPECT_EQ(entradas["34611111111"]["fecha"], a["baja_fecha"]);
    EXPECT_EQ(entradas["34622222222"]["motivo"], "No quiere SMS");  // already unsubscribed, still listed now
    EXPECT_EQ(entradas["34622222222"]["fecha"], a["baja_fecha"]);
    // An existing entry keeps its own reason and date.
    EXPECT_EQ(entradas["34633333333"]["motivo"], "vieja");
    EXPECT_EQ(entradas["34633333333"]["fecha"], ANTES);

    // No reason stores the empty text; blanks are stored as they are.
    const auto c1 = cliente({{"movil", "34644444444"}, {"movil_valido", 1}});
    const auto c2 = cliente({{"movil", "34655555555"}, {"movil_valido", 1}});
    EXPECT_EQ(clientes::dar_baja(Json{c1}, nullptr), 1);
    EXPECT_EQ(clientes::dar_baja(Json{c2}, "   "), 1);
    EXPECT_EQ(fila_de(c1)["baja_motivo"], "");
    EXPECT_EQ((*db::fila("SELECT motivo FROM exclusiones WHERE movil='34644444444'"))["motivo"], "");
    EXPECT_EQ(fila_de(c2)["baja_motivo"], "   ");
    EXPECT_EQ(clientes::dar_baja(Json::array()), 0);
}

// Reversal takes a single id. It clears the date and reason, and takes the number off the
// exclusion list when the mobile is valid.
TEST_F(Masivas, QuitarLaBaja) {
    const auto baja = cliente({{"movil", "34611111111"}, {"movil_valido", 1}, {"baja_fecha", ANTES},
                               {"baja_motivo", "x"}, {"nombre", "Ana"}});
    const auto activo = cliente({{"movil", "34622222222"}, {"movil_valido", 1}});
    const auto invalido = cliente({{"movil", "912345678"}, {"baja_fecha", ANTES}});
    db::ejecutar("INSERT INTO exclusiones VALUES('34611111111', 'x', ''), ('34622222222', 'x', ''), "
                 "('912345678', 'x', '')");
    clientes::quitar_baja(baja);
    Json f = fila_de(baja);
    EXPECT_TRUE(f["baja_fecha"].is_null());
    EXPECT_EQ(f["baja_motivo"], "");
    EXPECT_NE(f["modificado"], ANTES);
    EXPECT_EQ(f["nombre"], "Ana");
    // This customer was never unsubscribed but its number is listed. The call still goes through,
    // updates the row and removes the entry.
    clientes::quitar_baja(activo);
    EXPECT_NE(fila_de(activo)["modificado"], ANTES);
    clientes::quitar_baja(invalido);
    EXPECT_TRUE(fila_de(invalido)["baja_fecha"].is_null());
    // Of the three entries, the one left is 912345678: its customer's mobile is not marked valid,
    // so reversal clears the row but leaves the list alone.
    EXPECT_EQ(cuenta("SELECT movil FROM exclusiones"), 1);
    EXPECT_TRUE(db::fila("SELECT 1 FROM exclusiones WHERE movil='912345678'").has_value());
    EXPECT_EQ(mensaje_de([] { clientes::quitar_baja(9999); }), "Ese cliente ya no existe.");
}

// The number to take off the list must be read in the same transaction that removes it. Read
// earlier, it could belong to a customer that has since been replaced, and the wrong number would
// be freed.
TEST_F(Masivas, QuitarLaBajaLeeElClienteDentroDeSuTransaccion) {
    const auto id = cliente({{"movil", "34611111111"}, {"movil_valido", 1}, {"baja_fecha", ANTES}});
    db::ejecutar("INSERT INTO exclusiones VALUES('34611111111', 'x', ''), ('34622222222', 'x', '')");
    // Meanwhile the customer is deleted and its number given to another one.
    con_escritura_ajena(
        [&](db::Conexion& c) {
            c.ejecutar("DELETE FROM clientes WHERE id=?", {Json(id)});
            // The new row reuses the same id, so a lookup by id succeeds either way. Which
            // exclusion entry disappears shows which row was read.
            c.ejecutar("INSERT INTO clientes(id, movil, movil_valido, baja_fecha, alta, modificado) "
                       "VALUES(?, '34622222222', 1, ?, ?, ?)",
                       {Json(id), Json(ANTES), Json(ANTES), Json(ANTES)});
        },
        [&] { clientes::quitar_baja(id); });
    // The old number stays excluded and the new one is released, so the row in force at the time
    // of the write decided.
    EXPECT_TRUE(db::fila("SELECT 1 FROM exclusiones WHERE movil='34611111111'").has_value());
    EXPECT_FALSE(db::fila("SELECT 1 FROM exclusiones WHERE movil='34622222222'").has_value());

    // Deleted meanwhile: refused, and the entry stays.
    con_escritura_ajena([&](db::Conexion& c) { c.ejecutar("DELETE FROM clientes WHERE id=?", {Json(id)}); },
                        [&] { EXPECT_EQ(mensaje_de([&] { clientes::quitar_baja(id); }), "Ese cliente ya no existe."); });
    EXPECT_TRUE(db::fila("SELECT 1 FROM exclusiones WHERE movil='34611111111'").has_value());
}

// Deleting a customer removes its tag and group links, but keeps the send records, the exclusion
// entry and the tag itself.
TEST_F(Masivas, Borrar) {
    const auto a = cliente({{"movil", "34611111111"}, {"movil_valido", 1}});
    const auto b = cliente();
    const auto eid = clientes::_etiqueta_id("Vip");
    db::ejecutar("INSERT INTO cliente_etiquetas VALUES(?, ?)", {Json(a), Json(eid)});
    db::ejecutar("INSERT INTO grupos(nombre, tipo, creado, modificado) VALUES('G', 'fijo', 'x', 'x')");
    // Group 1, like campaign 1 below, is the first row of a table that starts empty.
    db::ejecutar("INSERT INTO grupo_clientes VALUES(1, ?)", {Json(a)});
    db::ejecutar("INSERT INTO campanas(nombre, creada) VALUES('C', 'x')");
    db::ejecutar("INSERT INTO envios(campana_id, cliente_id, movil) VALUES(1, ?, '34611111111')", {Json(a)});
    db::ejecutar("INSERT INTO exclusiones VALUES('34611111111', 'x', '')");
    // The repeated id counts once and the unknown one not at all, so the result is the number of
    // rows deleted.
    EXPECT_EQ(clientes::borrar(Json{a, a, 9999}), 1);
    EXPECT_EQ(cuenta("SELECT id FROM clientes"), 1);
    EXPECT_EQ(cuenta("SELECT cliente_id FROM cliente_etiquetas"), 0);
    EXPECT_EQ(cuenta("SELECT cliente_id FROM grupo_clientes"), 0);
    // The send survives with its customer set to null, so the campaign history is not lost.
    EXPECT_TRUE((*db::fila("SELECT cliente_id FROM envios"))["cliente_id"].is_null());
    // The number must stay excluded after its customer is gone; otherwise adding it again would
    // make it reachable.
    EXPECT_EQ(cuenta("SELECT movil FROM exclusiones"), 1);
    EXPECT_EQ(cuenta("SELECT id FROM etiquetas"), 1);
    EXPECT_EQ(clientes::borrar(Json{9998, 9999}), 0);
    EXPECT_EQ(clientes::borrar(Json{b}), 1);
}

TEST_F(Masivas, MarcarConsentimiento) {
    const auto a = cliente({{"consentimiento", "no"}, {"baja_fecha", ANTES}, {"baja_motivo", "m"}});
    const auto b = cliente({{"consentimiento", "no"}, {"consentimiento_origen", "importacion:x.csv"}});
    // The value is checked before anything else, even with bad ids.
    for (const Json& malo : {Json(nullptr), Json(1), Json(true), Json::array(), Json("Si"), Json("sí"), Json(" si")}) {
        EXPECT_EQ(mensaje_de([&] { clientes::marcar_consentimiento(Json::array({"x", nullptr}), malo); }),
                  "Valor de consentimiento no válido.")
            << malo;
    }
    // Both customers already had "no" and still count: the call records the decision again, with a
    // new date and the origin "manual" when none is given, replacing the import origin of b.
    EXPECT_EQ(clientes::marcar_consentimiento(Json{a, b, 9999}, "no"), 2);
    for (const auto id : {a, b}) {
        const Json f = fila_de(id);
        EXPECT_EQ(f["consentimiento"], "no");
        EXPECT_EQ(f["consentimiento_origen"], "manual");
        EXPECT_NE(f["consentimiento_fecha"], nullptr);
        EXPECT_EQ(f["consentimiento_fecha"], f["modificado"]);
    }
    // Consent and unsubscription are independent, so marking one leaves the other untouched.
    EXPECT_EQ(fila_de(a)["baja_fecha"], ANTES);
    EXPECT_EQ(fila_de(a)["baja_motivo"], "m");

    // An id repeated in a later batch is written and counted again.
    std::vector<std::int64_t> v(500, 9999);
    // The list ends up with 502 ids: a, 500 times 9999, and a again. The first batch takes a and
    // 499 unknown ids, the second the last 9999 and a, so a counts twice. Within one batch it
    // would count once.
    v.push_back(a);
    v.insert(v.begin(), a);
    EXPECT_EQ(clientes::marcar_consentimiento(Json(v), "si", "importacion:y"), 2);
    EXPECT_EQ(fila_de(a)["consentimiento_origen"], "importacion:y");
}

TEST_F(Masivas, Etiquetar) {
    const auto a = cliente();
    const auto b = cliente();
    db::ejecutar("INSERT INTO etiquetas(nombre) VALUES('Vip')");
    // Blank text and empty or zero values of other types all count as no name. The id "x" is
    // invalid too, so the name is checked before the ids.
    for (const Json& vacio : {Json(""), Json("  "), Json(nullptr), Json(false), Json(0), Json::array(), Json::object()}) {
        EXPECT_EQ(mensaje_de([&] { clientes::etiquetar(Json{"x"}, vacio); }), "Escribe el nombre de la etiqueta.")
            << vacio;
    }
    // The name is trimmed and compared without regard to case, so "  vip  " finds the existing
    // "Vip" and its spelling is kept. The unknown id gets no link.
    EXPECT_EQ(clientes::etiquetar(Json{a, 9999}, "  vip  "), 1);
    // Customer a already has the tag, so only the new link for b is counted.
    EXPECT_EQ(clientes::etiquetar(Json{a, b}, "VIP"), 1);
    EXPECT_EQ(etiquetas_de(a), std::vector<std::string>{"Vip"});
    EXPECT_EQ(cuenta("SELECT id FROM etiquetas"), 1);
    // Tagging does not count as a modification of the customer.
    EXPECT_EQ(fila_de(a)["modificado"], ANTES);

    // The last argument switches from adding to removing. The result counts links removed, so the
    // repeated b adds nothing, and the second call below finds none left.
    EXPECT_EQ(clientes::etiquetar(Json{a, b, b}, "vIp", true), 2);
    EXPECT_EQ(clientes::etiquetar(Json{a, b}, "Vip", true), 0);
    EXPECT_EQ(etiquetas_de(b), std::vector<std::string>{});

    // Removing by a name that no tag has changes nothing and creates no tag.
    EXPECT_EQ(clientes::etiquetar(Json{a, b}, "Desconocida", true), 0);
    EXPECT_EQ(cuenta("SELECT id FROM etiquetas"), 1);
    // Adding to an empty selection still creates the tag; a bad id creates nothing.
    EXPECT_EQ(clientes::etiquetar(Json::array(), "Nueva"), 0);
    EXPECT_EQ(cuenta("SELECT id FROM etiquetas WHERE nombre='Nueva'"), 1);
    // The valid id before the bad one does not help: neither the tag nor a link for a is left
    // behind.
    EXPECT_THROW(clientes::etiquetar(Json{a, "uno"}, "Otra"), ErrorValor);
    EXPECT_THROW(clientes::etiquetar(Json{a, Json::array()}, "Otra"), ErrorTipo);
    EXPECT_EQ(cuenta("SELECT id FROM etiquetas WHERE nombre='Otra'"), 0);
    EXPECT_EQ(etiquetas_de(a), std::vector<std::string>{});
    // A name with a vertical bar is one tag.
    EXPECT_EQ(clientes::etiquetar(Json{a, b}, "a|b"), 2);
    EXPECT_EQ(clientes::etiquetar(Json{a}, "Vip"), 1);
    // If the bar were treated as a separator, this list would have three names instead of two.
    EXPECT_EQ(clientes::obtener(a)->at("etiquetas"), (Json{"a|b", "Vip"}));
}

// Customers one at a time: the listing with its search, order and page, and
// the saving of a customer with its checks.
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

using apoyo::mensaje_de;
using apoyo::con_escritura_ajena;

using apoyo::ANTES;
using apoyo::cliente;
using apoyo::cuenta;
using apoyo::etiquetas_de;
using apoyo::fila_de;

// Keeps the order of the rows, so callers can check the sorting as well as the selection.
std::vector<std::int64_t> ids_de(const Json& filas) {
    std::vector<std::int64_t> r;
    for (const auto& f : filas) r.push_back(f["id"].get<std::int64_t>());
    return r;
}

// Lists the names in the order the record holds them; the tests below use it to fix the order of
// the columns too.
std::vector<std::string> claves(const Json& registro) {
    std::vector<std::string> r;
    for (const auto& [k, v] : registro.items()) r.push_back(k);
    return r;
}

}  // namespace

// ---------------------------------------------------------------- Listing

using Listado = BaseLimpia;

TEST_F(Listado, LaBusquedaComoFragmentoYParametros) {
    // With neither filter nor search the fragment is still a valid condition, "1=1", so it can
    // follow WHERE as it is. Null, false, 0, blank text and empty lists or records all count as
    // absent.
    EXPECT_EQ(clientes::_where(), (filtros::Where{"1=1", {}}));
    EXPECT_EQ(clientes::_where(Json::object(), "  \t "), (filtros::Where{"1=1", {}}));
    EXPECT_EQ(clientes::_where(nullptr, Json::array()), (filtros::Where{"1=1", {}}));
    EXPECT_EQ(clientes::_where(false, 0), (filtros::Where{"1=1", {}}));

    // The fields are joined with blanks and folded as one text, so a search can run from the end
    // of one field into the next. Their order is therefore part of the behaviour.
    const std::string texto =
        "plano(c.nombre || ' ' || c.apellidos || ' ' || c.poblacion || ' ' || c.notas || ' ' || c.provincia || ' ' || "
        "c.cp) LIKE ? ESCAPE '\\'";
    const std::string telefono = " OR c.movil LIKE ? ESCAPE '\\' OR c.movil_original LIKE ? ESCAPE '\\'";

    // The typed text is trimmed, a no-break space included, then folded and put between two "%".
    EXPECT_EQ(clientes::_where(nullptr, "  María\u00A0"), (filtros::Where{"(" + texto + ")", {Json("%maria%")}}));
    // "%", "_" and the backslash each get a backslash before them, so LIKE takes them literally:
    // 50%_a\b becomes 50\%\_a\\b.
    EXPECT_EQ(clientes::_where(nullptr, "50%_a\\b"), (filtros::Where{"(" + texto + ")", {Json("%50\\%\\_a\\\\b%")}}));

    struct Caso {
        const char* busqueda;
        bool es_telefono;
        const char* digitos;
    };
    // A search looks like a phone when it has at least one digit and otherwise only blanks and the
    // signs + ( ) . and -. A slash or a letter rules it out, and so does the lack of digits.
    // Arabic-Indic digits count and are kept as they are.
    for (const Caso& c : {Caso{"612 34", true, "61234"}, Caso{"+34 (612) 345", true, "34612345"},
                          Caso{"612.345-678", true, "612345678"}, Caso{"\u0666\u0661\u0662", true, "\u0666\u0661\u0662"},
                          Caso{"612-abc", false, ""}, Caso{"612/345", false, ""}, Caso{"( )", false, ""},
                          Caso{"+-.", false, ""}}) {
        const auto [fragmento, params] = clientes::_where(nullptr, c.busqueda);
        if (c.es_telefono) {
            EXPECT_EQ(fragmento, "(" + texto + telefono + ")") << c.busqueda;
            // Three parameters in the order of the placeholders: the folded text, the digits alone
            // for `movil`, and the text as typed for `movil_original`. For "+34 (612) 345" the
            // second is %34612345%.
            ASSERT_EQ(params.size(), 3u) << c.busqueda;
            EXPECT_EQ(params[1], std::string("%") + c.digitos + "%") << c.busqueda;
            EXPECT_EQ(params[2], std::string("%") + c.busqueda + "%") << c.busqueda;
        } else {
            EXPECT_EQ(fragmento, "(" + texto + ")") << c.busqueda;
            EXPECT_EQ(params.size(), 1u) << c.busqueda;
        }
    }

    // With a filter document: the filter's own pair first, then the search.
    const Json filtro = {{"y", {{{"campo", "baja"}, {"op", "es"}, {"valor", true}}}}};
    const auto [ff, fp] = filtros::a_sql(filtro);
    const auto [fragmento, params] = clientes::_where(filtro, "ana");
    // The brackets keep the ORs of either part from escaping the AND that joins them.
    EXPECT_EQ(fragmento, "(" + ff + ") AND (" + texto + ")");
    // Placeholders are filled by position, so the filter's parameters must come before the one of
    // the search.
    db::Args esperados = fp;
    esperados.emplace_back("%ana%");
    EXPECT_EQ(params, esperados);
}

TEST_F(Listado, LaBusquedaPlegadaRecorreLosSeisCamposEnOrden) {
    // The first six customers each match "maría" in a different way: with accent, in capitals
    // without it, inside a longer word, and in town, notes and province.
    const auto a = cliente({{"nombre", "María José"}, {"apellidos", "López"}});
    const auto b = cliente({{"nombre", "MARIA"}});
    const auto c = cliente({{"apellidos", "Sanmaría"}});
    const auto d = cliente({{"poblacion", "Maríalba"}});
    const auto e = cliente({{"notas", "habló con maría"}});
    const auto f = cliente({{"provincia", "Santa María"}});
    cliente({{"nombre", "Pedro"}, {"cp", "28001"}});
    const auto juan = cliente({{"nombre", "Juan"}, {"apellidos", "García"}, {"poblacion", "Toro"}});
    const auto nota = cliente({{"notas", "zeta"}, {"provincia", "Omega"}, {"cp", "27001"}});

    auto buscar = [](const Json& texto) {
        return ids_de(clientes::listar(nullptr, texto, "nombre", false, 0, 1000)["filas"]);
    };
    // That check is about which customers are found, so the listing's order by name is taken out
    // of it.
    auto ordenados = [](std::vector<std::int64_t> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(ordenados(buscar("  María  ")), (std::vector<std::int64_t>{a, b, c, d, e, f}));
    EXPECT_EQ(buscar("juan garcia"), std::vector<std::int64_t>{juan});
    // The search is one fragment, not a set of words: the names joined read "juan garcia", so the
    // reversed words match nothing.
    EXPECT_EQ(buscar("garcia juan"), std::vector<std::int64_t>{});
    EXPECT_EQ(buscar("GARCÍA TORO"), std::vector<std::int64_t>{juan});  // across surnames and town
    EXPECT_EQ(buscar("zeta omega 27001"), std::vector<std::int64_t>{nota});  // notes, then province, then postcode
    EXPECT_EQ(buscar("omega zeta"), std::vector<std::int64_t>{});
    EXPECT_EQ(clientes::listar(nullptr, "maria")["total"], 6);
}

TEST_F(Listado, LosComodinesDeLaBusquedaSonLiterales) {
    const auto pct = cliente({{"notas", "rebaja 50% ya"}});
    const auto guion = cliente({{"notas", "a_b"}});
    const auto barra = cliente({{"notas", "c\\d"}});
    // This row would answer "50%" and "a_b" if the signs still worked as wildcards, so finding it
    // would reveal a missing escape.
    cliente({{"notas", "rebaja 50 ya axb cxd"}});
    EXPECT_EQ(ids_de(clientes::listar(nullptr, "50%")["filas"]), std::vector<std::int64_t>{pct});
    EXPECT_EQ(ids_de(clientes::listar(nullptr, "a_b")["filas"]), std::vector<std::int64_t>{guion});
    // Left unescaped, the backslash would act as the escape sign itself and the pattern would look
    // for "cd".
    EXPECT_EQ(ids_de(clientes::listar(nullptr, "c\\d")["filas"]), std::vector<std::int64_t>{barra});
}

TEST_F(Listado, UnaBusquedaDemasiadoLargaSeRechazaAntesDeConsultar) {
    // Notes as long as the longest admitted search, so that the last check can show that such a
    // search still finds its customer and is not merely let through.
    const auto largo = cliente({{"notas", std::string(49998, 'a')}});
    // Repeats a text of several bytes, which the fill constructor of std::string cannot do.
    const auto veces = [](std::string_view t, std::size_t n) {
        std::string r;
        for (std::size_t i = 0; i < n; ++i) r += t;
        return r;
    };
    // Each pattern is its escaped text between two "%": 50,000 bytes pass.
    const std::pair<std::string, bool> casos[] = {
        {std::string(49998, 'a'), true},
        {std::string(49999, 'a'), false},
        {std::string(24999, '%'), true},
        {std::string(25000, '%'), false},
        {std::string(49998, '1'), true},  // a phone search too
        {std::string(49999, '1'), false},
        // Full-width digits fold to one byte each; the text as typed is the longest pattern.
        {veces("\uff11", 16666), true},
        {veces("\uff11", 16667), false},
    };
    // The limit applies to the finished pattern. 49,998 letters and two "%" make 50,000 bytes;
    // 24,999 percent signs double when escaped, again 50,000. Full-width digits take three bytes
    // each: 16,666 give 49,998 and 2 more, while 16,667 go over.
    for (const auto& [busqueda, admitida] : casos) {
        EXPECT_EQ(mensaje_de([&] { clientes::listar(nullptr, busqueda); }),
                  admitida ? "(sin error)" : "El texto de búsqueda es demasiado largo.")
            << busqueda.size();
    }
    EXPECT_EQ(ids_de(clientes::listar(nullptr, std::string(49998, 'a'))["filas"]), std::vector<std::int64_t>{largo});
}

TEST_F(Listado, UnaBusquedaConFormaDeTelefonoMiraTambienLosMoviles) {
    // The stored number begins with 34, yet "61234" is found inside it, so the prefix need not be
    // typed.
    const auto por_movil = cliente({{"movil", "34612345678"}, {"movil_valido", 1}, {"movil_original", "+34612345678"}});
    const auto por_nota = cliente({{"notas", "llamar al 612 34"}});
    // Has only the original text, so nothing but the pattern as typed can find it: "612.345" does,
    // "612 34" does not.
    const auto por_original = cliente({{"movil_original", "tel 612.345"}});
    cliente({{"movil", "34699999999"}, {"movil_valido", 1}, {"movil_original", "699 99 99 99"}});
    auto buscar = [](const Json& b) { return ids_de(clientes::listar(nullptr, b, "alta")["filas"]); };
    EXPECT_EQ(buscar("612 34"), (std::vector<std::int64_t>{por_movil, por_nota}));
    // The typed text is compared as typed: the point stays.
    EXPECT_EQ(buscar(" 612.345 "), (std::vector<std::int64_t>{por_movil, por_original}));
    // Letters turn off the phone search, so the digits 612 alone do not bring in the customers
    // whose mobile holds them.
    EXPECT_EQ(buscar("612-abc"), std::vector<std::int64_t>{});
}

TEST_F(Listado, UnaBusquedaQueNoEsTextoEsUnFalloInesperado) {
    cliente({{"nombre", "Ana"}});
    // Non-empty values that are not text. The empty ones, such as false or 0, count as no search
    // at all.
    for (const Json& b : {Json(5), Json(true), Json::array({"a"}), Json{{"a", 1}}, Json(1.5)}) {
        // The search must fail with an ErrorOrvela that is neither ErrorValor nor ErrorTipo. Those
        // two are caught first, so that neither can end up in the last handler and pass.
        try {
            clientes::listar(nullptr, b);
            ADD_FAILURE() << b;
        } catch (const ErrorValor&) {
            ADD_FAILURE() << b;
        } catch (const ErrorTipo&) {
            ADD_FAILURE() << b;
        } catch (const ErrorOrvela&) {
        }
    }
}

TEST_F(Listado, CadaOrdenConSusDesempates) {
    // c1 and c3 share town and date, c2 and c4 share name and surnames, and c2 has no mobile: each
    // order below meets a tie or an empty value.
    const auto c1 = cliente({{"nombre", "beta"}, {"apellidos", "b"}, {"poblacion", "Zamora"},
                             {"alta", "2024-01-02 00:00:00"}, {"movil", "34600000002"}});
    const auto c2 = cliente({{"nombre", "Alfa"}, {"apellidos", "z"}, {"poblacion", "avila"},
                             {"alta", "2024-01-01 00:00:00"}});
    const auto c3 = cliente({{"nombre", "alfa"}, {"apellidos", "A"}, {"poblacion", "Zamora"},
                             {"alta", "2024-01-02 00:00:00"}, {"movil", "34600000001"}});
    const auto c4 = cliente({{"nombre", "Alfa"}, {"apellidos", "z"}, {"poblacion", ""},
                             {"alta", "2024-01-03 00:00:00"}, {"movil", "34600000003"}});
    using V = std::vector<std::int64_t>;
    struct Caso {
        Json orden;
        bool desc;
        V esperado;
    };
    // By name, case is ignored and surnames break ties, then the id: "alfa A" goes before the two
    // "Alfa z". "apellidos", 5 and null are not orders of their own and fall back to the name; by
    // surname c1 would come second.
    const std::vector<Caso> casos = {
        {"nombre", false, {c3, c2, c4, c1}},
        {"nombre", true, {c1, c2, c4, c3}},  // ties by id ascending also when descending
        {"poblacion", false, {c4, c2, c3, c1}},
        {"poblacion", true, {c3, c1, c2, c4}},  // ties by name ascending
        {"alta", false, {c2, c1, c3, c4}},
        {"alta", true, {c4, c3, c1, c2}},  // ties by id descending
        {"movil", false, {c2, c3, c1, c4}},  // no mobile first
        {"movil", true, {c4, c1, c3, c2}},
        {"apellidos", false, {c3, c2, c4, c1}},
        {5, false, {c3, c2, c4, c1}},
        {nullptr, true, {c1, c2, c4, c3}},
    };
    for (const auto& c : casos) {
        EXPECT_EQ(ids_de(clientes::listar(nullptr, "", c.orden, c.desc)["filas"]), c.esperado)
            << c.orden << (c.desc ? " desc" : "");
    }
    // A list or a record as the order is a type error, whereas a plain value that names no order
    // falls back to the name.
    EXPECT_THROW(clientes::listar(nullptr, "", Json::array()), ErrorTipo);
    EXPECT_THROW(clientes::listar(nullptr, "", Json{{"k", "nombre"}}), ErrorTipo);
}

TEST_F(Listado, LosLimitesDeLaPagina) {
    // A single transaction covers the 1,100 inserts. Four-digit names make the order by name equal
    // to the order of creation, so the customer at position i has id i.
    db::transaccion([](db::Conexion&) {
        for (int i = 1; i <= 1100; ++i) {
            char nombre[16];
            std::snprintf(nombre, sizeof nombre, "c%04d", i);
            cliente({{"nombre", nombre}});
        }
    });
    // `primero` is the id of the first row and is not looked at when the page is empty.
    struct Caso {
        Json desde;
        Json cuantos;
        std::size_t filas;
        std::int64_t primero;
    };
    // An empty size means 100. Any other is cut to an integer and held between 1 and 1,000: 0.5
    // becomes 0 and then 1, and 5000 becomes 1000. A negative start becomes 0, "20" begins at id
    // 21, and the largest 64-bit start gives an empty page without overflowing.
    const std::vector<Caso> casos = {
        {0, 0, 100, 1},          {0, 5000, 1000, 1},    {0, -3, 1, 1},           {0, 0.5, 1, 1},
        {0, "2", 2, 1},          {0, true, 1, 1},       {0, 2.9, 2, 1},          {0, Json::array(), 100, 1},
        {0, nullptr, 100, 1},    {-10, 3, 3, 1},        {"20", 3, 3, 21},        {" +20 ", 3, 3, 21},
        {-0.5, 3, 3, 1},         {false, "", 100, 1},   {1095, 100, 5, 1096},    {1100, 100, 0, 0},
        {9223372036854775807LL, 10, 0, 0},
    };
    for (const auto& c : casos) {
        const Json r = clientes::listar(nullptr, "", "nombre", false, c.desde, c.cuantos);
        // The total counts the whole selection, also when the page lies beyond its end.
        EXPECT_EQ(r["total"], 1100) << c.desde << " " << c.cuantos;
        // ASSERT, because the next check reads the first row and must not run if there is none.
        ASSERT_EQ(r["filas"].size(), c.filas) << c.desde << " " << c.cuantos;
        if (c.filas > 0) {
            EXPECT_EQ(r["filas"][0]["id"], c.primero) << c.desde << " " << c.cuantos;
        }
    }
    // Text that is not an integer, and numbers that do not fit in 64 signed bits, are value errors
    // for the start and for the size alike.
    for (const Json& malo : {Json("veinte"), Json("20.5"), Json("99999999999999999999"), Json(1e30),
                             Json(18446744073709551615ULL)}) {
        EXPECT_THROW(clientes::listar(nullptr, "", "nombre", false, malo), ErrorValor) << malo;
        EXPECT_THROW(clientes::listar(nullptr, "", "nombre", false, 0, malo), ErrorValor) << malo;
    }
    // A list or record with something in it is a type error; an empty list as the size was taken
    // above as "not given".
    for (const Json& malo : {Json::array({1}), Json{{"a", 1}}}) {
        EXPECT_THROW(clientes::listar(nullptr, "", "nombre", false, malo), ErrorTipo) << malo;
        EXPECT_THROW(clientes::listar(nullptr, "", "nombre", false, 0, malo), ErrorTipo) << malo;
    }
}

TEST_F(Listado, LaFilaDelListadoYElClienteEntero) {
    const auto id = cliente({{"nombre", "Ana"}, {"apellidos", "Pérez"}, {"movil", "34612345678"},
                             {"movil_valido", 1}, {"movil_original", "612345678"}, {"notas", "secreta"},
                             {"extra", "{\"color\": \"rojo\", \"año\": \"ñ\"}"}, {"fecha_nacimiento", "1990-05-01"}});
    const auto sin_nada = cliente({{"nombre", "Zoe"}, {"extra", ""}});
    // Its extra fields cannot be read as JSON; the customer must still be listed and opened.
    const auto roto = cliente({{"nombre", "Zoe2"}, {"extra", "{no es json"}});
    // Created out of order, and one name holds a "|", so tags joined and split by that sign would
    // come apart.
    for (const char* n : {"beta", "Alfa", "alfa2", "a|b"}) {
        const auto eid = db::ejecutar("INSERT INTO etiquetas(nombre) VALUES(?)", {Json(n)});
        db::ejecutar("INSERT INTO cliente_etiquetas VALUES(?, ?)", {Json(id), Json(eid)});
    }
    db::ejecutar("INSERT INTO grupos(nombre, tipo, creado, modificado) VALUES('zona', 'fijo', 'x', 'x')");
    db::ejecutar("INSERT INTO grupos(nombre, tipo, creado, modificado) VALUES('Amigos', 'fijo', 'x', 'x')");
    db::ejecutar("INSERT INTO grupos(nombre, tipo, creado, modificado) VALUES('Sin miembros', 'fijo', 'x', 'x')");
    // Groups take ids in order of creation: zona is 1 and Amigos is 2. The group without members
    // must not show up in the customer.
    db::ejecutar("INSERT INTO grupo_clientes VALUES(1, ?), (2, ?)", {Json(id), Json(id)});

    const Json r = clientes::listar();
    ASSERT_EQ(r["filas"].size(), 3u);
    const Json& f = r["filas"][0];
    // The listing leaves out notes, birth date, extra fields and groups; those come only with the
    // whole customer.
    EXPECT_EQ(claves(f), (std::vector<std::string>{"id", "nombre", "apellidos", "movil", "movil_original",
                                                    "movil_valido", "poblacion", "provincia", "cp", "consentimiento",
                                                    "baja_fecha", "alta", "etiquetas"}));
    // Sorted by lower-case form: "a|b" follows "alfa2" because "|" comes after "l" in byte order.
    EXPECT_EQ(f["etiquetas"], (Json{"Alfa", "alfa2", "a|b", "beta"}));
    EXPECT_EQ(f["movil_valido"], 1);
    EXPECT_TRUE(f["baja_fecha"].is_null());
    EXPECT_EQ(r["filas"][1]["etiquetas"], Json::array());

    const Json o = *clientes::obtener(id);
    EXPECT_EQ(claves(o), (std::vector<std::string>{
                             "id", "nombre", "apellidos", "movil", "movil_original", "movil_valido", "poblacion",
                             "provincia", "cp", "fecha_nacimiento", "notas", "extra", "consentimiento",
                             "consentimiento_fecha", "consentimiento_origen", "baja_fecha", "baja_motivo", "alta",
                             "modificado", "etiquetas", "grupos"}));
    // Compared as written text, because that also checks the order of the members and that "ñ" is
    // not escaped.
    EXPECT_EQ(valores::escribir(o["extra"]), "{\"color\": \"rojo\", \"año\": \"ñ\"}");
    EXPECT_EQ(o["etiquetas"], (Json{"Alfa", "alfa2", "a|b", "beta"}));
    // Groups come by name, not by id: Amigos, with id 2, goes first.
    EXPECT_EQ(o["grupos"], (Json{{{"id", 2}, {"nombre", "Amigos"}}, {{"id", 1}, {"nombre", "zona"}}}));
    EXPECT_EQ(clientes::obtener(std::to_string(id))->at("id"), id);

    // Extra fields that are empty or unreadable come out as an empty record, so callers always get
    // an object; a customer in no group gets an empty list.
    EXPECT_EQ(clientes::obtener(sin_nada)->at("extra"), Json::object());
    EXPECT_EQ(clientes::obtener(roto)->at("extra"), Json::object());
    EXPECT_EQ(clientes::obtener(roto)->at("grupos"), Json::array());
    EXPECT_FALSE(clientes::obtener(9999).has_value());
}

TEST_F(Listado, LasEtiquetasSeOrdenanPorSuFormaEnMinusculas) {
    // The row brings its tags as the text of a JSON list, and `_publico` turns it into a sorted
    // one. "Ñ" sorts after the plain letters because its accent is not folded.
    const Json f = {{"id", 1}, {"etiquetas", "[\"beta\", \"Ñu\", \"ñandú\", \"B\", \"b\", \"Alfa\"]"}};
    // Stable: B and b keep their order.
    EXPECT_EQ(clientes::_publico(f)["etiquetas"], (Json{"Alfa", "B", "b", "beta", "ñandú", "Ñu"}));
    EXPECT_EQ(clientes::_publico({{"etiquetas", nullptr}})["etiquetas"], Json::array());
    EXPECT_EQ(clientes::_publico({{"etiquetas", ""}})["etiquetas"], Json::array());
    // `_publico` serves listing rows as well, so it must not add an `extra` that the row does not
    // have.
    EXPECT_FALSE(clientes::_publico({{"id", 1}, {"etiquetas", nullptr}}).contains("extra"));
}

// The reply's text is written straight from the rows; it must be, byte for
// byte, the text of the record that `listar` builds, whatever the values.
TEST_F(Listado, ElTextoDeLaPaginaEsElDeSuRegistro) {
    // Control characters, quotes and backslashes need escapes, 0x7F does not, and the byte F3 in
    // the town is not valid UTF-8 and has to be repaired on the way out.
    const auto raro = cliente({{"nombre", "comilla \" barra \\ salto \n tab \t control \x01\x1f borrar \x7f"},
                               {"apellidos", "Muñoz 😀 Ærø"},
                               {"poblacion", std::string("Le\xF3n")},
                               {"movil_original", "612 34 56 78"},
                               {"baja_fecha", ANTES}});
    cliente({{"nombre", "Ana"}, {"movil", "34612345678"}, {"movil_valido", 1}, {"consentimiento", "si"}});
    const auto sin_nada = cliente({{"nombre", ""}});
    cliente({{"nombre", "Zoe"}, {"cp", "08001"}, {"alta", "2024-01-02 03:04:05"}});
    // Values of every kind in the listed columns: a blob, reals (a whole
    // one, and one JSON cannot hold), a large integer.
    db::ejecutar("UPDATE clientes SET provincia=X'00FF41', movil_valido=2.5 WHERE id=?", {Json(raro)});
    // 9e999 is beyond the range of a double and is stored as infinity, a value that JSON has no
    // number for.
    db::ejecutar("UPDATE clientes SET movil_valido=9e999, cp=X'' WHERE id=?", {Json(sin_nada)});
    db::ejecutar("UPDATE clientes SET movil_valido=9223372036854775807 WHERE nombre='Zoe'");
    // Tags that the database writes without escapes and with them, ties of
    // the lower-case order, a name that is not UTF-8.
    const char* nombres[] = {"beta", "Él", "él", "Alfa", "a|b", "ñandú", "Ñu", "com\"illa", "barra\\", "ctl\x02",
                             "Le\xF3n"};
    for (const char* n : nombres) {
        const auto eid = db::ejecutar("INSERT INTO etiquetas(nombre) VALUES(?)", {Json(std::string(n))});
        db::ejecutar("INSERT INTO cliente_etiquetas VALUES(?, ?)", {Json(raro), Json(eid)});
    }
    // Ids 1 to 4 are beta, Él, él and Alfa, in the order they were created above.
    for (const int eid : {1, 2, 3, 4}) db::ejecutar("INSERT INTO cliente_etiquetas VALUES(?, ?)", {Json(sin_nada), Json(eid)});

    // An empty "y" list sets no condition: every customer passes, as the total of 4 further down
    // confirms.
    const Json todos = {{"y", Json::array()}};
    const Json activos = {{"y", {{{"campo", "baja"}, {"op", "es"}, {"valor", false}}}}};
    struct Caso {
        Json filtro, busqueda, orden;
        bool desc;
        Json desde, cuantos;
    };
    // Covers no filter and two filters, text and phone searches, several orders, a middle page, a
    // page past the end and a search without results.
    const Caso casos[] = {
        {nullptr, "", "nombre", false, 0, 100},    {todos, "", "alta", true, 0, 100},
        {activos, "", "movil", false, 0, 100},     {nullptr, "muñoz", "nombre", false, 0, 100},
        {nullptr, "612 34", "poblacion", true, 0, 100}, {nullptr, "", "nombre", false, 1, 2},
        {nullptr, "", "nombre", false, 10, 5},    {todos, "nadie", "nombre", false, 0, 100},
    };
    for (const Caso& c : casos) {
        const std::string texto = clientes::listar_json(c.filtro, c.busqueda, c.orden, c.desc, c.desde, c.cuantos);
        // Both texts come from the same arguments, so any difference in values, order of members
        // or escapes fails here.
        EXPECT_EQ(texto, valores::escribir(clientes::listar(c.filtro, c.busqueda, c.orden, c.desc, c.desde, c.cuantos)))
            << valores::escribir(c.filtro) << " " << valores::escribir(c.busqueda);
    }
    const Json pagina = valores::leer(clientes::listar_json());
    EXPECT_EQ(pagina["total"], 4);
    ASSERT_EQ(pagina["filas"].size(), 4u);
    // The customer with the empty name sorts first. "Él" and "él" tie in lower case and keep the
    // order in which they were linked.
    EXPECT_EQ(pagina["filas"][0]["etiquetas"], (Json{"Alfa", "beta", "Él", "él"}));
    EXPECT_EQ(valores::leer(clientes::listar_json(todos))["total"], 4);
    // Wrong arguments must throw as in `listar`, rather than come back as an odd reply.
    EXPECT_THROW(clientes::listar_json(nullptr, "", "nombre", false, "veinte"), ErrorValor);
    EXPECT_THROW(clientes::listar_json(nullptr, "", Json::array({1})), ErrorTipo);
}

TEST_F(Listado, IdsDeUnaSeleccionConFiltroYBusqueda) {
    const auto a = cliente({{"nombre", "Ana"}, {"baja_fecha", ANTES}});
    cliente({{"nombre", "Ana"}});
    const auto c = cliente({{"nombre", "Anabel"}, {"baja_fecha", ANTES}});
    cliente({{"nombre", "Luis"}, {"baja_fecha", ANTES}});
    const Json filtro = {{"y", {{{"campo", "baja"}, {"op", "es"}, {"valor", true}}}}};
    // Filter and search must both hold: the active Ana and the unsubscribed Luis each fail one of
    // them. "Anabel" matches as a fragment.
    EXPECT_EQ(clientes::ids(filtro, "ana"), (Json{a, c}));
    EXPECT_EQ(clientes::ids().size(), 4u);
    EXPECT_EQ(clientes::ids(nullptr, "nadie"), Json::array());
    EXPECT_EQ(clientes::listar(filtro, "ana")["total"], 2);
    // A field that does not exist is refused as a value error by both functions.
    const Json malo = {{"y", {{{"campo", "nada"}, {"op", "es"}, {"valor", 1}}}}};
    EXPECT_THROW(clientes::ids(malo), ErrorValor);
    EXPECT_THROW(clientes::listar(malo), ErrorValor);
}

// ---------------------------------------------------------------- Saving

using Guardar = BaseLimpia;

TEST_F(Guardar, UnaCreacionConSoloElNombre) {
    // The dates sent along are ignored: `alta` is set by the saving itself, and the unsubscription
    // date stays null.
    const Json id = clientes::guardar({{"nombre", "  Ana  "}, {"alta", "1999-01-01 00:00:00"}, {"baja_fecha", "x"}});
    const Json f = fila_de(id.get<std::int64_t>());
    EXPECT_EQ(f["nombre"], "Ana");
    EXPECT_EQ(f["alta"], f["modificado"]);
    EXPECT_EQ(f["alta"].get<std::string>().size(), 19u);
    // Consent that was not sent takes the default without date or origin; sending that same value
    // does stamp it, as a later test shows.
    EXPECT_EQ(f["consentimiento"], "desconocido");
    EXPECT_TRUE(f["consentimiento_fecha"].is_null());
    EXPECT_EQ(f["consentimiento_origen"], "");
    EXPECT_EQ(f["extra"], "{}");
    EXPECT_TRUE(f["movil"].is_null());
    EXPECT_EQ(f["movil_valido"], 0);
    EXPECT_EQ(f["movil_original"], "");
    EXPECT_TRUE(f["baja_fecha"].is_null());
    EXPECT_TRUE(f["fecha_nacimiento"].is_null());
    EXPECT_EQ(etiquetas_de(id.get<std::int64_t>()), std::vector<std::string>{});

    // Empty ids create; the id of a customer that is gone is refused.
    for (const Json& vacio : {Json(0), Json(nullptr), Json(false), Json(""), Json::array()}) {
        const Json nuevo = clientes::guardar({{"id", vacio}, {"nombre", "Otro"}});
        EXPECT_NE(nuevo, id);
    }
    EXPECT_EQ(cuenta("SELECT id FROM clientes"), 6);
    // An id that is given but not found must not turn into a creation; the count after it confirms
    // that.
    EXPECT_EQ(mensaje_de([] { clientes::guardar({{"id", 9999}, {"nombre", "X"}}); }), "Ese cliente ya no existe.");
    EXPECT_EQ(cuenta("SELECT id FROM clientes"), 6);

    // An update returns the id as given and moves only what it carries.
    db::ejecutar("UPDATE clientes SET modificado=?, apellidos='Ruiz' WHERE id=?", {Json(ANTES), id});
    // The id goes in as text and must come back as text, not as the number it stands for.
    EXPECT_EQ(clientes::guardar({{"id", std::to_string(id.get<std::int64_t>())}}), std::to_string(id.get<std::int64_t>()));
    const Json g = fila_de(id.get<std::int64_t>());
    EXPECT_EQ(g["apellidos"], "Ruiz");
    EXPECT_NE(g["modificado"], ANTES);
}

TEST_F(Guardar, LosCamposDeTexto) {
    // A zero counts as empty and other values take their text form. The full-width blank and the
    // line break are trimmed. The mobile is there because a creation with an empty name needs one.
    const Json id = clientes::guardar({{"nombre", 0},          {"apellidos", 42},     {"poblacion", "\u3000Mérida\n"},
                                       {"provincia", true},   {"cp", -7},            {"notas", 1.5},
                                       {"movil", "612345678"}});
    const Json f = fila_de(id.get<std::int64_t>());
    EXPECT_EQ(f["nombre"], "");
    EXPECT_EQ(f["apellidos"], "42");
    EXPECT_EQ(f["poblacion"], "Mérida");
    EXPECT_EQ(f["provincia"], "True");
    EXPECT_EQ(f["cp"], "-7");
    EXPECT_EQ(f["notas"], "1.5");
    // An update may empty both the name and the mobile.
    clientes::guardar({{"id", id}, {"nombre", nullptr}, {"movil", ""}, {"notas", "a|b"}});
    const Json g = fila_de(id.get<std::int64_t>());
    EXPECT_EQ(g["nombre"], "");
    EXPECT_TRUE(g["movil"].is_null());
    EXPECT_EQ(g["movil_valido"], 0);
    EXPECT_EQ(g["movil_original"], "");
    EXPECT_EQ(g["notas"], "a|b");
    EXPECT_EQ(g["apellidos"], "42");
}

TEST_F(Guardar, ElOrdenDeLasComprobacionesYSusMensajes) {
    cliente({{"nombre", "Ana"}, {"apellidos", "Pérez"}, {"movil", "34612345678"}, {"movil_valido", 1}});
    struct Caso {
        Json datos;
        const char* mensaje;
    };
    // Most entries break two rules at once, and the message tells which is checked first:
    // existence, birth date, repeated mobile, consent, and last a name or mobile. "abc" has no
    // digits and counts as no mobile.
    const std::vector<Caso> casos = {
        {{{"id", 77}, {"fecha_nacimiento", "x"}}, "Ese cliente ya no existe."},
        {{{"nombre", "B"}, {"fecha_nacimiento", "1/5/1990"}, {"consentimiento", "sí"}},
         "La fecha de nacimiento no es válida."},
        {{{"nombre", "B"}, {"movil", "612 345 678"}, {"consentimiento", "sí"}},
         "Ya existe un cliente con el móvil 612345678: Ana Pérez."},
        {{{"nombre", " "}, {"consentimiento", "SI"}}, "Valor de consentimiento no válido."},
        {{{"nombre", "  "}, {"movil", "abc"}}, "Escribe al menos el nombre o el móvil."},
        {{{"apellidos", "Solo"}}, "Escribe al menos el nombre o el móvil."},
    };
    for (const auto& c : casos) EXPECT_EQ(mensaje_de([&] { clientes::guardar(c.datos); }), c.mensaje) << c.datos;
    EXPECT_EQ(cuenta("SELECT id FROM clientes"), 1);

    // A number that is not a valid mobile is enough to create a customer. It is stored as digits,
    // marked as not valid, with the text as typed beside it.
    const Json id = clientes::guardar({{"nombre", " "}, {"movil", 123}});
    const Json f = fila_de(id.get<std::int64_t>());
    EXPECT_EQ(f["movil"], "123");
    EXPECT_EQ(f["movil_valido"], 0);
    EXPECT_EQ(f["movil_original"], "123");
}

TEST_F(Guardar, LaFechaDeNacimiento) {
    const Json id = clientes::guardar({{"nombre", "Ana"}, {"fecha_nacimiento", " 1990-05-01 "}});
    const auto n = id.get<std::int64_t>();
    EXPECT_EQ(fila_de(n)["fecha_nacimiento"], "1990-05-01");
    // Only the form of the date is checked, four digits, two and two with hyphens, so a 30
    // February is accepted and kept.
    clientes::guardar({{"id", id}, {"fecha_nacimiento", "2023-02-30"}});
    EXPECT_EQ(fila_de(n)["fecha_nacimiento"], "2023-02-30");
    // A save without the field leaves the stored date alone; the empty values further down clear
    // it.
    clientes::guardar({{"id", id}});
    EXPECT_EQ(fila_de(n)["fecha_nacimiento"], "2023-02-30");
    for (const Json& malo : {Json("1/5/1990"), Json("1990-5-1"), Json("19900501"), Json("1990-05-01x"),
                             Json("\u0661\u0669\u0669\u0660-\u0660\u0665-\u0660\u0661"),  // Arabic-Indic digits
                             Json("\uFF11\uFF19\uFF19\uFF10-\uFF10\uFF15-\uFF10\uFF11"),  // full-width digits
                             Json("1990/05/01"), Json(19900501)}) {
        EXPECT_EQ(mensaje_de([&] { clientes::guardar({{"id", id}, {"fecha_nacimiento", malo}}); }),
                  "La fecha de nacimiento no es válida.")
            << malo;
    }
    EXPECT_EQ(fila_de(n)["fecha_nacimiento"], "2023-02-30");
    for (const Json& vacia : {Json(""), Json(nullptr), Json(" ")}) {
        // Sets a date again before each empty value; otherwise the second and third rounds would
        // find it null already.
        db::ejecutar("UPDATE clientes SET fecha_nacimiento='2000-01-01'");
        clientes::guardar({{"id", id}, {"fecha_nacimiento", vacia}});
        EXPECT_TRUE(fila_de(n)["fecha_nacimiento"].is_null()) << vacia;
    }
}

TEST_F(Guardar, ElMovilRepetido) {
    // The holder is unsubscribed, and its mobile still blocks the number for others.
    const auto ana = cliente({{"nombre", "Ana"}, {"apellidos", "Pérez"}, {"movil", "34612345678"},
                              {"movil_valido", 1}, {"baja_fecha", ANTES}});
    const auto nadie = cliente({{"movil", "34712345678"}, {"movil_valido", 1}});
    cliente({{"nombre", "Fijo"}, {"movil", "912345678"}});
    // An unsubscribed holder counts; a holder without names leaves the colon and blank.
    EXPECT_EQ(mensaje_de([] { clientes::guardar({{"nombre", "B"}, {"movil", "+34 612 345 678"}}); }),
              "Ya existe un cliente con el móvil 612345678: Ana Pérez.");
    // "0034" is recognised as the prefix, and the message shows the number without it. This also
    // shows that the check applies to updates, not just to creations.
    EXPECT_EQ(mensaje_de([&] { clientes::guardar({{"id", ana}, {"movil", "0034712345678"}}); }),
              "Ya existe un cliente con el móvil 712345678: .");
    // Saving a customer with its own mobile passes; invalid digits may repeat.
    EXPECT_EQ(clientes::guardar({{"id", ana}, {"movil", "612345678"}}), ana);
    // A mobile may come as a number, with its prefix, and is still recognised as the customer's
    // own.
    EXPECT_EQ(clientes::guardar({{"id", nadie}, {"movil", 34712345678LL}}), nadie);
    // Another customer already has these digits, but they are not a valid mobile, so the
    // repetition is allowed.
    const Json otro = clientes::guardar({{"nombre", "C"}, {"movil", "912 345 678"}});
    EXPECT_EQ(fila_de(otro.get<std::int64_t>())["movil"], "912345678");
}

TEST_F(Guardar, ElConsentimientoSoloSeSellaCuandoCambia) {
    // The value must match exactly: accents, capitals and a leading blank are refused, and null is
    // not taken as "not sent".
    for (const Json& malo : {Json("sí"), Json("SI"), Json(nullptr), Json(true), Json(" si"), Json::array({"si"})}) {
        EXPECT_EQ(mensaje_de([&] { clientes::guardar({{"nombre", "A"}, {"consentimiento", malo}}); }),
                  "Valor de consentimiento no válido.")
            << malo;
    }
    // On a creation there is no earlier value, so even the default, when sent, counts as a change
    // and gets date and origin.
    const Json id = clientes::guardar({{"nombre", "A"}, {"consentimiento", "desconocido"}});
    const auto n = id.get<std::int64_t>();
    Json f = fila_de(n);
    EXPECT_EQ(f["consentimiento"], "desconocido");
    EXPECT_EQ(f["consentimiento_fecha"], f["alta"]);
    EXPECT_EQ(f["consentimiento_origen"], "manual");

    // Leaves the consent as an import would have, with an old date and its own origin, so any new
    // stamp would show.
    db::ejecutar("UPDATE clientes SET consentimiento='si', consentimiento_fecha=?, consentimiento_origen='importacion:a.csv'",
                 {Json(ANTES)});
    // Sending the value already stored must not replace the date and origin that say where the
    // consent came from.
    clientes::guardar({{"id", id}, {"consentimiento", "si"}});
    f = fila_de(n);
    EXPECT_EQ(f["consentimiento_fecha"], ANTES);
    EXPECT_EQ(f["consentimiento_origen"], "importacion:a.csv");

    clientes::guardar({{"id", id}, {"consentimiento", "no"}});
    f = fila_de(n);
    EXPECT_EQ(f["consentimiento"], "no");
    EXPECT_EQ(f["consentimiento_fecha"], f["modificado"]);
    EXPECT_EQ(f["consentimiento_origen"], "manual");
}

TEST_F(Guardar, LosCamposLibresSeLimpianYSeSustituyenEnteros) {
    Json extra = Json::object();
    // Names and values are both trimmed. A field whose name or value ends up empty is dropped, as
    // the next two are.
    extra["  color "] = "  rojo ";
    extra["talla"] = "   ";
    extra[""] = "x";
    extra["año"] = "ñ";
    extra["color"] = "azul";  // the same name after trimming: the later value, the first place
    // Zero and false are kept as "0" and "False" here, unlike in the name, where a zero becomes an
    // empty text.
    extra["cero"] = 0;
    extra["falso"] = false;
    const Json id = clientes::guardar({{"nombre", "A"}, {"extra", extra}});
    const auto n = id.get<std::int64_t>();
    EXPECT_EQ(fila_de(n)["extra"], "{\"color\": \"azul\", \"año\": \"ñ\", \"cero\": \"0\", \"falso\": \"False\"}");

    // Many fields, with names that meet again after trimming: each keeps the
    // place of its first appearance and takes its last value, when saved and
    // when read back.
    Json muchos = Json::object();
    Json esperado = Json::object();
    for (int i = 0; i < 300; ++i) {
        const std::string nombre = "campo " + std::to_string(i % 120);
        muchos[(i % 2 == 0 ? " " : "") + nombre] = "v" + std::to_string(i);
        // Setting a name again keeps its place and replaces its value: "campo 0" is set for i = 0,
        // 120 and 240, so it stays first and ends as "v240".
        esperado[nombre] = "v" + std::to_string(i);
    }
    clientes::guardar({{"id", id}, {"extra", muchos}});
    EXPECT_EQ(fila_de(n)["extra"], valores::escribir(esperado));
    EXPECT_EQ(valores::escribir(clientes::obtener(id)->at("extra")), valores::escribir(esperado));

    // The record sent replaces the stored one whole; its fields are not merged, so the earlier
    // ones disappear.
    clientes::guardar({{"id", id}, {"extra", {{"nuevo", "1"}}}});
    EXPECT_EQ(fila_de(n)["extra"], "{\"nuevo\": \"1\"}");
    clientes::guardar({{"id", id}, {"nombre", "B"}});
    EXPECT_EQ(fila_de(n)["extra"], "{\"nuevo\": \"1\"}");
    for (const Json& vacio : {Json(nullptr), Json::array(), Json("")}) {
        // Restores a field before each round, so that each empty value has something to clear.
        db::ejecutar("UPDATE clientes SET extra='{\"k\": \"v\"}'");
        clientes::guardar({{"id", id}, {"extra", vacio}});
        EXPECT_EQ(fila_de(n)["extra"], "{}") << vacio;
    }
    // Anything else fails before anything is written, as an unexpected failure.
    for (const Json& malo : {Json("texto"), Json::array({"a"}), Json(3)}) {
        try {
            clientes::guardar({{"id", id}, {"nombre", "C"}, {"extra", malo}});
            ADD_FAILURE() << malo;
        } catch (const ErrorValor&) {
            ADD_FAILURE() << malo;
        } catch (const ErrorOrvela&) {
        }
        // The name sent along with the wrong value must not have been saved: the update is all or
        // nothing.
        EXPECT_EQ(fila_de(n)["nombre"], "B");
    }
}

TEST_F(Guardar, LasEtiquetasSeCreanSinDistinguirMayusculas) {
    // "VIP" appears three times in different forms; they become one tag, with the spelling of the
    // first after trimming. The empty text is dropped.
    const Json id = clientes::guardar({{"nombre", "A"}, {"etiquetas", {" VIP ", "vip", "", "Nuevo", "VIP", "a|b"}}});
    const auto n = id.get<std::int64_t>();
    EXPECT_EQ(etiquetas_de(n), (std::vector<std::string>{"Nuevo", "VIP", "a|b"}));
    EXPECT_EQ(cuenta("SELECT id FROM etiquetas"), 3);
    EXPECT_EQ(clientes::obtener(id)->at("etiquetas"), (Json{"a|b", "Nuevo", "VIP"}));

    db::ejecutar("DELETE FROM etiquetas");
    db::ejecutar("INSERT INTO etiquetas(nombre) VALUES('Vip')");
    // "VIP" and "vip" take the existing "Vip" and leave its spelling alone. Case is ignored only
    // for plain letters, so "Ñandú" and "ñandú" are two tags.
    const Json otro = clientes::guardar({{"nombre", "B"}, {"etiquetas", {"VIP", "vip", "Ñandú", "ñandú"}}});
    EXPECT_EQ(etiquetas_de(otro.get<std::int64_t>()), (std::vector<std::string>{"Vip", "Ñandú", "ñandú"}));
    EXPECT_EQ(cuenta("SELECT id FROM etiquetas WHERE nombre='Vip'"), 1);

    // Absent keeps the links, empty removes them and keeps the tags.
    clientes::guardar({{"id", otro}, {"nombre", "C"}});
    EXPECT_EQ(etiquetas_de(otro.get<std::int64_t>()).size(), 3u);
    for (const Json& vacio : {Json(nullptr), Json::array()}) {
        // Links a tag first, so that the empty value after it has a link to remove.
        clientes::guardar({{"id", otro}, {"etiquetas", {"x"}}});
        clientes::guardar({{"id", otro}, {"etiquetas", vacio}});
        EXPECT_EQ(etiquetas_de(otro.get<std::int64_t>()), std::vector<std::string>{}) << vacio;
    }
    // Vip, Ñandú, ñandú and x: removing links does not delete the tags.
    EXPECT_EQ(cuenta("SELECT id FROM etiquetas"), 4);

    // A text, a number or an object is a mistyped member: nothing is written.
    clientes::guardar({{"id", otro}, {"etiquetas", {"Vip"}}});
    for (const Json& malo : {Json("VIP,Nuevo"), Json(5), Json(true), Json{{"Vip", 1}}}) {
        EXPECT_THROW(clientes::guardar({{"id", otro}, {"nombre", "D"}, {"etiquetas", malo}}), ErrorTipo) << malo;
        // The same on a creation: the counts at the end show that neither a customer nor a tag was
        // left behind.
        EXPECT_THROW(clientes::guardar({{"nombre", "Nuevo cliente"}, {"etiquetas", malo}}), ErrorTipo) << malo;
    }
    EXPECT_EQ(fila_de(otro.get<std::int64_t>())["nombre"], "C");
    EXPECT_EQ(etiquetas_de(otro.get<std::int64_t>()), std::vector<std::string>{"Vip"});
    EXPECT_EQ(cuenta("SELECT id FROM clientes"), 2);
    EXPECT_EQ(cuenta("SELECT id FROM etiquetas"), 4);
}

TEST_F(Guardar, LaListaDeExclusionAlGuardar) {
    db::ejecutar("INSERT INTO exclusiones VALUES('34612345678', ?, 'antigua')", {Json(ANTES)});

    // A new customer with a listed mobile is stored unsubscribed.
    const Json nuevo = clientes::guardar({{"nombre", "A"}, {"movil", "612345678"}});
    Json f = fila_de(nuevo.get<std::int64_t>());
    // The unsubscription takes the same timestamp as the creation, not one read separately.
    EXPECT_EQ(f["baja_fecha"], f["alta"]);
    EXPECT_EQ(f["baja_motivo"], clientes::MOTIVO_EXCLUSION);
    EXPECT_EQ(clientes::MOTIVO_EXCLUSION, "En la lista de exclusión");

    // An unsubscribed customer moving to another valid mobile lists it with its reason.
    const auto baja = cliente({{"nombre", "B"}, {"movil", "34611111111"}, {"movil_valido", 1},
                               {"baja_fecha", ANTES}, {"baja_motivo", "pidió la baja"}});
    clientes::guardar({{"id", baja}, {"movil", "622222222"}});
    auto entrada = db::fila("SELECT * FROM exclusiones WHERE movil='34622222222'");
    ASSERT_TRUE(entrada.has_value());
    EXPECT_EQ((*entrada)["motivo"], "pidió la baja");
    EXPECT_EQ((*entrada)["fecha"], fila_de(baja)["modificado"]);
    EXPECT_EQ(fila_de(baja)["baja_fecha"], ANTES);
    EXPECT_EQ(fila_de(baja)["baja_motivo"], "pidió la baja");
    // Only the mobile being taken is listed; the one left behind gets no entry.
    EXPECT_FALSE(db::fila("SELECT 1 FROM exclusiones WHERE movil='34611111111'").has_value());

    // With an empty reason the entry says "Baja"; a listed number keeps its entry.
    const auto baja2 = cliente({{"movil", "34633333333"}, {"movil_valido", 1}, {"baja_fecha", ANTES}});
    clientes::guardar({{"id", baja2}, {"movil", "644444444"}});
    EXPECT_EQ((*db::fila("SELECT motivo FROM exclusiones WHERE movil='34644444444'"))["motivo"], "Baja");
    // The first customer holds this number, and the save below would be refused as a repeated
    // mobile if it were still there.
    db::ejecutar("DELETE FROM clientes WHERE id=?", {Json(nuevo)});
    clientes::guardar({{"id", baja2}, {"movil", "612345678"}});
    entrada = db::fila("SELECT * FROM exclusiones WHERE movil='34612345678'");
    // The existing entry wins: neither its reason nor its date is replaced by those of the
    // customer who takes the number.
    EXPECT_EQ((*entrada)["motivo"], "antigua");
    EXPECT_EQ((*entrada)["fecha"], ANTES);
    EXPECT_EQ(fila_de(baja2)["baja_motivo"], "");  // already unsubscribed: date and reason stay
    EXPECT_EQ(fila_de(baja2)["baja_fecha"], ANTES);

    // Invalid digits or a cleared mobile add nothing.
    const auto n_antes = cuenta("SELECT movil FROM exclusiones");
    clientes::guardar({{"id", baja}, {"movil", "912345678"}});
    clientes::guardar({{"id", baja}, {"movil", nullptr}});
    EXPECT_EQ(cuenta("SELECT movil FROM exclusiones"), n_antes);

    // An active customer moving to a listed number is unsubscribed; so is one
    // whose stored mobile is listed, on any save without a mobile.
    const auto activo = cliente({{"nombre", "C"}, {"movil", "34655555555"}, {"movil_valido", 1}});
    // This number was listed above, when the unsubscribed customer moved to it. That customer has
    // since left it, so it is free to take.
    clientes::guardar({{"id", activo}, {"movil", "622 22 22 22"}});
    f = fila_de(activo);
    EXPECT_EQ(f["baja_fecha"], f["modificado"]);
    EXPECT_EQ(f["baja_motivo"], "En la lista de exclusión");
    const auto listado = cliente({{"nombre", "D"}, {"movil", "34644444444"}, {"movil_valido", 1}});
    // A save with nothing but the id still looks up the stored mobile in the list.
    clientes::guardar({{"id", listado}});
    EXPECT_EQ(fila_de(listado)["baja_motivo"], "En la lista de exclusión");
    // Clearing or invalidating the mobile leaves an active customer active.
    const auto otro = cliente({{"nombre", "E"}, {"movil", "34666666666"}, {"movil_valido", 1}});
    // Lists the digits themselves, to show that a number that is not a valid mobile does not
    // unsubscribe its customer even when it is in the list.
    db::ejecutar("INSERT INTO exclusiones VALUES('912345678', ?, '')", {Json(ANTES)});
    clientes::guardar({{"id", otro}, {"movil", "912345678"}});
    EXPECT_TRUE(fila_de(otro)["baja_fecha"].is_null());
    // No save removes an entry.
    EXPECT_TRUE(db::fila("SELECT 1 FROM exclusiones WHERE movil='34612345678'").has_value());
}

TEST_F(Guardar, UnClienteBorradoMientrasTantoNoSeEscribe) {
    const auto id = cliente({{"nombre", "Ana"}});
    // The first function deletes the customer through the connection it is given, the second saves
    // that same id. The save must say that the customer is gone, and must neither pass over an
    // update that touches no row nor create it again.
    con_escritura_ajena([&](db::Conexion& c) { c.ejecutar("DELETE FROM clientes WHERE id=?", {Json(id)}); },
                        [&] {
                            EXPECT_EQ(mensaje_de([&] { clientes::guardar({{"id", id}, {"nombre", "Eva"}}); }),
                                      "Ese cliente ya no existe.");
                        });
    EXPECT_EQ(cuenta("SELECT id FROM clientes"), 0);
}

TEST_F(Guardar, EtiquetaIdYExcluido) {
    const auto a = clientes::_etiqueta_id("Vip");
    // Looking up a tag that differs only in case returns the existing one; asking for an unknown
    // name creates it.
    EXPECT_EQ(clientes::_etiqueta_id("VIP"), a);
    EXPECT_NE(clientes::_etiqueta_id("Ñu"), clientes::_etiqueta_id("ñu"));
    EXPECT_EQ((*db::fila("SELECT nombre FROM etiquetas WHERE id=?", {Json(a)}))["nombre"], "Vip");
    db::ejecutar("INSERT INTO exclusiones VALUES('34612345678', 'x', '')");
    EXPECT_TRUE(clientes::_excluido("34612345678"));
    // The number is compared in full, with its prefix, so the caller must pass it as it is stored.
    // Empty or null is simply not listed.
    EXPECT_FALSE(clientes::_excluido("612345678"));
    EXPECT_FALSE(clientes::_excluido(""));
    EXPECT_FALSE(clientes::_excluido(nullptr));
}

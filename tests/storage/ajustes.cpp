// The settings over their defaults.
#include <gtest/gtest.h>

#include "apoyo/apoyo.hpp"
#include "storage/db.hpp"

using Ajustes = BaseLimpia;

TEST_F(Ajustes, SobreLosValoresPorDefecto) {
    EXPECT_EQ(valores::escribir(db::ajustes()), "{\"tema\": \"claro\"}");
    db::guardar_ajuste("tema", Json("oscuro"));
    EXPECT_EQ(db::ajustes()["tema"], "oscuro");
    // The column holds JSON, so a text is stored with its quotes.
    EXPECT_EQ((*db::fila("SELECT valor FROM ajustes WHERE clave='tema'"))["valor"], "\"oscuro\"");

    db::ejecutar("INSERT INTO ajustes VALUES('zeta', '[1, 2]')");
    // A bare word is not valid JSON. Reading must give it back as text instead of failing.
    db::ejecutar("INSERT INTO ajustes VALUES('alfa', 'palabra')");
    db::guardar_ajuste("tema", Json(nullptr));
    // The defaults come first and the other keys follow in the order of insertion, zeta before
    // alfa. A stored null replaces the default "claro"; only the absence of the row brings it
    // back, as the end of the test shows.
    EXPECT_EQ(valores::escribir(db::ajustes()), "{\"tema\": null, \"zeta\": [1, 2], \"alfa\": \"palabra\"}");
    db::ejecutar("UPDATE ajustes SET valor='oscuro' WHERE clave='tema'");
    EXPECT_EQ(db::ajustes()["tema"], "oscuro");

    db::guardar_ajuste("nota", Json{{"texto", "canción"}});
    EXPECT_EQ((*db::fila("SELECT valor FROM ajustes WHERE clave='nota'"))["valor"], "{\"texto\": \"canción\"}");
    EXPECT_EQ(db::ajuste("nota").value()["texto"], "canción");
    EXPECT_EQ(db::ajuste("alfa").value(), "palabra");
    EXPECT_FALSE(db::ajuste("ninguno").has_value());
    db::ejecutar("DELETE FROM ajustes");
    EXPECT_EQ(db::ajuste("tema").value(), "claro");
}

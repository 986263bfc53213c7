// The interface's static files: content types, the path test and the
// reading of a file, without sockets.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "apoyo/apoyo.hpp"
#include "web/estaticos.hpp"
#include "web/peticiones.hpp"

namespace fs = std::filesystem;
using server::Respuesta;

TEST(Tipos, PorExtension) {
    const std::pair<const char*, const char*> casos[] = {
        {"/s/index.html", "text/html; charset=utf-8"},
        {"/s/app.js", "application/javascript; charset=utf-8"},
        {"/s/MENU.JS", "application/javascript; charset=utf-8"},
        {"/s/logo.svg", "image/svg+xml; charset=utf-8"},
        {"/s/datos.json", "application/json; charset=utf-8"},
        {"/s/foto.webp", "image/webp"},
        {"/s/estilo.css", "text/css; charset=utf-8"},
        {"/s/foto.png", "image/png"},
        {"/s/fuente.woff2", "font/woff2"},
        {"/s/LEEME", "application/octet-stream"},
        {"/s/.oculto", "application/octet-stream"},
        {"/s/x.desconocida", "application/octet-stream"},
        {"/s.d/LEEME", "application/octet-stream"},
    };
    for (const auto& [ruta, tipo] : casos) EXPECT_EQ(server::_tipo_de(ruta), tipo) << ruta;
}

class Estaticos : public ::testing::Test {
protected:
    void SetUp() override {
        raiz_ = apoyo::nueva_carpeta("interfaz");
        carpeta_ = raiz_ + apoyo::SEP + "static";
        fs::create_directories(carpeta_ + apoyo::SEP + "img");
        fs::create_directories(raiz_ + apoyo::SEP + "static2");
        fs::create_directories(raiz_ + apoyo::SEP + "Static");
        apoyo::escribir(carpeta_ + apoyo::SEP + "index.html", "<p>hola</p>");
        apoyo::escribir(carpeta_ + apoyo::SEP + "img/logo.svg", "<svg/>");
        apoyo::escribir(carpeta_ + apoyo::SEP + "a b.css", "espacio");
        apoyo::escribir(carpeta_ + apoyo::SEP + "a+b.css", "mas");
        apoyo::escribir(raiz_ + apoyo::SEP + "VERSION", "1.2.3");
        apoyo::escribir(raiz_ + apoyo::SEP + "static2/secreto.txt", "fuera");
        apoyo::escribir(raiz_ + apoyo::SEP + "Static/secreto.txt", "fuera");
    }
    Respuesta pedir(const std::string& ruta) { return server::_estatico(ruta, carpeta_); }
    std::string raiz_, carpeta_;
};

TEST_F(Estaticos, SirveFicherosDeLaCarpeta) {
    for (const char* ruta : {"", "/", "/index.html", "//index.html", "/./index.html", "/img/../index.html"}) {
        const Respuesta r = pedir(ruta);
        EXPECT_EQ(r.codigo, 200) << ruta;
        EXPECT_EQ(r.cuerpo, "<p>hola</p>");
        EXPECT_EQ(r.tipo, "text/html; charset=utf-8");
    }
    EXPECT_EQ(pedir("/img/logo.svg").tipo, "image/svg+xml; charset=utf-8");
    EXPECT_EQ(pedir("/a b.css").cuerpo, "espacio");
    EXPECT_EQ(pedir("/a+b.css").cuerpo, "mas");
}

TEST_F(Estaticos, NadaFueraDeLaCarpetaNiCarpetas) {
    for (const char* ruta : {"/../VERSION", "/..\\VERSION", "/../static2/secreto.txt", "/../Static/secreto.txt",
                             "/C:/Windows/win.ini", "/img/", "/img", "/no-existe.js", "/../static", "/..",
                             "/img/../../VERSION", "\\..\\VERSION"}) {
        const Respuesta r = pedir(ruta);
        EXPECT_EQ(r.codigo, 404) << ruta;
        EXPECT_EQ(r.cuerpo, "No encontrado");
        EXPECT_EQ(r.tipo, "text/plain; charset=utf-8");
    }
    EXPECT_EQ(pedir(std::string("/index.html\0.js", 15)).codigo, 404);
    EXPECT_EQ(server::_estatico("/", raiz_ + apoyo::SEP + "no-existe").codigo, 404);
}

TEST_F(Estaticos, RutasCodificadasPasanPorLaMismaPrueba) {
    // The request layer decodes the path before the static handler sees it.
    for (const char* destino : {"/%2e%2e/VERSION", "/..%5cVERSION", "/%2E%2E%2FVERSION", "/index.html%00"}) {
        EXPECT_EQ(pedir(server::_descodificar(server::_partir(destino).first, false)).codigo, 404) << destino;
    }
    EXPECT_EQ(pedir(server::_descodificar("/a%20b.css", false)).cuerpo, "espacio");
    EXPECT_EQ(pedir(server::_descodificar("/index.html?v=3", false)).codigo, 404);  // the query is cut before
    EXPECT_EQ(pedir(server::_descodificar(server::_partir("/index.html?v=3").first, false)).codigo, 200);
}


// The interface's static files: content types, the path test and the
// reading of a file, without sockets.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "apoyo/apoyo.hpp"
#include "common/texto.hpp"
#include "web/estaticos.hpp"
#include "web/peticiones.hpp"

namespace fs = std::filesystem;

namespace {

// Calls the static file handler directly, with no server running, and checks the content type,
// status and body it gives for a path. Each fixture test starts from a fresh tree in which the
// served folder sits beside files that must stay out of reach, so a wrong path resolution shows up
// as a 200 with known text. The last test puts the request layer's split and decoding in front of
// the same handler. This constant picks out the platform at run time, so the Windows cases still
// compile elsewhere and are reported as skipped.
constexpr bool sistema_windows() {
#ifdef _WIN32
    return true;
#else
    return false;
#endif
}

}  // namespace
using server::Respuesta;

TEST(Tipos, PorExtension) {
    // The extension is matched without regard to case, and only in the last part of the path: the
    // dot of "/s.d/LEEME" belongs to a folder, and the leading dot of ".oculto" starts a name, so
    // both fall back to the generic type.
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
        // This sibling's name begins with "static", so a test of the path by plain text prefix
        // would take it for the served folder.
        fs::create_directories(raiz_ + apoyo::SEP + "static2");
        // Where names ignore case this is the served folder again, and the secreto.txt written
        // below lands inside it.
        fs::create_directories(raiz_ + apoyo::SEP + "Static");
        apoyo::escribir(carpeta_ + apoyo::SEP + "index.html", "<p>hola</p>");
        apoyo::escribir(carpeta_ + apoyo::SEP + "img/logo.svg", "<svg/>");
        apoyo::escribir(carpeta_ + apoyo::SEP + "a b.css", "espacio");
        apoyo::escribir(carpeta_ + apoyo::SEP + "a+b.css", "mas");
        apoyo::escribir(raiz_ + apoyo::SEP + "VERSION", "1.2.3");
        apoyo::escribir(raiz_ + apoyo::SEP + "static2/secreto.txt", "fuera");
        apoyo::escribir(raiz_ + apoyo::SEP + "Static/secreto.txt", "fuera");
    }
    // The path goes in undecoded, so a blank or a plus sign stands for itself in a file name.
    Respuesta pedir(const std::string& ruta) { return server::_estatico(ruta, carpeta_); }
    // The served folder is carpeta_; its parent raiz_ holds VERSION and the siblings.
    std::string raiz_, carpeta_;
};

TEST_F(Estaticos, SirveFicherosDeLaCarpeta) {
    // An empty path and "/" give index.html, and ".." is accepted while the resolved path stays
    // inside the folder.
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
    for (const char* ruta : {"/../VERSION", "/..\\VERSION", "/../static2/secreto.txt",
#ifndef _WIN32
                             // A sibling folder only where names differ by case.
                             "/../Static/secreto.txt",
#endif
                             "/C:/Windows/win.ini", "/img/", "/img", "/no-existe.js", "/../static", "/..",
                             "/img/../../VERSION", "\\..\\VERSION"}) {
        const Respuesta r = pedir(ruta);
        EXPECT_EQ(r.codigo, 404) << ruta;
        EXPECT_EQ(r.cuerpo, "No encontrado");
        EXPECT_EQ(r.tipo, "text/plain; charset=utf-8");
    }
    // The explicit length keeps the NUL: 11 characters, the NUL and ".js" make 15. Without it the
    // string would end at "/index.html", which is served.
    EXPECT_EQ(pedir(std::string("/index.html\0.js", 15)).codigo, 404);
    EXPECT_EQ(server::_estatico("/", raiz_ + apoyo::SEP + "no-existe").codigo, 404);
}

TEST_F(Estaticos, EnWindowsSinDistinguirMayusculasYConLetraDeUnidad) {
    if (!sistema_windows()) GTEST_SKIP() << "Linux distingue mayúsculas y no tiene letras de unidad";
    // The folder and its names in any case, backslashes, and a part that
    // names the folder itself from its drive letter on.
    const std::pair<std::string, std::string> servidos[] = {
        {"/INDEX.HTML", "<p>hola</p>"},
        {"/../STATIC/index.html", "<p>hola</p>"},
        {"/img\\LOGO.svg", "<svg/>"},
        {"/../Static/secreto.txt", "fuera"},  // "Static" is the interface folder itself
        {"/" + carpeta_ + "\\index.html", "<p>hola</p>"},
        {"/" + texto::minusculas_ascii(carpeta_) + "/img/logo.svg", "<svg/>"},
    };
    for (const auto& [ruta, cuerpo] : servidos) {
        const Respuesta r = pedir(ruta);
        EXPECT_EQ(r.codigo, 200) << ruta;
        EXPECT_EQ(r.cuerpo, cuerpo) << ruta;
    }
    // Another drive, or the folder's parent from its drive letter on.
    const char otra = carpeta_[0] == 'Z' || carpeta_[0] == 'z' ? 'Y' : 'Z';
    // The last path has the form "C:VERSION", with no separator after the colon, which Windows
    // reads relative to that drive's current folder.
    for (const std::string& ruta : {std::string("/") + otra + carpeta_.substr(1) + "\\index.html",
                                    "/" + raiz_ + "\\VERSION", "/" + carpeta_.substr(0, 2) + "VERSION"}) {
        EXPECT_EQ(pedir(ruta).codigo, 404) << ruta;
    }
}

TEST_F(Estaticos, RutasCodificadasPasanPorLaMismaPrueba) {
    // The request layer decodes the path before the static handler sees it.
    for (const char* destino : {"/%2e%2e/VERSION", "/..%5cVERSION", "/%2E%2E%2FVERSION", "/index.html%00"}) {
        // The query is cut before decoding, and "%00" becomes a real NUL at the end of the name.
        EXPECT_EQ(pedir(server::_descodificar(server::_partir(destino).first, false)).codigo, 404) << destino;
    }
    EXPECT_EQ(pedir(server::_descodificar("/a%20b.css", false)).cuerpo, "espacio");
    EXPECT_EQ(pedir(server::_descodificar("/index.html?v=3", false)).codigo, 404);  // the query is cut before
    EXPECT_EQ(pedir(server::_descodificar(server::_partir("/index.html?v=3").first, false)).codigo, 200);
}


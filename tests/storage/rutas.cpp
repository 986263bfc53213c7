/*
 * Checks how the program settles its folders and handles the files in them, first with lookups
 * that take the variable, the pointer file and the base folder as plain arguments. usar_datos
 * instead changes paths shared by the whole process, and actuales hands them out together as one
 * snapshot; one test switches them while threads read. The last tests cover path comparison and
 * files created with private permissions.
 */
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <filesystem>
#include <thread>

#include "apoyo/apoyo.hpp"
#include "common/errores.hpp"
#include "storage/rutas.hpp"

namespace fs = std::filesystem;

namespace {


}  // namespace

// The variable wins over the pointer file, and the pointer file over the base folder. An empty
// variable or a blank pointer file counts as absent, and a relative path from either is resolved
// against the current folder.
TEST(Rutas, CarpetaDeDatosSegunVariablePunteroYBase) {
    const std::string base = apoyo::nueva_carpeta("base");
    const std::string puntero = base + apoyo::SEP + "carpeta_datos.txt";
    const std::string cwd = fs::current_path().string();
    const std::string elegida = apoyo::nueva_carpeta("elegida");

    struct Caso {
        const char* variable;
        const char* contenido;  // nullptr: no pointer file
        std::string esperado;
    };
    // In the last row the leading bytes EF BB BF are kept as part of the name, so the path no
    // longer starts at the root and comes out relative to the current folder. Blanks and line ends
    // around a pointer are trimmed and dots are resolved, as /a/./b/../c to /a/c.
    const Caso casos[] = {
#ifdef _WIN32
        {"D:\\datos\\env", "D:\\otra\n", "D:\\datos\\env"},
        {"relativa\\x", "D:\\otra\n", cwd + "\\relativa\\x"},
        {"", nullptr, base},
        {nullptr, nullptr, base},
        {nullptr, "", base},
        {nullptr, " \n\t ", base},
        {"", "D:/abs/puntero\n", "D:\\abs\\puntero"},
        {nullptr, "  D:\\con\\blancos\\  \r\n", "D:\\con\\blancos"},
        {nullptr, "rel\\puntero", cwd + "\\rel\\puntero"},
        {nullptr, "D:\\a\\.\\b\\..\\c", "D:\\a\\c"},
        {nullptr, "C:\\Users\\Begoña\\Datos de Orvela\r\n", "C:\\Users\\Begoña\\Datos de Orvela"},
        {nullptr, "\xEF\xBB\xBF\\bom", cwd + "\\\xEF\xBB\xBF\\bom"},
#else
        {"/datos/env", "/otra\n", "/datos/env"},
        {"relativa/x", "/otra\n", cwd + apoyo::SEP + "relativa/x"},
        {"", nullptr, base},
        {nullptr, nullptr, base},
        {nullptr, "", base},
        {nullptr, " \n\t ", base},
        {"", "/abs/puntero\n", "/abs/puntero"},
        {nullptr, "  /con/blancos/  \r\n", "/con/blancos"},
        {nullptr, "rel/puntero", cwd + apoyo::SEP + "rel/puntero"},
        {nullptr, "/a/./b/../c", "/a/c"},
        {nullptr, "\xEF\xBB\xBF/bom", cwd + apoyo::SEP + "\xEF\xBB\xBF/bom"},
#endif
    };
    for (const auto& c : casos) {
        // Each row starts with no pointer file, or a row with nullptr would read the one left by
        // the row before it.
        fs::remove(puntero);
        if (c.contenido != nullptr) apoyo::escribir(puntero, c.contenido);
        EXPECT_EQ(rutas::_datos_de(c.variable, puntero, base), c.esperado)
            << (c.variable ? c.variable : "(sin variable)") << " / " << (c.contenido ? c.contenido : "(sin puntero)");
    }
    // A pointer file whose bytes are not UTF-8 ends start-up.
    apoyo::escribir(puntero, "/carpeta\xff");
    // The byte 0xFF never occurs in valid UTF-8, and the read must throw rather than fall back to
    // the base folder.
    EXPECT_THROW(rutas::_datos_de(nullptr, puntero, base), ErrorValor);
    // A pointer file in a base folder that does not exist is no pointer file.
    EXPECT_EQ(rutas::_datos_de(nullptr, base + apoyo::SEP + "no/existe.txt", base), base);
    (void)elegida;
}

TEST(Rutas, CarpetaBase) {
#ifdef _WIN32
    EXPECT_EQ(rutas::_base_de("C:\\Users\\Begoña\\AppData\\Local", "C:\\Users\\Begoña"),
              "C:\\Users\\Begoña\\AppData\\Local\\Orvela");
    EXPECT_EQ(rutas::_base_de(nullptr, "C:\\Users\\x"), "C:\\Users\\x\\.orvela");
    EXPECT_EQ(rutas::_base_de("", "C:\\Users\\x"), "C:\\Users\\x\\.orvela");
#else
    EXPECT_EQ(rutas::_base_de("/local/app", "/home/x"), "/local/app/Orvela");
    EXPECT_EQ(rutas::_base_de(nullptr, "/home/x"), "/home/x/.orvela");
    EXPECT_EQ(rutas::_base_de("", "/home/x"), "/home/x/.orvela");
#endif
}

// The program folder is recognised by a static folder inside it; without one, the answer is the
// app folder beside the one given.
TEST(Rutas, CarpetaDelPrograma) {
    const std::string con = apoyo::nueva_carpeta("bin");
    fs::create_directory(con + apoyo::SEP + "static");
    EXPECT_EQ(rutas::_app_de(con), con);
    // The label is the same as before, so nueva_carpeta has to return a different folder here: the
    // first one already holds static.
    const std::string sin = apoyo::nueva_carpeta("bin");
    EXPECT_EQ(rutas::_app_de(sin), fs::path(sin).parent_path().string() + apoyo::SEP + "app");
}

// 0.0.0 stands for a missing VERSION file only: an empty file gives an empty version. The final
// line end is cut off, and a rewritten file shows at the next call, as 1.5.0 does.
TEST(Rutas, Version) {
    const std::string app = apoyo::nueva_carpeta("app");
    EXPECT_EQ(rutas::_version_de(app), "0.0.0");
    apoyo::escribir(app + apoyo::SEP + "VERSION", "1.4.2\n");
    EXPECT_EQ(rutas::_version_de(app), "1.4.2");
    apoyo::escribir(app + apoyo::SEP + "VERSION", "1.5.0");
    EXPECT_EQ(rutas::_version_de(app), "1.5.0");
    apoyo::escribir(app + apoyo::SEP + "VERSION", "");
    EXPECT_EQ(rutas::_version_de(app), "");
    apoyo::escribir(app + apoyo::SEP + "VERSION", "\xff");
    EXPECT_THROW(rutas::_version_de(app), ErrorValor);
}

TEST(Rutas, UsarDatosCambiaLosCuatroYCreaCarpetasPrivadas) {
    // Two levels deep, so that the parent folder usar_datos has to create is checked for 0700 as
    // well.
    const std::string nueva = apoyo::unir(apoyo::unir(apoyo::raiz(), "nueva"), "anidada");
    rutas::usar_datos(nueva);
    const auto d = rutas::actuales();
    EXPECT_EQ(d->DATOS, nueva);
    EXPECT_EQ(d->BD, nueva + apoyo::SEP + "orvela.db");
    EXPECT_EQ(d->REGISTRO, nueva + apoyo::SEP + "registro.log");
    EXPECT_EQ(d->COPIAS, nueva + apoyo::SEP + "copias");
    EXPECT_TRUE(fs::is_directory(d->COPIAS));
    EXPECT_PERMISOS(nueva, 0700);
    EXPECT_PERMISOS(apoyo::raiz() + apoyo::SEP + "nueva", 0700);
    EXPECT_PERMISOS(d->COPIAS, 0700);
    // The same folder again changes nothing and is no error.
    EXPECT_NO_THROW(rutas::usar_datos(nueva + "/"));
    EXPECT_EQ(rutas::DATOS(), nueva);
    // A file in the way fails after the switch.
    apoyo::escribir(apoyo::raiz() + apoyo::SEP + "fichero", "x");
    EXPECT_THROW(rutas::usar_datos(apoyo::raiz() + apoyo::SEP + "fichero"), fs::filesystem_error);
    // The paths already name the file although the call threw, so a caller that catches the error
    // is left on the new path, not on the previous one.
    EXPECT_EQ(rutas::DATOS(), apoyo::raiz() + apoyo::SEP + "fichero");
    // The length 3 keeps the null byte in the string; without it the text would end after the a.
    EXPECT_THROW(rutas::usar_datos(std::string("a\0b", 3)), fs::filesystem_error);
}

// Each snapshot is compared with itself: BD and COPIAS must start with the DATOS of the same d.
// Separate calls for each path could fall on both sides of a switch.
TEST(Rutas, LosLectoresNuncaVenUnaMezcla) {
    const std::string a = apoyo::nueva_carpeta("a");
    const std::string b = apoyo::nueva_carpeta("b");
    std::atomic<bool> fin{false};
    std::atomic<int> mezclas{0};
    std::vector<apoyo::Hilo> lectores;
    for (int i = 0; i < 4; ++i) {
        lectores.emplace_back([&] {
            while (!fin) {
                const auto d = rutas::actuales();
                if (d->BD != d->DATOS + apoyo::SEP + "orvela.db" || d->COPIAS != d->DATOS + apoyo::SEP + "copias") ++mezclas;
            }
        });
    }
    // Even i picks b and odd i picks a, so each call is a real switch, and the last one, i = 1999,
    // leaves a in use.
    for (int i = 0; i < 2000; ++i) rutas::usar_datos(i % 2 ? a : b);
    // The readers loop until this is set, so joining them first would wait for ever.
    fin = true;
    for (auto& t : lectores) t.unir();
    EXPECT_EQ(mezclas, 0);
}

// dentro_de means strictly below: a shared prefix is not enough, so datos2 is outside datos, and a
// folder is not inside itself.
TEST(Rutas, Comparaciones) {
#ifdef _WIN32
    // Backslash or slash, any case, a drive letter.
    EXPECT_EQ(rutas::absoluta("C:/x/y/../z/./"), "C:\\x\\z");
    EXPECT_EQ(rutas::absoluta("C:\\"), "C:\\");
    EXPECT_TRUE(rutas::dentro_de("C:\\datos\\sub", "C:\\datos"));
    EXPECT_TRUE(rutas::dentro_de("C:/datos/sub/x", "C:\\datos\\"));
    EXPECT_FALSE(rutas::dentro_de("C:\\datos2", "C:\\datos"));
    EXPECT_FALSE(rutas::dentro_de("C:\\datos", "c:\\DATOS"));
    EXPECT_TRUE(rutas::dentro_de("c:\\DATOS\\sub", "C:\\datos"));
    EXPECT_TRUE(rutas::dentro_de("C:\\Users\\BEGOÑA\\x", "c:\\users\\begoña"));
    EXPECT_FALSE(rutas::dentro_de("D:\\datos\\sub", "C:\\datos"));
    EXPECT_EQ(rutas::forma_comparable("C:\\Users\\Begoña"), rutas::forma_comparable("c:/USERS/BEGOÑA/"));
#else
    EXPECT_EQ(rutas::absoluta("/x/y/../z/./"), "/x/z");
    EXPECT_EQ(rutas::absoluta("/"), "/");
    EXPECT_TRUE(rutas::dentro_de("/datos/sub", "/datos"));
    EXPECT_TRUE(rutas::dentro_de("/datos/sub/x", "/datos/"));
    EXPECT_FALSE(rutas::dentro_de("/datos2", "/datos"));
    EXPECT_FALSE(rutas::dentro_de("/datos", "/datos"));
    EXPECT_FALSE(rutas::dentro_de("/Datos/sub", "/datos"));  // Linux compares case-sensitively
    // The root already ends in a slash, so a comparison that added another one would miss its
    // children.
    EXPECT_TRUE(rutas::dentro_de("/cualquiera", "/"));
#endif
}

TEST(Rutas, FicherosPrivados) {
    const std::string c = apoyo::nueva_carpeta("f");
    EXPECT_TRUE(rutas::crear_exclusivo(c + apoyo::SEP + "uno.db"));
    EXPECT_FALSE(rutas::crear_exclusivo(c + apoyo::SEP + "uno.db"));
    EXPECT_PERMISOS(c + apoyo::SEP + "uno.db", 0600);
    rutas::escribir_fichero(c + apoyo::SEP + "puntero.txt", "/algo\n");
    EXPECT_EQ(apoyo::leer(c + apoyo::SEP + "puntero.txt"), "/algo\n");
    EXPECT_PERMISOS(c + apoyo::SEP + "puntero.txt", 0600);
    EXPECT_FALSE(fs::exists(c + apoyo::SEP + "puntero.txt.tmp"));
}

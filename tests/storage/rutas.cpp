/*
 * Checks how the program's folders and version are worked out, and that the files and folders it
 * creates are private to the user. The functions with a leading underscore receive the environment
 * value and the folders as arguments, so their rules are tested with made-up input and the process
 * environment is left alone. usar_datos is different: it switches the data paths for the whole
 * process, and actuales() hands out the resulting four paths as one group. Tests that need real
 * files work in folders obtained from apoyo.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "apoyo/apoyo.hpp"
#include "common/errores.hpp"
#include "storage/rutas.hpp"

namespace fs = std::filesystem;

namespace {

using apoyo::permisos;

}  // namespace

TEST(Rutas, CarpetaDeDatosSegunVariablePunteroYBase) {
    const std::string base = apoyo::nueva_carpeta("base");
    const std::string puntero = base + "/carpeta_datos.txt";
    const std::string cwd = fs::current_path().string();
    const std::string elegida = apoyo::nueva_carpeta("elegida");

    struct Caso {
        const char* variable;
        const char* contenido;  // nullptr: no pointer file
        std::string esperado;
    };
    // The variable wins over the pointer file, and the pointer file over the base folder. Pointer
    // text is trimmed and then made absolute and normal: "  /con/blancos/  \r\n" becomes
    // /con/blancos, and /a/./b/../c becomes /a/c. Blank text counts as no pointer. A byte order
    // mark is not removed, so the path no longer starts with a slash and is taken as relative to
    // the current folder.
    const Caso casos[] = {
        {"/datos/env", "/otra\n", "/datos/env"},
        {"relativa/x", "/otra\n", cwd + "/relativa/x"},
        {"", nullptr, base},
        {nullptr, nullptr, base},
        {nullptr, "", base},
        {nullptr, " \n\t ", base},
        {"", "/abs/puntero\n", "/abs/puntero"},
        {nullptr, "  /con/blancos/  \r\n", "/con/blancos"},
        {nullptr, "rel/puntero", cwd + "/rel/puntero"},
        {nullptr, "/a/./b/../c", "/a/c"},
        {nullptr, "\xEF\xBB\xBF/bom", cwd + "/\xEF\xBB\xBF/bom"},
    };
    for (const auto& c : casos) {
        // Without this, a case with no pointer file would read the one left by the case before it.
        fs::remove(puntero);
        if (c.contenido != nullptr) apoyo::escribir(puntero, c.contenido);
        EXPECT_EQ(rutas::_datos_de(c.variable, puntero, base), c.esperado)
            << (c.variable ? c.variable : "(sin variable)") << " / " << (c.contenido ? c.contenido : "(sin puntero)");
    }
    // A pointer file whose bytes are not UTF-8 ends start-up.
    apoyo::escribir(puntero, "/carpeta\xff");
    EXPECT_THROW(rutas::_datos_de(nullptr, puntero, base), ErrorValor);
    // A pointer file in a base folder that does not exist is no pointer file.
    EXPECT_EQ(rutas::_datos_de(nullptr, base + "/no/existe.txt", base), base);
    (void)elegida;
}

TEST(Rutas, CarpetaBase) {
    EXPECT_EQ(rutas::_base_de("/local/app", "/home/x"), "/local/app/Orvela");
    EXPECT_EQ(rutas::_base_de(nullptr, "/home/x"), "/home/x/.orvela");
    EXPECT_EQ(rutas::_base_de("", "/home/x"), "/home/x/.orvela");
}

TEST(Rutas, CarpetaDelPrograma) {
    const std::string con = apoyo::nueva_carpeta("bin");
    fs::create_directory(con + "/static");
    EXPECT_EQ(rutas::_app_de(con), con);
    const std::string sin = apoyo::nueva_carpeta("bin");
    // The static subfolder decides. Without it the answer is the app folder beside the given one,
    // so /r/bin would give /r/app.
    EXPECT_EQ(rutas::_app_de(sin), fs::path(sin).parent_path().string() + "/app");
}

TEST(Rutas, Version) {
    const std::string app = apoyo::nueva_carpeta("app");
    // The fallback 0.0.0 is for a missing file. A file that exists is read as it stands, less its
    // line end, and bytes that are not UTF-8 are an error, not a reason to fall back.
    EXPECT_EQ(rutas::_version_de(app), "0.0.0");
    apoyo::escribir(app + "/VERSION", "1.4.2\n");
    EXPECT_EQ(rutas::_version_de(app), "1.4.2");
    apoyo::escribir(app + "/VERSION", "1.5.0");
    EXPECT_EQ(rutas::_version_de(app), "1.5.0");
    apoyo::escribir(app + "/VERSION", "");
    EXPECT_EQ(rutas::_version_de(app), "");
    apoyo::escribir(app + "/VERSION", "\xff");
    EXPECT_THROW(rutas::_version_de(app), ErrorValor);
}

TEST(Rutas, UsarDatosCambiaLosCuatroYCreaCarpetasPrivadas) {
    const std::string nueva = apoyo::raiz() + "/nueva/anidada";
    rutas::usar_datos(nueva);
    const auto d = rutas::actuales();
    EXPECT_EQ(d->DATOS, nueva);
    EXPECT_EQ(d->BD, nueva + "/orvela.db");
    EXPECT_EQ(d->REGISTRO, nueva + "/registro.log");
    EXPECT_EQ(d->COPIAS, nueva + "/copias");
    EXPECT_TRUE(fs::is_directory(d->COPIAS));
    EXPECT_EQ(permisos(nueva), 0700);
    // The parent folder did not exist either, and it has to be as private as the last one.
    EXPECT_EQ(permisos(apoyo::raiz() + "/nueva"), 0700);
    EXPECT_EQ(permisos(d->COPIAS), 0700);
    // The same folder again changes nothing and is no error.
    EXPECT_NO_THROW(rutas::usar_datos(nueva + "/"));
    EXPECT_EQ(rutas::DATOS(), nueva);
    // A file in the way fails after the switch.
    apoyo::escribir(apoyo::raiz() + "/fichero", "x");
    EXPECT_THROW(rutas::usar_datos(apoyo::raiz() + "/fichero"), fs::filesystem_error);
    // A caller that catches the error is already on the new paths; the old ones are not put back.
    EXPECT_EQ(rutas::DATOS(), apoyo::raiz() + "/fichero");
    // The explicit length keeps the zero byte in the string. Passed as a C string, the path would
    // end at "a" and name another folder.
    EXPECT_THROW(rutas::usar_datos(std::string("a\0b", 3)), fs::filesystem_error);
}

TEST(Rutas, LosLectoresNuncaVenUnaMezcla) {
    const std::string a = apoyo::nueva_carpeta("a");
    const std::string b = apoyo::nueva_carpeta("b");
    std::atomic<bool> fin{false};
    std::atomic<int> mezclas{0};
    std::vector<apoyo::Hilo> lectores;
    for (int i = 0; i < 4; ++i) {
        lectores.emplace_back([&] {
            while (!fin) {
                // Each round takes the paths once and compares fields of that same group. Separate
                // calls for each path could fall on either side of a switch and differ for no
                // fault of usar_datos.
                const auto d = rutas::actuales();
                if (d->BD != d->DATOS + "/orvela.db" || d->COPIAS != d->DATOS + "/copias") ++mezclas;
            }
        });
    }
    // Both folders exist already, so the loop spends its time switching. It starts with b and, as
    // 1999 is odd, ends on a.
    for (int i = 0; i < 2000; ++i) rutas::usar_datos(i % 2 ? a : b);
    fin = true;
    for (auto& t : lectores) t.unir();
    EXPECT_EQ(mezclas, 0);
}

TEST(Rutas, Comparaciones) {
    EXPECT_EQ(rutas::absoluta("/x/y/../z/./"), "/x/z");
    EXPECT_EQ(rutas::absoluta("/"), "/");
    EXPECT_TRUE(rutas::dentro_de("/datos/sub", "/datos"));
    EXPECT_TRUE(rutas::dentro_de("/datos/sub/x", "/datos/"));
    // Whole path components are compared, not leading text, so /datos2 is outside /datos. A folder
    // is not inside itself either.
    EXPECT_FALSE(rutas::dentro_de("/datos2", "/datos"));
    EXPECT_FALSE(rutas::dentro_de("/datos", "/datos"));
    EXPECT_FALSE(rutas::dentro_de("/Datos/sub", "/datos"));  // Linux compares case-sensitively
    EXPECT_TRUE(rutas::dentro_de("/cualquiera", "/"));
}

TEST(Rutas, FicherosPrivados) {
    const std::string c = apoyo::nueva_carpeta("f");
    EXPECT_TRUE(rutas::crear_exclusivo(c + "/uno.db"));
    // A second call on the same name returns false instead of opening the file, which tells the
    // caller whether it was the one that created it.
    EXPECT_FALSE(rutas::crear_exclusivo(c + "/uno.db"));
    EXPECT_EQ(permisos(c + "/uno.db"), 0600);
    rutas::escribir_fichero(c + "/puntero.txt", "/algo\n");
    EXPECT_EQ(apoyo::leer(c + "/puntero.txt"), "/algo\n");
    EXPECT_EQ(permisos(c + "/puntero.txt"), 0600);
    // No temporary file may stay beside the finished one.
    EXPECT_FALSE(fs::exists(c + "/puntero.txt.tmp"));
}

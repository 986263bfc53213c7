// The desktop module: link opening, the dialogs and what stands in for them,
// folder opening, protected texts and the computer name.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "apoyo/apoyo.hpp"
#include "apoyo/dialogo.hpp"
#include "web/sistema.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#ifdef _WIN32
// What the build sets for every Windows source: the Windows 10 API, the lean
// headers (Winsock 2 alone, never beside the old winsock.h) and no min and
// max macros over the standard library's.
static_assert(_WIN32_WINNT == 0x0A00);
#if !defined(WIN32_LEAN_AND_MEAN) || !defined(NOMINMAX)
#error "the Windows build sets WIN32_LEAN_AND_MEAN and NOMINMAX"
#endif
#endif

// Each pair holds a JSON value and the link `_enlace` should give back. Accepted links come back
// unchanged, capitals included, although the scheme is matched without regard to case. A leading
// space is enough to refuse a link, and so is a single slash after `https:`. Null, numbers,
// booleans and arrays give no value instead of an exception.
TEST(Enlaces, SoloWebYCorreo) {
    const std::pair<Json, std::optional<std::string>> casos[] = {
        {"https://ejemplo.es/a?b=1", "https://ejemplo.es/a?b=1"},
        {"HTTP://EJEMPLO.ES/", "HTTP://EJEMPLO.ES/"},
        {"MailTo:ana@ejemplo.es", "MailTo:ana@ejemplo.es"},
        {"http://127.0.0.1:8810/", "http://127.0.0.1:8810/"},
        {" https://ejemplo.es", std::nullopt},
        {"C:\\Windows\\notepad.exe", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"javascript:alert(1)", std::nullopt},
        {"https:/ejemplo.es", std::nullopt},
        {"", std::nullopt},
        {nullptr, std::nullopt},
        {42, std::nullopt},
        {false, std::nullopt},
        {Json::array({"https://x"}), std::nullopt},
    };
    for (const auto& [url, esperado] : casos) EXPECT_EQ(sistema::_enlace(url), esperado) << valores::escribir(url);
}

TEST(Enlaces, ElShellRecibeSoloLoQuePasaLaPrueba) {
    // The result is dropped: the comparison at the end expects the links of this test alone, so
    // what earlier tests left recorded is taken out first.
    apoyo::abiertos();
    for (const Json& url : {Json("https://ejemplo.es/a b?c='d'&e"), Json("MailTo:ana@ejemplo.es"), Json("file:///x"),
                           Json(" http://x"), Json(nullptr)}) {
        sistema::abrir_url(url);
    }
    using A = std::pair<sistema::Abrir, std::string>;
    // Five values go in and two come out, in call order. The space, quotes and ampersand arrive
    // unescaped, so the link reaches the shell layer exactly as given.
    EXPECT_EQ(apoyo::abiertos(), (std::vector<A>{{sistema::Abrir::Enlace, "https://ejemplo.es/a b?c='d'&e"},
                                                 {sistema::Abrir::Enlace, "MailTo:ana@ejemplo.es"}}));
}

TEST(Enlaces, ElAbridorRecibeElEnlaceComoUnSoloArgumento) {
#ifdef _WIN32
    GTEST_SKIP() << "xdg-open y la herencia de descriptores son de POSIX";
#else
    // The platform's opener itself, not the tests' stand-in.
    sistema::_sustituir_shell(nullptr);
    const std::string carpeta = apoyo::nueva_carpeta("bin");
    const std::string marca = carpeta + apoyo::SEP + "abierto.txt";
    // Records its arguments and the descriptors it was given.
    apoyo::escribir(carpeta + "/xdg-open", "#!/bin/sh\n{ printf '%s\\n' \"$#\" \"$@\"; ls /proc/$$/fd | sort -n | tr '\\n' ' '; } > '" +
                                               marca + ".tmp'\nmv '" + marca + ".tmp' '" + marca + "'\n");
    // The script has to be executable, or the search through PATH cannot start it.
    fs::permissions(carpeta + apoyo::SEP + "xdg-open", fs::perms::owner_all);
    const char* antes = std::getenv("PATH");
    // Copied at once, because the pointer from `getenv` may stop being valid when the variable is
    // changed below.
    const std::string path_antes = antes != nullptr ? antes : "";
    // The folder goes in front, so this `xdg-open` is found before an installed one, while the old
    // PATH still provides the `ls`, `sort`, `tr` and `mv` that the script uses.
    apoyo::poner_entorno("PATH", (carpeta + ":" + path_antes).c_str());
    // With WAYLAND_DISPLAY removed, DISPLAY alone decides whether the session has a display;
    // unsetting it further down is then enough to leave none.
    apoyo::poner_entorno("WAYLAND_DISPLAY", nullptr);
    apoyo::poner_entorno("DISPLAY", ":99");

    // A descriptor that would be inherited without the opener's clean-up.
    const int heredable = ::dup2(::open("/dev/null", O_RDONLY), 57);
    // The space, the semicolon and the `$(touch ...)` would split the link or run a command if a
    // shell ever interpreted it. The capital scheme checks that the link is not rewritten on the
    // way.
    const std::string enlace = "HTTPS://ejemplo.es/a b;$(touch " + carpeta + apoyo::SEP + "inyectado)&c='d'";
    const auto empieza = std::chrono::steady_clock::now();
    sistema::abrir_url(enlace);
    EXPECT_LT(std::chrono::steady_clock::now() - empieza, 2s);  // it does not wait for the program
    // Waits 5 s at most (500 turns of 10 ms) and stops as soon as the file appears. The script
    // writes to a `.tmp` name and renames it at the end, so a file that exists is complete.
    for (int i = 0; i < 500 && !fs::exists(marca); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(marca));
    const std::string visto = apoyo::leer(marca);
    // The script prints its argument count first: "1" followed by the whole link shows that the
    // link was not split at its space.
    EXPECT_TRUE(visto.starts_with("1\n" + enlace + "\n")) << visto;
    // This file would exist if the `touch` inside the link had been run.
    EXPECT_FALSE(fs::exists(carpeta + apoyo::SEP + "inyectado"));
    // None of the caller's descriptors reach the program.
    const std::string fds = " " + visto.substr(visto.rfind('\n') + 1);
    // The script turns the line ends of the descriptor list into spaces, so the list is what
    // follows the last newline. The spaces around 57 make the search match that whole number and
    // not, say, 157.
    EXPECT_EQ(fds.find(" 57 "), std::string::npos) << fds;
    // The three standard descriptors must be open in the program. This also proves that a list was
    // read, since the check for 57 alone would pass on an empty one.
    EXPECT_NE(fds.find(" 0 1 2 "), std::string::npos) << fds;
    ::close(heredable);

    // Ignored targets and a session without a display start nothing.
    fs::remove(marca);
    // Tried while DISPLAY is still set, so only the scheme can be the reason for starting nothing.
    // The next call reverses this: a good link, but no display.
    sistema::abrir_url("file:///etc/passwd");
    apoyo::poner_entorno("DISPLAY", nullptr);
    sistema::abrir_url("https://ejemplo.es/");
    // An absence has no event to wait for, so the test allows time for a program started by
    // mistake to leave its mark.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(fs::exists(marca));
    // PATH and the recording shell are put back for the tests that run later in the same process.
    apoyo::poner_entorno("PATH", path_antes.c_str());
    sistema::_sustituir_shell(apoyo::shell_de_prueba);
#endif
}

TEST(Dialogos, ListasDeFiltros) {
    // Label and pattern of each entry, as the platform reads the list.
    const auto entradas = [](std::wstring_view lista) {
        std::vector<std::wstring> r;
        // An entry ends at its NUL, and an empty entry ends the list. The loop therefore stops on
        // the second of two NULs in a row and leaves it in `lista` for the check that follows.
        while (!lista.empty() && lista.front() != L'\0') {
            const std::size_t nul = lista.find(L'\0');
            r.emplace_back(lista.substr(0, nul));
            lista.remove_prefix(nul + 1);
        }
        EXPECT_EQ(lista, std::wstring_view(L"\0", 1));  // one NUL after the last entry
        return r;
    };
    // The sizes include every NUL. For the sheets: 32+1 and 18+1 for the first label and pattern,
    // 24+1 and 3+1 for the second, and the closing NUL, 82 in all. A literal cut at its first NUL
    // would give 32.
    EXPECT_EQ(sistema::FILTRO_HOJAS.size(), 82u);
    EXPECT_EQ(sistema::FILTRO_COPIAS.size(), 62u);
    EXPECT_EQ(entradas(sistema::FILTRO_HOJAS),
              (std::vector<std::wstring>{L"Hojas de c\u00E1lculo (*.xlsx; *.csv)", L"*.xlsx;*.csv;*.txt",
                                         L"Todos los ficheros (*.*)", L"*.*"}));
    EXPECT_EQ(entradas(sistema::FILTRO_COPIAS),
              (std::vector<std::wstring>{L"Copias de seguridad (*.db)", L"*.db", L"Todos los ficheros (*.*)", L"*.*"}));
    // 524288 + 8 + 2048 + 4096 = 530440. The constants have to equal the platform's own values,
    // and the sum pins them on systems without its headers too.
    EXPECT_EQ(sistema::OFN_EXPLORER | sistema::OFN_NOCHANGEDIR | sistema::OFN_PATHMUSTEXIST | sistema::OFN_FILEMUSTEXIST,
              530440u);
    // The save dialog swaps the 4096 of the must-exist flag for the 2 of the overwrite prompt:
    // 524288 + 8 + 2048 + 2 = 526346.
    EXPECT_EQ(sistema::OFN_EXPLORER | sistema::OFN_NOCHANGEDIR | sistema::OFN_PATHMUSTEXIST | sistema::OFN_OVERWRITEPROMPT,
              526346u);
}

using apoyo::dialogo_de_prueba;
using apoyo::g_eleccion;
using apoyo::g_pedidos;

TEST(Dialogos, SinEscritorioNoHayRuta) {
    if (sistema::ES_WINDOWS) GTEST_SKIP() << "en Windows hay diálogos nativos, que no se pueden mostrar sin escritorio";
    EXPECT_EQ(sistema::elegir_fichero(), std::nullopt);
    EXPECT_EQ(sistema::elegir_destino("orvela-20260101.db"), std::nullopt);
}

TEST(Dialogos, LoQueSePideAlDialogo) {
    sistema::_sustituir_dialogo(dialogo_de_prueba);
    g_eleccion = "/home/ana/clientes.xlsx";
    EXPECT_EQ(sistema::elegir_fichero(), g_eleccion);
    g_eleccion = "/home/ana/copia.db";
    EXPECT_EQ(sistema::elegir_destino("orvela-20260101.db"), g_eleccion);
    g_eleccion = "";
    // An empty answer from the dialog means that nothing was chosen, and the caller gets no value
    // instead of an empty path.
    EXPECT_EQ(sistema::elegir_fichero(sistema::FILTRO_COPIAS, "Otro título"), std::nullopt);
    sistema::_sustituir_dialogo(nullptr);
    EXPECT_EQ(sistema::elegir_fichero(), std::nullopt);

    ASSERT_EQ(g_pedidos.size(), 3u);
    EXPECT_FALSE(g_pedidos[0].guardar);
    EXPECT_EQ(g_pedidos[0].filtro, sistema::FILTRO_HOJAS);
    EXPECT_EQ(g_pedidos[0].titulo, "Elige el fichero de clientes");
    EXPECT_EQ(g_pedidos[0].nombre, "");
    EXPECT_EQ(g_pedidos[0].extension, "");
    EXPECT_TRUE(g_pedidos[1].guardar);
    EXPECT_EQ(g_pedidos[1].filtro, sistema::FILTRO_COPIAS);
    EXPECT_EQ(g_pedidos[1].titulo, "Guardar la copia de seguridad");
    EXPECT_EQ(g_pedidos[1].nombre, "orvela-20260101.db");
    // The extension is given without its dot.
    EXPECT_EQ(g_pedidos[1].extension, "db");
    EXPECT_EQ(g_pedidos[2].filtro, sistema::FILTRO_COPIAS);
    EXPECT_EQ(g_pedidos[2].titulo, "Otro título");
}

TEST(Carpetas, SoloSeAbreUnaCarpetaQueExiste) {
    apoyo::abiertos();
    const std::string carpeta = apoyo::nueva_carpeta("explorar");
    const std::string fichero = apoyo::unir(carpeta, "programa.exe");
    apoyo::escribir(fichero, "MZ");
    // The length 3 in `std::string("a\0b", 3)` keeps the NUL inside the path; without it the
    // string would end at "a" and test a plain missing name.
    const std::pair<std::string, std::optional<std::string>> casos[] = {
        {"", std::nullopt},
        {apoyo::unir(carpeta, "no-existe"), std::nullopt},
        {fichero, std::nullopt},  // a file would run with its associated program
        {std::string("a\0b", 3), std::nullopt},
        {carpeta, carpeta},
    };
    for (const auto& [ruta, esperado] : casos) {
        EXPECT_EQ(sistema::_carpeta_existente(ruta), esperado) << ruta;
        // A refused path is ignored quietly: `abrir_explorador` must not throw for any row of the
        // table.
        EXPECT_NO_THROW(sistema::abrir_explorador(ruta)) << ruta;
    }
    // Only the folder reaches the shell.
    using A = std::pair<sistema::Abrir, std::string>;
    EXPECT_EQ(apoyo::abiertos(), (std::vector<A>{{sistema::Abrir::Carpeta, carpeta}}));
}

TEST(Proteccion, Base64) {
    // Lengths from 0 to 6 bytes go through each padding case twice. The last row has bytes above
    // 127 and a NUL, which needs the explicit length 3 to stay in the string.
    const std::pair<std::string, std::string> casos[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},           {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"},
    };
    for (const auto& [bytes, texto] : casos) {
        EXPECT_EQ(sistema::_base64(bytes), texto);
        EXPECT_EQ(sistema::_de_base64(texto), bytes) << texto;
    }
}

TEST(Proteccion, Descifrar) {
    const std::string mal_base64 = "La clave guardada no está bien codificada en Base64.";
    const std::string mal_utf8 = "La clave guardada no es texto UTF-8 válido.";
    // Text without a known prefix is returned as it is, and the prefixes are matched in lower case
    // only, so "B64:" counts as plain text. For "b64:" the steps are decoding and then the UTF-8
    // check: "aG9sYQ==" gives the four bytes of "hola".
    const std::pair<std::string, std::string> casos[] = {
        {"", ""},
        {"clave en claro", "clave en claro"},
        {"DPAPI:AQID", "DPAPI:AQID"},
        {"B64:aG9sYQ==", "B64:aG9sYQ=="},
        {"b64:", ""},
        {"b64:aG9sYQ==", "hola"},
        {"b64:aG9s\nYQ==", "hola"},                        // characters outside the alphabet are skipped
        {"b64:aG9sYQ==basura", "hola"},                    // padding ends the data
        {"b64:" + sistema::_base64("Begoña 12€"), "Begoña 12€"},
        {"b64:aG9sYQ", mal_base64},                        // padding missing
        {"b64:aG9sY", mal_base64},                         // one symbol too many
        {"b64:aG9sYQ=", mal_base64},                       // padding too short
        {"b64:" + sistema::_base64("\xff\xfe"), mal_utf8},
        {"b64:" + sistema::_base64("a\xed\xa0\x80"), mal_utf8},  // a surrogate
        // Bytes the platform does not unprotect, or no platform protection,
        // give nothing, never the protected bytes as if they were the secret.
        {"dpapi:", ""},
        {"dpapi:AQIDBA==", ""},
        // Where there is protection, the Base64 is decoded first.
        {"dpapi:no es base64", sistema::ES_WINDOWS ? mal_base64 : ""},
    };
    for (const auto& [entrada, esperado] : casos) {
        std::string r;
        try {
            // The result or the error's message lands in the same string, so one table covers both
            // outcomes. An exception of another type is not caught here and fails the test.
            r = sistema::descifrar(entrada);
        } catch (const ErrorValor& e) {
            r = e.what();
        }
        EXPECT_EQ(r, esperado) << entrada;
    }
}

TEST(Proteccion, CifrarYDescifrarParaEsteUsuario) {
    if (!sistema::ES_WINDOWS) GTEST_SKIP() << "la protección de datos del usuario (DPAPI) es de Windows";
    EXPECT_EQ(sistema::cifrar(""), "");
    // The three texts cover plain ASCII, multibyte characters and a length of 5000 bytes.
    for (const std::string& texto : {std::string("secreto"), std::string("Begoña 12€ «ñ»"), std::string(5000, 'x')}) {
        const std::string cifrado = sistema::cifrar(texto);
        ASSERT_TRUE(cifrado.starts_with("dpapi:")) << cifrado;
        EXPECT_EQ(cifrado.find(texto), std::string::npos);
        EXPECT_EQ(sistema::descifrar(cifrado), texto);
    }
    // Bytes that the platform did not protect are not unprotected.
    EXPECT_EQ(sistema::descifrar("dpapi:" + sistema::_base64("no protegido por nadie")), "");
}

TEST(Proteccion, CifrarSinProteccionDelSistema) {
    if (sistema::ES_WINDOWS) GTEST_SKIP() << "Windows tiene la protección de datos del usuario";
    // Empty text needs no protection, so it succeeds even where the system offers none.
    EXPECT_EQ(sistema::cifrar(""), "");
    try {
        sistema::cifrar("secreto");
        // Reached only when `cifrar` returns normally; without it, a missing exception would pass
        // unnoticed.
        ADD_FAILURE() << "sin error";
    } catch (const sistema::ErrorSistema& e) {
        EXPECT_STREQ(e.what(), "No se ha podido cifrar la clave (DPAPI).");
    }
}

TEST(Equipo, NombreCortadoEnSesentaCaracteres) {
    const char* antes = std::getenv("COMPUTERNAME");
    // Keeps an unset variable apart from an empty one, so that the last line can restore either
    // state exactly.
    const std::optional<std::string> guardado = antes != nullptr ? std::optional<std::string>(antes) : std::nullopt;
    std::string enes;
    // Each ñ takes two bytes in UTF-8: the name has 140 bytes and the expected cut has 120. A cut
    // at 60 bytes would leave only 30 letters.
    for (int i = 0; i < 70; ++i) enes += "ñ";
    std::string sesenta_enes;
    for (int i = 0; i < 60; ++i) sesenta_enes += "ñ";
    const std::pair<std::optional<std::string>, std::string> casos[] = {
        {std::nullopt, "equipo"},
        {"", "equipo"},
        {"OFICINA-1", "OFICINA-1"},
        {std::string(70, 'A'), std::string(60, 'A')},
        {enes, sesenta_enes},  // characters, not bytes
    };
    for (const auto& [valor, esperado] : casos) {
        apoyo::poner_entorno("COMPUTERNAME", valor ? valor->c_str() : nullptr);
        EXPECT_EQ(sistema::nombre_equipo(), esperado) << valor.value_or("(sin valor)");
    }
    apoyo::poner_entorno("COMPUTERNAME", guardado ? guardado->c_str() : nullptr);
}

// The file-system seam: Windows' rules for names, the long form of paths,
// and the entries as the engine reads them.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "apoyo/apoyo.hpp"
#include "common/errores.hpp"
#include "common/ficheros.hpp"
#include "storage/rutas.hpp"

namespace fs = std::filesystem;

namespace {

// Each of these three texts is the tail of a message: it starts with the » that closes the
// quotation opened by `nombre` below.
const std::string CARACTERES = "» no es válido en Windows: no puede llevar ninguno de los caracteres < > : \" | ? * ni "
                               "caracteres de control.";
const std::string DISPOSITIVO = "» no es válido en Windows: es el nombre de un dispositivo del sistema.";
const std::string FINAL = "» no es válido en Windows: no puede terminar en un punto ni en un espacio.";

// Wraps only the refused component, not the whole path: "C:\datos\a<b.db" is expected to give "El
// nombre «a<b.db» no es válido...".
std::string nombre(const std::string& n, const std::string& porque) { return "El nombre «" + n + porque; }

}  // namespace

// Calls the rule itself, which takes only text and answers with the refusal or nullopt, so these
// tables run on every platform.
TEST(Nombres, ReglasDeWindows) {
    // Every device name, in any letter case, with or without an extension,
    // in any component.
    std::vector<std::string> dispositivos = {"CON", "PRN", "AUX", "NUL", "COM\xC2\xB9", "LPT\xC2\xB3"};
    // Adds COM0 to COM9 and LPT0 to LPT9 to the six names above, the last two of which end in the
    // UTF-8 bytes of a superscript 1 and 3.
    for (int i = 0; i <= 9; ++i) {
        dispositivos.push_back("COM" + std::to_string(i));
        dispositivos.push_back("LPT" + std::to_string(i));
    }
    for (const std::string& d : dispositivos) {
        std::string minusculas = d;
        // Lowers ASCII letters only; the bytes of the superscript digits fall outside A to Z and
        // stay whole.
        for (char& c : minusculas) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        for (const std::string& n : {d, minusculas, minusculas + ".db", d + ".tar.gz", d + " .txt", d + " "}) {
            // The trailing blank is reported before the device name: "CON " expects FINAL, while
            // "CON .txt" is still the device, blank and extension notwithstanding.
            const std::string esperado = n.back() == ' ' ? nombre(n, FINAL) : nombre(n, DISPOSITIVO);
            // The same name as the last component, as a folder in the middle and as a bare
            // relative path: the position must not change the answer.
            EXPECT_EQ(ficheros::_rechazo_de_nombre("C:\\copias\\" + n), esperado) << n;
            EXPECT_EQ(ficheros::_rechazo_de_nombre("C:\\" + n + "\\copia.db"), esperado) << n;
            EXPECT_EQ(ficheros::_rechazo_de_nombre(n), esperado) << n;
        }
    }
    // Every reserved character and the control characters, wherever they stand.
    for (const std::string c : {"<", ">", ":", "\"", "|", "?", "*", "\x01", "\x1f", "\t"}) {
        // Joined at run time, because inside a single literal the escape \x01 would also take the
        // "b" after it as a hex digit.
        const std::string n = "a" + c + "b.db";
        EXPECT_EQ(ficheros::_rechazo_de_nombre("C:\\datos\\" + n), nombre(n, CARACTERES)) << c;
        // A forward slash separates components too, so the message must quote only the part
        // between the slashes.
        EXPECT_EQ(ficheros::_rechazo_de_nombre("D:/" + n + "/x"), nombre(n, CARACTERES)) << c;
        EXPECT_EQ(ficheros::_rechazo_de_nombre("\\\\servidor\\compartida\\" + n), nombre(n, CARACTERES)) << c;
    }
    // Each path with its expected refusal, nullopt meaning accepted. Where a name breaks two rules
    // the row fixes which one is reported: "con." gives FINAL, not DISPOSITIVO.
    const std::pair<std::string, std::optional<std::string>> casos[] = {
        // A drive's colon, and "." and ".." steps, are no names.
        {"C:\\Users\\Begoña\\copia.db", std::nullopt},
        {"c:copia.db", std::nullopt},
        {"C:\\a\\.\\b\\..\\c.db", std::nullopt},
        {"..\\copias\\", std::nullopt},
        {"\\\\servidor\\compartida\\copias\\orvela.db", std::nullopt},
        {"\\\\?\\C:\\copias\\orvela.db", std::nullopt},
        {"\\\\?\\UNC\\servidor\\compartida\\orvela.db", std::nullopt},
        // Names that only look like devices.
        {"C:\\con1\\console.db", std::nullopt},
        {"C:\\comx\\com10.db", std::nullopt},
        {"C:\\lpt\\auxiliar.db", std::nullopt},
        {"C:\\datos\\.oculto", std::nullopt},
        {"C:\\datos\\con.\\x", nombre("con.", FINAL)},
        // A colon past the drive, a second drive, a trailing dot or blank.
        {"C:\\datos\\copia.db:flujo", nombre("copia.db:flujo", CARACTERES)},
        {"C:\\D:\\x", nombre("D:", CARACTERES)},
        {" C:\\x", nombre(" C:", CARACTERES)},
        {"C:\\datos.\\copia.db", nombre("datos.", FINAL)},
        {"C:\\datos \\copia.db", nombre("datos ", FINAL)},
        {"C:\\datos\\copia.db ", nombre("copia.db ", FINAL)},
        // The device namespace.
        {"\\\\.\\COM1", "La ruta «\\\\.\\COM1» nombra un dispositivo de Windows, no un fichero ni una carpeta."},
        {"//./PhysicalDrive0", "La ruta «//./PhysicalDrive0» nombra un dispositivo de Windows, no un fichero ni una carpeta."},
    };
    for (const auto& [ruta, esperado] : casos) EXPECT_EQ(ficheros::_rechazo_de_nombre(ruta), esperado) << ruta;
}

// `comprobar_nombre` turns the refusal into an ErrorValor on Windows only; elsewhere the same
// names must pass.
TEST(Nombres, SoloWindowsLosRechaza) {
    const std::string ruta = apoyo::unir(apoyo::nueva_carpeta("nombres"), "com1.db");
#ifdef _WIN32
    try {
        ficheros::comprobar_nombre(ruta);
        // Without this, a call that returned normally would let the test pass, since the check of
        // the text runs only in the handler.
        ADD_FAILURE() << "sin error";
    } catch (const ErrorValor& e) {
        EXPECT_EQ(e.what(), nombre("com1.db", DISPOSITIVO));
    }
#else
    // Legal names on Linux: nothing is refused.
    EXPECT_NO_THROW(ficheros::comprobar_nombre(ruta));
    // Holds a colon, a bar, a question mark and a final dot, so it would break two of the Windows
    // rules at once.
    EXPECT_NO_THROW(ficheros::comprobar_nombre(apoyo::unir(apoyo::raiz(), "a:b|c?.")));
#endif
}

#ifdef _WIN32
TEST(FormaLarga, Tabla) {
    // Relative rows are expected to be completed with the current folder, so it must not change
    // while the test runs.
    const std::string actual = ficheros::texto_camino(fs::current_path());
    const std::string largo(300, 'a');
    const std::pair<std::string, std::string> forzados[] = {
        {"C:\\a\\b", "\\\\?\\C:\\a\\b"},
        {"C:/a/./b/../c", "\\\\?\\C:\\a\\c"},
        {"C:\\a\\b.", "\\\\?\\C:\\a\\b"},
        {"\\\\servidor\\compartida\\a", "\\\\?\\UNC\\servidor\\compartida\\a"},
        {"//servidor/compartida/a/../b", "\\\\?\\UNC\\servidor\\compartida\\b"},
        {"datos\\x", "\\\\?\\" + actual + "\\datos\\x"},
        {".\\datos\\..\\y", "\\\\?\\" + actual + "\\y"},
        // Already in the long form, or a device: as they are.
        {"\\\\?\\C:\\a\\..\\b", "\\\\?\\C:\\a\\..\\b"},
        {"\\\\?\\UNC\\s\\c\\x", "\\\\?\\UNC\\s\\c\\x"},
        {"\\\\.\\pipe\\x", "\\\\.\\pipe\\x"},
    };
    for (const auto& [ruta, larga] : forzados) EXPECT_EQ(ficheros::_forma_larga(ruta, 0), larga) << ruta;
    // With the engine's limit: only what reaches it.
    const std::string corta = "C:\\" + std::string(244, 'b');  // 247 units
    // The edge lies between 247 and 248 units: "C:\" plus 244 letters is 247 and stays as it is,
    // and one letter more gets the prefix. Short relative paths stay relative.
    const std::pair<std::string, std::string> casos[] = {
        {"C:\\a\\b", "C:\\a\\b"},
        {"datos\\x", "datos\\x"},
        {corta, corta},
        {corta + "c", "\\\\?\\" + corta + "c"},
        {"C:\\" + largo, "\\\\?\\C:\\" + largo},
        {"C:/" + largo + "/./x", "\\\\?\\C:\\" + largo + "\\x"},
        {"\\\\servidor\\compartida\\" + largo, "\\\\?\\UNC\\servidor\\compartida\\" + largo},
        // Counted in UTF-16 units, not in bytes: 150 "ñ" are 300 bytes.
        {"C:\\" + [] {
             // 3 + 150 = 153 units, below the limit, so the path must come back unchanged; counted
             // as bytes it would be 303 and gain the prefix.
             std::string s;
             for (int i = 0; i < 150; ++i) s += "ñ";
             return s;
         }(),
         "C:\\" + [] {
             std::string s;
             for (int i = 0; i < 150; ++i) s += "ñ";
             return s;
         }()},
    };
    for (const auto& [ruta, larga] : casos) EXPECT_EQ(ficheros::_forma_larga(ruta), larga) << ruta;
    EXPECT_EQ(ficheros::sistema("C:\\" + largo).wstring(), L"\\\\?\\C:\\" + std::wstring(300, L'a'));
    EXPECT_EQ(ficheros::texto_sistema("C:\\" + largo), "\\\\?\\C:\\" + largo);
}
#endif

// The steps share one folder and depend on their order: the file is written, read, renamed and
// deleted, and the folder must end up empty.
TEST(Entradas, LoQueElMotorLee) {
    const std::string c = apoyo::nueva_carpeta("entradas");
    const std::string f = apoyo::unir(c, "fichero.txt");
    apoyo::escribir(f, "12345");
    EXPECT_EQ(ficheros::estado(f).tipo, ficheros::Tipo::fichero);
    EXPECT_EQ(ficheros::estado(f).tamano, 5u);
    EXPECT_EQ(ficheros::estado(c).tipo, ficheros::Tipo::carpeta);
    // A missing entry is an ordinary answer here, not an exception.
    EXPECT_EQ(ficheros::estado(apoyo::unir(c, "no")).tipo, ficheros::Tipo::ninguno);
    EXPECT_TRUE(ficheros::existe(f));
    EXPECT_FALSE(ficheros::existe(apoyo::unir(c, "no")));
    EXPECT_EQ(ficheros::nombres(c), std::vector<std::string>{"fichero.txt"});
    // nullopt tells a folder that cannot be listed from an empty one, which would give an empty
    // vector.
    EXPECT_EQ(ficheros::nombres(apoyo::unir(c, "no")), std::nullopt);
    // Two spellings of one path, the second through a "." step, must count as the same file.
    EXPECT_TRUE(ficheros::mismo_fichero(f, apoyo::unir(apoyo::unir(c, "."), "fichero.txt")));
    EXPECT_FALSE(ficheros::mismo_fichero(f, c));
    ficheros::renombrar(f, apoyo::unir(c, "otro.txt"));
    EXPECT_EQ(apoyo::leer(apoyo::unir(c, "otro.txt")), "12345");
    // The rename above already moved `f` away, so this one has no source and must throw.
    EXPECT_THROW(ficheros::renombrar(f, apoyo::unir(c, "x")), ficheros::ErrorFicheros);
    EXPECT_TRUE(ficheros::borrar(apoyo::unir(c, "otro.txt")));
    // True means that the file is no longer there, not that this call removed it, so deleting
    // twice is no failure.
    EXPECT_TRUE(ficheros::borrar(apoyo::unir(c, "otro.txt")));  // gone already
    EXPECT_EQ(apoyo::ficheros(c).size(), 0u);
#ifdef _WIN32
    // The same in a folder past the system's limit.
    const std::string larga = apoyo::unir(c, std::string(120, 'x') + apoyo::SEP + std::string(120, 'y') +
                                                 apoyo::SEP + std::string(120, 'z'));
    // Three nested names of 120 letters: each is within the limit for one component, but together
    // they pass the 260 characters of a classic Windows path.
    rutas::crear_carpetas(larga);
    const std::string g = apoyo::unir(larga, "largo.txt");
    apoyo::escribir(g, "abc");
    EXPECT_EQ(ficheros::estado(g).tamano, 3u);
    EXPECT_EQ(ficheros::nombres(larga), std::vector<std::string>{"largo.txt"});
    // A held file: its attributes are still read.
    const apoyo::Retenido retenido(g);
    // `retenido` lives until the end of the test, so both checks run while the file is held:
    // `estado` must still answer, and `en_uso` must return a value.
    EXPECT_EQ(ficheros::estado(g).tipo, ficheros::Tipo::fichero);
    EXPECT_TRUE(ficheros::en_uso(g, false).has_value());
#endif
}

// The reader's zip layer on its own: the bounds on a hostile directory, the
// members it refuses, and reads that fail below it, also in the middle of a
// workbook read.
#include <gtest/gtest.h>

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "apoyo/libro.hpp"
#include "common/ficheros.hpp"
#include "import/hoja.hpp"
#include "import/lector.hpp"
#include "import/paquete.hpp"
#include "import/tabla.hpp"
#include "import/zip.hpp"
#include "storage/rutas.hpp"

using apoyo::DANADO;
using apoyo::FuenteMemoria;
using apoyo::MiembroZip;

namespace {

void poner16(std::string& s, std::size_t en, std::uint32_t v) {
    s[en] = static_cast<char>(v & 0xff);
    s[en + 1] = static_cast<char>((v >> 8) & 0xff);
}
void poner32(std::string& s, std::size_t en, std::uint32_t v) {
    poner16(s, en, v & 0xffff);
    poner16(s, en + 2, v >> 16);
}
void mas64(std::string& s, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void mas32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The zip64 end record and locator, then an end record that defers to them.
std::string fin64(std::uint64_t registro, std::uint64_t entradas, std::uint64_t tamano, std::uint64_t inicio) {
    std::string s;
    mas32(s, 0x06064b50);
    mas64(s, 44);
    mas32(s, 0x002d002d);
    mas32(s, 0);
    mas32(s, 0);
    mas64(s, entradas);
    mas64(s, entradas);
    mas64(s, tamano);
    mas64(s, inicio);
    mas32(s, 0x07064b50);
    mas32(s, 0);
    mas64(s, registro);
    mas32(s, 1);
    mas32(s, 0x06054b50);
    mas32(s, 0);
    mas32(s, 0xffffffff);
    mas32(s, 0xffffffff);
    mas32(s, 0xffffffff);
    s.push_back('\0');
    s.push_back('\0');
    return s;
}

// What opening the archive and reading every member gives: "" or the
// opening's error, then name=contents or name!error for each member.
std::string lectura(std::unique_ptr<lector::zip::Fuente> fuente) {
    std::unique_ptr<lector::zip::Archivo> a;
    try {
        a = std::make_unique<lector::zip::Archivo>(std::move(fuente));
    } catch (const ErrorOrvela& e) {
        return e.what();
    }
    std::string r;
    for (const lector::zip::Entrada& e : a->entradas()) {
        r += " " + e.nombre;
        try {
            lector::zip::Contenido f(*a, e);
            std::string d;
            char b[100];
            while (const std::size_t k = f.leer(b, sizeof b)) d.append(b, k);
            r += "=" + d;
        } catch (const ErrorOrvela& x) {
            r += std::string("!") + (std::string(x.what()) == DANADO ? "dañado" : x.what());
        }
    }
    return r;
}

std::string lectura(const std::string& imagen) { return lectura(std::make_unique<FuenteMemoria>(imagen)); }

std::size_t central(const std::string& s, std::size_t i) {
    std::size_t p = 0;
    for (std::size_t j = 0; j <= i; ++j) p = s.find(std::string("PK\x01\x02", 4), j == 0 ? 0 : p + 1);
    return p;
}

// A source over another with a stretch of bytes that cannot be read: reading
// them fails, or they read as the end of the file (as when the file shrank),
// for reads that go wrong under the reader.
class FuenteRota : public lector::zip::Fuente {
public:
    static constexpr std::uint64_t TRAMO = 1000;
    FuenteRota(std::unique_ptr<lector::zip::Fuente> f, std::uint64_t desde, bool acaba)
        : f_(std::move(f)), desde_(desde), acaba_(acaba) {}
    std::uint64_t tamano() const override { return f_->tamano(); }
    std::size_t leer(std::uint64_t desde, char* destino, std::size_t n) override {
        if (desde < desde_ + TRAMO && desde + n > desde_) {
            if (!acaba_) throw ErrorOrvela(apoyo::LECTURA_FALLIDA + std::system_category().message(EIO));
            if (desde >= desde_) return 0;
            n = static_cast<std::size_t>(desde_ - desde);
        }
        return f_->leer(desde, destino, n);
    }

private:
    std::unique_ptr<lector::zip::Fuente> f_;
    std::uint64_t desde_;
    bool acaba_;
};

}  // namespace

TEST(Directorio, DeclaradoHostilSeRechazaSinLeerlo) {
    struct Caso {
        std::string nombre;
        std::uint64_t entradas;
        std::uint64_t tamano;
        std::uint64_t hueco;  // bytes before the end records, where the directory would be
    };
    const std::vector<Caso> casos = {
        {"más entradas que el límite", lector::zip::MAX_ENTRADAS + 1, (lector::zip::MAX_ENTRADAS + 1) * 46,
         (lector::zip::MAX_ENTRADAS + 1) * 46},
        {"directorio mayor que el límite", 1, lector::zip::MAX_DIRECTORIO + 1, lector::zip::MAX_DIRECTORIO + 1},
        {"entradas sin sitio en el directorio", 1000, 1000 * 46 - 1, 1000 * 46},
        {"cuenta enorme", 1ull << 40, 1000, 1000},
    };
    for (const Caso& c : casos) {
        std::string imagen(static_cast<std::size_t>(c.hueco), '\0');
        imagen += fin64(c.hueco, c.entradas, c.tamano, 0);
        std::uint64_t leidos = 0;
        EXPECT_EQ(apoyo::lectura_de([&] { lector::zip::Archivo a(std::make_unique<FuenteMemoria>(imagen, &leidos)); }),
                  DANADO)
            << c.nombre;
        // Only the end of the file was read.
        EXPECT_LT(leidos, 70'000u) << c.nombre;
    }
}

TEST(Directorio, MuchasEntradasConCuentaZip64) {
    // More entries than the end record can count, each found by its name.
    std::vector<MiembroZip> m;
    constexpr std::uint32_t N = 70'000;
    for (std::uint32_t i = 0; i < N; ++i) m.push_back({"m" + std::to_string(i), std::to_string(i), false});
    std::string s = apoyo::zip(m);
    const std::size_t fin = s.size() - 22;
    const auto leer32 = [&](std::size_t en) {
        std::uint32_t v = 0;
        for (std::size_t i = 4; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(s[en + i]);
        return v;
    };
    const std::uint32_t tamano = leer32(fin + 12);
    const std::uint32_t inicio = leer32(fin + 16);
    s.resize(fin);
    s += fin64(fin, N, tamano, inicio);
    lector::zip::Archivo a(std::make_unique<FuenteMemoria>(s));
    ASSERT_EQ(a.entradas().size(), N);
    for (const std::uint32_t i : {0u, 65'535u, 65'536u, N - 1}) {
        const lector::zip::Entrada* e = a.buscar("m" + std::to_string(i));
        ASSERT_NE(e, nullptr) << i;
        lector::zip::Contenido f(a, *e);
        char b[16];
        const std::size_t k = f.leer(b, sizeof b);
        EXPECT_EQ(std::string(b, k), std::to_string(i));
    }
    EXPECT_EQ(a.buscar("m70000"), nullptr);
}

TEST(Miembros, RechazosYCabecerasLocales) {
    const std::string a_xml = "contenido de a";
    const std::string base = apoyo::zip({{"a.xml", a_xml}, {"b.xml", "de b", false}});
    const std::size_t local_b = base.find(std::string("PK\x03\x04", 4), 1);
    const std::size_t ca = central(base, 0);
    const auto cambiado = [&](std::size_t en, std::uint32_t v, int bytes) {
        std::string s = base;
        if (bytes == 2) {
            poner16(s, en, v);
        } else {
            poner32(s, en, v);
        }
        return s;
    };
    const std::string bien_b = " b.xml=de b";
    const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> casos = {
        {"sano", {base, " a.xml=" + a_xml + bien_b}},
        {"cifrado",
         {apoyo::zip(
              {{"a.xml", a_xml, true, std::nullopt, std::nullopt, std::nullopt, true}, {"b.xml", "de b", false}}),
          " a.xml!dañado" + bien_b}},
        {"bzip2",
         {apoyo::zip({{"a.xml", a_xml, true, std::nullopt, std::nullopt, 12}, {"b.xml", "de b", false}}),
          " a.xml!dañado" + bien_b}},
        {"lzma",
         {apoyo::zip({{"a.xml", a_xml, true, std::nullopt, std::nullopt, 14}, {"b.xml", "de b", false}}),
          " a.xml!dañado" + bien_b}},
        // The AES marker without its field is a damaged directory.
        {"aes sin su campo",
         {apoyo::zip({{"a.xml", a_xml, true, std::nullopt, std::nullopt, 99}, {"b.xml", "de b", false}}), DANADO}},
        {"firma local", {cambiado(0, 0x04034b51, 4), " a.xml!dañado" + bien_b}},
        {"método local", {cambiado(8, 0, 2), " a.xml!dañado" + bien_b}},
        {"nombre local",
         {[&] {
              std::string s = base;
              s[30] = 'A';
              return s;
          }(),
          " a.xml!dañado" + bien_b}},
        {"largo del nombre local", {cambiado(26, 4, 2), " a.xml!dañado" + bien_b}},
        {"datos que pasan del directorio", {cambiado(local_b + 28, 0x2000, 2), " a.xml=" + a_xml + " b.xml!dañado"}},
        {"cabecera local tras el directorio", {cambiado(ca + 42, static_cast<std::uint32_t>(ca), 4), DANADO}},
        {"guardado mayor que sus datos",
         {apoyo::zip({{"a.xml", a_xml}, {"b.xml", "de b", false, 5}}), " a.xml=" + a_xml + " b.xml!dañado"}},
        {"guardado menor que sus datos",
         {apoyo::zip({{"a.xml", a_xml}, {"b.xml", "de b", false, 3}}), " a.xml=" + a_xml + " b.xml!dañado"}},
        {"crc",
         {apoyo::zip({{"a.xml", a_xml, true, std::nullopt, 7}, {"b.xml", "de b", false}}),
          " a.xml!" + apoyo::crc_malo("a.xml") + bien_b}},
        {"vacío con crc", {apoyo::zip({{"a.xml", "", false, std::nullopt, 7}}), " a.xml="}},
        // An invalid deflate block type.
        {"datos comprimidos rotos",
         {apoyo::zip({{"a.xml", "\xff\xff\xff", false, 10, 0, std::uint16_t{8}}, {"b.xml", "de b", false}}),
          " a.xml!" + apoyo::datos_danados("a.xml") + bien_b}},
    };
    for (const auto& [nombre, caso] : casos) EXPECT_EQ(lectura(caso.first), caso.second) << nombre;
}

TEST(Directorio, UnArchivoConUnSoloSentido) {
    // An archive that other readers could read otherwise is damaged: a name
    // listed twice (the engine would read the first copy, others the last),
    // also once a Unicode path field names the entry, and parts on another
    // disk; names that differ in letter case are two names.
    std::string ruta_unicode = "\x01";
    const std::string otro = "b.xml";
    mas32(ruta_unicode, static_cast<std::uint32_t>(
                            crc32(0, reinterpret_cast<const Bytef*>(otro.data()), static_cast<uInt>(otro.size()))));
    ruta_unicode += "a.xml";
    std::string campo;
    campo.push_back('\x75');
    campo.push_back('\x70');
    campo.push_back(static_cast<char>(ruta_unicode.size()));
    campo.push_back('\0');
    campo += ruta_unicode;
    MiembroZip con_ruta{"b.xml", "dos", false};
    con_ruta.extra = campo;
    MiembroZip en_disco{"b.xml", "dos", false};
    en_disco.disco = 1;
    MiembroZip en_disco_64{"b.xml", "dos", false};
    en_disco_64.disco = 0xffff;
    const std::string sano = apoyo::zip({{"a.xml", "uno"}, {"b.xml", "dos"}});
    const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> casos = {
        {"nombre repetido", {apoyo::zip({{"a.xml", "uno"}, {"b.xml", "dos"}, {"a.xml", "tres"}}), DANADO}},
        {"nombre repetido por su ruta unicode", {apoyo::zip({{"a.xml", "uno"}, con_ruta}), DANADO}},
        {"ruta unicode propia", {apoyo::zip({{"c.xml", "uno"}, con_ruta}), " c.xml=uno a.xml=dos"}},
        {"nombres en otra caja", {apoyo::zip({{"a.xml", "uno"}, {"A.XML", "dos"}}), " a.xml=uno A.XML=dos"}},
        {"entrada en otro disco", {apoyo::zip({{"a.xml", "uno"}, en_disco}), DANADO}},
        {"entrada en el disco de zip64", {apoyo::zip({{"a.xml", "uno"}, en_disco_64}), DANADO}},
        {"sano", {sano, " a.xml=uno b.xml=dos"}},
    };
    for (const auto& [nombre, caso] : casos) EXPECT_EQ(lectura(caso.first), caso.second) << nombre;

    // The zip64 end record names the disk it is on and the directory's.
    const std::size_t fin = sano.size() - 22;
    std::string base = sano.substr(0, fin);
    const auto leer32 = [&](std::size_t en) {
        std::uint32_t v = 0;
        for (std::size_t i = 4; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(sano[en + i]);
        return v;
    };
    base += fin64(fin, 2, leer32(fin + 12), leer32(fin + 16));
    EXPECT_EQ(lectura(base), " a.xml=uno b.xml=dos");
    for (const std::size_t campo_disco : {std::size_t{16}, std::size_t{20}}) {
        std::string s = base;
        poner32(s, fin + campo_disco, 1);
        EXPECT_EQ(lectura(s), DANADO) << campo_disco;
    }
}

TEST(Miembros, BytesTrasElFinDelFlujoComprimido) {
    // The deflate stream ends before the compressed size the entry declares:
    // the bytes after it are damage, not padding (which would let a member
    // pass the bound on inflation).
    const std::string datos(50, 'x');
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(datos.data()), static_cast<uInt>(datos.size())));
    const auto tam = static_cast<std::uint32_t>(datos.size());
    for (const std::size_t relleno : {std::size_t{1}, std::size_t{100'000}}) {
        MiembroZip m{"a.xml", apoyo::desinflado(datos) + std::string(relleno, '\0'), false, tam, crc, std::uint16_t{8}};
        EXPECT_EQ(lectura(apoyo::zip({m})), " a.xml!dañado") << relleno;
    }
    MiembroZip justo{"a.xml", apoyo::desinflado(datos), false, tam, crc, std::uint16_t{8}};
    EXPECT_EQ(lectura(apoyo::zip({justo})), " a.xml=" + datos);
}

TEST(Lectura, FallosBajoElLector) {
    const std::string imagen = apoyo::zip({{"a.xml", "uno"}, {"hoja.xml", std::string(300'000, 'x'), false}});
    const std::size_t datos_hoja = imagen.find(std::string("PK\x03\x04", 4), 1) + 30 + 8;
    const auto rota = [&](std::uint64_t desde, bool acaba) {
        return lectura(std::make_unique<FuenteRota>(std::make_unique<FuenteMemoria>(imagen), desde, acaba));
    };
    const std::string ES = apoyo::LECTURA_FALLIDA + std::system_category().message(EIO);
    EXPECT_EQ(rota(datos_hoja + 150'000, false), " a.xml=uno hoja.xml!" + ES);
    // The file shrank after its directory was read.
    EXPECT_EQ(rota(datos_hoja + 150'000, true), " a.xml=uno hoja.xml!" + apoyo::FICHERO_ACORTADO);
    EXPECT_EQ(rota(central(imagen, 0) + 10, false), ES);
    // The descriptor source gives the system's reason.
#ifdef _WIN32
    // A descriptor open for writing only: the read is refused.
    const std::string fichero = apoyo::unir(apoyo::nueva_carpeta("zip"), "solo_escritura.zip");
    apoyo::escribir(fichero, imagen);
    const int fd = ::_wopen(ficheros::camino(fichero).c_str(), _O_WRONLY | _O_BINARY);
    const int codigo = ERROR_ACCESS_DENIED;
#else
    const int fd = ::open(apoyo::nueva_carpeta("zip").c_str(), O_RDONLY | O_CLOEXEC);
    const int codigo = EISDIR;
#endif
    ASSERT_GE(fd, 0);
    EXPECT_EQ(lectura(lector::zip::fuente_de_descriptor(fd)), apoyo::LECTURA_FALLIDA + std::system_category().message(codigo));
}

namespace {

// Where the source that the package opens starts failing, and whether the
// file ends there instead.
std::uint64_t falla_desde = 0;
bool falla_acaba = false;

std::unique_ptr<lector::zip::Fuente> apertura_que_falla(int fd) {
    return std::make_unique<FuenteRota>(lector::zip::fuente_de_descriptor(fd), falla_desde, falla_acaba);
}

// The message of what `f` raises: ErrorOrvela's own text, or that of
// another type marked as such.
template <class F>
std::string fallo_de(F&& f) {
    try {
        f();
    } catch (const lector::ErrorLectura& e) {
        return std::string("ErrorLectura: ") + e.what();
    } catch (const ErrorOrvela& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("otro: ") + e.what();
    }
    return "sin error";
}

}  // namespace

TEST(Lectura, FalloEnMitadDeLaHojaNoDaTabla) {
    // A stored sheet, read in pieces: the read fails after rows went out.
    std::string filas;
    for (int i = 1; i <= 5000; ++i)
        filas += "<row><c t=\"inlineStr\"><is><t>fila " + std::to_string(i) + "</t></is></c></row>";
    std::vector<MiembroZip> m;
    for (const auto& [n, d] : apoyo::libro_simple(filas)) m.push_back({n, d, n != "xl/worksheets/sheet1.xml"});
    const std::string imagen = apoyo::zip(m);
    const std::string ruta = apoyo::guardar_imagen(imagen);
    {
        lector::zip::Archivo a(std::make_unique<FuenteMemoria>(imagen));
        const lector::zip::Entrada* hoja = a.buscar("xl/worksheets/sheet1.xml");
        ASSERT_NE(hoja, nullptr);
        ASSERT_GT(hoja->comprimido, 200'000u);
        falla_desde = hoja->desplazamiento + hoja->comprimido / 2;
    }
    ASSERT_EQ(lector::leer(ruta).total, 4999);
    struct Restaurar {
        lector::zip::Abridor antes = lector::zip::cambiar_abridor(&apertura_que_falla);
        ~Restaurar() { lector::zip::cambiar_abridor(antes); }
    } restaurar;
    const std::string ES = apoyo::LECTURA_FALLIDA + std::system_category().message(EIO);
    std::size_t vistas = 0;
    try {
        lector::Paquete z = lector::_abrir_zip(ruta);
        lector::_filas_xlsx(z, std::nullopt, [&](const lector::Fila&) { ++vistas; });
        ADD_FAILURE() << "sin error";
    } catch (const lector::ErrorLectura& e) {
        ADD_FAILURE() << e.what();
    } catch (const ErrorOrvela& e) {
        EXPECT_EQ(e.what(), ES);
    }
    EXPECT_GT(vistas, 0u);
    EXPECT_LT(vistas, 5000u);
    // The whole read hands out no table.
    std::optional<lector::Tabla> t;
    try {
        t = lector::leer(ruta);
        ADD_FAILURE() << "sin error";
    } catch (const lector::ErrorLectura& e) {
        ADD_FAILURE() << e.what();
    } catch (const ErrorOrvela& e) {
        EXPECT_EQ(e.what(), ES);
    }
    EXPECT_FALSE(t.has_value());
}

TEST(Lectura, FalloMientrasSeInflaLaHojaLlegaEntero) {
    // A sheet large enough to be inflated many chunks ahead of its parse,
    // and a large shared-strings part; the source fails early, half-way or
    // in the last bytes of one of them, or the file ends there, or the CRC
    // is wrong.
    const int FILAS = 20'000;
    std::string filas;
    std::string textos = "<sst xmlns=\"" + apoyo::NS_HOJA + "\">";
    for (int i = 1; i <= FILAS; ++i) {
        filas += "<row><c t=\"inlineStr\"><is><t>fila " + std::to_string(i) + "</t></is></c><c t=\"s\"><v>" +
                 std::to_string(i - 1) + "</v></c></row>";
        textos += "<si><t>texto " + std::to_string(i) + "</t></si>";
    }
    textos += "</sst>";
    const std::map<std::string, std::string> partes = apoyo::libro_simple(filas, std::nullopt, textos);
    const std::string HOJA = "xl/worksheets/sheet1.xml";
    const std::string TEXTOS = "xl/sharedStrings.xml";
    const std::string ES = apoyo::LECTURA_FALLIDA + std::system_category().message(EIO);
    struct Caso {
        std::string nombre;
        std::string parte;  // where it fails
        bool comprimir;
        double donde;       // fraction of the part's compressed data
        bool acaba;
        bool crc_malo;
        std::string error;
    };
    const std::vector<Caso> casos = {
        {"guardada, al principio", HOJA, false, 0.01, false, false, ES},
        {"guardada, en mitad", HOJA, false, 0.5, false, false, ES},
        {"guardada, al final", HOJA, false, 1.0, false, false, ES},
        {"guardada, el fichero acaba al final", HOJA, false, 1.0, true, false, apoyo::FICHERO_ACORTADO},
        {"comprimida, al principio", HOJA, true, 0.01, false, false, ES},
        {"comprimida, al final", HOJA, true, 1.0, false, false, ES},
        {"comprimida, el fichero acaba en mitad", HOJA, true, 0.5, true, false, apoyo::FICHERO_ACORTADO},
        {"comprimida, crc malo", HOJA, true, -1, false, true, apoyo::crc_malo(HOJA)},
        {"guardada, crc malo", HOJA, false, -1, false, true, apoyo::crc_malo(HOJA)},
        {"textos, al final", TEXTOS, true, 1.0, false, false, ES},
        {"textos, crc malo", TEXTOS, true, -1, false, true, apoyo::crc_malo(TEXTOS)},
    };
    for (const Caso& c : casos) {
        std::vector<MiembroZip> m;
        for (const auto& [n, d] : partes) {
            m.push_back({n, d, n == c.parte ? c.comprimir : true});
            if (n == c.parte && c.crc_malo) m.back().crc = 12345;
        }
        // Keeps the last bytes of the sheet out of the tail of the file,
        // which the package reads when it looks for the directory.
        m.push_back({"relleno.bin", std::string(128 * 1024, 'r'), false});
        const std::string imagen = apoyo::zip(m);
        const std::string ruta = apoyo::guardar_imagen(imagen);
        {
            lector::zip::Archivo a(std::make_unique<FuenteMemoria>(imagen));
            const lector::zip::Entrada* e = a.buscar(c.parte);
            ASSERT_NE(e, nullptr);
            ASSERT_GT(e->tamano, 512u * 1024) << c.nombre;
            const std::uint64_t datos = e->desplazamiento + 30 + e->crudo.size();
            // Late, the failing stretch still ends inside the data, before
            // what the package reads when it opens.
            const auto en = static_cast<std::uint64_t>(static_cast<double>(e->comprimido) * c.donde);
            falla_desde = c.donde < 0 ? imagen.size() : datos + std::min(en, e->comprimido - FuenteRota::TRAMO - 10);
            falla_acaba = c.acaba;
        }
        const lector::zip::Abridor antes = lector::zip::cambiar_abridor(&apertura_que_falla);
        struct Restaurar {
            lector::zip::Abridor a;
            ~Restaurar() { lector::zip::cambiar_abridor(a); }
        } restaurar{antes};
        std::size_t vistas = 0;
        EXPECT_EQ(fallo_de([&] {
                      lector::Paquete z = lector::_abrir_zip(ruta);
                      lector::_filas_xlsx(z, std::nullopt, [&](const lector::Fila&) { ++vistas; });
                  }),
                  c.error)
            << c.nombre;
        // The rows before the failing stretch went out (of a compressed
        // sheet, those before the compressed chunk that holds it), and none
        // after it.
        if (c.parte == HOJA && c.donde == 1.0) {
            EXPECT_GT(vistas, c.comprimir ? 0 : static_cast<std::size_t>(FILAS) * 9 / 10) << c.nombre;
        }
        if (c.parte == TEXTOS) {
            EXPECT_EQ(vistas, 0u) << c.nombre;
        }
        EXPECT_LE(vistas, static_cast<std::size_t>(FILAS)) << c.nombre;
        EXPECT_EQ(fallo_de([&] { lector::leer(ruta); }), c.error) << c.nombre;
        EXPECT_EQ(fallo_de([&] { lector::leer(ruta, std::nullopt, 20); }), c.error) << c.nombre;
    }
    falla_acaba = false;
}

TEST(Lectura, QuienDejaDeLeerLaHojaAntesDeSuFinAcabaLimpio) {
    // The reader of the rows stops early, by its own exception or the
    // table's budget, while the sheet is still being inflated ahead of it.
    std::string filas;
    for (int i = 1; i <= 20'000; ++i)
        filas += "<row><c t=\"inlineStr\"><is><t>una fila de texto número " + std::to_string(i) + "</t></is></c></row>";
    const std::string ruta = apoyo::guardar_libro(apoyo::libro_simple(filas));
    struct Basta {};
    for (const std::size_t tras : {std::size_t{0}, std::size_t{1}, std::size_t{20}, std::size_t{10'000}, std::size_t{19'999}}) {
        std::size_t vistas = 0;
        lector::Paquete z = lector::_abrir_zip(ruta);
        EXPECT_THROW(lector::_filas_xlsx(z, std::nullopt,
                                         [&](const lector::Fila&) {
                                             if (vistas == tras) throw Basta{};
                                             ++vistas;
                                         }),
                     Basta);
        EXPECT_EQ(vistas, tras);
    }
    for (const std::size_t limite : {std::size_t{1000}, std::size_t{200'000}}) {
        lector::Paquete z = lector::_abrir_zip(ruta);
        EXPECT_EQ(fallo_de([&] {
                      lector::_tabla([&](const lector::Receptor& r) { lector::_filas_xlsx(z, std::nullopt, r); },
                                     std::nullopt, limite);
                  }),
                  std::string("ErrorLectura: ") + lector::DEMASIADO_GRANDE);
    }
    // And the whole read still works after all of them.
    EXPECT_EQ(lector::leer(ruta).total, 19'999);
    EXPECT_EQ(lector::leer(ruta, std::nullopt, 20).filas.size(), 20u);
}

namespace {

int lanzados = 0;

// The thread that a large member asks for, counted; or none to be had.
std::thread contado(std::function<void()> f) {
    ++lanzados;
    return std::thread(std::move(f));
}
std::thread sin_hilo(std::function<void()>) {
    ++lanzados;
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

}  // namespace

TEST(Lectura, SinHiloLaHojaSeLeeEnLinea) {
    // A sheet large enough to be inflated on a thread of its own, read where
    // no thread can be had: in line, with the same rows, and the same
    // failure when the file cannot be read half-way through it.
    std::string filas;
    for (int i = 1; i <= 20'000; ++i)
        filas += "<row><c t=\"inlineStr\"><is><t>fila número " + std::to_string(i) + "</t></is></c></row>";
    std::vector<MiembroZip> m;
    for (const auto& [n, d] : apoyo::libro_simple(filas)) m.push_back({n, d});
    m.push_back({"relleno.bin", std::string(128 * 1024, 'r'), false});
    const std::string imagen = apoyo::zip(m);
    const std::string ruta = apoyo::guardar_imagen(imagen);
    struct Restaurar {
        lector::Lanzador l = lector::cambiar_lanzador(&contado);
        ~Restaurar() { lector::cambiar_lanzador(l); }
    } restaurar;
    lanzados = 0;
    const std::vector<std::string> con_hilo = apoyo::filas_de(ruta);
    EXPECT_EQ(con_hilo.size(), 20'000u);
    EXPECT_EQ(lanzados, 1);
    lector::cambiar_lanzador(&sin_hilo);
    lanzados = 0;
    EXPECT_EQ(apoyo::filas_de(ruta), con_hilo);
    EXPECT_EQ(lector::leer(ruta, std::nullopt, 20).total, 19'999);
    EXPECT_EQ(lanzados, 2);

    {
        lector::zip::Archivo a(std::make_unique<FuenteMemoria>(imagen));
        const lector::zip::Entrada* hoja = a.buscar("xl/worksheets/sheet1.xml");
        ASSERT_NE(hoja, nullptr);
        falla_desde = hoja->desplazamiento + hoja->comprimido / 2;
        falla_acaba = false;
    }
    const lector::zip::Abridor antes = lector::zip::cambiar_abridor(&apertura_que_falla);
    struct RestaurarAbridor {
        lector::zip::Abridor a;
        ~RestaurarAbridor() { lector::zip::cambiar_abridor(a); }
    } restaurar_abridor{antes};
    const std::string ES = apoyo::LECTURA_FALLIDA + std::system_category().message(EIO);
    EXPECT_EQ(fallo_de([&] { lector::leer(ruta); }), ES);
    lector::cambiar_lanzador(&contado);
    EXPECT_EQ(fallo_de([&] { lector::leer(ruta); }), ES);
}

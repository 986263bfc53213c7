// The reader's zip layer read side by side with libzip, which the engine
// used before: the fixtures and a set of generated archives, whole and
// damaged (truncated, bytes flipped in every header field and in the data,
// wrong sizes, offsets and CRCs, zip64 records, repeated names, comments,
// data descriptors, stored and deflated members). Both must give the same
// member list (names, sizes, methods, CRCs), the same contents, and the same
// refusals, as the engine turned libzip's answers into errors
// (tests/apoyo/zip_libzip.hpp): the damaged-file error for an archive libzip
// found no zip or inconsistent and for a member the engine refused, the zip
// reader's own texts for damaged data and a bad CRC.
//
// Where the engine's rules go past libzip, the case says so and the reader
// must follow the rule (see `apoyo::ReglaZip`): a local header that does not
// match its directory entry (signature, method, name) makes the member
// damaged, which libzip reads or fails on as the data come; an entry whose
// local header or data would lie past the start of the directory makes the
// whole archive damaged, where libzip refuses only that member when it is
// read; a deflate stream that ends before the compressed size its entry
// declares makes the member damaged, where libzip reads it; a name listed
// twice, or a disk number other than 0 in an entry, makes the archive
// damaged, where libzip reads it; a size field that calls for a zip64 field
// that is not there is a damaged directory, where libzip answers "No such
// file".
#include <gtest/gtest.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "apoyo/zip.hpp"
#include "apoyo/zip_libzip.hpp"
#include "import/lector.hpp"
#include "import/zip.hpp"

using Regla = apoyo::ReglaZip;

namespace {

const std::string DANADO = "El fichero está dañado o no es un Excel (.xlsx) válido.";

// ---- A flexible archive writer ----

struct Parte {
    Parte(std::string n, std::string d, bool comprimir = true)
        : nombre(std::move(n)), datos(std::move(d)), desinflar(comprimir) {}
    std::string nombre;
    std::string datos;
    bool desinflar = true;
    bool zip64 = false;       // sizes and offset in zip64 fields
    bool descriptor = false;  // CRC and sizes after the data, zero in the local header
    bool utf8 = true;
    std::string extra;  // an extra block of the directory entry
};

struct Opciones {
    std::string comentario;
    bool fin64 = false;  // zip64 end record and locator
    std::string cola;    // bytes after the end record
};

void p16(std::string& s, std::uint32_t v) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>((v >> 8) & 0xff));
}
void p32(std::string& s, std::uint32_t v) {
    p16(s, v & 0xffff);
    p16(s, v >> 16);
}
void p64(std::string& s, std::uint64_t v) {
    p32(s, static_cast<std::uint32_t>(v));
    p32(s, static_cast<std::uint32_t>(v >> 32));
}

std::uint32_t crc_de(const std::string& d) {
    return static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(d.data()), static_cast<uInt>(d.size())));
}

std::string escribir(const std::vector<Parte>& partes, const Opciones& o = {}) {
    std::string r;
    std::string central;
    for (const Parte& p : partes) {
        const std::string comp = p.desinflar ? apoyo::desinflado(p.datos) : p.datos;
        const std::uint32_t crc = crc_de(p.datos);
        const std::uint16_t metodo = p.desinflar ? 8 : 0;
        const std::uint16_t banderas = static_cast<std::uint16_t>((p.utf8 ? 0x0800 : 0) | (p.descriptor ? 0x0008 : 0));
        const std::uint64_t desplazamiento = r.size();
        std::string& s = r;
        p32(s, 0x04034b50);
        p16(s, p.zip64 ? 45 : 20);
        p16(s, banderas);
        p16(s, metodo);
        p32(s, 0x5a210000);
        if (p.descriptor) {
            p32(s, 0);
            p32(s, p.zip64 ? 0xffffffff : 0);
            p32(s, p.zip64 ? 0xffffffff : 0);
        } else {
            p32(s, crc);
            p32(s, p.zip64 ? 0xffffffff : static_cast<std::uint32_t>(comp.size()));
            p32(s, p.zip64 ? 0xffffffff : static_cast<std::uint32_t>(p.datos.size()));
        }
        p16(s, static_cast<std::uint32_t>(p.nombre.size()));
        p16(s, p.zip64 ? 20 : 0);
        s += p.nombre;
        if (p.zip64) {
            p16(s, 1);
            p16(s, 16);
            p64(s, p.descriptor ? 0 : p.datos.size());
            p64(s, p.descriptor ? 0 : comp.size());
        }
        s += comp;
        if (p.descriptor) {
            p32(s, 0x08074b50);
            p32(s, crc);
            if (p.zip64) {
                p64(s, comp.size());
                p64(s, p.datos.size());
            } else {
                p32(s, static_cast<std::uint32_t>(comp.size()));
                p32(s, static_cast<std::uint32_t>(p.datos.size()));
            }
        }

        std::string extra = p.extra;
        if (p.zip64) {
            p16(extra, 1);
            p16(extra, 24);
            p64(extra, p.datos.size());
            p64(extra, comp.size());
            p64(extra, desplazamiento);
        }
        p32(central, 0x02014b50);
        p16(central, 0x031e);
        p16(central, p.zip64 ? 45 : 20);
        p16(central, banderas);
        p16(central, metodo);
        p32(central, 0x5a210000);
        p32(central, crc);
        p32(central, p.zip64 ? 0xffffffff : static_cast<std::uint32_t>(comp.size()));
        p32(central, p.zip64 ? 0xffffffff : static_cast<std::uint32_t>(p.datos.size()));
        p16(central, static_cast<std::uint32_t>(p.nombre.size()));
        p16(central, static_cast<std::uint32_t>(extra.size()));
        p16(central, 0);
        p16(central, 0);
        p16(central, 0);
        p32(central, 0x81a40000);
        p32(central, p.zip64 ? 0xffffffff : static_cast<std::uint32_t>(desplazamiento));
        central += p.nombre;
        central += extra;
    }
    std::string& s = r;
    const std::uint64_t inicio = s.size();
    s += central;
    const std::uint64_t n = partes.size();
    if (o.fin64) {
        const std::uint64_t registro = s.size();
        p32(s, 0x06064b50);
        p64(s, 44);
        p16(s, 45);
        p16(s, 45);
        p32(s, 0);
        p32(s, 0);
        p64(s, n);
        p64(s, n);
        p64(s, central.size());
        p64(s, inicio);
        p32(s, 0x07064b50);
        p32(s, 0);
        p64(s, registro);
        p32(s, 1);
    }
    p32(s, 0x06054b50);
    p16(s, 0);
    p16(s, 0);
    p16(s, o.fin64 ? 0xffff : static_cast<std::uint32_t>(n));
    p16(s, o.fin64 ? 0xffff : static_cast<std::uint32_t>(n));
    p32(s, o.fin64 ? 0xffffffff : static_cast<std::uint32_t>(central.size()));
    p32(s, o.fin64 ? 0xffffffff : static_cast<std::uint32_t>(inicio));
    p16(s, static_cast<std::uint32_t>(o.comentario.size()));
    s += o.comentario;
    s += o.cola;
    return r;
}

// ---- Comparison ----

// What a byte of a sound image is, for the rules on changed bytes.
enum Zona : char {
    OTRA = '.',
    CLAVE = 'C',  // what a local header must share with its entry: signature, method, name; and its lengths
    FUERA = 'F',  // an entry's compressed size, offset and extra block: what places its data
    DISCO = 'K',  // an entry's disk number, the disk fields of the zip64 end record
    DATOS = 'D',
};

// The zones of a sound image, from its directory as the reader read it
// (which the comparison of the sound image has checked against libzip).
std::string zonas_de(const std::string& imagen) {
    std::string z(imagen.size(), OTRA);
    const auto marcar = [&](std::uint64_t desde, std::uint64_t largo, Zona zona) {
        for (std::uint64_t i = desde; i < desde + largo && i < z.size(); ++i) z[static_cast<std::size_t>(i)] = zona;
    };
    const auto u16 = [&](std::size_t en) {
        return static_cast<std::size_t>(static_cast<unsigned char>(imagen[en]) |
                                        (static_cast<unsigned char>(imagen[en + 1]) << 8));
    };
    lector::zip::Archivo a(std::make_unique<apoyo::FuenteMemoria>(imagen));
    std::size_t p = static_cast<std::size_t>(a.fin_datos());
    for (const lector::zip::Entrada& e : a.entradas()) {
        const auto l = static_cast<std::size_t>(e.desplazamiento);
        marcar(l, 4, CLAVE);
        marcar(l + 8, 2, CLAVE);
        marcar(l + 26, 4 + e.crudo.size(), CLAVE);
        marcar(l + 30 + u16(l + 26) + u16(l + 28), e.comprimido, DATOS);
        marcar(p + 10, 2, CLAVE);
        marcar(p + 20, 4, FUERA);
        marcar(p + 28, 2, CLAVE);
        marcar(p + 34, 2, DISCO);
        marcar(p + 42, 4, FUERA);
        marcar(p + 46, e.crudo.size(), CLAVE);
        marcar(p + 46 + e.crudo.size(), u16(p + 30), FUERA);
        p += 46 + u16(p + 28) + u16(p + 30) + u16(p + 32);
    }
    // The zip64 end record, when it follows the directory.
    if (p + 4 <= imagen.size() && imagen.compare(p, 4, "PK\x06\x06", 4) == 0) marcar(p + 16, 8, DISCO);
    return z;
}

class Comparacion {
public:
    void caso(const std::string& nombre, const std::string& imagen, Regla regla = Regla::igual) {
        ++casos_;
        apoyo::LecturaZip l = apoyo::con_libzip(imagen);
        const apoyo::LecturaZip p = apoyo::con_propio(imagen);
        // libzip takes an empty file for an empty archive; it is no zip archive.
        if (imagen.empty()) l = apoyo::LecturaZip{DANADO, {}, {}, {}};
        if (!l.apertura.empty()) ++rechazos_libzip_;
        const bool acordes = apoyo::acordes(p, l, regla);
        // What the fuzz target admits, knowing only the image, is what the
        // rules of the changed bytes admit.
        if (acordes && !apoyo::explicado(imagen, p, l) && ++fallos_ <= 400) {
            ADD_FAILURE() << nombre << ": el fuzz no lo admite\n" << apoyo::diferencia(l, p);
        }
        if (acordes) return;
        if (++fallos_ <= 400) ADD_FAILURE() << nombre << "\n" << apoyo::diferencia(l, p);
    }
    // Every byte of the image in turn changed by each of the masks.
    // Bytes of the headers changed by each of the masks: every byte, or
    // `cuantos` of them picked at random.
    void bytes(const std::string& nombre, const std::string& imagen, const std::vector<unsigned char>& mascaras,
               std::size_t cuantos = 0) {
        const std::string zonas = zonas_de(imagen);
        std::vector<std::size_t> pos;
        for (std::size_t i = 0; i < imagen.size(); ++i) {
            if (zonas[i] != DATOS) pos.push_back(i);
        }
        if (cuantos > 0) {
            std::mt19937 azar(7);
            std::shuffle(pos.begin(), pos.end(), azar);
            pos.resize(std::min(cuantos, pos.size()));
        }
        for (const std::size_t i : pos) {
            for (const unsigned char m : mascaras) {
                std::string s = imagen;
                s[i] = static_cast<char>(static_cast<unsigned char>(s[i]) ^ m);
                const Regla r = zonas[i] == CLAVE   ? Regla::clave
                                : zonas[i] == FUERA ? Regla::fuera
                                : zonas[i] == DISCO ? Regla::disco
                                                    : Regla::igual;
                caso(nombre + ", byte " + std::to_string(i) + " ^ " + std::to_string(m), s, r);
            }
        }
    }
    // Bits of the members' data flipped at random.
    void datos(const std::string& nombre, const std::string& imagen, std::size_t cuantos) {
        const std::string zonas = zonas_de(imagen);
        std::mt19937 azar(11);
        std::vector<std::size_t> pos;
        for (std::size_t i = 0; i < imagen.size(); ++i) {
            if (zonas[i] == DATOS) pos.push_back(i);
        }
        for (std::size_t j = 0; j < cuantos && !pos.empty(); ++j) {
            const std::size_t i = pos[azar() % pos.size()];
            std::string s = imagen;
            s[i] = static_cast<char>(s[i] ^ static_cast<char>(1 << (azar() % 8)));
            caso(nombre + ", dato " + std::to_string(i), s);
        }
    }
    void cortes(const std::string& nombre, const std::string& imagen, std::size_t paso = 1) {
        for (std::size_t n = 0; n < imagen.size(); n += paso)
            caso(nombre + ", cortado a " + std::to_string(n), imagen.substr(0, n));
    }
    std::size_t casos() const { return casos_; }
    std::size_t rechazos_libzip() const { return rechazos_libzip_; }

private:
    std::size_t casos_ = 0;
    std::size_t fallos_ = 0;
    std::size_t rechazos_libzip_ = 0;
};

std::string texto_variado(std::size_t n, unsigned semilla) {
    std::mt19937 azar(semilla);
    std::string s;
    const std::vector<std::string> palabras = {"<row r=\"", "\"><c t=\"s\"><v>", "</v></c>", "Cliente ",
                                               "álamo ",    "600123456",         "</row>"};
    while (s.size() < n) s += palabras[azar() % palabras.size()] + std::to_string(azar() % 1000);
    s.resize(n);
    return s;
}

std::string aleatorio(std::size_t n, unsigned semilla) {
    std::mt19937 azar(semilla);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(azar());
    return s;
}

std::vector<Parte> partes_base() {
    return {{"[Content_Types].xml", texto_variado(300, 1)},
            {"xl/worksheets/sheet1.xml", texto_variado(5000, 2)},
            {"xl/vacio.xml", "", false},
            {"xl/media/image1.bin", aleatorio(700, 3), false}};
}

}  // namespace

TEST(ZipFrenteALibzip, Ficheros) {
    Comparacion c;
    std::size_t vistos = 0;
    for (const auto& e :
         std::filesystem::directory_iterator(std::filesystem::path(__FILE__).parent_path() / "ficheros")) {
        if (e.path().extension() != ".xlsx") continue;
        std::ifstream f(e.path(), std::ios::binary);
        const std::string imagen((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        ASSERT_FALSE(imagen.empty()) << e.path();
        const std::string n = e.path().filename().string();
        ASSERT_EQ(apoyo::con_propio(imagen).apertura, "") << n;
        c.caso(n, imagen);
        c.cortes(n, imagen, 97);
        c.caso(n + " con cola", imagen + "basura al final");
        c.bytes(n, imagen, {0x01, 0x80, 0xff}, 300);
        c.datos(n, imagen, 100);
        ++vistos;
    }
    EXPECT_GE(vistos, 3u);
}

TEST(ZipFrenteALibzip, ArchivosGeneradosYDanados) {
    Comparacion c;
    const std::vector<std::pair<std::string, std::string>> bases = [] {
        std::vector<std::pair<std::string, std::string>> b;
        b.emplace_back("base", escribir(partes_base()));
        std::vector<Parte> z64 = partes_base();
        for (Parte& p : z64) p.zip64 = true;
        b.emplace_back("zip64", escribir(z64, {"", true, ""}));
        std::vector<Parte> desc = partes_base();
        for (Parte& p : desc) p.descriptor = true;
        desc[1].zip64 = true;
        b.emplace_back("descriptores", escribir(desc, {"un comentario", false, ""}));
        b.emplace_back("comentario con firma",
                       escribir(partes_base(), {std::string("PK\x05\x06", 4) + "trampa", false, ""}));
        return b;
    }();
    for (const auto& [nombre, im] : bases) {
        ASSERT_EQ(apoyo::con_propio(im).apertura, "") << nombre;
        c.caso(nombre, im);
        c.bytes(nombre, im, {0x01, 0x80, 0xff});
        c.datos(nombre, im, 60);
        c.cortes(nombre, im, nombre == "base" ? 1 : 7);
    }
    // The damaged archives must include refusals and readings alike.
    EXPECT_GT(c.rechazos_libzip(), 0u);
    EXPECT_LT(c.rechazos_libzip(), c.casos());
}

TEST(ZipFrenteALibzip, UnArchivoConUnSoloSentido) {
    // What libzip reads and the engine refuses as damaged, so that no file
    // reads one way here and another way elsewhere: a name listed twice
    // (libzip lists both), a member or the zip64 end record on another disk
    // (libzip does not look), the padding after a deflate stream.
    Comparacion c;
    const std::string repetidos =
        escribir({{"xl/a.xml", "primero"}, {"xl/b.xml", "otro", false}, {"xl/a.xml", "segundo", false}});
    ASSERT_EQ(apoyo::con_propio(repetidos).apertura, DANADO);
    ASSERT_EQ(apoyo::con_libzip(repetidos).apertura, "");
    c.caso("nombres repetidos", repetidos);
    c.cortes("nombres repetidos", repetidos, 7);
    const std::string s = escribir(partes_base());
    const std::size_t entrada = s.find(std::string("PK\x01\x02", 4));
    for (const std::uint32_t disco : {1u, 0xffffu}) {
        std::string t = s;
        t[entrada + 34] = static_cast<char>(disco & 0xff);
        t[entrada + 35] = static_cast<char>(disco >> 8);
        EXPECT_EQ(apoyo::con_propio(t).apertura, DANADO) << disco;
        EXPECT_EQ(apoyo::con_libzip(t).apertura, "") << disco;
        c.caso("disco " + std::to_string(disco), t, Regla::disco);
    }
    std::vector<Parte> z64 = partes_base();
    for (Parte& p : z64) p.zip64 = true;
    const std::string s64 = escribir(z64, {"", true, ""});
    const std::size_t registro = s64.find(std::string("PK\x06\x06", 4));
    for (const std::size_t campo : {std::size_t{16}, std::size_t{20}}) {
        std::string t = s64;
        t[registro + campo] = 1;
        EXPECT_EQ(apoyo::con_propio(t).apertura, DANADO) << campo;
        EXPECT_EQ(apoyo::con_libzip(t).apertura, "") << campo;
        c.caso("zip64 en el disco " + std::to_string(campo), t, Regla::disco);
    }
    const std::string datos = texto_variado(3000, 5);
    const std::string relleno = apoyo::zip({{"xl/a.xml", apoyo::desinflado(datos) + std::string(500, '\0'), false,
                                             static_cast<std::uint32_t>(datos.size()), crc_de(datos), std::uint16_t{8}}});
    EXPECT_EQ(apoyo::con_libzip(relleno).miembros, std::vector<std::string>{"xl/a.xml -> datos:" + datos});
    EXPECT_EQ(apoyo::con_propio(relleno).miembros, std::vector<std::string>{"xl/a.xml -> " + DANADO});
    c.caso("relleno tras el flujo", relleno, Regla::fuera);
}

TEST(ZipFrenteALibzip, CamposEscritosMal) {
    // Whole fields written wrong, member by member.
    Comparacion c;
    const std::string s = escribir(partes_base());
    std::vector<std::size_t> centrales;
    for (std::size_t i = 0; i + 4 <= s.size(); ++i) {
        if (s.compare(i, 4, "PK\x01\x02", 4) == 0) centrales.push_back(i);
    }
    ASSERT_EQ(centrales.size(), 4u);
    const auto poner = [](std::string t, std::size_t en, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) t[en + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
        return t;
    };
    const auto leer32 = [&](std::size_t en) {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[en + static_cast<std::size_t>(i)]);
        return v;
    };
    for (std::size_t j = 0; j < centrales.size(); ++j) {
        const std::size_t ce = centrales[j];
        const std::string m = "miembro " + std::to_string(j);
        for (const std::int64_t d : {-1000, -10, -1, 1, 10, 1000}) {
            for (const auto& [campo, en, regla] :
                 std::vector<std::tuple<std::string, std::size_t, Regla>>{{"tamaño", ce + 24, Regla::igual},
                                                                          {"comprimido", ce + 20, Regla::fuera},
                                                                          {"crc", ce + 16, Regla::igual}}) {
                c.caso(m + ", " + campo + " " + std::to_string(d),
                       poner(s, en, static_cast<std::uint32_t>(static_cast<std::int64_t>(leer32(en)) + d)), regla);
            }
            c.caso(m + ", desplazamiento " + std::to_string(d),
                   poner(s, ce + 42, static_cast<std::uint32_t>(static_cast<std::int64_t>(leer32(ce + 42)) + d)),
                   Regla::fuera);
        }
        for (const std::uint32_t v : {0u, 0xffffffffu}) {
            for (const std::size_t en : {ce + 16, ce + 20, ce + 24}) {
                c.caso(m + ", campo " + std::to_string(en - ce) + " a " + std::to_string(v), poner(s, en, v),
                       en == ce + 20 ? Regla::fuera : Regla::igual);
            }
        }
    }
    // The end record: counts, directory size and offset.
    const std::size_t fin = s.size() - 22;
    for (const std::int64_t d : {-47, -1, 1, 46}) {
        c.caso("tamaño del directorio " + std::to_string(d),
               poner(s, fin + 12, static_cast<std::uint32_t>(static_cast<std::int64_t>(leer32(fin + 12)) + d)));
        c.caso("inicio del directorio " + std::to_string(d),
               poner(s, fin + 16, static_cast<std::uint32_t>(static_cast<std::int64_t>(leer32(fin + 16)) + d)));
    }
    // Bytes between the directory and the end record, and data before the first member.
    c.caso("hueco tras el directorio", s.substr(0, fin) + "hueco" + s.substr(fin));
    c.caso("prefijo", "prefijo" + s);
    c.caso("comentario más largo que el resto", s.substr(0, fin + 20) + std::string("\x05\x00", 2));
    // Comments and bytes after the end record.
    for (const std::string& cola : {std::string("x"), std::string(100, 'y'), std::string("PK\x05\x06", 4)}) {
        c.caso("cola " + std::to_string(cola.size()), s + cola);
        c.caso("comentario " + std::to_string(cola.size()), escribir(partes_base(), {cola, false, ""}));
        c.caso("comentario y cola " + std::to_string(cola.size()), escribir(partes_base(), {cola, false, cola}));
    }
}

TEST(ZipFrenteALibzip, NombresYCamposExtra) {
    Comparacion c;
    // Every byte value in a name, marked as UTF-8 or not.
    std::string todos;
    for (int b = 1; b < 256; ++b) todos.push_back(static_cast<char>(b));
    for (const bool utf8 : {false, true}) {
        Parte p{"a" + todos, "x", false};
        p.utf8 = utf8;
        c.caso(std::string("todos los bytes, utf8 ") + (utf8 ? "sí" : "no"), escribir({p}));
        Parte q{"xl/hoja \xc3\xb1.xml", "y", false};
        q.utf8 = utf8;
        c.caso("utf-8 válido", escribir({q}));
        for (const std::string& malo : {std::string("\xc3"), std::string("a\xe2\x82"), std::string("\xf0\x9f\x98\x80"),
                                        std::string("\xc0\xaf"), std::string("\x80x"), std::string("tab\tcr\r"),
                                        std::string("a\0b", 3), std::string("\x08\0/\xc3\xb1", 5)}) {
            Parte r{"n" + malo, "z", false};
            r.utf8 = utf8;
            c.caso("nombre " + malo, escribir({r}));
        }
    }
    // Extra blocks: well formed, padded, cut short, a Unicode path.
    const auto extra = [](std::uint16_t id, const std::string& d) {
        std::string e;
        p16(e, id);
        p16(e, static_cast<std::uint32_t>(d.size()));
        return e + d;
    };
    std::string ruta = "\x01";
    p32(ruta, crc_de("viejo.xml"));
    ruta += "nuevo \xc3\xa9.xml";
    std::string ruta_mala = "\x01";
    p32(ruta_mala, 1234);
    ruta_mala += "nuevo.xml";
    std::string z64_corto;
    p64(z64_corto, 5);
    for (const auto& [nombre, e] : std::vector<std::pair<std::string, std::string>>{
             {"campo cualquiera", extra(0x5455, "12345")},
             {"relleno", extra(0x5455, "1") + std::string(3, '\0')},
             {"campo cortado", extra(0x5455, "12345").substr(0, 7)},
             {"cola que no es relleno", extra(0x5455, "12") + std::string("\x01\x02\x40", 3)},
             {"largo de más", extra(0x5455, "12") + std::string("\x01\x02\x40\x00", 4)},
             {"ruta unicode", extra(0x7075, ruta)},
             {"ruta unicode de otro nombre", extra(0x7075, ruta_mala)},
             {"zip64 sin necesitarlo", extra(0x0001, z64_corto)},
         }) {
        Parte p{"viejo.xml", "datos del miembro", true};
        p.utf8 = false;
        p.extra = e;
        c.caso(nombre, escribir({p, {"otro.xml", "más"}}));
    }
}

// The peak resident size of whole reads of large and hostile files, each read
// in a process of its own (this program run again with --leer), beside the
// time of the read and its outcome: the customer files of the other reader
// benchmarks (100,000 rows), and files that the reader's bounds accept or
// refuse late: millions of one-letter lines, a Windows-1252 text that
// triples when decoded, a small workbook of ten million rows; a million rows
// of one cell each at column A or at column XFD (read whole and as the
// preview, which must cost the same whatever the column); millions of empty
// rows; sheets that inflate far past their compressed size (refused by the
// bound on inflation before they are inflated); sixty million cells written
// in one row, or outside any row; shared strings and kept rows that only
// together pass the memory bound of a reading; hundreds of thousands of
// cell styles.
//
//   bench_lector_grande [case ...]     (default: every case)
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench/cp1252.hpp"
#include "bench/libro.hpp"
#include "bench/memoria.hpp"
#include "import/lector.hpp"

namespace {


// In a process of its own: one whole read (or a preview of `max_filas`
// rows), its outcome, time and peak.
int leer(const char* ruta, std::optional<std::int64_t> max_filas = std::nullopt) {
    const double antes = pico_imagen_mib();
    const auto t0 = std::chrono::steady_clock::now();
    std::string resultado;
    try {
        const lector::Tabla t = lector::leer(ruta, std::nullopt, max_filas);
        resultado = std::to_string(t.total) + " filas, " + std::to_string(t.cabeceras.size()) + " columnas";
    } catch (const lector::ErrorLectura& e) {
        resultado = std::string("rechazado: ") + e.what();
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("pico %.1f MiB (%.1f MiB al empezar), %.0f ms, %s\n", pico_imagen_mib(), antes, ms, resultado.c_str());
    return 0;
}

void escribir(const std::string& ruta, const std::string& datos) {
    std::ofstream(ruta, std::ios::binary).write(datos.data(), static_cast<std::streamsize>(datos.size()));
}

// A file of `bytes` bytes made of `linea` again and again.
void repetir(const std::string& ruta, const std::string& linea, std::size_t bytes) {
    std::ofstream f(ruta, std::ios::binary);
    std::string trozo;
    while (trozo.size() < (1u << 20)) trozo += linea;
    std::size_t escritos = 0;
    while (escritos + trozo.size() <= bytes) {
        f.write(trozo.data(), static_cast<std::streamsize>(trozo.size()));
        escritos += trozo.size();
    }
    while (escritos + linea.size() <= bytes) {
        f.write(linea.data(), static_cast<std::streamsize>(linea.size()));
        escritos += linea.size();
    }
}

// The cells of customer `i`, as text.
std::vector<std::string> cliente(std::size_t i) {
    auto de = [i](const std::vector<std::string>& v, std::size_t k) -> const std::string& {
        return v[(i / k) % v.size()];
    };
    std::string movil = "6";
    movil += std::to_string(10000000 + i);
    std::string correo = "cliente";
    correo += std::to_string(i);
    correo += "@correo.es";
    std::string fecha = std::to_string(1 + i % 28);
    fecha += '/';
    fecha += std::to_string(1 + i % 12);
    fecha += "/19";
    fecha += std::to_string(40 + i % 60);
    return {de(bench::NOMBRES, 1), de(bench::APELLIDOS, 3), movil, correo, de(bench::POBLACIONES, 7),
            de(bench::PROVINCIAS, 7), std::to_string(10000 + i % 40000), fecha, i % 3 == 0 ? "VIP" : "nuevo",
            i % 10 == 0 ? "Llamar por la tarde" : ""};
}

const char* const CABECERAS[] = {"Nombre", "Apellidos", "Móvil", "Email", "Población",
                                 "Provincia", "CP", "Fecha de nacimiento", "Etiquetas", "Notas"};

void csv_de_clientes(const std::string& ruta) {
    std::string t;
    for (const char* c : CABECERAS) {
        if (!t.empty()) t += ';';
        t += c;
    }
    t += "\r\n";
    for (std::size_t i = 0; i < 100000; ++i) {
        std::string l;
        for (const std::string& c : cliente(i)) {
            if (!l.empty()) l += ';';
            l += c;
        }
        t += l + "\r\n";
    }
    escribir(ruta, a_cp1252(t));
}

// A workbook whose one sheet has `filas` rows of the cells `celdas(i)`, texts
// as shared strings.
void libro(const std::string& ruta, std::size_t filas, const std::function<std::vector<std::string>(std::size_t)>& celdas,
           const std::vector<std::string>& cabeceras) {
    std::vector<std::string> textos;
    std::string hoja = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><worksheet xmlns=\"" + bench::NS_HOJA + "\"><sheetData>";
    auto fila = [&](const std::vector<std::string>& v) {
        hoja += "<row>";
        for (const std::string& c : v) {
            if (c.empty()) {
                hoja += "<c/>";
                continue;
            }
            textos.push_back(c);
            hoja += "<c t=\"s\"><v>" + std::to_string(textos.size() - 1) + "</v></c>";
        }
        hoja += "</row>";
    };
    if (!cabeceras.empty()) fila(cabeceras);
    for (std::size_t i = 0; i < filas; ++i) {
        if (celdas) {
            fila(celdas(i));
        } else {
            hoja += "<row><c><v>1</v></c></row>";
        }
    }
    hoja += "</sheetData></worksheet>";
    std::string sst = "<sst xmlns=\"" + bench::NS_HOJA + "\">";
    for (const std::string& t : textos) sst += "<si><t>" + t + "</t></si>";
    sst += "</sst>";
    escribir(ruta, bench::libro_de_una_hoja(hoja, sst));
}

// A workbook whose sheet is a header row "Móvil" and `filas` rows of the
// text `fila(i)`, deflated as it is written.
void libro_de_filas(const std::string& ruta, std::uint64_t filas, const std::function<std::string(std::uint64_t)>& fila) {
    const std::string cabeza = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><worksheet xmlns=\"" + bench::NS_HOJA +
                               "\"><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Móvil</t></is></c></row>";
    escribir(ruta, bench::libro_de_una_hoja(bench::hoja_desinflada(cabeza, fila, filas, "</sheetData></worksheet>"),
                                            "<sst xmlns=\"" + bench::NS_HOJA + "\"/>"));
}

// A million rows of one mobile each (random, as real data is: the sheet
// compresses as a real one does) in column `columna`.
void millon_en(const std::string& ruta, const std::string& columna) {
    std::uint64_t x = 88172645463325252ull;
    libro_de_filas(ruta, 1'000'000, [&](std::uint64_t i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        const std::string n = std::to_string(i + 2);
        return "<row r=\"" + n + "\"><c r=\"" + columna + n + "\"><v>" + std::to_string(600000000 + x % 99999999) +
               "</v></c></row>";
    });
}

// `filas` identical rows `fila`.
void identicas(const std::string& ruta, std::uint64_t filas, const std::string& fila) {
    libro_de_filas(ruta, filas, [&](std::uint64_t) { return fila; });
}

// `bytes` of random printable ASCII without a hyphen (fit inside a
// comment): the padding with which a hostile sheet of mere repetition keeps
// within the bound on inflation.
std::string relleno(std::size_t bytes) {
    std::string r;
    r.reserve(bytes);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    while (r.size() < bytes) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        const char c = static_cast<char>('.' + x % 80);  // '.' to '}', no '-'
        r.push_back(c);
    }
    return r;
}

// A header row and then `celdas` times the same cell `celda`, in one row or
// outside any row, padded as a hostile file would be.
void celdas_repetidas(const std::string& ruta, std::uint64_t celdas, bool en_fila, const std::string& celda) {
    const std::string cabeza = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><worksheet xmlns=\"" + bench::NS_HOJA +
                               "\"><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Móvil</t></is></c></row>" +
                               (en_fila ? "<row r=\"2\">" : "");
    const std::string cola =
        std::string(en_fila ? "</row>" : "") + "</sheetData><!--" + relleno(celdas * celda.size() / 70) + "--></worksheet>";
    escribir(ruta, bench::libro_de_una_hoja(bench::hoja_desinflada(cabeza, [&](std::uint64_t) { return celda; }, celdas, cola),
                                            "<sst xmlns=\"" + bench::NS_HOJA + "\"/>"));
}

// Shared strings of 256 texts of a million letters each and a sheet of
// `filas` rows that each show one of them: the shared strings and the kept
// rows together pass the reading's memory bound, neither of them alone.
void textos_y_filas(const std::string& ruta, std::size_t filas) {
    std::string sst = "<sst xmlns=\"" + bench::NS_HOJA + "\">";
    std::uint64_t x = 88172645463325252ull;
    for (int i = 0; i < 256; ++i) {
        sst += "<si><t>";
        for (int j = 0; j < 1'000'000; ++j) {
            if (j % 64 == 0) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
            }
            sst.push_back((x >> (j % 64)) & 1 ? 'a' : 'b');
        }
        sst += "</t></si>";
    }
    sst += "</sst>";
    std::string hoja = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><worksheet xmlns=\"" + bench::NS_HOJA +
                       "\"><sheetData><row><c t=\"inlineStr\"><is><t>Texto</t></is></c></row>";
    for (std::size_t i = 0; i < filas; ++i) hoja += "<row><c t=\"s\"><v>" + std::to_string(i % 256) + "</v></c></row>";
    hoja += "</sheetData></worksheet>";
    escribir(ruta, bench::libro_de_una_hoja(hoja, sst));
}

// A styles part of `n` cell styles as a spreadsheet program writes them
// (number format, font, fill, border and alignment of each), and a sheet of
// a few rows that use the last of them.
void estilos(const std::string& ruta, std::size_t n) {
    std::string e = "<styleSheet xmlns=\"" + bench::NS_HOJA +
                    "\"><numFmts count=\"2\"><numFmt numFmtId=\"164\" formatCode=\"dd/mm/yyyy\"/>"
                    "<numFmt numFmtId=\"165\" formatCode=\"#,##0.00\"/></numFmts><cellXfs count=\"" +
                    std::to_string(n) + "\">";
    std::uint64_t x = 88172645463325252ull;
    const int formatos[] = {0, 14, 164, 165, 2, 4};
    for (std::size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        const int formato = i + 1 == n ? 14 : formatos[x % 6];
        e += "<xf numFmtId=\"" + std::to_string(formato) + "\" fontId=\"" + std::to_string((x >> 8) % 500) +
             "\" fillId=\"" + std::to_string((x >> 20) % 60) + "\" borderId=\"" + std::to_string((x >> 30) % 90) +
             "\" xfId=\"0\" applyNumberFormat=\"1\" applyFont=\"1\" applyFill=\"1\" applyBorder=\"1\" "
             "applyAlignment=\"1\"><alignment horizontal=\"center\" vertical=\"top\" wrapText=\"1\"/></xf>";
    }
    e += "</cellXfs></styleSheet>";
    std::string hoja = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><worksheet xmlns=\"" + bench::NS_HOJA +
                       "\"><sheetData><row><c t=\"inlineStr\"><is><t>Alta</t></is></c></row>";
    for (int i = 0; i < 10; ++i) hoja += "<row><c s=\"" + std::to_string(n - 1) + "\"><v>45000</v></c></row>";
    hoja += "</sheetData></worksheet>";
    escribir(ruta, bench::libro_de_una_hoja(hoja, "<sst xmlns=\"" + bench::NS_HOJA + "\"/>", e));
}

struct Caso {
    const char* nombre;
    const char* fichero;
    std::function<void(const std::string&)> hacer;
    std::optional<std::int64_t> max_filas = std::nullopt;
};

const std::vector<Caso>& casos() {
    static const std::vector<Caso> c = {
        {"csv_100000", "clientes.csv", csv_de_clientes},
        {"xlsx_100000", "clientes.xlsx",
         [](const std::string& r) {
             libro(r, 100000, cliente, std::vector<std::string>(std::begin(CABECERAS), std::end(CABECERAS)));
         }},
        {"csv_letras_400MiB", "letras.csv", [](const std::string& r) { repetir(r, "a\n", 400u << 20); }},
        {"csv_cp1252_512MiB", "euros.csv",
         [](const std::string& r) { repetir(r, std::string(15, '\x80') + "\n", 512u << 20); }},
        {"xlsx_10_millones", "diez_millones.xlsx", [](const std::string& r) { libro(r, 10'000'000, nullptr, {"Móvil"}); }},
        {"xlsx_millon_A", "millon_a.xlsx", [](const std::string& r) { millon_en(r, "A"); }},
        {"xlsx_millon_A_vista", "millon_a.xlsx", [](const std::string& r) { millon_en(r, "A"); }, 20},
        {"xlsx_millon_XFD", "millon_xfd.xlsx", [](const std::string& r) { millon_en(r, "XFD"); }},
        {"xlsx_millon_XFD_vista", "millon_xfd.xlsx", [](const std::string& r) { millon_en(r, "XFD"); }, 20},
        // Within the grace of the bound on inflation, so read to the end.
        {"xlsx_2M_filas_vacias", "vacias_2m.xlsx", [](const std::string& r) { identicas(r, 2'000'000, "<row/>"); }, 20},
        {"xlsx_80M_filas_vacias", "vacias_80m.xlsx",
         [](const std::string& r) { identicas(r, 80'000'000, "<row r=\"1\" spans=\"1:1\"></row>"); }, 20},
        // 382 KiB whose sheet inflates to 256 MiB.
        {"xlsx_hoja_de_256MiB", "hoja_256.xlsx",
         [](const std::string& r) { identicas(r, (256u << 20) / 32, "<row><c><v>1</v></c></row><row/>\n"); }, 20},
        // One row writing one cell again and again, and the same cells
        // outside any row: about one row held at any time.
        {"xlsx_60M_celdas_en_una_fila", "celdas_fila.xlsx",
         [](const std::string& r) { celdas_repetidas(r, 60'000'000, true, "<c r=\"A2\" t=\"b\"/>"); }, 20},
        {"xlsx_60M_celdas_fuera_de_filas", "celdas_fuera.xlsx",
         [](const std::string& r) { celdas_repetidas(r, 60'000'000, false, "<c r=\"A2\" t=\"b\"/>"); }, 20},
        {"xlsx_10M_textos_en_una_fila", "textos_fila.xlsx",
         [](const std::string& r) {
             celdas_repetidas(r, 10'000'000, true, "<c r=\"A2\" t=\"inlineStr\"><is><t>un texto de veinte</t></is></c>");
         },
         20},
        // 256 MB of shared strings and 830 rows of a million letters each.
        {"xlsx_textos_y_filas_800MB", "textos_filas.xlsx", [](const std::string& r) { textos_y_filas(r, 830); }},
        // Many cell styles: one date flag each.
        {"xlsx_200000_estilos", "estilos_200k.xlsx", [](const std::string& r) { estilos(r, 200'000); }, 20},
        {"xlsx_300000_estilos", "estilos_300k.xlsx", [](const std::string& r) { estilos(r, 300'000); }, 20},
    };
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--leer") == 0) return leer(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "--leer") == 0) return leer(argv[2], std::atoll(argv[3]));
    const std::filesystem::path carpeta =
        std::filesystem::temp_directory_path() / ("orvela-bench-lector-grande-" + std::to_string(::getpid()));
    std::filesystem::create_directories(carpeta);
    for (const Caso& c : casos()) {
        bool pedido = argc == 1;
        for (int i = 1; i < argc; ++i) pedido = pedido || std::strcmp(argv[i], c.nombre) == 0;
        if (!pedido) continue;
        const std::string ruta = (carpeta / c.fichero).string();
        c.hacer(ruta);
        std::printf("%-24s %7.1f MiB  ", c.nombre,
                    static_cast<double>(std::filesystem::file_size(ruta)) / (1024.0 * 1024.0));
        std::fflush(stdout);
        const pid_t hijo = ::fork();
        if (hijo == 0) {
            const std::string max = c.max_filas ? std::to_string(*c.max_filas) : std::string();
            if (c.max_filas) {
                ::execl("/proc/self/exe", "/proc/self/exe", "--leer", ruta.c_str(), max.c_str(), static_cast<char*>(nullptr));
            } else {
                ::execl("/proc/self/exe", "/proc/self/exe", "--leer", ruta.c_str(), static_cast<char*>(nullptr));
            }
            ::_exit(127);
        }
        int estado = 0;
        ::waitpid(hijo, &estado, 0);
        std::filesystem::remove(ruta);
    }
    std::error_code ec;
    std::filesystem::remove_all(carpeta, ec);
    return 0;
}

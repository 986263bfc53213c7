// The peak resident size of whole reads of large and hostile files, each read
// in a process of its own (this program run again with --leer), beside the
// time of the read and its outcome: the customer files of the other reader
// benchmarks (100,000 rows), and files that the reader's bounds accept or
// refuse late: millions of one-letter lines, a Windows-1252 text that
// triples when decoded, a small workbook of ten million rows.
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
#include <string>
#include <vector>

#include "bench/libro.hpp"
#include "import/lector.hpp"

namespace {

// Peak resident size of this process image (VmHWM: fresh after exec).
double pico_mb() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char linea[256];
    long kib = -1;
    while (std::fgets(linea, sizeof linea, f) != nullptr) {
        if (std::strncmp(linea, "VmHWM:", 6) == 0) kib = std::strtol(linea + 6, nullptr, 10);
    }
    std::fclose(f);
    return static_cast<double>(kib) / 1024.0;
}

// In a process of its own: one whole read, its outcome, time and peak.
int leer(const char* ruta) {
    const double antes = pico_mb();
    const auto t0 = std::chrono::steady_clock::now();
    std::string resultado;
    try {
        const lector::Tabla t = lector::leer(ruta);
        resultado = std::to_string(t.total) + " filas";
    } catch (const lector::ErrorLectura& e) {
        resultado = std::string("rechazado: ") + e.what();
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("pico %.1f MiB (%.1f MiB al empezar), %.0f ms, %s\n", pico_mb(), antes, ms, resultado.c_str());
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

// UTF-8 text of the Latin-1 range as Latin-1 (and Windows-1252) bytes.
std::string a_latin1(const std::string& s) {
    std::string r;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            r.push_back(s[i]);
        } else {
            r.push_back(static_cast<char>(((b & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F)));
            ++i;
        }
    }
    return r;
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
    escribir(ruta, a_latin1(t));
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

struct Caso {
    const char* nombre;
    const char* fichero;
    std::function<void(const std::string&)> hacer;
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
    };
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--leer") == 0) return leer(argv[2]);
    const std::filesystem::path carpeta =
        std::filesystem::temp_directory_path() / ("orvela-bench-lector-grande-" + std::to_string(::getpid()));
    std::filesystem::create_directories(carpeta);
    for (const Caso& c : casos()) {
        bool pedido = argc == 1;
        for (int i = 1; i < argc; ++i) pedido = pedido || std::strcmp(argv[i], c.nombre) == 0;
        if (!pedido) continue;
        const std::string ruta = (carpeta / c.fichero).string();
        c.hacer(ruta);
        std::printf("%-20s %7.1f MiB  ", c.nombre,
                    static_cast<double>(std::filesystem::file_size(ruta)) / (1024.0 * 1024.0));
        std::fflush(stdout);
        const pid_t hijo = ::fork();
        if (hijo == 0) {
            ::execl("/proc/self/exe", "/proc/self/exe", "--leer", ruta.c_str(), static_cast<char*>(nullptr));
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

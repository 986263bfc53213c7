// Reading an .xlsx workbook of 100,000 customers × 10 columns (mobiles and
// postcodes as numbers, birth dates as numbers with a date style, the texts
// as shared strings, or as inline strings in the second workbook, argument
// 1): all rows through the sheet source and through lector::leer, beside the
// bare cost of inflating the sheet, and of inflating it and running the XML
// tokenizer with empty handlers over it; the preview's time, and its peak
// resident memory measured in a fresh process of its own
// (`--rss-vista-previa <ruta>`).
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <unordered_map>
#include <string>
#include <vector>

#include "import/hoja.hpp"
#include "import/lector.hpp"
#include "import/paquete.hpp"
#include "import/xml.hpp"
#include "bench/libro.hpp"
#include "bench/memoria.hpp"

namespace {

// The sheet's dimension in `libro` spells out its last row as 100001, which is this count plus the
// header row, so the two must change together.
constexpr int FILAS = 100'000;
const std::string& NS = bench::NS_HOJA;
using bench::APELLIDOS;
using bench::NOMBRES;
using bench::POBLACIONES;
using bench::PROVINCIAS;
const std::vector<std::string> ETIQUETAS = {"VIP", "nuevo", "VIP, fiel", "campaña verano", "baja"};
// `libro` pastes these texts into the XML as they stand, so a character that XML reserves must
// already be written as an entity.
const std::vector<std::string> NOTAS = {"Llamar por la tarde", "Prefiere SMS; no email", "Pagó 30 € en efectivo",
                                        "Cliente &quot;preferente&quot;", "Cambió de número"};

// Builds one letter only, so `i` must stay within 0 to 25: 0 gives A, and 9 gives J, the last
// column used here.
std::string columna(int i) { return std::string(1, static_cast<char>('A' + i)); }

// A plain workbook as a spreadsheet program writes it: one sheet, a date
// style, the texts as shared strings in order of first use or as inline
// strings.
std::string libro(bool en_linea) {
    std::vector<std::string> textos;
    std::unordered_map<std::string, int> indice;
    // Gives the text's index among the shared strings. The size is read before the push, so a new
    // text gets the position it is about to take: the first header gets 0, the second 1, and a
    // repeated text gets its earlier number again.
    auto compartido = [&](const std::string& s) {
        auto [it, nuevo] = indice.emplace(s, static_cast<int>(textos.size()));
        if (nuevo) textos.push_back(s);
        return it->second;
    };
    // The seed is fixed and neither way of writing texts draws from the generator, so both
    // workbooks hold the same customers and runs can be compared.
    std::mt19937 azar(7);
    auto de = [&](const std::vector<std::string>& v) -> const std::string& { return v[azar() % v.size()]; };
    std::string hoja = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<worksheet xmlns=\"") +
                       NS + "\"><dimension ref=\"A1:J100001\"/><sheetData>";
    const std::vector<std::string> cabeceras = {"Nombre", "Apellidos", "Móvil",     "Email",     "Población",
                                                "Provincia", "CP",    "Fecha de nacimiento", "Etiquetas", "Notas"};
    auto texto = [&](int fila, int col, const std::string& s) {
        if (en_linea) {
            hoja += "<c r=\"" + columna(col) + std::to_string(fila) + "\" t=\"inlineStr\"><is><t>" + s + "</t></is></c>";
        } else {
            hoja += "<c r=\"" + columna(col) + std::to_string(fila) + "\" t=\"s\"><v>" +
                    std::to_string(compartido(s)) + "</v></c>";
        }
    };
    // Style 0 is the default and its attribute is left out; style 1 is the date style that
    // `bench::ESTILOS` defines.
    auto numero = [&](int fila, int col, long long n, int estilo) {
        hoja += "<c r=\"" + columna(col) + std::to_string(fila) + "\"" +
                (estilo != 0 ? " s=\"" + std::to_string(estilo) + "\"" : std::string()) + "><v>" + std::to_string(n) +
                "</v></c>";
    };
    hoja += "<row r=\"1\" spans=\"1:10\">";
    for (int c = 0; c < 10; ++c) texto(1, c, cabeceras[static_cast<std::size_t>(c)]);
    hoja += "</row>";
    for (int i = 0; i < FILAS; ++i) {
        // Sheet rows count from 1 and the header takes the first, so `i` = 0 lands on row 2 and
        // `i` = 99999 on row 100001.
        const int f = i + 2;
        hoja += "<row r=\"" + std::to_string(f) + "\" spans=\"1:10\">";
        texto(f, 0, de(NOMBRES));
        texto(f, 1, de(APELLIDOS));
        // Nine digits starting with 6: from 600000000 to 699999998.
        numero(f, 2, 600000000 + static_cast<long long>(azar() % 99999999), 0);
        texto(f, 3, "cliente" + std::to_string(i) + "@correo.es");
        texto(f, 4, de(POBLACIONES));
        texto(f, 5, de(PROVINCIAS));
        numero(f, 6, 10000 + static_cast<long long>(azar() % 42000), 0);
        // Day serials from 14000 to 37999, roughly 1938 to early 2004. Only the style tells them
        // apart from plain numbers.
        numero(f, 7, 14000 + static_cast<long long>(azar() % 24000), 1);
        texto(f, 8, de(ETIQUETAS));
        texto(f, 9, de(NOTAS));
        hoja += "</row>";
    }
    hoja += "</sheetData></worksheet>";
    // For the shared form, `count` is every use of a text: seven text columns per customer plus
    // ten headers, 700010 in all. `uniqueCount` is the number of distinct texts.
    std::string sst = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<sst xmlns=\"") + NS +
                      "\" count=\"" + std::to_string(FILAS * 7 + 10) + "\" uniqueCount=\"" +
                      std::to_string(textos.size()) + "\">";
    for (const std::string& t : textos) sst += "<si><t>" + t + "</t></si>";
    sst += "</sst>";
    return bench::libro_de_una_hoja(hoja, sst);
}

// The statics make the first call build and write both workbooks, whichever one is asked for;
// later calls only return a path. The benchmarks call it ahead of their timed loops, which keeps
// that cost out of the figures.
const std::string& fichero(bool en_linea = false) {
    static const std::string carpeta = [] {
        const auto c = std::filesystem::temp_directory_path() / ("orvela-bench-xlsx-" + std::to_string(::getpid()));
        std::filesystem::create_directories(c);
        return c.string();
    }();
    auto hacer = [](bool l) {
        const std::string r = carpeta + (l ? "/clientes_en_linea.xlsx" : "/clientes.xlsx");
        const std::string imagen = libro(l);
        std::FILE* f = std::fopen(r.c_str(), "wb");
        std::fwrite(imagen.data(), 1, imagen.size(), f);
        std::fclose(f);
        return r;
    };
    static const std::string compartidos = hacer(false);
    static const std::string en_lineas = hacer(true);
    return en_linea ? en_lineas : compartidos;
}

const char* const HOJA = "xl/worksheets/sheet1.xml";

// Inflates the sheet in chunks of 64 KiB, handing each to `f`.
template <class F>
std::int64_t inflar(const std::string& ruta, F&& f) {
    lector::Paquete z = lector::_abrir_zip(ruta);
    std::optional<lector::Miembro> m = lector::Miembro::abrir(z, HOJA, lector::MAX_HOJA);
    std::int64_t bytes = 0;
    for (;;) {
        // `f` is called twice per chunk: with a null pointer to ask for a buffer, which must have
        // room for 64 KiB, then with that buffer and the number of bytes put in it.
        char* b = f(nullptr, 0);
        const std::size_t k = m->leer(b, 64 * 1024);
        f(b, k);
        bytes += static_cast<std::int64_t>(k);
        // Tested after `f` has run, so that the handler also sees the final empty chunk; the
        // tokenizer's handler takes it as the end of the document.
        if (k == 0) break;
    }
    return bytes;
}

// The floor: inflate the sheet.
void BM_XlsxInflar(benchmark::State& estado) {
    const std::string& ruta = fichero(estado.range(0) != 0);
    std::int64_t bytes = 0;
    // Allocated once, outside the timed loop, and as large as the chunk `inflar` reads.
    std::vector<char> b(64 * 1024);
    for (auto _ : estado) {
        bytes += inflar(ruta, [&](char* d, std::size_t) {
            benchmark::DoNotOptimize(d);
            return b.data();
        });
    }
    estado.SetBytesProcessed(bytes);
}

// Inflate the sheet and tokenize it with empty handlers.
class Vacio : public lector::xml::Tokenizador {
protected:
    void inicio(const lector::xml::Nombre&, const lector::xml::Atributo*, std::size_t) override {}
    void fin(const lector::xml::Nombre&) override {}
    void texto(std::string_view) override {}
};

void BM_XlsxInflarYAnalizarEnVacio(benchmark::State& estado) {
    const std::string& ruta = fichero(estado.range(0) != 0);
    std::int64_t bytes = 0;
    for (auto _ : estado) {
        // A new tokenizer for each pass, since the previous one has been told that its document
        // ended.
        Vacio v;
        bytes += inflar(ruta, [&](char* d, std::size_t k) {
            // A null pointer is the request for room. The chunk is inflated straight into the
            // tokenizer's own buffer, with no copy in between.
            if (d == nullptr) return v.buffer(64 * 1024);
            v.consumir(k, k == 0);
            return d;
        });
    }
    estado.SetBytesProcessed(bytes);
}

void BM_XlsxFilasDeLaHoja(benchmark::State& estado) {
    const std::string& ruta = fichero(estado.range(0) != 0);
    for (auto _ : estado) {
        std::int64_t filas = 0;
        std::int64_t celdas = 0;
        lector::Paquete z = lector::_abrir_zip(ruta);
        lector::_filas_xlsx(z, std::nullopt, [&](const lector::Fila& f) {
            ++filas;
            celdas += static_cast<std::int64_t>(f.size());
        });
        // The header counts here: 100001 rows and 1000010 cells are expected. A reader that drops
        // data is reported as an error instead of as a fast time.
        if (filas != FILAS + 1 || celdas != (FILAS + 1) * 10) estado.SkipWithError("filas perdidas");
    }
    estado.SetItemsProcessed(estado.iterations() * FILAS);
}

void BM_XlsxLeerEntero(benchmark::State& estado) {
    const std::string& ruta = fichero(estado.range(0) != 0);
    for (auto _ : estado) {
        const lector::Tabla t = lector::leer(ruta);
        // `lector::leer` does not count the header as a row, hence FILAS here and not FILAS + 1.
        if (t.total != FILAS || t.filas.size() != FILAS) estado.SkipWithError("filas perdidas");
        benchmark::DoNotOptimize(t.filas.size());
    }
    estado.SetItemsProcessed(estado.iterations() * FILAS);
}

void BM_XlsxVistaPrevia(benchmark::State& estado) {
    const std::string& ruta = fichero();
    for (auto _ : estado) {
        const lector::Tabla t = lector::leer(ruta, std::nullopt, 20);
        // Only 20 rows are asked for, yet the total must still cover the whole sheet, which is why
        // the rate below is worked out over FILAS.
        if (t.total != FILAS) estado.SkipWithError("filas perdidas");
        benchmark::DoNotOptimize(t.filas.size());
    }
    estado.SetItemsProcessed(estado.iterations() * FILAS);
}


// In a process of its own: the peak resident size of one preview read.
int medir_vista_previa(const char* ruta) {
    // The peak never goes down, so the difference between the two readings is what the preview
    // added to it.
    const long antes = pico_imagen_kib();
    const lector::Tabla t = lector::leer(ruta, std::nullopt, 20);
    const long despues = pico_imagen_kib();
    std::printf("vista previa (20 filas de %lld): pico residente %ld KiB (%ld KiB al empezar, +%ld KiB)\n",
                static_cast<long long>(t.total), despues, antes, despues - antes);
    return 0;
}

void informar_memoria(const char* programa) {
    const std::string& ruta = fichero();
    {
        lector::Paquete z = lector::_abrir_zip(ruta);
        const auto sst = lector::Miembro::abrir(z, "xl/sharedStrings.xml", lector::MAX_PARTE)->tamano();
        const auto hoja = lector::Miembro::abrir(z, HOJA, lector::MAX_HOJA)->tamano();
        lector::Paquete zl = lector::_abrir_zip(fichero(true));
        const auto hoja_l = lector::Miembro::abrir(zl, HOJA, lector::MAX_HOJA)->tamano();
        std::printf("libro %lld bytes; hoja %llu bytes inflada; textos compartidos %llu bytes; "
                    "con textos en línea: libro %lld bytes, hoja %llu bytes inflada\n",
                    static_cast<long long>(std::filesystem::file_size(ruta)), static_cast<unsigned long long>(hoja),
                    static_cast<unsigned long long>(sst), static_cast<long long>(std::filesystem::file_size(fichero(true))),
                    static_cast<unsigned long long>(hoja_l));
    }
    // Sends the parent's line out before the child prints its own; with output going to a file or
    // pipe it could otherwise come out after it.
    std::fflush(stdout);
    const pid_t hijo = fork();
    if (hijo == 0) {
        // The new image starts with a fresh peak, free of the memory spent building the workbooks.
        // It gets the path as an argument because calling `fichero` there would generate them
        // again under its own process number.
        execl(programa, programa, "--rss-vista-previa", ruta.c_str(), static_cast<char*>(nullptr));
        // Reached only if the exec fails. `_exit` ends the child without running the exit handlers
        // or flushing the buffers copied from the parent.
        _exit(127);
    }
    int estado = 0;
    // The child reads the workbook from the folder that `limpiar` deletes next, so it has to
    // finish first.
    waitpid(hijo, &estado, 0);
}

// Removes the folder with both workbooks. With `ec` given, a failed removal raises nothing.
void limpiar() {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(fichero()).parent_path(), ec);
}

}  // namespace

// Argument 0 reads the workbook with shared strings, 1 the one with inline strings.
BENCHMARK(BM_XlsxInflar)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XlsxInflarYAnalizarEnVacio)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XlsxFilasDeLaHoja)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XlsxLeerEntero)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XlsxVistaPrevia)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // Checked before the library sees the arguments, so the child only measures and never runs
    // benchmarks or deletes the parent's folder.
    if (argc == 3 && std::strcmp(argv[1], "--rss-vista-previa") == 0) return medir_vista_previa(argv[2]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // This path names the running executable, so the child is this same program whatever folder it
    // was started from.
    informar_memoria("/proc/self/exe");
    limpiar();
    return 0;
}
